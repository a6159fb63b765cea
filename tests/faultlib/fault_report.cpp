// Configuration, counters and the log of the fault library.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fault_state.h"

// Holds the one process-wide State and the calls tests use to set and read it. The first socket
// call or counter query goes through ensure_init, which takes the setting from the environment,
// while zelvofault_configure can replace it later; both end in install, which starts the counters
// and queues afresh. logf then writes numbered lines to the log that install opened.
#define ZF_EXPORT extern "C" __attribute__((visibility("default")))

namespace zfault {

// A local static is built on first use, so it is there even when a call comes before other static
// objects are constructed.
State &state() {
  static State s;
  return s;
}

uint64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

const char *act_name(Act a) {
  switch (a) {
    case Act::Drop:
      return "drop";
    case Act::Dup:
      return "dup";
    case Act::Delay:
      return "delay";
    case Act::Reorder:
      return "reorder";
    case Act::Truncate:
      return "truncate";
    case Act::Fail:
      return "fail";
  }
  return "?";
}

const char *kind_name(Kind k) {
  switch (k) {
    case Kind::Any:
      return "any";
    case Kind::Data:
      return "data";
    case Kind::Admin:
      return "admin";
    case Kind::Ack:
      return "ack";
    case Kind::Other:
      return "other";
    case Kind::Unknown:
      return "unknown";
  }
  return "?";
}

void install(Config &&cfg) {
  State &s = state();
  if (s.logfd >= 0) close(s.logfd);
  s.logfd = -1;
  s.cfg = std::move(cfg);
  // Mixing the seed with the rule's position gives rules different sequences, and the same setting
  // repeats the same choices.
  for (size_t i = 0; i < s.cfg.rules.size(); i++)
    s.cfg.rules[i].rng = s.cfg.seed * 0x2545f4914f6cdd1dull + (i + 1) * 0x9e3779b97f4a7c15ull;
  if (!s.cfg.log.empty())
    s.logfd = open(s.cfg.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  s.counts = zelvofault_counts{};
  s.counts.nrules = static_cast<uint32_t>(s.cfg.rules.size());
  // Datagrams still held under the former setting are discarded here, not sent.
  s.sendq.clear();
  s.fds.clear();
  s.events = 0;
  s.inited = true;
}

void ensure_init() {
  State &s = state();
  if (s.inited) return;
  Config cfg;
  std::string why;
  const char *spec = std::getenv(ZELVOFAULT_ENV);
  if (!parse_config(spec, &cfg, &why)) {
    // A test that meant to inject faults must not run without them.
    std::fprintf(stderr, "zelvofault: bad %s: %s\n", ZELVOFAULT_ENV, why.c_str());
    std::abort();
  }
  install(std::move(cfg));
  // Set after install, which clears the counts.
  s.counts.configured = 1;
}

void logf(const char *fmt, ...) {
  State &s = state();
  if (s.logfd < 0) return;
  char line[512];
  const int head =
      std::snprintf(line, sizeof(line), "%llu ", static_cast<unsigned long long>(++s.events));
  va_list ap;
  va_start(ap, fmt);
  const int body = std::vsnprintf(line + head, sizeof(line) - static_cast<size_t>(head), fmt, ap);
  va_end(ap);
  if (body < 0) return;
  size_t n = static_cast<size_t>(head) + static_cast<size_t>(body);
  // vsnprintf returns the length it wanted, not what it wrote: a wanted total of 602 is cut to
  // 510, leaving room for the newline.
  if (n >= sizeof(line) - 1) n = sizeof(line) - 2;
  line[n] = '\n';
  ssize_t w = write(s.logfd, line, n + 1);
  (void)w;
}

}  // namespace zfault

ZF_EXPORT int zelvofault_counters(zelvofault_counts *out) {
  zfault::ensure_init();
  const zfault::State &s = zfault::state();
  *out = s.counts;
  for (size_t i = 0; i < s.cfg.rules.size() && i < ZELVOFAULT_MAXRULES; i++)
    out->rule_hits[i] = s.cfg.rules[i].hits;
  return 0;
}

ZF_EXPORT int zelvofault_configure(const char *spec) {
  zfault::State &s = zfault::state();
  zfault::Config cfg;
  std::string why;
  if (spec == nullptr) spec = std::getenv(ZELVOFAULT_ENV);
  const bool ok = zfault::parse_config(spec, &cfg, &why);
  // A bad setting installs an empty one, so neither the former rules nor half-parsed ones stay in
  // force.
  if (!ok) cfg = zfault::Config();
  zfault::install(std::move(cfg));
  s.error = ok ? std::string() : why;
  s.counts.configured = ok ? 1 : 0;
  return ok ? 0 : -1;
}

ZF_EXPORT const char *zelvofault_error(void) { return zfault::state().error.c_str(); }
