// Hand-written byte maps of every wire structure, written from the layout
// descriptions and not from the converter tables, so that the tests can
// hold the tables against them.
//
// A map is a list of tokens: "2", "4", "8" for a u16, u32 or u64 that
// conversion reverses, "bN" for N bytes that are never converted; "T*N"
// repeats token T N times. Expanded, it has one character per byte: the
// field width ('2', '4', '8') or '.' for a byte left alone.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace wmap {

inline std::string expand(const std::string &text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    if (i >= text.size()) break;
    size_t j = i;
    while (j < text.size() && text[j] != ' ') ++j;
    std::string tok = text.substr(i, j - i);
    i = j;
    int rep = 1;
    const size_t star = tok.find('*');
    if (star != std::string::npos) {
      rep = std::atoi(tok.c_str() + star + 1);
      tok.resize(star);
    }
    std::string run;
    if (tok[0] == 'b')
      run.assign(static_cast<size_t>(std::atoi(tok.c_str() + 1)), '.');
    else
      run.assign(static_cast<size_t>(tok[0] - '0'), tok[0]);
    for (int r = 0; r < rep; ++r) out += run;
  }
  return out;
}

// Applies an expanded map to a buffer: what a correct converter does.
inline void apply(const std::string &map, uint8_t *p, size_t limit = SIZE_MAX) {
  size_t i = 0;
  while (i < map.size()) {
    if (map[i] == '.') {
      ++i;
      continue;
    }
    const size_t w = static_cast<size_t>(map[i] - '0');
    if (i + w <= limit)
      for (size_t a = i, b = i + w - 1; a < b; ++a, --b) std::swap(p[a], p[b]);
    i += w;
  }
}

// ---- composite types ----
inline const std::string AGGPID = "b2 2 b16 b8 b4";          // count, proto, MTU, addrs, ports, masks
inline const std::string EPID = "4 b8*4 b2 2";               // marker, 4 entries, count, pad, u16
inline const std::string CID = "4 4 b8";                     // pid, admno, address and ports
inline const std::string ID = "4 b2 2 4 4 4 4 4 4 " + AGGPID;
inline const std::string FHDR = "b2 2 2 2 4 4 4 2 2 2 2";
inline const std::string MHDR = "4 4 4 4 b2 2 b4 4 4 4 2 2 4 2 2 4 b4 4 4 4 4 4";
inline const std::string BID = "4 b2 2 8 4 4 2 b2 2 2 " + AGGPID;
inline const std::string CONEXT = "4 b4 b2 2 2 2";
inline const std::string ADMHDR = "4 2 2 4 4";

inline const std::string MCON = "4 4 " + AGGPID + " b2 2 4 2 2 4 2 2 " + CID + " b8 4 4 " + ID +
                                " 4*5 4*8";
inline const std::string MAPT = "8 8 b2 2 4 4 4 " + AGGPID + " 4 4 4 4 b2 2 4";

// Body map of each admin kind; empty for a kind without a body.
inline std::string body(unsigned kind) {
  switch (kind) {
    case 1: return MCON;
    case 2: return "4 4 2 2";
    case 3: return "b2 2 4 4 4";
    case 4: return "4 4";
    case 6: return "4 4 8 8";
    case 7: return "4 4";
    case 10: return "4";
    case 11: return "8 8 8 8 b2 2 4 4*8";
    case 12: return MAPT;
    case 13: return "4 4 4 b2 2 2 b2 " + FHDR;
    case 14: return "b2 2 4";
    case 15: return "4";
    case 17: return "4";
    case 18: return "4 4 " + AGGPID + " 4";
    case 19: return "4 2 2";
    case 20: return "4 2 b2 4 4 2 2 b2 2 4";
    case 21: return "4 4 2 2";
    case 22: return "4 4 4 4 " + AGGPID;
    case 23: return "4 4 4 4 4";
    case 25: return "2 b2 4 4 2 2 b2 2 4";
    case 26: return "4 4 2 2 2 2 4 4 4 4 b2 2 4 8 " + AGGPID;
    case 27: return "4 4 2 2 2 2 4 4 b2 2 4 8 8";
    case 28: return "4 b2 2 " + MCON + " " + EPID;
    case 29: return "4 b2 2 " + MCON + " " + EPID;
    case 30: return "4 b2 2 " + MAPT + " " + EPID + " 4 4 4 4";
    case 31: return "4 b2 2 " + MAPT + " " + EPID;
    case 32: return "4 4 2 2";
    default: return "";
  }
}

// Body bytes of each kind as the kind table gives them.
inline size_t body_size(unsigned kind) {
  static const size_t sizes[] = {0,  208, 12, 16, 8,  0,  24, 8,  0,   0,   4,
                                 72, 88,  48, 8,  4,  0,  4,  44, 8,   28,  12,
                                 48, 20,  0,  24, 80, 48, 256, 256, 152, 136, 12};
  return kind < sizeof sizes / sizeof sizes[0] ? sizes[kind] : 0;
}

}  // namespace wmap
