// What the live receive-path fuzz target shares with its replay driver.
#pragma once

#include <cstddef>
#include <cstdint>

// Exit status when a private network namespace is not permitted.
inline constexpr int FUZZ_RECV_NOPERM = 120;

struct fuzz_recv_stats {
  uint64_t inputs = 0;     // inputs sent to a pair
  uint64_t pairs = 0;      // pairs made
  uint64_t unusable = 0;   // inputs after which a context reported itself unusable
  uint64_t delivered = 0;  // receives handed back with a message
  size_t templates = 0;    // templates of the last pair
};

// Enters the namespace and prepares the target: 0, FUZZ_RECV_NOPERM, or
// another nonzero value when the namespace could not be set up.
int fuzz_recv_setup();
const fuzz_recv_stats &fuzz_recv_statistics();
