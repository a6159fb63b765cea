// Guarded queue scan: a bounded snapshot of a list that may be changed or
// broken while it is read. It starts at the list's end and follows back
// links, each read twice; it never follows a null link and stops after
// ZELVO_QLL_MAXELEM elements.
#include "diag/dump_opts.h"

#include "core/ctx.h"
#include "core/trace.h"

namespace {

// One read of a link; volatile so that the two reads of a back link are
// two loads, and a link changed in between is seen.
inline szelvoq *load(szelvoq *const *link) {
  return *static_cast<szelvoq *const volatile *>(link);
}

}  // namespace

void zelvoqfor_lockless_init(zelvoctx *ctx, szelvoq *head, zelvoqll *rec, const zelvodmpopt *opt) {
  rec->ctx_zelvoqll = ctx;
  rec->mask_zelvoqll = opt->mask_zelvodmpopt;
  rec->level_zelvoqll = opt->level_zelvodmpopt;
  rec->head_zelvoqll = head;
  rec->left_zelvoqll = 0;
  rec->cnt_zelvoqll = 0;
  rec->cause_zelvoqll = 0;

  szelvoq *e = load(&head->prev_szelvoq);
  // A null back link of the head reads as an element that fails its check.
  szelvoq *next = nullptr, *prev = nullptr;
  if (e != nullptr) {
    next = load(&e->next_szelvoq);
    prev = load(&e->prev_szelvoq);
  }
  if (e == head) {
    rec->stopnext_zelvoqll = next;
    rec->stopprev_zelvoqll = prev;
    return;
  }
  for (;;) {
    if (e == nullptr) {
      rec->cause_zelvoqll |= ZELVO_QLL_CAUSE_BADLINK;
      break;
    }
    rec->elem_zelvoqll[rec->cnt_zelvoqll] = e;
    szelvoq *again = load(&e->prev_szelvoq);
    if (prev == nullptr || again == nullptr || again != prev) {
      rec->cause_zelvoqll |= ZELVO_QLL_CAUSE_BADLINK;
      break;
    }
    ++rec->cnt_zelvoqll;
    e = prev;
    next = load(&e->next_szelvoq);
    prev = load(&e->prev_szelvoq);
    if (e == head) break;
    if (rec->cnt_zelvoqll >= ZELVO_QLL_MAXELEM) {
      rec->cause_zelvoqll |= ZELVO_QLL_CAUSE_MAXELEM;
      break;
    }
  }
  rec->left_zelvoqll = rec->cnt_zelvoqll;
  rec->stopnext_zelvoqll = next;
  rec->stopprev_zelvoqll = prev;
}

szelvoq *zelvoqll_next(zelvoqll *rec) {
  if (rec->left_zelvoqll == 0 || rec->left_zelvoqll > ZELVO_QLL_MAXELEM) return nullptr;
  return rec->elem_zelvoqll[--rec->left_zelvoqll];
}

void zelvoqfor_lockless_end(zelvoqll *rec) {
  const uint32_t cause = rec->cause_zelvoqll;
  if ((cause & (ZELVO_QLL_CAUSE_MAXELEM | ZELVO_QLL_CAUSE_BADLINK)) == 0) return;
  zelvo_dtrace(rec->ctx_zelvoqll, rec->mask_zelvoqll, rec->level_zelvoqll, ZELVO_LBL_VAR,
               "ZELVO:[%llx.%lld]{%s}: \t TRUNCATED! qllscan  (%d elem) fail:[ %s%s] l:[n:%p p:%p]\n",
               static_cast<int>(rec->cnt_zelvoqll),
               (cause & ZELVO_QLL_CAUSE_BADLINK) != 0 ? "badlink " : "",
               (cause & ZELVO_QLL_CAUSE_MAXELEM) != 0 ? "maxelem " : "",
               static_cast<void *>(rec->stopnext_zelvoqll),
               static_cast<void *>(rec->stopprev_zelvoqll));
}
