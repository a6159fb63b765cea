// QoS ports. The check marks QoS unavailable in the context's iflags when
// the admin port's sockets do not support it.
#pragma once

#include <cstdint>

#include "zelvo.h"
#include "core/flags.h"

struct zelvoctx;
struct zelvoaggpt;

void zelvo_check_qos_support(zelvooserr *err, zelvoctx *ctx, uint32_t flags);
// Gives port (or a port made for it when null) a QoS level, 0 to 6.
void zelvo_set_qos_pt(zelvoctx *ctx, zelvoaggpt *apt, uint32_t level);
