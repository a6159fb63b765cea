// Poll over the sockets of OS ports and the client's external descriptors,
// the OS half of the external-descriptor registry, and the timed-wait alarm
// whose firing interrupts a poll without ending it.
#pragma once

#include <poll.h>

#include <cstdint>

#include "osd/osctx.h"
#include "osd/osport.h"
#include "zelvo.h"
#include "zelvo_pal.h"

// An external-descriptor record: an OS port record of which only the flags
// byte and the descriptor are used. A registered record points at itself,
// as an OS port that owns its socket does.
using szelvoextfd = szelvot;
inline constexpr uint32_t SZELVO_MAXEXTFD = 32;

// Events asked for by READPENDING and WRITEPENDING.
inline constexpr short SZELVO_POLL_RDEVENTS = POLLIN | POLLPRI | POLLRDNORM | POLLRDBAND;  // 0xc3
inline constexpr short SZELVO_POLL_WREVENTS = POLLOUT;

// Polls ports[0..np) and ext[0..ne) for up to timeout ms (-1: no limit):
// SZELVO_SUCC with READ and WRITE set where the kernel reported them,
// SFAIL, SRETRY (interrupted by something other than the alarm) or
// STIMEDOUT. Every port's flags byte is cleared; external records keep
// their interest.
int szelvo_selectex(zelvooserr *err, szelvoctx *osctx, szelvot *const *ports, uint32_t np,
                    uint32_t timeout, szelvoextfd *const *ext, uint32_t ne);
int sszelvo_poll(zelvooserr *err, szelvoctx *osctx, struct pollfd *fds, uint32_t n,
                 uint32_t timeout, uint32_t spare);

// External descriptors: setup 1, or 0 with err filled when 32 are
// registered. Removing a record that is not registered changes nothing.
int szelvo_extfdsetup(zelvooserr *err, szelvoctx *osctx, szelvoextfd *rec, int32_t fd,
                      uint8_t flags);
void szelvo_extfdupdate(zelvooserr *err, szelvoctx *osctx, szelvoextfd *rec, uint8_t flags);
void szelvo_extfdremove(zelvooserr *err, szelvoctx *osctx, szelvoextfd *rec);
int sszelvo_extfdsetup(zelvooserr *err, szelvoctx *osctx, sszelvosock *slot, int32_t fd);
void sszelvo_extfdupdate(zelvooserr *err, szelvoctx *osctx, sszelvosock *slot);
// 1 when rec is a registered record.
int szelvo_extfd_registered(const szelvoextfd *rec);

// Writes the fd-set generation, which changes whenever the set of OS port
// sockets does. Returns 0.
int szelvo_extract_fds(szelvoctx *osctx, void *spare1, void *spare2, uint64_t *gen);

// Timed-wait alarm.
using szelvoalarm_fn = hsighdlr;  // (platform argument, callback argument)
struct szelvoalarm {
  szelvoctx *osctx_szelvoalarm;
  uint32_t registered_szelvoalarm;  // 1 while registered
  int32_t id_szelvoalarm;           // the platform's handler id
  szelvoalarm_fn cb_szelvoalarm;
  void *arg_szelvoalarm;
};
static_assert(sizeof(szelvoalarm) == 32);

int szelvo_alarm_open(zelvooserr *perr, szelvoctx *osctx, szelvoalarm *alarm, szelvoalarm_fn cb,
                      void *arg);
int szelvo_alarm_close(zelvooserr *perr, szelvoctx *osctx, szelvoalarm *alarm);
// The seconds, or 0 when the platform could not arm the alarm.
uint32_t szelvo_alarm_set(zelvooserr *perr, szelvoctx *osctx, szelvoalarm *alarm, uint32_t secs);
// The handler registered with the platform: marks the alarm as fired for a
// poll it interrupts, then calls the client callback.
void szelvo_alarm_wrapper(void *platarg, void *alarm);
