// Small decimal files. Their paths may lie in world-writable directories, so
// the file is opened without following a final symbolic link and without
// blocking, and must be a regular file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "osd/readfile.h"
#include "zelvo_pal.h"

namespace {

constexpr const char *kLoc = "szelvoread";
constexpr int kMaxRead = 19;

void clear_record(zelvooserr *err) {
  if (err == nullptr) return;
  err->code_zelvooserr = 0;
  err->oi_zelvooserr[0] = '\0';
}

ssize_t read_some(int fd, char *buf, size_t len) {
  ssize_t n;
  do {
    n = read(fd, buf, len);
  } while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace

int32_t sszelvo_parseval(zelvooserr *err, const char *text) {
  if (text == nullptr) {
    if (err != nullptr) oserrFillErr(err, 1, EINVAL, "strtol", kLoc);
    return -1;
  }
  errno = 0;
  char *end = nullptr;
  const long v = std::strtol(text, &end, 10);
  int e = errno;
  // The long must also fit the 32-bit result, or it would be cut silently.
  if (e == 0 && (v < INT32_MIN || v > INT32_MAX)) e = ERANGE;
  if (e == ERANGE || end == text || *end != '\0') {
    if (err != nullptr) oserrFillErr(err, 1, static_cast<uint32_t>(e), "strtol", kLoc);
    return -1;
  }
  return static_cast<int32_t>(v);
}

int32_t sszelvo_readfile(zelvooserr *err, const char *path) {
  const int fd = palOswOpen(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    oserrFillErr(err, 1, static_cast<uint32_t>(errno), "open", kLoc);
    return -1;
  }
  struct stat st;
  int e = 0;
  if (fstat(fd, &st) != 0)
    e = errno;
  else if (!S_ISREG(st.st_mode))
    e = EINVAL;
  if (e != 0) {
    oserrFillErr(err, 1, static_cast<uint32_t>(e), "open", kLoc);
    palOswClose(fd);
    return -1;
  }

  char buf[kMaxRead + 1];
  errno = 0;
  const ssize_t n = read_some(fd, buf, kMaxRead);
  if (n < 2) {
    oserrFillErr(err, 1, static_cast<uint32_t>(n < 0 ? errno : 0), "read", kLoc);
    palOswClose(fd);
    return -1;
  }
  // The last byte read is the line end, whatever it holds.
  buf[n - 1] = '\0';
  palOswClose(fd);
  clear_record(err);
  return sszelvo_parseval(err, buf);
}

int32_t szelvo_readfile(zelvooserr *err, const char *path) { return sszelvo_readfile(err, path); }
