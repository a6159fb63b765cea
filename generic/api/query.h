// Attribute query.
#pragma once

#include <cstdint>

#include "zelvo.h"

int zelvoiqry(zelvooserr *err, uint32_t code, void *ext, uint32_t extlen);

struct zelvoctx;

// The context an extension names, counted only when this library made it
// and its creation completed; else null.
zelvoctx *zelvo_qry_ctx(const zelvoqryext *x);

// Codes that need the network configuration: the interface list (70), IP
// verification (87) and interface names (91).
uint32_t zelvo_qry_iflist(zelvooserr *err, zelvoqryext *x);
uint32_t zelvo_qry_vfyip(zelvooserr *err, zelvoqryext *x);
uint32_t zelvo_qry_ifname(zelvooserr *err, zelvoqryext *x);

// Handed out by code 89.
int zelvogensym1(zelvooserr *err, zelvoctx *ctx, uint32_t type, uint32_t subtype, void *a4,
                 void *a5);
