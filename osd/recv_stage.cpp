// The stage of the batched receive: datagrams a read took from a socket
// beyond the one it was asked for, each with its sender's address, kept in
// the order they came until the next reads of the same socket take them.
#include "osd/recv_stage.h"

#include <cstring>

#include "osd/recv.h"
#include "zelvo_pal.h"

namespace {

// Keeps surplus datagrams in one heap block per context, reached through the context's stage
// pointer. The batched read fills slots from 0 upwards while the stage is empty; a later read of
// the same socket finds its oldest slot, copies it out and releases it. A slot is in use while its
// descriptor is not -1, and n_szelvostage must equal the number of such slots.
szelvostage *stage_of(const szelvoctx *osctx) { return osctx->lx_szelvoctx.stage_sszelvoctx; }

}  // namespace

szelvostage *sszelvo_stage_get(szelvoctx *osctx) {
  sszelvoctx *lx = &osctx->lx_szelvoctx;
  if (lx->stage_sszelvoctx == nullptr) {
    void *p = palMemMalloc(sizeof(szelvostage));
    if (p == nullptr) return nullptr;
    auto *st = static_cast<szelvostage *>(p);
    st->n_szelvostage = 0;
    st->seq_szelvostage = 0;
    std::memset(st->vec_szelvostage, 0, sizeof st->vec_szelvostage);
    for (uint32_t i = 0; i < SZELVO_STAGE_SLOTS; i++) {
      szelvostaged &s = st->slot_szelvostage[i];
      s.fd_szelvostaged = -1;
      st->iov_szelvostage[i] = {st->buf_szelvostage[i], SZELVO_STAGE_BUFSZ};
      // These headers point into the block itself, so a stage must stay at its address and cannot
      // be copied bytewise.
      struct msghdr &h = st->vec_szelvostage[1 + i].msg_hdr;
      h.msg_name = s.sa_szelvostaged;
      h.msg_iov = &st->iov_szelvostage[i];
      h.msg_iovlen = 1;
      // The batched read restores it after each slot it used.
      h.msg_namelen = sizeof s.sa_szelvostaged;
    }
    lx->stage_sszelvoctx = st;
  }
  return lx->stage_sszelvoctx;
}

int sszelvo_stage_oldest(const szelvostage *st, int32_t fd) {
  int best = -1;
  // Free slots hold -1, so a negative descriptor would match them.
  if (fd < 0) return best;
  for (uint32_t i = 0; i < SZELVO_STAGE_SLOTS; i++) {
    const szelvostaged &s = st->slot_szelvostage[i];
    if (s.fd_szelvostaged != fd) continue;
    if (best < 0 || s.seq_szelvostaged < st->slot_szelvostage[best].seq_szelvostaged)
      best = static_cast<int>(i);
  }
  return best;
}

int64_t sszelvo_stage_copy(const szelvostage *st, int k, const struct iovec *iov, uint32_t n) {
  const szelvostaged &s = st->slot_szelvostage[k];
  const uint8_t *src = st->buf_szelvostage[k];
  const size_t have = static_cast<size_t>(s.len_szelvostaged);
  size_t off = 0;
  for (uint32_t i = 0; i < n && off < have; i++) {
    // A 100-byte datagram into two 60-byte buffers copies 60, then 40; into one such buffer it
    // copies 60, yet 100 is returned.
    const size_t c = iov[i].iov_len < have - off ? iov[i].iov_len : have - off;
    if (c != 0) std::memcpy(iov[i].iov_base, src + off, c);
    off += c;
  }
  return s.len_szelvostaged;
}

// Slot k must be in use, or the unsigned count would go wrong. The address and bytes stay until
// the slot is refilled.
void sszelvo_stage_release(szelvostage *st, int k) {
  st->slot_szelvostage[k].fd_szelvostaged = -1;
  st->n_szelvostage--;
}

int szelvo_rcv_staged(const szelvoctx *osctx, const sszelvosock *rec) {
  const szelvostage *st = stage_of(osctx);
  if (st == nullptr || st->n_szelvostage == 0) return 0;
  return sszelvo_stage_oldest(st, rec->fd_sszelvosock) >= 0 ? 1 : 0;
}

void szelvo_rcv_unstage(szelvoctx *osctx, int32_t fd) {
  szelvostage *st = stage_of(osctx);
  // With -1 the loop would release free slots and wrap the count.
  if (st == nullptr || st->n_szelvostage == 0 || fd < 0) return;
  for (uint32_t i = 0; i < SZELVO_STAGE_SLOTS; i++)
    if (st->slot_szelvostage[i].fd_szelvostaged == fd) sszelvo_stage_release(st, static_cast<int>(i));
}

void szelvo_rcv_stage_free(szelvoctx *osctx) {
  sszelvoctx *lx = &osctx->lx_szelvoctx;
  if (lx->stage_sszelvoctx == nullptr) return;
  palMemFree(lx->stage_sszelvoctx);
  // Null lets the next sszelvo_stage_get build a fresh stage.
  lx->stage_sszelvoctx = nullptr;
}
