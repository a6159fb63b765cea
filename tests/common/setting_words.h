// Words of the test libraries' settings: unsigned numbers and errno names.
// Header-only, shared by the fault-injection and the RDS stand-in library.
#pragma once

#include <errno.h>

#include <cstdint>
#include <string_view>

namespace zsetting {

struct ErrName {
  const char *name;
  int value;
};
inline constexpr ErrName kErrNames[] = {
    {"ENOBUFS", ENOBUFS},       {"EAGAIN", EAGAIN},
    {"EWOULDBLOCK", EWOULDBLOCK}, {"EINTR", EINTR},
    {"EADDRNOTAVAIL", EADDRNOTAVAIL}, {"EMSGSIZE", EMSGSIZE},
    {"EADDRINUSE", EADDRINUSE}, {"ECONNREFUSED", ECONNREFUSED},
    {"EPERM", EPERM},           {"EACCES", EACCES},
    {"ENOMEM", ENOMEM},         {"EMFILE", EMFILE},
    {"ENFILE", ENFILE},         {"EAFNOSUPPORT", EAFNOSUPPORT},
    {"EINVAL", EINVAL},         {"EBADF", EBADF},
    {"ENETUNREACH", ENETUNREACH}, {"EHOSTUNREACH", EHOSTUNREACH},
    {"EIO", EIO},               {"ENOTCONN", ENOTCONN},
    {"ENOSR", ENOSR},           {"ENODEV", ENODEV},
    {"ENXIO", ENXIO},           {"ENOTSOCK", ENOTSOCK},
    {"EFAULT", EFAULT},         {"EOPNOTSUPP", EOPNOTSUPP},
    {"ENOSPC", ENOSPC},
};

// A decimal number without sign or blanks that fits 64 bits.
inline bool to_u64(std::string_view s, uint64_t *out) {
  if (s.empty() || s.size() > 20) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

inline bool to_u32(std::string_view s, uint32_t *out) {
  uint64_t v;
  if (!to_u64(s, &v) || v > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// An errno by name ("ENOBUFS") or number (1 to 4095).
inline bool to_errno(std::string_view s, int *out) {
  for (const ErrName &e : kErrNames)
    if (s == e.name) {
      *out = e.value;
      return true;
    }
  uint32_t v;
  if (!to_u32(s, &v) || v == 0 || v > 4095) return false;
  *out = static_cast<int>(v);
  return true;
}

}  // namespace zsetting
