/* The public headers compile as C11 and the library links from C. */
#include <stdio.h>

#include "zelvo.h"
#include "zelvo_wire.h"

int main(void) {
  size_t ctx = zelvosz(ZELVO_OBJ_CTX, NULL, NULL);
  size_t rqh = zelvosz(ZELVO_OBJ_RQH, NULL, NULL);
  if (ctx != 12272 || rqh != 1120 || sizeof(zelvoid) != 64 || sizeof(zelvomhdr) != 76) {
    fprintf(stderr, "unexpected sizes: ctx %zu rqh %zu\n", ctx, rqh);
    return 1;
  }
  zelvooserr err = {0};
  if (zelvocdel(&err, NULL, NULL, NULL) != ZELVO_FAIL) return 1;
  printf("ctx %zu rqh %zu: %s\n", ctx, rqh, err.op_zelvooserr);
  return 0;
}
