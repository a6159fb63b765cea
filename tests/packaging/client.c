/* A client built against the installed library: sizes and version. */
#include <stdio.h>

#include <zelvo.h>

int main(void) {
  uint32_t req = ZELVO_VERSION_MAJOR, ver[2] = {0, 0};
  char name[64];
  if (zelvoveri(&req, ver, name, (int)sizeof name, NULL) != 1) return 1;
  size_t ctx = zelvosz(ZELVO_OBJ_CTX, NULL, NULL);
  if (ctx != 12272 || ver[0] != ZELVO_VERSION_MAJOR) return 1;
  printf("%s %u.%u ctx %zu\n", name, ver[0], ver[1], ctx);
  return 0;
}
