// Test kit of the station-map tests: a context made in place (no creation),
// trace capture through the labelled callback, address and record makers.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "core/ctx.h"
#include "core/monitor_rec.h"
#include "core/trace.h"
#include "core/ctx_health.h"
#include "netcfg/nsm.h"
#include "osd/ipstr.h"

namespace nsmkit {

struct Line {
  uint32_t label;
  std::string text;  // formatted, trailing newline removed
};

// A pointer as the dumps print it.
inline std::string ptr(const void *p) {
  char b[32];
  std::snprintf(b, sizeof b, "%p", p);
  return b;
}

inline std::vector<Line> g_lines;
inline bool g_echo = false;  // death tests: show every line on stderr

__attribute__((format(printf, 3, 4))) inline void cap_lbl(uint64_t label, void *, const char *fmt,
                                                               ...) {
  char buf[8192];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  std::string t(buf);
  if (!t.empty() && t.back() == '\n') t.pop_back();
  if (g_echo) std::fprintf(stderr, "L%u %s\n", static_cast<unsigned>(label >> 48), t.c_str());
  g_lines.push_back({static_cast<uint32_t>(label >> 48), t});
}

// Network-order and host-order values of a dotted address.
inline uint32_t nip(const char *dotted) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, dotted, &a), 1) << dotted;
  return a.s_addr;
}
inline uint32_t hip(const char *dotted) { return ntohl(nip(dotted)); }

inline iattr rec(const char *dotted, uint32_t bits) {
  iattr r{};
  r.ip_iattr = nip(dotted);
  r.mask_iattr = htonl(zelvo_bits2mask(bits));
  r.mtu_iattr = 1500;
  r.up_iattr = r.running_iattr = 1;
  return r;
}
inline iattr rec_h(uint32_t host, uint32_t bits) {
  iattr r{};
  r.ip_iattr = htonl(host);
  r.mask_iattr = htonl(zelvo_bits2mask(bits));
  return r;
}

inline zelvomapcfg cfg(uint32_t opts, uint32_t off) {
  zelvomapcfg c{};
  c.w_zelvomapcfg[0] = opts;
  c.w_zelvomapcfg[1] = off;
  return c;
}

inline std::string redact(uint32_t nip_) {
  char b[SZELVO_IPSTR_LEN];
  return szelvo_ipstr_redact(nip_, b, sizeof b);
}
inline std::string redact(const char *dotted) { return redact(nip(dotted)); }

// The redacted twin of a clear line: every dotted address becomes its hash
// followed by marker.
inline std::string twin_of(const std::string &clear, const char *marker) {
  static const std::regex addr(R"((\d+)\.(\d+)\.(\d+)\.(\d+))");
  std::string out;
  auto it = std::sregex_iterator(clear.begin(), clear.end(), addr);
  size_t last = 0;
  for (; it != std::sregex_iterator(); ++it) {
    out += clear.substr(last, it->position() - last);
    out += redact(it->str().c_str()) + marker;
    last = it->position() + it->length();
  }
  return out + clear.substr(last);
}

// Lines without the "ZELVO:[id.seq]{tag}: " prefix.
inline std::string body(const std::string &line) {
  const size_t p = line.find("}: ");
  return p == std::string::npos ? line : line.substr(p + 3);
}

// A context made in place: map type, monitor role and trace settings set by
// hand, a network status map and a working map of its own.
class MapCtx {
 public:
  explicit MapCtx(uint32_t type, uint32_t aflags = ZELVO_ANT_MASTER, uint32_t opts = 0) {
    g_lines.clear();
    ctx_ = std::make_unique<zelvoctx>();
    netmap_ = std::make_unique<zelvonetmap>();
    wmap_ = std::make_unique<nsm>();
    cb_ = {};
    cb_.trclbl_zelvoclientcb = cap_lbl;
    ctx_->cb_zelvoctx = &cb_;
    ctx_->callflags = ZELVO_CALL_INLIB;
    ctx_->trc_zelvoctx.trclevel_zelvoctx = 0;
    ctx_->trc_zelvoctx.trcflags_zelvoctx = 0;
    ctx_->net_zelvoctx.maptype_zelvoctxnet = type;
    ctx_->ant_zelvoctx.aflags_zelvoctx = aflags;
    ctx_->ant_zelvoctx.antopts_zelvoctx = opts;
    netmap_->cur_zelvonetmap = &netmap_->a_zelvonetmap;
    netmap_->work_zelvonetmap = &netmap_->b_zelvonetmap;
    ctx_->net_zelvoctx.netmap_zelvoctxnet = netmap_.get();
    ctx_->net_zelvoctx.wmap_zelvoctxnet = wmap_.get();
  }
  zelvoctx *ctx() { return ctx_.get(); }
  zelvonetmap *netmap() { return netmap_.get(); }
  nsm *wmap() { return wmap_.get(); }
  void trace(uint32_t level, uint32_t flags) {
    ctx_->trc_zelvoctx.trclevel_zelvoctx = level;
    ctx_->trc_zelvoctx.trcflags_zelvoctx = flags;
  }
  uint32_t &aflags() { return ctx_->ant_zelvoctx.aflags_zelvoctx; }

 private:
  std::unique_ptr<zelvoctx> ctx_;
  std::unique_ptr<zelvonetmap> netmap_;
  std::unique_ptr<nsm> wmap_;
  zelvoclientcb cb_;
};

// Bodies of the captured lines, in order.
inline std::vector<std::string> bodies() {
  std::vector<std::string> v;
  for (const Line &l : g_lines) v.push_back(body(l.text));
  return v;
}

// Builds a map of the given type from dotted addresses of one mask length.
inline std::unique_ptr<nsm> build(uint32_t type, std::initializer_list<const char *> ips,
                                  uint32_t bits, uint32_t opts = 0, uint32_t off = 0) {
  auto m = std::make_unique<nsm>();
  std::vector<iattr> r;
  for (const char *ip : ips) r.push_back(rec(ip, bits));
  zelvooserr err{};
  const zelvomapcfg c = cfg(opts, off);
  EXPECT_EQ(ZELVO_BUILD_MAP(&err, &c, type, m.get(), r.data(), static_cast<uint32_t>(r.size()),
                            nullptr),
            1u)
      << err.op_zelvooserr << " " << err.oi_zelvooserr;
  return m;
}

}  // namespace nsmkit
