// Error record of a failed interface: the operation, the location and a
// sentence that names the interface and points the user to 'ip addr'.
#include <cstdio>
#include <cstring>

#include "osd/iface.h"
#include "zelvo_pal.h"

int szelvo_err_if(zelvooserr *err, uint32_t ip, const char *name, const char *op, const char *loc,
                  const char *msg, uint32_t oserror) {
  char subject[SZELVO_IFNAME_LEN];
  if (name != nullptr && name[0] != '\0') {
    std::snprintf(subject, sizeof subject, "%.*s", static_cast<int>(SZELVO_IFNAME_LEN - 1), name);
  } else {
    uint8_t b[4];
    std::memcpy(b, &ip, sizeof b);
    std::snprintf(subject, sizeof subject, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  }
  // Longer texts are cut: the record keeps less than this anyway.
  char text[512];
  if (std::snprintf(text, sizeof text,
                    "requested interface %s %.255s. Check output from 'ip addr' command", subject,
                    msg != nullptr ? msg : "") < 0)
    text[0] = '\0';
  oserrFillErr(err, ZELVO_PAL_OSERR_OS, oserror, op, loc);
  oserrOtherInfo(err, text);
  return SFAIL;
}
