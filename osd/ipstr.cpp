// Address text and the redaction hash.
#include "osd/ipstr.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

namespace {

// Writes addresses as dotted text or as a hash in hexadecimal. zelvo_wubhash2 carries three 32-bit
// words, stirs in twelve bytes per mix round and closes with final_mix; the redacting makers feed
// it the address bytes with seed 0, so equal addresses give equal text. rotl needs a shift from 1
// to 31, because shifting a 32-bit word by 32 is undefined.
constexpr uint32_t rotl(uint32_t x, unsigned k) { return (x << k) | (x >> (32 - k)); }

// Little-endian word from four bytes at any alignment.
inline uint32_t word_at(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The step order and rotation counts define the hash: changing one changes the redacted texts of
// inputs longer than 12 bytes.
inline void mix(uint32_t &a, uint32_t &b, uint32_t &c) {
  a -= c; a ^= rotl(c, 4);  c += b;
  b -= a; b ^= rotl(a, 6);  a += c;
  c -= b; c ^= rotl(b, 8);  b += a;
  a -= c; a ^= rotl(c, 16); c += b;
  b -= a; b ^= rotl(a, 19); a += c;
  c -= b; c ^= rotl(b, 4);  b += a;
}

// The final mix: each step subtracts, then exclusive-ors the rotated word.
inline void final_mix(uint32_t &a, uint32_t &b, uint32_t &c) {
  c -= b; c ^= rotl(b, 12);
  a -= c; a ^= rotl(c, 14);
  b -= a; b ^= rotl(a, 25);
  c -= b; c ^= rotl(b, 16);
  a -= c; a ^= rotl(c, 4);
  b -= a; b ^= rotl(a, 14);
  c -= b; c ^= rotl(b, 24);
}

constexpr const char kNoIp[] = "NaN.NaN.NaN.NaN";
constexpr const char kNoRedact[] = "R:NaN.NaN.NaN.NaN";
constexpr const char kNoRedactPort[] = "R:NaN.NaN.NaN.NaN:NaN";

}  // namespace

uint64_t zelvo_wubhash2(const void *p, uint32_t len, uint64_t seed) {
  const uint8_t *k = static_cast<const uint8_t *>(p);
  // The length enters the starting state, so an input and the same input with a zero byte added
  // start differently despite the zero-padded tail.
  uint32_t a = 0xdeadbeefu + len + static_cast<uint32_t>(seed);
  uint32_t b = a;
  uint32_t c = a + static_cast<uint32_t>(seed >> 32);

  // Stopping at 12 leaves 1 to 12 bytes for the final mix. A 16-byte IPv6 address takes one round
  // and leaves 4; a 4-byte IPv4 address skips the loop.
  while (len > 12) {
    a += word_at(k);
    b += word_at(k + 4);
    c += word_at(k + 8);
    mix(a, b, c);
    len -= 12;
    k += 12;
  }
  // Only an input that was empty from the start gets here, as the loop never leaves 0.
  if (len == 0) return static_cast<uint64_t>(b) << 32 | c;

  // The copy keeps word_at from reading past the end of the input.
  uint8_t tail[12] = {};
  std::memcpy(tail, k, len);
  a += word_at(tail);
  b += word_at(tail + 4);
  c += word_at(tail + 8);
  final_mix(a, b, c);
  return static_cast<uint64_t>(b) << 32 | c;
}

const char *szelvo_ipstr(uint32_t ip, char *buf, uint32_t len) {
  if (buf == nullptr) return kNoIp;
  if (len == 0) return buf;
  // The four octets as they stand in memory, first octet first.
  uint8_t o[4];
  std::memcpy(o, &ip, sizeof o);
  char text[16];
  char *w = text;
  for (int i = 0; i < 4; ++i) {
    unsigned v = o[i];
    if (v >= 100) *w++ = static_cast<char>('0' + v / 100);
    // Testing the whole value keeps an inner zero: 105 gives '1', '0', '5', while 7 gives '7'
    // alone.
    if (v >= 10) *w++ = static_cast<char>('0' + v / 10 % 10);
    *w++ = static_cast<char>('0' + v % 10);
    if (i < 3) *w++ = '.';
  }
  *w = '\0';
  std::strncpy(buf, text, len);
  buf[len - 1] = '\0';
  return buf;
}

uint64_t szelvo_rawip_redact(uint32_t ip) { return zelvo_wubhash2(&ip, sizeof ip, 0); }

const char *szelvo_ipstr_redact(uint32_t ip, char *buf, uint32_t len) {
  if (buf == nullptr || len == 0) return kNoRedact;
  std::snprintf(buf, len, "R:%llX", static_cast<unsigned long long>(szelvo_rawip_redact(ip)));
  buf[len - 1] = '\0';
  return buf;
}

const char *szelvo_ip_port_str_redact(uint32_t ip, uint16_t port, char *buf, uint32_t len) {
  if (buf == nullptr || len == 0) return kNoRedactPort;
  std::snprintf(buf, len, "R:%llX:%u", static_cast<unsigned long long>(szelvo_rawip_redact(ip)),
                static_cast<unsigned>(ntohs(port)));
  buf[len - 1] = '\0';
  return buf;
}

char *szelvo_ip6str_redact(const uint8_t *addr16, char *buf) {
  if (buf == nullptr) return nullptr;
  std::snprintf(buf, SZELVO_IP6STR_LEN, "R:%llX",
                static_cast<unsigned long long>(zelvo_wubhash2(addr16, 16, 0)));
  buf[SZELVO_IP6STR_LEN - 1] = '\0';
  return buf;
}
