// Context statistics record (table 10): client memory the client passes at
// creation, or the context's own scratch record. Its layout is part of the
// client interface.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zelvo.h"

// Fixes the byte layout of the counters kept for a whole context, in memory that library and
// client both access. Code that holds a pointer to the record updates the fields in place; the
// deferred-trace buffer, for example, counts lost lines here and clears that count on replay. When
// the context has no record set, that code falls back to the context's built-in one, so counting
// needs no null check at each use. The assertions after the struct pin the offsets.
struct zelvomstat {
  void *ctxptr_zelvomstat;
  uint8_t ctx_zelvomstat[16];
  uint32_t ospid_zelvomstat;
  // Occupies bytes 28 to 31, which puts the following 64-bit counters on a multiple of 8.
  uint8_t gap32_zelvomstat[4];
  uint64_t proto_opsx_zelvomstat;
  uint64_t proto_bytesx_zelvomstat;
  uint64_t proto_opsr_zelvomstat;
  uint64_t proto_bytesr_zelvomstat;
  uint64_t sends_zelvomstat;
  uint64_t bytes_sent_zelvomstat;
  uint64_t bytes_rcv_zelvomstat;
  uint64_t rx_zelvomstat;
  // Eleven 32-bit counters start here at offset 96 and end at 96 + 44 = 140, where the twelve
  // received ones begin. The two runs do not list the same kinds in the same order, so one index
  // cannot serve both.
  uint32_t snt_con_msg_zelvomstat;
  uint32_t snt_cni_msg_zelvomstat;
  uint32_t snt_cona_msg_zelvomstat;
  uint32_t snt_dctx_msg_zelvomstat;
  uint32_t snt_dmsg_msg_zelvomstat;
  uint32_t snt_acnc_msg_zelvomstat;
  uint32_t snt_acpt_msg_zelvomstat;
  uint32_t snt_acni_msg_zelvomstat;
  uint32_t snt_cnr_msg_zelvomstat;
  uint32_t snt_cnc_msg_zelvomstat;
  uint32_t snt_pti_msg_zelvomstat;
  uint32_t rcv_con_msg_zelvomstat;
  uint32_t rcv_conr_msg_zelvomstat;
  uint32_t rcv_cni_msg_zelvomstat;
  uint32_t rcv_cona_msg_zelvomstat;
  uint32_t rcv_dctx_msg_zelvomstat;
  uint32_t rcv_dmsg_msg_zelvomstat;
  uint32_t rcv_acnc_msg_zelvomstat;
  uint32_t rcv_acpt_msg_zelvomstat;
  uint32_t rcv_acni_msg_zelvomstat;
  uint32_t rcv_cnr_msg_zelvomstat;
  uint32_t rcv_mcnc_msg_zelvomstat;
  uint32_t rcv_pti_msg_zelvomstat;
  uint32_t maps_zelvomstat;
  uint32_t unmaps_zelvomstat;
  // Fills bytes 196 to 199, because the 32-bit run before it ends on an odd multiple of 4.
  uint8_t gap200_zelvomstat[4];
  uint64_t pr_zelvomstat;
  uint64_t unpr_zelvomstat;
  uint64_t upds_zelvomstat;
  uint32_t bad_upds_zelvomstat;
  uint32_t drop_upds_zelvomstat;
  uint64_t twaitcalled_zelvomstat;
  uint64_t twaitblocked_zelvomstat;
  uint64_t twait_rcv_zelvomstat;
  uint64_t twait_accept_zelvomstat;
  uint64_t twait_noacpt_zelvomstat;
  // Raised for each line the deferred-trace buffer cannot store, and set back to 0 by the replay
  // after it has reported the number. It is therefore a count since the last replay, not a
  // lifetime total.
  uint64_t lost_traces_zelvomstat;
  uint32_t fastreaps_zelvomstat;      // counted and reset by the wait driver
  uint8_t gap284_zelvomstat[4];
  uint64_t pings_zelvomstat;          // counted by the connection ping
  // Wider than alignment needs: it holds bytes 296 to 327 in place, and shrinking it would move
  // every field after it.
  uint8_t gap296_zelvomstat[32];
  uint32_t rpc_mcpy_ospid_zelvomstat;
  uint32_t rpc_mcpy_fsz_zelvomstat;
  uint64_t rpc_mcpy_tfrags_zelvomstat;
  uint64_t rpc_mcpy_tf_retrans_zelvomstat;
  uint64_t rpc_mcpy_tbytes_zelvomstat;
  uint64_t rpc_mcpy_tb_retrans_zelvomstat;
  uint64_t rdma_key_failures_zelvomstat;
  uint64_t rdma_bytes_pushed_zelvomstat;
  uint64_t rdma_bytes_pulled_zelvomstat;
  uint64_t rdma_failed_to_bcopy_zelvomstat;
  uint64_t rdma_failed_ops_zelvomstat;
  uint64_t rdma_flushed_ops_zelvomstat;
  uint64_t rdma_cancelled_ops_zelvomstat;
  uint64_t rdma_osd_cncled_ops_zelvomstat;
  uint64_t rdma_no_key_ms_zelvomstat;
  uint32_t rdma_keys_alloced_zelvomstat;
  uint32_t dupmupdrcvd_zelvomstat;    // duplicate region updates received
};
static_assert(sizeof(zelvomstat) == ZELVO_CTXSTAT_SIZE);
static_assert(offsetof(zelvomstat, ospid_zelvomstat) == 24);
static_assert(offsetof(zelvomstat, snt_con_msg_zelvomstat) == 96);
// Follows from the message counters: 96 + (11 + 12) * 4 = 188, so adding one message kind breaks
// the build here.
static_assert(offsetof(zelvomstat, maps_zelvomstat) == 188);
static_assert(offsetof(zelvomstat, unmaps_zelvomstat) == 192);
static_assert(offsetof(zelvomstat, pr_zelvomstat) == 200);
static_assert(offsetof(zelvomstat, unpr_zelvomstat) == 208);
static_assert(offsetof(zelvomstat, lost_traces_zelvomstat) == 272);
static_assert(offsetof(zelvomstat, fastreaps_zelvomstat) == 280);
static_assert(offsetof(zelvomstat, pings_zelvomstat) == 288);
// Guards the 32-byte gap: 288 + 8 + 32 = 328.
static_assert(offsetof(zelvomstat, rpc_mcpy_ospid_zelvomstat) == 328);
static_assert(offsetof(zelvomstat, rdma_keys_alloced_zelvomstat) == 440);
// Being last, this field ends at 444 + 4 = 448, which the size assertion requires to equal the
// client's constant.
static_assert(offsetof(zelvomstat, dupmupdrcvd_zelvomstat) == 444);

// The default statistics record shared by context, ports and connections
// when the client gives none: as large as the largest of those records.
inline constexpr std::size_t ZELVO_DEFSTAT_SIZE = ZELVO_CTXSTAT_SIZE;
