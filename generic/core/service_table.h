// The services of the wait round: one table, in the order a pass runs
// them, with each service's step name, its phase and the wait-history
// event of its failure. The engine drives the table; the services are
// declared here and defined by the subsystem that owns the work
// (connections, transfer, regions, health), so the linker resolves the
// table and core includes no subsystem header. A new service is one entry
// here and one function in its subsystem.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "zelvo.h"
#include "core/whist_rec.h"

struct zelvoctx;

// A service does its work when it is due and lowers *next_due to the time
// it wants to run again (ms of the context clock), leaving it alone when it
// keeps no timer. It returns 1; 2 when it failed with err filled, which
// ends the pass with 2; or 4 when the client is to see a post, which ends
// the wait with 4 (an internal pass leaves the post to the client's next
// wait).
using zelvosvcfn = int (*)(zelvooserr *err, zelvoctx *ctx, uint64_t now, uint64_t *next_due);

// Phases of a pass, in the order they run.
enum : uint8_t {
  ZELVO_SVC_PASS = 0,    // once as a pass begins; a due time bounds the pass
  ZELVO_SVC_CHECK = 1,   // each round before the poll; a due time bounds the poll
  ZELVO_SVC_SERVE = 2,   // each round after the poll; a due time bounds the next poll
};

struct zelvowaitsvc {
  const char *step_zelvowaitsvc;    // the step's name
  uint8_t phase_zelvowaitsvc;
  uint32_t failev_zelvowaitsvc;     // wait-history event of a failure, 0 when it cannot fail
  zelvosvcfn service_zelvowaitsvc;
};

// Lowers *next_due to t.
inline void zelvo_svc_due(uint64_t *next_due, uint64_t t) {
  if (t < *next_due) *next_due = t;
}
// The poll bound while data waits to be sent or acknowledged, ms.
inline constexpr uint64_t ZELVO_SVC_DATA_MS = 16;

// ---- the services, in round order ----
// As a pass begins.
int zelvo_svc_reap(zelvooserr *err, zelvoctx *ctx, uint64_t now, uint64_t *next_due);       // conn
int zelvo_svc_keepalive(zelvooserr *err, zelvoctx *ctx, uint64_t now, uint64_t *next_due);  // conn
int zelvo_svc_ifcheck(zelvooserr *err, zelvoctx *ctx, uint64_t now, uint64_t *next_due);    // health
// Each round before the poll.
int zelvo_svc_hbexpire(zelvooserr *err, zelvoctx *ctx, uint64_t now, uint64_t *next_due);   // health
int zelvo_svc_earlynfy(zelvooserr *err, zelvoctx *ctx, uint64_t now, uint64_t *next_due);   // health
int zelvo_svc_nopath(zelvooserr *err, zelvoctx *ctx, uint64_t now, uint64_t *next_due);     // conn
int zelvo_svc_hbresp(zelvooserr *err, zelvoctx *ctx, uint64_t now, uint64_t *next_due);     // health
int zelvo_svc_mcpydue(zelvooserr *err, zelvoctx *ctx, uint64_t now, uint64_t *next_due);    // region
int zelvo_svc_senddue(zelvooserr *err, zelvoctx *ctx, uint64_t now, uint64_t *next_due);    // transfer
int zelvo_svc_condue(zelvooserr *err, zelvoctx *ctx, uint64_t now, uint64_t *next_due);     // conn
// Each round after the poll.
int zelvo_svc_extfd(zelvooserr *err, zelvoctx *ctx, uint64_t now, uint64_t *next_due);      // transfer
int zelvo_svc_admin(zelvooserr *err, zelvoctx *ctx, uint64_t now, uint64_t *next_due);      // conn
int zelvo_svc_post(zelvooserr *err, zelvoctx *ctx, uint64_t now, uint64_t *next_due);       // transfer
int zelvo_svc_rgnrecv(zelvooserr *err, zelvoctx *ctx, uint64_t now, uint64_t *next_due);    // transfer
int zelvo_svc_usrrecv(zelvooserr *err, zelvoctx *ctx, uint64_t now, uint64_t *next_due);    // transfer
int zelvo_svc_connect(zelvooserr *err, zelvoctx *ctx, uint64_t now, uint64_t *next_due);    // conn
int zelvo_svc_send(zelvooserr *err, zelvoctx *ctx, uint64_t now, uint64_t *next_due);       // transfer
int zelvo_svc_zcpy(zelvooserr *err, zelvoctx *ctx, uint64_t now, uint64_t *next_due);       // region
int zelvo_svc_mcpysend(zelvooserr *err, zelvoctx *ctx, uint64_t now, uint64_t *next_due);   // region

inline constexpr std::array<zelvowaitsvc, 19> zelvo_waitsvcs{{
    // Accept-handle reaping on its period, inside a client call.
    {"reap", ZELVO_SVC_PASS, 0, zelvo_svc_reap},
    // Keep-alive messages on connections that asked for them.
    {"keepalive", ZELVO_SVC_PASS, 0, zelvo_svc_keepalive},
    // The interface check on its period and the master's heart-beat round.
    {"ifcheck", ZELVO_SVC_PASS, 0, zelvo_svc_ifcheck},
    // The expiry of the heart beats this pass sent, once.
    {"hbexpire", ZELVO_SVC_CHECK, 0, zelvo_svc_hbexpire},
    // The master's early heart-beat-miss notification.
    {"earlynfy", ZELVO_SVC_CHECK, 0, zelvo_svc_earlynfy},
    // The no-path checks of RPC connections and the client's peer query.
    {"nopath", ZELVO_SVC_CHECK, 0, zelvo_svc_nopath},
    // The master's heart-beat response expiry.
    {"hbresp", ZELVO_SVC_CHECK, 0, zelvo_svc_hbresp},
    // Memory-copy handles with sends under way.
    {"mcpydue", ZELVO_SVC_CHECK, 0, zelvo_svc_mcpydue},
    // Acknowledgements due and connections with data to transmit.
    {"senddue", ZELVO_SVC_CHECK, 0, zelvo_svc_senddue},
    // Pending connects and their next retransmission.
    {"condue", ZELVO_SVC_CHECK, 0, zelvo_svc_condue},
    // Events of the client's external descriptors.
    {"extfd", ZELVO_SVC_SERVE, 0, zelvo_svc_extfd},
    // Admin messages on the admin sockets.
    {"admin", ZELVO_SVC_SERVE, ZELVO_WHEV_ADMFAIL, zelvo_svc_admin},
    // Posts on the post socket.
    {"post", ZELVO_SVC_SERVE, ZELVO_WHEV_POSTFAIL, zelvo_svc_post},
    // Data on the region ports.
    {"rgnrecv", ZELVO_SVC_SERVE, 0, zelvo_svc_rgnrecv},
    // Data on the user ports.
    {"usrrecv", ZELVO_SVC_SERVE, 0, zelvo_svc_usrrecv},
    // Connect retransmission.
    {"connect", ZELVO_SVC_SERVE, 0, zelvo_svc_connect},
    // Retransmissions, resumed transmission and the due acknowledgements.
    {"send", ZELVO_SVC_SERVE, 0, zelvo_svc_send},
    // Zero-copy completions.
    {"zcpy", ZELVO_SVC_SERVE, 0, zelvo_svc_zcpy},
    // Memory-copy sends.
    {"mcpysend", ZELVO_SVC_SERVE, 0, zelvo_svc_mcpysend},
}};

namespace zelvosvc_detail {
constexpr bool same(const char *a, const char *b) {
  while (*a != 0 && *a == *b) ++a, ++b;
  return *a == *b;
}
constexpr std::size_t phase_begin(uint8_t phase) {
  std::size_t i = 0;
  while (i < zelvo_waitsvcs.size() && zelvo_waitsvcs[i].phase_zelvowaitsvc < phase) ++i;
  return i;
}
}  // namespace zelvosvc_detail

// The phases follow each other in the table, every entry names a step of
// its own.
static_assert([] {
  for (std::size_t i = 0; i < zelvo_waitsvcs.size(); i++) {
    const zelvowaitsvc &s = zelvo_waitsvcs[i];
    if (s.phase_zelvowaitsvc > ZELVO_SVC_SERVE) return false;
    if (i > 0 && s.phase_zelvowaitsvc < zelvo_waitsvcs[i - 1].phase_zelvowaitsvc) return false;
    for (std::size_t j = 0; j < i; j++)
      if (zelvosvc_detail::same(s.step_zelvowaitsvc, zelvo_waitsvcs[j].step_zelvowaitsvc))
        return false;
  }
  return true;
}());

// The entries of one phase, in round order.
constexpr std::span<const zelvowaitsvc> zelvo_waitsvc_phase(uint8_t phase) {
  const std::size_t b = zelvosvc_detail::phase_begin(phase);
  const std::size_t e = zelvosvc_detail::phase_begin(static_cast<uint8_t>(phase + 1));
  return std::span<const zelvowaitsvc>(zelvo_waitsvcs.data() + b, e - b);
}
