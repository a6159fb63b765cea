// Datagram receive: every datagram arrives through szelvo_rcvmsg, with the
// RDS control messages (RDMA completions) that come with it.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstdint>

#include "osd/osctx.h"
#include "osd/osport.h"
#include "zelvo.h"

// Receive flags.
enum : uint32_t {
  SZELVO_RCV_PEEK = 0x1,     // the datagram stays queued
  SZELVO_RCV_PEEKCMSG = 0x2, // also: on RDS the length is the count of control messages
};

// Receives one datagram into n buffers: SZELVO_SUCC, SFAIL (err filled) or
// SRETRY. src (null: not wanted) gets the sender's address and port; len
// (null: not wanted) the datagram's real size, which may exceed the buffers.
int szelvo_rcvmsg(zelvooserr *err, szelvoctx *osctx, szelvot *port, szelvoptid *src,
                  const struct iovec *iov, uint32_t n, uint32_t sflags, int64_t *len);
int sszelvo_rcvmsg(zelvooserr *err, szelvoctx *osctx, szelvot *port, szelvoptid *src,
                   const struct iovec *iov, uint32_t n, uint32_t sflags, int64_t *len);

// Batched receive. A drain allows its next reads to take up to n datagrams
// of the socket in one call (n of 0 or 1: one datagram a call; the drain
// sets it back to 0 when it is done). The first datagram goes where the
// read asked for it; the others wait in the context's stage and are served
// in their order, before anything newer, by the next reads of that socket.
// A read that took fewer datagrams than it could found its socket empty:
// the socket's READ flag is cleared with the last datagram of that read,
// so no further read has to find that out.
inline void szelvo_rcv_batch(szelvoctx *osctx, uint32_t n) {
  osctx->lx_szelvoctx.rcvbatch_sszelvoctx = n;
}
// 1 when datagrams of the socket rec wait in the stage.
int szelvo_rcv_staged(const szelvoctx *osctx, const sszelvosock *rec);
// Forgets the staged datagrams of socket fd (about to be closed). Staged
// datagrams belong to the descriptor, so a socket record that is copied
// keeps them.
void szelvo_rcv_unstage(szelvoctx *osctx, int32_t fd);
// Frees the stage (context reset).
void szelvo_rcv_stage_free(szelvoctx *osctx);

// Handles the RDS control messages of a received message: RDMA status goes
// to the OS context's completion pair, congestion updates are ignored.
// Returns the number of RDS-level control messages.
uint32_t sszelvo_docmsg(szelvoctx *osctx, szelvot *port, const struct msghdr *msg);

// Completion codes handed to the RDMA completion pair.
uint32_t szelvo_rdma_status_code(int32_t rds_status);
