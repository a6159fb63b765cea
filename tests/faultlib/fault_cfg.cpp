// Parsing of the fault library's setting.
#include <arpa/inet.h>
#include <errno.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "../common/setting_words.h"
#include "fault_state.h"

namespace zfault {

// Turns the text of a fault setting into a Config. The text is split at semicolons; an item is a
// seed, a log path or a rule, and a rule is an action, optionally followed by a colon and
// comma-separated key=value parameters. Control runs from parse_config through parse_rule to
// parse_param, and the first bad piece stops the whole parse with false and a reason. The name
// table is indexed by the call number, so its order has to match the call constants; the socket
// wrappers also print from it.
const char *const kCallNames[ZELVOFAULT_NCALLS] = {
    "socket",     "close",      "fcntl", "poll",    "ioctl",  "getsockname",
    "getsockopt", "setsockopt", "bind",  "sendmsg", "recvmsg", "sendmmsg", "recvmmsg"};

namespace {

using zsetting::to_errno;
using zsetting::to_u32;
using zsetting::to_u64;

// The view has no terminating zero, so strtod gets a copy; at most 32 characters plus the zero fit
// the 40 bytes.
bool to_rate(std::string_view s, double *out) {
  if (s.empty() || s.size() > 32) return false;
  char buf[40];
  std::memcpy(buf, s.data(), s.size());
  buf[s.size()] = '\0';
  char *end = nullptr;
  const double v = std::strtod(buf, &end);
  // Trailing characters are refused, and the range test is written as a negation so that NaN,
  // which fails both comparisons, is refused too.
  if (end != buf + s.size() || !(v >= 0.0 && v <= 1.0)) return false;
  *out = v;
  return true;
}

// Without a colon the whole text is the IP and the port stays 0, which addr_matches takes as any
// port; a written port of 0 is therefore refused. Address and port are kept in network byte order,
// so they compare directly with a sockaddr_in.
bool to_addr(std::string_view s, Addr *a) {
  const size_t colon = s.find(':');
  std::string ip(s.substr(0, colon));
  in_addr in{};
  if (inet_pton(AF_INET, ip.c_str(), &in) != 1) return false;
  a->ip = in.s_addr;
  a->port = 0;
  if (colon != std::string_view::npos) {
    uint32_t port;
    if (!to_u32(s.substr(colon + 1), &port) || port == 0 || port > 65535) return false;
    a->port = htons(static_cast<uint16_t>(port));
  }
  a->set = true;
  return true;
}

bool to_act(std::string_view s, Act *a) {
  static constexpr std::pair<std::string_view, Act> kActs[] = {
      {"drop", Act::Drop},       {"dup", Act::Dup},           {"delay", Act::Delay},
      {"reorder", Act::Reorder}, {"truncate", Act::Truncate}, {"fail", Act::Fail}};
  for (const auto &[n, v] : kActs)
    if (s == n) {
      *a = v;
      return true;
    }
  return false;
}

bool to_kind(std::string_view s, Kind *k) {
  static constexpr std::pair<std::string_view, Kind> kKinds[] = {
      {"any", Kind::Any}, {"data", Kind::Data},   {"admin", Kind::Admin},
      {"ack", Kind::Ack}, {"other", Kind::Other}, {"unknown", Kind::Unknown}};
  for (const auto &[n, v] : kKinds)
    if (s == n) {
      *k = v;
      return true;
    }
  return false;
}

bool parse_param(std::string_view key, std::string_view val, Rule *r) {
  if (key == "dir") {
    if (val == "send")
      r->dirs = kDirSend;
    else if (val == "recv")
      r->dirs = kDirRecv;
    else if (val == "both")
      r->dirs = kDirSend | kDirRecv;
    else
      return false;
    return true;
  }
  if (key == "kind") return to_kind(val, &r->kind);
  if (key == "akind") {
    uint32_t v;
    if (!to_u32(val, &v) || v > 65535) return false;
    r->akind = static_cast<int>(v);
    return true;
  }
  if (key == "dst") return to_addr(val, &r->dst);
  if (key == "src") return to_addr(val, &r->src);
  if (key == "rate") {
    // Tells rate=0, which never fires, from a rule with no rate at all, which is not left to
    // chance.
    r->has_rate = true;
    return to_rate(val, &r->rate);
  }
  // Zero stands for no nth in the later checks and in fires, so it can't be given.
  if (key == "nth") return to_u64(val, &r->nth) && r->nth > 0;
  if (key == "count") return to_u64(val, &r->count);
  if (key == "max") return to_u64(val, &r->max);
  if (key == "ms") return to_u32(val, &r->ms) && r->ms <= 600000;
  if (key == "len") return to_u32(val, &r->len);
  if (key == "copies") return to_u32(val, &r->copies) && r->copies >= 1 && r->copies <= 16;
  if (key == "errno") return to_errno(val, &r->err);
  if (key == "domain") {
    uint32_t v;
    if (!to_u32(val, &v) || v > 255) return false;
    r->domain = static_cast<int>(v);
    return true;
  }
  if (key == "call") {
    for (int i = 0; i < ZELVOFAULT_NCALLS; i++)
      if (val == kCallNames[i]) {
        r->call = i;
        return true;
      }
    return false;
  }
  return false;
}

bool parse_rule(std::string_view item, Rule *r, std::string *why) {
  const size_t colon = item.find(':');
  if (!to_act(item.substr(0, colon), &r->act)) {
    *why = "unknown action '" + std::string(item.substr(0, colon)) + "'";
    return false;
  }
  std::string_view params =
      colon == std::string_view::npos ? std::string_view() : item.substr(colon + 1);
  // A trailing comma is accepted because the rest is then empty; an empty parameter between two
  // commas has no equals sign and is refused.
  while (!params.empty()) {
    const size_t comma = params.find(',');
    std::string_view p = params.substr(0, comma);
    const size_t eq = p.find('=');
    if (eq == std::string_view::npos || !parse_param(p.substr(0, eq), p.substr(eq + 1), r)) {
      *why = "bad parameter '" + std::string(p) + "'";
      return false;
    }
    if (comma == std::string_view::npos) break;
    params = params.substr(comma + 1);
  }
  // An ms of 0 becomes 10 for a delay and 20 for the other actions.
  if (r->ms == 0) r->ms = r->act == Act::Delay ? 10 : 20;
  if (r->act == Act::Fail) {
    if (r->call < 0 || r->err == 0) {
      *why = "fail needs call= and errno=";
      return false;
    }
    // Counting starts at 1, so a fail rule without nth takes effect from the first matching call.
    if (r->nth == 0) r->nth = 1;
  } else if (r->call >= 0 || r->err != 0 || r->domain >= 0) {
    *why = "call, errno and domain belong to fail rules";
    return false;
  }
  if (r->nth > 0 && r->has_rate) {
    *why = "rate and nth exclude each other";
    return false;
  }
  if (r->act != Act::Fail && r->nth > 0 && r->count == 0) {
    *why = "count must be at least 1";
    return false;
  }
  return true;
}

}  // namespace

bool parse_config(const char *spec, Config *out, std::string *why) {
  *out = Config();
  // No setting is a valid one: out has just been reset, so the result holds no rules.
  if (spec == nullptr) return true;
  std::string_view s(spec);
  if (s.size() > 8192) {
    *why = "setting too long";
    return false;
  }
  while (!s.empty()) {
    const size_t semi = s.find(';');
    std::string_view item = s.substr(0, semi);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item.substr(0, 5) == "seed=") {
      if (!to_u64(item.substr(5), &out->seed)) {
        *why = "bad seed";
        return false;
      }
    } else if (item.substr(0, 4) == "log=") {
      out->log = std::string(item.substr(4));
      if (out->log.empty()) {
        *why = "empty log path";
        return false;
      }
    } else if (!item.empty()) {
      // Keeps the rules within the slots that zelvofault_counters has for their hits.
      if (out->rules.size() >= ZELVOFAULT_MAXRULES) {
        *why = "too many rules";
        return false;
      }
      Rule r;
      if (!parse_rule(item, &r, why)) return false;
      out->rules.push_back(r);
    }
    if (semi == std::string_view::npos) break;
    s = s.substr(semi + 1);
  }
  return true;
}

}  // namespace zfault
