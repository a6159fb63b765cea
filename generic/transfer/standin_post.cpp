// Stand-ins for the posts not built yet: none can be sent, and the post
// socket is never drained.
#include "core/standin.h"
#include "transfer/post.h"

int zelvoipost(zelvooserr *err, zelvoctx *, void *, void *, uint32_t) {
  return zelvo_standin_fail(err, "zelvoipost");
}

int zelvorpost(zelvooserr *, zelvoctx *) { return 1; }
