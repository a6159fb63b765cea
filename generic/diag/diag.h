// Diagnostics: context and object dumps and the statistics table
// definitions.
#pragma once

#include <cstdint>

#include "zelvo.h"
#include "core/port_ids.h"
#include "core/stats_conn.h"
#include "core/dump.h"
#include "osd/osport.h"

struct zelvoctx;
struct zelvoctxrgn;
struct zelvorgnstate;
struct zelvoaggpt;
struct zelvorpc;
struct zelvomcph;
struct zelvoach;
struct zelvot;
struct iovec;

// Dump of one object of the given kind.
void zelvodmpobj_int(zelvoctx *ctx, uint32_t type, void *obj, uint32_t a3, uint32_t a4,
                     uint32_t ssflag);
// The statistics column table of a table id (ZELVO_TBL_*) and its row
// count; 2 with an internal error at "zelvogettabledef" for another id or
// a null output, the outputs then unwritten.
int zelvoigettabledef(zelvooserr *err, zelvoctx *ctx, uint32_t tableid, const zelvotbldef **table,
                      uint64_t *rows);

// Dumps traced under a trace mask and level (level 0: always printed).
void zelvodmprgnstate(zelvoctx *ctx, const zelvorgnstate *rs, uint32_t mask, uint32_t level);
// A buffer id, each line begun with prefix.
void zelvodmpbid(zelvoctx *ctx, const zelvobid *bid, const char *prefix, uint32_t mask,
                 uint32_t level);
// One line of the context's wait state.
void zelvodmpctxwtonly(zelvoctx *ctx, const char *prefix, uint32_t mask, uint32_t level);
void zelvodmpcnh(zelvoctx *ctx, zelvocnh *cnh, uint32_t mask, uint32_t level);
void zelvodmpid(zelvoctx *ctx, const zelvoid *pid, uint32_t mask, uint32_t level);
void zelvo_dmpaggpt(zelvoctx *ctx, const zelvoaggpt *apt, uint32_t mask, uint32_t level);
void zelvo_dmpgpid(zelvoctx *ctx, const zelvogpid *gpid, uint32_t mask, uint32_t level);
void zelvodmprqh_int(zelvoctx *ctx, zelvorqh *rqh, const char *prefix, uint32_t mask,
                     uint32_t level);
void zelvodmprpconly(zelvoctx *ctx, zelvorpc *rpc, const char *prefix, uint32_t mask,
                     uint32_t level);
// A datagram: the receiving OS port and the sender when given, the message
// and fragment headers and the data vectors; flags 0x2 adds hex dumps.
void zelvo_dmp_msg(zelvoctx *ctx, szelvot *port, const szelvoptid *src, uint32_t count,
                   const struct iovec *vec, uint32_t flags, uint32_t mask, uint32_t level);
void zelvodmpmcph(zelvoctx *ctx, zelvomcph *mcph, uint32_t detail, uint32_t mask, uint32_t level);
void zelvodmpach(zelvoctx *ctx, zelvoach *ach, uint32_t detail, uint32_t mask, uint32_t level);
void zelvodmppt(zelvoctx *ctx, zelvot *port, uint32_t detail, uint32_t mask, uint32_t level);
// A peer cookie as text: at most its first 128 bytes, two hexadecimal
// digits per byte into hex (room hexlen), and into txt (room txtlen) with
// letters and digits kept and every other byte shown as '.'.
void zelvo_print_peer_cookie(zelvoctx *ctx, const void *cookie, uint32_t len, char *hex,
                             uint32_t hexlen, char *txt, uint32_t txtlen);
void zelvodmprgn_int(zelvoctx *ctx, zelvorgn *rgn, uint32_t detail, uint32_t mask,
                     uint32_t level);
void zelvodmposerr(zelvoctx *ctx, const zelvooserr *err, uint32_t mask, uint32_t level);
// An endpoint id (at most its four entries).
void zelvodmpepid(zelvoctx *ctx, const zelvoepid *epid, uint32_t mask, uint32_t level);
// A client id, as carried in connect messages or as handed out at creation
// (the fields printed lie at the same offsets), with the client's post
// address: this context's post address and mask, the client's post port.
void zelvodmpcid(zelvoctx *ctx, const zelvowcid *cid, uint32_t mask, uint32_t level);
void zelvodmpcid(zelvoctx *ctx, const zelvocid *cid, uint32_t mask, uint32_t level);
struct zelvoseg;
// A prepared segment and its message header; detail is not used.
void zelvodmpseg(zelvoctx *ctx, const zelvoseg *seg, uint32_t detail, uint32_t mask,
                 uint32_t level);

// Name of an OS-layer result ("SSUCC" ... "STIMEDOUT").
const char *zelvorval2str(uint32_t rval);
// Name of a wait result ("SUCC", "FAIL", "TIMEDOUT", "POSTED", "NOTFOUND",
// "MOREDATA"; "invalid status code" for any other value).
const char *zelvoretcode2str(uint32_t rc);

struct zelvodmpopt;
struct zelvoswin;
struct szelvoq;
// The connection table: every connection, accept, memory-copy and
// memory-update handle as one row (with its filled window slots and its
// first pending request), then the requests waiting on RDMA work.
void zelvodmpcstat(zelvoctx *ctx, const zelvodmpopt *opt);
// The table's column header: the connection layout when active is
// nonzero, else the accept layout.
void zelvotrc_swin_label(zelvoctx *ctx, uint32_t mask, uint32_t level, uint32_t active);
// One row in the layout of the window's active flag; rtt and pending may
// be null (an rtt of 0, no pending line). ip and port in network order.
void zelvotrc_swin_row(zelvoctx *ctx, uint32_t mask, uint32_t level, const void *hdl,
                       const zelvoswin *w, const uint32_t *rtt, szelvoq *pending, int64_t msgs,
                       int64_t acks, int64_t rtrans, uint32_t id, uint32_t ip, uint16_t port);
// The wait history section of the context dump: title, headers and the
// ring's entries oldest first, under the options' mask and level.
void zelvoctx_dump_whist(zelvoctx *ctx, const zelvodmpopt *opt);
// The extended wait history section: its 64 closed slots oldest first and
// the slot in progress; nothing when the context has no extended history.
void zelvoctx_dump_whistst(zelvoctx *ctx, const zelvodmpopt *opt);

struct zelvoswin;
struct zelvomupdh;
// Receive-side dumps: an OS port, a memory-update handle and a sliding
// window under the owner's name.
void zelvo_dmpsspt(zelvoctx *ctx, const szelvot *ospt, uint32_t mask, uint32_t level);
void zelvodmpmupdh(zelvoctx *ctx, zelvomupdh *muh, uint32_t mask, uint32_t level);
void zelvodmpswin(zelvoctx *ctx, const char *owner, uint32_t a2, const zelvoswin *win,
                  uint32_t detail, uint32_t mask, uint32_t level);
// Bad-sequence report: counts the fragment in the window and the context
// and prints the line, clear and redacted, whatever the trace settings,
// as the window's count passes the log throttle (core/log_throttle.h):
// reports 1 to 3, two at each power-of-four multiple of 12, and one once
// an hour has passed since the window's last printed report.
void zelvo_badseq_report(zelvoctx *ctx, zelvoswin *win, const char *clear, const char *redacted,
                         uint32_t flags);
// The sequence check of a data fragment routed to an accept handle (UDP):
// 1 when seqn lies more than 2000 behind the window's next expected number
// or beyond its last slot; the fragment is then reported and, with drain,
// read away. 0 otherwise, and always on RDS.
int zelvo_badseq_rcv_ignore(zelvoctx *ctx, szelvot *ospt, const zelvomhdr *mhdr,
                            const zelvofhdr *fhdr, zelvoswin *win, const szelvoptid *src,
                            uint32_t drain);
