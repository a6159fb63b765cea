// OS-layer trace routing: which callback pair gets a line, with what mask
// word and prefix values.
#include "osd/trace.h"

#include <cstring>

namespace {

inline szelvoctx *owner_of(szelvoctx *os) {
  return os->trcowner_szelvoctx != nullptr ? os->trcowner_szelvoctx : os;
}

}  // namespace

void szelvo_trace_route(szelvoctx *os, uint32_t oflags, uint32_t level, uint32_t label,
                        szelvotrcroute *r) {
  const szelvoctx *own = owner_of(os);
  r->id_szelvotrcroute = own->trcid_szelvoctx;
  r->seq_szelvotrcroute = own->trcseq_szelvoctx;
  r->mask_szelvotrcroute = 0;
  r->way_szelvotrcroute = SZELVO_TRCWAY_NONE;

  // Without an in-library word the OS context counts as always inside a call.
  const bool inlib = os->inlib_szelvoctx == nullptr || *os->inlib_szelvoctx != 0;
  if (!inlib) {
    if (os->buffered_szelvoctx.fn != nullptr) r->way_szelvotrcroute = SZELVO_TRCWAY_BUF;
    return;
  }
  if (os->leveled_szelvoctx.fn != nullptr && level != 0) {
    // The mapper turns OS flags into categories; only its category bits are
    // kept and the label is put back, so it reaches the client unchanged.
    const uint32_t word = (oflags & SZELVO_TRC_CATBITS) | label << SZELVO_TRC_LBLSHIFT;
    uint32_t cats = word;
    if (os->mapper_szelvoctx.fn != nullptr)
      cats = os->mapper_szelvoctx.fn(os->mapper_szelvoctx.hdl, word, level);
    r->mask_szelvotrcroute = (cats & SZELVO_TRC_CATBITS) | label << SZELVO_TRC_LBLSHIFT;
    r->way_szelvotrcroute = SZELVO_TRCWAY_LVL;
  } else if (os->labelled_szelvoctx.fn != nullptr) {
    r->way_szelvotrcroute = SZELVO_TRCWAY_LBL;
  } else if (os->printf_szelvoctx.fn != nullptr) {
    r->way_szelvotrcroute = SZELVO_TRCWAY_PRT;
  }
}

void szelvo_trace_next(szelvoctx *os) { ++owner_of(os)->trcseq_szelvoctx; }

const char *szelvo_trace_endfmt(const char *fmt, char (&buf)[SZELVO_TRC_FMTMAX]) {
  const size_t n = std::strlen(fmt);
  if (n != 0 && fmt[n - 1] == '\n') return fmt;
  // A cut format could end inside a conversion: too long stays as it is.
  if (n + 2 > SZELVO_TRC_FMTMAX) return fmt;
  std::memcpy(buf, fmt, n);
  buf[n] = '\n';
  buf[n + 1] = '\0';
  return buf;
}

size_t szelvo_trace_endtext(char *text, size_t len, size_t cap) {
  if (len != 0 && text[len - 1] == '\n') return len;
  if (len + 2 > cap) return len;
  text[len] = '\n';
  text[len + 1] = '\0';
  return len + 1;
}
