// The services table of the wait round: its order is the order a pass runs
// its steps in, the phases cover the table without overlap, and only the
// receives that can fail carry a wait-history event.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/service_table.h"

namespace {

struct step {
  const char *name;
  uint8_t phase;
  uint32_t failev;
};

// The round as built: pass start, the checks before the poll, the
// services after it.
const step kRound[] = {
    {"reap", ZELVO_SVC_PASS, 0},
    {"keepalive", ZELVO_SVC_PASS, 0},
    {"ifcheck", ZELVO_SVC_PASS, 0},
    {"hbexpire", ZELVO_SVC_CHECK, 0},
    {"earlynfy", ZELVO_SVC_CHECK, 0},
    {"nopath", ZELVO_SVC_CHECK, 0},
    {"hbresp", ZELVO_SVC_CHECK, 0},
    {"mcpydue", ZELVO_SVC_CHECK, 0},
    {"senddue", ZELVO_SVC_CHECK, 0},
    {"condue", ZELVO_SVC_CHECK, 0},
    {"extfd", ZELVO_SVC_SERVE, 0},
    {"admin", ZELVO_SVC_SERVE, ZELVO_WHEV_ADMFAIL},
    {"post", ZELVO_SVC_SERVE, ZELVO_WHEV_POSTFAIL},
    {"rgnrecv", ZELVO_SVC_SERVE, 0},
    {"usrrecv", ZELVO_SVC_SERVE, 0},
    {"connect", ZELVO_SVC_SERVE, 0},
    {"send", ZELVO_SVC_SERVE, 0},
    {"zcpy", ZELVO_SVC_SERVE, 0},
    {"mcpysend", ZELVO_SVC_SERVE, 0},
};

TEST(WaitServices, TheTableIsTheRoundsOrder) {
  ASSERT_EQ(zelvo_waitsvcs.size(), std::size(kRound));
  for (size_t i = 0; i < std::size(kRound); i++) {
    const zelvowaitsvc &s = zelvo_waitsvcs[i];
    SCOPED_TRACE(kRound[i].name);
    EXPECT_STREQ(s.step_zelvowaitsvc, kRound[i].name);
    EXPECT_EQ(s.phase_zelvowaitsvc, kRound[i].phase);
    EXPECT_EQ(s.failev_zelvowaitsvc, kRound[i].failev);
    EXPECT_NE(s.service_zelvowaitsvc, nullptr);
  }
}

TEST(WaitServices, PhasesCoverTheTableInOrder) {
  std::vector<std::string> walked;
  const zelvowaitsvc *next = zelvo_waitsvcs.data();
  for (uint8_t ph : {ZELVO_SVC_PASS, ZELVO_SVC_CHECK, ZELVO_SVC_SERVE}) {
    const auto span = zelvo_waitsvc_phase(ph);
    EXPECT_FALSE(span.empty()) << "phase " << int{ph};
    EXPECT_EQ(span.data(), next) << "phase " << int{ph} << " follows the one before";
    for (const zelvowaitsvc &s : span) {
      EXPECT_EQ(s.phase_zelvowaitsvc, ph) << s.step_zelvowaitsvc;
      walked.emplace_back(s.step_zelvowaitsvc);
    }
    next = span.data() + span.size();
  }
  EXPECT_EQ(next, zelvo_waitsvcs.data() + zelvo_waitsvcs.size());
  ASSERT_EQ(walked.size(), std::size(kRound));
  EXPECT_TRUE(zelvo_waitsvc_phase(ZELVO_SVC_SERVE + 1).empty());
}

TEST(WaitServices, DueTimesOnlyMoveEarlier) {
  uint64_t due = UINT64_MAX;
  zelvo_svc_due(&due, 500);
  EXPECT_EQ(due, 500u);
  zelvo_svc_due(&due, 900);
  EXPECT_EQ(due, 500u);
  zelvo_svc_due(&due, UINT64_MAX);
  EXPECT_EQ(due, 500u);
  zelvo_svc_due(&due, 0);
  EXPECT_EQ(due, 0u);
}

}  // namespace
