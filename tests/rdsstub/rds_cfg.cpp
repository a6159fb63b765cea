// Setting of the RDS stand-in: parsing, the process state, the fork check
// and the exported configuration and counter calls.
#include <arpa/inet.h>
#include <errno.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "../common/setting_words.h"
#include "rds_state.h"

namespace zrds {
namespace {

using zsetting::to_errno;
using zsetting::to_u32;

// Turns the setting text into a Config and holds the one State of the process. The text is a list
// of items separated by semicolons, read from the environment on first use or handed over through
// zelvords_configure. The exported calls that act on sockets or change the setting pass through
// enter(), which loads the setting, drops what a forked child inherited and delivers overdue
// messages, in that order. The remaining calls adjust the failure counts and holds at run time.
struct StatusName {
  const char *name;
  int32_t value;
};
constexpr StatusName kStatusNames[] = {
    {"success", ZELVORDS_RDMA_SUCCESS}, {"remote", ZELVORDS_RDMA_REMOTE_ERROR},
    {"canceled", ZELVORDS_RDMA_CANCELED}, {"dropped", ZELVORDS_RDMA_DROPPED},
    {"other", ZELVORDS_RDMA_OTHER_ERROR},
};

// Narrows the view without copying, so the result points into the caller's text and is valid no
// longer than that text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

bool to_i32(std::string_view s, int32_t *out) {
  bool neg = false;
  if (!s.empty() && s.front() == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  uint32_t v;
  // The magnitude is limited to 2147483647, so the negation cannot overflow; "-2147483648" is
  // therefore refused.
  if (!to_u32(s, &v) || v > 0x7fffffffu) return false;
  *out = neg ? -static_cast<int32_t>(v) : static_cast<int32_t>(v);
  return true;
}

// Names are tried before numbers, so both "remote" and a plain signed number are accepted.
bool to_status(std::string_view s, int32_t *out) {
  for (const StatusName &n : kStatusNames)
    if (s == n.name) {
      *out = n.value;
      return true;
    }
  return to_i32(s, out);
}

bool to_count(std::string_view s, uint32_t *out) {
  if (s == "all") {
    *out = ZELVORDS_ALWAYS;
    return true;
  }
  // Zero is refused; *out may already have been written when this returns false.
  return to_u32(s, out) && *out != 0;
}

bool to_hold(std::string_view s, Hold *h) {
  const size_t colon = s.find(':');
  // Copied into a string because inet_pton needs a terminated text. Without a colon, substr takes
  // the whole item.
  const std::string ip(s.substr(0, colon));
  in_addr in{};
  if (inet_pton(AF_INET, ip.c_str(), &in) != 1) return false;
  h->ip = in.s_addr;
  h->port = 0;
  if (colon != std::string_view::npos) {
    uint32_t port;
    if (!to_u32(s.substr(colon + 1), &port) || port == 0 || port > 65535) return false;
    h->port = htons(static_cast<uint16_t>(port));
  }
  return true;
}

// "VALUE[,count=N]" of the getmr and status items.
bool split_count(std::string_view v, std::string_view *head, uint32_t *count) {
  *count = 1;
  // "5,count=3" gives the head "5" and count 3; a bare "5" keeps the count of 1 set above.
  const size_t comma = v.find(',');
  *head = trim(v.substr(0, comma));
  if (comma == std::string_view::npos) return true;
  const std::string_view rest = trim(v.substr(comma + 1));
  if (rest.substr(0, 6) != "count=") return false;
  return to_count(trim(rest.substr(6)), count);
}

// Applies one item to *c. A key whose value does not parse matches none of the tests and falls
// through to the error at the end.
bool parse_item(std::string_view item, Config *c, std::string *why) {
  const size_t eq = item.find('=');
  const std::string_view key = trim(item.substr(0, eq));
  const std::string_view val = eq == std::string_view::npos ? std::string_view() : trim(item.substr(eq + 1));
  const bool has_val = eq != std::string_view::npos;
  struct Flag {
    const char *name;
    bool Config::*field;
  };
  static constexpr Flag kFlags[] = {{"oldkernel", &Config::oldkernel},
                                    {"notos", &Config::notos},
                                    {"nords", &Config::nords},
                                    {"congmon", &Config::congmon},
                                    {"strictcancel", &Config::strictcancel},
                                    {"swallowcancel", &Config::swallowcancel}};
  for (const Flag &f : kFlags)
    if (key == f.name) {
      // A flag takes no value: "nords=1" leaves the loop here and is reported as a bad item.
      if (has_val) break;
      c->*f.field = true;
      return true;
    }
  uint32_t n = 0;
  std::string_view head;
  if (key == "family" && to_u32(val, &n) && n > 0 && n < 256) {
    c->family = static_cast<int>(n);
    return true;
  }
  if (key == "level" && to_u32(val, &n) && n > 0 && n < 65536) {
    c->level = static_cast<int>(n);
    return true;
  }
  if (key == "trans" && (val == "ib" || val == "tcp")) {
    c->trans = val == "ib" ? ZELVORDS_TRANS_IB : ZELVORDS_TRANS_TCP;
    return true;
  }
  // The count is stored only after both parts have parsed, so the failure is not armed by a broken
  // item.
  if (key == "getmr" && split_count(val, &head, &n) && to_errno(head, &c->getmr_err)) {
    c->getmr_left = n;
    return true;
  }
  if (key == "status" && split_count(val, &head, &n) && to_status(head, &c->force_status)) {
    c->force_left = n;
    return true;
  }
  Hold h;
  if (key == "hold" && to_hold(val, &h)) {
    // Holds add up over several items, whereas a repeated key of the other kinds overwrites the
    // earlier value.
    c->holds.push_back(h);
    return true;
  }
  *why = "bad item '" + std::string(item) + "'";
  return false;
}

}  // namespace

// A null spec gives the defaults and succeeds. Parsing stops at the first bad item and leaves the
// earlier ones applied, so *out is not to be used after false.
bool parse_config(const char *spec, Config *out, std::string *why) {
  *out = Config();
  if (spec == nullptr) return true;
  std::string_view s(spec);
  while (!s.empty()) {
    const size_t semi = s.find(';');
    const std::string_view item = trim(s.substr(0, semi));
    // Empty items are skipped, which allows "nords;;notos;" with doubled or trailing semicolons.
    if (!item.empty() && !parse_item(item, out, why)) return false;
    if (semi == std::string_view::npos) break;
    s.remove_prefix(semi + 1);
  }
  return true;
}

State &state() {
  // Never destroyed: the unload destructor may run after static destructors
  // at process exit.
  static State *s = new State;
  return *s;
}

uint64_t next_random() {
  State &s = state();
  // Zero marks an unseeded generator. The shifts below would keep a zero state at zero, and they
  // never turn a nonzero state into zero, so seeding happens once until a fork resets it.
  if (s.rng == 0) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    s.rng = (static_cast<uint64_t>(ts.tv_nsec) << 20) ^ static_cast<uint64_t>(getpid()) ^
            0x9e3779b97f4a7c15ull;
  }
  s.rng ^= s.rng << 13;
  s.rng ^= s.rng >> 7;
  s.rng ^= s.rng << 17;
  return s.rng;
}

void ensure_init() {
  State &s = state();
  if (s.inited) return;
  std::string why;
  if (!parse_config(std::getenv(ZELVORDS_ENV), &s.cfg, &why)) {
    // A test that meant to shape the stand-in must not run without it.
    std::fprintf(stderr, "zelvords: bad %s: %s\n", ZELVORDS_ENV, why.c_str());
    std::abort();
  }
  s.inited = true;
}

namespace {

// In a forked child: the parent's sockets, registry and peers stay the
// parent's. Only this process's copies of the inner descriptors go; the
// shared registry is unmapped, never written.
void forget_parent() {
  State &s = state();
  for (auto &[fd, sock] : s.socks) {
    if (sock->bfd >= 0) close(sock->bfd);
    if (sock->lfd >= 0) close(sock->lfd);
  }
  // Both tables go together: bound holds plain pointers to the sockets that socks owns.
  s.socks.clear();
  s.bound.clear();
  for (auto &[key, d] : s.dests)
    if (d.dupfd >= 0) close(d.dupfd);
  s.dests.clear();
  for (auto &[pid, p] : s.procs) {
    if (p.reg != nullptr) munmap(p.reg, sizeof(Registry));
    if (p.pidfd >= 0) close(p.pidfd);
  }
  s.procs.clear();
  if (s.reg != nullptr) munmap(s.reg, sizeof(Registry));
  if (s.regfd >= 0) close(s.regfd);
  s.reg = nullptr;
  s.regfd = -1;
  s.pump_due = false;
  // Forces a new seed; otherwise parent and child would draw the same numbers.
  s.rng = 0;
}

}  // namespace

// The fork check must come before the pump, or a child would deliver messages through its parent's
// sockets. A pid of 0 means first use, with nothing to forget.
void enter() {
  ensure_init();
  State &s = state();
  const pid_t me = getpid();
  if (s.pid != me) {
    if (s.pid != 0) forget_parent();
    s.pid = me;
  }
  if (s.pump_due) pump_all();
}

bool is_held(uint32_t ip, uint16_t port) {
  // Both sides are in network byte order. A hold with port 0 covers the whole address.
  for (const Hold &h : state().cfg.holds)
    if (h.ip == ip && (h.port == 0 || h.port == port)) return true;
  return false;
}

namespace {

// Unloading: this process's sockets give up their names, keys and inner
// descriptors; the callers' descriptors stay theirs.
__attribute__((destructor)) void unload() {
  State &s = state();
  // A forked child that has not called in yet still carries the parent's pid here and must not
  // give up the parent's names and keys.
  if (s.pid != getpid()) return;
  while (!s.socks.empty()) {
    auto it = s.socks.begin();
    drop_sock(it->second.get());
    // Erased after drop_sock, which still needs the socket that the table owns.
    s.socks.erase(it);
  }
  forget_peers();
  if (s.reg != nullptr) munmap(s.reg, sizeof(Registry));
  if (s.regfd >= 0) close(s.regfd);
  s.reg = nullptr;
  s.regfd = -1;
}

}  // namespace
}  // namespace zrds

using namespace zrds;

ZR_EXPORT int zelvords_counters(zelvords_counts *out) {
  enter();
  *out = state().counts;
  return 0;
}

ZR_EXPORT int zelvords_configure(const char *spec) {
  State &s = state();
  s.inited = true;  // the setting given here replaces the environment's
  enter();
  Config cfg;
  std::string why;
  // A null spec reads the environment again. Since inited is already set, a bad value there ends
  // in -1 here and not in the abort of ensure_init.
  if (spec == nullptr) spec = std::getenv(ZELVORDS_ENV);
  const bool ok = parse_config(spec, &cfg, &why);
  // After a bad spec the defaults apply, not the previous setting; the reason is kept for
  // zelvords_error.
  s.cfg = ok ? std::move(cfg) : Config();
  s.error = ok ? std::string() : why;
  s.counts = zelvords_counts{};
  s.pump_due = true;  // holds may have ended
  return ok ? 0 : -1;
}

// The pointer leads into the state's own string, so the next zelvords_configure may invalidate it.
ZR_EXPORT const char *zelvords_error(void) { return state().error.c_str(); }

ZR_EXPORT int zelvords_fail_get_mr(int err, uint32_t count) {
  enter();
  if (err < 0) {
    errno = EINVAL;
    return -1;
  }
  Config &c = state().cfg;
  c.getmr_err = err;
  // An err of 0 switches the forced failure off, whatever the count.
  c.getmr_left = err == 0 ? 0 : count;
  return 0;
}

ZR_EXPORT int zelvords_force_status(int32_t status, uint32_t count) {
  enter();
  Config &c = state().cfg;
  c.force_status = status;
  c.force_left = count;
  return 0;
}

ZR_EXPORT int zelvords_hold(uint32_t ip, uint16_t port) {
  enter();
  state().cfg.holds.push_back(Hold{ip, port});
  return 0;
}

ZR_EXPORT int zelvords_release(uint32_t ip, uint16_t port, int mode) {
  enter();
  if (mode != ZELVORDS_DELIVER && mode != ZELVORDS_DROP) {
    errno = EINVAL;
    return -1;
  }
  State &s = state();
  auto &holds = s.cfg.holds;
  for (auto it = holds.begin(); it != holds.end();)
    it = it->ip == ip && it->port == port ? holds.erase(it) : it + 1;
  uint32_t n = 0;
  if (mode == ZELVORDS_DROP) {
    for (auto &[fd, sock] : s.socks)
      n += remove_pending(*sock, ip, port, port == 0, ZELVORDS_RDMA_DROPPED, true);
    s.counts.dropped += n;
    return static_cast<int>(n);
  }
  // The result is the growth of the counter during this pump: 7 before and 10 after gives 3.
  const uint64_t before = s.counts.released;
  pump_all();
  return static_cast<int>(s.counts.released - before);
}
