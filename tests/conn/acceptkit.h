// Test kit of the accepting side: a user port on a context (made on the
// context's addresses with the library's port creation, linked where the
// connect handler looks for it, with the context's handle tables), a
// scripted connector that sends connect messages laid out byte for byte
// and reads the answers, and helpers that find and inspect accept handles.
#pragma once

#include "connect_kit.h"

#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/accept_handle.h"
#include "core/alloc.h"
#include "core/port_rec.h"
#include "core/stats_port.h"
#include "conn/accept_close.h"
#include "conn/aggport.h"
#include "conn/admin.h"
#include "core/lookup.h"

namespace acptkit {

using namespace connkit;

// ---- a user port ----
struct UserPort {
  zelvoctx *ctx;
  std::unique_ptr<zelvot> holder{new zelvot{}};
  zelvot *pt = holder.get();
  zelvopstat stats{};
  zelvoid id{};
  bool made = false;

  UserPort(zelvoctx *c, uint32_t ptno = 7, bool hashtbl = false, uint32_t extflags = 0) : ctx(c) {
    zelvooserr err{};
    if (zelvo_createport(&err, ctx, &pt->apt_zelvot, &pt->aggpid_zelvot, nullptr, 0) != 1) return;
    pt->ptno_zelvot = ptno;
    pt->ctx_zelvot = ctx;
    pt->stats_zelvot = &stats;
    pt->extflags_zelvot = extflags;
    for (szelvoq *q : {&pt->rcvq_zelvot, &pt->emptyq_zelvot, &pt->ackq_zelvot,
                       &pt->freeach_zelvot, &pt->ramq_zelvot, &pt->nohash_zelvot})
      szelvoq_init(q);
    zelvoctxconn &k = ctx->conn_zelvoctx;
    if (k.achtbl_zelvoctx == nullptr)
      k.achtbl_zelvoctx = table(ZELVO_ACHTBL_BUCKETS, "zelvomem:achtbl:12618");
    if (k.anhtbl_zelvoctx == nullptr)
      k.anhtbl_zelvoctx = table(ZELVO_ANHTBL_BUCKETS, "zelvomem:anhtbl:12633");
    if (hashtbl)
      pt->hashtbl = static_cast<szelvoq *>(table(ZELVO_HASHTBL_BUCKETS, "zelvomem:hashtbl:12650"));
    szelvoq_push_tail(&k.ports_zelvoctx, &pt->links_zelvot);
    id = k.ptid_zelvoctx;
    id.ptno_zelvoid = ptno;
    made = true;
  }
  ~UserPort() { del(); }
  UserPort(const UserPort &) = delete;
  UserPort &operator=(const UserPort &) = delete;

  void *table(unsigned n, const char *tag) {
    auto *t = static_cast<szelvoq *>(
        zelvo_alloci(nullptr, ctx, sizeof(szelvoq) * n, 0, tag, 1));
    for (unsigned i = 0; i < n; i++) szelvoq_init(&t[i]);
    return t;
  }

  // The handles of this port in the accept-number table.
  std::vector<zelvoach *> handles() const {
    std::vector<zelvoach *> v;
    auto *t = static_cast<szelvoq *>(ctx->conn_zelvoctx.achtbl_zelvoctx);
    if (t == nullptr) return v;
    for (unsigned i = 0; i < ZELVO_ACHTBL_BUCKETS; i++)
      for (szelvoq *q = t[i].next_szelvoq; q != &t[i]; q = q->next_szelvoq)
        if (zelvo_ach_of_links(q)->port_zelvoach == pt) v.push_back(zelvo_ach_of_links(q));
    return v;
  }

  // As port deletion does: every handle closed with action 1, the free
  // list emptied, the sockets closed.
  void del() {
    if (!made) return;
    made = false;
    for (zelvoach *a : handles()) zelvocloseach(ctx, a, ZELVO_ACH_CLOSE_FREE, nullptr);
    while (szelvoq *q = szelvoq_pop_head(&pt->freeach_zelvot))
      zelvo_freei(ctx, zelvo_ach_of_links(q), "zelvomem:(ach):12906", 12906);
    pt->nfreeach_zelvot = 0;
    if (pt->hashtbl != nullptr)
      zelvo_freei(ctx, pt->hashtbl, "zelvomem:(hashtbl):12968", 12968);
    pt->hashtbl = nullptr;
    szelvoq_remove(&pt->links_zelvot);
    zelvooserr err{};
    zelvo_deleteport(&err, ctx, &pt->apt_zelvot);
  }
};

// ---- connect messages ----
struct ConFields {
  uint16_t kind = ZELVOMADM_CON;
  uint32_t ptno = 7;
  uint32_t sconno = 0x7001;
  uint8_t rdma = 0;
  uint16_t shift = 3;          // 8 slots
  uint32_t fragsz = 8192;
  uint16_t fseqno = 32763;
  uint32_t cidpid = 5151;      // the connector's client id number
  uint64_t creq = 0x1234;
  uint32_t inst = 1, inc = 2, birth = 3;
  uint32_t ackdelay = 0;
  uint8_t retry = 0;           // message-header flag 0x1
  uint16_t seqn = 1;           // fragment sequence number
  // Kind 28.
  uint8_t extvers = 1;
  uint8_t minor = 5;
  bool ext = true;             // append a version-1 extension
  uint32_t admno1 = 0;         // first admin-number copy (0: the peer's)
  uint32_t admno2 = 0;         // second copy
  uint8_t qos = 0;
  int extlen = -1;             // -1: header + cookie + 4
  uint16_t hdrlen = 16;
  uint16_t cookielen = 0;
  int trunc = 0;               // bytes cut from the end of the datagram
};

inline void put_le32(std::vector<uint8_t> &b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; i++) b.at(off + i) = static_cast<uint8_t>(v >> (8 * i));
}

// A connect datagram from the peer, in its byte order.
inline std::vector<uint8_t> connect_msg(const Peer &p, const Ctx &c, const ConFields &f) {
  const bool u = f.kind == ZELVOMADM_CONU;
  const bool sw = p.swap;
  uint32_t extbytes = 0;
  if (u && f.ext) extbytes = std::max<uint32_t>(16, uint32_t{f.hdrlen} + f.cookielen + 4);
  if (extbytes > 576 - 16 - 256) extbytes = 576 - 16 - 256;
  const uint32_t admlen = 16 + (u ? 256 : 208) + extbytes;
  std::vector<uint8_t> b(kAdm + admlen, 0);
  p.put_headers(b, admlen);
  put8(b, 16, f.retry);
  put16(b, kFhdr + 2, f.seqn, sw);
  put32(b, kAdm + 0, ZELVO_ESTR, sw);
  put16(b, kAdm + 4, f.kind, sw);
  put32(b, kAdm + 8, c.ctx->admno_zelvoctx, sw);
  size_t m = kBody;
  if (u) {
    put8(b, kBody + 4, f.extvers);
    put8(b, kBody + 5, f.minor);
    m = kBody + 8;
    // The connector's endpoint id at 216.
    put32(b, kBody + 216, ZELVO_ESTR, sw);
    putraw32(b, kBody + 220, p.ip);
    put8(b, kBody + 224, 8);
    put8(b, kBody + 252, 1);
  }
  put32(b, m + 0, f.ptno, sw);
  put32(b, m + 4, f.sconno, sw);
  p.put_aggpid(b, m + 8);
  put8(b, m + 40, f.rdma);
  put32(b, m + 44, p.admno, sw);
  put16(b, m + 48, f.shift, sw);
  put32(b, m + 52, f.fragsz, sw);
  put16(b, m + 56, f.fseqno, sw);
  put32(b, m + 60, f.cidpid, sw);
  put32(b, m + 84, static_cast<uint32_t>(f.creq), sw);
  put32(b, m + 88, static_cast<uint32_t>(f.creq >> 32), sw);
  // The connector's port id: its admin port.
  put32(b, m + 92, ZELVO_ESTR, sw);
  put8(b, m + 97, 1);
  put16(b, m + 98, ZELVO_ID_MAGIC, sw);
  put32(b, m + 104, p.admno, sw);
  put32(b, m + 108, p.pid, sw);
  p.put_aggpid(b, m + 124);
  put32(b, m + 156, f.inst, sw);
  put32(b, m + 160, f.inc, sw);
  put32(b, m + 164, f.birth, sw);
  put32(b, m + 168, f.ackdelay, sw);
  if (extbytes != 0) {
    const size_t e = kBody + 256;
    put_le32(b, e + 4, f.admno1 != 0 ? f.admno1 : p.admno);
    put8(b, e + 9, f.qos);
    const uint32_t el = f.extlen >= 0 ? static_cast<uint32_t>(f.extlen)
                                      : uint32_t{f.hdrlen} + f.cookielen + 4;
    put16(b, e + 10, static_cast<uint16_t>(el), sw);
    put16(b, e + 12, f.hdrlen, sw);
    put16(b, e + 14, f.cookielen, sw);
    // Cookie and second copy where they fit behind the header.
    for (uint32_t i = 0; i < f.cookielen && e + f.hdrlen + i < b.size(); i++)
      if (f.hdrlen + i >= 16) put8(b, e + f.hdrlen + i, static_cast<uint8_t>('a' + i % 26));
    const size_t a2 = e + uint32_t{f.hdrlen} + f.cookielen;
    if (a2 >= e + 16 && a2 + 4 <= b.size()) put_le32(b, a2, f.admno2 != 0 ? f.admno2 : p.admno);
  }
  if (f.trunc > 0) {
    b.resize(b.size() - static_cast<size_t>(f.trunc));
    put32(b, kFhdr + 8, static_cast<uint32_t>(b.size() - kAdm), sw);
  }
  return b;
}

// An answer the context sent to the peer, read in the peer's byte order.
struct Answer {
  std::vector<uint8_t> b;
  bool swap = false;
  bool ok() const { return b.size() >= kBody; }
  uint16_t kind() const { return ok() ? get16(b, kAdm + 4, swap) : 0; }
  uint32_t dstadmno() const { return get32(b, kAdm + 8, swap); }
  uint32_t u32(size_t body_off) const { return get32(b, kBody + body_off, swap); }
  // Accept fields: the accept body follows the 8-byte prefix of kind 30.
  size_t apt() const { return kind() == ZELVOMADM_APTU ? kBody + 8 : kBody; }
  uint32_t sconno() const { return get32(b, apt() + 24, swap); }
  uint32_t aconno() const { return get32(b, apt() + 28, swap); }
};

// The next datagram from the context within ms, or an empty answer.
inline Answer read_answer(const Peer &p, int ms = 1000) {
  Answer a;
  a.b = p.recv(ms);
  a.swap = p.swap;
  return a;
}

// Sends a connect and lets the context handle it with one wait.
inline Answer send_connect(Ctx &c, const Peer &p, const ConFields &f, int ms = 300) {
  p.send_to(connect_msg(p, c, f), c.admin_ip(), c.admin_port());
  c.wait(static_cast<uint32_t>(ms));
  return read_answer(p, 200);
}

// Marks the admin sockets readable and runs the admin receive as the
// timed-wait alarm's pass does: outside any library call.
inline void admin_pass_outside_call(Ctx &c) {
  zelvoaggpt *adm = &c.ctx->conn_zelvoctx.port_zelvoctx.apt_zelvot;
  for (uint32_t i = 0; i < zelvo_aggpt_count(adm); i++)
    zelvo_aggpt_os(adm, i)->flags_szelvot |= SZELVOT_READ;
  zelvooserr err{};
  const uint32_t saved = c.ctx->callflags;
  c.ctx->callflags &= ~ZELVO_CALL_INLIB;
  zelvoradm(&err, c.ctx);
  c.ctx->callflags = saved;
}

// ---- receive requests held by a handle ----
// A posted receive of the port (counted in nreqs_zelvot), on no queue.
inline void posted(zelvorqh *r, zelvot *pt, uint32_t type = zelvorqtypRCV) {
  *r = zelvorqh{};
  szelvoq_init(&r->links_zelvorqh);
  r->type_zelvorqh = type;
  r->port_zelvorqh = pt;
  r->rqs_zelvorqh.zelvorqsstatus = ZELVO_INPROGRESS;
  if (type == zelvorqtypRCV) pt->nreqs_zelvot++;
}

// Binds r to the slot of sequence number seq of ach's window, as the
// landing of a fragment of r's message (first number first) does.
inline void bind_slot(zelvoach *ach, zelvorqh *r, uint16_t seq, uint16_t first) {
  zelvoswin &w = ach->win_zelvoach;
  const uint32_t idx = seq & (w.tot_cdts_zelvoswin - 1);
  zelvoswslot &s = w.slots_zelvoswin[idx];
  s.rqh_zelvoswslot = r;
  s.seqn_zelvoswslot = seq;
  s.fhdr_zelvoswslot.seqn_zelvofhdr = seq;
  s.fhdr_zelvoswslot.first_seqn_zelvofhdr = first;
  w.status_zelvoswin[idx] = ZELVO_SWIN_SLOT_INUSE;
  w.credits_zelvoswin--;
  r->bphandle_zelvorqh = ach;
}

// r parked on ach's window receive list.
inline void on_window_list(zelvoach *ach, zelvorqh *r) {
  szelvoq_push_tail(&ach->winrq_zelvoach, &r->links_zelvorqh);
  r->flags_zelvorqh |= ZELVORQH_INWIN;
}

// r on ach's zero-copy receive list, ach on the context's.
inline void on_zcopy_list(zelvoctx *ctx, zelvoach *ach, zelvorqh *r, uint32_t rcvflags) {
  r->rcv_flags_zelvorqh |= rcvflags;
  szelvoq_push_tail(&ach->zcpyq_zelvoach, &r->links_zelvorqh);
  if (!(ach->flags_zelvoach & ZELVOACH_ONZCPYQ)) {
    szelvoq_push_tail(zelvo_ptq(&ctx->rgn_zelvoctx.pzcpy_achq_zelvoctx), &ach->pzcpylink_zelvoach);
    ach->flags_zelvoach |= ZELVOACH_ONZCPYQ;
  }
}

// Position of r on the list headed by h (0 first), or -1.
inline int position(szelvoq *h, zelvorqh *r) {
  int i = 0;
  for (szelvoq *q = h->next_szelvoq; q != h; q = q->next_szelvoq, i++)
    if (q == &r->links_zelvorqh) return i;
  return -1;
}

}  // namespace acptkit
