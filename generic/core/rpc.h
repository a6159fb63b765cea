// RPC records and the region RPC diagnostics: the record that ties an
// RPC's client request, its internal send and its buffer ids together, and
// the services the RPC send, release, cancel and timeout share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zelvo.h"
#include "osd/queue.h"
#include "core/flags.h"
#include "core/request_rec.h"
#include "core/region_ops.h"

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

// Records: a free one (the oldest released, else a new allocation; null
// with err filled when that fails), and the release of one in progress.
// rgn and cnh may be null: the region is then looked up, the connection
// taken from the record. No field of the record may be read afterwards.
zelvorpc *zelvorpc_take(zelvooserr *err, zelvoctx *ctx);
void zelvorpc_release(zelvoctx *ctx, zelvorgn *rgn, zelvocnh *cnh, zelvorpc *rpc);
// Fails an RPC whose send is no longer in progress: its bids are given
// back, its client request completes ZELVO_FAIL with subcode (not
// unlinked) and the record is released.
void zelvofailrpc(zelvoctx *ctx, zelvorpc *rpc, uint32_t subcode);
// Gives back the prepared bids of an RPC (clearing its bid flags) with a
// scratch error record and the unprepare flags.
void zelvorpc_unprepare_bids(zelvoctx *ctx, zelvorpc *rpc, uint32_t flags);

// Region events: ORs bit into the context's words, the region's and the
// connection's (each when given), traced as the enable word asks.
void zelvorpc_record_event(zelvoctx *ctx, zelvorgn *rgn, zelvocnh *cnh, uint64_t bit,
                           uint32_t site);
// Binds a connection to the region its RPCs reply into, or checks it.
void zelvorpc_cnh_rgn_set(zelvoctx *ctx, zelvorgn *rgn, zelvocnh *cnh);
// Before each RPC: 0 lets it go, nonzero treats the peer as unreachable.
uint32_t zelvorpc_check_idle(zelvoctx *ctx, zelvorgn *rgn, zelvocnh *cnh);
// The microsecond time of a diagnostics line (kept as cgts).
uint64_t zelvorpc_diag_us(zelvoctx *ctx);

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

// The deadline of an RPC's requests from now: the RPC timeout in force
// (signed seconds; none below 0) in ms.
uint64_t zelvorpc_deadline(zelvoctx *ctx, uint64_t now);
// Arms rqh as the region update of buf in rgn for an RPC on cnh (the client
// request at the send, the read-bid request at the bid preparation).
void zelvorpc_arm(zelvoctx *ctx, zelvocnh *cnh, zelvorqh *rqh, zelvorgn *rgn, void *buf,
                  uint64_t len, void *imd, uint32_t imdlen, uint32_t flags);
