// The batched receive's stage: room for the datagrams one read takes
// beyond the first, of any socket, each marked with the socket it came
// from and its place in the order of arrival.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstdint>

#include "osd/osctx.h"
#include "osd/osport.h"
#include "osd/port.h"

// Datagrams one read takes at most beyond the first.
inline constexpr uint32_t SZELVO_STAGE_SLOTS = 7;
// Room of a slot: the largest datagram lo at MTU 65535 carries.
inline constexpr uint32_t SZELVO_STAGE_BUFSZ = 65536;

struct szelvostaged {
  int32_t fd_szelvostaged;                // the socket it came from; -1: free
  uint64_t seq_szelvostaged;              // order of arrival
  int64_t len_szelvostaged;               // the datagram's size
  uint32_t namelen_szelvostaged;
  uint32_t empty_szelvostaged;            // its read found the socket empty after it
  alignas(struct sockaddr_in6) uint8_t sa_szelvostaged[SZELVO_SOCKADDR_LEN];
};

struct szelvostage {
  uint32_t n_szelvostage;    // slots in use
  uint64_t seq_szelvostage;  // last order number given
  // The batched call's vector: entry 0 is the caller's, entry 1 + i reads
  // into slot i (set up once; a read resets only what the kernel writes).
  struct mmsghdr vec_szelvostage[1 + SZELVO_STAGE_SLOTS];
  struct iovec iov_szelvostage[SZELVO_STAGE_SLOTS];
  szelvostaged slot_szelvostage[SZELVO_STAGE_SLOTS];
  uint8_t buf_szelvostage[SZELVO_STAGE_SLOTS][SZELVO_STAGE_BUFSZ];
};

// The context's stage, made on first use (null when memory is short).
szelvostage *sszelvo_stage_get(szelvoctx *osctx);
// Slot of the oldest staged datagram of socket fd, or -1.
int sszelvo_stage_oldest(const szelvostage *st, int32_t fd);
// Copies slot k's datagram into iov[0..n) as far as they reach; returns its size.
int64_t sszelvo_stage_copy(const szelvostage *st, int k, const struct iovec *iov, uint32_t n);
void sszelvo_stage_release(szelvostage *st, int k);
