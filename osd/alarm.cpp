// Timed-wait alarm: a SIGALRM handler registered and armed through the
// platform's signal layer.
#include <signal.h>

#include <cstring>

#include "osd/poll.h"
#include "osd/trace.h"

// Ties one SIGALRM registration to a caller-owned alarm record. Opening registers this wrapper
// with the record as its argument, setting arms the timer through the handler id kept there, and
// closing gives the id back. The record must therefore stay at its address while registered.
void szelvo_alarm_wrapper(void *platarg, void *arg) {
  szelvoalarm *alarm = static_cast<szelvoalarm *>(arg);
  // Lets a poll this signal interrupts carry on (szelvo_selectex).
  *static_cast<volatile uint32_t *>(&alarm->osctx_szelvoalarm->alarmfired_szelvoctx) = 1;
  // The callback is optional; without one the signal only raises the flag, which is already set
  // when a callback runs.
  if (alarm->cb_szelvoalarm != nullptr) alarm->cb_szelvoalarm(platarg, alarm->arg_szelvoalarm);
}

int szelvo_alarm_open(zelvooserr *perr, szelvoctx *osctx, szelvoalarm *alarm, szelvoalarm_fn cb,
                      void *arg) {
  std::memset(alarm, 0, sizeof(*alarm));
  alarm->osctx_szelvoalarm = osctx;
  alarm->cb_szelvoalarm = cb;
  alarm->arg_szelvoalarm = arg;
  // The wrapper reads the context and callback from the record, so both are stored before a signal
  // can reach it.
  const int id = hsigreghdlr(perr, SIGALRM, szelvo_alarm_wrapper, alarm, 0);
  if (id == -1) return SFAIL;
  alarm->id_szelvoalarm = id;
  alarm->registered_szelvoalarm = 1;
  return SZELVO_SUCC;
}

int szelvo_alarm_close(zelvooserr *perr, szelvoctx *osctx, szelvoalarm *alarm) {
  // Only a registered alarm has a handler id of its own to give back.
  if (alarm->registered_szelvoalarm == 0) return SZELVO_SUCC;
  // Cleared before the unregister call, so closing again after a failure returns success without a
  // second attempt.
  alarm->registered_szelvoalarm = 0;
  if (hsigunreghdlr(perr, SIGALRM, alarm->id_szelvoalarm) == -1) {
    szelvo_trace_always(osctx, 9u, "0",
                        "ZELVO:[%llx.%llu]{%s}: ZELVO_TWAIT_ALARM_CLOSE: failed to unregister "
                        "alarm %d, error %d\n",
                        static_cast<int>(alarm->id_szelvoalarm),
                        perr != nullptr ? static_cast<int>(perr->code_zelvooserr) : 0);
    return SFAIL;
  }
  return SZELVO_SUCC;
}

// Returns the seconds armed, so 5 gives 5; 0 means failure, but also a request for 0 seconds.
uint32_t szelvo_alarm_set(zelvooserr *perr, szelvoctx *osctx, szelvoalarm *alarm, uint32_t secs) {
  const hsigtime when = {secs, 0};
  if (hsigalck(perr, alarm->id_szelvoalarm, &when) == -1) {
    szelvo_trace(osctx, SZELVO_TRC_ERR, 2u, 9u,
                 "ZELVO:[%llx.%llu]{%s}: SZELVO_ALARM_SET: failed to set alarm %d for %d secs, "
                 "error %d\n",
                 static_cast<int>(alarm->id_szelvoalarm), static_cast<int>(secs),
                 perr != nullptr ? static_cast<int>(perr->code_zelvooserr) : 0);
    return 0;
  }
  return secs;
}
