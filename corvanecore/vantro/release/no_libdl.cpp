// Release builds with a static libc++: its unwinder (libunwind) calls two
// functions that glibc before 2.34 keeps in libdl.so.2, so linking it in
// makes the module load that library too, which costs every import a
// tenth of a millisecond on a newer glibc, where libdl.so.2 is an empty
// shell.  Neither call is needed here:
//  - dlsym(RTLD_DEFAULT, "_dl_find_object") looks for glibc 2.35's faster
//    way to find unwind tables; without it the unwinder uses
//    dl_iterate_phdr (in libc), as it must on any glibc before 2.35;
//  - dladdr() serves unw_get_proc_name(), which names a frame for a
//    diagnostic; nothing in the module asks for it.
// These hidden stand-ins answer "not found", which both callers handle.
// They are visible to this module alone: the process's own dlsym and
// dladdr are untouched.
//
// <dlfcn.h> is not included: only the symbol names matter to the linker,
// and the header's declarations are not hidden.

extern "C" {

__attribute__((visibility("hidden"))) void* dlsym(void*, const char*) { return nullptr; }

__attribute__((visibility("hidden"))) int dladdr(const void*, void*) { return 0; }
}
