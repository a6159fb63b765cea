// The context's network configuration: IP lists, interface records,
// transport and station maps.
#pragma once

#include <cstdint>

#include "osd/iattr.h"
#include "zelvo.h"

struct zelvoctxnet {
  uint32_t proto_zelvoctxnet;       // 2 UDP, 3 RDS (generic numbering)
  uint32_t mtu_zelvoctxnet;
  uint32_t nips_zelvoctxnet;        // configured addresses
  uint32_t ips_zelvoctxnet[ZELVO_MAX_IPS];
  uint8_t masks_zelvoctxnet[ZELVO_MAX_IPS];
  void *iattrs_zelvoctxnet;         // interface records
  uint32_t maptype_zelvoctxnet;     // 3 NORMALANT, 4 IPBASED, 5 CIDR16A
  uint32_t mapcfg_zelvoctxnet[3];
  void *netmap_zelvoctxnet;         // network status map buffer
  void *curmap_zelvoctxnet;         // current network status map
  void *wmap_zelvoctxnet;           // working station map
  void *rprocnets_zelvoctxnet;      // peer-network block
  uint32_t ownid_zelvoctxnet[4];    // station id of each used address, by used index

  // Interface records and transport, written by the network set-up.
  uint32_t maskovr_zelvoctxnet;     // netmask override, network order (0 none)
  uint32_t rdson_zelvoctxnet;       // 1 when the transport is RDS
  uint32_t nifrec_zelvoctxnet;      // entries of the interface-record list
  uint8_t nusedif_zelvoctxnet;      // used interface records (1..4)
  uint8_t ssproto_zelvoctx;         // OS-layer protocol: 1 UDP, 2 RDS
  uint64_t *iffail_zelvoctxnet;     // failure time per list entry, ms (0 answering)
  uint64_t iffail4_zelvoctxnet[4];  // the slots used without a peer-network block
  iattr usedif_zelvoctxnet[4];      // one per used address, lowest address first
};
inline constexpr unsigned ZELVO_NET_ROOM = 1664;
static_assert(sizeof(zelvoctxnet) <= ZELVO_NET_ROOM);
