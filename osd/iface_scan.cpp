// Walk over the interface list of SIOCGIFCONF: whole entries only, never
// past the length the kernel reported.
#include <cstring>

#include "osd/iface.h"

void szelvo_ifscan_init(szelvoifscan *it, const void *buf, uint32_t len) {
  it->buf_szelvoifscan = static_cast<const uint8_t *>(buf);
  it->len_szelvoifscan = len;
  it->off_szelvoifscan = 0;
  it->idx_szelvoifscan = 0;
  it->count_szelvoifscan = len / SZELVO_IFREQ_LEN;
  it->cur_szelvoifscan =
      (buf != nullptr && len >= SZELVO_IFREQ_LEN) ? it->buf_szelvoifscan : nullptr;
}

int szelvo_ifscan_next(szelvoifscan *it) {
  if (it->cur_szelvoifscan == nullptr) return 0;
  it->off_szelvoifscan += SZELVO_IFREQ_LEN;
  it->idx_szelvoifscan++;
  // The length is the kernel's; compare without overflowing.
  if (it->off_szelvoifscan > it->len_szelvoifscan ||
      it->len_szelvoifscan - it->off_szelvoifscan < SZELVO_IFREQ_LEN) {
    it->cur_szelvoifscan = nullptr;
    return 0;
  }
  it->cur_szelvoifscan = it->buf_szelvoifscan + it->off_szelvoifscan;
  return 1;
}

int szelvo_ifscan_cur(const szelvoifscan *it, struct ifreq *out) {
  if (out != nullptr) std::memset(out, 0, sizeof(*out));
  if (it->cur_szelvoifscan == nullptr) return 0;
  if (out != nullptr) std::memcpy(out, it->cur_szelvoifscan, SZELVO_IFREQ_LEN);
  return 1;
}

void szelvo_ifscan_copy(szelvoifscan *dst, const szelvoifscan *src) { *dst = *src; }
