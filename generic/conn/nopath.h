// No-path checks: RPC connections whose peer has died or whose paths are
// gone would wait for ever; the wait loop runs this check on its period
// and closes them, so their RPCs and connect requests fail instead. Each
// decision is kept as diagnostic bits in the connection.
#pragma once

#include <cstdint>

#include "zelvo.h"
#include "core/flags.h"

struct zelvoctx;
struct zelvorpcwatch;

// Diagnostic bits of one check of a connection.
inline constexpr uint32_t ZELVO_NP_ANTOFF = 0x1;          // the monitor is off
// the watched request is a pending connect
inline constexpr uint32_t ZELVO_NP_CONNECT = 0x2;
inline constexpr uint32_t ZELVO_NP_QUERY = 0x4;           // the peer-liveness callback was asked
// this query is followed by the timer check
inline constexpr uint32_t ZELVO_NP_QUERYTMR = 0x8;
inline constexpr uint32_t ZELVO_NP_ALIVE = 0x10;          // the callback answered alive
inline constexpr uint32_t ZELVO_NP_GONE = 0x20;           // the callback answered gone
inline constexpr uint32_t ZELVO_NP_TIMER = 0x40;          // the timer check ran
inline constexpr uint32_t ZELVO_NP_TMOTRC = 0x80;         // the timeout was traced with dumps
inline constexpr uint32_t ZELVO_NP_TIMEDOUT = 0x100;      // the request timed out
// the peer process on this node no longer exists
inline constexpr uint32_t ZELVO_NP_NOPROC = 0x200;
inline constexpr uint32_t ZELVO_NP_KEPT = 0x400;          // the connection was diagnosed as kept
inline constexpr uint32_t ZELVO_NP_NOPATHDIAG = 0x800;    // the RPC path-diagnosis option is off
// the diagnosis looked at an open connection
inline constexpr uint32_t ZELVO_NP_OPEN = 0x1000;
inline constexpr uint32_t ZELVO_NP_CLOSED = 0x2000;       // the check closed the connection
// the diagnosis looked at a pending connect
inline constexpr uint32_t ZELVO_NP_DIAGCONN = 0x4000;
// stall dump: the latest wait began at most 30 s ago
inline constexpr uint32_t ZELVO_NP_DMP_WAIT = 0x100000;
inline constexpr uint32_t ZELVO_NP_DMP_FLAG = 0x200000;   // stall dump: the connection wants it
inline constexpr uint32_t ZELVO_NP_DMP_DUE = 0x400000;    // stall dump: its next time has come
// stall dump: the context is a monitor client
inline constexpr uint32_t ZELVO_NP_DMP_CLIENT = 0x800000;
inline constexpr uint32_t ZELVO_NP_DMP_RPC = 0x1000000;   // stall dump: an RPC is watched
inline constexpr uint32_t ZELVO_NP_DMP_THR = 0x2000000;   // stall dump: the threshold was computed
inline constexpr uint32_t ZELVO_NP_DMP_TAKEN = 0x4000000; // stall dump: the dump was taken

// Requests whose flags carry this are never stall-dumped.
inline constexpr uint32_t ZELVORQH_NODUMP = 0x1000;

// Longest age of a pending connect before its timer check may time it out,
// and the window after a wait call began in which stall dumps are taken.
inline constexpr uint64_t ZELVO_NP_CONMAX_MS = 30000;
inline constexpr uint64_t ZELVO_NP_WAITWIN_MS = 30000;

// The no-path service of the wait round, for a context that uses RPC: the
// pass on its period, and between passes the client's peer query at most
// every 10 ms, a nonzero answer asking for a pass. Lowers *next_due to the
// next pass or query.
void zelvo_nopath_service(zelvoctx *ctx, uint64_t now, uint64_t *next_due);
inline constexpr uint64_t ZELVO_NP_QUERY_MS = 10;

// One pass over the context: every RPC connection with a pending connect,
// on the pending queue or on the reply queue, then every memory-copy
// handle.
void zelvo_check_no_path_portid(zelvoctx *ctx);
// Checks one RPC connection and closes it when its peer or paths are gone
// or its request has timed out.
void zelvo_check_no_path_cnh(zelvoctx *ctx, zelvocnh *cnh, uint64_t event);
// The stall dump of an RPC that waits too long; adds its bits.
void zelvo_check_no_path_cnh_dump_check(zelvoctx *ctx, zelvocnh *cnh, const zelvorpcwatch *rpc,
                                        zelvorqh *rqh, uint32_t *bits);
// Why a checked connection is kept; pings the paths of an open one.
void zelvorpc_cnh_nopath_diag(zelvoctx *ctx, zelvocnh *cnh, zelvorqh *rqh, uint64_t age,
                              uint32_t *bits, uint64_t event);
// The client's answer about a peer port id (null: about anything new):
// nonzero alive, 0 gone. Without a callback the answer is alive.
int zelvo_peer_portid_query_int(zelvoctx *ctx, const zelvoid *peer);
// True when the services block offers a peer-liveness callback.
bool zelvo_peer_query_offered(const zelvoctx *ctx);
