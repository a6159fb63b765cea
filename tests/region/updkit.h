// Region-update tests: crafted update datagrams as a copier would send
// them, and wait rounds on the kit's clock.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "rgnkit.h"
#include "zt_udppeer.h"
#include "core/aggport_rec.h"

namespace updkit {

using namespace rgnkit;

inline constexpr uint8_t kImmd = 0x04;
inline constexpr uint8_t kUsr = 0x08;
inline constexpr uint8_t kZcpy = 0x20;

// A byte pattern that differs per seed and position.
inline uint8_t pat(uint32_t seed, size_t i) {
  return static_cast<uint8_t>((i * 131u + seed * 17u + (i >> 8)) & 0xff);
}
inline std::vector<uint8_t> pattern(uint32_t seed, size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = pat(seed, i);
  return v;
}

// An update of a prepared buffer: the headers as a plain copy writes them,
// immediate data and payload.
struct Upd {
  zelvomhdr h{};
  zelvofhdr f{};
  std::vector<uint8_t> imd;
  std::vector<uint8_t> data;

  Upd(const zelvobid &b, size_t imdlen, size_t len, uint32_t seed, uint32_t seqno)
      : imd(pattern(seed + 1000, imdlen)), data(pattern(seed, len)) {
    h.estr_zelvomhdr = ZELVO_ESTR;
    h.btime_zelvomhdr[0] = 0x1000 + seed;
    h.btime_zelvomhdr[1] = 7;
    h.magic_zelvomhdr = ZELVO_MHDR_MAGIC;
    h.vers_zelvomhdr = 3;
    h.admno_zelvomhdr = 0xabc0;
    h.sconno_zelvomhdr = seqno;
    h.bsconno_zelvomhdr = static_cast<uint32_t>(b.zkey_zelvobid);
    h.acqn_zelvomhdr = static_cast<uint32_t>(b.zkey_zelvobid >> 32);
    h.locator_zelvomhdr = b.locator_zelvobid;
    h.rgnid_zelvomhdr = b.rgnno_zelvobid;
    h.bseqno_zelvomhdr = b.seqno_zelvobid;
    h.pid_zelvomhdr = 4242;
    h.etime_zelvomhdr[0] = h.btime_zelvomhdr[0];
    h.etime_zelvomhdr[1] = h.btime_zelvomhdr[1];
    f.ftype_zelvofhdr = 2;
    f.contents_zelvofhdr = static_cast<uint8_t>(kImmd | (len != 0 ? kUsr : 0));
    f.immdlen_zelvofhdr = static_cast<uint16_t>(imdlen);
    f.ulen_zelvofhdr = static_cast<uint32_t>(len);
    f.flen_zelvofhdr = static_cast<uint32_t>(imdlen + len);
    f.tot_frags_zelvofhdr = 1;
  }
  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> d(sizeof h + sizeof f);
    std::memcpy(d.data(), &h, sizeof h);
    std::memcpy(d.data() + sizeof h, &f, sizeof f);
    d.insert(d.end(), imd.begin(), imd.end());
    d.insert(d.end(), data.begin(), data.end());
    return d;
  }
  void send(const zt_udp_sock &s, const zelvobid &to) const {
    const std::vector<uint8_t> d = bytes();
    s.send(d.data(), d.size(), to.aggpid_zelvobid.ip_zelvoaggpid[0],
           to.aggpid_zelvobid.port_zelvoaggpid[0]);
  }
};

// Wait rounds that do not block, on the kit's clock, until a request is
// handed back (returned) or done() holds; at most rounds of them.
inline zelvorqh *pump(Ctx &k, const std::function<bool()> &done, int rounds = 100) {
  for (int i = 0; i < rounds; i++) {
    zelvorqh *got = nullptr;
    g_vclock += 10;
    if (zelvowait(&k.err, k.ctx, nullptr, &got, 0, nullptr, 0) == ZELVO_SUCC) return got;
    if (done && done()) return nullptr;
    usleep(2000);
  }
  return nullptr;
}

// Rounds until a line containing needle was traced: true when it was.
inline bool pump_until_line(Ctx &k, const char *needle, int rounds = 100) {
  const size_t before = k.lines(needle);
  pump(k, [&] { return k.lines(needle) > before; }, rounds);
  return k.lines(needle) > before;
}

// What a poll that found them readable leaves: the READ mark on the
// sockets of the context's own port, which the zero-copy reaping reads.
inline void mark_readable(zelvoctx *ctx) {
  zelvoaggpt *a = &ctx->conn_zelvoctx.port_zelvoctx.addr_zelvot;
  for (uint32_t i = 0; i < zelvo_aggpt_count(a); i++)
    zelvo_aggpt_os(a, i)->flags_szelvot |= SZELVOT_READ;
}

}  // namespace updkit
