// Address text, redaction and the redaction hash.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "osd/ipstr.h"

namespace {

uint32_t ip_bytes(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t o[4] = {a, b, c, d};
  uint32_t v;
  std::memcpy(&v, o, sizeof v);
  return v;
}

TEST(WubHash, ReferenceValues) {
  const struct {
    const char *bytes;
    uint32_t len;
    uint64_t hash;
  } cases[] = {
      {"", 0, 0xDEADBEEFDEADBEEFull},
      {"abc", 3, 0x5BFD5C515A91ECB0ull},
      {"\x0a\x00\x00\x01", 4, 0x6EBD99943130E8FBull},
  };
  // The length is passed on its own, so the zero bytes inside 0a 00 00 01 are hashed and do not
  // end the input.
  for (const auto &c : cases) EXPECT_EQ(zelvo_wubhash2(c.bytes, c.len, 0), c.hash) << c.len;
}

TEST(WubHash, EveryAlignmentGivesTheSameValue) {
  const char text[] = "the quick brown fox jumps over";
  alignas(8) char room[64];
  // The lengths sit on and around multiples of 4 and 12, where whole words and blocks end and a
  // tail begins. The longest copy ends at 3 + 25 = 28, well inside the 64 bytes.
  for (uint32_t len : {1u, 3u, 4u, 11u, 12u, 13u, 24u, 25u}) {
    std::memcpy(room, text, len);
    const uint64_t h = zelvo_wubhash2(room, len, 0);
    for (int off = 1; off < 4; ++off) {
      std::memcpy(room + off, text, len);
      EXPECT_EQ(zelvo_wubhash2(room + off, len, 0), h) << len << " at " << off;
    }
  }
}

TEST(WubHash, TailTakesTheLastOneToTwelveBytes) {
  // Lengths 12 and 13: the final mix runs over the last 12 bytes and over
  // the last byte respectively, so a change there always changes the hash;
  // zero padding makes a trailing zero byte differ only through the length.
  const uint8_t a[13] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  uint8_t b[13];
  std::memcpy(b, a, sizeof b);
  b[11] ^= 0x80;
  EXPECT_NE(zelvo_wubhash2(a, 12, 0), zelvo_wubhash2(b, 12, 0));
  // Undoes the flip at index 11, so that the next comparison differs in the thirteenth byte alone.
  std::memcpy(b, a, sizeof b);
  b[12] ^= 0x01;
  EXPECT_NE(zelvo_wubhash2(a, 13, 0), zelvo_wubhash2(b, 13, 0));
  EXPECT_NE(zelvo_wubhash2(a, 12, 0), zelvo_wubhash2(a, 13, 0));
}

TEST(WubHash, SeedEntersBothHalves) {
  const char t[] = "abc";
  EXPECT_NE(zelvo_wubhash2(t, 3, 1), zelvo_wubhash2(t, 3, 0));
  // A seed with only bit 32 set would go unnoticed if the seed were cut to 32 bits.
  EXPECT_NE(zelvo_wubhash2(t, 3, 1ull << 32), zelvo_wubhash2(t, 3, 0));
  // The empty input shows the seeded start words themselves.
  EXPECT_EQ(zelvo_wubhash2(t, 0, 1), 0xDEADBEF0DEADBEF0ull);
  // The low seed word is added to both halves of the start value, the high one only to the lower
  // half: DEADBEEF + 1 = DEADBEF0.
  EXPECT_EQ(zelvo_wubhash2(t, 0, 1ull << 32), 0xDEADBEEFDEADBEF0ull);
}

TEST(IpStr, DottedText) {
  const struct {
    uint32_t ip;
    uint32_t len;
    const char *text;
  } cases[] = {
      {ip_bytes(192, 168, 1, 5), 40, "192.168.1.5"},
      {ip_bytes(192, 168, 1, 5), 8, "192.168"},
      {ip_bytes(10, 0, 0, 1), 40, "10.0.0.1"},
      {ip_bytes(255, 255, 255, 255), 16, "255.255.255.255"},
      {ip_bytes(255, 255, 255, 255), 15, "255.255.255.25"},
      {ip_bytes(0, 0, 0, 0), 40, "0.0.0.0"},
      {ip_bytes(1, 20, 100, 9), 2, "1"},
      {ip_bytes(1, 20, 100, 9), 1, ""},
  };
  for (const auto &c : cases) {
    char buf[48];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(szelvo_ipstr(c.ip, buf, c.len), buf);
    EXPECT_STREQ(buf, c.text);
    // Padded with NULs up to the length, nothing written beyond it.
    for (uint32_t i = std::strlen(c.text); i < c.len; ++i) EXPECT_EQ(buf[i], '\0') << i;
    // The longest length is 40 and the buffer has 48 bytes, so this guard byte exists in every
    // row.
    EXPECT_EQ(buf[c.len], 'x');
  }
}

TEST(IpStr, NoBufferOrNoLength) {
  EXPECT_STREQ(szelvo_ipstr(1, nullptr, 40), "NaN.NaN.NaN.NaN");
  char buf[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(szelvo_ipstr(ip_bytes(10, 0, 0, 1), buf, 0), buf);
  // A zero length leaves no room even for a terminator, so the bytes are compared by count.
  EXPECT_EQ(std::string(buf, 4), "xxxx");
}

TEST(IpStr, Redacted) {
  const uint32_t ip = ip_bytes(10, 0, 0, 1);
  char buf[40];
  EXPECT_EQ(szelvo_ipstr_redact(ip, buf, sizeof buf), buf);
  EXPECT_STREQ(buf, "R:6EBD99943130E8FB");
  EXPECT_EQ(szelvo_rawip_redact(ip), 0x6EBD99943130E8FBull);
  char cut[8];
  szelvo_ipstr_redact(ip, cut, sizeof cut);
  EXPECT_STREQ(cut, "R:6EBD9");
  char none[4] = {'x', 'x', 'x', 'x'};
  // Unlike the plain form, a zero length returns the constant text here and not the buffer.
  EXPECT_STREQ(szelvo_ipstr_redact(ip, none, 0), "R:NaN.NaN.NaN.NaN");
  EXPECT_EQ(std::string(none, 4), "xxxx");
  EXPECT_STREQ(szelvo_ipstr_redact(ip, nullptr, 40), "R:NaN.NaN.NaN.NaN");
}

TEST(IpStr, RedactedWithPort) {
  const uint32_t ip = ip_bytes(10, 0, 0, 1);
  char buf[40];
  EXPECT_STREQ(szelvo_ip_port_str_redact(ip, htons(5000), buf, sizeof buf),
               "R:6EBD99943130E8FB:5000");
  // "R:", 16 digits and the colon take 19 bytes, and the terminator fills the twentieth, so no
  // port digit fits.
  char cut[20];
  EXPECT_STREQ(szelvo_ip_port_str_redact(ip, htons(5000), cut, sizeof cut), "R:6EBD99943130E8FB:");
  EXPECT_STREQ(szelvo_ip_port_str_redact(ip, htons(5000), buf, 0), "R:NaN.NaN.NaN.NaN:NaN");
  EXPECT_STREQ(szelvo_ip_port_str_redact(ip, htons(5000), nullptr, 40), "R:NaN.NaN.NaN.NaN:NaN");
}

TEST(IpStr, RedactedIpv6) {
  uint8_t a[16] = {};
  a[0] = 0xfe;
  a[1] = 0x80;
  a[15] = 1;
  char buf[SZELVO_IP6STR_LEN];
  char want[40];
  // The expected text comes from the hash function itself, so this checks the format and not the
  // hash value.
  std::snprintf(want, sizeof want, "R:%llX",
                static_cast<unsigned long long>(zelvo_wubhash2(a, 16, 0)));
  EXPECT_EQ(szelvo_ip6str_redact(a, buf), buf);
  EXPECT_STREQ(buf, want);
  EXPECT_EQ(szelvo_ip6str_redact(a, nullptr), nullptr);
}

TEST(IpStr, TextByValueForTraceArguments) {
  EXPECT_STREQ(szelvo_iptxt(false, ip_bytes(10, 0, 0, 1)).txt_szelvoiptxt, "10.0.0.1");
  EXPECT_STREQ(szelvo_iptxt(true, ip_bytes(10, 0, 0, 1)).txt_szelvoiptxt, "R:6EBD99943130E8FB");
}

}  // namespace
