// Live fuzz target of the receive path. Two real contexts of this process,
// in a private network namespace (lo at MTU 65535), form a pair: the
// server has two ports with posted receives (one of whole-message size,
// one of small receives that the wait may take before it reads a
// datagram), the client has one connection to each. While the pair is
// made, every datagram either context sends is captured through its
// socket-function table: data fragments, acknowledgements, the connect,
// the accept and a post. From them come the templates: the captured
// datagrams, and an admin message of every kind in both directions of
// each connection, its body filled with the live identity fields (admin
// numbers, connection and accept numbers, port number, addresses). The
// last templates are brought up to date before each use: data fragments
// with the sequence number the server expects next, and an
// acknowledgement of the client's latest fragment.
//
// Each input is laid over one template and sent from a plain socket to
// one socket of the library; then both contexts' waits turn a bounded
// number of times, the receives they hand back are posted again. The pair
// is made again every kPerPair inputs, and at once when a context reports
// itself unusable (a failed wait, a receive or send it refuses).
//
// The pair also has regions: the server prepares buffers in a plain region
// that the client copies into (one datagram each, with immediate data),
// and answers the client's RPCs on an RPC port with RPC memory copies into
// the client's reply buffers, with and without immediate data and of one
// and of two fragments. Their datagrams are captured too: the plain and
// RPC region updates, the memory-copy connect and accept, the
// acknowledgements of the updates; and every admin kind is made up on the
// memory-copy connection's headers in both directions, its closes among
// them. The RPC receives handed back during the run are posted again; no
// reply goes out after the pair is made. The updates come once more as
// templates brought up to date before each use: the plain ones name the
// server's armed buffers (armed again after each landing), the RPC ones
// name an RPC of the client that the server leaves unanswered (made again
// once it ends) and take the next number of its update handle's window.
//
// Input (missing bytes read as 0):
//   byte 0   template
//   byte 1   bits 0-2 destination: 0 the template's own, else a socket by
//            role (bit 4 set: a region socket by role); bit 3 the server's
//            receives are withdrawn for this input and posted again after it
//   byte 2   bits 0-1 extra wait turns, 2 from the second plain socket,
//            3 sent twice, 4 a real message first, 5 traces on,
//            6 in the other byte order, 7 the real message on the second
//            connection
//   byte 3-4 length (little endian): 0 the template's; bit 15 set: the
//            template's plus the low 15 bits less 16384; else that length
//   then     patches: offset (2 bytes, little endian, modulo the length),
//            count (1 byte), that many bytes
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/admin_kinds.h"
#include "core/connection.h"
#include "core/copy_handles.h"
#include "core/region_hooks.h"
#include "core/ctx.h"
#include "core/port_rec.h"
#include "core/region.h"
#include "core/request_rec.h"
#include "core/segment_rec.h"
#include "core/transform.h"
#include "core/accept_handle.h"
#include "core/wire_conv.h"
#include "transfer/frag_recv.h"
#include "recv_fuzz.h"
#include "zelvo.h"

namespace {

constexpr uint32_t kPerPair = 256;          // inputs before the pair is made again
constexpr uint32_t kRcvs = 4;               // receives posted per server port
constexpr uint32_t kBigMsg = ZELVO_ATTR_DGRAM_MTU_MAX;
constexpr uint32_t kSmallMsg = 1024;
constexpr uint32_t kCtxFlags = 0x400;       // byte-order conversion on
constexpr uint32_t kMaxDgram = 65507;       // largest IPv4 UDP payload
constexpr size_t kTapMax = 512;             // datagrams captured per pair at most
constexpr uint32_t kHdrs = ZELVO_MHDR_LEN + ZELVO_FHDR_LEN;
constexpr uint32_t kAdmHdr = sizeof(zelvomadm_hdr);
constexpr int kMaxSetupFailures = 3;
constexpr uint32_t kRgnMem = 1u << 20;      // each region's memory
constexpr uint32_t kRpcBig = 40000;         // a reply of two fragments
constexpr uint32_t kImd = ZELVO_MCPY_IMDLEN;
constexpr size_t kRegionTmplMax = 24;       // captured region datagrams kept as templates

fuzz_recv_stats g_stats;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

// ---- the namespace ----

int enter_namespace() {
  if (unshare(CLONE_NEWNET) != 0) return errno == EPERM ? FUZZ_RECV_NOPERM : 1;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 1;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  ifr.ifr_mtu = 65535;
  int rc = ioctl(fd, SIOCSIFMTU, &ifr);
  if (rc == 0) rc = ioctl(fd, SIOCGIFFLAGS, &ifr);
  if (rc == 0) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    rc = ioctl(fd, SIOCSIFFLAGS, &ifr);
  }
  close(fd);
  return rc == 0 ? 0 : 1;
}

// ---- the client: traces formatted and dropped, parameters answered ----

struct client {
  zelvoclientcb cb{};
  uint64_t interrs = 0;
};

__attribute__((format(printf, 1, 0))) void sink(const char *fmt, va_list ap) {
  if (fmt == nullptr) return;
  char buf[512];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
}
__attribute__((format(printf, 2, 3))) void on_trace(void *, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  sink(fmt, ap);
  va_end(ap);
}
__attribute__((format(printf, 4, 5)))
void on_trclvl(void *, uint32_t, uint32_t, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  sink(fmt, ap);
  va_end(ap);
}
__attribute__((format(printf, 3, 4))) void on_trclbl(uint64_t, void *, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  sink(fmt, ap);
  va_end(ap);
}
void on_interr(void *h, const char *, int, int, uint32_t, const char *, int, int) {
  static_cast<client *>(h)->interrs++;
}
int on_getparam(void *, const char *name, void *, uint32_t *value, void *, int, int) {
  if (name == nullptr || std::strcmp(name, "_zelvo_dynamic_protocol") != 0) return 0;
  if (value != nullptr) *value = ZELVO_PROTO_UDP;
  return 1;
}

// ---- capture through the socket-function table ----

struct captured {
  sockaddr_in dst{};
  std::vector<uint8_t> b;
};

std::vector<captured> *g_tap = nullptr;
ssize_t (*g_sendmsg)(int, const msghdr *, int) = nullptr;

ssize_t tap_sendmsg(int fd, const msghdr *m, int flags) {
  const ssize_t n = g_sendmsg(fd, m, flags);
  if (n <= 0 || g_tap == nullptr || g_tap->size() >= kTapMax || m->msg_name == nullptr ||
      m->msg_namelen < sizeof(sockaddr_in))
    return n;
  captured c;
  std::memcpy(&c.dst, m->msg_name, sizeof c.dst);
  if (c.dst.sin_family != AF_INET) return n;
  for (size_t i = 0; i < m->msg_iovlen; i++) {
    const auto *p = static_cast<const uint8_t *>(m->msg_iov[i].iov_base);
    if (p != nullptr) c.b.insert(c.b.end(), p, p + m->msg_iov[i].iov_len);
  }
  g_tap->push_back(std::move(c));
  return n;
}

void install_tap(zelvoctx *ctx) {
  sszelvosockfuncs &sf = ctx->osctx_zelvoctx.lx_szelvoctx.cursf_sszelvoctx;
  if (sf.sendmsg_f != tap_sendmsg) {
    g_sendmsg = sf.sendmsg_f;
    sf.sendmsg_f = tap_sendmsg;
  }
}

// ---- byte access to datagrams ----

template <class T>
T rd(const std::vector<uint8_t> &b, size_t off) {
  T v{};
  if (off + sizeof v <= b.size()) std::memcpy(&v, b.data() + off, sizeof v);
  return v;
}
zelvomhdr mhdr_of(const std::vector<uint8_t> &b) { return rd<zelvomhdr>(b, 0); }
zelvofhdr fhdr_of(const std::vector<uint8_t> &b) { return rd<zelvofhdr>(b, ZELVO_MHDR_LEN); }
bool is_admin(const std::vector<uint8_t> &b) {
  return b.size() >= kHdrs + kAdmHdr && fhdr_of(b).ftype_zelvofhdr == ZELVO_FTYPE_ADMIN;
}
bool is_data(const std::vector<uint8_t> &b) {
  return b.size() >= kHdrs && fhdr_of(b).ftype_zelvofhdr == ZELVO_FTYPE_DATA;
}
uint16_t admin_kind(const std::vector<uint8_t> &b) {
  return rd<zelvomadm_hdr>(b, kHdrs).kind_zelvomadm;
}
// The admin body of a captured admin datagram, zero beyond what it holds.
zelvomadm admin_of(const std::vector<uint8_t> &b) {
  zelvomadm m;
  std::memset(&m, 0, sizeof m);
  const size_t n = b.size() > kHdrs ? b.size() - kHdrs : 0;
  std::memcpy(&m, b.data() + kHdrs, n < sizeof m ? n : sizeof m);
  return m;
}
bool same_addr(const sockaddr_in &a, const sockaddr_in &b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}
sockaddr_in addr_of(uint32_t ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = ip;
  a.sin_port = port;
  return a;
}

// ---- one context ----

struct side {
  client cl;
  std::unique_ptr<zelvoctx> ctx{new zelvoctx{}};
  zelvocid cid{};
  zelvooserr err{};
  bool made = false;

  bool create() {
    cl.cb.trace_zelvoclientcb = on_trace;
    cl.cb.alert_zelvoclientcb = on_trace;
    cl.cb.interr_zelvoclientcb = on_interr;
    cl.cb.getparam_zelvoclientcb = on_getparam;
    cl.cb.trclvl_zelvoclientcb = on_trclvl;
    cl.cb.trclbl_zelvoclientcb = on_trclbl;
    made = zelvocini(&err, ctx.get(), &cid, nullptr, &cl.cb, &cl, nullptr, kCtxFlags) == ZELVO_SUCC;
    if (made) install_tap(ctx.get());
    return made;
  }
  void destroy() {
    if (made) zelvocdel(&err, ctx.get(), nullptr, nullptr);
    made = false;
  }
  sockaddr_in admin() const {
    const zelvoaggpid &a = ctx->conn_zelvoctx.ptid_zelvoctx.aggpid_zelvoid;
    return addr_of(a.ip_zelvoaggpid[0], a.port_zelvoaggpid[0]);
  }
  sockaddr_in post() const { return addr_of(cid.ip_zelvocid, cid.pport_zelvocid); }
  void trace(bool on) {
    ctx->trc_zelvoctx.trclevel_zelvoctx = on ? 9 : 0;
    ctx->trc_zelvoctx.trcflags_zelvoctx = on ? 0xffffffffu : 0;
  }
};

struct rcv {
  zelvorqh rqh{};
  bool withdrawn = false;
  std::vector<uint8_t> buf;
  zelvosegv v{};
};

// A server port with its receives and the client's connection to it.
struct lane {
  uint32_t size = 0;  // receive size and the connection's largest message
  std::unique_ptr<zelvot> port{new zelvot{}};
  zelvoid pid{};
  std::vector<std::unique_ptr<rcv>> rcvs;
  std::unique_ptr<uint64_t[]> cnhmem{new uint64_t[zelvo_cnh_size(ZELVO_SWIN_SLOTS_UDP) / 8]()};
  zelvocnh *cnh = reinterpret_cast<zelvocnh *>(cnhmem.get());
  zelvorqh conrq{};
  zelvoextcon cext{};
  zelvoext ext{};
  zelvorqh sndrq{};
  bool sending = false;
  uint32_t sent = 0;
  std::vector<uint8_t> sndbuf;
  // Identity read off the captured handshake.
  uint32_t sconno = 0, aconno = 0;
  std::vector<uint8_t> con, apt;  // the captured connect and accept
};

// Socket roles a destination byte names: the first NROLES with bit 4 of
// the byte clear, the region ones with it set.
enum role : uint32_t {
  SRV_ADMIN, SRV_POST, SRV_PORT0, SRV_PORT1, CLI_ADMIN, CLI_POST, CLI_PORT, NROLES,
  SRV_RGN = NROLES, SRV_RPC, CLI_RGN, NALLROLES
};
constexpr uint32_t kRegionRoles = NALLROLES - NROLES;

// The regions of a pair (see the top). Client memory of both contexts.
struct rpcrcv {
  zelvorqh rqh{};
  zelvobid bid{};
  uint32_t ask = 0;
  zelvosegv v{&ask, sizeof ask};
};
struct regions {
  // Server: a plain region with two prepared buffers.
  std::unique_ptr<zelvorgn> prgn{new zelvorgn{}};
  std::vector<uint8_t> pmem = std::vector<uint8_t>(kRgnMem);
  std::array<zelvobid, 2> pbid{};
  std::array<zelvorqh, 2> parm{};
  // Server: an RPC port with its receives and the replies.
  std::unique_ptr<zelvot> rport{new zelvot{}};
  zelvoid rpid{};
  std::array<rpcrcv, 4> rrcv{};
  zelvobid wbid{};              // the write bid of the client's first RPC
  std::array<zelvorqh, 3> reply{};
  std::vector<uint8_t> rbuf = std::vector<uint8_t>(kRpcBig, 0x5a);
  uint8_t imd[kImd] = {};
  uint32_t answered = 0;
  bool replying = false;        // the server answers RPCs (only while the pair is made)
  uint32_t mcpseq = 0x40000000; // copy numbers of the refreshed plain updates
  uint32_t plains = 0;          // plain updates handed back to the server
  // The client's RPC left unanswered, that refreshed RPC updates land in,
  // and its write bid as the server received it.
  zelvorqh prpc{};
  uint32_t prpcask = 3;
  zelvosegv prpcv{&prpcask, sizeof prpcask};
  zelvobid pending{};
  bool has_pending = false;
  // Client: a region for the replies, its copies into the server's
  // buffers, its RPC connection and RPCs.
  std::unique_ptr<zelvorgn> crgn{new zelvorgn{}};
  std::vector<uint8_t> cmem = std::vector<uint8_t>(kRgnMem);
  std::array<zelvorqh, 2> mcp{};
  std::vector<uint8_t> mcpbuf = std::vector<uint8_t>(200, 0x3c);
  std::unique_ptr<uint64_t[]> cnhmem{new uint64_t[zelvo_cnh_size(ZELVO_SWIN_SLOTS_UDP) / 8]()};
  zelvocnh *cnh = reinterpret_cast<zelvocnh *>(cnhmem.get());
  zelvorqh conrq{};
  zelvoextcon cext{};
  zelvoext ext{};
  std::array<zelvorqh, 3> rpc{};
  std::array<uint32_t, 3> rpcask{};
  std::array<zelvosegv, 3> rpcv{};
};

// How a template is brought up to date before each use.
enum fresh : uint8_t {
  AS_CAPTURED,
  NEXT_DATA,  // a data fragment of the next message the connection sends
  LAST_ACK,   // an acknowledgement of the latest fragment sent
  LIVE_PLAIN, // a plain update into the server's armed buffer `lane`
  LIVE_RPC,   // an RPC update into the client's pending RPC, next in its handle's window
};

struct tmpl {
  std::vector<uint8_t> b;
  uint32_t dst = SRV_ADMIN;
  fresh how = AS_CAPTURED;
  uint8_t lane = 0;
};

// Sequence numbers skip 0.
uint16_t seq_add(uint16_t s, uint32_t k) {
  for (uint32_t i = 0; i < k; i++) {
    s = static_cast<uint16_t>(s + 1);
    if (s == 0) s = 1;
  }
  return s;
}
uint16_t seq_prev(uint16_t s) {
  s = static_cast<uint16_t>(s - 1);
  return s == 0 ? 0xffff : s;
}

// A plain socket the inputs are sent from, and that answers pile up on.
struct plain {
  int fd = -1;
  explicit plain(const char *ip) {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a = addr_of(inet_addr(ip), 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
      std::fprintf(stderr, "recv_fuzz: plain socket on %s: %s\n", ip, std::strerror(errno));
      std::abort();
    }
  }
  ~plain() { close(fd); }
  plain(const plain &) = delete;
  plain &operator=(const plain &) = delete;
  void send(const std::vector<uint8_t> &b, const sockaddr_in &to) const {
    sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
  }
  void drain() const {
    static uint8_t sinkbuf[65536];
    for (int i = 0; i < 256 && recv(fd, sinkbuf, sizeof sinkbuf, 0) >= 0; i++) {
    }
  }
};

// ---- the pair ----

struct pair {
  side srv, cli;
  std::unique_ptr<zelvot> cport{new zelvot{}};
  zelvoid cpid{};
  std::array<lane, 2> links;
  regions rg;
  std::array<sockaddr_in, NALLROLES> roles{};
  std::vector<tmpl> tmpls;
  size_t rstart = 0;  // the first captured datagram of the regions' traffic
  bool usable = false;
  const char *why = "";

  pair() {
    links[0].size = kBigMsg;
    links[1].size = kSmallMsg;
  }
  ~pair() {
    g_tap = nullptr;
    // Contexts go first: they may still look at the client memory below.
    cli.destroy();
    srv.destroy();
  }
  pair(const pair &) = delete;
  pair &operator=(const pair &) = delete;

  bool post_rpc(rpcrcv &r) {
    r.rqh = zelvorqh{};
    return zelvorpc_vrcv(srv.ctx.get(), rg.rport.get(), 1, &r.v, &r.rqh, &r.bid, nullptr, 0, 0) ==
           ZELVO_SUCC;
  }
  // An RPC request that reached the server: answered while the pair is
  // made (by the request's number k: 100 bytes, 100 with immediate data,
  // two fragments), then its receive posted again.
  bool rpc_request(rpcrcv &r) {
    const zelvorqs &st = r.rqh.rqs_zelvorqh;
    check(st.zelvorqsstatus == ZELVO_SUCC || st.zelvorqsstatus == ZELVO_FAIL);
    if (st.zelvorqsstatus == ZELVO_SUCC && r.ask == rg.prpcask) {
      rg.pending = r.bid;
      rg.has_pending = true;
    }
    if (rg.replying && st.zelvorqsstatus == ZELVO_SUCC && r.ask < rg.reply.size()) {
      const uint32_t k = r.ask;
      zelvobid bid = r.bid;
      if (k == 0) rg.wbid = bid;
      rg.reply[k] = zelvorqh{};
      const uint64_t len = k == 2 ? kRpcBig : 100;
      if (zelvorpc_mcpy(srv.ctx.get(), &bid, &rg.reply[k], rg.rbuf.data(), len,
                        k == 1 ? rg.imd : nullptr, k == 1 ? kImd : 0, 0) != ZELVO_SUCC)
        return false;
    }
    return post_rpc(r);
  }

  bool fail(const char *what) {
    why = what;
    usable = false;
    return false;
  }

  bool post_rcv(rcv &r, lane &l) {
    r.rqh = zelvorqh{};
    return zelvovrcv(srv.ctx.get(), l.port.get(), 1, &r.v, 0, &r.rqh, nullptr, 0) == ZELVO_SUCC;
  }

  // A request the server handed back: a receive, posted again. It has
  // ended, and never with more bytes than its buffer holds.
  bool server_request(zelvorqh *r) {
    for (rpcrcv &x : rg.rrcv)
      if (&x.rqh == r) return rpc_request(x);
    for (uint32_t i = 0; i < rg.parm.size(); i++)
      if (&rg.parm[i] == r) {
        const zelvorqs &st = r->rqs_zelvorqh;
        check(st.zelvorqsstatus == ZELVO_SUCC || st.zelvorqsstatus == ZELVO_FAIL);
        check(st.zelvorqsstatus != ZELVO_SUCC || st.len_zelvorqs <= 4096);
        if (st.zelvorqsstatus == ZELVO_SUCC) g_stats.delivered++;
        rg.plains++;
        return rearm(i);
      }
    for (zelvorqh &x : rg.reply)
      if (&x == r) {
        if (r->rqs_zelvorqh.zelvorqsstatus == ZELVO_SUCC) rg.answered++;
        return true;
      }
    for (lane &l : links)
      for (auto &x : l.rcvs) {
        if (&x->rqh != r) continue;
        const zelvorqs &st = r->rqs_zelvorqh;
        check(st.zelvorqsstatus == ZELVO_SUCC || st.zelvorqsstatus == ZELVO_FAIL);
        check(st.zelvorqsstatus != ZELVO_SUCC || st.len_zelvorqs <= l.size);
        if (st.zelvorqsstatus == ZELVO_SUCC) g_stats.delivered++;
        return post_rcv(*x, l);
      }
    return true;  // none of ours: an accept or other internal request
  }
  // The server's buffer i again, armed under a new sequence number.
  bool rearm(uint32_t i) {
    zelvoctx *s = srv.ctx.get();
    zelvomunpr(&srv.err, s, &rg.pbid[i], nullptr, 0);
    rg.parm[i] = zelvorqh{};
    return zelvomprp(&srv.err, s, rg.prgn.get(), &rg.pbid[i], &rg.parm[i],
                     reinterpret_cast<uintptr_t>(rg.pmem.data()) + i * 8192, 4096, nullptr, nullptr,
                     0) == ZELVO_SUCC;
  }
  // The client's pending RPC, made again once it ended.
  void pending_rpc() {
    rg.prpc = zelvorqh{};
    rg.has_pending = false;
    if (rg.cnh->win_zelvocnh.state_zelvoswin != ZELVOCON_OPEN) return;
    if (zelvovrpc(cli.ctx.get(), rg.cnh, 1, &rg.prpcv, nullptr, nullptr, 0, rg.crgn.get(),
                  rg.cmem.data() + 3 * 65536, kRpcBig, nullptr, 0, &rg.prpc, 0) != ZELVO_SUCC)
      fail("rpc refused");
  }

  void client_request(zelvorqh *r) {
    if (r == &rg.prpc) {
      const zelvorqs &st = r->rqs_zelvorqh;
      check(st.zelvorqsstatus != ZELVO_SUCC || st.len_zelvorqs <= kRpcBig + kImd);
      if (st.zelvorqsstatus == ZELVO_SUCC) g_stats.delivered++;
      pending_rpc();
      return;
    }
    for (zelvorqh &x : rg.rpc)
      if (&x == r) {
        // A reply never counts more bytes than its buffer holds.
        const zelvorqs &st = r->rqs_zelvorqh;
        check(st.zelvorqsstatus != ZELVO_SUCC || st.len_zelvorqs <= kRpcBig + kImd);
        if (st.zelvorqsstatus == ZELVO_SUCC) g_stats.delivered++;
        return;
      }
    for (lane &l : links) {
      if (r == &l.sndrq) {
        l.sending = false;
        if (l.sndrq.rqs_zelvorqh.zelvorqsstatus != ZELVO_SUCC) fail("send failed");
      }
    }
  }

  // One wait of each context, each handing back what completed (bounded).
  void turn(int timeout_ms = 0) {
    for (int i = 0; i < 16; i++) {
      zelvorqh *r = nullptr;
      const int rc = zelvowait(&srv.err, srv.ctx.get(), nullptr, &r, static_cast<uint32_t>(timeout_ms),
                               nullptr, 0);
      if (rc == ZELVO_FAIL) {
        fail("server wait failed");
        return;
      }
      if (rc != ZELVO_SUCC || r == nullptr) break;
      if (!server_request(r)) {
        fail("receive refused");
        return;
      }
    }
    for (int i = 0; i < 16; i++) {
      zelvorqh *r = nullptr;
      const int rc = zelvowait(&cli.err, cli.ctx.get(), nullptr, &r, static_cast<uint32_t>(timeout_ms),
                               nullptr, 0);
      if (rc == ZELVO_FAIL) {
        fail("client wait failed");
        return;
      }
      if (rc != ZELVO_SUCC || r == nullptr) break;
      client_request(r);
    }
  }

  // Takes back every receive of the server that can be taken back, so
  // that data finds none.
  void withdraw() {
    for (lane &l : links)
      for (auto &x : l.rcvs)
        if (!x->withdrawn && zelvocncl(&srv.err, srv.ctx.get(), &x->rqh, nullptr, 0) == ZELVO_SUCC)
          x->withdrawn = true;
  }
  void repost() {
    for (lane &l : links)
      for (auto &x : l.rcvs) {
        if (!x->withdrawn) continue;
        x->withdrawn = false;
        if (!post_rcv(*x, l)) fail("receive refused");
      }
  }

  // A connection that a datagram closed ends the pair's use.
  void check_open() {
    for (const lane &l : links)
      if (l.cnh->win_zelvocnh.state_zelvoswin != ZELVOCON_OPEN) fail("connection closed");
  }

  // A real message on link l, when none is in flight there.
  bool send_real(lane &l, uint32_t len) {
    if (l.sending) return true;
    l.sndbuf.resize(len);
    for (uint32_t i = 0; i < len; i++) l.sndbuf[i] = static_cast<uint8_t>(i * 7 + l.sent);
    l.sent++;
    const zelvosegv v{l.sndbuf.data(), len};
    l.sndrq = zelvorqh{};
    if (zelvovsnd(cli.ctx.get(), l.cnh, 1, &v, nullptr, &l.sndrq, nullptr, 0) != ZELVO_SUCC)
      return fail("send refused");
    l.sending = true;
    return true;
  }

  // Turns both waits until done() holds, at most for ms. The bounds of a
  // pair's making add up to well under the fuzzer's time per input.
  template <class F>
  bool settle(F done, int ms) {
    const int64_t end = now_ms() + ms;
    for (int i = 0; i < 20000 && now_ms() < end; i++) {
      if (done()) return true;
      turn(1);
      if (!usable) return false;
    }
    return done();
  }

  bool make(std::vector<captured> &tap) {
    usable = true;
    if (!srv.create()) return fail("server context");
    if (!cli.create()) return fail("client context");
    if (zelvopini(&cli.err, cli.ctx.get(), cport.get(), &cpid, nullptr, nullptr, 0) != ZELVO_SUCC)
      return fail("client port");
    for (lane &l : links) {
      if (zelvopini(&srv.err, srv.ctx.get(), l.port.get(), &l.pid, nullptr, nullptr, 0) != ZELVO_SUCC)
        return fail("server port");
      for (uint32_t i = 0; i < kRcvs; i++) {
        auto r = std::make_unique<rcv>();
        r->buf.resize(l.size);
        r->v = {r->buf.data(), l.size};
        if (!post_rcv(*r, l)) return fail("receive");
        l.rcvs.push_back(std::move(r));
      }
    }
    tap.clear();
    g_tap = &tap;
    for (lane &l : links) {
      l.cext.version_zelvoextcon = 4;
      l.cext.hend_zelvoextcon = reinterpret_cast<uint8_t *>(l.cnh) + zelvo_cnh_size(ZELVO_SWIN_SLOTS_UDP);
      l.ext.kind_zelvoext = ZELVO_EXT_CON;
      l.ext.ptr_zelvoext = &l.cext;
      if (zelvocon(cli.ctx.get(), l.cnh, &l.pid, cport.get(), 0, &l.conrq, 0, l.size, &l.ext,
                   ZELVOCON_LINKMTU) != ZELVO_SUCC)
        return fail("connect refused");
    }
    auto connected = [&] {
      for (lane &l : links)
        if (l.conrq.rqs_zelvorqh.zelvorqsstatus == ZELVO_INPROGRESS) return false;
      return true;
    };
    if (!settle(connected, 3000)) return fail("connect did not complete");
    for (lane &l : links)
      if (l.conrq.rqs_zelvorqh.zelvorqsstatus != ZELVO_SUCC) return fail("connect failed");
    // One-fragment messages on both links, then one of two fragments.
    const uint32_t frag = links[0].cnh->win_zelvocnh.fragsz_zelvoswin;
    const uint32_t sizes[3][2] = {{100, 0}, {0, 100}, {frag + 100 <= kBigMsg ? frag + 100 : 100, 0}};
    for (const auto &s : sizes) {
      for (uint32_t k = 0; k < 2; k++)
        if (s[k] != 0 && !send_real(links[k], s[k])) return false;
      if (!settle([&] { return !links[0].sending && !links[1].sending; }, 1500))
        return fail("send did not complete");
    }
    if (zelvopost(&cli.err, cli.ctx.get(), &srv.cid, nullptr, 0) != ZELVO_SUCC) return fail("post");
    settle([] { return false; }, 20);
    if (!usable) return false;
    if (!make_regions(tap)) return false;
    g_tap = nullptr;

    roles = {srv.admin(), srv.post(), own(*links[0].port), own(*links[1].port),
             cli.admin(), cli.post(), own(*cport), region_port(rg.pbid[0]), own(*rg.rport),
             region_port(rg.wbid)};
    return build_templates(tap);
  }

  // The first address of a bid's region port.
  static sockaddr_in region_port(const zelvobid &b) {
    return addr_of(b.aggpid_zelvobid.ip_zelvoaggpid[0], b.aggpid_zelvobid.port_zelvoaggpid[0]);
  }

  // The regions' traffic, captured with the rest.
  bool make_regions(std::vector<captured> &tap) {
    regions &r = rg;
    rstart = tap.size();
    zelvoctx *s = srv.ctx.get();
    zelvoctx *c = cli.ctx.get();
    uint64_t base = reinterpret_cast<uintptr_t>(r.pmem.data());
    if (zelvommap(&srv.err, s, r.prgn.get(), &base, r.pmem.size(), 0) != ZELVO_SUCC)
      return fail("server region");
    for (uint32_t i = 0; i < 2; i++)
      if (zelvomprp(&srv.err, s, r.prgn.get(), &r.pbid[i], &r.parm[i], base + i * 8192, 4096,
                    nullptr, nullptr, 0) != ZELVO_SUCC)
        return fail("prepare");
    // Plain copies: immediate data of zeros, then of the client's bytes.
    uint8_t imd[kImd];
    for (uint32_t i = 0; i < kImd; i++) imd[i] = static_cast<uint8_t>(0xa0 + i);
    for (uint32_t i = 0; i < 2; i++) {
      const zelvosegv v{r.mcpbuf.data(), 100 + 50 * i};
      if (zelvomcpy(&cli.err, c, i == 0 ? nullptr : imd, &r.pbid[i], 1, &v, &r.mcp[i], ZELVOUNRM) !=
          ZELVO_SUCC)
        return fail("memory copy refused");
    }
    auto landed = [&] { return r.plains >= r.parm.size(); };
    if (!settle(landed, 1500)) return fail("copies did not land");

    // RPCs.
    if (zelvopini(&srv.err, s, r.rport.get(), &r.rpid, nullptr, nullptr, ZELVORPC) != ZELVO_SUCC)
      return fail("rpc port");
    for (rpcrcv &x : r.rrcv)
      if (!post_rpc(x)) return fail("rpc receive");
    base = reinterpret_cast<uintptr_t>(r.cmem.data());
    if (zelvommap(&cli.err, c, r.crgn.get(), &base, r.cmem.size(), 0) != ZELVO_SUCC)
      return fail("client region");
    r.cext.version_zelvoextcon = 4;
    r.cext.hend_zelvoextcon = reinterpret_cast<uint8_t *>(r.cnh) + zelvo_cnh_size(ZELVO_SWIN_SLOTS_UDP);
    r.ext.kind_zelvoext = ZELVO_EXT_CON;
    r.ext.ptr_zelvoext = &r.cext;
    if (zelvocon(c, r.cnh, &r.rpid, cport.get(), 0, &r.conrq, 0, 8192, &r.ext, ZELVORPC) !=
        ZELVO_SUCC)
      return fail("rpc connect refused");
    if (!settle([&] { return r.conrq.rqs_zelvorqh.zelvorqsstatus != ZELVO_INPROGRESS; }, 3000) ||
        r.conrq.rqs_zelvorqh.zelvorqsstatus != ZELVO_SUCC)
      return fail("rpc connect failed");
    r.replying = true;
    uint8_t rimd[kImd] = {};
    for (uint32_t k = 0; k < r.rpc.size(); k++) {
      r.rpcask[k] = k;
      r.rpcv[k] = {&r.rpcask[k], sizeof r.rpcask[k]};
      if (zelvovrpc(c, r.cnh, 1, &r.rpcv[k], nullptr, nullptr, 0, r.crgn.get(),
                    r.cmem.data() + k * 65536, kRpcBig, k == 1 ? rimd : nullptr, k == 1 ? kImd : 0,
                    &r.rpc[k], 0) != ZELVO_SUCC)
        return fail("rpc refused");
    }
    auto replied = [&] {
      for (const zelvorqh &x : r.rpc)
        if (x.rqs_zelvorqh.zelvorqsstatus == ZELVO_INPROGRESS) return false;
      return r.answered == r.reply.size();
    };
    const bool ok = settle(replied, 5000);
    r.replying = false;
    if (!ok) return fail("rpcs did not complete");
    for (const zelvorqh &x : r.rpc)
      if (x.rqs_zelvorqh.zelvorqsstatus != ZELVO_SUCC) return fail("rpc failed");
    // The acknowledgements of the last fragments go out; one RPC waits
    // for a reply that only forged updates bring.
    pending_rpc();
    if (!settle([&] { return r.has_pending; }, 1500)) return fail("pending rpc not received");
    settle([] { return false; }, 30);
    return usable;
  }

  // Brings a template up to date with its connection's window.
  // A data fragment takes the sequence number the server expects next, so
  // that it is new even after other forged fragments; an acknowledgement
  // names the client's latest fragment.
  void refresh(const tmpl &t, std::vector<uint8_t> &b) {
    if (t.how == AS_CAPTURED || b.size() < kHdrs) return;
    if (t.how == LIVE_PLAIN || t.how == LIVE_RPC) {
      zelvomhdr h = mhdr_of(b);
      const zelvobid &bid = t.how == LIVE_PLAIN ? rg.pbid[t.lane % rg.pbid.size()] : rg.pending;
      h.rgnid_zelvomhdr = bid.rgnno_zelvobid;
      h.locator_zelvomhdr = bid.locator_zelvobid;
      h.bseqno_zelvomhdr = bid.seqno_zelvobid;
      if (t.how == LIVE_PLAIN) {
        h.bsconno_zelvomhdr = static_cast<uint32_t>(bid.zkey_zelvobid);
        h.acqn_zelvomhdr = static_cast<uint32_t>(bid.zkey_zelvobid >> 32);
        h.sconno_zelvomhdr = ++rg.mcpseq;
      }
      std::memcpy(b.data(), &h, sizeof h);
      if (t.how == LIVE_RPC) {
        if (const zelvomupdh *m = zelvo_mupdh_by_aconno(cli.ctx.get(), h.acno_zelvomhdr)) {
          const uint16_t next = m->win_zelvomupdh.seqnxt_zelvoswin;
          zelvofhdr f = fhdr_of(b);
          f.first_seqn_zelvofhdr = next;
          f.seqn_zelvofhdr = seq_add(next, f.fragno_zelvofhdr);
          std::memcpy(b.data() + ZELVO_MHDR_LEN, &f, sizeof f);
        }
      }
      return;
    }
    const lane &l = links[t.lane];
    uint16_t next = l.cnh->win_zelvocnh.seqnxt_zelvoswin;
    if (t.how == NEXT_DATA) {
      if (const zelvoach *a = zelvo_ach_by_acno(srv.ctx.get(), l.aconno, l.sconno,
                                                mhdr_of(l.con).admno_zelvomhdr))
        next = a->win_zelvoach.seqnxt_zelvoswin;
      zelvofhdr f = fhdr_of(b);
      f.first_seqn_zelvofhdr = next;
      f.seqn_zelvofhdr = seq_add(next, f.fragno_zelvofhdr);
      std::memcpy(b.data() + ZELVO_MHDR_LEN, &f, sizeof f);
    } else if (b.size() >= kHdrs + kAdmHdr + sizeof(zelvomack)) {
      const uint16_t last = seq_prev(next);
      std::memcpy(b.data() + kHdrs + kAdmHdr + offsetof(zelvomack, ackseq_zelvomack), &last,
                  sizeof last);
    }
  }

  // The socket of a user port (its id names the context's admin port).
  static sockaddr_in own(const zelvot &pt) {
    const szelvot &o = pt.apt_zelvot.pt_zelvoaggpt[0].pt_zelvoaggmem;
    return addr_of(o.ip_szelvot, o.port_szelvot);
  }

  uint32_t role_of(const sockaddr_in &a) const {
    for (uint32_t i = 0; i < NALLROLES; i++)
      if (same_addr(roles[i], a)) return i;
    return SRV_ADMIN;
  }

  // ---- the templates ----

  struct ids {
    uint32_t sadm = 0, dadm = 0;  // admin numbers of the sender and the destination
    uint32_t spid = 0, dpid = 0;  // process ids
    uint32_t sconno = 0, aconno = 0, ptno = 0;
    uint16_t seq = 0;
    zelvoaggpid sagg{};           // the sender's admin port
    zelvofhdr data{};             // a data fragment header of the connection
  };

  // The body of an admin message of kind k from the sender in d.
  static void fill_body(uint16_t k, const ids &d, zelvomadm_body &b, const zelvomadm *con,
                        const zelvomadm *apt) {
    switch (k) {
      case ZELVOMADM_CON:
      case ZELVOMADM_CONU:
      case ZELVOMADM_CONR:
        if (con != nullptr) {
          if (con->hdr_zelvomadm.kind_zelvomadm == ZELVOMADM_CON) {
            if (k == ZELVOMADM_CON)
              b.con_zelvomadm = con->body_zelvomadm.con_zelvomadm;
            else
              b.conu_zelvomadm.con_zelvomconu = con->body_zelvomadm.con_zelvomadm;
          } else if (k == ZELVOMADM_CON) {
            b.con_zelvomadm = con->body_zelvomadm.conu_zelvomadm.con_zelvomconu;
          } else {
            b.conu_zelvomadm = con->body_zelvomadm.conu_zelvomadm;
          }
        }
        if (k != ZELVOMADM_CON) {
          b.conu_zelvomadm.extvers_zelvomconu = 0;
          b.conu_zelvomadm.b5_zelvomconu = 2;
        }
        break;
      case ZELVOMADM_APT:
      case ZELVOMADM_APTU:
      case ZELVOMADM_APTR:
        if (apt != nullptr) {
          const bool old = apt->hdr_zelvomadm.kind_zelvomadm == ZELVOMADM_APT;
          const zelvomapt &a =
              old ? apt->body_zelvomadm.apt_zelvomadm : apt->body_zelvomadm.aptu_zelvomadm.apt_zelvomaptu;
          if (k == ZELVOMADM_APT) {
            b.apt_zelvomadm = a;
          } else if (k == ZELVOMADM_APTU) {
            if (!old) b.aptu_zelvomadm = apt->body_zelvomadm.aptu_zelvomadm;
            b.aptu_zelvomadm.apt_zelvomaptu = a;
            b.aptu_zelvomadm.b4_zelvomaptu = 2;
            b.aptu_zelvomadm.b5_zelvomaptu = 2;
          } else {
            b.aptr_zelvomadm.apt_zelvomaptr = a;
            if (!old) b.aptr_zelvomadm.epid_zelvomaptr = apt->body_zelvomadm.aptu_zelvomadm.epid_zelvomaptu;
          }
        }
        break;
      case ZELVOMADM_CNC:
        b.cnc_zelvomadm = {d.aconno, d.sconno, d.seq, 0};
        break;
      case ZELVOMADM_CNI:
        b.cni_zelvomadm.sconno_zelvomcni = d.sconno;
        b.cni_zelvomadm.aconno_zelvomcni = d.aconno;
        b.cni_zelvomadm.admno_zelvomcni = d.sadm;
        break;
      case ZELVOMADM_DCTX:
        b.dctx_zelvomadm = {d.aconno, d.sconno};
        break;
      case ZELVOMADM_RPLY:
        b.rply_zelvomadm = {d.aconno, 0};
        break;
      case ZELVOMADM_ACNC:
        b.acnc_zelvomadm.sconno_zelvomacnc = d.sconno;
        break;
      case ZELVOMADM_ACK:
        b.ack_zelvomadm.ackseq_zelvomack = d.seq;
        b.ack_zelvomadm.sconno_zelvomack = d.sconno;
        break;
      case ZELVOMADM_ACNI:
        b.acni_zelvomadm.sconno_zelvomacni = d.sconno;
        b.acni_zelvomadm.admno_zelvomacni = d.sadm;
        b.acni_zelvomadm.aconno_zelvomacni = d.aconno;
        b.acni_zelvomadm.fhdr_zelvomacni = d.data;
        break;
      case ZELVOMADM_CNR:
        b.cnr_zelvomadm.conno_zelvomcnr = d.sconno;
        break;
      case ZELVOMADM_CD:
        b.cd_zelvomadm.sconno_zelvomcd = d.sconno;
        break;
      case ZELVOMADM_PTI:
        b.pti_zelvomadm.ptno_zelvompti = d.ptno;
        break;
      case ZELVOMADM_QRY:
        b.qry_zelvomadm.pid_zelvomqry = d.dpid;
        b.qry_zelvomadm.aconno_zelvomqry = d.aconno;
        b.qry_zelvomadm.aggpid_zelvomqry = d.sagg;
        b.qry_zelvomadm.admno_zelvomqry = d.sadm;
        break;
      case ZELVOMADM_SCHG:
        b.schg_zelvomadm = {0x7f000000u, 1, 2};
        break;
      case ZELVOMADM_HB:
        b.hb_zelvomadm.admno_zelvomhb = d.sadm;
        b.hb_zelvomadm.useqno_zelvomhb = 1;
        b.hb_zelvomadm.ptno_zelvomhb = d.ptno;
        b.hb_zelvomadm.net_zelvomhb = 0x7f000000u;
        b.hb_zelvomadm.station_zelvomhb = 1;
        b.hb_zelvomadm.maskbits_zelvomhb = 8;
        break;
      case ZELVOMADM_DMSG:
        b.dmsg_zelvomadm = {d.aconno, d.sconno, d.seq, 0};
        break;
      case ZELVOMADM_CQRY:
        b.cqry_zelvomadm.admno0_zelvomcqry = d.sadm;
        b.cqry_zelvomadm.admno4_zelvomcqry = d.dadm;
        b.cqry_zelvomadm.w8_zelvomcqry = d.sconno;
        b.cqry_zelvomadm.w12_zelvomcqry = d.aconno;
        b.cqry_zelvomadm.aggpid_zelvomcqry = d.sagg;
        break;
      case ZELVOMADM_CRESP:
        b.cresp_zelvomadm = {d.dadm, d.sadm, d.sconno, d.aconno, 1};
        break;
      case ZELVOMADM_HBR:
        b.hbr_zelvomadm.useqno_zelvomhbr = 1;
        b.hbr_zelvomadm.ptno_zelvomhbr = d.ptno;
        b.hbr_zelvomadm.net_zelvomhbr = 0x7f000000u;
        b.hbr_zelvomadm.station_zelvomhbr = 1;
        break;
      case ZELVOMADM_RDMAQRY:
        b.rdmaqry_zelvomadm.admno0_zelvordmaqry = d.sadm;
        b.rdmaqry_zelvomadm.admno4_zelvordmaqry = d.dadm;
        b.rdmaqry_zelvomadm.aggpid_zelvordmaqry = d.sagg;
        break;
      case ZELVOMADM_RDMARESP:
        b.rdmaresp_zelvomadm.admno0_zelvordmaresp = d.sadm;
        b.rdmaresp_zelvomadm.admno4_zelvordmaresp = d.dadm;
        break;
      case ZELVOMADM_CPNG:
        b.cpng_zelvomadm = {d.aconno, d.sconno, d.seq, 0};
        break;
      default:  // posts and the kinds without a body
        break;
    }
  }

  // An admin datagram of kind k on the headers of base, to base's receiver.
  // mcopy: the headers are a memory-copy connection's (its invalidation
  // names one).
  static tmpl synth(uint16_t k, const std::vector<uint8_t> &base, uint32_t dst, const ids &d,
                    const zelvomadm *con, const zelvomadm *apt, bool mcopy = false) {
    zelvomadm m;
    std::memset(&m, 0, sizeof m);
    m.hdr_zelvomadm = rd<zelvomadm_hdr>(base, kHdrs);
    m.hdr_zelvomadm.kind_zelvomadm = k;
    fill_body(k, d, m.body_zelvomadm, con, apt);
    if (mcopy && k == ZELVOMADM_CNI) m.body_zelvomadm.cni_zelvomadm.flag_zelvomcni = 1;
    const zelvoadmkind &kd = zelvo_admkinds[k <= ZELVOMADM_MAXKIND ? k : 0];
    const uint32_t admlen = kd.valid_zelvoadmkind ? kd.minlen_zelvoadmkind : kAdmHdr + 16;
    tmpl t;
    t.dst = dst;
    t.b.assign(base.begin(), base.begin() + kHdrs);
    t.b.resize(kHdrs + admlen, 0);
    std::memcpy(t.b.data() + kHdrs, &m, admlen < sizeof m ? admlen : sizeof m);
    zelvofhdr f = fhdr_of(base);
    f.flen_zelvofhdr = admlen;
    std::memcpy(t.b.data() + ZELVO_MHDR_LEN, &f, sizeof f);
    return t;
  }

  bool build_templates(const std::vector<captured> &tap) {
    tmpls.clear();
    // The handshake of each link: its connect (by port number) and accept
    // (by connection number).
    for (lane &l : links) {
      for (const captured &c : tap) {
        if (!is_admin(c.b) || !l.con.empty()) continue;
        const zelvomadm m = admin_of(c.b);
        const uint16_t k = m.hdr_zelvomadm.kind_zelvomadm;
        const zelvomcon *con = k == ZELVOMADM_CON    ? &m.body_zelvomadm.con_zelvomadm
                               : k == ZELVOMADM_CONU ? &m.body_zelvomadm.conu_zelvomadm.con_zelvomconu
                                                     : nullptr;
        if (con != nullptr && con->ptno_zelvomcon == l.pid.ptno_zelvoid) {
          l.con = c.b;
          l.sconno = con->sconno_zelvomcon;
        }
      }
      for (const captured &c : tap) {
        if (!is_admin(c.b) || l.con.empty() || !l.apt.empty()) continue;
        const zelvomadm m = admin_of(c.b);
        const uint16_t k = m.hdr_zelvomadm.kind_zelvomadm;
        const zelvomapt *a = k == ZELVOMADM_APT    ? &m.body_zelvomadm.apt_zelvomadm
                             : k == ZELVOMADM_APTU ? &m.body_zelvomadm.aptu_zelvomadm.apt_zelvomaptu
                                                   : nullptr;
        if (a != nullptr && a->sconno_zelvomapt == l.sconno) {
          l.apt = c.b;
          l.aconno = a->aconno_zelvomapt;
        }
      }
      if (l.con.empty() || l.apt.empty()) return fail("handshake not captured");
    }

    const captured *post = nullptr;
    for (const captured &c : tap)
      if (post == nullptr && is_admin(c.b) && admin_kind(c.b) == ZELVOMADM_POST) post = &c;

    std::vector<tmpl> later;
    for (uint32_t li = 0; li < links.size(); li++) {
      const lane &l = links[li];
      const size_t base = tmpls.size();
      const sockaddr_in to = roles[li == 0 ? SRV_PORT0 : SRV_PORT1];
      // Data fragments: a whole message, the first and a later one of a
      // message of several; the whole one stands in for a missing kind.
      const captured *data[3] = {};
      const captured *ack = nullptr;
      for (const captured &c : tap) {
        if (is_data(c.b) && same_addr(c.dst, to)) {
          const zelvofhdr f = fhdr_of(c.b);
          const int shape = f.tot_frags_zelvofhdr <= 1 ? 0 : f.fragno_zelvofhdr == 0 ? 1 : 2;
          if (data[shape] == nullptr) data[shape] = &c;
        }
        if (ack == nullptr && is_admin(c.b) && admin_kind(c.b) == ZELVOMADM_ACK &&
            admin_of(c.b).body_zelvomadm.ack_zelvomadm.sconno_zelvomack == l.sconno)
          ack = &c;
      }
      if (data[0] == nullptr) return fail("no data fragment captured");
      for (const captured *c : data) {
        const captured *u = c != nullptr ? c : data[0];
        tmpls.push_back({u->b, role_of(u->dst)});
      }

      // Identity of each direction: from the client (connecting side) and
      // from the server (accepting side).
      const zelvomhdr cm = mhdr_of(l.con), am = mhdr_of(l.apt);
      ids up, down;
      up.sadm = down.dadm = cm.admno_zelvomhdr;
      up.dadm = down.sadm = am.admno_zelvomhdr;
      up.spid = down.dpid = cm.pid_zelvomhdr;
      up.dpid = down.spid = am.pid_zelvomhdr;
      up.sconno = down.sconno = l.sconno;
      up.aconno = down.aconno = l.aconno;
      up.ptno = down.ptno = l.pid.ptno_zelvoid;
      up.seq = down.seq = fhdr_of(data[0]->b).seqn_zelvofhdr;
      up.data = down.data = fhdr_of(data[0]->b);
      up.sagg = cli.ctx->conn_zelvoctx.ptid_zelvoctx.aggpid_zelvoid;
      down.sagg = srv.ctx->conn_zelvoctx.ptid_zelvoctx.aggpid_zelvoid;
      const zelvomadm con = admin_of(l.con), apt = admin_of(l.apt);
      for (uint16_t k = 0; k <= ZELVOMADM_MAXKIND; k++) {
        // The captured datagram where there is one, else one made up.
        const std::vector<uint8_t> *real_up = nullptr, *real_down = nullptr;
        if (k == con.hdr_zelvomadm.kind_zelvomadm) real_up = &l.con;
        if (k == apt.hdr_zelvomadm.kind_zelvomadm) real_down = &l.apt;
        if (k == ZELVOMADM_ACK && ack != nullptr) real_down = &ack->b;
        if (k == ZELVOMADM_POST && post != nullptr) real_up = &post->b;
        tmpls.push_back(real_up != nullptr ? tmpl{*real_up, SRV_ADMIN}
                                           : synth(k, l.con, SRV_ADMIN, up, &con, &apt));
        tmpls.push_back(real_down != nullptr ? tmpl{*real_down, CLI_ADMIN}
                                             : synth(k, l.apt, CLI_ADMIN, down, &con, &apt));
      }
      // The data fragments as the next message would carry them, and an
      // acknowledgement of the latest fragment sent; they go last, so that
      // the indexes above do not depend on them.
      for (const captured *c : data) {
        const captured *u = c != nullptr ? c : data[0];
        later.push_back({u->b, role_of(u->dst), NEXT_DATA, static_cast<uint8_t>(li)});
      }
      tmpl a = tmpls[base + 3 + 2 * ZELVOMADM_ACK + 1];
      a.how = LAST_ACK;
      a.lane = static_cast<uint8_t>(li);
      later.push_back(std::move(a));
    }
    tmpls.insert(tmpls.end(), later.begin(), later.end());
    return region_templates(tap);
  }

  // The regions' datagrams as captured (one of each shape), then every
  // admin kind on the memory-copy connect's and accept's headers. They go
  // last, so that the indexes above do not depend on them.
  bool region_templates(const std::vector<captured> &tap) {
    const captured *conr = nullptr, *aptr = nullptr, *upd = nullptr;
    std::vector<std::array<uint32_t, 4>> shapes;
    std::vector<size_t> live;  // the updates among them
    size_t kept = 0;
    for (size_t i = rstart; i < tap.size(); i++) {
      const captured &c = tap[i];
      const uint32_t dst = role_of(c.dst);
      const bool adm = is_admin(c.b);
      if (!adm && !is_data(c.b)) continue;
      const uint16_t kind = adm ? admin_kind(c.b) : 0;
      if (adm && kind == ZELVOMADM_CONR && conr == nullptr) conr = &c;
      if (adm && kind == ZELVOMADM_APTR && aptr == nullptr) aptr = &c;
      const zelvofhdr f = fhdr_of(c.b);
      if (!adm && dst == CLI_RGN && upd == nullptr) upd = &c;
      // Region traffic only: to a region socket or the RPC port, or the
      // memory-copy handshake and acknowledgements anywhere.
      const bool region = dst >= NROLES || kind == ZELVOMADM_CONR || kind == ZELVOMADM_APTR ||
                          kind == ZELVOMADM_ACK;
      if (!region || kept >= kRegionTmplMax) continue;
      const std::array<uint32_t, 4> shape = {
          dst, adm ? 0x10000u | kind : f.contents_zelvofhdr,
          adm ? 0u : (f.tot_frags_zelvofhdr > 1 ? 1u + (f.fragno_zelvofhdr != 0) : 0u),
          static_cast<uint32_t>(c.b.size())};
      bool seen = false;
      for (const auto &x : shapes) seen = seen || x == shape;
      if (seen) continue;
      shapes.push_back(shape);
      if (!adm && (dst == SRV_RGN || dst == CLI_RGN)) live.push_back(tmpls.size());
      tmpls.push_back({c.b, dst});
      kept++;
    }
    if (conr == nullptr || aptr == nullptr || upd == nullptr)
      return fail("memory-copy connection not captured");
    // The memory-copy connection's identity in both directions: from the
    // copier (the server) to the region (the client) and back.
    const zelvomadm con = admin_of(conr->b), apt = admin_of(aptr->b);
    const zelvomhdr cm = mhdr_of(conr->b), am = mhdr_of(aptr->b);
    ids up, down;
    up.sadm = down.dadm = cm.admno_zelvomhdr;
    up.dadm = down.sadm = am.admno_zelvomhdr;
    up.spid = down.dpid = cm.pid_zelvomhdr;
    up.dpid = down.spid = am.pid_zelvomhdr;
    up.sconno = down.sconno = con.body_zelvomadm.conr_zelvomadm.con_zelvomconr.sconno_zelvomcon;
    up.aconno = down.aconno = apt.body_zelvomadm.aptr_zelvomadm.apt_zelvomaptr.aconno_zelvomapt;
    up.seq = down.seq = fhdr_of(upd->b).seqn_zelvofhdr;
    up.data = down.data = fhdr_of(upd->b);
    up.sagg = srv.ctx->conn_zelvoctx.ptid_zelvoctx.aggpid_zelvoid;
    down.sagg = cli.ctx->conn_zelvoctx.ptid_zelvoctx.aggpid_zelvoid;
    const uint32_t updst = role_of(conr->dst), downdst = role_of(aptr->dst);
    for (uint16_t k = 0; k <= ZELVOMADM_MAXKIND; k++) {
      tmpls.push_back(synth(k, conr->b, updst, up, nullptr, nullptr, true));
      tmpls.push_back(synth(k, aptr->b, downdst, down, nullptr, nullptr, true));
    }
    // The updates brought up to date before each use: the plain ones into
    // the server's armed buffers, the RPC ones into the pending RPC.
    uint8_t plains = 0;
    for (const size_t i : live) {
      tmpl x = tmpls[i];
      x.how = x.dst == SRV_RGN ? LIVE_PLAIN : LIVE_RPC;
      if (x.how == LIVE_PLAIN) x.lane = plains++;
      tmpls.push_back(std::move(x));
    }
    return true;
  }
};

// ---- the target's state ----

struct world {
  std::unique_ptr<pair> p;
  std::vector<captured> tap;
  plain src0{"127.0.0.1"}, src1{"127.0.0.2"};
  uint32_t inputs = 0;
  int failures = 0;

  pair *get() {
    if (p != nullptr && p->usable && inputs < kPerPair) return p.get();
    p.reset();
    inputs = 0;
    p = std::make_unique<pair>();
    if (!p->make(tap)) {
      std::fprintf(stderr, "recv_fuzz: making the pair failed: %s (%s)\n", p->why,
                   p->srv.err.oi_zelvooserr[0] != 0 ? p->srv.err.oi_zelvooserr : p->cli.err.oi_zelvooserr);
      p.reset();
      if (++failures >= kMaxSetupFailures) {
        std::fprintf(stderr, "recv_fuzz: giving up\n");
        std::abort();
      }
      return nullptr;
    }
    failures = 0;
    g_stats.pairs++;
    g_stats.templates = p->tmpls.size();
    return p.get();
  }
};

world *g_world = nullptr;

uint8_t at(const uint8_t *d, size_t n, size_t i) { return i < n ? d[i] : 0; }

// Turns a template into the other byte order with the library's converters.
void other_order(zelvoctx *ctx, std::vector<uint8_t> &b) {
  if (b.size() < kHdrs) return;
  const bool admin = is_admin(b);
  zelvo_to_peer_order(ctx, b.data(), ZELVO_MHDR_LEN, meblordan_convert_zelvomhdr);
  zelvo_to_peer_order(ctx, b.data() + ZELVO_MHDR_LEN, ZELVO_FHDR_LEN, meblordan_convert_zelvofhdr);
  if (admin) {
    const size_t n = b.size() - kHdrs;
    zelvomadm m;
    std::memset(&m, 0, sizeof m);
    const size_t take = n < sizeof m ? n : sizeof m;
    std::memcpy(&m, b.data() + kHdrs, take);
    zelvo_to_peer_order(ctx, &m, static_cast<uint32_t>(take), meblordan_convert_zelvomadm);
    std::memcpy(b.data() + kHdrs, &m, take);
  }
}

}  // namespace

int fuzz_recv_setup() {
  if (g_world != nullptr) return 0;
  const int rc = enter_namespace();
  if (rc != 0) return rc;
  g_world = new world();
  return 0;
}

const fuzz_recv_stats &fuzz_recv_statistics() { return g_stats; }

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  const int rc = fuzz_recv_setup();
  if (rc == FUZZ_RECV_NOPERM) {
    std::fprintf(stderr, "recv_fuzz: a private network namespace is not permitted; run as root\n");
    std::exit(FUZZ_RECV_NOPERM);
  }
  if (rc != 0) {
    std::fprintf(stderr, "recv_fuzz: the namespace could not be set up\n");
    std::exit(1);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t n) {
  if (g_world == nullptr && fuzz_recv_setup() != 0) return 0;
  world &w = *g_world;
  pair *p = w.get();
  if (p == nullptr) return 0;
  w.inputs++;
  g_stats.inputs++;

  const tmpl &t = p->tmpls[at(data, n, 0) % p->tmpls.size()];
  const uint8_t sel = at(data, n, 1);
  const uint8_t fl = at(data, n, 2);
  const uint16_t lenw = static_cast<uint16_t>(at(data, n, 3) | (at(data, n, 4) << 8));
  const uint8_t role = sel & 7;
  const uint32_t dst = role == 0         ? t.dst
                       : (sel & 0x10) != 0 ? NROLES + (role - 1u) % kRegionRoles
                                           : role - 1u;
  const sockaddr_in &to = p->roles[dst];

  std::vector<uint8_t> b = t.b;
  p->refresh(t, b);
  if (fl & 0x40) other_order(p->cli.ctx.get(), b);
  if (lenw != 0) {
    int64_t len = (lenw & 0x8000) ? static_cast<int64_t>(b.size()) + (lenw & 0x7fff) - 16384 : lenw;
    if (len < 0) len = 0;
    if (len > kMaxDgram) len = kMaxDgram;
    b.resize(static_cast<size_t>(len), 0);
  }
  for (size_t i = 5; i + 3 <= n && !b.empty();) {
    const size_t off = (data[i] | (data[i + 1] << 8)) % b.size();
    size_t cnt = data[i + 2];
    i += 3;
    if (cnt > n - i) cnt = n - i;
    if (cnt > b.size() - off) cnt = b.size() - off;
    std::memcpy(b.data() + off, data + i, cnt);
    i += cnt;
  }

  const bool traces = (fl & 0x20) != 0;
  p->srv.trace(traces);
  p->cli.trace(traces);
  if (fl & 0x10) {
    lane &l = p->links[(fl & 0x80) ? 1 : 0];
    const uint32_t frag = l.cnh->win_zelvocnh.fragsz_zelvoswin;
    const uint32_t len = (l.sent & 1) && l.size > frag ? frag + 1 : 64;
    p->send_real(l, len);
  }
  if (sel & 0x08) p->withdraw();
  const plain &src = (fl & 0x04) ? w.src1 : w.src0;
  src.send(b, to);
  if (fl & 0x08) src.send(b, to);
  for (int i = 0; i <= (fl & 3) && p->usable; i++) p->turn();
  p->repost();
  p->check_open();
  p->srv.trace(false);
  p->cli.trace(false);
  w.src0.drain();
  w.src1.drain();
  if (!p->usable) g_stats.unusable++;
  return 0;
}
