// Connect requests: building the connect message of a handle, its
// retransmission until the peer's accept arrives, and the pending-connect
// queue it waits on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zelvo.h"
#include "core/connect_msg.h"

struct zelvoctx;
struct zelvomcph;

// Builds the connect message of cnh (or of a memory-copy handle, whose
// target is the buffer id) with its fragment header and appends rqh to the
// pending-connect queue. Exactly one of cnh and mcph is given.
void zelvo_setup_con_request(zelvoctx *ctx, zelvorqh *rqh, zelvocnh *cnh, const zelvoid *peer,
                             zelvot *port, zelvomcph *mcph, const zelvobid *bid, uint32_t flags);
// Sends the connect of rqh when due: 1 sent, not due or held back; 2 the
// transmission failed and the request was completed with ZELVO_FAIL.
int zelvo_snd_con_req(zelvoctx *ctx, zelvorqh *rqh);
// Offers every pending connect to zelvo_snd_con_req, from the queue's head.
void zelvosadm(zelvoctx *ctx);
// Lowers *next_due to when the next pending connect is due (now when one
// has never been sent).
void zelvo_conn_due(zelvoctx *ctx, uint64_t now, uint64_t *next_due);
// Poll time-out caps while connects are pending, ms.
inline constexpr uint32_t ZELVO_WAIT_CONCAP_UDP = 1000;
inline constexpr uint32_t ZELVO_WAIT_CONCAP_RDS = 16;

// The connect message area of a memory-copy handle.
zelvoconmsg *zelvo_mcph_conmsg(zelvomcph *mcph);
