// Memory regions, RDMA, memory copy and RPC: the operations behind the
// region entry points and the services other subsystems call.
#pragma once

#include <cstdint>

#include "zelvo.h"

struct zelvoctx;

// A buffer descriptor, as far as the region entry points read it.
struct zelvobd {
  uint16_t locator_zelvobd;
  uint16_t rgnidx_zelvobd;          // index in the context's region slot table
};

int zelvoimmap(zelvooserr *err, zelvoctx *ctx, zelvorgn *rgn, void *a3, void *a4, uint32_t word);
int zelvoiunmap(zelvooserr *err, zelvoctx *ctx, zelvorgn *rgn, uint32_t word);
int zelvoimprp(zelvooserr *err, zelvoctx *ctx, zelvorgn *rgn, zelvobid *bid, void *a4, void *a5,
               void *a6, void *a7, void *a8, uint32_t flags, uint32_t z1, uint32_t z2,
               uint32_t z3);
int zelvoimunpr(zelvooserr *err, zelvoctx *ctx, zelvorgn *rgn, uint32_t z, zelvobid *bid,
                void *a3, uint32_t word);
zelvobd *zelvo_findbd_by_locator(zelvoctx *ctx, uint16_t locator, uint32_t one);
int zelvoimcpy(zelvooserr *err, zelvoctx *ctx, const void *imd, uint64_t imdlen, zelvobid *bid,
               uint32_t word, void *a5, void *a6, uint32_t flags);
int zelvoirpc_mcpy(zelvoctx *ctx, void *a1, zelvorqh *rqh, void *a3, void *a4, void *a5,
                   void *a6, uint32_t word);
int zelvoivrpc(zelvoctx *ctx, zelvocnh *cnh, uint32_t nbufs, void *bufv, zelvorgn *rrgn,
               void *rbuf, uint64_t rlen, zelvorgn *wrgn, void *wbuf, uint64_t wlen, void *imd,
               uint32_t imdlen, zelvorqh *rqh, uint32_t flags);
int zelvoigetimd(zelvorqh *rqh, void *buf, uint32_t len);

// The memory-update handle a region-update request belongs to.
struct zelvomupdh;
// True when the handle re-arms its returned region-update requests.
bool zelvo_mupdh_rearms(const zelvomupdh *muh);
// Appends a request at the tail of the handle's request list.
void zelvo_mupdh_append(zelvomupdh *muh, zelvorqh *rqh);

// Memory-copy argument block of zelvomcpyex.
struct zelvomcpyargs {
  void *imd_zelvomcpyargs;
  uint64_t imdlen_zelvomcpyargs;
  zelvobid *bid_zelvomcpyargs;
  uint32_t word_zelvomcpyargs;
  void *a5_zelvomcpyargs;
  void *a6_zelvomcpyargs;
  uint32_t flags_zelvomcpyargs;
};
int zelvomcpyex(zelvooserr *err, zelvoctx *ctx, zelvomcpyargs *args, void *spare);

inline constexpr uint32_t ZELVOUNRM = 0x4000000;
inline constexpr uint32_t ZELVO_ATTR_OLD_IMSZ = 32;
extern const uint8_t zelvo_imz[32];
