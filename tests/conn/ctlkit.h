// Test kit of the connection-control tests on the accepting side: a
// context with a user port and accept handles made by a scripted
// connector's connects, and admin messages of any kind from that connector
// (or a forger) laid out byte for byte.
#pragma once

#include "acceptkit.h"

#include <cstring>
#include <vector>

#include "conn/control.h"
#include "conn/disconnect.h"
#include "core/stats_ctx.h"

namespace ctlkit {

using namespace acptkit;

// An admin datagram of kind from p: its header names hdradmno (the
// sender's admin number; 0: the peer's), the body follows.
inline std::vector<uint8_t> adm_msg(const Peer &p, const Ctx &c, uint16_t kind,
                                    const std::vector<uint32_t> &words, uint32_t hdradmno = 0) {
  const uint32_t admlen = 16 + static_cast<uint32_t>(words.size()) * 4;
  std::vector<uint8_t> b(kAdm + admlen, 0);
  p.put_headers(b, admlen);
  put32(b, 24, hdradmno != 0 ? hdradmno : p.admno, p.swap);
  put32(b, kAdm + 0, ZELVO_ESTR, p.swap);
  put16(b, kAdm + 4, kind, p.swap);
  put32(b, kAdm + 8, c.ctx->admno_zelvoctx, p.swap);
  for (size_t i = 0; i < words.size(); i++) put32(b, kBody + 4 * i, words[i], p.swap);
  return b;
}

// Sends the message from s (the scripted connector or any other socket)
// and lets the context handle it with one wait.
inline void deliver(Ctx &c, const zt_udp_sock &s, const std::vector<uint8_t> &m, int ms = 200) {
  s.send(m.data(), m.size(), c.admin_ip(), c.admin_port());
  c.wait(static_cast<uint32_t>(ms));
}

// A connect from p accepted on up: the new handle (null when none).
inline zelvoach *accepted(Ctx &c, UserPort &up, Peer &p, const ConFields &f) {
  const size_t before = up.handles().size();
  const Answer a = send_connect(c, p, f);
  if (!a.ok()) return nullptr;
  for (zelvoach *h : up.handles())
    if (h->win_zelvoach.sconno_zelvoswin == f.sconno && h->win_zelvoach.sadmno_zelvoswin == p.admno)
      return up.handles().size() > before ? h : nullptr;
  return nullptr;
}

// A context with a user port and the handle one connect of the scripted
// connector made on it: h is null when a step failed. Tests bind the
// members by name (auto &[c, up, p, f, h] = fx).
struct Accepted {
  Ctx c;
  UserPort up{c.ctx};
  Peer p;
  ConFields f;
  zelvoach *h = nullptr;
  explicit Accepted(const CtxOpts &o = {}, const ConFields &fields = {}, uint32_t iflags = 0)
      : c(o), f(fields) {
    if (!c.made || !up.made) return;
    c.ctx->iflags_zelvoctx |= iflags;
    h = accepted(c, up, p, f);
  }
  Accepted(const Accepted &) = delete;
  Accepted &operator=(const Accepted &) = delete;
  bool ok() const { return h != nullptr; }
};

// True when some handle of the port carries aconno.
inline bool has_aconno(UserPort &up, uint32_t aconno) {
  for (zelvoach *h : up.handles())
    if (h->win_zelvoach.aconno_zelvoswin == aconno) return true;
  return false;
}

}  // namespace ctlkit
