// Context deletion: frees everything the context owns. The context memory
// stays the client's.
#include "api/zelvocini.h"
#include "api/zelvoctx.h"
#include "conn/zelvoconn.h"
#include "conn/zelvot.h"

int zelvoicdel(zelvooserr *err, zelvoctx *ctx) {
  // Client ports: port deletion takes each off the list.
  szelvoq *ports = &ctx->conn_zelvoctx.ports_zelvoctx;
  while (!szelvoq_isempty(ports)) {
    szelvoq *first = ports->next_szelvoq;
    zelvoipdel(err, ctx, static_cast<zelvot *>(SZELVOQ_ENTRY(first, zelvotf, links_zelvot)), nullptr, 0);
    // A port that deletion could not take off the list is dropped from it,
    // so deletion always ends.
    if (ports->next_szelvoq == first) szelvoq_remove(first);
  }
  ctx->magic_zelvoctx = 0;
  return 1;
}
