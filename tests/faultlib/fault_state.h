// Internal state of the fault-injecting socket library.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "zelvofault.h"

namespace zfault {

enum class Act { Drop, Dup, Delay, Reorder, Truncate, Fail };
enum class Kind { Any, Data, Admin, Ack, Other, Unknown };

// Call positions, the same as the socket-function table's.
enum Call : int {
  C_SOCKET,
  C_CLOSE,
  C_FCNTL,
  C_POLL,
  C_IOCTL,
  C_GETSOCKNAME,
  C_GETSOCKOPT,
  C_SETSOCKOPT,
  C_BIND,
  C_SENDMSG,
  C_RECVMSG,
  C_SENDMMSG,
  C_RECVMMSG,
};
extern const char *const kCallNames[ZELVOFAULT_NCALLS];

inline constexpr unsigned kDirSend = 1, kDirRecv = 2;
inline constexpr uint16_t kAdminAck = 11;

struct Addr {
  bool set = false;
  uint32_t ip = 0;    // network order
  uint16_t port = 0;  // network order, 0 = any
};

struct Rule {
  Act act = Act::Drop;
  unsigned dirs = kDirSend | kDirRecv;
  Kind kind = Kind::Any;
  int akind = -1;
  Addr dst, src;
  bool has_rate = false;
  double rate = 1.0;
  uint64_t nth = 0;    // 0: by rate
  uint64_t count = 1;  // 0: without end (fail rules)
  uint64_t max = 0;    // 0: no limit
  uint32_t ms = 0;
  uint32_t len = 52;
  uint32_t copies = 1;
  int call = -1;
  int err = 0;
  int domain = -1;
  // Running state.
  uint64_t seen = 0;
  uint64_t hits = 0;
  uint64_t rng = 0;
};

struct Config {
  uint64_t seed = 1;
  std::string log;
  std::vector<Rule> rules;
};

// Parses a setting; false with why filled.
bool parse_config(const char *spec, Config *out, std::string *why);

// What a datagram is, from its first bytes.
struct Dgram {
  Kind cls = Kind::Unknown;  // Data, Admin or Unknown
  int akind = -1;
  bool retry = false;  // a data datagram with the retransmission mark
  size_t len = 0;
  sockaddr_in dst{};
  sockaddr_in src{};
  bool has_dst = false, has_src = false;
};
void classify(const uint8_t *p, size_t avail, size_t len, Dgram *d);
// Index of the first rule that fires for the datagram on side dir, or -1.
int decide(Config &cfg, const Dgram &d, unsigned dir);
// Index of the fail rule that fires for this call, or -1. d may be null.
int decide_fail(Config &cfg, int call, const Dgram *d, int domain);

// A datagram held back: sends wait to go out, receives wait to be read.
struct Held {
  int fd = -1;
  std::vector<uint8_t> data;
  sockaddr_storage name{};
  socklen_t namelen = 0;
  uint64_t due_ms = 0;      // ready from this time
  bool after_next = false;  // ready once a later datagram went through
  bool was_held = false;    // delayed or reordered, counted when released
};

struct FdState {
  std::deque<Held> rq;     // datagrams to hand to the next receives
  bool head_pass = false;  // the kernel's next datagram was peeked and passes
  bool head_held = false;  // rq's front was peeked and is the next to read
  int pending_err = 0;     // a failed read inside a batch, for the next read
};

struct State {
  bool inited = false;
  Config cfg;
  std::string error;
  zelvofault_counts counts{};
  std::deque<Held> sendq;
  std::unordered_map<int, FdState> fds;
  int logfd = -1;
  uint64_t events = 0;
};
State &state();
// Reads ZELVO_FAULTS on first use; a bad setting ends the process.
void ensure_init();
// Installs cfg and clears counters and held datagrams.
void install(Config &&cfg);

uint64_t now_ms();
// One log line (no-op without a log file).
void logf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
const char *act_name(Act a);
const char *kind_name(Kind k);

}  // namespace zfault
