// Filling and printing the OS-error record from the OS-dependent layer.
#pragma once

#include <cstdint>

#include "zelvo.h"

struct szelvoctx;

// Kind that marks an internal error (no OS call failed).
inline constexpr uint32_t SZELVO_ERR_INTERNAL = 0xffffffffu;
// Longest detail text szelvoFillErr keeps, without its NUL.
inline constexpr uint32_t SZELVO_ERR_DETAIL_MAX = 159;

// Fills the record: an internal error at loc for kind SZELVO_ERR_INTERNAL,
// else an OS error (code 1, oserrno, op, loc); then the other-info text
// formatted from fmt (empty without one), cut to 159 characters.
void szelvoFillErr(zelvooserr *err, uint32_t kind, uint32_t oserrno, const char *op,
                   const char *loc, const char *fmt, ...) __attribute__((format(printf, 6, 7)));

// Short form of the record: "[op:errno]@[loc]" with withloc set, else
// "[op:errno]". Without a buffer it writes the OS context's own text
// buffer, which the next such call overwrites. Returns the text.
const char *szelvooserr2str(szelvoctx *osctx, const zelvooserr *err, uint32_t withloc, char *buf,
                            uint32_t len);

// Assertion routine of an OS context made without an init block: ends the
// process through the platform's assertion failure and reports nothing else.
[[noreturn]] void szelvo_assert_backup(void *hdl, const char *tag, const char *expr,
                                       uint32_t line, uint32_t spare);
