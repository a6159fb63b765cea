// QoS of RDS ports: the kernel's type of service per QoS level.
#include <cerrno>

#include "osd/ioctl.h"
#include "osd/sockbuf.h"

// Maps a QoS level to a type-of-service byte and exchanges that byte with the kernel through
// ioctls on the port's socket. Level 1 becomes 7, levels 2 to 6 stay as they are, and others, such
// as 0 or 9, become 0. The probe reads the current byte only to learn whether the request is
// known; setting a level does not run the probe first.
uint8_t szelvo_qos_tos(uint32_t level) {
  if (level == 1) return 7;
  if (level >= 2 && level <= 6) return static_cast<uint8_t>(level);
  return 0;
}

int sszelvo_check_qos_support(zelvooserr *err, szelvoctx *osctx, szelvot *port,
                              uint32_t *supported) {
  err->code_zelvooserr = 0;
  err->oi_zelvooserr[0] = '\0';
  uint8_t tos = 0;
  if (sszelvo_ioctl_int(err, osctx, &port->sock_szelvot, SZELVO_SIOCRDSGETTOS, &tos,
                        SSZELVO_IOCTL_QUIET) != -1) {
    *supported = 1;
    return SZELVO_SUCC;
  }
  // Saved before err is cleared below; other errnos leave err filled and *supported unwritten.
  const uint32_t e = err->oserrno_zelvooserr;
  if (e == EINVAL || e == ENOTTY) {
    // A kernel without type-of-service support: an answer, not a failure.
    *supported = 0;
    // The ioctl has filled err by now, so it is emptied to match the success result.
    err->code_zelvooserr = 0;
    err->oi_zelvooserr[0] = '\0';
    return SZELVO_SUCC;
  }
  return SFAIL;
}

int szelvo_check_qos_support(zelvooserr *err, szelvoctx *osctx, szelvot *port,
                             uint32_t *supported) {
  return sszelvo_check_qos_support(err, osctx, port, supported);
}

int sszelvo_set_qos_level(zelvooserr *err, szelvoctx *osctx, szelvot *port, uint32_t level) {
  uint8_t tos = szelvo_qos_tos(level);
  if (sszelvo_ioctl_int(err, osctx, &port->sock_szelvot, SZELVO_SIOCRDSSETTOS, &tos, 0) == -1)
    return SFAIL;
  return SZELVO_SUCC;
}

int szelvo_set_qos_level(zelvooserr *err, szelvoctx *osctx, szelvot *port, uint32_t level) {
  return sszelvo_set_qos_level(err, osctx, port, level);
}
