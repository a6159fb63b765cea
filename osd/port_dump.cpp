// Dump line of an OS port.
#include <arpa/inet.h>

#include <array>
#include <cstring>

#include "osd/port.h"
#include "osd/trace.h"

namespace {

// Formats one trace line that describes a port. The flag byte is first turned into words: a table
// of bit and name pairs is walked in order and each match is appended to the caller's buffer
// through a shared write position. The finished text then goes into the trace call together with
// the socket number, address, protocol and port number. A list that outgrows its buffer is cut
// short but still terminated.
struct flagname {
  uint8_t bit;
  const char *name;
};
// Bit 0x1 (READ) is not named.
constexpr std::array<flagname, 7> kNames = {{{SZELVOT_WRITE, "WRITE "},
                                             {SZELVOT_READPENDING, "READPENDING "},
                                             {SZELVOT_WRITEPENDING, "WRITEPENDING "},
                                             {SZELVOT_MON_CONG, "MON_CONG "},
                                             {SZELVOT_BUFSZ_SET, "BUFSZ_SET "},
                                             {SZELVOT_LOCAL, "LOCAL "},
                                             {SZELVOT_ZCAP, "ZCAP "}}};

// Needs *at below len on entry. The loop stops one byte early, so the terminator fits, and *at
// stays on it for the next call to overwrite.
void append(char *buf, uint32_t len, uint32_t *at, const char *s) {
  while (*s != '\0' && *at + 1 < len) buf[(*at)++] = *s++;
  buf[*at] = '\0';
}

}  // namespace

const char *szelvo_ptflags_str(uint8_t flags, char *buf, uint32_t len) {
  if (buf == nullptr || len == 0) return "";
  uint32_t at = 0;
  buf[0] = '\0';
  // Flags of exactly 0x01 give an empty text, not an empty pair of braces.
  if ((flags & 0xfe) == 0) return buf;
  append(buf, len, &at, "{ ");
  for (const flagname &f : kNames)
    if ((flags & f.bit) != 0) append(buf, len, &at, f.name);
  append(buf, len, &at, "}");
  return buf;
}

void szelvo_dmpsspt(const szelvoctx *, const szelvot *ospt, szelvoctx *trc,
                    const szelvotrcspec *spec) {
  // All seven names with their braces take 64 characters, 65 with the terminator, so the list is
  // not cut here.
  char names[96];
  szelvo_ptflags_str(ospt->flags_szelvot, names, sizeof names);
  szelvo_trace_dmp_ip(
      trc, spec,
      "ZELVO:[%llx.%llu]{%s}: \tSZELVOT %p flags 0x%x %s sockno %d IP %s %s %d lerr %d\n",
      "ZELVO:[%llx.%llu]{%s}: \tSZELVOT %p flags 0x%x %s sockno %d IP %s(redacted) %s %d lerr %d\n",
      static_cast<const void *>(ospt), static_cast<unsigned>(ospt->flags_szelvot), names,
      static_cast<int>(ospt->sock_szelvot.fd_sszelvosock), ZELVO_IPTXT(ospt->ip_szelvot),
      ospt->sock_szelvot.proto_sszelvosock == SZELVO_PROTO_RDS ? "RDS" : "UDP",
      static_cast<int>(ntohs(ospt->port_szelvot)), static_cast<int>(ospt->lerr_szelvot));
}
