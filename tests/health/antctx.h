// Test kit of the monitor tests on real contexts: a context made through
// the exported creation call in a monitor role, with its network status
// map in client memory, its addresses and its map type; plus the bytes of
// its maps and request helpers.
#pragma once

#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/ctx.h"
#include "core/ctx_health.h"
#include "netcfg/nsm.h"
#include "zt_madectx.h"

namespace antctx {

inline constexpr uint32_t kMaster = 0x1, kSlave = 0x2, kClient = 0x4, kEarly = 0x8;
inline constexpr uint32_t kIpbased = 0x1, kCidr16a = 0x10;   // _zelvo_ant_options

struct Mon {
  zt_madectx m;
  std::unique_ptr<zelvonetmap> netmap{new zelvonetmap{}};
  std::vector<uint32_t> list;
  zelvoipspec spec{};

  Mon(uint32_t role, uint32_t opts, std::initializer_list<const char *> ips,
      const char *name = "vigldid")
      : m(name) {
    for (const char *ip : ips) list.push_back(inet_addr(ip));
    spec = {ZELVO_IPSPEC_IPV4LIST, list.data(), static_cast<uint32_t>(list.size())};
    m.args.role_word_zelvociniargs = role;
    m.args.netmap_zelvociniargs = netmap.get();
    m.args.ipspec_zelvociniargs = &spec;
    m.client.params["_zelvo_dynamic_protocol"] = 2;
    m.client.params["_zelvog_last_parameter"] = 27;
    if (opts != 0) m.client.params["_zelvo_ant_options"] = opts;
  }
  Mon(const Mon &) = delete;
  ~Mon() {
    if (m.made) m.destroy();
  }
  // A slave or client takes the network status map a master on the same
  // addresses made: one is made first, its map copied, and it is deleted.
  int create(uint32_t flags = 0) {
    const uint32_t role = m.args.role_word_zelvociniargs;
    if (!(role & kMaster) && (role & (kSlave | kClient))) {
      Mon src(kMaster, 0, {}, "mapsource");
      src.list = list;
      src.spec = {ZELVO_IPSPEC_IPV4LIST, src.list.data(), static_cast<uint32_t>(src.list.size())};
      src.m.client.params = m.client.params;
      if (src.create() != 1) return 100;
      std::memcpy(static_cast<void *>(netmap.get()), src.netmap.get(), sizeof(zelvonetmap));
      netmap->cur_zelvonetmap = &netmap->a_zelvonetmap;
      netmap->work_zelvonetmap = &netmap->b_zelvonetmap;
    }
    return m.create(flags);
  }
  zelvoctx *ctx() { return m.ctx; }
  nsm *wmap() { return static_cast<nsm *>(m.ctx->net_zelvoctx.wmap_zelvoctxnet); }
  zelvonetmap *nm() { return netmap.get(); }
  uint32_t &aflags() { return m.ctx->ant_zelvoctx.aflags_zelvoctx; }
  // Both blocks of the network status map equal the working map.
  bool published() {
    return std::memcmp(&netmap->a_zelvonetmap, wmap(), sizeof(nsm)) == 0 &&
           std::memcmp(&netmap->b_zelvonetmap, wmap(), sizeof(nsm)) == 0;
  }
  // One zero-timeout client wait; its result and the request it handed out.
  int wait(zelvorqh **got, uint32_t ms = 0) {
    zelvorqh *r = nullptr;
    const int rc = zelvowait(&m.err, m.ctx, nullptr, &r, ms, nullptr, 0);
    if (got != nullptr) *got = r;
    return rc;
  }
};

inline size_t list_len(const szelvoq *h) {
  if (szelvoq_isempty(h)) return 0;
  size_t n = 0;
  for (const szelvoq *q = h->next_szelvoq; q != h && n < 10000; q = q->next_szelvoq) n++;
  return n;
}

}  // namespace antctx
