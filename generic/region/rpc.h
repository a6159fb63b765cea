// The region side's RPC services: the records taken and released, the
// failure of an RPC, its bids given back, its requests armed and their
// deadline, its completion, and its end at an unmap. The hooks the lower
// floors call (send, cancel, time-out, destinations, the reply's landing)
// are in core/region_hooks.h; the record itself is in core/rpc.h.
#pragma once

#include <cstdint>

#include "zelvo.h"
#include "core/rpc.h"

struct zelvoctx;
struct zelvocnh;
struct zelvorgn;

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

// The deadline of an RPC's requests from now: the RPC timeout in force
// (signed seconds; none below 0) in ms.
uint64_t zelvorpc_deadline(zelvoctx *ctx, uint64_t now);
// Arms rqh as the region update of buf in rgn for an RPC on cnh (the client
// request at the send, the read-bid request at the bid preparation).
void zelvorpc_arm(zelvoctx *ctx, zelvocnh *cnh, zelvorqh *rqh, zelvorgn *rgn, void *buf,
                  uint64_t len, void *imd, uint32_t imdlen, uint32_t flags);

// Completes the RPC whose reply update has landed.
void zelvorpccomplete(zelvoctx *ctx, zelvorpc *rpc, uint32_t flags);
// RPC side of an unmap.
void zelvorpc_handle_unmap(zelvoctx *ctx, zelvorgn *rgn);
