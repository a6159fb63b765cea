// Test kit of the network-map buffer tests: hand-made map images of each
// type in client buffers, bit access, and a context made in place
// (nsmkit::MapCtx) to compare and apply on.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../netcfg/nsmkit.h"
#include "health/netmap.h"
#include "netcfg/nsm.h"

namespace mapkit {

using nsmkit::hip;
using nsmkit::nip;

// A client buffer of the full size, zeroed.
struct Buf {
  std::unique_ptr<zelvonetmapbuf> b{new zelvonetmapbuf{}};
  nsm *map() { return zelvo_netmapbuf_image(static_cast<void *>(b.get())); }
  void *get() { return b.get(); }
};

inline void put(uint8_t *vec, uint32_t s, bool on) {
  if (on)
    vec[s / 8] |= static_cast<uint8_t>(1u << (s % 8));
  else
    vec[s / 8] &= static_cast<uint8_t>(~(1u << (s % 8)));
}
inline bool get(const uint8_t *vec, uint32_t s) { return (vec[s / 8] >> (s % 8)) & 1; }

// NORMALANT: networks (dotted network, prefix length) with every station up.
inline void normal(nsm *m, const std::vector<std::pair<const char *, uint32_t>> &nets) {
  std::memset(static_cast<void *>(m), 0, ZELVO_NSM_IMAGE);
  uint32_t j = 0;
  for (const auto &[net, bits] : nets) {
    m->n1_nsm.net_nsm1[j] = hip(net);
    m->n1_nsm.mask_nsm1[j] = zelvo_bits2mask(bits);
    std::memset(m->n1_nsm.stations_nsm1[j], 0xFF, ZELVO_NSM1_VECBYTES);
    ++j;
  }
  m->n1_nsm.netcnt_nsm1 = j;
}
inline uint8_t *nvec(nsm *m, uint32_t k) { return m->n1_nsm.stations_nsm1[k]; }

// IPBASED: stations in order, each up or down, short magic.
inline void ipbased(nsm *m, const std::vector<std::pair<uint32_t, bool>> &sta) {
  std::memset(static_cast<void *>(m), 0, sizeof(nsm2b));
  nsm2b &b = m->n2b_nsm;
  std::memcpy(b.tag_nsm2b, "b2ms", 4);
  std::memcpy(b.magic_nsm2b, "zelvonsm2bmagic\0cigam;#", 24);
  uint32_t i = 0;
  for (const auto &[h, up] : sta) {
    if (i < ZELVO_NSM2B_NIP) {
      b.ip_nsm2b[i] = h;
      b.maskbits_nsm2b[i] = 20;
      b.mask_nsm2b[i] = 0xFFFFF000u;
      ++b.nip_nsm2b;
    } else {
      b.ipx_nsm2b[i - ZELVO_NSM2B_NIP] = h;
      ++b.nipx_nsm2b;
    }
    put(b.stations_nsm2b, i, up);
    ++i;
  }
}
inline std::vector<std::pair<uint32_t, bool>> ips(std::initializer_list<const char *> l) {
  std::vector<std::pair<uint32_t, bool>> v;
  for (const char *s : l) v.push_back({hip(s), true});
  return v;
}

// CIDR16A: the /16 of the dotted network with every station up.
inline void cidr16a(nsm *m, const char *net) {
  std::memset(static_cast<void *>(m), 0, sizeof(nsm));
  nsm16a &c = m->n16a_nsm;
  std::memcpy(c.magic_nsm16a, "CIDR16A", 8);
  c.net_nsm16a = hip(net) & 0xFFFF0000u;
  c.firstip_nsm16a = c.net_nsm16a + 1;
  c.lastip_nsm16a = c.net_nsm16a + 2;
  std::memset(c.stations_nsm16a, 0xFF, sizeof c.stations_nsm16a);
}

inline std::string ipstr(uint32_t host) {
  char b[32];
  std::snprintf(b, sizeof b, "%u.%u.%u.%u", host >> 24, (host >> 16) & 0xFF, (host >> 8) & 0xFF,
                host & 0xFF);
  return b;
}

// Captured lines containing needle, of one label (0: any).
inline size_t lines_with(const char *needle, uint32_t label = 0) {
  size_t n = 0;
  for (const nsmkit::Line &l : nsmkit::g_lines)
    if (l.text.find(needle) != std::string::npos && (label == 0 || l.label == label)) ++n;
  return n;
}

}  // namespace mapkit
