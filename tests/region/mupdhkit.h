// Test kit of the memory-update handle tests: a context with an RPC in
// progress whose reply buffer lies in a mapped region, a plain socket that
// plays the copier (its connects and their accepts), the handles of the
// context, and the update fragments a copier's window sends.
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include "mconkit.h"
#include "rpckit.h"
#include "core/copy_handles.h"
#include "core/ctx.h"

namespace mupdhkit {

using namespace rpckit;
using namespace mconkit;

inline const char kMsg[] = "rpc request";
inline zelvosegv g_msg{const_cast<char *>(kMsg), sizeof kMsg};

template <class T>
T at(const std::vector<uint8_t> &d, size_t off) {
  T v{};
  if (off + sizeof v <= d.size()) std::memcpy(&v, d.data() + off, sizeof v);
  return v;
}

inline size_t handles(zelvoctx *ctx) {
  auto *tbl = static_cast<szelvoq *>(ctx->rgn_zelvoctx.mupdhtbl_zelvoctx);
  size_t n = 0;
  for (unsigned b = 0; tbl != nullptr && b < ZELVO_MUPDHTBL_BUCKETS; b++)
    for (szelvoq *q = tbl[b].next_szelvoq; q != &tbl[b] && n < 1000; q = q->next_szelvoq) n++;
  return n;
}

inline zelvomupdh *first_handle(zelvoctx *ctx) {
  auto *tbl = static_cast<szelvoq *>(ctx->rgn_zelvoctx.mupdhtbl_zelvoctx);
  for (unsigned b = 0; tbl != nullptr && b < ZELVO_MUPDHTBL_BUCKETS; b++)
    if (tbl[b].next_szelvoq != &tbl[b]) return zelvo_mupdh_of_hash(tbl[b].next_szelvoq);
  return nullptr;
}

// The accepts the socket got now.
inline std::vector<std::vector<uint8_t>> accepts(zt_udp_sock &s, int ms) {
  std::vector<std::vector<uint8_t>> out;
  for (int i = 0; i < 16; i++) {
    auto d = s.recv(i == 0 ? ms : 20);
    if (d.empty()) break;
    const uint16_t k = at<uint16_t>(d, kAdmOff + 4);
    if (k == ZELVOMADM_APT || k == ZELVOMADM_APTR) out.push_back(std::move(d));
  }
  return out;
}

// A context with an RPC of a reply buffer of wlen bytes at offset 512 of
// its region, and the copier's socket.
struct RegionSide {
  Region w;
  Rqh r;
  zt_udp_sock conn{"127.0.0.1"};
  Link l{false};
  zelvobid wbid{};
  bool ok = false;
  // rgnports: the region-port parameter (0: the default); convert: the
  // context takes peers of the other byte order.
  explicit RegionSide(uint32_t rgnports = 0, bool convert = false, uint64_t wlen = 4096) {
    if (rgnports != 0) l.k.client.params["_zelvo_rgn_ports"] = rgnports;
    l.k.args.cvtaggpid_zelvociniargs = convert ? 1 : 0;
    l.ok = l.setup();
    if (!l.ok || w.map(l.k) != 1) return;
    if (l.rpc(l.c, w, r, &g_msg, 512, wlen) != 1) return;
    wbid = record(r)->wbid_zelvorpc;
    ok = true;
  }
  void send(const std::vector<uint8_t> &d, int rounds = 3) {
    conn.send(d.data(), d.size(), wbid.aggpid_zelvobid.ip_zelvoaggpid[0],
              wbid.aggpid_zelvobid.port_zelvoaggpid[0]);
    l.pump(rounds);
  }
  // The connect o for this region (its region number set) and the accept
  // number of its one accept; 0 when not exactly one accept came.
  uint32_t accepted(ConOpts &o) {
    o.rgnno = w->id_zelvorgn;
    send(connect_msg(l.k.ctx, conn, o));
    const auto a = accepts(conn, 500);
    return a.size() == 1 ? at<uint32_t>(a[0], kBodyOff + 8 + 28) : 0;
  }
};

// A region side with one handle, opened by the connect o.
struct Accepted : RegionSide {
  ConOpts o;
  uint32_t aconno = 0;
  explicit Accepted(uint64_t wlen = 4096) : RegionSide(0, false, wlen) {
    if (ok) aconno = accepted(o);
  }
};

inline uint8_t reply_pat(size_t i) { return static_cast<uint8_t>(i * 7 + (i >> 8) + 3); }

// Fragment fragno of a reply of ulen bytes to the handle aconno whose
// first fragment is number first, cut at fragsz as the copier's window
// cuts it; retry sets the flag of a fragment sent before.
inline std::vector<uint8_t> reply_frag(const RegionSide &s, const ConOpts &o, uint32_t aconno,
                                uint16_t first, uint32_t fragno, uint32_t ulen, bool retry,
                                uint32_t fragsz = 8192) {
  const uint32_t nfrags = ulen == 0 ? 1 : (ulen + fragsz - 1) / fragsz;
  const uint32_t start = fragno * fragsz;
  const uint32_t len = start < ulen ? std::min(fragsz, ulen - start) : 0;
  std::vector<uint8_t> d(76 + 28 + len, 0);
  zelvomhdr m{};
  m.estr_zelvomhdr = ZELVO_ESTR;
  m.btime_zelvomhdr[0] = m.etime_zelvomhdr[0] = 99 + fragno;
  m.magic_zelvomhdr = ZELVO_MHDR_MAGIC;
  m.flgs_zelvomhdr = retry ? ZELVOMHDR_FLG_RETRY : 0;
  m.vers_zelvomhdr = 3;
  m.admno_zelvomhdr = kConnAdmno;
  m.sconno_zelvomhdr = o.sconno;
  m.bsconno_zelvomhdr = s.w.r->key_zelvorgn;
  m.locator_zelvomhdr = s.wbid.locator_zelvobid;
  m.acno_zelvomhdr = aconno;
  m.rgnid_zelvomhdr = s.w.r->id_zelvorgn;
  m.bseqno_zelvomhdr = s.wbid.seqno_zelvobid;
  m.pid_zelvomhdr = kPeerPid;
  std::memcpy(d.data(), &m, sizeof m);
  zelvofhdr f{};
  f.ftype_zelvofhdr = ZELVO_FTYPE_DATA;
  f.contents_zelvofhdr = 1u << ZELVOSEGSLOT_USR;
  f.seqn_zelvofhdr = static_cast<uint16_t>(first + fragno);
  f.first_seqn_zelvofhdr = first;
  f.flen_zelvofhdr = len;
  f.ulen_zelvofhdr = ulen;
  f.fragno_zelvofhdr = static_cast<uint16_t>(fragno);
  f.tot_frags_zelvofhdr = static_cast<uint16_t>(nfrags);
  std::memcpy(d.data() + 76, &f, sizeof f);
  for (uint32_t i = 0; i < len; i++) d[76 + 28 + i] = reply_pat(start + i);
  return d;
}

}  // namespace mupdhkit
