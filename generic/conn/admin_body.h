// What an admin-message handler reads of the message it handles: the body
// as the kind's structure, and who sent it. The handlers of different kinds
// live in several files; these few lines serve them all.
#pragma once

#include <cstdint>
#include <cstring>

#include "zelvo_wire.h"
#include "core/ctx.h"
#include "conn/control.h"

namespace zelvoadm {

// The body of the message being handled, copied out as T: the receive
// buffer gives no alignment for the kind's structure.
template <class T>
T body_as(const zelvoctx *ctx) {
  T b;
  std::memcpy(&b, zelvo_adm_body(ctx), sizeof b);
  return b;
}

// This process, the sending process and the sender's admin number, as the
// handlers' traces and checks use them.
inline int me(const zelvoctx *ctx) { return static_cast<int>(zelvo_ospid(ctx)); }
inline int sender(const zelvoctx *ctx) {
  return static_cast<int>(zelvo_adm_mhdr(ctx).pid_zelvomhdr);
}
inline uint32_t sender_admno(const zelvoctx *ctx) { return zelvo_adm_mhdr(ctx).admno_zelvomhdr; }

}  // namespace zelvoadm
