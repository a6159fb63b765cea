// The station-map and network-status-map dumps other dumps print through
// (defined with the station maps), and the sizes of the two records.
#pragma once

#include <cstdint>

struct zelvoctx;
struct nsm;
struct zelvonetmap;

inline constexpr uint32_t ZELVO_NSM_SIZE = 10432;
inline constexpr uint32_t ZELVO_NETMAP_SIZE = 20880;

// Multi-line dump of a station map by its type; level 0 prints always.
void ZELVO_DUMP_MAP(zelvoctx *ctx, const nsm *map, uint32_t mask, uint32_t level);
// Compact one-line dumps of a station map and of a network status map,
// each beginning with the label.
void zelvodmpnsm1(zelvoctx *ctx, const nsm *map, const char *label, uint32_t mask,
                  uint32_t level);
void zelvodmpnetstatmap1(zelvoctx *ctx, const zelvonetmap *nm, const char *label, uint32_t mask,
                         uint32_t level);
