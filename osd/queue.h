// Circular doubly linked queue links. Every list and hash bucket of the
// library is a list head of this type; an element embeds the same links.
#pragma once

struct szelvoq {
  szelvoq *next_szelvoq;
  szelvoq *prev_szelvoq;
};
static_assert(sizeof(szelvoq) == 16);

inline void szelvoq_init(szelvoq *h) { h->next_szelvoq = h->prev_szelvoq = h; }
inline bool szelvoq_empty(const szelvoq *h) { return h->next_szelvoq == h; }
// A zeroed head (never initialised) also counts as empty.
inline bool szelvoq_isempty(const szelvoq *h) {
  return h->next_szelvoq == nullptr || h->next_szelvoq == h;
}

inline void szelvoq_insert_after(szelvoq *pos, szelvoq *e) {
  e->next_szelvoq = pos->next_szelvoq;
  e->prev_szelvoq = pos;
  pos->next_szelvoq->prev_szelvoq = e;
  pos->next_szelvoq = e;
}
inline void szelvoq_push_tail(szelvoq *h, szelvoq *e) { szelvoq_insert_after(h->prev_szelvoq, e); }
inline void szelvoq_push_head(szelvoq *h, szelvoq *e) { szelvoq_insert_after(h, e); }

// Unlinks e and leaves it pointing at itself, so a second remove is harmless.
inline void szelvoq_remove(szelvoq *e) {
  e->prev_szelvoq->next_szelvoq = e->next_szelvoq;
  e->next_szelvoq->prev_szelvoq = e->prev_szelvoq;
  e->next_szelvoq = e->prev_szelvoq = e;
}
inline szelvoq *szelvoq_pop_head(szelvoq *h) {
  if (szelvoq_isempty(h)) return nullptr;
  szelvoq *e = h->next_szelvoq;
  szelvoq_remove(e);
  return e;
}

// The element that embeds links `q` as member `field`.
#define SZELVOQ_ENTRY(q, type, field) \
  (reinterpret_cast<type *>(reinterpret_cast<char *>(q) - offsetof(type, field)))
