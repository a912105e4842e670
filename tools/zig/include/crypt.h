/* Python.h of CPython 3.6 includes <crypt.h> where the interpreter's build
   machine had it; zig's C library headers do not carry it (libcrypt is a
   library of its own now).  The module calls nothing of it: this header,
   searched after every other, gives the one declaration it would. */
#ifndef VANTRO_CRYPT_H
#define VANTRO_CRYPT_H
#ifdef __cplusplus
extern "C" {
#endif
char* crypt(const char* key, const char* salt);
#ifdef __cplusplus
}
#endif
#endif
