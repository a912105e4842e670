// Release builds with a static libc++: the runtime's default terminate
// handler demangles the type name of an uncaught exception, and so links in
// the whole demangler (about 160 KB of the module and most of its load-time
// relocations).  No exception leaves the module's own code, so that message
// never appears in practice; this stand-in fails every request (status -2,
// "not a valid name"), and the message then names the type as mangled.
#include <cstddef>

extern "C" __attribute__((visibility("hidden"))) char* __cxa_demangle(const char*, char*,
                                                                      std::size_t*, int* status) {
    if (status != nullptr) {
        *status = -2;
    }
    return nullptr;
}
