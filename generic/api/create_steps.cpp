// The steps of context creation that stand on their own, and the unwinding
// of a failed creation.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "api/create_steps.h"
#include "core/ctx.h"
#include "core/error.h"
#include "core/alloc.h"
#include "api/params.h"
#include "core/trace.h"
#include "osd/port.h"
#include "osd/proc.h"
#include "transfer/segment.h"

namespace {


// The admin message every post carries: a 16-byte admin header and a
// zeroed body; the destination admin number is filled per post.
void post_template(zelvoctx *ctx) {
  zelvoctxconn &c = ctx->conn_zelvoctx;
  uint8_t *t = c.postadm_zelvoctx;
  std::memset(t, 0, sizeof c.postadm_zelvoctx);
  const uint32_t estr = ZELVO_ESTR;
  const uint16_t kind = ZELVOMADM_POST;
  // memcpy writes the fields into the byte buffer: the estr word at offset 0, the kind at offset
  // 4. The other bytes stay zero from the memset.
  std::memcpy(t, &estr, sizeof estr);
  std::memcpy(t + 4, &kind, sizeof kind);
  // This entry points into the context itself, as does the fragment-header piece set below, so the
  // context must not move while posts use the template.
  c.postiov_zelvoctx = {t, sizeof c.postadm_zelvoctx};
  zelvoseginit(ctx, &c.postseg_zelvoctx, &c.postmhdr_zelvoctx, 1, &c.postiov_zelvoctx);
  // The segment's fragment-header piece is the context's own admin
  // fragment header.
  zelvofhdr &fh = c.postfhdr_zelvoctx;
  std::memset(&fh, 0, sizeof fh);
  fh.ftype_zelvofhdr = ZELVO_FTYPE_ADMIN;
  // Read from the segment, so zelvoseginit has to run first.
  fh.flen_zelvofhdr = c.postseg_zelvoctx.dlen_zelvoseg;
  c.postseg_zelvoctx.v_zelvoseg[1] = {&fh, sizeof fh};
}

}  // namespace

// Succeeds without a post port when posts are turned off or no client id is wanted; the id is
// filled in either case. If creating the port fails, it returns before the id is touched.
int zelvo_postsetup(zelvooserr *err, zelvoctx *ctx, bool cid_wanted, szelvocptext *tmpl) {
  zelvoctxconn &c = ctx->conn_zelvoctx;
  post_template(ctx);
  c.postpt_zelvoctx.sock_szelvot.fd_sszelvosock = -1;

  const bool noport = (ctx->flags1_zelvoctx & ZELVO_F1_NOPOST) ||
                      ctx->prm_zelvoctx.dbg_zelvoprmst[ZELVO_DBG_POST_TYPE] == 1;
  if (!noport && cid_wanted) {
    // The post port is a plain UDP port of its own: no group port reuse.
    const uint32_t flags = tmpl->flags_szelvocptext;
    // The caller's template is only borrowed: flags and port are put back before the result is
    // tested, so a failure leaves it unchanged too. Flags 0x9, for example, are passed as 0x1 and
    // then restored to 0x9.
    const uint16_t port = tmpl->port_szelvocptext;
    tmpl->flags_szelvocptext &= ~0x8u;
    tmpl->port_szelvocptext = 0;
    const int r = szelvo_createportex(err, zelvo_osctx(ctx), SZELVO_PROTO_UDP,
                                      ctx->postaddr_zelvoctx, 0, &c.postpt_zelvoctx,
                                      &c.postptid_zelvoctx, tmpl, 1);
    // Counted before the result is tested, so a failed attempt also advances the sequence.
    ctx->sockseq_zelvoctx++;
    tmpl->flags_szelvocptext = flags;
    tmpl->port_szelvocptext = port;
    if (r != SZELVO_SUCC) return ZELVO_FAIL;
    // Set only once the port exists, because zelvocini_unwind and zelvoicdel decide by this flag
    // whether to close it.
    ctx->iflags_zelvoctx |= ZELVO_IFLG_POSTPT;
    zelvo_pollset_changed(ctx);
    const uint32_t ip = c.postptid_zelvoctx.ip_szelvoptid;
    zelvo_trace_ip(ctx, ZELVO_TRC_CON, 1, "ZELVO:[%llx.%lld]{%s}: zelvo_postsetup: %s:%d\n",
                   "ZELVO:[%llx.%lld]{%s}: zelvo_postsetup: %s(redacted):%d\n", ZELVO_IPTXT(ip),
                   static_cast<int>(ntohs(c.postptid_zelvoctx.port_szelvoptid)));
  }

  zelvocid &id = c.cid_zelvoctx;
  id.admno_zelvocid = ctx->admno_zelvoctx;
  id.pid_zelvocid = szelvo_getpid();
  const bool postport = (ctx->iflags_zelvoctx & ZELVO_IFLG_POSTPT) != 0;
  // With both flags set, the id takes the post address and port 0, leaving pport to name the port.
  // Otherwise it takes entry 0 of the context's own aggregated port, which must have been created
  // by then.
  if (postport && (ctx->iflags_zelvoctx & ZELVO_IFLG_POSTADDR)) {
    id.ip_zelvocid = ctx->postaddr_zelvoctx;
    id.port_zelvocid = 0;
  } else {
    const zelvoaggpid &ap = c.ptid_zelvoctx.aggpid_zelvoid;
    id.ip_zelvocid = ap.ip_zelvoaggpid[0];
    id.port_zelvocid = ap.port_zelvoaggpid[0];
  }
  id.pport_zelvocid = postport ? c.postptid_zelvoctx.port_szelvoptid : 0;
  // Keeps at most seven characters of the name: "frontend" becomes "fronten".
  std::snprintf(id.name_zelvocid, sizeof id.name_zelvocid, "%.7s", ctx->cname_zelvoctx);
  return ZELVO_SUCC;
}

void zelvorpc_ctxinit(zelvoctx *ctx) {
  zelvorpcdiag &d = ctx->rgn_zelvoctx.rpcd_zelvoctx;
  d.ti_zelvorpcdiag = 0;
  d.ena_zelvorpcdiag = 0;
  d.fidle_zelvorpcdiag = d.eidle_zelvorpcdiag = 0;
  d.ctkexp_zelvorpcdiag = ZELVO_RPCD_CTKEXP;
  d.dis_zelvorpcdiag = (ctx->ant_zelvoctx.antopts_zelvoctx & ZELVO_ANTOPT_PINGS) ? 0 : ZELVO_RPCDIS_NOPINGS;
  // Runs after the defaults, so they cannot overwrite a value it sets.
  zelvodbg_load_paramsi(ctx, 1);
}

int zelvocini_unwind(zelvoctx *ctx, uint32_t saved_callflags) {
  zelvotrcst &t = ctx->trc_zelvoctx;
  if (t.dbuf_zelvotrcst) {
    zelvo_freei(ctx, t.dbuf_zelvotrcst, "zelvomem:(twait):7825", 7825);
    t.dbuf_zelvotrcst = nullptr;
    t.dsize_zelvotrcst = 0;
    t.dwpos_zelvotrcst = 0;
  }
  zelvocini_unwind_monitor(ctx);
  zelvoctxnet &n = ctx->net_zelvoctx;
  if (n.rprocnets_zelvoctxnet) {
    zelvo_freei(ctx, n.rprocnets_zelvoctxnet, "zelvomem:(rprocnets):7851", 7851);
    n.rprocnets_zelvoctxnet = nullptr;
  }
  // The sockets creation opened are closed too, so a failed creation
  // leaves no descriptor behind.
  zelvooserr scratch{};
  zelvocini_unwind_port(&scratch, ctx);
  // The flag is clear when creation failed before the post port was made; there is then nothing to
  // close.
  if (ctx->iflags_zelvoctx & ZELVO_IFLG_POSTPT) {
    ctx->iflags_zelvoctx &= ~ZELVO_IFLG_POSTPT;
    zelvo_pollset_changed(ctx);
    szelvo_deleteport(&scratch, zelvo_osctx(ctx), &ctx->conn_zelvoctx.postpt_zelvoctx);
  }
  // Follows the port deletion, which still takes the OS context.
  szelvo_crst(zelvo_osctx(ctx));
  ctx->callflags = saved_callflags;
  return ZELVO_FAIL;
}
