// RDS memory registration and RDMA: a buffer registered with an RDS socket
// gets a key that a peer names in an RDMA read or write through its own RDS
// socket; the completion comes back as a control message on a later receive
// (sszelvo_docmsg) and is handed to the generic layer here.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "osd/osctx.h"
#include "osd/osport.h"
#include "zelvo.h"

// RDS buffer descriptor, kept by the generic layer for every registered
// buffer.
enum : uint16_t {
  SRBD_READONLY = 0x1,  // the peer may only read the buffer
  SRBD_USEONCE = 0x2,   // the kernel frees the key after one RDMA
};
enum : uint16_t {
  SRBD_COMPLETED = 0x1,  // a use-once key has been consumed (set by the generic layer)
};
struct srbd {
  uint64_t va_srbd;
  uint32_t len_srbd;
  uint16_t flags_srbd;  // SRBD_READONLY, SRBD_USEONCE
  uint16_t state_srbd;  // SRBD_COMPLETED
  uint64_t key_srbd;    // 0 until registered; the kernel writes it
};
static_assert(sizeof(srbd) == 24);
static_assert(offsetof(srbd, len_srbd) == 8);
static_assert(offsetof(srbd, flags_srbd) == 12);
static_assert(offsetof(srbd, state_srbd) == 14);
static_assert(offsetof(srbd, key_srbd) == 16);
static_assert(std::is_trivially_copyable_v<srbd>, "client memory holds plain data only");

// One buffer of an RDMA: a local buffer or the peer's.
struct szelvordmabuf {
  uint64_t addr_szelvordmabuf;
  uint32_t len_szelvordmabuf;
  uint32_t pad_szelvordmabuf;
};
static_assert(sizeof(szelvordmabuf) == 16);
static_assert(offsetof(szelvordmabuf, len_szelvordmabuf) == 8);

// Options of szelvo_do_rdma.
enum : uint32_t {
  SZELVO_RDMA_FENCE = 0x1,   // after the RDMAs before it
  SZELVO_RDMA_SILENT = 0x2,  // do not interrupt the peer
  SZELVO_RDMA_NOTIFY = 0x4,  // report the completion
};
// Local buffers of one RDMA, at most.
inline constexpr uint32_t SZELVO_RDMA_MAXLOCAL = 16;

// Consecutive interrupted or out-of-memory registrations, over any number
// of calls, after which one more is a hard failure.
inline constexpr uint32_t SZELVO_MR_FAIL_LIMIT = 10;
// Registration attempts per call.
inline constexpr uint32_t SZELVO_MR_ATTEMPTS = 2;

// The Linux RDS interface as used here (host order throughout).
inline constexpr int SSZELVO_RDS_GET_MR = 2;
inline constexpr int SSZELVO_RDS_FREE_MR = 3;
inline constexpr int SSZELVO_RDS_CMSG_RDMA_ARGS = 1;
inline constexpr uint64_t SSZELVO_RDS_RDMA_READWRITE = 0x1;
inline constexpr uint64_t SSZELVO_RDS_RDMA_FENCE = 0x2;
inline constexpr uint64_t SSZELVO_RDS_RDMA_INVALIDATE = 0x4;
inline constexpr uint64_t SSZELVO_RDS_RDMA_USE_ONCE = 0x8;
inline constexpr uint64_t SSZELVO_RDS_RDMA_NOTIFY_ME = 0x20;
inline constexpr uint64_t SSZELVO_RDS_RDMA_SILENT = 0x40;

struct sszelvo_rds_iovec {
  uint64_t addr;
  uint64_t bytes;
};
struct sszelvo_rds_get_mr_args {
  sszelvo_rds_iovec vec;
  uint64_t cookie_addr;  // where the kernel stores the key
  uint64_t flags;
};
struct sszelvo_rds_free_mr_args {
  uint64_t cookie;
  uint64_t flags;
};
struct sszelvo_rds_rdma_args {
  uint64_t cookie;  // the peer's key
  sszelvo_rds_iovec remote_vec;
  uint64_t local_vec_addr;  // array of sszelvo_rds_iovec
  uint64_t nr_local;
  uint64_t flags;
  uint64_t user_token;
};
static_assert(sizeof(sszelvo_rds_iovec) == 16);
static_assert(sizeof(sszelvo_rds_get_mr_args) == 32);
static_assert(offsetof(sszelvo_rds_get_mr_args, cookie_addr) == 16);
static_assert(offsetof(sszelvo_rds_get_mr_args, flags) == 24);
static_assert(sizeof(sszelvo_rds_free_mr_args) == 16);
static_assert(sizeof(sszelvo_rds_rdma_args) == 56);
static_assert(offsetof(sszelvo_rds_rdma_args, remote_vec) == 8);
static_assert(offsetof(sszelvo_rds_rdma_args, local_vec_addr) == 24);
static_assert(offsetof(sszelvo_rds_rdma_args, nr_local) == 32);
static_assert(offsetof(sszelvo_rds_rdma_args, flags) == 40);
static_assert(offsetof(sszelvo_rds_rdma_args, user_token) == 48);
// The control message that carries the RDMA: header, then the arguments.
inline constexpr size_t SSZELVO_RDMA_CMSG_LEN = 72;

// The key flags the kernel is asked for.
uint64_t sszelvo_mr_flags(uint16_t flags);
// The RDMA flags of a transfer direction and options.
uint64_t sszelvo_rdma_flags(uint32_t write, uint32_t opts);

// Registers len bytes at va with the port's socket: 1 with the key in
// rbd->key_srbd and *key, 3 when the kernel cannot register now, 2 with err
// filled. *key is 0 unless the result is 1.
int szelvo_register_mem(zelvooserr *err, szelvoctx *osctx, srbd *rbd, uint64_t va, uint32_t len,
                        szelvot *port, uint64_t *key, uint16_t flags);
// The kernel request: fills the descriptor and makes at most two attempts.
int sszelvo_register_mem(zelvooserr *err, szelvoctx *osctx, srbd *rbd, uint64_t va, uint32_t len,
                         szelvot *port, uint16_t flags);

// Releases one key: the descriptor's, or without one the given key. 1, or 2
// with err filled when the port is not zero-copy capable or the kernel
// refused the release (the key may still be live). A consumed use-once key
// that the kernel no longer knows is released as far as anyone cares: 1.
int szelvo_unregister_mem(zelvooserr *err, szelvoctx *osctx, srbd *rbd, szelvot *port,
                          uint64_t key);
// Invalidates every key registered on the port's socket; results as above.
int szelvo_invalidate_keys(zelvooserr *err, szelvoctx *osctx, szelvot *port);
// The kernel request behind both.
int sszelvo_unregister_mem(zelvooserr *err, szelvoctx *osctx, srbd *rbd, szelvot *port,
                           uint32_t invalidate);

// One RDMA between the local buffers and the peer's buffer named by key,
// sent through port to dest (null: the port's own record) in a message that
// carries the data buffers: SZELVO_SUCC, SFAIL (err filled), SRETRY or
// SCONGESTED. More than SZELVO_RDMA_MAXLOCAL local buffers are refused.
int szelvo_do_rdma(zelvooserr *err, szelvoctx *osctx, szelvot *port, const szelvot *dest,
                   uint64_t key, const szelvordmabuf *lcl, uint32_t nlcl, const szelvordmabuf *peer,
                   const struct iovec *data, uint32_t ndata, uint32_t write, uint64_t token,
                   uint32_t opts);
// Builds the control message and sends it, without port bookkeeping.
int sszelvo_rdma(zelvooserr *err, szelvoctx *osctx, szelvot *port, const szelvot *dest,
                 uint64_t key, const szelvordmabuf *lcl, uint32_t nlcl, const szelvordmabuf *peer,
                 const struct iovec *data, uint32_t ndata, uint32_t write, uint64_t token,
                 uint32_t opts);

// One RDMA completion found by a receive on port: status is the completion
// code (szelvo_rdma_status_code), kstatus the kernel's status and type the
// control message's type. A completion without a token is only traced.
void szelvo_rdma_done(szelvoctx *osctx, szelvot *port, uint64_t token, uint32_t status,
                      int32_t kstatus, uint32_t type);
