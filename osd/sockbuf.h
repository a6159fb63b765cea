// Socket buffers, only ever raised, the step-wise send-buffer raise of a
// send that found the buffer full, and the RDS type-of-service requests of
// QoS ports.
#pragma once

#include <cstdint>

#include "osd/osctx.h"
#include "osd/osport.h"
#include "zelvo.h"

// Buffer kinds.
enum : uint32_t {
  SZELVO_SOCKBUF_RCV = 1,  // SO_RCVBUF
  SZELVO_SOCKBUF_SND = 2,  // SO_SNDBUF
};

// Send-buffer raise: from at least 256 KB, four times per step, at most 4 MB.
inline constexpr uint64_t SZELVO_SNDBUF_FLOOR = 262144;
inline constexpr uint64_t SZELVO_SNDBUF_STEP = 4;
inline constexpr uint64_t SZELVO_SNDBUF_MAX = 4194304;
inline constexpr uint16_t SZELVO_SNDSPC_MAX = SZELVO_SNDBUF_MAX / SZELVOT_SNDSPC_UNIT;  // 64

// Raises the port's send (send != 0) or receive buffer to size bytes when
// it is smaller; never lowers it. Failures are traced; with forced set
// they are traced unconditionally and the operator is warned.
void szelvo_set_udp_buf(szelvoctx *osctx, szelvot *port, uint32_t size, uint32_t send,
                        uint32_t forced);
// The kernel's value of a buffer (Linux reports twice the size set).
int sszelvo_getsockbuf(zelvooserr *err, szelvoctx *osctx, szelvot *port, uint32_t kind,
                       uint64_t *size);
int sszelvo_setsockbuf(zelvooserr *err, szelvoctx *osctx, szelvot *port, uint32_t kind,
                       uint64_t size);
// Raises the send buffer one step (or to wanted, at most 4 MB): 1 when it
// was raised, 0 when it is already at or above the target.
int szelvo_resize_sndbuf(szelvoctx *osctx, szelvot *port, uint64_t wanted);

// QoS on RDS sockets.
inline constexpr unsigned long SZELVO_SIOCRDSSETTOS = 0x89e0;
inline constexpr unsigned long SZELVO_SIOCRDSGETTOS = 0x89e1;
inline constexpr uint32_t SZELVO_QOS_NORMAL_LARGE = 0;
// Type of service of a QoS level.
uint8_t szelvo_qos_tos(uint32_t level);
// *supported = 1 or 0, result 1; 2 with err filled when the probe failed
// otherwise.
int szelvo_check_qos_support(zelvooserr *err, szelvoctx *osctx, szelvot *port,
                             uint32_t *supported);
int sszelvo_check_qos_support(zelvooserr *err, szelvoctx *osctx, szelvot *port,
                              uint32_t *supported);
int szelvo_set_qos_level(zelvooserr *err, szelvoctx *osctx, szelvot *port, uint32_t level);
int sszelvo_set_qos_level(zelvooserr *err, szelvoctx *osctx, szelvot *port, uint32_t level);
