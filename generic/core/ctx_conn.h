// The context's ports-and-connections state: its own admin port, ids, the
// post port and the connection lists.
#pragma once

#include <cstdint>

#include "zelvo.h"
#include "osd/queue.h"
#include "core/port_rec.h"
#include "core/segment_rec.h"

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
  uint32_t ownport_zelvoctx;        // the own admin port was created
  zelvoaggpid ptidx_zelvoctx;       // its aggregated port id in the other byte order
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
  // Admin receive area: every admin datagram is read into these three
  // buffers and handled from there; admlen_zelvoctx is the number of
  // admin-message bytes it brought (the rest of the buffer is zero).
  zelvomhdr admmhdr_zelvoctx;
  zelvofhdr admfhdr_zelvoctx;
  alignas(8) uint8_t admmsg_zelvoctx[576];
  uint32_t admlen_zelvoctx;
  uint32_t swapped_zelvoctx;        // the message being handled was converted
  // Connections.
  uint32_t nxtsconno_zelvoctx;      // last sconno handed out
  uint32_t nxtaconno_zelvoctx;      // last aconno handed out
  uint32_t inst_zelvoctx[3];        // cached instance triple of the connects
  uint32_t opencnh_zelvoctx;        // open connection handles
  uint32_t eqipcnt_zelvoctx;        // connects require the peer's address count to equal ours
  uint8_t adm_qos_type_zelvoctx;
  uint8_t adm_qos_msgsz_zelvoctx;
  uint8_t adm_qos_level_zelvoctx;
  // The cap of the stall-dump threshold.
  uint32_t stallcap_zelvoctx;
  // Accept handles: the open count of all ports and its watermarks
  // (0 and 4000 at creation, raised by the accept, lowered by reaping).
  uint32_t ach_count_zelvoctx;
  uint32_t achlowm_zelvoctx;
  uint32_t achhiwm_zelvoctx;
};
inline constexpr uint32_t ZELVO_ACH_HIWM0 = 4000;
inline constexpr unsigned ZELVO_ADMRCV_MSGLEN = 576;
inline constexpr unsigned ZELVO_CONN_ROOM = 3968;
static_assert(sizeof(zelvoctxconn) <= ZELVO_CONN_ROOM);
