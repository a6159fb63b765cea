// Endpoint statistics record (table 17): client memory registered per
// peer endpoint id, or the context's default record. Windows of
// connections to the endpoint count into it through a plain pointer. Its
// layout is part of the client interface.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zelvo.h"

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
