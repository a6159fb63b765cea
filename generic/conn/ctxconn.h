// The context's ports-and-connections state: its own admin port, ids, the
// post port and the connection lists.
#pragma once

#include <cstdint>

#include "zelvo.h"
#include "api/zelvoq.h"
#include "conn/zelvot.h"
#include "transfer/zelvoseg.h"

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
  // Post message: its segment, header areas and the one data piece.
  zelvoseg postseg_zelvoctx;
  zelvomhdr postmhdr_zelvoctx;
  zelvofhdr postfhdr_zelvoctx;
  zelvosegv postiov_zelvoctx;
  // Connection numbering seeds (each drawn once, written into two words)
  // and the identity sequence seed.
  uint32_t conseed_zelvoctx[4];
  uint32_t identseq_zelvoctx;
  // Keep-alive and accept-handle reaping state.
  uint32_t kalive_zelvoctx[2];
  uint8_t defreap_zelvoctx[2];
  uint64_t nextreap_zelvoctx;       // next accept-handle reaping deadline
  uint64_t lastifchk_zelvoctx;      // last interface check time
  // Client ports open; with the separate ports and the regions it decides
  // when port creation allocates the port poll array.
  uint32_t npt_zelvoctx;
};
inline constexpr unsigned ZELVO_CONN_ROOM = 3840;
static_assert(sizeof(zelvoctxconn) <= ZELVO_CONN_ROOM);
