# Release toolchain: zig's clang and libc++, aimed at glibc 2.17 so that the
# module runs on any x86_64 Linux with glibc 2.17 or later (manylinux2014).
# The compiler wrappers beside this file run $VANTRO_ZIG; tools/wheels.sh
# installs zig from PyPI (the ziglang package) and sets it.
set(CMAKE_C_COMPILER ${CMAKE_CURRENT_LIST_DIR}/cc)
set(CMAKE_CXX_COMPILER ${CMAKE_CURRENT_LIST_DIR}/c++)
set(CMAKE_AR ${CMAKE_CURRENT_LIST_DIR}/ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${CMAKE_CURRENT_LIST_DIR}/ranlib CACHE FILEPATH "")
# Headers that an interpreter's Python.h may include and zig does not ship,
# searched after every other directory.
set(CMAKE_CXX_FLAGS_INIT "-idirafter ${CMAKE_CURRENT_LIST_DIR}/include")
