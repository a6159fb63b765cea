// Test kit of the path pings: an RPC connection to the scripted peer with
// the pings switched on (BDP dis 0), a region for its RPCs and a second
// plain socket that plays the memory-copy sender, and the datagrams a
// scripted socket received (empty ones included) with their source port.
#pragma once

#include "rpckit.h"
#include "mconkit.h"
#include "zt_dumpmatch.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "core/flags.h"
#include "osd/ipstr.h"
#include "region/rpc_ping.h"
#include "core/region_hooks.h"

namespace pingkit {

using namespace rpckit;

// One received datagram and the port it came from (network order).
struct Dgram {
  std::vector<uint8_t> b;
  uint16_t from = 0;
};

// The datagrams s has within ms (then 20 ms each), bounded in count.
inline std::vector<Dgram> received(const zt_udp_sock &s, int ms = 200) {
  std::vector<Dgram> out;
  for (int i = 0; i < 32; ++i) {
    sockaddr_in from{};
    std::vector<uint8_t> d = s.recv(i == 0 ? ms : 20, &from);
    if (from.sin_family != AF_INET) break;
    out.push_back({std::move(d), from.sin_port});
  }
  return out;
}

// The ping datagrams among them: empty ones, markers and admin messages
// of the ping kinds (the scripted peer also sees other admin traffic).
inline std::vector<Dgram> pings(const zt_udp_sock &s, int ms = 200) {
  std::vector<Dgram> out;
  for (Dgram &d : received(s, ms)) {
    const size_t n = d.b.size();
    const uint16_t k = cnclkit::field<uint16_t>(d.b, kHdrs + 4);
    if (n == 0 || n == 16 ||
        (n > kHdrs && (k == ZELVOMADM_ACNC || k == ZELVOMADM_CNC || k == ZELVOMADM_ACK ||
                       k == 0x0a00 || k == 0x0200 || k == 0x0b00)))
      out.push_back(std::move(d));
  }
  return out;
}

inline std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
inline std::string fmt(const char *f, ...) {
  char b[2048];
  va_list ap;
  va_start(ap, f);
  std::vsnprintf(b, sizeof b, f, ap);
  va_end(ap);
  return b;
}

// "a.b.c.d:port" of a network-order address and port.
inline std::string addr(uint32_t ip, uint16_t port) {
  return zt_dotted(ip) + ":" + std::to_string(ntohs(port));
}

// The redaction text of an address and port, as the twins show it.
inline std::string redact(uint32_t ip, uint16_t port) {
  char b[SZELVO_IPSTR_LEN];
  szelvo_ip_port_str_redact(ip, port, b, sizeof b);
  return b;
}

struct Side {
  Region w;
  Rqh r;
  zt_udp_sock mcp{"127.0.0.1"};  // the memory-copy sender
  Link l{false};
  bool ok = false;
  zelvobid wbid{};  // the RPC's reply buffer id: it names the region's port
  // The context clock starts at 0 with the context; unless told, the
  // tests start 100 s later, so that every stamp they see is nonzero.
  // socklib: the socket library the context is made with (none: the
  // built-in calls).
  explicit Side(bool late = true, const char *socklib = nullptr) {
    if (socklib != nullptr) setenv("ZELVO_SOCKLIB", socklib, 1);
    l.ok = l.setup();
    if (socklib != nullptr) unsetenv("ZELVO_SOCKLIB");
    if (!l.ok) return;
    l.diag().dis_zelvorpcdiag = 0;
    if (late) l.k.advance(100000);
    ok = true;
  }
  zelvoctx *ctx() { return l.k.ctx; }
  zelvocnhrpcd &p() { return l.c->rpcd_zelvocnh; }
  zelvorpcdest &dest(int i) { return p().dest_zelvocnhrpcd[i]; }
  void ena(uint32_t v) { l.diag().ena_zelvorpcdiag = v; }
  void pass(uint32_t why, uint32_t excl, uint64_t stall) {
    zelvorpc_cnh_ipt_pingi(l.k.ctx, l.c.h, why, excl, stall);
  }
  // Maps the region and sends an RPC with its reply buffer there: the
  // connection is bound to the region.
  bool bind() {
    static const char msg[] = "ping rpc";
    static zelvosegv v{const_cast<char *>(msg), sizeof msg};
    if (w.map(l.k) != 1 || l.rpc(l.c, w, r, &v, 512, 4096) != 1) return false;
    wbid = record(r)->wbid_zelvorpc;
    return l.c->rgn_zelvocnh == w.get();
  }
  // A memory-copy connect from the sender socket to the region's port.
  void mcp_connect(uint32_t stamp = 555) {
    mconkit::ConOpts o;
    o.rgnno = w->id_zelvorgn;
    o.stamp = stamp;
    const std::vector<uint8_t> d = mconkit::connect_msg(l.k.ctx, mcp, o);
    const zelvobid &b = wbid;
    const uint32_t before = w->rpcd_zelvorgn.mcpc_zelvorgnrpcd;
    mcp.send(d.data(), d.size(), b.aggpid_zelvobid.ip_zelvoaggpid[0],
             b.aggpid_zelvobid.port_zelvoaggpid[0]);
    for (int i = 0; i < 50 && w->rpcd_zelvorgn.mcpc_zelvorgnrpcd == before; ++i) {
      l.pump(1);
      usleep(2000);
    }
  }
  // The local ports: the admin port's first member and the first shared
  // region port's.
  szelvot *apt() { return zelvorpc_ipt_get_lspti(l.k.ctx, 0, nullptr); }
  szelvot *rpt() { return zelvorpc_ipt_get_lspti(l.k.ctx, 1, nullptr); }
};

}  // namespace pingkit
