// The context's message-transfer state: request queues, timers, external
// descriptors and the timed-wait alarm.
#pragma once

#include <cstdint>

#include "api/zelvoq.h"
#include "szelvopoll.h"

struct zelvoctxxfer {
  szelvoq complq_zelvoctx;          // completion list
  szelvoq sendq_zelvoctx;
  szelvoq xmitq_zelvoctx;
  szelvoq ackq_zelvoctx;
  szelvoq iscq_zelvoctx;            // interface-status requests
  uint64_t rqserial_zelvoctx;       // request counter
  uint64_t rounds_zelvoctx;         // completed wait rounds
  uint64_t xdeadline_zelvoctx;      // transfer-layer deadline
  uint64_t lastwait_zelvoctx;       // last-wait time
  void *extfds_zelvoctx;            // external-descriptor table
  uint32_t nextfds_zelvoctx;
  uint32_t alarm_registered_zelvoctx;
  szelvoalarm alarm_zelvoctx;       // timed-wait alarm record
};
inline constexpr unsigned ZELVO_XFER_ROOM = 768;
static_assert(sizeof(zelvoctxxfer) <= ZELVO_XFER_ROOM);
