// The context's message-transfer state: request queues, timers, external
// descriptors and the timed-wait alarm.
#pragma once

#include <cstdint>

#include "osd/queue.h"
#include "osd/poll.h"

// Toss record of one packet type: how many datagrams of the type were
// tossed and the throttle of their log lines.
struct zelvotossrec {
  uint64_t count_zelvotossrec;      // tossed so far, never reset
  uint64_t last_zelvotossrec;       // time of the latest toss, ms
  uint64_t next_zelvotossrec;       // threshold that grants the next burst
  uint32_t burst_zelvotossrec;      // lines granted at each threshold
  uint32_t budget_zelvotossrec;     // lines still granted
  uint64_t deadline_zelvotossrec;   // after it the next toss is logged anyway
  uint64_t interval_zelvotossrec;   // ms
  uint8_t shift_zelvotossrec;       // the threshold moves left by it
};
inline constexpr unsigned ZELVO_TOSS_TYPES = 3;   // 1 admin, 2 data, 3 post

struct zelvoefd;
// One entry of the wait-history ring.
struct zelvowhent {
  uint8_t kind_zelvowhent;          // 1 a client wait, 2 an alarm pass
  uint8_t rc_zelvowhent;            // the wait result
  uint16_t fastreaps_zelvowhent;    // fast reaps before this wait
  uint32_t wtime_zelvowhent;        // ms spent in the pass
  uint32_t gap_zelvowhent;          // ms since the end of the previous client wait
};
static_assert(sizeof(zelvowhent) == 12);
inline constexpr uint32_t ZELVO_WHIST_ENTRIES = 16;
inline constexpr uint64_t ZELVO_KEEPALIVE_MS = 600000;
// Wake word efdwake_zelvoctx: the next wait returns at once with a post.
inline constexpr uint32_t ZELVO_EFDWAKE_POST = 0x1;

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
  szelvoextfd **efdpt_zelvoctx;     // external descriptors: the active list the poll reads
  uint32_t nextfds_zelvoctx;        // and how many it holds
  uint32_t alarm_registered_zelvoctx;
  szelvoalarm alarm_zelvoctx;       // timed-wait alarm record
  uint64_t now_zelvoctx;            // the context clock as last read, ms
  uint64_t sndtries_zelvoctx;       // send attempts
  uint32_t pathchk_zelvoctx;        // the datagram being sent or handled is path-checked
  uint32_t tmocnt_zelvoctx;         // wait timeouts since the last completion
  uint64_t nselect_zelvoctx;        // polls made
  uint64_t defestat_zelvoctx[10];   // default endpoint statistics record
  szelvoq replyq_zelvoctx;          // connections with replies to send
  uint64_t roundtm_zelvoctx;        // time the wait loop last completed a round
  uint64_t nopathruns_zelvoctx;     // no-path check passes
  // External descriptors: the table (library memory, made at the first
  // registration), its size and the wake word (bit 0: the next wait
  // returns at once with a post).
  zelvoefd *efdarr_zelvoctx;
  uint32_t maxefd_zelvoctx;
  uint32_t efdwake_zelvoctx;
  // Posts: the microsecond time the wait loop last began to poll (taken
  // only while post timing is on).
  uint64_t pollus_zelvoctx;
  zelvotossrec toss_zelvoctx[ZELVO_TOSS_TYPES];  // by packet type less 1
  // Library memory owned by the context, made when first needed and freed
  // by deletion.
  void *whist_zelvoctx;             // extended wait history (whistst)
  // Wait history: the ring of the latest waits and the extended history.
  uint32_t whidx_zelvoctx;          // entries written (never reset)
  zelvowhent whring_zelvoctx[ZELVO_WHIST_ENTRIES];
  uint32_t twbusy_zelvoctx;         // consecutive alarms that found a call in progress
  // The accept-number bucket at which a reaping pass that ran out of time
  // goes on; 0 when none is outstanding.
  uint32_t reapcut_zelvoctx;
  // Wait-loop timers, ms of the context clock.
  uint64_t nextifchk_zelvoctx;      // next interface check
  uint64_t lastpq_zelvoctx;         // last peer port-id query
  uint64_t lastearly_zelvoctx;      // last early-notification check (0: none yet)
  uint64_t kanext_zelvoctx;         // next keep-alive (every ZELVO_KEEPALIVE_MS once enabled)
  uint32_t roundno_zelvoctx;        // round counter (twice per round)
  uint32_t clround_zelvoctx;        // the round counter as a client call last left it
  uint32_t ptimes_zelvoctx[4];      // user and system ticks before a pass, then at the wait's end
  uint32_t flags1sv_zelvoctx;       // flags1 as creation left it; every client wait restores it
  uint32_t ptnoctr_zelvoctx;        // port-number counter (only grows, skipping 0)
  // The context clk as the latest wait round took it (with that round's
  // time, ms) and as the current wait call found it at its entry.
  uint64_t loopc_zelvoctx;
  uint64_t loopts_zelvoctx;
  uint64_t enterw_zelvoctx;
  // The kept poll set: rebuilt only when the generation moved (every change
  // of ports, sockets, external descriptors and interests bumps it) or the
  // round's interests differ from those it was built for.
  uint64_t pollgen_zelvoctx;        // poll-set generation
  uint64_t psgen_zelvoctx;          // the generation the kept set was built at
  void *psarr_zelvoctx;             // its array while the context has no port array
  uint32_t psn_zelvoctx;            // sockets in the kept set
  uint32_t pskey_zelvoctx;          // interests it was built for; 0: no kept set
  uint32_t psadm_zelvoctx[3];       // admin sockets' first and end, end of the input-only ones
};
inline constexpr unsigned ZELVO_XFER_ROOM = 896;
static_assert(sizeof(zelvoctxxfer) <= ZELVO_XFER_ROOM);
