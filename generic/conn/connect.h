// Connect, active side: the checks a connect makes of its handle and of the
// peer's port id before anything is queued, and the hooks it runs.
#pragma once

#include <cstdint>

#include "zelvo.h"
#include "core/flags.h"

struct zelvoctx;

// Connect flags (ZELVORPC, ZELVOCON_LINKMTU, ZELVOSYNC), the sub-codes of a
// failed connect request (ZELVOCON_SUB_*) and the largest message a
// connection carries (ZELVO_ATTR_DGRAM_MTU_MAX) are the client's, in zelvo.h.

// The handle-size check: 1, or 2 with the request's error record filled
// and the request failed.
int zelvoicon_chkhdl(zelvoctx *ctx, zelvocnh *cnh, zelvorqh *rqh, const zelvoextcon *ext,
                     uint32_t flags);

// Checks of the peer's port id (copied into the handle and brought into
// this machine's byte order): 1, or 2 with the error record filled and
// *subcode set.
int zelvoicon_chkpid(zelvoctx *ctx, zelvocnh *cnh, zelvooserr *err, uint32_t *subcode);

// The route list of a connect: route bytes per peer address into the
// handle, and the route mask of configured addresses. 1, or 2 with the
// error record filled.
int zelvoicon_routes(zelvoctx *ctx, zelvocnh *cnh, const zelvoextcon *ext, zelvooserr *err);

// The admin QoS choice of the first connect that names one: 1, or 2 with
// the error record filled when a later connect names another.
int zelvoicon_qos(zelvoctx *ctx, const zelvoextcon *ext, zelvooserr *err);

// "UDP" for 2, "RDS" for 3, "UNKNOWN" otherwise.
const char *zelvo_proto_str(uint32_t proto);

// Body of zelvocon.
int zelvoicon(zelvoctx *ctx, zelvocnh *cnh, const zelvoid *peer, zelvot *port, uint32_t timeout,
              zelvorqh *rqh, uint32_t maxsends, uint64_t maxmsg, zelvoextcon *ext,
              uint32_t flags);

// A connect request whose first transmission did not go out: on RDS its
// next retransmission time comes no later than 16 ms from now.
void zelvo_snd_con_req_adjust_unxmit_ttrt_post(zelvoctx *ctx, zelvorqh *rqh, uint64_t *due,
                                               int sndres);
