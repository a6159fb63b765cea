// Ports and connections: the operations behind the port, id and connection
// entry points, and the services other subsystems call.
#pragma once

#include <cstdint>

#include "zelvo.h"
#include "api/zelvoq.h"
#include "szelvot.h"

struct zelvoctx;
struct zelvoaggpt;

// Port creation and deletion.
int zelvoipini(zelvooserr *err, zelvoctx *ctx, zelvot *port, zelvoid *pid, void *a4,
               zelvoextpini *ext, uint32_t flags);
int zelvoipdel(zelvooserr *err, zelvoctx *ctx, zelvot *port, void *a3, uint32_t word);

// Endpoint and port ids.
int zelvoi_epid_compare(zelvoctx *ctx, const zelvoepid *a, const zelvoepid *b);
int zelvoi_collect_epid_stats(zelvooserr *err, zelvoctx *ctx, const zelvoepid *epid,
                              void *stats);
int zelvoi_validate_pid(zelvooserr *err, zelvoctx *ctx, const zelvoid *pid);

// Connections.
int zelvoicon(zelvoctx *ctx, zelvocnh *cnh, const zelvoid *peer, zelvot *port, uint32_t timeout,
              zelvorqh *rqh, uint32_t maxsends, uint64_t maxmsg, zelvoextcon *ext,
              uint32_t flags);
int zelvoidis(zelvooserr *err, zelvoctx *ctx, zelvocnh *cnh, void *a3, uint32_t word);
// Closes the accept handles of a peer found by aconno, hash value or cookie:
// 1 closed, 7 none matched, 2 nothing to search by.
int zelvoi_purge_peer(zelvooserr *err, zelvoctx *ctx, zelvot *port, uint32_t aconno,
                      uint32_t hash, const void *cookie, uint32_t cookielen, void *a7,
                      uint32_t flags);

// Byte-order conversion driver: applies a top-level converter to a wire
// structure under the byte-order rule. Returns 1, or 0 when refused.
typedef void (*zelvoconvfn)(void *st, uint32_t direction);
int zelvotransform_int(zelvoctx *ctx, void *src, void *dst, uint32_t size, zelvoconvfn conv,
                       uint32_t *converted, uint32_t force, uint32_t check, uint32_t direction,
                       int line);

// Generic port id: one address as the dumps and admin senders name it
// (IPv4 address and port in network order, mask length).
struct zelvogpid {
  uint32_t ip_zelvogpid;
  uint16_t port_zelvogpid;
  uint8_t mask_zelvogpid;
  uint8_t pad_zelvogpid;
};
static_assert(sizeof(zelvogpid) == 8);

// Per-endpoint statistics element (library memory), on the context's list.
struct zelvoepelem {
  szelvoq links_zelvoepelem;
  zelvoepid epid_zelvoepelem;       // in this machine's byte order
  void *stats_zelvoepelem;          // the client's endpoint statistics record
};
static_assert(sizeof(zelvoepelem) == 64);

// Admin messages: receives and dispatches what waits on the context's admin
// sockets; 1 drained, 2 a receive failed.
int zelvoradm(zelvooserr *err, zelvoctx *ctx);
// Handler of connect requests (kinds 1 and 28); from is the sender.
void zelvodocon(zelvoctx *ctx, const szelvoptid *from);

// The connection handle whose send window carries sconno, or null.
zelvocnh *zelvolookupcnh(zelvoctx *ctx, uint32_t sconno);

// Connection invalid (kind 3) to the sender of a message for a connection
// this side does not know.
void zelvosndmcni(zelvoctx *ctx, const szelvoptid *dst, uint32_t sconno, uint32_t aconno,
                  uint32_t admno, uint32_t mcpy);

// A connect request whose first transmission did not go out: on RDS its
// next retransmission time comes no later than 16 ms from now.
void zelvo_snd_con_req_adjust_unxmit_ttrt_post(zelvoctx *ctx, zelvorqh *rqh, uint64_t *due,
                                               int sndres);

// Aggregated ports: one OS port per used local address (all configured
// addresses, at most four, in all-addresses mode).
struct szelvocptext;
// zelvo_createport flags.
enum : uint32_t {
  ZELVO_CPT_ALLIPS = 0x1,   // one member per configured address (with iflags 0x8000)
  ZELVO_CPT_QOSCHK = 0x2,   // passed to the QoS support check
  ZELVO_CPT_SOCKTRC = 0x4,  // socket-creation flags 0x3 instead of 0x1
};
// iflags_zelvoctx bits the aggregated ports read.
inline constexpr uint32_t ZELVO_IFLG_ALLIPS = 0x8000;     // all-addresses mode allowed
inline constexpr uint32_t ZELVO_IFLG_RDMAPT = 0x400;      // the context has an RDMA port
inline constexpr uint32_t ZELVO_IFLG_QOSREQ = 0x400000;   // QoS ports asked for
inline constexpr uint32_t ZELVO_IFLG_QOSLVL0 = 0x8000000; // the admin QoS level is 0, not 4
inline constexpr uint32_t ZELVO_IFLG_INETCTX = 0x800000;  // the client's inet context is held
// The port poll array, allocated once when this many ports are in use.
inline constexpr uint32_t ZELVO_PTARR_MINPORTS = 26;
inline constexpr uint32_t ZELVO_PTARR_PERIP = 594;      // entries per used address
inline constexpr uint32_t ZELVO_PTARR_EXTRA = 32;
inline constexpr uint32_t ZELVO_PTARR_ENTRY = 8;        // bytes per poll entry
// Makes the port's members, fills its aggregated port id (entries of
// unused addresses are left as the caller cleared them). ext none: the
// default extension. 1, or 2 with err filled; a failure closes the
// members it made.
int zelvo_createport(zelvooserr *err, zelvoctx *ctx, zelvoaggpt *apt, zelvoaggpid *aggpid,
                     szelvocptext *ext, uint32_t flags);
// Closes every member. 1, or 2 with err holding the first failure.
int zelvo_deleteport(zelvooserr *err, zelvoctx *ctx, zelvoaggpt *apt);
// zelvo_set_udp_buf flags.
enum : uint32_t {
  ZELVO_UDPBUF_FORCED = 0x1,
  ZELVO_UDPBUF_SND = 0x2,
  ZELVO_UDPBUF_RCV = 0x4,
};
// Raises the receive (ZELVO_UDPBUF_RCV), then the send buffer
// (ZELVO_UDPBUF_SND) of every member to size bytes.
void zelvo_set_udp_buf(zelvoctx *ctx, zelvoaggpt *apt, uint32_t size, uint32_t flags);
// Sizes of the admin port's buffers at context creation.
inline constexpr uint32_t ZELVO_ADMBUF_RCV = 0x20000;     // 128 KB
inline constexpr uint32_t ZELVO_ADMBUF_RCV_BIG = 0x200000; // 2 MB, forced, with init flag 0x2
inline constexpr uint32_t ZELVO_ADMBUF_SND = 0x40000;     // 256 KB
// Sizes the context's admin port as creation does and records the sizes
// in rcvbuf_zelvoctx and sndbuf_zelvoctx, which the self-test reads.
void zelvo_size_admin_bufs(zelvoctx *ctx, bool big);

// Endpoint id of an aggregated port id (single 0: each of its addresses)
// or of one address ip (single != 0, mask length 32). Result 1.
int zelvo_build_epid(zelvoctx *ctx, const zelvoaggpid *aggpid, uint32_t ip, uint32_t single,
                     zelvoepid *out);

// QoS ports. The check marks QoS unavailable in the context's iflags when
// the admin port's sockets do not support it.
inline constexpr uint32_t ZELVO_IFLG_NOQOS = 0x40000;
void zelvo_check_qos_support(zelvooserr *err, zelvoctx *ctx, uint32_t flags);
// Gives port (or a port made for it when null) a QoS level, 0 to 6.
void zelvo_set_qos_pt(zelvoctx *ctx, zelvoaggpt *apt, uint32_t level);

// Asks the peer of a connection to dump its context, after dumping this one.
void zelvosndmdctx(zelvoctx *ctx, zelvocnh *cnh);
