// Fuzz target of the conversion driver: arbitrary bytes, any converter,
// any size, any flags, traces on or off. Besides memory safety it checks
// every result against the hand-written byte maps, and that sending then
// receiving an admin message gives back its bytes.
//
// Input: byte 0 picks the converter, byte 1 the flags, byte 2 how much
// shorter than the data the given size is; the rest is the structure.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/ctx.h"
#include "core/wire_conv.h"
#include "core/transform.h"
#include "../../core/wire_maps.h"

namespace {

struct target {
  zelvoconvfn fn;
  const std::string *map;  // none: the admin message
};

const target kTargets[] = {
    {meblordan_convert_zelvomhdr, &wmap::MHDR},
    {meblordan_convert_zelvofhdr, &wmap::FHDR},
    {meblordan_convert_zelvomadm, nullptr},
    {meblordan_convert_zelvoid, &wmap::ID},
    {meblordan_convert_zelvoaggpid, &wmap::AGGPID},
    {meblordan_convert_zelvoepid, &wmap::EPID},
    {meblordan_convert_zelvobid, &wmap::BID},
    {meblordan_convert_zelvomconextv1, &wmap::CONEXT},
};

// Trace callbacks: format every line, so that the arguments are exercised.
__attribute__((format(printf, 1, 0))) void sink(const char *fmt, va_list ap) {
  char buf[512];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
}
__attribute__((format(printf, 2, 3))) void on_prt(void *, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  sink(fmt, ap);
  va_end(ap);
}
__attribute__((format(printf, 4, 5)))
void on_lvl(void *, uint32_t, uint32_t, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  sink(fmt, ap);
  va_end(ap);
}
__attribute__((format(printf, 3, 4))) void on_lbl(uint64_t, void *, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  sink(fmt, ap);
  va_end(ap);
}

zelvoctx *context() {
  static zelvoclientcb cb = [] {
    zelvoclientcb c{};
    c.trace_zelvoclientcb = on_prt;
    c.trclvl_zelvoclientcb = on_lvl;
    c.trclbl_zelvoclientcb = on_lbl;
    return c;
  }();
  static std::unique_ptr<zelvoctx> ctx = [] {
    auto c = std::make_unique<zelvoctx>();
    c->cb_zelvoctx = &cb;
    c->callflags = ZELVO_CALL_INLIB;
    return c;
  }();
  return ctx.get();
}

uint16_t rd16(const uint8_t *p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// What the converter must do to bytes inside limit, from the hand maps.
void expected(const target &t, uint8_t *p, size_t limit, uint32_t dir) {
  if (t.map != nullptr) {
    wmap::apply(wmap::expand(*t.map), p, limit);
    return;
  }
  const std::string hdr = wmap::expand(wmap::ADMHDR);
  auto body = [&] {
    if (limit < 6) return;
    const std::string m = std::string(16, '.') + wmap::expand(wmap::body(rd16(p + 4)));
    wmap::apply(m, p, limit);
  };
  if (dir == 0) {
    wmap::apply(hdr, p, limit);
    body();
  } else {
    body();
    wmap::apply(hdr, p, limit);
  }
}

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t n) {
  if (n < 3) return 0;
  const target &t = kTargets[data[0] % (sizeof kTargets / sizeof kTargets[0])];
  const uint8_t fl = data[1];
  const uint32_t force = fl & 1, chk = (fl >> 1) & 1, option = (fl >> 3) & 1;
  const bool with_dst = (fl >> 4) & 1;
  // Data said to be in host order only goes unchecked: a checked reversed
  // marker with it is a caller's broken invariant.
  const uint32_t dir = chk ? 0 : (fl >> 2) & 1;
  data += 3;
  n -= 3;
  const size_t shorter = data[-1] % 8 == 0 ? data[-1] / 8 : 0;
  const uint32_t size = static_cast<uint32_t>(n > shorter ? n - shorter : 0);
  if (with_dst && size == 0) return 0;

  zelvoctx *ctx = context();
  ctx->cvtaggpid_zelvoctx = option;
  ctx->trc_zelvoctx.trclevel_zelvoctx = (fl >> 5) & 7;
  ctx->trc_zelvoctx.trcflags_zelvoctx = (fl & 0x80) ? 0x2040000 : 0;

  // Exactly sized heap copies, so any reach past them is caught.
  std::unique_ptr<uint8_t[]> src(new uint8_t[n ? n : 1]);
  std::unique_ptr<uint8_t[]> dst(new uint8_t[n ? n : 1]);
  if (n) std::memcpy(src.get(), data, n);
  std::memset(dst.get(), 0xa5, n ? n : 1);

  uint32_t converted = 9;
  const int rc = zelvotransform_int(ctx, src.get(), with_dst ? dst.get() : nullptr, size, t.fn,
                                    &converted, force, chk, dir, __LINE__);

  // The oracle.
  uint32_t marker = 0;
  if (size >= 4) std::memcpy(&marker, data, 4);
  bool want_ok = true, want_conv = true;
  if (chk) {
    if (size >= 4 && marker == ZELVO_ESTR)
      want_conv = false;
    else if (size >= 4 && marker == ZELVO_ESTR_SWAPPED)
      want_ok = force || option;
    else
      want_ok = false;
  }
  check(rc == (want_ok ? 1 : 0));
  check(converted == (want_ok && want_conv ? 1u : 0u));
  std::vector<uint8_t> want(data, data + n);
  if (want_ok && want_conv) expected(t, want.data(), size, dir);
  const uint8_t *out = with_dst ? dst.get() : src.get();
  if (!want_ok) {
    check(n == 0 || std::memcmp(src.get(), data, n) == 0);
    for (size_t i = 0; with_dst && i < n; ++i) check(dst[i] == 0xa5);
  } else {
    check(size == 0 || std::memcmp(out, want.data(), size) == 0);
    if (with_dst) {
      for (size_t i = size; i < n; ++i) check(dst[i] == 0xa5);
      check(n == 0 || std::memcmp(src.get(), data, n) == 0);
    } else {
      check(std::memcmp(src.get() + size, data + size, n - size) == 0);
    }
  }

  // Sending, then receiving, gives back the bytes.
  if (n) std::memcpy(src.get(), data, n);
  zelvotransform_int(ctx, src.get(), nullptr, size, t.fn, nullptr, 0, 0, 1, __LINE__);
  zelvotransform_int(ctx, src.get(), nullptr, size, t.fn, nullptr, 0, 0, 0, __LINE__);
  check(n == 0 || std::memcmp(src.get(), data, n) == 0);
  return 0;
}
