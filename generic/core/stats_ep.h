// Endpoint statistics record (table 17): client memory registered per
// peer endpoint id, or the context's default record. Windows of
// connections to the endpoint count into it through a plain pointer. Its
// layout is part of the client interface.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zelvo.h"
#include "core/window_rec.h"

struct zelvoepstat {
  uint64_t bytes_trans_zelvoepstat;
  uint64_t bytes_retrans_zelvoepstat;
  uint64_t bytes_rcvd_zelvoepstat;
  uint64_t bytes_dropped_zelvoepstat;
  uint64_t rdma_dropped_zelvoepstat;
  uint64_t rdma_retry_latency_zelvoepstat;
  uint64_t rdma_rd_latency_zelvoepstat;
  uint64_t rdma_rd_ops_zelvoepstat;
  uint64_t rdma_wr_latency_zelvoepstat;
  uint64_t rdma_wr_ops_zelvoepstat;
};
static_assert(sizeof(zelvoepstat) == ZELVO_EPSTAT_SIZE);
// The windows count into the record by column number.
#define ZELVO_ESTAT_AT(f, col) static_assert(offsetof(zelvoepstat, f##_zelvoepstat) == (col) * 8)
ZELVO_ESTAT_AT(bytes_trans, ZELVO_ESTAT_BYTES_TRANS);
ZELVO_ESTAT_AT(bytes_retrans, ZELVO_ESTAT_BYTES_RETRANS);
ZELVO_ESTAT_AT(bytes_rcvd, ZELVO_ESTAT_BYTES_RCVD);
ZELVO_ESTAT_AT(bytes_dropped, ZELVO_ESTAT_BYTES_DROPPED);
ZELVO_ESTAT_AT(rdma_dropped, ZELVO_ESTAT_RDMA_DROPPED);
ZELVO_ESTAT_AT(rdma_retry_latency, ZELVO_ESTAT_RDMA_RETRY_LAT);
ZELVO_ESTAT_AT(rdma_rd_latency, ZELVO_ESTAT_RDMA_RD_LAT);
ZELVO_ESTAT_AT(rdma_rd_ops, ZELVO_ESTAT_RDMA_RD_OPS);
ZELVO_ESTAT_AT(rdma_wr_latency, ZELVO_ESTAT_RDMA_WR_LAT);
ZELVO_ESTAT_AT(rdma_wr_ops, ZELVO_ESTAT_RDMA_WR_OPS);
static_assert(sizeof(zelvoepstat) == ZELVO_ESTAT_COLUMNS * 8);
#undef ZELVO_ESTAT_AT
