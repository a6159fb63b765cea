// Monitor add: a master starts watching a peer port. The entry gets one
// part per address of the port id, each with its station id and its path
// set, is filed on the monitor queue and under its index, and gets its
// first heart beats at once.
#include <arpa/inet.h>

#include <cstring>

#include "core/alloc.h"
#include "core/ctx.h"
#include "core/clock.h"
#include "health/entry.h"
#include "health/heart_beat.h"
#include "health/monitor_entry.h"
#include "core/trace.h"
#include "core/transform.h"
#include "core/wire_conv.h"
#include "conn/path.h"
#include "diag/diag.h"
#include "netcfg/nsm.h"
#include "zelvo_pal.h"

namespace {

// Builds a monitor entry from a client's port id and puts it under watch. The id is checked and
// converted, the context's own addresses and the peer's are marked up, and each peer address
// becomes a part with a station id and paths. Only then does the entry get its sequence number and
// index and go onto the two lists, so nothing half built can be found there. The heart beats come
// last because they work from the finished entry.
constexpr const char *kMeTag = "zelvomem:me:50231";

int internal(zelvooserr *err, const char *loc) {
  oserrFillInt(err, loc);
  return ZELVO_FAIL;
}

// Frees without unlinking, so it fits only an entry that is on no list yet; a queued one has to go
// through zelvo_me_free.
void free_me(zelvoctx *ctx, zelvome *me, const char *tag, int line) {
  zelvo_freei(ctx, me, tag, line);
}

// Compares all bytes of the id, so pid must already be converted the way the stored ids were.
bool on_meq(zelvoctx *ctx, const zelvoid *pid) {
  szelvoq *head = &ctx->ant_zelvoctx.meq_zelvoctx;
  if (szelvoq_isempty(head)) return false;
  for (szelvoq *q = head->next_szelvoq; q != head; q = q->next_szelvoq)
    if (std::memcmp(&zelvo_me_of(q)->pid_zelvome, pid, sizeof *pid) == 0) return true;
  return false;
}

// The path set of part i: the one address over the own admin port, on
// the own path i alone when the addresses pair one to one.
int build_part(zelvooserr *err, zelvoctx *ctx, nsm *w, zelvome *me, uint32_t i, bool paired) {
  const zelvoaggpid &peer = me->pid_zelvome.aggpid_zelvoid;
  zelvome1 &part = me->part_zelvome[i];
  zelvonsmaddr a{};
  a.ip_zelvonsmaddr = peer.ip_zelvoaggpid[i];
  a.port_zelvonsmaddr = peer.port_zelvoaggpid[i];
  a.maskbits_zelvonsmaddr = peer.mask_zelvoaggpid[i];
  // On failure this function frees the whole entry, not just the part, so the caller must return
  // without using or freeing it again.
  if (ZELVO_MAP_ADD_IP(err, ctx, w, &a, &part.nsmid_zelvome1, "netmapmonadd") == 0) {
    free_me(ctx, me, "zelvomem:(me):50302", 50302);
    return ZELVO_FAIL;
  }
  zelvoaggpid one{};
  one.ptcnt_zelvoaggpid = 1;
  one.proto_zelvoaggpid = peer.proto_zelvoaggpid;
  one.mtu_zelvoaggpid = peer.mtu_zelvoaggpid;
  one.ip_zelvoaggpid[0] = peer.ip_zelvoaggpid[i];
  one.port_zelvoaggpid[0] = peer.port_zelvoaggpid[i];
  one.mask_zelvoaggpid[0] = peer.mask_zelvoaggpid[i];

  zelvoaggpt *own = &ctx->conn_zelvoctx.port_zelvoctx.apt_zelvot;
  // Part i is tied to own path i by a single bit: part 2 gives 0x04. The byte is passed on only
  // when the addresses pair; otherwise no such restriction goes in.
  const uint8_t route = static_cast<uint8_t>(1u << i);
  const uint64_t *rtmask = (own->flags_zelvoaggpt & ZELVO_APT_RTMASK) ? own->ipsroutes_zelvoaggpt
                                                                      : nullptr;
  if (zelvo_id2pt_rte(ctx, &one, own, &part.paths_zelvome1, err, 0, 1, paired ? &route : nullptr,
                      paired ? 1 : 0, rtmask, "monadd:port") != ZELVO_SUCC) {
    free_me(ctx, me, "zelvomem:(me):50310", 50310);
    return ZELVO_FAIL;
  }
  std::memset(part.hb_pending_zelvome1, 0, sizeof part.hb_pending_zelvome1);
  part.hb_not_responded_zelvome1 = 0;
  return ZELVO_SUCC;
}

}  // namespace

// Needs the station id of part 0, so it may run only after the parts are built. It also stores the
// index in curidx_zelvomcb; the trace appears only when the index differs from the one stored
// before.
uint32_t ZELVO_CREATE_MEA_IDX(zelvoctx *ctx, const void *, zelvome *me) {
  auto *mcb = static_cast<zelvomcb *>(ctx->ant_zelvoctx.mcb_zelvoctx);
  const uint32_t idx = zelvo_nsmid_station(me->part_zelvome[0].nsmid_zelvome1);
  if (idx != mcb->curidx_zelvomcb)
    zelvo_trace_ip(ctx, ZELVO_TRC_ERR, 2u,
                   "ZELVO:[%llx.%lld]{%s}: ZELVO: using meaidx %d for ip %s\n",
                   "ZELVO:[%llx.%lld]{%s}: ZELVO: using meaidx %d for ip(redacted) %s\n",
                   static_cast<int>(idx), ZELVO_IPTXT(me->pid_zelvome.aggpid_zelvoid.ip_zelvoaggpid[0]));
  mcb->curidx_zelvomcb = idx;
  return idx;
}

int zelvoinetmapmonitoradd(zelvooserr *err, zelvoctx *ctx, zelvoid *pid, uint64_t cookie) {
  zelvoctxant &a = ctx->ant_zelvoctx;
  if (!(a.aflags_zelvoctx & ZELVO_ANT_MASTER) || a.mcb_zelvoctx == nullptr)
    return internal(err, "monadd not master");

  // The port id is the client's (from a peer): its marker and address
  // count are checked before anything is marked up or sent.
  if (pid == nullptr) return internal(err, "monadd bad pid");
  // Conversion works on a copy, which leaves the client's id as it was passed; everything below
  // uses the converted copy.
  zelvoid copy;
  std::memcpy(&copy, pid, sizeof copy);
  uint32_t converted = 0;
  if (zelvotransform_int(ctx, &copy, nullptr, sizeof copy, meblordan_convert_zelvoid, &converted,
                         1, 1, 0, __LINE__) != 1)
    return internal(err, "monadd bad pid");
  const uint32_t nparts = copy.aggpid_zelvoid.ptcnt_zelvoaggpid & 0x7u;
  // The count bounds the loops over part_zelvome, and the index is taken from part 0, so at least
  // one part must exist.
  if (nparts == 0 || nparts > ZELVO_ME_PARTS) return internal(err, "monadd bad pid");

  zelvo_now(ctx);
  // The own addresses are marked up before the duplicate test, so even a refused duplicate has
  // renewed them.
  const int own = zelvo_markup_portid(err, ctx, &ctx->conn_zelvoctx.ptid_zelvoctx.aggpid_zelvoid);
  if (own != ZELVO_SUCC) return own;

  // Only the monitor queue is searched: a port whose entry sits on the no-path queue can be added
  // again.
  if (on_meq(ctx, &copy)) return internal(err, "monadd dup pid");

  auto *me = static_cast<zelvome *>(
      zelvo_alloci(err, ctx, sizeof(zelvome), ZELVO_ALLOC_ZERO, kMeTag, 50231));
  if (me == nullptr) return ZELVO_FAIL;

  // Follows the allocation, so running out of memory leaves the peer's stations alone. From here
  // to the queueing, each failure must free the entry.
  const int peer = zelvo_markup_portid(err, ctx, &copy.aggpid_zelvoid);
  if (peer != ZELVO_SUCC) {
    free_me(ctx, me, "zelvomem:(me):50240", 50240);
    return peer;
  }
  me->pid_zelvome = copy;
  me->nparts_zelvome = nparts;

  const bool paired = !zelvo_rds_on(ctx) &&
                      zelvo_match_portid(ctx, &copy.aggpid_zelvoid, ZELVO_TRC_CON, 4) != 0;
  auto *w = static_cast<nsm *>(ctx->net_zelvoctx.wmap_zelvoctxnet);
  for (uint32_t i = 0; i < nparts; ++i)
    if (build_part(err, ctx, w, me, i, paired) != ZELVO_SUCC) return ZELVO_FAIL;

  auto *mcb = static_cast<zelvomcb *>(a.mcb_zelvoctx);
  uint16_t seq = mcb->hbseq_zelvomcb;
  // Sequence number 0 is never given to an entry. After 65535 the stored value wraps to 0, and the
  // next add takes 1 and stores 2.
  if (seq == 0) seq = 1;
  me->useqno_zelvome = seq;
  mcb->hbseq_zelvomcb = static_cast<uint16_t>(seq + 1);

  me->cookie_zelvome = cookie;
  me->swap_zelvome = ctx->cvtaggpid_zelvoctx != 0 ? converted : 0;
  me->early_nfy_state_zelvome = ZELVO_EARLY_NFY_STATE_NONE;

  me->meaidx_zelvome = ZELVO_CREATE_MEA_IDX(ctx, w, me);
  // No step after this one can fail, which is why the error paths above need no unlinking. The
  // entry sits on both lists through separate links, and its release has to undo both.
  szelvoq_push_tail(&a.meq_zelvoctx, &me->links_zelvome);
  szelvoq_push_tail(&mcb->meidx_zelvomcb[me->meaidx_zelvome], &me->idxlinks_zelvome);

  zelvo_trace(ctx, ZELVO_TRC_CON, 2u, ZELVO_LBL_CONST,
              "ZELVO:[%llx.%lld]{%s}: ZELVONETMAPMONITORADD\n");
  if (ctx->trc_zelvoctx.trcflags_zelvoctx & ZELVO_TRC_CON) {
    zelvodmpid(ctx, &me->pid_zelvome, ZELVO_TRC_CON, 2);
    for (uint32_t i = 0; i < nparts; ++i)
      zelvo_dmpaggpt(ctx, &me->part_zelvome[i].paths_zelvome1, ZELVO_TRC_CON, 2);
  }

  zelvo_send_heart_beat(ctx, me);
  return ZELVO_SUCC;
}
