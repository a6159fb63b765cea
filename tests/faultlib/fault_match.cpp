// Which datagram a rule means, and whether it fires.
#include <cstddef>
#include <cstring>

#include "fault_state.h"
#include "zelvo_wire.h"

namespace zfault {

namespace {

// Sorts a datagram by its headers and picks the rule that applies to it. classify fills in the
// class and admin kind, then decide or decide_fail walks the rules in their order and returns the
// index of the first one that both selects the datagram and fires, or -1. fires changes the
// counters and random state kept in the rule, so asking has an effect, and rules behind the one
// that fired don't count that datagram.
constexpr size_t kMhdr = sizeof(zelvomhdr);
constexpr size_t kFhdr = sizeof(zelvofhdr);
constexpr size_t kAdm = sizeof(zelvomadm_hdr);
constexpr uint8_t kRetryMark = 0x01;  // flgs of the message header: a retransmission

uint32_t rd32(const uint8_t *p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}
uint16_t rd16(const uint8_t *p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

// splitmix64: the rule's own sequence, so a rule's choices depend only on
// the datagrams it was asked about.
uint64_t next_rand(uint64_t *s) {
  uint64_t z = (*s += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

bool kind_matches(const Rule &r, const Dgram &d) {
  // An akind filter adds to the kind filter; an admin kind that could not be read is -1 and can't
  // equal it.
  if (r.akind >= 0 && (d.cls != Kind::Admin || d.akind != r.akind)) return false;
  switch (r.kind) {
    case Kind::Any:
      return true;
    case Kind::Data:
      return d.cls == Kind::Data;
    case Kind::Admin:
      return d.cls == Kind::Admin;
    case Kind::Ack:
      return d.cls == Kind::Admin && d.akind == kAdminAck;
    case Kind::Other:
      return d.cls == Kind::Admin && d.akind != kAdminAck;
    case Kind::Unknown:
      return d.cls == Kind::Unknown;
  }
  return false;
}

bool addr_matches(const Addr &a, bool has, const sockaddr_in &sa) {
  if (!a.set) return true;
  if (!has || sa.sin_addr.s_addr != a.ip) return false;
  return a.port == 0 || sa.sin_port == a.port;
}

bool selects(const Rule &r, const Dgram &d) {
  return kind_matches(r, d) && addr_matches(r.dst, d.has_dst, d.dst) &&
         addr_matches(r.src, d.has_src, d.src);
}

// Counts the selected datagram or call and says whether the rule fires.
bool fires(Rule &r) {
  r.seen++;
  bool on;
  if (r.nth > 0) {
    // With nth=3 and count=2 the third and fourth selected datagrams fire: seen minus nth gives 0
    // and 1, and 2 at the fifth is no longer below count. The first test keeps the unsigned
    // subtraction from wrapping.
    on = r.seen >= r.nth && (r.count == 0 || r.seen - r.nth < r.count);
  } else if (r.has_rate) {
    // The top 53 bits scaled by 2^-53 give a value from 0 up to but not including 1, so rate 1
    // passes each time and rate 0 not at all.
    const double u = static_cast<double>(next_rand(&r.rng) >> 11) * 0x1.0p-53;
    on = u < r.rate;
  } else {
    on = true;
  }
  if (on && r.max > 0 && r.hits >= r.max) on = false;
  if (on) r.hits++;
  return on;
}

}  // namespace

void classify(const uint8_t *p, size_t avail, size_t len, Dgram *d) {
  d->len = len;
  d->cls = Kind::Unknown;
  d->akind = -1;
  if (avail < kMhdr + kFhdr) return;
  const uint32_t estr = rd32(p);
  if (estr != ZELVO_ESTR && estr != ZELVO_ESTR_SWAPPED) return;
  const uint8_t ftype = p[kMhdr];
  if (ftype == ZELVO_FTYPE_DATA) {
    d->cls = Kind::Data;
    d->retry = (p[offsetof(zelvomhdr, flgs_zelvomhdr)] & kRetryMark) != 0;
  } else if (ftype == ZELVO_FTYPE_ADMIN) {
    d->cls = Kind::Admin;
    if (avail >= kMhdr + kFhdr + kAdm) {
      const uint8_t *a = p + kMhdr + kFhdr;
      uint16_t kind = rd16(a + offsetof(zelvomadm_hdr, kind_zelvomadm));
      // The admin header has its own byte-order mark, so its kind is swapped by that mark: 0x0500
      // becomes 0x0005.
      if (rd32(a) == ZELVO_ESTR_SWAPPED) kind = static_cast<uint16_t>((kind >> 8) | (kind << 8));
      d->akind = kind;
    }
  }
}

int decide(Config &cfg, const Dgram &d, unsigned dir) {
  for (size_t i = 0; i < cfg.rules.size(); i++) {
    Rule &r = cfg.rules[i];
    if (r.act == Act::Fail || (r.dirs & dir) == 0 || !selects(r, d)) continue;
    if (fires(r)) return static_cast<int>(i);
  }
  return -1;
}

int decide_fail(Config &cfg, int call, const Dgram *d, int domain) {
  for (size_t i = 0; i < cfg.rules.size(); i++) {
    Rule &r = cfg.rules[i];
    if (r.act != Act::Fail || r.call != call) continue;
    if (r.domain >= 0 && r.domain != domain) continue;
    if (d != nullptr && !selects(r, *d)) continue;
    // Without a datagram its filters can't be tested, so a rule that has one is passed over.
    if (d == nullptr && (r.kind != Kind::Any || r.akind >= 0 || r.dst.set || r.src.set)) continue;
    if (fires(r)) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace zfault
