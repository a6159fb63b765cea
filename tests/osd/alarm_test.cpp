// Timed-wait alarm: registration through the platform's signal layer, the
// alarm firing during a poll (the poll goes on), another signal ending it,
// and the platform's failures.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "portkit.h"
#include "osd/poll.h"

using portkit::osenv;
using portkit::pipefd;

namespace {

const zt_netns_opts kNs = portkit::netns({});

struct alarmrec {
  volatile int calls = 0;
  void *arg = nullptr;
  int wfd = -1;
};
void on_alarm(void *, void *arg) {
  alarmrec *r = static_cast<alarmrec *>(arg);
  r->calls = r->calls + 1;
  r->arg = arg;
  if (r->wfd >= 0) {
    const ssize_t n = write(r->wfd, "a", 1);  // what a wait pass would find
    (void)n;
  }
}

TEST(Alarm, FiringDuringAPollDoesNotEndIt) {
  ZT_NETNS(kNs, [] {
    osenv e;
    pipefd p;
    szelvoextfd x{};
    ASSERT_EQ(szelvo_extfdsetup(&e.err, e.os, &x, p.r, SZELVOT_READPENDING), 1);
    szelvoextfd *ext[] = {&x};
    alarmrec rec;
    rec.wfd = p.w;
    szelvoalarm al;
    std::memset(&al, 0x5a, sizeof al);
    zelvooserr perr{};
    ASSERT_EQ(szelvo_alarm_open(&perr, e.os, &al, on_alarm, &rec), SZELVO_SUCC);
    EXPECT_EQ(al.registered_szelvoalarm, 1u);
    EXPECT_GE(al.id_szelvoalarm, 0);
    EXPECT_EQ(al.osctx_szelvoalarm, e.os);
    EXPECT_EQ(al.cb_szelvoalarm, &on_alarm);
    EXPECT_EQ(al.arg_szelvoalarm, &rec);
    ASSERT_EQ(szelvo_alarm_set(&perr, e.os, &al, 1), 1u);

    // The alarm interrupts the poll; its callback makes the pipe readable,
    // which the repeated poll reports.
    const int r = szelvo_selectex(&e.err, e.os, nullptr, 0, 20000, ext, 1);
    EXPECT_EQ(r, SZELVO_SUCC);
    EXPECT_EQ(rec.calls, 1);
    EXPECT_EQ(rec.arg, &rec);
    EXPECT_EQ(x.flags_szelvot, SZELVOT_READ | SZELVOT_READPENDING);
    EXPECT_EQ(e.os->nintr_szelvoctx, 0u);
    EXPECT_EQ(e.os->alarmfired_szelvoctx, 0u) << "cleared before the repeated poll";

    ASSERT_EQ(szelvo_alarm_close(&perr, e.os, &al), SZELVO_SUCC);
    EXPECT_EQ(al.registered_szelvoalarm, 0u);
    EXPECT_EQ(szelvo_alarm_close(&perr, e.os, &al), SZELVO_SUCC) << "closed once only";
    szelvo_extfdremove(&e.err, e.os, &x);
  });
}

void plain_handler(void *, void *arg) {
  alarmrec *r = static_cast<alarmrec *>(arg);
  r->calls = r->calls + 1;
}

TEST(Alarm, AnotherSignalEndsThePoll) {
  ZT_NETNS(kNs, [] {
    osenv e;
    pipefd p;
    szelvoextfd x{};
    ASSERT_EQ(szelvo_extfdsetup(&e.err, e.os, &x, p.r, SZELVOT_READPENDING), 1);
    szelvoextfd *ext[] = {&x};
    // A handler of someone else's: SIGALRM without the alarm-fired mark.
    alarmrec rec;
    zelvooserr perr{};
    const int id = hsigreghdlr(&perr, SIGALRM, plain_handler, &rec, 0);
    ASSERT_GE(id, 0);
    const hsigtime one = {1, 0};
    ASSERT_NE(hsigalck(&perr, id, &one), -1);
    EXPECT_EQ(szelvo_selectex(&e.err, e.os, nullptr, 0, 20000, ext, 1), SRETRY);
    EXPECT_EQ(rec.calls, 1);
    EXPECT_EQ(e.os->nintr_szelvoctx, 1u);
    EXPECT_EQ(x.flags_szelvot, SZELVOT_READPENDING);
    hsigunreghdlr(&perr, SIGALRM, id);
    szelvo_extfdremove(&e.err, e.os, &x);
  });
}

TEST(Alarm, PlatformFailures) {
  ZT_NETNS(kNs, [] {
    osenv e;
    zelvooserr perr{};
    alarmrec rec;

    // Arming an id the platform does not know: 0, not the seconds.
    szelvoalarm al{};
    al.osctx_szelvoalarm = e.os;
    al.id_szelvoalarm = 99;
    al.registered_szelvoalarm = 1;
    EXPECT_EQ(szelvo_alarm_set(&perr, e.os, &al, 5), 0u);
    EXPECT_EQ(e.lines("SZELVO_ALARM_SET: failed to set alarm 99 for 5 secs, error 1\n"), 1u);

    // The platform forgot the handler: closing reports it.
    ASSERT_EQ(szelvo_alarm_open(&perr, e.os, &al, on_alarm, &rec), SZELVO_SUCC);
    const int id = al.id_szelvoalarm;
    ASSERT_NE(hsigunreghdlr(&perr, SIGALRM, id), -1);
    EXPECT_EQ(szelvo_alarm_close(&perr, e.os, &al), SFAIL);
    EXPECT_EQ(al.registered_szelvoalarm, 0u);
    const std::string want = "ZELVO_TWAIT_ALARM_CLOSE: failed to unregister alarm " +
                             std::to_string(id) + ", error 1\n";
    EXPECT_EQ(e.lines(want.c_str()), 1u);

    // An alarm never opened holds no id: closing it leaves others alone.
    const int other = hsigreghdlr(&perr, SIGALRM, plain_handler, &rec, 0);
    ASSERT_EQ(other, 0);
    szelvoalarm never{};
    EXPECT_EQ(szelvo_alarm_close(&perr, e.os, &never), SZELVO_SUCC);
    const hsigtime none = {0, 0};
    EXPECT_NE(hsigalck(&perr, other, &none), -1) << "handler 0 is still registered";

    // No room left on the platform: registration fails with its record.
    std::vector<int> ids;
    for (;;) {
      const int i = hsigreghdlr(&perr, SIGALRM, plain_handler, &rec, 0);
      if (i < 0) break;
      ids.push_back(i);
      ASSERT_LT(ids.size(), 100u);
    }
    perr = zelvooserr{};
    EXPECT_EQ(szelvo_alarm_open(&perr, e.os, &al, on_alarm, &rec), SFAIL);
    EXPECT_EQ(al.registered_szelvoalarm, 0u);
    EXPECT_NE(perr.code_zelvooserr, 0u);
    for (int i : ids) hsigunreghdlr(&perr, SIGALRM, i);
    hsigunreghdlr(&perr, SIGALRM, other);
  });
}

}  // namespace
