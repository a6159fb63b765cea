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

// Handles the RDS control messages of a received message: RDMA status goes
// to the OS context's completion pair, congestion updates are ignored.
// Returns the number of RDS-level control messages.
uint32_t sszelvo_docmsg(szelvoctx *osctx, szelvot *port, const struct msghdr *msg);

// Completion codes handed to the RDMA completion pair.
uint32_t szelvo_rdma_status_code(int32_t rds_status);
