// Peer cookies as trace text.
#include <cstdint>

#include "diag/diag.h"

// Renders up to 128 cookie bytes in one pass as lowercase hex pairs and as text, with a dot for
// each byte outside 0-9, a-z and A-Z; either buffer may be null, and a null cookie counts as
// empty.
void zelvo_print_peer_cookie(zelvoctx *, const void *cookie, uint32_t len, char *hex,
                             uint32_t hexlen, char *txt, uint32_t txtlen) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto *c = static_cast<const uint8_t *>(cookie);
  if (c == nullptr) len = 0;
  if (len > 128) len = 128;
  uint32_t h = 0, t = 0;
  for (uint32_t i = 0; i < len; i++) {
    // Leaves room for a whole pair and the terminator: with hexlen 4 one pair fits, and the second
    // fails since 2 + 2 < 4 is false.
    if (hex != nullptr && h + 2 < hexlen) {
      hex[h++] = kDigits[c[i] >> 4];
      hex[h++] = kDigits[c[i] & 0xf];
    }
    if (txt != nullptr && t + 1 < txtlen)
      txt[t++] = ((c[i] >= '0' && c[i] <= '9') || (c[i] >= 'a' && c[i] <= 'z') ||
                                (c[i] >= 'A' && c[i] <= 'Z')) ? static_cast<char>(c[i]) : '.';
  }
  if (hex != nullptr && hexlen != 0) hex[h] = '\0';
  if (txt != nullptr && txtlen != 0) txt[t] = '\0';
}
