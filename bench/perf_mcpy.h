// Memory-copy cases of the performance tool (perf_mcpy.cpp): RPC copies
// of a reply into the caller's region, over UDP and over the RDS stand-in,
// each with its raw baseline. zelvo_perf.cpp runs them from its case table
// over its control connection and lends them the helpers below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zelvo.h"

// Defined in zelvo_perf.cpp.
namespace perfio {
inline constexpr int kStepMs = 20000;  // bound of one set-up step or of one case's idle time
double now_ns();
[[noreturn]] void die(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void put_all(int fd, const void *p, size_t n);
bool get_all(int fd, void *p, size_t n, int timeout_ms = kStepMs);
// The client callbacks of a context being made: the parameters answered
// are its transport (g_proto) and, when not 0, its window credits.
extern uint32_t g_proto;
extern uint32_t g_credits;
int get_param(void *, const char *name, void *, uint32_t *value, void *, int, int);
void no_trace(void *, const char *, ...);
// Zeroed client memory of the size the library asks for (for ctx's
// transport when ctx is given), 64-byte aligned; its size in *sizep.
void *client_mem(uint32_t kind, zelvoctx *ctx, size_t *sizep = nullptr);
// Starts a connect of the handle cnh (cnhsize bytes, which the connect
// extension tells the library) to peer, bounded by kStepMs; dies when
// zelvocon refuses it.
void start_connect(zelvoctx *ctx, zelvocnh *cnh, size_t cnhsize, const zelvoid &peer, zelvorqh *rq,
                   uint64_t maxmsg, uint32_t flags);
// The q-th quantile of v (reordered), 0 for none.
double pct(std::vector<double> &v, double q);
// The mean and percentiles of the round trips lat into r's figures.
template <class R>
void fill_latency(R &r, std::vector<double> &lat) {
  if (lat.empty()) return;
  double sum = 0;
  for (double x : lat) sum += x;
  r.mean = sum / static_cast<double>(lat.size());
  r.p50 = pct(lat, 0.50);
  r.p99 = pct(lat, 0.99);
  r.p999 = pct(lat, 0.999);
}
}  // namespace perfio

namespace perfmcpy {

enum class Net : uint32_t { Udp = 1, Rds = 2 };
// Lib: the library's RPC copies; Raw: the baseline of the case's transport
// (a UDP stream of the fragment payloads, or process_vm_writev).
enum class Kind : uint32_t { Lib = 1, Raw = 2 };

// RPCs the client keeps in flight.
inline constexpr uint32_t kDepth = 4;

// One run of a case as both roles know it.
struct Case {
  Net net;
  Kind kind;
  uint32_t size;    // bytes of one copy
  uint32_t copies;  // measured copies
  uint32_t warmup;  // copies before them, checked byte for byte
  uint32_t depth;   // RPCs in flight
  bool busy;        // waits that do not block
  uint32_t credits; // window credits asked of the library (0: its default)
};

struct Figures {
  bool ok = false;
  std::string why;
  double p50 = 0, p99 = 0, p999 = 0, mean = 0;  // round trips, us
  double mbps = 0, msgps = 0;                   // at the receiver
  uint64_t sent = 0, got = 0, bad = 0;
  uint64_t frags = 0, retrans = 0;  // the library's copy fragments sent, and sent again
};

// The via label of a row: "zelvo", "udp" or "vmw" (process_vm_writev).
const char *via_name(const Case &c);
// The copies a run of -n iterations makes: fewer of the large ones.
uint32_t copies_for(uint32_t size, uint32_t iters);
// Whether the RDS stand-in is there (built beside the tests).
bool have_rdslib();

// The server role of one case: it sends the copies. ip: its own address.
void serve(int ctl, const Case &c, const char *ip);
// The client role: the RPCs' caller, where the copies land.
Figures run(int ctl, const Case &c);

}  // namespace perfmcpy
