// Network configuration and station maps: the operations behind the
// default-map and IP-verification entry points.
#pragma once

#include <cstdint>

#include "zelvo.h"

struct zelvoctx;

// Map configuration: {_zelvo_ant_options, monitor off, 0}.
struct zelvomapcfg {
  uint32_t w_zelvomapcfg[3];
};

// Fills the map configuration from the monitor-off word and the options:
// 1, or 2 (configuration left zero) when the options ask for two map types
// at once. spare is not read; loc names the caller in the refusal text.
int zelvo_create_map_config(zelvooserr *err, zelvomapcfg *cfg, uint32_t antoff, uint32_t options,
                            uint32_t spare, const char *loc);
int zelvoigetdefaultmap(zelvooserr *err, zelvomapcfg *cfg, void *netmap, void *addrs,
                        uint32_t count, void *sizeout, uint32_t a7);
int zelvoivfyip(zelvooserr *err, zelvoctx *ctx, void *addrs, void *verified, void *count,
                void *a6, uint32_t flags);

// DEFMAP form of the attribute query: builds a default map from the
// argument record the client passes.
int zelvogetdefmapfromext(zelvooserr *err, void *arg);
