// Platform OS wrappers. Every descriptor is opened close-on-exec, so none
// leaks into programs the client process starts.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "zelvo_pal.h"
#include "platform/seams.h"

extern "C" {

int palOswOpen(const char *path, int flags) { return open(path, flags | O_CLOEXEC, 0600); }

int palOswClose(int fd) { return close(fd); }

// "e" in the mode asks glibc for O_CLOEXEC.
FILE *palOswFopen(const char *path, const char *mode) {
  if (mode == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  char m[16];
  const size_t len = strnlen(mode, sizeof(m) - 2);
  std::memcpy(m, mode, len);
  m[len] = 'e';
  m[len + 1] = '\0';
  return std::fopen(path, m);
}

int palOswFclose(FILE *fp) { return std::fclose(fp); }

int palOswSocket(int domain, int type, int protocol) {
  const int injected = palSeamTakeSocketFailure();
  if (injected != 0) {
    errno = injected;
    return -1;
  }
  return socket(domain, type | SOCK_CLOEXEC, protocol);
}

void *palOswDlopen(const char *name, int flags) { return dlopen(name, flags); }

int palOswDlclose(void *handle) { return dlclose(handle); }

}  // extern "C"
