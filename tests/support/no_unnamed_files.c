/* Preloaded into a program run by the tests (LD_PRELOAD), it makes every open of an
   unnamed file (O_TMPFILE) fail with EOPNOTSUPP, as a file system without them (FAT,
   exFAT, NFS) answers, so that the program takes the way such a disk leaves it. */
#undef _FORTIFY_SOURCE /* its inline open would clash with the ones defined here */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>

typedef int (*OpenFn)(const char*, int, ...);
typedef int (*OpenAtFn)(int, const char*, int, ...);

/* O_TMPFILE holds O_DIRECTORY: a plain open of a folder is no unnamed file. */
static int Unnamed(int flags) { return (flags & O_TMPFILE) == O_TMPFILE; }
static int NeedsMode(int flags) { return (flags & O_CREAT) || Unnamed(flags); }

#define MODE_OF(flags, mode)      \
  do {                            \
    if (NeedsMode(flags)) {       \
      va_list args;               \
      va_start(args, flags);      \
      mode = va_arg(args, int);   \
      va_end(args);               \
    }                             \
  } while (0)

#define PASS_OPEN(name, path, flags, mode)                              \
  do {                                                                  \
    static OpenFn next;                                                 \
    if (Unnamed(flags)) {                                               \
      errno = EOPNOTSUPP;                                               \
      return -1;                                                        \
    }                                                                   \
    if (!next) next = (OpenFn)dlsym(RTLD_NEXT, name);                   \
    if (!next) {                                                        \
      errno = ENOSYS;                                                   \
      return -1;                                                        \
    }                                                                   \
    return next(path, flags, mode);                                     \
  } while (0)

#define PASS_OPENAT(name, dirfd, path, flags, mode)                     \
  do {                                                                  \
    static OpenAtFn next;                                               \
    if (Unnamed(flags)) {                                               \
      errno = EOPNOTSUPP;                                               \
      return -1;                                                        \
    }                                                                   \
    if (!next) next = (OpenAtFn)dlsym(RTLD_NEXT, name);                 \
    if (!next) {                                                        \
      errno = ENOSYS;                                                   \
      return -1;                                                        \
    }                                                                   \
    return next(dirfd, path, flags, mode);                              \
  } while (0)

int open(const char* path, int flags, ...) {
  int mode = 0;
  MODE_OF(flags, mode);
  PASS_OPEN("open", path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  int mode = 0;
  MODE_OF(flags, mode);
  PASS_OPEN("open64", path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  int mode = 0;
  MODE_OF(flags, mode);
  PASS_OPENAT("openat", dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  int mode = 0;
  MODE_OF(flags, mode);
  PASS_OPENAT("openat64", dirfd, path, flags, mode);
}
