// Connection statistics record (table 12): client memory the client passes
// with a connect, or the context's internal record. Its layout is part of
// the client interface.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zelvo.h"

// Fixes the byte layout of a record that library and client both access, holding identity, times,
// peer addresses and counters for one connection. It has no methods, so code that holds a pointer
// to the record reads and writes the fields directly. The gap arrays spell out the padding that
// 64-bit alignment needs, and the assertions after the struct stop the build when a checked field
// moves.
struct zelvocstat {
  void *cnh_zelvocstat;
  uint8_t key_zelvocstat[16];
  uint32_t pid_zelvocstat;
  // Fills bytes 28 to 31 so that the next 64-bit field starts at 32, a multiple of 8.
  uint8_t gap28_zelvocstat[4];
  uint64_t stime_zelvocstat;
  uint64_t etime_zelvocstat;
  uint64_t ctime_zelvocstat;
  uint32_t sconno_zelvocstat;
  uint32_t aconno_zelvocstat;
  // Four slots of 16 bytes each: the longest dotted IPv4 text has 15 characters and leaves one
  // byte for its NUL.
  char rem_ip_zelvocstat[4][16];      // dotted text of the peer's addresses
  uint16_t rem_port_zelvocstat[4];    // host byte order
  uint32_t rem_pid_zelvocstat;
  // "PENDING" and its NUL fill all 8 bytes, so a longer state text would not fit.
  char state_zelvocstat[8];           // "PENDING", "OPEN", "CLOSED"
  uint32_t lptno_zelvocstat;
  uint32_t duplex_accono_zelvocstat;
  uint32_t ptno_zelvocstat;
  uint32_t errt_zelvocstat;
  uint8_t gap164_zelvocstat[4];
  uint64_t sends_zelvocstat;
  uint64_t retrans_zelvocstat;
  uint64_t pgy_ack_zelvocstat;
  uint64_t num_suc_zelvocstat;
  // These two counters are 16 bits wide and wrap to 0 after 65535, unlike the 64-bit one before
  // them.
  uint16_t num_fail_zelvocstat;
  uint16_t num_cncl_zelvocstat;
  uint8_t gap204_zelvocstat[4];
  uint64_t bytes_sent_zelvocstat;
  uint64_t bytes_trans_zelvocstat;
  uint32_t tot_credits_zelvocstat;
  uint32_t xmit_q_zelvocstat;
  uint32_t xmit_q_hwm_zelvocstat;
  uint16_t on_wire_zelvocstat;
  uint16_t last_ack_zelvocstat;
  uint64_t ach_zelvocstat;
  uint8_t rkey_zelvocstat[16];
  uint64_t atime_zelvocstat;
  uint32_t dplx_sconno_zelvocstat;
  uint8_t gap276_zelvocstat[4];
  uint64_t msgtot_zelvocstat;
  uint64_t lastts_zelvocstat;
  uint64_t retry_zelvocstat;
  uint32_t as_zelvocstat;
  uint32_t bs_zelvocstat;
  uint32_t or_zelvocstat;
  uint32_t backs_zelvocstat;
  uint32_t lbacks_zelvocstat;
  uint8_t gap324_zelvocstat[4];
  uint64_t acks_zelvocstat;
  uint32_t drop_lowseq_zelvocstat;
  uint32_t drop_highseq_zelvocstat;
};
// A client reserves memory by this constant, so a new field must fit in a gap or change the
// interface.
static_assert(sizeof(zelvocstat) == ZELVO_CONSTAT_SIZE);
// Holds with 8-byte pointers: 8 for the pointer plus 16 for the key gives 24.
static_assert(offsetof(zelvocstat, pid_zelvocstat) == 24);
static_assert(offsetof(zelvocstat, stime_zelvocstat) == 32);
static_assert(offsetof(zelvocstat, sconno_zelvocstat) == 56);
static_assert(offsetof(zelvocstat, rem_ip_zelvocstat) == 64);
static_assert(offsetof(zelvocstat, rem_port_zelvocstat) == 128);
static_assert(offsetof(zelvocstat, rem_pid_zelvocstat) == 136);
static_assert(offsetof(zelvocstat, state_zelvocstat) == 140);
static_assert(offsetof(zelvocstat, lptno_zelvocstat) == 148);
static_assert(offsetof(zelvocstat, ptno_zelvocstat) == 156);
static_assert(offsetof(zelvocstat, errt_zelvocstat) == 160);
// Not every field is checked: swapping two neighbours of equal width between checked offsets, such
// as the two after this one, would still compile.
static_assert(offsetof(zelvocstat, sends_zelvocstat) == 168);
static_assert(offsetof(zelvocstat, num_fail_zelvocstat) == 200);
static_assert(offsetof(zelvocstat, bytes_sent_zelvocstat) == 208);
static_assert(offsetof(zelvocstat, tot_credits_zelvocstat) == 224);
static_assert(offsetof(zelvocstat, on_wire_zelvocstat) == 236);
static_assert(offsetof(zelvocstat, ach_zelvocstat) == 240);
static_assert(offsetof(zelvocstat, rkey_zelvocstat) == 248);
static_assert(offsetof(zelvocstat, atime_zelvocstat) == 264);
static_assert(offsetof(zelvocstat, dplx_sconno_zelvocstat) == 272);
static_assert(offsetof(zelvocstat, msgtot_zelvocstat) == 280);
static_assert(offsetof(zelvocstat, as_zelvocstat) == 304);
static_assert(offsetof(zelvocstat, lbacks_zelvocstat) == 320);
static_assert(offsetof(zelvocstat, acks_zelvocstat) == 328);
// The last field ends at 340 + 4 = 344, a multiple of 8, so no hidden tail padding follows.
static_assert(offsetof(zelvocstat, drop_highseq_zelvocstat) == 340);
