// Admin kinds: one table over kinds 0 to 32 with each kind's name, body
// layout, the admin-message bytes a datagram of the kind must bring, whether
// only region ports take it, and its handler. The admin dispatcher, the
// body sizes and the dumps all read it.
//
// The handlers are declared here and defined by the subsystem that owns
// their kind (connections, transfer, region, health); the table names them
// directly, so the linker resolves it and core includes no subsystem header.
#pragma once

#include <array>
#include <cstdint>

#include "zelvo.h"
#include "zelvo_wire.h"
#include "osd/osport.h"
#include "core/wire_tables.h"

struct zelvoctx;

// ---- handlers of the admin kinds, in kind order ----
void zelvodocon(zelvoctx *ctx, const szelvoptid *from);                          // 1, 28
void zelvodoclose(zelvooserr *err, zelvoctx *ctx, const szelvoptid *from);       // 2
void zelvodoinvalcon(zelvooserr *err, zelvoctx *ctx, const szelvoptid *from);    // 3
void zelvododumpctx(zelvooserr *err, zelvoctx *ctx);                             // 4
void zelvodopost(zelvooserr *err, zelvoctx *ctx, const szelvoptid *from, uint64_t usec);  // 6
void zelvodopreply(zelvooserr *err, zelvoctx *ctx, const szelvoptid *from);      // 7
void zelvodoaclose(zelvooserr *err, zelvoctx *ctx, const szelvoptid *from);      // 10
void zelvodoackmsg(zelvooserr *err, zelvoctx *ctx, szelvot *port, const szelvoptid *from);  // 11
void zelvodoaccept(zelvooserr *err, zelvoctx *ctx, const szelvoptid *from);      // 12, 30
void zelvodoainvalcon(zelvooserr *err, zelvoctx *ctx, const szelvoptid *from);   // 13
void zelvodoaconref(zelvooserr *err, zelvoctx *ctx, const szelvoptid *from);     // 14
void zelvodoconclosed(zelvoctx *ctx, const szelvoptid *from);                    // 15
void zelvodoportinval(zelvooserr *err, zelvoctx *ctx, const szelvoptid *from);   // 17
void zelvodopquery(zelvooserr *err, zelvoctx *ctx, const szelvoptid *from);      // 18
void zelvodoifstatcng(zelvooserr *err, zelvoctx *ctx, const szelvoptid *from);   // 19
void zelvodoheartbeat(zelvooserr *err, zelvoctx *ctx, szelvot *port, const szelvoptid *from);  // 20
void zelvododumpmsg(zelvooserr *err, zelvoctx *ctx);                             // 21
void zelvodocqry(zelvooserr *err, zelvoctx *ctx, const szelvoptid *from);        // 22
void zelvodocresp(zelvooserr *err, zelvoctx *ctx, const szelvoptid *from);       // 23
void zelvodoheartbeatresp(zelvooserr *err, zelvoctx *ctx, szelvot *port,
                          const szelvoptid *from);                               // 25
void zelvodordmaresp(zelvooserr *err, zelvoctx *ctx, const szelvoptid *from);    // 27
void zelvo_do_rdma_accept(zelvooserr *err, zelvoctx *ctx, const szelvoptid *from);  // 31
void zelvo_do_keep_alive(zelvoctx *ctx, const szelvoptid *from);                 // 32

// What the dispatcher hands a handler: the wait's error record, the
// context, the admin socket the datagram came from and its sender.
struct zelvoadmin {
  zelvooserr *err;
  zelvoctx *ctx;
  szelvot *port;
  const szelvoptid *from;
};
using zelvoadmfn = void (*)(const zelvoadmin &);

struct zelvoadmkind {
  const char *name_zelvoadmkind;          // the body type, as dumps print it
  const zelvowlayout *body_zelvoadmkind;  // zwl_none for a kind without a body
  uint16_t minlen_zelvoadmkind;           // admin-message bytes at least: header and body
  uint8_t valid_zelvoadmkind;             // the kind exists
  uint8_t rgnonly_zelvoadmkind;           // only region ports take it
  zelvoadmfn handler_zelvoadmkind;        // null: the kind is dropped after its checks
};

namespace zelvoadm_detail {
constexpr zelvoadmkind kind(const char *name, const zelvowlayout &body, zelvoadmfn fn,
                            uint8_t rgnonly = 0) {
  return {name, &body, static_cast<uint16_t>(ZELVOW_ADMHDR + body.size), 1, rgnonly, fn};
}
}  // namespace zelvoadm_detail

inline constexpr std::array<zelvoadmkind, ZELVOMADM_MAXKIND + 1> zelvo_admkinds = [] {
  using zelvoadm_detail::kind;
  std::array<zelvoadmkind, ZELVOMADM_MAXKIND + 1> t{};
  for (zelvoadmkind &k : t)
    k = {"invalid", &zwl_none, static_cast<uint16_t>(ZELVOW_ADMHDR), 0, 0, nullptr};
  t[ZELVOMADM_CON] = kind("zelvomcon", zwl_zelvomcon,
                          [](const zelvoadmin &m) { zelvodocon(m.ctx, m.from); });
  t[ZELVOMADM_CNC] = kind("zelvomcnc", zwl_zelvomcnc,
                          [](const zelvoadmin &m) { zelvodoclose(m.err, m.ctx, m.from); });
  t[ZELVOMADM_CNI] = kind("zelvomcni", zwl_zelvomcni,
                          [](const zelvoadmin &m) { zelvodoinvalcon(m.err, m.ctx, m.from); });
  t[ZELVOMADM_DCTX] = kind("zelvomdctx", zwl_zelvomdctx,
                           [](const zelvoadmin &m) { zelvododumpctx(m.err, m.ctx); });
  t[ZELVOMADM_POST] = kind("zelvompost", zwl_zelvompost,
                           [](const zelvoadmin &m) { zelvodopost(m.err, m.ctx, m.from, 0); });
  t[ZELVOMADM_RPLY] = kind("zelvomrply", zwl_zelvomrply,
                           [](const zelvoadmin &m) { zelvodopreply(m.err, m.ctx, m.from); });
  t[ZELVOMADM_ACNC] = kind("zelvomacnc", zwl_zelvomacnc,
                           [](const zelvoadmin &m) { zelvodoaclose(m.err, m.ctx, m.from); });
  t[ZELVOMADM_ACK] = kind("zelvomack", zwl_zelvomack, [](const zelvoadmin &m) {
    zelvodoackmsg(m.err, m.ctx, m.port, m.from);
  });
  t[ZELVOMADM_APT] = kind("zelvomapt", zwl_zelvomapt,
                          [](const zelvoadmin &m) { zelvodoaccept(m.err, m.ctx, m.from); });
  t[ZELVOMADM_ACNI] = kind("zelvomacni", zwl_zelvomacni,
                           [](const zelvoadmin &m) { zelvodoainvalcon(m.err, m.ctx, m.from); });
  t[ZELVOMADM_CNR] = kind("zelvomcnr", zwl_zelvomcnr,
                          [](const zelvoadmin &m) { zelvodoaconref(m.err, m.ctx, m.from); });
  t[ZELVOMADM_CD] = kind("zelvomcd", zwl_zelvomcd,
                         [](const zelvoadmin &m) { zelvodoconclosed(m.ctx, m.from); });
  t[ZELVOMADM_PTI] = kind("zelvompti", zwl_zelvompti,
                          [](const zelvoadmin &m) { zelvodoportinval(m.err, m.ctx, m.from); });
  t[ZELVOMADM_QRY] = kind("zelvomqry", zwl_zelvomqry,
                          [](const zelvoadmin &m) { zelvodopquery(m.err, m.ctx, m.from); });
  t[ZELVOMADM_SCHG] = kind("zelvomschg", zwl_zelvomschg,
                           [](const zelvoadmin &m) { zelvodoifstatcng(m.err, m.ctx, m.from); });
  t[ZELVOMADM_HB] = kind("zelvomhb", zwl_zelvomhb, [](const zelvoadmin &m) {
    zelvodoheartbeat(m.err, m.ctx, m.port, m.from);
  });
  t[ZELVOMADM_DMSG] = kind("zelvomdmsg", zwl_zelvomdmsg,
                           [](const zelvoadmin &m) { zelvododumpmsg(m.err, m.ctx); });
  t[ZELVOMADM_CQRY] = kind("zelvomcqry", zwl_zelvomcqry,
                           [](const zelvoadmin &m) { zelvodocqry(m.err, m.ctx, m.from); });
  t[ZELVOMADM_CRESP] = kind("zelvomcresp", zwl_zelvomcresp,
                            [](const zelvoadmin &m) { zelvodocresp(m.err, m.ctx, m.from); });
  t[ZELVOMADM_HBR] = kind("zelvomhbr", zwl_zelvomhbr, [](const zelvoadmin &m) {
    zelvodoheartbeatresp(m.err, m.ctx, m.port, m.from);
  });
  // Region ports take these two; their dispatch is the region side's.
  t[ZELVOMADM_RDMAQRY] = kind("zelvordmaqry", zwl_zelvordmaqry, nullptr, 1);
  t[ZELVOMADM_RDMARESP] = kind("zelvordmaresp", zwl_zelvordmaresp,
                               [](const zelvoadmin &m) { zelvodordmaresp(m.err, m.ctx, m.from); });
  t[ZELVOMADM_CONU] = kind("zelvomconu", zwl_zelvomconu,
                           [](const zelvoadmin &m) { zelvodocon(m.ctx, m.from); });
  t[ZELVOMADM_CONR] = kind("zelvomconr", zwl_zelvomconr, nullptr, 1);
  t[ZELVOMADM_APTU] = kind("zelvomaptu", zwl_zelvomaptu,
                           [](const zelvoadmin &m) { zelvodoaccept(m.err, m.ctx, m.from); });
  t[ZELVOMADM_APTR] = kind("zelvomaptr", zwl_zelvomaptr, [](const zelvoadmin &m) {
    zelvo_do_rdma_accept(m.err, m.ctx, m.from);
  });
  t[ZELVOMADM_CPNG] = kind("zelvomcpng", zwl_zelvomcpng,
                           [](const zelvoadmin &m) { zelvo_do_keep_alive(m.ctx, m.from); });
  return t;
}();

// Every kind with a layout is a kind of the table, and the other way round.
static_assert([] {
  for (uint32_t k = 0; k <= ZELVOMADM_MAXKIND; k++)
    if ((zelvo_admkinds[k].valid_zelvoadmkind != 0) != (zelvow_admbody[k]->size != 0))
      return false;
  return true;
}());
static_assert(zelvo_admkinds[ZELVOMADM_CON].minlen_zelvoadmkind == 16 + 208);
static_assert(zelvo_admkinds[ZELVOMADM_RDMAQRY].rgnonly_zelvoadmkind != 0 &&
              zelvo_admkinds[ZELVOMADM_CONR].rgnonly_zelvoadmkind != 0);

// The entry of a kind, or null for a kind above 32.
inline const zelvoadmkind *zelvo_admkind(uint32_t kind) {
  return kind <= ZELVOMADM_MAXKIND ? &zelvo_admkinds[kind] : nullptr;
}
// True when the admin port takes the kind.
inline bool zelvo_admkind_valid(uint32_t kind) {
  const zelvoadmkind *k = zelvo_admkind(kind);
  return k != nullptr && k->valid_zelvoadmkind && !k->rgnonly_zelvoadmkind;
}
// Body bytes of an admin kind (host order), 0 for a kind without a body.
inline uint32_t zelvo_admbody_size(uint32_t kind) {
  const zelvoadmkind *k = zelvo_admkind(kind);
  return k != nullptr ? k->body_zelvoadmkind->size : 0;
}
