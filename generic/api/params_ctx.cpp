// Context parameters: the option word flags1 and the trace level from
// _zelvo_ctx_flags1 and its mask, the time-callback switch and LMP.
#include "core/ctx.h"
#include "api/params.h"
#include "osd/proc.h"

namespace {

constexpr uint32_t kDefaultOn = 0x30;      // flags1 bits on unless asked otherwise
constexpr uint32_t kLevelBits = 0x70;      // trace level inside the parameter value
constexpr uint32_t kDirectBits = 0x10000001;
constexpr uint32_t kDefaultLevel = 3;

// LMP payload: the datagram size less the fragment header, in whole 8-byte
// units. Below the smallest IPv4 datagram every host takes, that size is used.
constexpr uint32_t kLmpMinDatagram = 576;
constexpr uint32_t kLmpHeader = 28;

uint32_t lmp_payload(uint32_t s) {
  if (s == ZELVO_PRM_UNSET || s < kLmpMinDatagram) s = kLmpMinDatagram;
  return (s & ~7u) - kLmpHeader;
}

}  // namespace

int zelvocini_load_ctx_param(zelvooserr *, zelvoctx *ctx) {
  zelvotrcst &t = ctx->trc_zelvoctx;
  zelvoprmst &p = ctx->prm_zelvoctx;
  if (t.trclevel_zelvoctx == 0) t.trclevel_zelvoctx = kDefaultLevel;

  const uint32_t v = zelvo_getparam(ctx, ZELVO_PRM_CTX_FLAGS1);
  if ((v & kDirectBits) != 0) {
    // Direct mode: the value is the option word, with the default-on bits
    // given inverted.
    ctx->flags1_zelvoctx = v ^ kDefaultOn;
    if ((v & kLevelBits) != 0) t.trclevel_zelvoctx = (v & kLevelBits) >> 4;
  } else {
    // Mask mode: only the bits the mask selects come from the value.
    uint32_t m = zelvo_getparam(ctx, ZELVO_PRM_CTX_FLAGS1MASK);
    if ((m & kLevelBits) != 0) {
      m |= kLevelBits;
      t.trclevel_zelvoctx = (v & kLevelBits) >> 4;
    }
    ctx->flags1_zelvoctx = (v & m) | (kDefaultOn & ~m);
  }
  if ((ctx->flags1_zelvoctx & ZELVO_F1_ALLCATS) != 0) {
    t.trcflags_zelvoctx = 0xffffffffu;
    t.trckeep_zelvoctx = 0xffffffffu;
  }

  p.usetcb_zelvoprmst = zelvo_getparam(ctx, ZELVO_PRM_USE_TCB);

  zelvolmp &l = p.lmp_zelvoprmst;
  if (zelvo_getparam3(ctx, ZELVO_PRM_LMP_ON) == 1) {
    l.paysz_zelvolmp = lmp_payload(zelvo_getparam3(ctx, ZELVO_PRM_LMP_MTUSIZE));
    l.pid_zelvolmp = static_cast<uint16_t>(szelvo_getpid());
    l.testing_zelvolmp = static_cast<uint8_t>(zelvo_getparam(ctx, ZELVO_PRM_WBMN_TESTING) & 0xff);
  } else {
    l.paysz_zelvolmp = 0;
    l.testing_zelvolmp = 0;
  }
  return ZELVO_SUCC;
}
