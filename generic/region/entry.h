// What the entry points and context creation and deletion call of the
// region side: map, prepare and unmap, memory copies and RPCs, the
// immediate data of a request, the region-update requests of an update
// handle, the RDMA completion callback and port, and the region state and
// RPC records set up and freed with the context. api stands above region,
// so this include runs down.
#pragma once

#include <cstdint>

#include "zelvo.h"
#include "osd/osport.h"
#include "core/copy_handles.h"
#include "core/region.h"

struct zelvoctx;
struct zelvocnh;
struct zelvorbd;
struct zelvorpc;
struct szelvot;

// Maps a region; *base 0 lets the library allocate the memory. 1, or 2
// with err filled.
int zelvoimmap(zelvooserr *err, zelvoctx *ctx, zelvorgn *rgn, uint64_t *base, uint64_t size,
               uint32_t flags);
// Unmaps a mapped region; every buffer prepared in it is unprepared. 1,
// or 2 ("bad rgn") for a record that is not mapped.
int zelvoiunmap(zelvooserr *err, zelvoctx *ctx, zelvorgn *rgn, uint32_t word);
// True when rgn is the record in its slot of the slot table (mapped).
bool zelvo_rgn_mapped(const zelvoctx *ctx, const zelvorgn *rgn);

// Prepares a buffer of a mapped region and fills its buffer id: 1, 2, or
// 110 when the registration asks for a retry.
int zelvoimprp(zelvooserr *err, zelvoctx *ctx, zelvorgn *rgn, zelvobid *bid, zelvorqh *rqh,
               uint64_t addr, uint64_t len, void *a7, void *a8, uint32_t flags, zelvorpc *rpc,
               uint32_t zcopy, uint8_t read);
// Unprepares a buffer given by its descriptor or its buffer id; the armed
// request goes back through rqhp (a zelvorqh **), not completed. 1.
int zelvoimunpr(zelvooserr *err, zelvoctx *ctx, zelvorgn *rgn, zelvorbd *bd, zelvobid *bid,
                void *rqhp, uint32_t flags);
// The checks of the exported unprepare on a client's buffer id: the region
// whose prepared descriptor the bid names, or null with err filled.
zelvorgn *zelvo_munpr_region(zelvooserr *err, zelvoctx *ctx, const zelvobid *bid);

// Region state at context creation and deletion: ids, limits, buckets and
// rovers seeded; chunks, buckets, slot table, shared ports and the update
// handle table freed.
void zelvo_rgnstate_init(zelvoctx *ctx);
void zelvo_rgnstate_free(zelvoctx *ctx);

// Plain memory copy: 1 sent (or refused and queued), 2 refused or failed;
// imd holds imdlen bytes.
int zelvoimcpy(zelvooserr *err, zelvoctx *ctx, const void *imd, uint64_t imdlen, zelvobid *bid,
               uint32_t nbufs, const zelvosegv *bufv, zelvorqh *rqh, uint32_t flags);
// RPC memory copy of buf (len bytes) and imd (imdlen bytes) into the
// buffer a caller's bid names; the outcome is only in rqh. 1.
int zelvoirpc_mcpy(zelvoctx *ctx, zelvobid *bid, zelvorqh *rqh, void *buf, uint64_t len,
                   void *imd, uint64_t imdlen, uint32_t flags);
int zelvoivrpc(zelvoctx *ctx, zelvocnh *cnh, uint32_t nbufs, void *bufv, zelvorgn *rrgn,
               void *rbuf, uint64_t rlen, zelvorgn *wrgn, void *wbuf, uint64_t wlen, void *imd,
               uint32_t imdlen, zelvorqh *rqh, uint32_t flags);
int zelvoigetimd(zelvorqh *rqh, void *buf, uint64_t len);

// The memory-update handle a region-update request belongs to: true when
// it re-arms its returned region-update requests; appending a request at
// the tail of its request list.
bool zelvo_mupdh_rearms(const zelvomupdh *muh);
void zelvo_mupdh_append(zelvomupdh *muh, zelvorqh *rqh);
// Frees every memory-update handle at deletion.
void zelvo_free_mupdhs(zelvoctx *ctx);

// True while rqh is the request of an RPC in progress on cnh.
bool zelvorpc_rqh_busy(zelvocnh *cnh, const zelvorqh *rqh);
// Frees the released RPC records the context keeps (context deletion).
void zelvorpc_free_all(zelvoctx *ctx);
// The RDSMRDIAG summary of the region RPC diagnostics: emitted when its
// period is over, or at once when forced.
void zelvorpc_flush_stats(zelvoctx *ctx, uint32_t force);

// Deletes and frees the port record made for RDMA (context deletion and
// the unwinding of a failed creation); QoS entries naming it are cleared.
void zelvo_rdmapt_free(zelvooserr *err, zelvoctx *ctx);
// RDS RDMA completion: zelvo_rdma_done has the form of the OS layer's
// completion callback; its handle is the context and slot the request's
// zero-copy slot.
void zelvo_rdma_done(void *ctx, szelvot *port, uint64_t slot, uint32_t state, uint32_t spare);
