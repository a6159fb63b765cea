// RPC records: the record that ties an RPC's client request, its internal
// send and its buffer ids together, the region events an RPC records, and
// what the send and receive paths and the no-path check read of a record.
// The services around the record are the region side's (region/rpc.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "zelvo.h"
#include "osd/queue.h"
#include "core/flags.h"
#include "core/connection.h"
#include "core/ctx.h"
#include "core/region.h"
#include "core/request_rec.h"

struct zelvoctx;
struct zelvocnh;
struct zelvorgn;

// status_zelvorpc
inline constexpr uint32_t ZELVO_RPC_FREE = 0;          // ZELVO_INVALID
// iflg_zelvorpc
inline constexpr uint32_t ZELVO_RPCI_BIDS = 0x1;       // bids prepared
inline constexpr uint32_t ZELVO_RPCI_RBID = 0x2;       // read bid prepared
inline constexpr uint32_t ZELVO_RPCI_CARRIES_RBID = 0x4;  // the request carries a read bid
inline constexpr uint32_t ZELVO_RPCI_HANDED = 0x8;     // handed to the send path
// flg_zelvorpc: the connect-time window flag the prepare turns into a bid flag.
inline constexpr uint32_t ZELVO_RPCF_WINDOW = ZELVORPC_LINKMTU;

// An RPC record (library memory, owned by the context).
struct zelvorpc {
  szelvoq link_zelvorpc;            // on its connection's RPC list, or the free list
  uint32_t status_zelvorpc;         // 0 free, ZELVO_INPROGRESS
  zelvocnh *cnh_zelvorpc;
  zelvorgn *wrgn_zelvorpc;          // holds the reply buffer
  zelvorgn *rrgn_zelvorpc;          // holds the read buffer
  uint32_t flg_zelvorpc;
  uint32_t iflg_zelvorpc;           // ZELVO_RPCI_*
  zelvobid wbid_zelvorpc;
  zelvobid wbidx_zelvorpc;          // in the peer's byte order
  zelvobid rbid_zelvorpc;
  zelvobid rbidx_zelvorpc;
  zelvorqh *rqh_zelvorpc;           // the client's request, armed on the write buffer
  zelvorqh sendrqh_zelvorpc;        // the request message's send
  zelvorqh rbidrqh_zelvorpc;        // armed on the read buffer
  uint64_t init_c_zelvorpc;         // clk at issue
  uint64_t snd_c_zelvorpc;          // clk and time of the first transmission
  uint64_t snd_ts_zelvorpc;
  uint64_t xchg_c_zelvorpc;         // clk and time of the latest exchange with the peer
  uint64_t xchg_ts_zelvorpc;
  uint64_t chk_ts_zelvorpc;         // time of the first timeout check
  uint64_t npid_zelvorpc;           // no-path passes at issue
  uint8_t np_zelvorpc;
  uint8_t edc_zelvorpc;             // timeout checks that did not find it quiesced
  uint16_t rgnidx_zelvorpc;         // the write region's slot, id and key at issue
  uint16_t rgnno_zelvorpc;
  uint32_t rgnkey_zelvorpc;
};
static_assert(sizeof(zelvobid) == 64);

// The record whose link is q (the link is its first field).
inline zelvorpc *zelvo_rpc_of(szelvoq *q) { return reinterpret_cast<zelvorpc *>(q); }

// Region events and their sites.
inline constexpr uint64_t ZELVO_EVT_REACTIVATE = 0x2;
inline constexpr uint64_t ZELVO_EVT_OTHERRGN = 0x4;
inline constexpr uint64_t ZELVO_EVT_MISACCT = 0x10;
inline constexpr uint64_t ZELVO_EVT_IDLEBLK = 0x20;
inline constexpr uint64_t ZELVO_EVT_BADRGN = 0x40;
inline constexpr uint64_t ZELVO_EVT_RGNCHG = 0x80;
inline constexpr uint64_t ZELVO_EVT_INVAL = 0x100;
inline constexpr uint64_t ZELVO_EVT_ACKLOW = uint64_t{1} << 33;
inline constexpr uint64_t ZELVO_EVT_ACKHIGH = uint64_t{1} << 34;

// Buffer ids an RPC's send carries: its write buffer id and, when its DDP
// goes by zero copy (which the record then notes), its read buffer id.
inline void zelvo_rpc_seg_bids(zelvorpc *rpc, uint32_t zcpy, void **wbid, void **rbid) {
  *wbid = &rpc->wbid_zelvorpc;
  *rbid = nullptr;
  if (zcpy) {
    *rbid = &rpc->rbid_zelvorpc;
    rpc->iflg_zelvorpc |= ZELVO_RPCI_CARRIES_RBID;
  }
}

// True once the RPC's send has been made (the record's sent mark).
inline bool zelvorpc_sent(const zelvorpc *rpc) {
  return (rpc->iflg_zelvorpc & ZELVO_RPCI_HANDED) != 0;
}

// Stamps the RPC's first transmission with the time and a new clk value,
// once; the last exchange with the peer starts there.
inline void zelvorpc_first_send(zelvoctx *ctx, zelvorpc *rpc, uint64_t now) {
  if (rpc->snd_c_zelvorpc != 0) return;
  rpc->snd_ts_zelvorpc = now;
  rpc->snd_c_zelvorpc = ++ctx->clk_zelvoctx;
  rpc->xchg_c_zelvorpc = rpc->snd_c_zelvorpc;
  rpc->xchg_ts_zelvorpc = rpc->snd_ts_zelvorpc;
}

// The bytes an RPC pulled by RDMA when it pulls its second buffer, else 0.
inline uint64_t zelvorpc_pulled_bytes(const zelvorpc *rpc) {
  if (rpc == nullptr || !(rpc->iflg_zelvorpc & ZELVO_RPCI_CARRIES_RBID)) return 0;
  return rpc->sendrqh_zelvorpc.rlen_zelvorqh;
}

// What the no-path check watches of the first RPC on a connection's RPC
// queue: the record, the request it serves and its own request, its start
// (0 before it started), its deadline and its send status (-1 none).
struct zelvorpcwatch {
  zelvorpc *rpc_zelvorpcwatch;
  zelvorqh *rqh_zelvorpcwatch;
  zelvorqh *own_zelvorpcwatch;
  uint64_t start_zelvorpcwatch;
  uint64_t deadline_zelvorpcwatch;
  int32_t sndsts_zelvorpcwatch;
};
// Fills out from the first RPC of cnh's RPC queue; false when it has none.
inline bool zelvorpc_cnh_first(zelvoctx *, zelvocnh *cnh, zelvorpcwatch *out) {
  if (szelvoq_isempty(&cnh->rpcq_zelvocnh)) return false;
  zelvorpc *rpc = zelvo_rpc_of(cnh->rpcq_zelvocnh.next_szelvoq);
  out->rpc_zelvorpcwatch = rpc;
  out->rqh_zelvorpcwatch = rpc->rqh_zelvorpc;
  out->own_zelvorpcwatch = &rpc->sendrqh_zelvorpc;
  out->start_zelvorpcwatch = rpc->snd_ts_zelvorpc;
  out->deadline_zelvorpcwatch = rpc->rqh_zelvorpc->expt_zelvorqh;
  out->sndsts_zelvorpcwatch =
      static_cast<int32_t>(rpc->sendrqh_zelvorpc.rqs_zelvorqh.zelvorqsstatus);
  return true;
}
