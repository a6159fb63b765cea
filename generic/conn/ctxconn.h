// The context's ports-and-connections state: its own admin port, ids, the
// post port and the connection lists.
#pragma once

#include <cstdint>

#include "zelvo.h"
#include "api/zelvoq.h"
#include "conn/zelvot.h"

inline constexpr unsigned ZELVO_CNLOOKUP_HEADS = 101;  // 100 lookup heads plus one more
inline constexpr unsigned ZELVO_QOS_LEVELS = 7;

struct zelvoctxconn {
  zelvot port_zelvoctx;             // the context's own aggregated admin port
  zelvoid ptid_zelvoctx;            // its port id
  zelvoepid epid_zelvoctx;          // the context's endpoint id
  szelvot postpt_zelvoctx;          // post OS port
  szelvoptid postptid_zelvoctx;
  zelvocid cid_zelvoctx;            // client id
  zelvoident ident_zelvoctx;        // identity record
  uint8_t postadm_zelvoctx[40];     // admin message template of a post
  szelvoq ports_zelvoctx;           // client ports
  szelvoq achs_zelvoctx;            // accept handles
  szelvoq conq_zelvoctx;            // pending connects
  szelvoq epelems_zelvoctx;         // per-endpoint statistics elements
  szelvoq cnlookup_zelvoctx[ZELVO_CNLOOKUP_HEADS];
  void *anhtbl_zelvoctx;            // accept lookup table
  void *achtbl_zelvoctx;            // accept-handle table
  void *ptarr_zelvoctx;             // port poll array
  zelvoaggpt *qos_port_zelvoctx[ZELVO_QOS_LEVELS];
  uint32_t nsports_zelvoctx;        // separate ports of the context
};
inline constexpr unsigned ZELVO_CONN_ROOM = 3840;
static_assert(sizeof(zelvoctxconn) <= ZELVO_CONN_ROOM);
