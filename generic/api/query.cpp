// Attribute query: fixed attributes, facts about a context, context-free
// services and the hand-out of entry points that are not exported by name.
#include <cstdio>
#include <cstring>

#include "api/frame.h"
#include "api/create.h"
#include "api/query.h"
#include "core/api_hooks.h"
#include "core/sizes.h"
#include "api/exports_rgn.h"
#include "osd/oserr.h"
#include "netcfg/netcfg.h"
#include "transfer/extfd.h"
#include "engine/wait.h"

namespace {

// Answers numeric attribute queries, with the result or ZELVO_QRY_FAIL as the return value.
// zelvoiqry switches on the code: fixed attributes return at once, while codes that exchange data
// through the extension check its tag before they use its fields. zelvo_qry_ctx decides whether an
// extension names a usable context, and the descriptor and RDS answers build on it. Larger
// answers, such as descriptors, registration functions and entry points, are written to memory
// that the extension holds or points to.
constexpr uint32_t FAIL = ZELVO_QRY_FAIL;
constexpr uint32_t KIND_INTERNAL = static_cast<uint32_t>(-1);

// An extension without a usable context falls back to the build hint. With zelvo_rds_hint at 1,
// code 62 then answers 128 and code 64 answers 1.
bool for_rds(const zelvoqryext *x) {
  const zelvoctx *ctx = zelvo_qry_ctx(x);
  return ctx ? zelvo_rds_on(ctx) : zelvo_rds_hint != 0;
}

// Refuses an extension whose tag is not the code's own.
uint32_t wrong_tag(zelvooserr *err, const char *op, const char *expect, const zelvoqryext *x) {
  szelvoFillErr(err, 1, 0, op, "zelvoqry", "expected %s extension tag, found %p:%d", expect,
                static_cast<const void *>(x), x ? static_cast<int>(x->tag_zelvoqryext) : -1);
  return FAIL;
}

// Entry stores: the address of a function into the client's pointer word.
template <class F>
void store_entry(void *where, F *fn) {
  void *p = reinterpret_cast<void *>(fn);
  // Copying the bytes lets the client's word have any type or alignment; it must have room for one
  // pointer.
  std::memcpy(where, &p, sizeof p);
}

uint32_t q_fdsupp(zelvooserr *err, const zelvoqryext *x) {
  if (x == nullptr || x->tag_zelvoqryext != ZELVO_QRY_FDSUPP) return wrong_tag(err, "fdsupp", "FDSUPP", x);
  auto *rq = static_cast<zelvofdsupp *>(x->ctx_zelvoqryext);
  if (rq == nullptr) return wrong_tag(err, "fdsupp", "FDSUPP", x);
  // The caller fills in the version it wants before the call. On a mismatch the function returns
  // before any of the table's output fields is written.
  if (rq->reqver_zelvofdsupp != 1) {
    szelvoFillErr(err, 1, 0, "fdsupp:v1", "zelvoqry",
                  "version requested not supported (%d), only %d supported.",
                  static_cast<int>(rq->reqver_zelvofdsupp), 1);
    return FAIL;
  }
  rq->supver_zelvofdsupp = 1;
  rq->reg_zelvofdsupp = reinterpret_cast<void *>(&zelvoi_fd_register);
  rq->upd_zelvofdsupp = reinterpret_cast<void *>(&zelvoi_fd_update);
  rq->chk_zelvofdsupp = reinterpret_cast<void *>(&zelvoi_fd_check);
  rq->unreg_zelvofdsupp = reinterpret_cast<void *>(&zelvoi_fd_unregister);
  return ZELVO_SUCC;
}

// Descriptors of the context's own aggregated port, from byte 16 of the
// extension (the legacy form of the descriptor export).
uint32_t q_fds_legacy(zelvooserr *err, zelvoctx *ctx, zelvoqryext *x) {
  // Tag 0 selects the legacy form, which has no version. A nonzero version means the caller wanted
  // the tagged form and left out the tag, so it is refused rather than answered in the wrong
  // layout.
  if (x->ver_zelvoqryext != 0) {
    szelvoFillErr(err, KIND_INTERNAL, 0, "fds:0v", "zelvoqry",
                  "FD query extension version set (%d) without FDS tag",
                  static_cast<int>(x->ver_zelvoqryext));
    return FAIL;
  }
  const uint32_t fl = ctx->iflags_zelvoctx;
  const uint32_t sports = ctx->conn_zelvoctx.nsports_zelvoctx;
  // The legacy answer lists only the context's own aggregated port, so a context with further
  // ports is refused instead of getting a partial list.
  if (sports || (fl & (ZELVO_IFLG_QOSPT | ZELVO_IFLG_RDMAPT | ZELVO_IFLG_POSTPT))) {
    szelvoFillErr(err, 1, 0, "fds:0", "zelvoqry",
                  "Legacy FD query not supported on this context (sports=%d qos=%s rdmapt=%s "
                  "postpt=%s)",
                  static_cast<int>(sports), (fl & ZELVO_IFLG_QOSPT) ? "yes" : "no",
                  (fl & ZELVO_IFLG_RDMAPT) ? "yes" : "no", (fl & ZELVO_IFLG_POSTPT) ? "yes" : "no");
    return FAIL;
  }
  const zelvoaggpt &apt = ctx->conn_zelvoctx.port_zelvoctx.apt_zelvot;
  // This form carries no capacity, so the caller must leave four bytes per descriptor from byte 16
  // on; three descriptors fill bytes 16 to 27.
  char *out = reinterpret_cast<char *>(x) + 16;
  uint32_t n = 0;
  for (; n < zelvo_aggpt_count(&apt); n++) {
    int32_t fd = zelvo_aggpt_os(&apt, n)->sock_szelvot.fd_sszelvosock;
    std::memcpy(out + 4 * n, &fd, sizeof fd);
  }
  return n;
}

uint32_t q_fds(zelvooserr *err, zelvoqryext *x) {
  if (x == nullptr) return FAIL;
  zelvoctx *ctx = zelvo_qry_ctx(x);
  if (ctx == nullptr) {
    szelvoFillErr(err, KIND_INTERNAL, 0, "fds", "zelvoqry",
                  "FD query requires a context passed in extension");
    return FAIL;
  }
  if (x->tag_zelvoqryext == 0) return q_fds_legacy(err, ctx, x);
  if (x->tag_zelvoqryext != ZELVO_QRY_FDS) {
    szelvoFillErr(err, 1, 0, "fds:?", "zelvoqry", "FD query extension tag not recognized (%d)",
                  static_cast<int>(x->tag_zelvoqryext));
    return FAIL;
  }
  if (x->ver_zelvoqryext == 0) {
    szelvoFillErr(err, KIND_INTERNAL, 0, "fds:ver", "zelvoqry", "FD query version not set");
    return FAIL;
  }
  if (!(ctx->iflags_zelvoctx & EXPORT_FDS)) {
    szelvoFillErr(err, KIND_INTERNAL, 0, "fds:cini", "zelvoqry",
                  "FD query requires EXPORT_FDS specified during context initialization");
    return FAIL;
  }
  int32_t *fds = x->fds_zelvoqryext;
  uint32_t cap = x->cap_zelvoqryext;
  // A null array with capacity 0 is allowed and asks for the count alone.
  if (fds == nullptr && cap != 0) {
    szelvoFillErr(err, KIND_INTERNAL, 0, "fds:ver", "zelvoqry",
                  "FD query given array size but NULL array");
    return FAIL;
  }
  // The result record is optional; the scratch one lets the code below fill it without testing for
  // null each time.
  zelvofdsres scratch{};
  auto *res = x->res_zelvoqryext ? static_cast<zelvofdsres *>(x->res_zelvoqryext) : &scratch;

  uint32_t n = zelvo_enumerate_ports(ctx, 0, nullptr, 0, fds, cap);
  // Ports that do not fit turn the rest into a counting pass: the external descriptors get a null
  // array and no room, yet still add to the total.
  if (n > cap) {
    fds = nullptr;
    cap = 0;
  }
  // The OS layer contributes its fd-set generation and no descriptors.
  const uint64_t osgen = zelvo_osctx(ctx)->fdgen_szelvoctx;
  // Descriptors the client registered with the external-descriptor
  // interface follow the ports.
  const uint32_t next = zelvo_extfd_export(ctx, fds ? fds + n : nullptr, cap > n ? cap - n : 0);
  n += next;
  // Capacity 0 now stands for an incomplete array. With capacity 4, three ports and two external
  // descriptors, n is 5, so the call returns 0 while count_zelvofdsres says 5 and the caller can
  // retry with a larger array.
  if (n > cap) cap = 0;

  res->one_zelvofdsres = 1;
  res->count_zelvofdsres = n;
  res->idle_zelvofdsres = szelvoq_isempty(&ctx->xfer_zelvoctx.complq_zelvoctx) ? 1024 : 0;
  // The counter rises after each answered query, so two queries in a row report different sequence
  // values even when the OS generation stays the same.
  res->seq_zelvofdsres = osgen + ctx->sockseq_zelvoctx;
  ctx->sockseq_zelvoctx++;
  res->done_zelvofdsres = 1;
  // A return of 0 does not mean there are no descriptors; the count in the result record tells. An
  // exact fit, such as five descriptors in five slots, returns 5.
  return cap == 0 ? 0 : n;
}

}  // namespace

zelvoctx *zelvo_qry_ctx(const zelvoqryext *x) {
  // ctx_zelvoqryext serves several codes: it is the function table for code 88 and the word to
  // fill for code 93. Only the value 2 here says that it holds a context, so this test must come
  // before the pointer is followed.
  if (x == nullptr || x->ctxp_zelvoqryext != 2) return nullptr;
  auto *ctx = static_cast<zelvoctx *>(x->ctx_zelvoqryext);
  if (ctx == nullptr || ctx->modchk_zelvoctx != zelvo_modchk() ||
      ctx->magic_zelvoctx != ZELVO_VALID_MAGIC)
    return nullptr;
  return ctx;
}

// Handed out by code 89: the external-descriptor self-test entry.
int zelvogensym1(zelvooserr *err, zelvoctx *ctx, uint32_t type, uint32_t subtype, void *a4,
                 void *a5) {
  // The frame object is built only after the entry check succeeds, and it lives until return, so
  // it spans the self-test call.
  if (!zelvo_frame_enter(err, ctx, "zelvogensym1")) return 2;
  zelvo_frame frame(ctx, ZELVO_CALL_INLIB);
  if (type == 1) return zelvounittest(err, ctx, subtype, a4, a5);
  szelvoFillErr(err, 1, 0, "type", "zelvosym", "unknown symbol type %d", static_cast<int>(type));
  return 0;
}

// The length argument is not used. The tag tells the extension layouts apart, so the caller must
// supply memory that matches the tag it sets.
int zelvoiqry(zelvooserr *err, uint32_t code, void *extp, uint32_t) {
  auto *x = static_cast<zelvoqryext *>(extp);
  switch (code) {
    case 32: return 64;
    case 51: case 60: case 83: return 3;
    case 61: case 67: return ZELVO_ATTR_UDP_DGRAM;
    case 62: return for_rds(x) ? 128 : 64;
    case 64: return for_rds(x) ? 1 : 0;
    // Without a usable context the list query gets null, which it answers with a plain failure and
    // no error text.
    case 70: return zelvo_qry_iflist(err, zelvo_qry_ctx(x) ? x : nullptr);
    case 73: return 64;
    case 74: case 75: case 81: case 82: return 1;
    case 76: return 4;
    case 77:
      // A null extension asks for the basic answer, 32; one tagged MCPYEX gets 64, and another tag
      // is an error.
      if (x == nullptr) return 32;
      if (x->tag_zelvoqryext != ZELVO_QRY_MCPYEX) return wrong_tag(err, "sym", "MCPYEX", x);
      return 64;
    case 78: return ZELVO_ATTR_RDS_TEST;
    case 79: return 512;
    case 80: return 544;
    case 85: return 2;
    case 86:
      if (x == nullptr) return 2;
      if (x->tag_zelvoqryext != ZELVO_QRY_DEFMAP) return wrong_tag(err, "defaultmap", "DEFMAP", x);
      return static_cast<uint32_t>(zelvogetdefmapfromext(err, x->ctx_zelvoqryext));
    case 87:
      // Null only asks whether verification is offered and gets 1. Code 91 has no such probe and
      // refuses null.
      if (x == nullptr) return 1;
      if (x->tag_zelvoqryext != ZELVO_QRY_IPSPEC) return wrong_tag(err, "vfyip", "IPSPEC", x);
      return zelvo_qry_vfyip(err, x);
    case 88: return q_fdsupp(err, x);
    case 89:
      if (x == nullptr || x->tag_zelvoqryext != ZELVO_QRY_SYM || x->arg_zelvoqryext == nullptr)
        return wrong_tag(err, "sym", "SYM", x);
      // The entry goes to the word arg_zelvoqryext points to, whereas code 93 stores through
      // ctx_zelvoqryext.
      store_entry(x->arg_zelvoqryext, &zelvogensym1);
      return 1;
    case 90: {
      const zelvoctx *ctx = zelvo_qry_ctx(x);
      // Only a usable context with ZELVO_IFLG_NOQOS set gets the failure; with no context the
      // answer is 1.
      return ctx && (ctx->iflags_zelvoctx & ZELVO_IFLG_NOQOS) ? FAIL : 1;
    }
    case 91:
      if (x == nullptr || x->tag_zelvoqryext != ZELVO_QRY_IPSPEC)
        return wrong_tag(err, "ifname", "IPSPEC", x);
      return zelvo_qry_ifname(err, x);
    case 92: return q_fds(err, x);
    case 93:
      if (x == nullptr || x->tag_zelvoqryext != ZELVO_QRY_MCPYEX || x->ctx_zelvoqryext == nullptr)
        return wrong_tag(err, "sym", "MCPYEX", x);
      store_entry(x->ctx_zelvoqryext, &zelvomcpyex);
      return 1;
    default: return FAIL;
  }
}
