// Preloaded (LD_PRELOAD) into a service under test as a seam: reading the
// entries of a folder named "held" (opendir of a path whose last name is
// "held") first tells the test, one byte written to the FIFO that
// DISCSHELF_HELD_ENTERED names, then waits until the test lets it go, one
// byte read from the FIFO that DISCSHELF_HELD_RELEASE names. The listing of
// GET /files opens its folder inside its turn of heavy work, so each
// listing of "held" that has told the test holds a turn until it is let go.
// Every other opendir goes straight to the C library's.
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef DIR* (*OpenDirFn)(const char*);

static int NamesHeldFolder(const char* path) {
  size_t n = strlen(path);
  while (n > 1 && path[n - 1] == '/') --n;
  static const char kHeld[] = "/held";
  const size_t k = sizeof(kHeld) - 1;
  return n >= k && memcmp(path + n - k, kHeld, k) == 0;
}

// One byte through the FIFO named by the environment variable `name`.
static void PassByte(const char* name, int writing) {
  const char* fifo = getenv(name);
  if (fifo == NULL) return;
  const int fd = open(fifo, (writing ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) return;
  char byte = 'x';
  ssize_t n;
  do {
    n = writing ? write(fd, &byte, 1) : read(fd, &byte, 1);
  } while (n < 0 && errno == EINTR);
  close(fd);
}

DIR* opendir(const char* path) {
  OpenDirFn real = (OpenDirFn)dlsym(RTLD_NEXT, "opendir");
  if (NamesHeldFolder(path)) {
    PassByte("DISCSHELF_HELD_ENTERED", 1);
    PassByte("DISCSHELF_HELD_RELEASE", 0);
  }
  return real(path);
}
