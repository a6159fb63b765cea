// Memory as hexadecimal text between a start and an end line, and the
// OS-error record of a failed operation.
#include <cstddef>
#include <cstring>

#include "diag/diag.h"

#include "core/ctx.h"
#include "core/dump.h"
#include "core/trace.h"

namespace {

constexpr uint32_t kLineBytes = 32;  // bytes shown on one line
constexpr uint32_t kGroupBytes = 4;  // bytes between two blanks
// 32 bytes as 64 digits and eight blanks, and the NUL.
constexpr size_t kLineRoom = kLineBytes * 2 + kLineBytes / kGroupBytes + 1;

// A text field of a record that the client may have left unterminated,
// copied with its NUL into a buffer of the field's size plus one.
template <size_t N>
struct fieldtxt {
  char t[N + 1];
  explicit fieldtxt(const char (&f)[N]) {
    const size_t n = strnlen(f, N);
    std::memcpy(t, f, n);
    t[n] = '\0';
  }
};

}  // namespace

void zelvodmpmem(zelvoctx *ctx, const void *addr, uint32_t len, uint32_t mask, uint32_t level) {
  if (!zelvo_dump_on(ctx, mask, level)) return;
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR,
               "ZELVO:[%llx.%lld]{%s}: START MEMORY DUMP, %p, for %u bytes\n", addr, len);
  if (addr == nullptr) return;
  static constexpr char kHex[] = "0123456789abcdef";
  const auto *p = static_cast<const unsigned char *>(addr);
  char line[kLineRoom];
  size_t at = 0;
  for (uint32_t i = 0; i < len; ++i) {
    if (i > 0 && i % kGroupBytes == 0) line[at++] = ' ';
    if (i > 0 && i % kLineBytes == 0) {
      line[at] = '\0';
      zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR, "ZELVO:[%llx.%lld]{%s}: %s\n", line);
      at = 0;
    }
    line[at++] = kHex[p[i] >> 4];
    line[at++] = kHex[p[i] & 0xf];
  }
  line[at] = '\0';
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR, "ZELVO:[%llx.%lld]{%s}: %s\n", line);
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_CONST, "ZELVO:[%llx.%lld]{%s}: END MEMORY DUMP\n");
}

void zelvodmposerr(zelvoctx *ctx, const zelvooserr *err, uint32_t mask, uint32_t level) {
  if (err == nullptr || err->code_zelvooserr == 0 || !zelvo_dump_on(ctx, mask, level)) return;
  const fieldtxt op(err->op_zelvooserr);
  const fieldtxt loc(err->loc_zelvooserr);
  const fieldtxt oi(err->oi_zelvooserr);
  zelvo_dtrace(ctx, mask, level, ZELVO_LBL_VAR,
               "ZELVO:[%llx.%lld]{%s}: \tose: op [%s] loc [%s] otherinfo [%s] dep [%u]\n", op.t,
               loc.t, oi.t, err->oserrno_zelvooserr);
}
