// Test kit of the receive-side tests: a context made by zelvocini in a
// private namespace, a port in client memory with its statistics record,
// accept handles whose receive windows are set up passive from a connect
// body (as the accept makes them), receives posted through the receive
// call, and data fragments built header by header and fed through the
// landing functions the way the receive path feeds them: the bound
// request found, the fragment landed, its data scattered into the
// request's buffers and counted.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../conn/connect_kit.h"
#include "core/accept_handle.h"
#include "core/port_rec.h"
#include "core/request_rec.h"
#include "core/stats_port.h"
#include "core/trace.h"
#include "transfer/recv.h"
#include "transfer/window.h"

namespace recvkit {

using connkit::Ctx;

constexpr uint8_t kUsr = 1u << ZELVOSEGSLOT_USR;
constexpr uint32_t kPeerPid = 4242;

struct Port {
  zelvot pt{};
  zelvopstat stats{};
  explicit Port(zelvoctx *ctx) {
    pt.ctx_zelvot = ctx;
    pt.stats_zelvot = &stats;
  }
  zelvot *p() { return &pt; }
  uint32_t queued() const {
    uint32_t n = 0;
    const szelvoq *h = &pt.rcvq_zelvot;
    if (h->next_szelvoq == nullptr) return 0;
    for (const szelvoq *q = h->next_szelvoq; q != h && n < 1000; q = q->next_szelvoq) n++;
    return n;
  }
  zelvorqh *head() {
    szelvoq *h = &pt.rcvq_zelvot;
    if (szelvoq_isempty(h)) return nullptr;
    return reinterpret_cast<zelvorqh *>(SZELVOQ_ENTRY(h->next_szelvoq, zelvorqhf, links_zelvorqh));
  }
};

// An accept handle in library-sized memory with its slots after it.
struct Ach {
  std::vector<uint64_t> mem;
  zelvoach *a;
  Ach(Ctx &k, Port &port, uint16_t first, uint16_t shift = 3, uint32_t fragsz = 40) {
    const size_t bytes = sizeof(zelvoach) + ZELVO_SWIN_SLOTS_UDP * sizeof(zelvoswslot);
    mem.assign(bytes / 8 + 1, 0);
    a = reinterpret_cast<zelvoach *>(mem.data());
    a->win_zelvoach.slots_zelvoswin = reinterpret_cast<zelvoswslot *>(a + 1);
    zelvomcon body{};
    body.sconno_zelvomcon = 0x777;
    body.admno_zelvomcon = 0x0badcafe;
    body.creno_zelvomcon = shift;
    body.fragsz_zelvomcon = fragsz;
    body.fseqno_zelvomcon = first;
    zelvoaggpt *local = &k.ctx->conn_zelvoctx.port_zelvoctx.apt_zelvot;
    const int r = zelvo_setup_sliding_window(k.ctx, &a->win_zelvoach, local, ZELVO_SWIN_USER, 0,
                                             0, &body, 8192, kPeerPid, 0, 1, 0);
    if (r != 1) std::abort();
    a->port_zelvoach = port.p();
  }
  zelvoswin &w() { return a->win_zelvoach; }
};

// Headers of one data fragment.
struct Frag {
  zelvomhdr m{};
  zelvofhdr f{};
  std::vector<uint8_t> data;
};

// Fragment fragno of a message of total user bytes starting at sequence
// number first, cut at fragsz; the data bytes are (message byte index +
// tag) & 0xff.
inline Frag frag(uint16_t first, uint32_t fragno, uint32_t total, uint32_t fragsz,
                 uint8_t tag = 0, uint8_t retry = 0) {
  Frag x;
  x.m.estr_zelvomhdr = ZELVO_ESTR;
  x.m.magic_zelvomhdr = ZELVO_MHDR_MAGIC;
  x.m.vers_zelvomhdr = 3;
  x.m.pid_zelvomhdr = kPeerPid;
  x.m.sconno_zelvomhdr = 0x777;
  x.m.btime_zelvomhdr[0] = 1000 + fragno;
  x.m.flgs_zelvomhdr = retry ? 0x1 : 0;
  const uint32_t nfr = total == 0 ? 1 : (total + fragsz - 1) / fragsz;
  uint32_t seq = first + fragno;
  if (seq > 65535) seq = seq - 65535;   // 0 is skipped
  x.f.ftype_zelvofhdr = ZELVO_FTYPE_DATA;
  x.f.contents_zelvofhdr = total != 0 ? kUsr : 0;
  x.f.seqn_zelvofhdr = static_cast<uint16_t>(seq);
  x.f.first_seqn_zelvofhdr = first;
  const uint32_t start = fragno * fragsz;
  const uint32_t len = start < total ? std::min(fragsz, total - start) : 0;
  x.f.flen_zelvofhdr = len;
  x.f.ulen_zelvofhdr = total;
  x.f.fragno_zelvofhdr = static_cast<uint16_t>(fragno);
  x.f.tot_frags_zelvofhdr = static_cast<uint16_t>(nfr);
  for (uint32_t i = 0; i < len; ++i) x.data.push_back(static_cast<uint8_t>(start + i + tag));
  return x;
}

// A receive request with one user buffer of its own.
struct Rcv {
  zelvorqh r{};
  std::vector<uint8_t> buf;
  zelvosegv v{};
  explicit Rcv(uint32_t len = 100) : buf(len, 0xee) { v = {buf.data(), len}; }
  int post(Ctx &k, Port &p, uint32_t flags = 0) {
    return zelvovrcv(k.ctx, p.p(), 1, &v, 0, &r, nullptr, flags);
  }
  uint32_t status() const { return r.rqs_zelvorqh.zelvorqsstatus; }
  uint64_t len() const { return r.rqs_zelvorqh.len_zelvorqs; }
};

// What the receive path does with one fragment once it has found the
// accept handle: choose the request, land, and for a landed fragment put
// the request on the window receive list, scatter the data and count it.
// The result of zelvoprcrcv, or 0 when no request was found.
inline int deliver(Ctx &k, Port &p, Ach &h, Frag &x, zelvorqh *pre = nullptr) {
  zelvorqh *rqh = zelvo_find_recvrqh(k.ctx, p.p(), h.a, &x.m, &x.f, pre);
  if (rqh == nullptr) return 0;
  const szelvoptid from{0x0100007f, 0x3412, 0};
  const int r = zelvoprcrcv(k.ctx, p.p(), nullptr, &from, h.a, rqh, &x.m, &x.f);
  if (r != 1) {
    if (!(rqh->flags_zelvorqh & ZELVORQH_INWIN)) {
      szelvoq_push_tail(&p.pt.rcvq_zelvot, &rqh->links_zelvorqh);
      p.pt.free_rbufs_zelvot++;
    }
    return r;
  }
  if (!(rqh->flags_zelvorqh & ZELVORQH_INWIN)) {
    szelvoq *wl = &h.a->winrq_zelvoach;
    if (wl->next_szelvoq == nullptr) szelvoq_init(wl);
    szelvoq_push_tail(wl, &rqh->links_zelvorqh);
    rqh->flags_zelvorqh |= ZELVORQH_INWIN;
  }
  zelvorseg seg{};
  if (zelvoseg_receive(k.ctx, rqh, &seg, &x.f) != 1) std::abort();
  size_t at = 0;
  for (uint32_t i = 2; i < seg.vcnt_zelvorseg; ++i) {
    const zelvosegv &v = seg.v_zelvorseg[i];
    const size_t n = std::min<size_t>(v.len_zelvosegv, x.data.size() - at);
    std::memcpy(v.ptr_zelvosegv, x.data.data() + at, n);
    at += n;
  }
  rqh->seg_zelvorqh.rcvd_zelvosegfmt += x.f.flen_zelvofhdr;
  return r;
}

// The calls below run as the wait loop runs them: inside a library call.
inline void inlib(Ctx &k) { k.ctx->callflags |= ZELVO_CALL_INLIB; }

// Requests on the completion list, in order.
inline std::vector<zelvorqh *> completed(Ctx &k) {
  std::vector<zelvorqh *> out;
  szelvoq *h = &k.ctx->xfer_zelvoctx.complq_zelvoctx;
  if (szelvoq_isempty(h)) return out;
  for (szelvoq *q = h->next_szelvoq; q != h && out.size() < 1000; q = q->next_szelvoq)
    out.push_back(reinterpret_cast<zelvorqh *>(SZELVOQ_ENTRY(q, zelvorqhf, links_zelvorqh)));
  return out;
}
// Empties the completion list.
inline void take_completed(Ctx &k) {
  szelvoq *h = &k.ctx->xfer_zelvoctx.complq_zelvoctx;
  while (szelvoq_pop_head(h) != nullptr) {
  }
}

}  // namespace recvkit
