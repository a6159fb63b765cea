// Context creation: turns client memory into a working context.
#include <arpa/inet.h>
#include <sys/times.h>

#include <cstdio>
#include <cstring>

#include "api/create_steps.h"
#include "core/assert.h"
#include "api/create.h"
#include "core/ctx.h"
#include "core/error.h"
#include "core/alloc.h"
#include "api/params.h"
#include "core/trace.h"
#include "core/api_hooks.h"
#include "netcfg/monitor_cfg.h"
#include "netcfg/setup.h"
#include "region/entry.h"
#include "osd/clock.h"
#include "osd/proc.h"

namespace {

// Builds a context in client memory in a fixed order: names and client records, parameters and
// lists, the OS context, clock, network, monitor, port, random seeds, post port and identity.
// Later steps read what earlier ones stored in the context, so the order matters. Failures before
// the OS context only restore the call flags, while later ones go through zelvocini_unwind. The
// magic that marks the context valid is set after the last step that can fail.
constexpr const char *kModuleTag = "\nZELVOMODULETAG<3.3.4.2(3.2.4.1):c1.7><RS1>\n";

// Trace bits of the arguments and the categories they add during creation.
struct trcbit {
  // One argument bit and the trace category it switches on; the two values are independent, so the
  // table can map them in any way.
  uint32_t bit, cat;
};
// Creation walks the whole table and ORs in each match, so argument bits 0x5 add the error and
// send categories. Bits without an entry add no category.
constexpr trcbit kTraceBits[] = {
    {0x1, ZELVO_TRC_ERR},    {0x2, ZELVO_TRC_CON},    {0x4, ZELVO_TRC_SND},
    {0x8, ZELVO_TRC_RCV},    {0x10, ZELVO_TRC_MUPD},  {0x20, ZELVO_TRC_MCPY},
    {0x40, ZELVO_TRC_WAIT},  {0x80, ZELVO_TRC_POST},  {0x100, ZELVO_TRC_CNCL},
    {0x100000, ZELVO_TRC_BIT24},
};
// Not a category: it asks that the categories chosen for creation stay on afterwards.
constexpr uint32_t TRC_KEEP = 0x10000000;

// Writes at most room - 1 characters and an ending zero, so longer names are cut without an error.
// With a null source nothing is written and the zeroed field stays an empty string.
void copy_name(char *dst, size_t room, const char *src) {
  if (src) std::snprintf(dst, room, "%s", src);
}

// Runs after the context has been cleared and before the parameter loaders and the OS set-up, so
// that those find the lists ready.
void init_lists(zelvoctx *ctx) {
  zelvoctxconn &c = ctx->conn_zelvoctx;
  szelvoq_init(&c.ports_zelvoctx);
  szelvoq_init(&c.achs_zelvoctx);
  szelvoq_init(&c.conq_zelvoctx);
  szelvoq_init(&c.epelems_zelvoctx);
  c.achhiwm_zelvoctx = ZELVO_ACH_HIWM0;
  zelvoctxxfer &x = ctx->xfer_zelvoctx;
  szelvoq_init(&x.complq_zelvoctx);
  szelvoq_init(&x.sendq_zelvoctx);
  szelvoq_init(&x.xmitq_zelvoctx);
  szelvoq_init(&x.ackq_zelvoctx);
  szelvoq_init(&x.iscq_zelvoctx);
  szelvoq_init(&x.replyq_zelvoctx);
  szelvoq_init(&ctx->ant_zelvoctx.meq_zelvoctx);
  szelvoq_init(&ctx->ant_zelvoctx.nopath_zelvoctx);
  zelvoctxrgn &r = ctx->rgn_zelvoctx;
  szelvoq_init(&r.rgnst_zelvoctx.rgnq_zelvorgnstate);
  szelvoq_init(&r.rgnst_zelvoctx.freebdq_zelvorgnstate);
  for (szelvoq &q : r.mcph_zelvoctx) szelvoq_init(&q);
  szelvoq_init(&r.mupdh_zelvoctx);
  szelvoq_init(&r.rpcfree_zelvoctx);
}

// Draws from the generator of the OS context, so creation calls it only after szelvo_cini has
// succeeded.
uint32_t rand32(zelvoctx *ctx) { return szelvo_rand(zelvo_osctx(ctx)); }

// The OS init block: how the OS layer calls back into this context.
szelvociniblk init_block(zelvoctx *ctx) {
  // Value-initialised, so hooks that are not filled in below stay empty. The function reads the
  // parameters, the client callbacks and the IPC flag, and so must run after all three are in
  // place.
  szelvociniblk b{};
  const zelvoclientcb *cb = ctx->cb_zelvoctx;
  void *hdl = ctx->hdl_zelvoctx;
  // Passes the address of the call flags, not their value, so later changes to the word can be
  // seen through it.
  b.inlib_szelvociniblk = &ctx->callflags;
  b.rdmadone_szelvociniblk = {&zelvo_rdma_done, ctx};
  // The client's clock is used only if the parameters ask for it and there is a callback table.
  // Unlike the client's other callbacks it is paired with a null handle, not hdl.
  if (ctx->prm_zelvoctx.usetcb_zelvoprmst && cb) b.time_szelvociniblk = {cb->time_zelvoclientcb, nullptr};
  b.assert_szelvociniblk = {&zelvo_assert_os, ctx};
  if (cb) {
    b.console_szelvociniblk = {cb->alert_zelvoclientcb, hdl};
    b.printf_szelvociniblk = {cb->trace_zelvoclientcb, hdl};
    b.leveled_szelvociniblk = {cb->trclvl_zelvoclientcb, hdl};
    b.labelled_szelvociniblk = {cb->trclbl_zelvoclientcb, hdl};
  }
  b.buffered_szelvociniblk = {&zelvo_trace_alarm, ctx};
  b.mapper_szelvociniblk = {&zelvo_mapsstrace, ctx};
  if (ctx->iflags_zelvoctx & ZELVO_IFLG_INETCTX) {
    b.inet_szelvociniblk[0] = ctx->ipcctx_zelvoctx[0];
    b.inet_szelvociniblk[1] = ctx->ipcctx_zelvoctx[1];
  }
  return b;
}

// Random values the later subsystems start from.
void seed_random(zelvoctx *ctx) {
  zelvoctxconn &c = ctx->conn_zelvoctx;
  for (int i = 0; i < 2; i++) {
    // Each draw fills two neighbouring entries: the first goes to 0 and 1, the second to 2 and 3.
    const uint32_t v = rand32(ctx);
    c.conseed_zelvoctx[2 * i] = v;
    c.conseed_zelvoctx[2 * i + 1] = v;
  }
  // The starting point for identity sequences; identity() increments it before use, so this has to
  // be seeded first.
  c.identseq_zelvoctx = rand32(ctx);
}

// Creation's identity record: create (a new sequence) or copy the client's.
void identity(zelvoctx *ctx, zelvoident *client, bool create) {
  zelvoident &id = ctx->conn_zelvoctx.ident_zelvoctx;
  // Creating writes the new record out to the client as well; copying only reads the client's
  // record and leaves the sequence counter alone. The pointer must not be null in either case,
  // which the caller checks.
  if (create) {
    uint32_t seq = ++ctx->conn_zelvoctx.identseq_zelvoctx;
    // Zero is skipped as a sequence number: a counter at 0xffffffff wraps to 0 and both it and the
    // record then become 1.
    if (seq == 0) seq = ctx->conn_zelvoctx.identseq_zelvoctx = 1;
    std::memset(&id, 0, sizeof id);
    id.seq_zelvoident = seq;
    id.admno_zelvoident = ctx->admno_zelvoctx;
    id.pid_zelvoident = ctx->conn_zelvoctx.cid_zelvoctx.pid_zelvocid;
    // The aggregated port id of the context's port id, through which peers
    // reach it: its address at byte 36, its port at byte 52.
    std::memcpy(id.portid_zelvoident, &ctx->conn_zelvoctx.ptid_zelvoctx.aggpid_zelvoid,
                sizeof id.portid_zelvoident);
    std::memcpy(client, &id, sizeof id);
  } else {
    std::memcpy(&id, client, sizeof id);
  }
  uint32_t ip;
  uint16_t port;
  // Both offsets count from the start of the whole record, not from the port id field, so a change
  // to the record's layout must keep them in step. Copying the bytes avoids reading through a
  // misaligned pointer.
  std::memcpy(&ip, reinterpret_cast<const char *>(&id) + 36, sizeof ip);
  std::memcpy(&port, reinterpret_cast<const char *>(&id) + 52, sizeof port);
  // One argument list serves both formats, so they must keep the same conversions in the same
  // order. The port is stored in network order: bytes 0x1f 0x90 print as 8080.
  zelvo_trace_ip(ctx, ZELVO_TRC_CON, 3,
                 "ZELVO:[%llx.%lld]{%s}: ZELVOCINI: %s vigldid [%s/%d] admno 0x%x\n",
                 "ZELVO:[%llx.%lld]{%s}: ZELVOCINI: %s vigldid [%s(redacted)/%d] admno 0x%x\n",
                 create ? "CREATE" : "COPY", ZELVO_IPTXT(ip), static_cast<int>(ntohs(port)),
                 id.admno_zelvoident);
}

}  // namespace

int zelvoicini(zelvooserr *err, zelvoctx *ctx, zelvocid *cid, zelvoclientcb *cb, void *hdl,
               zelvociniblt *rec) {
  const zelvociniargs &a = rec->args_zelvociniblt;
  const uint32_t initf = a.iflags_zelvociniargs;
  const uint32_t role = a.role_word_zelvociniargs;

  // Tables, names and client records.
  std::memset(static_cast<void *>(ctx), 0, sizeof(zelvoctx));
  struct tms tm;
  ctx->crticks_zelvoctx = static_cast<uint32_t>(szelvo_times(&tm));
  ctx->cb_zelvoctx = cb;
  ctx->hdl_zelvoctx = hdl;
  ctx->rdmaopt_zelvoctx = a.rdmaopt_zelvociniargs;
  // Keeps 0 and 1 and turns anything above into 2: an option of 5 gives 2 here, while
  // rdmaopt_zelvoctx keeps the 5.
  ctx->rdmaopt3_zelvoctx = a.rdmaopt_zelvociniargs > 1 ? 2 : a.rdmaopt_zelvociniargs;
  // A zero address means none was given: loopback is used, in network order, and the flag stays
  // clear so that the two cases can be told apart.
  if (a.postaddr_zelvociniargs) {
    ctx->postaddr_zelvoctx = a.postaddr_zelvociniargs;
    ctx->iflags_zelvoctx |= ZELVO_IFLG_POSTADDR;
  } else {
    ctx->postaddr_zelvoctx = htonl(INADDR_LOOPBACK);
  }
  copy_name(ctx->cname_zelvoctx, 31, a.name_zelvociniargs);
  copy_name(ctx->rname_zelvoctx, 63, a.role_zelvociniargs);
  copy_name(ctx->desc_zelvoctx, 127, a.desc_zelvociniargs);
  // Both names are matched whole, since the comparison runs through the ending zero; a name that
  // merely begins with the same letters does not count. The copies in the context are compared, so
  // they must be filled first.
  if (a.role_zelvociniargs && std::strncmp(ctx->cname_zelvoctx, "Vindral", 32) == 0 &&
      (std::strncmp(ctx->rname_zelvoctx, "RemoteReceivePort", 64) == 0 ||
       std::strncmp(ctx->rname_zelvoctx, "SendPort", 64) == 0))
    ctx->iflags_zelvoctx |= ZELVO_IFLG_GUARDED;
  ctx->compat_zelvoctx = a.compat_zelvociniargs;
  if (a.svc_zelvociniargs) ctx->svc_zelvoctx = *a.svc_zelvociniargs;
  const char *known = nullptr;
  // The context keeps its own copy of the tag, with the format pointer replaced by the one the
  // check hands back. If there is no tag or its format is refused, rqtagp_zelvoctx stays null and
  // creation carries on.
  if (a.rqtag_zelvociniargs && zelvo_check_rqtag_fmt(a.rqtag_zelvociniargs->fmt_zelvorqtag, &known)) {
    ctx->rqtag_zelvoctx = *a.rqtag_zelvociniargs;
    ctx->rqtag_zelvoctx.fmt_zelvorqtag = known;
    ctx->rqtagp_zelvoctx = &ctx->rqtag_zelvoctx;
  }

  // Direct output for the rest of creation; from here on the frame of
  // every exported call accepts the context.
  const uint32_t saved = ctx->callflags;
  ctx->callflags |= ZELVO_CALL_DIRECT;
  ctx->modtag_zelvoctx = kModuleTag;
  ctx->modchk_zelvoctx = zelvo_modchk();
  // For failures before szelvo_cini only: it reports the place and restores the call flags but
  // unwinds nothing.
  auto fail_early = [&](const char *loc) {
    zelvo_err(err, 0, "zelvocini", loc);
    ctx->callflags = saved;
    return ZELVO_FAIL;
  };

  // Flags, RDS transport, IPC-core contexts.
  if (initf & ZELVO_INIT_QOSREQ) ctx->iflags_zelvoctx |= ZELVO_IFLG_QOSREQ;
  if (initf & ZELVO_INIT_NOVFY) ctx->iflags_zelvoctx |= ZELVO_IFLG_NOVFY;
  ctx->cvtaggpid_zelvoctx = a.cvtaggpid_zelvociniargs;
  // Tested before the cast to 16 bits, which would turn a value such as 65536 into an acceptable
  // 0.
  if (a.rdstrans_zelvociniargs > 2) return fail_early("ZELVO: bad RDS transport");
  ctx->rdstrans_zelvoctx = static_cast<uint16_t>(a.rdstrans_zelvociniargs);
  const bool ipc = a.ipcctx_zelvociniargs != nullptr, inet = a.inetctx_zelvociniargs != nullptr;
  // The two contexts come as a pair: both or neither. Code further on tests just the one flag and
  // then uses both entries.
  if (ipc != inet) return fail_early("dulok_ctx_incorrect");
  if (ipc) {
    ctx->ipcctx_zelvoctx[0] = a.ipcctx_zelvociniargs;
    ctx->ipcctx_zelvoctx[1] = a.inetctx_zelvociniargs;
    ctx->iflags_zelvoctx |= ZELVO_IFLG_INETCTX;
  }
  if (initf & ZELVO_INIT_EXPORTFDS) ctx->iflags_zelvoctx |= EXPORT_FDS;
  zelvo_pollset_changed(ctx);
  ctx->sockseq_zelvoctx = 1;

  // Trace categories asked for during creation.
  zelvotrcst &trc = ctx->trc_zelvoctx;
  // The trace level is taken only when at least one bit is set; a level passed with no bits is
  // ignored.
  if (a.trcbits_zelvociniargs) {
    for (const trcbit &t : kTraceBits)
      if (a.trcbits_zelvociniargs & t.bit) trc.trcflags_zelvoctx |= t.cat;
    // Without this bit the kept mask is not filled from the arguments, and the end of creation
    // replaces the working mask with the kept one.
    if (a.trcbits_zelvociniargs & TRC_KEEP) trc.trckeep_zelvoctx = trc.trcflags_zelvoctx;
    trc.trclevel_zelvoctx = a.trclevel_zelvociniargs;
  }

  // Statistics record, the client's (cleared) or the context's own.
  if (a.mstat_zelvociniargs) {
    ctx->mstat_zelvoctx = static_cast<zelvomstat *>(a.mstat_zelvociniargs);
    // The client's record must have room for a full zelvomstat, and whatever it held before is
    // lost.
    std::memset(ctx->mstat_zelvoctx, 0, sizeof(zelvomstat));
  } else {
    ctx->mstat_zelvoctx = &ctx->diag_zelvoctx.defstat_zelvoctx;
    ctx->iflags_zelvoctx |= ZELVO_IFLG_DEFSTAT;
  }

  // Parameters.
  zelvocini_build_params(ctx);
  init_lists(ctx);
  zelvocini_load_ctx_param(err, ctx);
  // Tests a flag word that was zero after the memset, so it has to follow the parameter steps
  // above.
  if (ctx->flags1_zelvoctx & ZELVO_F1_DEBUGFILES) zelvocini_load_debug(ctx);
  ctx->diag_zelvoctx.peerdmp_zelvoctx = (ctx->flags1_zelvoctx & ZELVO_F1_MINOR4) ? 4 : 5;
  ctx->conn_zelvoctx.defreap_zelvoctx[0] = 1;
  ctx->conn_zelvoctx.defreap_zelvoctx[1] = 0;
  if (initf & ZELVO_INIT_FREECLOSED) ctx->iflags_zelvoctx |= ZELVO_IFLG_FREECLOSED;

  // The OS context. From here a failing step unwinds.
  const szelvociniblk blk = init_block(ctx);
  // Every failure from here on passes the saved call flags to the unwind, because the early return
  // helper would leave the OS context and later steps in place.
  if (szelvo_cini(err, zelvo_osctx(ctx), &blk) != SZELVO_SUCC) return zelvocini_unwind(ctx, saved);

  // Trace identity, clock, admin number.
  zelvo_osctx(ctx)->trcid_szelvoctx = reinterpret_cast<uintptr_t>(ctx);
  // Set only after szelvo_cini has succeeded; on an earlier return it is still 0.
  ctx->osready_zelvoctx = 1;
  zelvoosdtrace(ctx, nullptr, trc.trcflags_zelvoctx);
  if (szelvo_timeinit(zelvo_osctx(ctx), &ctx->th_zelvoctx, err) != SZELVO_SUCC)
    return zelvocini_unwind(ctx, saved);
  ctx->crtime_zelvoctx = szelvo_gettime(zelvo_osctx(ctx), &ctx->th_zelvoctx);
  ctx->xfer_zelvoctx.xdeadline_zelvoctx = ctx->crtime_zelvoctx + 5000;
  auto &dmp = ctx->diag_zelvoctx.dmpopt_zelvoctx;
  dmp.ctx = ctx;
  dmp.trcflags = trc.trcflags_zelvoctx;
  dmp.trclevel = trc.trclevel_zelvoctx;
  ctx->xfer_zelvoctx.lastwait_zelvoctx = ctx->crtime_zelvoctx;
  // Must be drawn before identity(), which copies it into a newly created record.
  ctx->admno_zelvoctx = rand32(ctx);

  // Alarm and timer parameters, network, RDS parameters, monitor.
  zelvocini_load_alarm_param(err, ctx);
  zelvocini_load_timers_param(err, ctx);
  if (zelvocini_setup_network(err, ctx, a.ipspec_zelvociniargs, initf, role) != ZELVO_SUCC)
    return zelvocini_unwind(ctx, saved);
  zelvocini_load_rds_param(err, ctx);
  if (zelvocini_step_monitor(err, ctx, role, a.netmap_zelvociniargs) != ZELVO_SUCC)
    return zelvocini_unwind(ctx, saved);

  // The context's own port, socket buffers, self-test, endpoint id.
  // The port-id template is read by port creation and the post set-up.
  szelvocptext tmpl{};
  tmpl.magic_szelvocptext = SZELVOCPTEXT_MAGIC;
  tmpl.flags_szelvocptext = 1;
  if (ctx->iflags_zelvoctx & ZELVO_IFLG_INETCTX) {
    // 5 is the plain flag 1 plus bit 4, set together with the second of the two IPC contexts.
    tmpl.flags_szelvocptext = 5;
    tmpl.inet_szelvocptext = ctx->ipcctx_zelvoctx[1];
  }
  uint32_t opts = 0;
  // The bits add up: a slave role that also asks for an identity to be created gives 4 + 2 = 6.
  if ((initf & ZELVO_INIT_PORTOPT) || (role & ZELVO_ROLE_SLAVE)) opts |= 4;
  if (initf & ZELVO_INIT_CREATE) opts |= 2;
  if (zelvocini_step_port(err, ctx, &tmpl, opts, (initf & ZELVO_INIT_BIGSND) != 0,
                          (role & ZELVO_ROLE_MASTER) != 0) != ZELVO_SUCC)
    return zelvocini_unwind(ctx, saved);

  // Timers from the parameters.
  const zelvoprmst &prm = ctx->prm_zelvoctx;
  // Zero leaves the next reap time unset. The product is formed in 64 bits, as 100000 * 60000 =
  // 6000000000 would not fit in 32; a parameter of 10 sets the time 600000 past creation.
  if (prm.achreap_zelvoprmst)
    ctx->conn_zelvoctx.nextreap_zelvoctx =
        ctx->crtime_zelvoctx + uint64_t{prm.achreap_zelvoprmst} * 60000;
  zelvorpc_ctxinit(ctx);
  if (prm.ifdetect_zelvoprmst) ctx->conn_zelvoctx.lastifchk_zelvoctx = ctx->crtime_zelvoctx;
  ctx->conn_zelvoctx.kalive_zelvoctx[0] = 0;
  ctx->conn_zelvoctx.kalive_zelvoctx[1] = 4000;

  // Random seeds, region ports, memory-copy alternation.
  seed_random(ctx);
  zelvocini_load_rgn_ports(ctx, initf);
  zelvo_rgnstate_init(ctx);
  // Picks one of two starting values by the lowest random bit: odd gives 5, even gives 2.
  ctx->mcpyalt_zelvoctx = (rand32(ctx) & 1) ? 5 : 2;

  // Post port, client id, identity record.
  if (zelvo_postsetup(err, ctx, cid != nullptr, &tmpl) != ZELVO_SUCC)
    return zelvocini_unwind(ctx, saved);
  zelvo_err(err, 0, "zelvocini", "past post / cid setup");
  if (cid) {
    // The notice is given only if the client asked for its id, the post-port flag is clear, and
    // either the big-send option or the slave flag is set. The callback table and the alert entry
    // may each be null, so both are tested.
    if (!(ctx->iflags_zelvoctx & ZELVO_IFLG_POSTPT) &&
        ((initf & ZELVO_INIT_BIGSND) || (ctx->ant_zelvoctx.aflags_zelvoctx & ZELVO_ANT_SLAVE)) && cb &&
        cb->alert_zelvoclientcb)
      cb->alert_zelvoclientcb(hdl, "Bypassing loopback device for IPC posts (%s)\n",
                              (ctx->ant_zelvoctx.aflags_zelvoctx & ANT_OFF) ? "KVT" : "VINDRAL");
    *cid = ctx->conn_zelvoctx.cid_zelvoctx;
  }
  // Comes after the port and post set-up because a new record takes in the process id and the port
  // id held in the context.
  if (a.ident_zelvociniargs) identity(ctx, a.ident_zelvociniargs, (initf & ZELVO_INIT_CREATE) != 0);

  // Valid.
  zelvo_err(err, 0, "zelvocini", "past_proto");
  // No step below can fail, so a creation that returned early never gets as far as the flag and
  // the magic.
  ctx->flags_zelvoctx |= ZELVO_INITED | ((initf & ZELVO_INIT_BIGSND) ? ZELVO_FLG_BIGSND : 0);
  ctx->magic_zelvoctx = ZELVO_VALID_MAGIC;
  ctx->xfer_zelvoctx.flags1sv_zelvoctx = ctx->flags1_zelvoctx;
  for (szelvoq &q : ctx->conn_zelvoctx.cnlookup_zelvoctx) szelvoq_init(&q);
  zelvomstat *st = ctx->mstat_zelvoctx;
  // The client must supply as many bytes as the context's key field holds. The statistics record
  // then takes its own field's size from that copy, so its field must not be the larger one.
  if (a.ukey_zelvociniargs) {
    std::memcpy(ctx->ukey_zelvoctx, a.ukey_zelvociniargs, sizeof ctx->ukey_zelvoctx);
    ctx->iflags_zelvoctx |= ZELVO_IFLG_UKEY;
    std::memcpy(st->ctx_zelvomstat, ctx->ukey_zelvoctx, sizeof st->ctx_zelvomstat);
  }
  st->ctxptr_zelvomstat = ctx;
  st->ospid_zelvomstat = ctx->conn_zelvoctx.cid_zelvoctx.pid_zelvocid;

  // Trace categories given for creation only stop applying; the OS layer
  // gets the mask the context keeps.
  trc.trcflags_zelvoctx = trc.trckeep_zelvoctx;
  zelvoosdtrace(ctx, nullptr, trc.trcflags_zelvoctx);
  zelvo_err_clear(err);
  // Ends direct output; the failing paths hand back the same saved value, so the bit does not
  // outlast creation.
  ctx->callflags = saved;
  return ZELVO_SUCC;
}
