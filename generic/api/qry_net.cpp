// Attribute query codes over the network configuration.
#include "api/standin.h"
#include "api/zelvoqry.h"

// Answers the three network codes with ZELVO_QRY_FAIL; the interface list leaves err untouched,
// the others pass it to zelvo_standin_fail.
uint32_t zelvo_qry_iflist(zelvooserr *, zelvoqryext *) { return ZELVO_QRY_FAIL; }

uint32_t zelvo_qry_vfyip(zelvooserr *err, zelvoqryext *) {
  zelvo_standin_fail(err, "zelvoqry");
  return ZELVO_QRY_FAIL;
}

uint32_t zelvo_qry_ifname(zelvooserr *err, zelvoqryext *) {
  zelvo_standin_fail(err, "zelvoqry");
  return ZELVO_QRY_FAIL;
}
