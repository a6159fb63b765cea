// OS-error record: the OS layer's filling routine and its short printed form.
#include "osd/oserr.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "osd/osctx.h"
#include "osd/textcut.h"
#include "zelvo_pal.h"

// Records a failed OS call or an internal error and prints such a record as short text. Filling
// formats the detail into a local buffer first, lets the kind choose the helper that writes the
// record, and adds the detail last. Printing reads the operation, errno and location back, into
// the caller's buffer or the context's own.
void szelvoFillErr(zelvooserr *err, uint32_t kind, uint32_t oserrno, const char *op,
                   const char *loc, const char *fmt, ...) {
  if (err == nullptr) return;
  char detail[SZELVO_ERR_DETAIL_MAX + 1];
  detail[0] = '\0';
  if (fmt != nullptr) {
    va_list ap;
    va_start(ap, fmt);
    szelvo_vcut(detail, sizeof detail, fmt, ap);
    va_end(ap);
  }
  // An internal error keeps only loc and the detail; oserrno and op are dropped. Any other kind
  // value takes the OS branch.
  if (kind == SZELVO_ERR_INTERNAL)
    oserrFillInt(err, loc);
  else
    oserrFillErr(err, 1, oserrno, op, loc);
  oserrOtherInfo(err, detail);
}

const char *szelvooserr2str(szelvoctx *osctx, const zelvooserr *err, uint32_t withloc, char *buf,
                            uint32_t len) {
  // The caller's len is ignored here, since it says nothing about the context's buffer.
  if (buf == nullptr) {
    if (osctx == nullptr) return "";
    buf = osctx->errtxt_szelvoctx;
    len = sizeof osctx->errtxt_szelvoctx;
  }
  // With no room even for the NUL, the buffer comes back untouched and possibly unterminated.
  if (len == 0) return buf;
  if (err == nullptr) {
    buf[0] = '\0';
    return buf;
  }
  // The fields are client memory: never read past them, terminated or not.
  const int no = static_cast<int>(err->oserrno_zelvooserr);
  const int oplen = static_cast<int>(strnlen(err->op_zelvooserr, sizeof err->op_zelvooserr));
  const int loclen = static_cast<int>(strnlen(err->loc_zelvooserr, sizeof err->loc_zelvooserr));
  if (withloc)
    std::snprintf(buf, len, "[%.*s:%d]@[%.*s]", oplen, err->op_zelvooserr, no, loclen,
                  err->loc_zelvooserr);
  else
    std::snprintf(buf, len, "[%.*s:%d]", oplen, err->op_zelvooserr, no);
  return buf;
}

void szelvo_assert_backup(void *, const char *, const char *, uint32_t line, uint32_t) {
  palAssertFail("szelvo_assert_backup", "FALSE", "szelvog", static_cast<int>(line));
}
