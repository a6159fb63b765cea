// The invalid-receive report of a fragment the receive window refuses.
// Refusals a peer can cause (outside the window, out of order on RDS) are
// counted and reported under the bad-sequence throttle and return; the
// window drops the fragment. Credit refusals cannot arise while the
// window's invariants hold: they are dumped and end in the assertion.
#include <cstdio>
#include <cstring>
#include <sys/uio.h>

#include "core/assert.h"
#include "core/ctx.h"
#include "core/trace.h"
#include "diag/diag.h"
#include "transfer/recv.h"
#include "transfer/window.h"

namespace {

bool peer_caused(const char *e) {
  return std::strcmp(e, "zelvo_slide_recv_window:gen-oow") == 0 ||
         std::strcmp(e, "zelvo_slide_recv_window:rds-ooo") == 0;
}

}  // namespace

void zelvo_assert_recv(zelvoctx *ctx, zelvoswin *w, const zelvomhdr *m, const zelvofhdr *f,
                       void *handle, szelvot *ospt, const szelvoptid *from, const char *errtxt,
                       uint32_t) {
  const int me = static_cast<int>(zelvo_ospid(ctx));
  const int peer = static_cast<int>(m->pid_zelvomhdr);
  const char *proto = zelvo_rds_on(ctx) ? "RDS" : "UDP";
  const bool user = w->kind_zelvoswin == ZELVO_SWIN_USER;
  const uint32_t cat = (user ? ZELVO_TRC_RCV : ZELVO_TRC_MUPD) | ZELVO_TRC_ERR;

  if (errtxt != nullptr && peer_caused(errtxt)) {
    char line[192];
    std::snprintf(line, sizeof line,
                  "(%d <- %d)ZELVOSLIDERCV: %s INVALID RECV delivered_seqno: %d expected_seqno: %d",
                  me, peer, proto, static_cast<int>(f->seqn_zelvofhdr),
                  static_cast<int>(w->seqnxt_zelvoswin));
    zelvo_badseq_report(ctx, w, line, line, 0);
    return;
  }

  zelvo_trace(ctx, cat, 1, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: (%d <- %d)ZELVOSLIDERCV: %s INVALID RECV delivered_seqno: %d "
              "expected_seqno: %d\n",
              me, peer, proto, static_cast<int>(f->seqn_zelvofhdr),
              static_cast<int>(w->seqnxt_zelvoswin));
  zelvo_trace(ctx, cat, 1, ZELVO_LBL_VAR,
              "ZELVO:[%llx.%lld]{%s}: (%d <- %d)ZELVOSLIDERCV: receiving port\n", me, peer);
  zelvo_dmpsspt(ctx, ospt, cat, 1);
  zelvo_trace(ctx, cat, 1, ZELVO_LBL_VAR, "ZELVO:[%llx.%lld]{%s}: (%d <- %d)ZELVOSLIDERCV: from\n",
              me, peer);
  if (from != nullptr) {
    const zelvogpid g{from->ip_szelvoptid, from->port_szelvoptid, 0, 0};
    zelvo_dmpgpid(ctx, &g, cat, 1);
  }
  const iovec vec[2] = {{const_cast<zelvomhdr *>(m), ZELVO_MHDR_LEN},
                        {const_cast<zelvofhdr *>(f), ZELVO_FHDR_LEN}};
  zelvo_dmp_msg(ctx, nullptr, nullptr, 2, vec, 1, cat, 1);
  if (user)
    zelvodmpach(ctx, static_cast<zelvoach *>(handle), 1, cat, 1);
  else
    zelvodmpmupdh(ctx, static_cast<zelvomupdh *>(handle), 1, 0, 0);
  // The window goes out in full whatever the trace settings, under its owner.
  zelvodmpswin(ctx, user ? "ach" : "mupdh", handle, w, 2, 0, 0);
  zelvo_assert(ctx, errtxt != nullptr ? errtxt : "zelvo_assert_recv", "FALSE", __LINE__);
}
