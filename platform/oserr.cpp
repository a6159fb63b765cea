// Platform OS-error record filling. Every text is cut to its field less one
// byte and the rest of the field is zeroed, so the record always holds
// zero-terminated texts and dumps of it are reproducible.
#include <cstring>

#include "zelvo_pal.h"

namespace {

template <size_t N>
void put_text(char (&field)[N], const char *text) {
  size_t len = 0;
  if (text != nullptr) len = strnlen(text, N - 1);
  if (len > 0) std::memcpy(field, text, len);
  std::memset(field + len, 0, N - len);
}

}  // namespace

extern "C" {

void oserrFillErr(zelvooserr *err, uint32_t code, uint32_t oserrno, const char *op,
                  const char *loc) {
  if (err == nullptr) return;
  err->code_zelvooserr = code;
  err->oserrno_zelvooserr = oserrno;
  put_text(err->op_zelvooserr, op);
  put_text(err->loc_zelvooserr, loc);
}

// An internal error carries no OS error number: the one already in the record
// is left as it is.
void oserrFillInt(zelvooserr *err, const char *loc) {
  if (err == nullptr) return;
  err->code_zelvooserr = ZELVO_PAL_OSERR_INTERNAL;
  put_text(err->op_zelvooserr, "internal");
  put_text(err->loc_zelvooserr, loc);
}

void oserrOtherInfo(zelvooserr *err, const char *text) {
  if (err == nullptr) return;
  put_text(err->oi_zelvooserr, text);
}

}  // extern "C"
