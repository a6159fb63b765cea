// Port creation: the client's receiving end point with its own sockets, its
// port id for peers and its statistics. The first port of a context also
// makes the accept-handle tables, the extended wait history and the
// timed-wait alarm.
#include <cstdio>
#include <cstring>

#include "core/alloc.h"
#include "core/assert.h"
#include "core/ctx.h"
#include "core/error.h"
#include "core/trace.h"
#include "core/transform.h"
#include "core/wire_conv.h"
#include "core/wire_dump.h"
#include "core/accept_handle.h"
#include "core/port_rec.h"
#include "core/stats_port.h"
#include "conn/aggport.h"
#include "conn/port.h"
#include "netcfg/selftest.h"
#include "osd/ipstr.h"
#include "osd/poll.h"
#include "core/clock.h"
#include "core/wait_hooks.h"
#include "zelvo_pal.h"

namespace {

constexpr uint32_t kBigDatagramAttr = 78;

// A table of empty list heads, or null with err filled.
szelvoq *make_table(zelvooserr *err, zelvoctx *ctx, unsigned buckets, const char *tag, int line) {
  auto *t = static_cast<szelvoq *>(
      zelvo_alloci(err, ctx, uint64_t{buckets} * sizeof(szelvoq), 0, tag, line));
  if (t != nullptr)
    for (unsigned i = 0; i < buckets; ++i) szelvoq_init(&t[i]);
  return t;
}

// Closes the new port's sockets after a later step failed; the caller's
// record keeps the failure of that step.
void close_sockets(zelvoctx *ctx, zelvot *port) {
  zelvooserr local{};
  zelvo_deleteport(&local, ctx, &port->addr_zelvot);
}

void init_lists(zelvot *pt) {
  for (szelvoq *q : {&pt->links_zelvot, &pt->rcvq_zelvot, &pt->emptyq_zelvot, &pt->ackq_zelvot,
                     &pt->freeach_zelvot, &pt->ramq_zelvot, &pt->nohash_zelvot})
    szelvoq_init(q);
}

// The timed-wait alarm, registered once per context when its period is set.
void setup_alarm(zelvoctx *ctx) {
  zelvoctxxfer &x = ctx->xfer_zelvoctx;
  const uint32_t secs = ctx->prm_zelvoctx.twait_zelvoprmst;
  if (x.alarm_registered_zelvoctx || secs == 0) return;
  zelvooserr local{};
  if (szelvo_alarm_open(&local, zelvo_osctx(ctx), &x.alarm_zelvoctx, &zelvo_twait, ctx) !=
      SZELVO_SUCC) {
    zelvo_trace(ctx, 0, 0, ZELVO_LBL_VAR,
                "ZELVO:[%llx.%lld]{%s}: ZELVOPINI: failed to setup alarm %d\n",
                static_cast<int>(local.code_zelvooserr));
    return;
  }
  x.alarm_registered_zelvoctx = 1;
  szelvo_alarm_set(&local, zelvo_osctx(ctx), &x.alarm_zelvoctx, secs);
  zelvo_trace(ctx, ZELVO_TRC_WAIT, 3, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: ZELVOPINI: timed wait enabled at %d seconds\n",
              static_cast<int>(secs));
}

void fill_stats(zelvoctx *ctx, zelvot *pt, const zelvoid *pid) {
  auto *st = static_cast<zelvopstat *>(pt->stats_zelvot);
  std::memset(st, 0, sizeof *st);
  std::memcpy(st->ctx_zelvopstat, ctx->ukey_zelvoctx, sizeof st->ctx_zelvopstat);
  st->pid_zelvopstat = pid->pid_zelvoid;
  st->ptno_zelvopstat = pt->ptno_zelvot;
  st->ctime_zelvopstat = zelvo_now(ctx);
  const zelvoaggpid &ap = pid->aggpid_zelvoid;
  for (unsigned i = 0; i < ZELVO_MAXPT; ++i) {
    szelvo_ipstr(ap.ip_zelvoaggpid[i], st->ip_zelvopstat[i], sizeof st->ip_zelvopstat[i]);
    st->port_zelvopstat[i] = ap.port_zelvoaggpid[i];
  }
}

}  // namespace

int zelvoipini(zelvooserr *err, zelvoctx *ctx, zelvot *port, zelvoid *pid, void *,
               zelvoextpini *ext, uint32_t flags) {
  // The caller's port and id: both present, and the port not one that is
  // open (its clear below would cut it out of the context's port list).
  if (port == nullptr || pid == nullptr) {
    oserrFillInt(err, "zelvopini0");
    oserrOtherInfo(err, "port && pid");
    return 2;
  }
  if (zelvo_port_open(port, ctx)) {
    oserrFillInt(err, "zelvopini:pt");
    oserrOtherInfo(err, "port is already open");
    return 2;
  }
  ZELVO_ASSERTX(ctx, "zelvoipini:not_supported",
                !(ctx->iflags_zelvoctx & ZELVO_CTX_RDMAPT_IS_ADMPT),
                "!bit(ctx->iflags_zelvoctx, ZELVO_CTX_RDMAPT_IS_ADMPT)");
  zelvoctxconn &c = ctx->conn_zelvoctx;
  if (c.npt_zelvoctx >= ZELVO_MAX_PORTS) {
    char text[160];
    std::snprintf(text, sizeof text, "maximum(%d) number of ports/context exeeded %d",
                  static_cast<int>(ZELVO_MAX_PORTS), static_cast<int>(c.npt_zelvoctx));
    zelvo_err(err, 0, "zelvopini", "zelvopini1");
    oserrOtherInfo(err, text);
    return 2;
  }
  std::memset(pid, 0, sizeof *pid);
  std::memset(static_cast<void *>(port), 0, sizeof *port);

  void *stats = ext != nullptr ? zelvo_pini_stats(ext) : nullptr;
  if (stats == nullptr) {
    port->flags_zelvot |= ZELVO_PT_INTSTATS;
    stats = &ctx->diag_zelvoctx.defstat_zelvoctx;
  }
  port->stats_zelvot = stats;

  if (++ctx->xfer_zelvoctx.ptnoctr_zelvoctx == 0) ctx->xfer_zelvoctx.ptnoctr_zelvoctx = 1;
  port->ptno_zelvot = ctx->xfer_zelvoctx.ptnoctr_zelvoctx;

  if (zelvo_createport(err, ctx, &port->addr_zelvot, &port->aggpid_zelvot, nullptr, 0) != 1)
    return 2;

  // Context-wide accept-handle tables, made by the first port.
  if (c.achtbl_zelvoctx == nullptr) {
    c.achtbl_zelvoctx = make_table(err, ctx, ZELVO_ACHTBL_BUCKETS, "zelvomem:achtbl:12618", 12618);
    if (c.achtbl_zelvoctx == nullptr) {
      close_sockets(ctx, port);
      return 2;
    }
  }
  if (c.anhtbl_zelvoctx == nullptr) {
    c.anhtbl_zelvoctx = make_table(err, ctx, ZELVO_ANHTBL_BUCKETS, "zelvomem:anhtbl:12633", 12633);
    if (c.anhtbl_zelvoctx == nullptr) {
      close_sockets(ctx, port);
      return 2;
    }
  }
  const uint32_t extflags = ext != nullptr ? ext->word_zelvoextpini : 0;
  if (ctx->svc_zelvoctx.conhash_zelvoclientsvc != nullptr && !(extflags & ZELVO_PINI_NOHASH)) {
    port->hashtbl = make_table(err, ctx, ZELVO_HASHTBL_BUCKETS, "zelvomem:hashtbl:12650", 12650);
    if (port->hashtbl == nullptr) {
      close_sockets(ctx, port);
      return 2;
    }
  }

  // The port id peers connect with.
  const zelvoid &own = c.ptid_zelvoctx;
  pid->estr_zelvoid = ZELVO_ESTR;
  pid->vers_zelvoid = 0;
  pid->conproto_zelvoid = 1;
  pid->magic_zelvoid = ZELVO_ID_MAGIC;
  pid->ptno_zelvoid = port->ptno_zelvot;
  pid->aggpid_zelvoid = own.aggpid_zelvoid;
  pid->admno_zelvoid = ctx->admno_zelvoctx;
  pid->pid_zelvoid = own.pid_zelvoid;

  if (flags & ZELVORPC) {
    if (zelvo_rds_on(ctx) && !(ctx->iflags_zelvoctx & ZELVO_IFLG_RDSVFY) &&
        zelvovfynet(err, ctx, kBigDatagramAttr) == 0) {
      close_sockets(ctx, port);
      if (port->hashtbl != nullptr) zelvo_freei(ctx, port->hashtbl, "zelvomem:(hashtbl):12835", 12835);
      port->hashtbl = nullptr;
      return 2;
    }
    ctx->iflags_zelvoctx |= ZELVO_IFLG_RDSVFY | ZELVO_IFLG_RPCCON;
    port->flags_zelvot |= ZELVORPC;
    pid->flags_zelvoid |= ZELVOID_FLG_RPC;
  } else {
    port->flags_zelvot &= ~ZELVORPC;
    pid->flags_zelvoid &= ~ZELVOID_FLG_RPC;
  }

  // The history's absence is not a failure: the next port creation tries
  // again, and the record keeps the allocation text meanwhile.
  zelvo_whistst_make(err, ctx, "zelvomem:whistst:12705", 12705);

  port->extflags_zelvot = extflags;
  port->hashhdl_zelvot = ext != nullptr ? zelvo_pini_hashhdl(ext) : nullptr;
  if (ctx->ant_zelvoctx.aflags_zelvoctx & ANT_OFF)
    pid->flags_zelvoid &= ~ZELVOID_FLG_ANT;
  else
    pid->flags_zelvoid |= ZELVOID_FLG_ANT;

  init_lists(port);
  szelvoq_push_tail(&c.ports_zelvoctx, &port->links_zelvot);
  zelvo_pollset_changed(ctx);
  c.npt_zelvoctx++;
  port->ctx_zelvot = ctx;

  zelvo_trace(ctx, ZELVO_TRC_CON, 1, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: ZELVOPINI port %p portid %p ptno 0x%x %s\n",
              static_cast<void *>(port), static_cast<void *>(pid), port->ptno_zelvot,
              (flags & ZELVO_PINI_OPTIMIZED) ? "optimized port" : "");
  if (zelvo_trace_on(ctx, ZELVO_TRC_CON, 1)) zelvo_dmpaggpid(ctx, &port->aggpid_zelvot, ZELVO_TRC_CON, 1);

  setup_alarm(ctx);
  fill_stats(ctx, port, pid);
  port->pid_zelvot = *pid;
  if (void *swapped = ext != nullptr ? zelvo_pini_swapbuf(ext) : nullptr)
    zelvotransform_int(ctx, pid, swapped, sizeof(zelvoid), meblordan_convert_zelvoid, nullptr, 0, 0,
                       1, __LINE__);
  return 1;
}
