// The column tables of the four statistics records, as constant data that
// clients walk to read their records by name. Each row is written as the
// client sees it and checked at compile time against the record structure
// the library counts into: same offset, same size, rows in offset order
// and inside the record.
#include <cstddef>
#include <iterator>
#include <string_view>

#include "zelvo_pal.h"
#include "core/stats_conn.h"
#include "core/stats_ctx.h"
#include "core/stats_ep.h"
#include "core/stats_port.h"
#include "diag/diag.h"

namespace {

// Called only from a constant evaluation that must fail.
void column_name_too_long() {}

// Builds one table row during compilation. Taking the name as a string_view gives its length
// without the terminating zero, so the limit below counts visible characters only.
constexpr zelvotbldef col(uint32_t kind, uint32_t off, uint32_t size, std::string_view name) {
  // The function called here is not constexpr, so reaching the call while a constexpr table is
  // being initialized stops the build. A name of exactly ZELVO_COL_NAMELEN characters still
  // passes.
  if (name.size() > ZELVO_COL_NAMELEN) column_name_too_long();
  // The empty braces zero the whole name array, so whatever the copy below does not fill stays
  // zero and the table holds no indeterminate bytes.
  zelvotbldef d{kind, off, size, {}};
  for (std::size_t i = 0; i < name.size(); i++) d.name_zelvotbldef[i] = name[i];
  return d;
}

// Walks the rows once and remembers where the previous one ended. The array is taken by reference
// so that N is deduced and the loop covers every row.
template <std::size_t N>
constexpr bool in_order(const zelvotbldef (&t)[N], std::size_t recsize) {
  uint64_t end = 0;
  for (const zelvotbldef &d : t) {
    // A row may start at or after the previous end, so padding and gaps pass but overlaps and
    // swapped rows do not. In kCtxCols, ospid ends at 24 + 4 = 28 and proto_opsx starts at 32,
    // which is accepted. A zero size is refused because such a row would describe no data.
    if (d.offset_zelvotbldef < end || d.size_zelvotbldef == 0) return false;
    // The sum is formed in 64 bits: offset 0xfffffff8 with size 16 would wrap to 8 in 32 bits and
    // let a row far outside the record pass.
    end = uint64_t{d.offset_zelvotbldef} + d.size_zelvotbldef;
  }
  // Ends only grow along an accepted table, so comparing the last one with the record size covers
  // all rows. Bytes after the last row are allowed.
  return end <= recsize;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
// Ties one row to one structure member, and puts the table, row number and member in the message,
// for example "kCtxCols row 3: proto_opsx_zelvomstat". Only offset and size are compared: the kind
// and the column name are not, so a wrong value in either still builds and must be caught by eye.
// The GCC warning about offsetof on types that are not standard layout is switched off around
// these checks.
#define ZELVO_COL_AT(tbl, row, rec, field)                                               \
  static_assert(tbl[row].offset_zelvotbldef == offsetof(rec, field) &&                   \
                    tbl[row].size_zelvotbldef == sizeof(rec::field),                     \
                #tbl " row " #row ": " #field)

// The offsets are written as literals and not taken from the structure, so a change to the
// structure breaks the build instead of silently changing what clients see. Nothing is described
// between 280, where lost_traces ends, and 328, where rpc_mcpy_ospid starts; a client that steps
// by size alone would go wrong there and has to use the offsets.
constexpr zelvotbldef kCtxCols[] = {
    col(4, 0, 8, "ctxptr"),
    col(0, 8, 16, "ctx"),
    col(2, 24, 4, "ospid"),
    col(2, 32, 8, "proto_opsx"),
    col(2, 40, 8, "proto_bytesx"),
    col(2, 48, 8, "proto_opsr"),
    col(2, 56, 8, "proto_bytesr"),
    col(2, 64, 8, "sends"),
    col(2, 72, 8, "bytes_sent"),
    col(2, 80, 8, "bytes_rcv"),
    col(2, 88, 8, "rx"),
    col(2, 96, 4, "snt_con_msg"),
    col(2, 100, 4, "snt_cni_msg"),
    col(2, 104, 4, "snt_cona_msg"),
    col(2, 108, 4, "snt_dctx_msg"),
    col(2, 112, 4, "snt_dmsg_msg"),
    col(2, 116, 4, "snt_acnc_msg"),
    col(2, 120, 4, "snt_acpt_msg"),
    col(2, 124, 4, "snt_acni_msg"),
    col(2, 128, 4, "snt_cnr_msg"),
    col(2, 132, 4, "snt_cnc_msg"),
    col(2, 136, 4, "snt_pti_msg"),
    col(2, 140, 4, "rcv_con_msg"),
    col(2, 144, 4, "rcv_conr_msg"),
    col(2, 148, 4, "rcv_cni_msg"),
    col(2, 152, 4, "rcv_cona_msg"),
    col(2, 156, 4, "rcv_dctx_msg"),
    col(2, 160, 4, "rcv_dmsg_msg"),
    col(2, 164, 4, "rcv_acnc_msg"),
    col(2, 168, 4, "rcv_acpt_msg"),
    col(2, 172, 4, "rcv_acni_msg"),
    col(2, 176, 4, "rcv_cnr_msg"),
    col(2, 180, 4, "rcv_mcnc_msg"),
    col(2, 184, 4, "rcv_pti_msg"),
    col(2, 188, 4, "maps"),
    col(2, 192, 4, "unmaps"),
    col(2, 200, 8, "pr"),
    col(2, 208, 8, "unpr"),
    col(2, 216, 8, "upds"),
    col(2, 224, 4, "bad_upds"),
    col(2, 228, 4, "drop_upds"),
    col(2, 232, 8, "twaitcalled"),
    col(2, 240, 8, "twaitblocked"),
    col(2, 248, 8, "twait_rcv"),
    col(2, 256, 8, "twait_accept"),
    col(2, 264, 8, "twait_noacpt"),
    col(2, 272, 8, "lost_traces"),
    col(1, 328, 4, "rpc_mcpy_ospid"),
    col(1, 332, 4, "rpc_mcpy_fsz"),
    col(2, 336, 8, "rpc_mcpy_tfrags"),
    col(1, 344, 8, "rpc_mcpy_tf_retrans"),
    col(1, 352, 8, "rpc_mcpy_tbytes"),
    col(1, 360, 8, "rpc_mcpy_tb_retrans"),
    col(1, 368, 8, "rdma_key_failures"),
    col(1, 376, 8, "rdma_bytes_pushed"),
    col(1, 384, 8, "rdma_bytes_pulled"),
    col(1, 392, 8, "rdma_failed_to_bcopy"),
    col(1, 400, 8, "rdma_failed_ops"),
    col(1, 408, 8, "rdma_flushed_ops"),
    col(1, 416, 8, "rdma_cancelled_ops"),
    col(1, 424, 8, "rdma_osd_cncled_ops"),
    col(1, 432, 8, "rdma_no_key_ms"),
    col(1, 440, 4, "rdma_keys_alloced"),
};
// The checks below name their rows by hand, 0 to 62. Fixing the count at 63 makes an added row
// fail here until someone updates the number, which is the moment to add its check as well.
static_assert(std::size(kCtxCols) == 63);
// Catches what the checks by member cannot: two rows swapped together with their checks would each
// still match a member, but the offsets would no longer rise.
static_assert(in_order(kCtxCols, sizeof(zelvomstat)));
// From here each check pairs a row index with a member. Inserting a row in the middle shifts the
// later indexes, so all checks after it have to be renumbered.
ZELVO_COL_AT(kCtxCols, 0, zelvomstat, ctxptr_zelvomstat);
ZELVO_COL_AT(kCtxCols, 1, zelvomstat, ctx_zelvomstat);
ZELVO_COL_AT(kCtxCols, 2, zelvomstat, ospid_zelvomstat);
ZELVO_COL_AT(kCtxCols, 3, zelvomstat, proto_opsx_zelvomstat);
ZELVO_COL_AT(kCtxCols, 4, zelvomstat, proto_bytesx_zelvomstat);
ZELVO_COL_AT(kCtxCols, 5, zelvomstat, proto_opsr_zelvomstat);
ZELVO_COL_AT(kCtxCols, 6, zelvomstat, proto_bytesr_zelvomstat);
ZELVO_COL_AT(kCtxCols, 7, zelvomstat, sends_zelvomstat);
ZELVO_COL_AT(kCtxCols, 8, zelvomstat, bytes_sent_zelvomstat);
ZELVO_COL_AT(kCtxCols, 9, zelvomstat, bytes_rcv_zelvomstat);
ZELVO_COL_AT(kCtxCols, 10, zelvomstat, rx_zelvomstat);
// Rows 11 to 35 are 4-byte counters without gaps, so the offset is 96 + 4 * (row - 11); row 33
// gives 96 + 88 = 184. Neighbours have equal sizes here, and only the offset tells a swapped pair
// apart.
ZELVO_COL_AT(kCtxCols, 11, zelvomstat, snt_con_msg_zelvomstat);
ZELVO_COL_AT(kCtxCols, 12, zelvomstat, snt_cni_msg_zelvomstat);
ZELVO_COL_AT(kCtxCols, 13, zelvomstat, snt_cona_msg_zelvomstat);
ZELVO_COL_AT(kCtxCols, 14, zelvomstat, snt_dctx_msg_zelvomstat);
ZELVO_COL_AT(kCtxCols, 15, zelvomstat, snt_dmsg_msg_zelvomstat);
ZELVO_COL_AT(kCtxCols, 16, zelvomstat, snt_acnc_msg_zelvomstat);
ZELVO_COL_AT(kCtxCols, 17, zelvomstat, snt_acpt_msg_zelvomstat);
ZELVO_COL_AT(kCtxCols, 18, zelvomstat, snt_acni_msg_zelvomstat);
ZELVO_COL_AT(kCtxCols, 19, zelvomstat, snt_cnr_msg_zelvomstat);
ZELVO_COL_AT(kCtxCols, 20, zelvomstat, snt_cnc_msg_zelvomstat);
ZELVO_COL_AT(kCtxCols, 21, zelvomstat, snt_pti_msg_zelvomstat);
// The received counters do not mirror the sent ones: there are 12 against 11, with conr added and
// mcnc where the sent group has cnc. A fixed distance between the two groups therefore does not
// lead from a sent counter to its received counterpart.
ZELVO_COL_AT(kCtxCols, 22, zelvomstat, rcv_con_msg_zelvomstat);
ZELVO_COL_AT(kCtxCols, 23, zelvomstat, rcv_conr_msg_zelvomstat);
ZELVO_COL_AT(kCtxCols, 24, zelvomstat, rcv_cni_msg_zelvomstat);
ZELVO_COL_AT(kCtxCols, 25, zelvomstat, rcv_cona_msg_zelvomstat);
ZELVO_COL_AT(kCtxCols, 26, zelvomstat, rcv_dctx_msg_zelvomstat);
ZELVO_COL_AT(kCtxCols, 27, zelvomstat, rcv_dmsg_msg_zelvomstat);
ZELVO_COL_AT(kCtxCols, 28, zelvomstat, rcv_acnc_msg_zelvomstat);
ZELVO_COL_AT(kCtxCols, 29, zelvomstat, rcv_acpt_msg_zelvomstat);
ZELVO_COL_AT(kCtxCols, 30, zelvomstat, rcv_acni_msg_zelvomstat);
ZELVO_COL_AT(kCtxCols, 31, zelvomstat, rcv_cnr_msg_zelvomstat);
ZELVO_COL_AT(kCtxCols, 32, zelvomstat, rcv_mcnc_msg_zelvomstat);
ZELVO_COL_AT(kCtxCols, 33, zelvomstat, rcv_pti_msg_zelvomstat);
ZELVO_COL_AT(kCtxCols, 34, zelvomstat, maps_zelvomstat);
ZELVO_COL_AT(kCtxCols, 35, zelvomstat, unmaps_zelvomstat);
// The 4-byte run ends at 196 and this 8-byte counter starts at 200, leaving 4 bytes that no row
// describes.
ZELVO_COL_AT(kCtxCols, 36, zelvomstat, pr_zelvomstat);
ZELVO_COL_AT(kCtxCols, 37, zelvomstat, unpr_zelvomstat);
ZELVO_COL_AT(kCtxCols, 38, zelvomstat, upds_zelvomstat);
ZELVO_COL_AT(kCtxCols, 39, zelvomstat, bad_upds_zelvomstat);
ZELVO_COL_AT(kCtxCols, 40, zelvomstat, drop_upds_zelvomstat);
ZELVO_COL_AT(kCtxCols, 41, zelvomstat, twaitcalled_zelvomstat);
ZELVO_COL_AT(kCtxCols, 42, zelvomstat, twaitblocked_zelvomstat);
ZELVO_COL_AT(kCtxCols, 43, zelvomstat, twait_rcv_zelvomstat);
ZELVO_COL_AT(kCtxCols, 44, zelvomstat, twait_accept_zelvomstat);
ZELVO_COL_AT(kCtxCols, 45, zelvomstat, twait_noacpt_zelvomstat);
ZELVO_COL_AT(kCtxCols, 46, zelvomstat, lost_traces_zelvomstat);
// First row after the undescribed range from 280 to 328. Moving this member within the record
// would fail here first, even if the rows before it still matched.
ZELVO_COL_AT(kCtxCols, 47, zelvomstat, rpc_mcpy_ospid_zelvomstat);
ZELVO_COL_AT(kCtxCols, 48, zelvomstat, rpc_mcpy_fsz_zelvomstat);
ZELVO_COL_AT(kCtxCols, 49, zelvomstat, rpc_mcpy_tfrags_zelvomstat);
ZELVO_COL_AT(kCtxCols, 50, zelvomstat, rpc_mcpy_tf_retrans_zelvomstat);
ZELVO_COL_AT(kCtxCols, 51, zelvomstat, rpc_mcpy_tbytes_zelvomstat);
ZELVO_COL_AT(kCtxCols, 52, zelvomstat, rpc_mcpy_tb_retrans_zelvomstat);
ZELVO_COL_AT(kCtxCols, 53, zelvomstat, rdma_key_failures_zelvomstat);
ZELVO_COL_AT(kCtxCols, 54, zelvomstat, rdma_bytes_pushed_zelvomstat);
ZELVO_COL_AT(kCtxCols, 55, zelvomstat, rdma_bytes_pulled_zelvomstat);
ZELVO_COL_AT(kCtxCols, 56, zelvomstat, rdma_failed_to_bcopy_zelvomstat);
ZELVO_COL_AT(kCtxCols, 57, zelvomstat, rdma_failed_ops_zelvomstat);
ZELVO_COL_AT(kCtxCols, 58, zelvomstat, rdma_flushed_ops_zelvomstat);
ZELVO_COL_AT(kCtxCols, 59, zelvomstat, rdma_cancelled_ops_zelvomstat);
ZELVO_COL_AT(kCtxCols, 60, zelvomstat, rdma_osd_cncled_ops_zelvomstat);
ZELVO_COL_AT(kCtxCols, 61, zelvomstat, rdma_no_key_ms_zelvomstat);
// The last row ends at 440 + 4 = 444, the least size the record can have for the order check to
// pass.
ZELVO_COL_AT(kCtxCols, 62, zelvomstat, rdma_keys_alloced_zelvomstat);

// Four rows share the name "ip", so a lookup by name alone finds several columns; their offsets
// 48, 64, 80 and 96 tell them apart. The ports, in contrast, carry their index in the name.
constexpr zelvotbldef kPortCols[] = {
    col(4, 0, 8, "pt"),
    col(0, 8, 16, "ctx"),
    col(2, 24, 4, "pid"),
    col(2, 28, 4, "ptno"),
    col(2, 32, 8, "ctime"),
    col(2, 40, 8, "dtime"),
    col(3, 48, 16, "ip"),
    col(3, 64, 16, "ip"),
    col(3, 80, 16, "ip"),
    col(3, 96, 16, "ip"),
    col(2, 112, 2, "port0"),
    col(2, 114, 2, "port1"),
    col(2, 116, 2, "port2"),
    col(2, 118, 2, "port3"),
    col(2, 120, 4, "acpt"),
    col(2, 124, 4, "ach"),
    col(2, 128, 8, "tot_rcvs"),
    col(2, 136, 8, "rbufs"),
    col(2, 144, 8, "free_rbufs"),
    col(2, 168, 8, "num_release_ram"),
    col(2, 176, 8, "num_ram_bufs_rel"),
    col(2, 184, 8, "succ"),
    col(2, 192, 8, "fail"),
    col(2, 200, 8, "cncl"),
    col(2, 208, 8, "invl_msgs"),
    col(2, 216, 8, "dropped_ram"),
    col(2, 224, 8, "lost_msgs"),
};
// Matches the checks for rows 0 to 26 below, and has to change together with them.
static_assert(std::size(kPortCols) == 27);
static_assert(in_order(kPortCols, sizeof(zelvopstat)));
ZELVO_COL_AT(kPortCols, 0, zelvopstat, pt_zelvopstat);
ZELVO_COL_AT(kPortCols, 1, zelvopstat, ctx_zelvopstat);
ZELVO_COL_AT(kPortCols, 2, zelvopstat, pid_zelvopstat);
ZELVO_COL_AT(kPortCols, 3, zelvopstat, ptno_zelvopstat);
ZELVO_COL_AT(kPortCols, 4, zelvopstat, ctime_zelvopstat);
ZELVO_COL_AT(kPortCols, 5, zelvopstat, dtime_zelvopstat);
// The member here is an array element, which works in both offsetof and sizeof: each of the four
// rows covers 16 bytes, at 48 + 16 * index, and the last ends at 112, where the ports begin.
ZELVO_COL_AT(kPortCols, 6, zelvopstat, ip_zelvopstat[0]);
ZELVO_COL_AT(kPortCols, 7, zelvopstat, ip_zelvopstat[1]);
ZELVO_COL_AT(kPortCols, 8, zelvopstat, ip_zelvopstat[2]);
ZELVO_COL_AT(kPortCols, 9, zelvopstat, ip_zelvopstat[3]);
// Each port is 2 bytes at 112 + 2 * index, so port 3 sits at 118 and the group ends at 120, right
// where acpt starts.
ZELVO_COL_AT(kPortCols, 10, zelvopstat, port_zelvopstat[0]);
ZELVO_COL_AT(kPortCols, 11, zelvopstat, port_zelvopstat[1]);
ZELVO_COL_AT(kPortCols, 12, zelvopstat, port_zelvopstat[2]);
ZELVO_COL_AT(kPortCols, 13, zelvopstat, port_zelvopstat[3]);
ZELVO_COL_AT(kPortCols, 14, zelvopstat, acpt_zelvopstat);
ZELVO_COL_AT(kPortCols, 15, zelvopstat, ach_zelvopstat);
ZELVO_COL_AT(kPortCols, 16, zelvopstat, tot_rcvs_zelvopstat);
ZELVO_COL_AT(kPortCols, 17, zelvopstat, rbufs_zelvopstat);
ZELVO_COL_AT(kPortCols, 18, zelvopstat, free_rbufs_zelvopstat);
// The previous row ends at 152 and this one starts at 168. The 16 bytes between them belong to the
// record but appear in no row, so clients cannot read them by name.
ZELVO_COL_AT(kPortCols, 19, zelvopstat, num_release_ram_zelvopstat);
ZELVO_COL_AT(kPortCols, 20, zelvopstat, num_ram_bufs_rel_zelvopstat);
ZELVO_COL_AT(kPortCols, 21, zelvopstat, succ_zelvopstat);
ZELVO_COL_AT(kPortCols, 22, zelvopstat, fail_zelvopstat);
ZELVO_COL_AT(kPortCols, 23, zelvopstat, cncl_zelvopstat);
ZELVO_COL_AT(kPortCols, 24, zelvopstat, invl_msgs_zelvopstat);
ZELVO_COL_AT(kPortCols, 25, zelvopstat, dropped_ram_zelvopstat);
ZELVO_COL_AT(kPortCols, 26, zelvopstat, lost_msgs_zelvopstat);

// Several rows are narrower than their neighbours, which leaves undescribed bytes at 28, 164, 204,
// 276 and 324, each time before an 8-byte column. Readers must take the width from the row and not
// assume 8 bytes for a counter.
constexpr zelvotbldef kConnCols[] = {
    col(4, 0, 8, "cnh"),
    col(0, 8, 16, "key"),
    col(2, 24, 4, "pid"),
    col(2, 32, 8, "stime"),
    col(2, 40, 8, "etime"),
    col(2, 48, 8, "ctime"),
    col(2, 56, 4, "sconno"),
    col(2, 60, 4, "aconno"),
    col(3, 64, 16, "rem_ip0"),
    col(3, 80, 16, "rem_ip1"),
    col(3, 96, 16, "rem_ip2"),
    col(3, 112, 16, "rem_ip3"),
    col(2, 128, 2, "rem_port0"),
    col(2, 130, 2, "rem_port1"),
    col(2, 132, 2, "rem_port2"),
    col(2, 134, 2, "rem_port3"),
    col(2, 136, 4, "rem_pid"),
    col(3, 140, 8, "state"),
    col(2, 148, 4, "lptno"),
    col(2, 152, 4, "duplex_accono"),
    col(2, 156, 4, "ptno"),
    col(2, 160, 4, "errt"),
    col(2, 168, 8, "sends"),
    col(2, 176, 8, "retrans"),
    col(2, 184, 8, "pgy_ack"),
    col(2, 192, 8, "num_suc"),
    col(2, 200, 2, "num_fail"),
    col(2, 202, 2, "num_cncl"),
    col(2, 208, 8, "bytes_sent"),
    col(2, 216, 8, "bytes_trans"),
    col(2, 224, 4, "tot_credits"),
    col(2, 228, 4, "xmit_q"),
    col(2, 232, 4, "xmit_q_hwm"),
    col(2, 236, 2, "on_wire"),
    col(2, 238, 2, "last_ack"),
    col(2, 240, 8, "ach"),
    col(0, 248, 16, "rkey"),
    col(2, 264, 8, "atime"),
    col(2, 272, 4, "dplx_sconno"),
    col(2, 280, 8, "msgtot"),
    col(2, 288, 8, "lastts"),
    col(2, 296, 8, "retry"),
    col(2, 304, 4, "as"),
    col(2, 308, 4, "bs"),
    col(2, 312, 4, "or"),
    col(2, 316, 4, "backs"),
    col(2, 320, 4, "lbacks"),
    col(2, 328, 8, "acks"),
    col(2, 336, 4, "drop_lowseq"),
    col(2, 340, 4, "drop_highseq"),
};
// Matches the checks for rows 0 to 49 below; a new column needs a new count and its own check.
static_assert(std::size(kConnCols) == 50);
static_assert(in_order(kConnCols, sizeof(zelvocstat)));
ZELVO_COL_AT(kConnCols, 0, zelvocstat, cnh_zelvocstat);
ZELVO_COL_AT(kConnCols, 1, zelvocstat, key_zelvocstat);
ZELVO_COL_AT(kConnCols, 2, zelvocstat, pid_zelvocstat);
ZELVO_COL_AT(kConnCols, 3, zelvocstat, stime_zelvocstat);
ZELVO_COL_AT(kConnCols, 4, zelvocstat, etime_zelvocstat);
ZELVO_COL_AT(kConnCols, 5, zelvocstat, ctime_zelvocstat);
ZELVO_COL_AT(kConnCols, 6, zelvocstat, sconno_zelvocstat);
ZELVO_COL_AT(kConnCols, 7, zelvocstat, aconno_zelvocstat);
// Here the index is part of the column name, so rem_ip0 to rem_ip3 are distinct. The addresses lie
// at 64 + 16 * index and end at 128, where rem_port0 starts.
ZELVO_COL_AT(kConnCols, 8, zelvocstat, rem_ip_zelvocstat[0]);
ZELVO_COL_AT(kConnCols, 9, zelvocstat, rem_ip_zelvocstat[1]);
ZELVO_COL_AT(kConnCols, 10, zelvocstat, rem_ip_zelvocstat[2]);
ZELVO_COL_AT(kConnCols, 11, zelvocstat, rem_ip_zelvocstat[3]);
ZELVO_COL_AT(kConnCols, 12, zelvocstat, rem_port_zelvocstat[0]);
ZELVO_COL_AT(kConnCols, 13, zelvocstat, rem_port_zelvocstat[1]);
ZELVO_COL_AT(kConnCols, 14, zelvocstat, rem_port_zelvocstat[2]);
ZELVO_COL_AT(kConnCols, 15, zelvocstat, rem_port_zelvocstat[3]);
ZELVO_COL_AT(kConnCols, 16, zelvocstat, rem_pid_zelvocstat);
// This column is 8 bytes wide but starts at 140, which is not a multiple of 8. A client should
// copy it out bytewise and not load it as one 64-bit value.
ZELVO_COL_AT(kConnCols, 17, zelvocstat, state_zelvocstat);
ZELVO_COL_AT(kConnCols, 18, zelvocstat, lptno_zelvocstat);
ZELVO_COL_AT(kConnCols, 19, zelvocstat, duplex_accono_zelvocstat);
ZELVO_COL_AT(kConnCols, 20, zelvocstat, ptno_zelvocstat);
ZELVO_COL_AT(kConnCols, 21, zelvocstat, errt_zelvocstat);
ZELVO_COL_AT(kConnCols, 22, zelvocstat, sends_zelvocstat);
ZELVO_COL_AT(kConnCols, 23, zelvocstat, retrans_zelvocstat);
ZELVO_COL_AT(kConnCols, 24, zelvocstat, pgy_ack_zelvocstat);
ZELVO_COL_AT(kConnCols, 25, zelvocstat, num_suc_zelvocstat);
// Two 2-byte counters follow each other at 200 and 202, while num_suc before them has 8 bytes.
// Widening either one would move the later members or overlap its neighbour, and the checks would
// stop the build.
ZELVO_COL_AT(kConnCols, 26, zelvocstat, num_fail_zelvocstat);
ZELVO_COL_AT(kConnCols, 27, zelvocstat, num_cncl_zelvocstat);
ZELVO_COL_AT(kConnCols, 28, zelvocstat, bytes_sent_zelvocstat);
ZELVO_COL_AT(kConnCols, 29, zelvocstat, bytes_trans_zelvocstat);
ZELVO_COL_AT(kConnCols, 30, zelvocstat, tot_credits_zelvocstat);
ZELVO_COL_AT(kConnCols, 31, zelvocstat, xmit_q_zelvocstat);
ZELVO_COL_AT(kConnCols, 32, zelvocstat, xmit_q_hwm_zelvocstat);
ZELVO_COL_AT(kConnCols, 33, zelvocstat, on_wire_zelvocstat);
ZELVO_COL_AT(kConnCols, 34, zelvocstat, last_ack_zelvocstat);
ZELVO_COL_AT(kConnCols, 35, zelvocstat, ach_zelvocstat);
// A 16-byte column at 248, so it ends at 264, exactly where atime begins.
ZELVO_COL_AT(kConnCols, 36, zelvocstat, rkey_zelvocstat);
ZELVO_COL_AT(kConnCols, 37, zelvocstat, atime_zelvocstat);
ZELVO_COL_AT(kConnCols, 38, zelvocstat, dplx_sconno_zelvocstat);
ZELVO_COL_AT(kConnCols, 39, zelvocstat, msgtot_zelvocstat);
ZELVO_COL_AT(kConnCols, 40, zelvocstat, lastts_zelvocstat);
ZELVO_COL_AT(kConnCols, 41, zelvocstat, retry_zelvocstat);
ZELVO_COL_AT(kConnCols, 42, zelvocstat, as_zelvocstat);
ZELVO_COL_AT(kConnCols, 43, zelvocstat, bs_zelvocstat);
ZELVO_COL_AT(kConnCols, 44, zelvocstat, or_zelvocstat);
ZELVO_COL_AT(kConnCols, 45, zelvocstat, backs_zelvocstat);
ZELVO_COL_AT(kConnCols, 46, zelvocstat, lbacks_zelvocstat);
ZELVO_COL_AT(kConnCols, 47, zelvocstat, acks_zelvocstat);
ZELVO_COL_AT(kConnCols, 48, zelvocstat, drop_lowseq_zelvocstat);
// The last row ends at 340 + 4 = 344, and the record may be larger but not smaller.
ZELVO_COL_AT(kConnCols, 49, zelvocstat, drop_highseq_zelvocstat);

// Ten 8-byte columns without gaps, so row n starts at 8 * n and the last one ends at 80.
constexpr zelvotbldef kEpCols[] = {
    col(2, 0, 8, "bytes_trans"),
    col(2, 8, 8, "bytes_retrans"),
    col(2, 16, 8, "bytes_rcvd"),
    col(2, 24, 8, "bytes_dropped"),
    col(2, 32, 8, "rdma_dropped"),
    col(2, 40, 8, "rdma_retry_latency"),
    col(2, 48, 8, "rdma_rd_latency"),
    col(2, 56, 8, "rdma_rd_ops"),
    col(2, 64, 8, "rdma_wr_latency"),
    col(2, 72, 8, "rdma_wr_ops"),
};
static_assert(std::size(kEpCols) == 10);
static_assert(in_order(kEpCols, sizeof(zelvoepstat)));
ZELVO_COL_AT(kEpCols, 0, zelvoepstat, bytes_trans_zelvoepstat);
ZELVO_COL_AT(kEpCols, 1, zelvoepstat, bytes_retrans_zelvoepstat);
ZELVO_COL_AT(kEpCols, 2, zelvoepstat, bytes_rcvd_zelvoepstat);
ZELVO_COL_AT(kEpCols, 3, zelvoepstat, bytes_dropped_zelvoepstat);
ZELVO_COL_AT(kEpCols, 4, zelvoepstat, rdma_dropped_zelvoepstat);
ZELVO_COL_AT(kEpCols, 5, zelvoepstat, rdma_retry_latency_zelvoepstat);
ZELVO_COL_AT(kEpCols, 6, zelvoepstat, rdma_rd_latency_zelvoepstat);
ZELVO_COL_AT(kEpCols, 7, zelvoepstat, rdma_rd_ops_zelvoepstat);
ZELVO_COL_AT(kEpCols, 8, zelvoepstat, rdma_wr_latency_zelvoepstat);
ZELVO_COL_AT(kEpCols, 9, zelvoepstat, rdma_wr_ops_zelvoepstat);
#undef ZELVO_COL_AT
#pragma GCC diagnostic pop

// Gives the four tables one common type, since their array types differ by length. The row count
// is stored next to the pointer because the length is lost once an array becomes a pointer.
struct tblref {
  uint32_t id;
  const zelvotbldef *cols;
  uint64_t rows;
};
// A new statistics table becomes reachable only through an entry here. Ids must be unique, as the
// lookup stops at the first match and a repeated id would hide the later entry.
constexpr tblref kTables[] = {
    {ZELVO_TBL_CTXSTAT, kCtxCols, std::size(kCtxCols)},
    {ZELVO_TBL_PTSTAT, kPortCols, std::size(kPortCols)},
    {ZELVO_TBL_CONSTAT, kConnCols, std::size(kConnCols)},
    {ZELVO_TBL_EPSTAT, kEpCols, std::size(kEpCols)},
};

}  // namespace

// Looks up a column table by id and hands out a pointer to the constant data itself, not a copy,
// so the caller must neither change nor free it. The context is not used, and the two outputs are
// written on success only; after a failure they keep their earlier values.
int zelvoigettabledef(zelvooserr *err, zelvoctx *, uint32_t tableid, const zelvotbldef **table,
                      uint64_t *rows) {
  // Both outputs are required, and testing them before the search means a lone valid pointer is
  // never half filled.
  if (table != nullptr && rows != nullptr) {
    for (const tblref &t : kTables) {
      if (t.id != tableid) continue;
      *table = t.cols;
      *rows = t.rows;
      return ZELVO_SUCC;
    }
  }
  // Reached for a null output or an id that no entry holds. The error record is optional: with a
  // null err the caller still gets ZELVO_FAIL, just without the reason.
  if (err != nullptr) {
    oserrFillInt(err, "zelvogettabledef");
    // A null output is reported ahead of the id, so a call with both mistakes gets the text about
    // null pointers.
    oserrOtherInfo(err, table == nullptr || rows == nullptr ? "table and rows must not be null"
                                                            : "unknown statistics table id");
  }
  return ZELVO_FAIL;
}
