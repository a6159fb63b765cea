// Address text for trace and dump lines: the clear dotted form and the
// redacted forms, which show a hash of the address bytes instead. Every
// maker writes into the caller's buffer and never allocates.
#pragma once

#include <cstdint>

// Room for any address text these makers produce, with its NUL.
inline constexpr uint32_t SZELVO_IPSTR_LEN = 40;
// Room for the redacted text of an IPv6 address (the longest IPv6 text).
inline constexpr uint32_t SZELVO_IP6STR_LEN = 46;

// 64-bit hash of len bytes at p. Reads the bytes little-endian whatever
// their alignment; with seed 0 it is the redaction hash.
uint64_t zelvo_wubhash2(const void *p, uint32_t len, uint64_t seed);

// Dotted text of an IPv4 address (network order). Copies at most len bytes,
// pads with NULs and always ends with a NUL at len - 1. Without a buffer it
// returns "NaN.NaN.NaN.NaN"; with len 0 it writes nothing.
const char *szelvo_ipstr(uint32_t ip, char *buf, uint32_t len);

// "R:%llX" with the address's redaction hash, cut to len - 1 characters.
// Without a buffer or with len 0: "R:NaN.NaN.NaN.NaN", buffer untouched.
const char *szelvo_ipstr_redact(uint32_t ip, char *buf, uint32_t len);

// "R:%llX:%u" with the redaction hash and the port (network order in, shown
// in host order). Without a buffer or with len 0: "R:NaN.NaN.NaN.NaN:NaN".
const char *szelvo_ip_port_str_redact(uint32_t ip, uint16_t port, char *buf, uint32_t len);

// The redaction hash of an IPv4 address (network order).
uint64_t szelvo_rawip_redact(uint32_t ip);

// "R:%llX" with the hash of 16 IPv6 address bytes into a buffer of
// SZELVO_IP6STR_LEN bytes; null without a buffer.
char *szelvo_ip6str_redact(const uint8_t *addr16, char *buf);

// One address as text, clear or redacted, held by value so that it can be
// made inside an argument list and lives until the end of the call.
struct szelvoiptxt {
  char txt_szelvoiptxt[SZELVO_IPSTR_LEN];
};
// Both texts of one address, for a failure text and its redacted twin.
struct szelvoiptxt2 {
  char c[SZELVO_IPSTR_LEN];
  char r[SZELVO_IPSTR_LEN];
  explicit szelvoiptxt2(uint32_t nip) {
    szelvo_ipstr(nip, c, sizeof c);
    szelvo_ipstr_redact(nip, r, sizeof r);
  }
};
inline szelvoiptxt szelvo_iptxt(bool redact, uint32_t ip) {
  szelvoiptxt t;
  if (redact)
    szelvo_ipstr_redact(ip, t.txt_szelvoiptxt, sizeof t.txt_szelvoiptxt);
  else
    szelvo_ipstr(ip, t.txt_szelvoiptxt, sizeof t.txt_szelvoiptxt);
  return t;
}
