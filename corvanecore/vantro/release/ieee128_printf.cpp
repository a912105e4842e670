// Release builds for POWER (ppc64le) with a static libc++.  zig builds its
// libc++ with IEEE 128-bit `long double`, so the printf family that libc++
// calls is glibc's IEEE 128-bit one: __snprintfieee128, __fprintfieee128 and
// __vfprintfieee128, which glibc has only from 2.32 on.  Linked against an
// older glibc (the wheel's floor is 2.17) they would stay undefined with no
// symbol version and stop the module from loading on any glibc before 2.32.
//
// The module's own code is built with IBM `long double` (-mabi=ibmlongdouble,
// the ABI of glibc 2.17 on POWER) and formats no `long double` at all (no
// stream, std::to_string or std::to_chars of one), so no call that reaches
// these stand-ins carries one: they hand the call to the functions every
// glibc has.  An IEEE 128-bit `long double` passed through them would be
// read as an IBM one.  Hidden: the process's own functions of these names,
// on a newer glibc, are untouched.
#include <cstdarg>
#include <cstddef>
#include <cstdio>

extern "C" {

__attribute__((visibility("hidden"))) int __vfprintfieee128(std::FILE* stream, const char* format,
                                                            std::va_list args) {
    return std::vfprintf(stream, format, args);
}

__attribute__((visibility("hidden"))) int __fprintfieee128(std::FILE* stream, const char* format,
                                                           ...) {
    std::va_list args;
    va_start(args, format);
    int written = std::vfprintf(stream, format, args);
    va_end(args);
    return written;
}

__attribute__((visibility("hidden"))) int __snprintfieee128(char* buffer, std::size_t size,
                                                            const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    int written = std::vsnprintf(buffer, size, format, args);
    va_end(args);
    return written;
}
}
