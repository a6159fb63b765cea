// The field lists of every wire structure, built from the structures'
// own members so that layout and converter cannot drift apart. Each list is
// checked at compile time: sorted, non-overlapping, inside the size, every
// byte described, every u64 at a multiple of 8 from the top-level start.
#pragma once

#include <array>
#include <cstdint>

#include "zelvo_wire.h"
#include "core/wire_layout.h"

// A layout named `name` of C type T; its list is the remaining arguments.
#define ZW_LAYOUT(name, T, ...)                                               \
  inline constexpr zelvowfield zwf_##name[] = {__VA_ARGS__};                  \
  inline constexpr zelvowlayout zwl_##name{#name, sizeof(T), zwf_##name};     \
  static_assert(zelvow_valid(zwl_##name), #name ": bad field list")

// ---- named field types ----

// sconno, aconno and ptno share one layout (and one converter); so do
// fragno and creno.
ZW_LAYOUT(sconno, zelvosconno, {0, 4, zelvowk::U32, nullptr});
// Same shape as sconno, yet kept as its own layout because the embedded converters are stamped out
// by name: ZELVO_REAL_DEF pastes the type into zwl_ and needs a list for it. A leaf field gives
// offset, size and kind, with nullptr where a nested layout would go.
ZW_LAYOUT(admno, zelvoadmno, {0, 4, zelvowk::U32, nullptr});
ZW_LAYOUT(seqno, zelvoseqno, {0, 2, zelvowk::U16, nullptr});
ZW_LAYOUT(fragno, zelvofragno, {0, 2, zelvowk::U16, nullptr});
ZW_LAYOUT(rgnno, zelvorgnno, {0, 2, zelvowk::U16, nullptr});
// A size larger than the kind's width means an array: 8 bytes of U32 are two words, each reversed
// by itself, and their order stays. btime_of in the bad-sequence report joins word 0 as the low
// half and word 1 as the high half, so a single 8-byte reversal would exchange the halves. Listing
// it as U32 also frees it from the multiple-of-8 rule, which zelvomhdr needs because its btime
// comes straight after the 4-byte estr.
ZW_LAYOUT(ub4_a2, ub4_a2, {0, 8, zelvowk::U32, nullptr});
// Eight words in 32 bytes, reversed one by one like the pair above.
ZW_LAYOUT(ub4_a8, ub4_a8, {0, 32, zelvowk::U32, nullptr});
// True u64 fields, unlike ub4_a2. Whatever nests a zelkey takes on the rule that it starts at a
// multiple of 8 from the top-level start, and an admin body that nests one also takes on the rule
// for the message length.
ZW_LAYOUT(zelkey, zelkey, ZW_FIELD(zelkey, key1_zelkey, U64), ZW_FIELD(zelkey, key2_zelkey, U64));

// ---- ids ----

ZW_LAYOUT(zelvoaggpid, zelvoaggpid,
          ZW_FIELD(zelvoaggpid, ptcnt_zelvoaggpid, BYTES),
          ZW_FIELD(zelvoaggpid, proto_zelvoaggpid, BYTES),
          ZW_FIELD(zelvoaggpid, mtu_zelvoaggpid, U16),
          ZW_FIELD(zelvoaggpid, ip_zelvoaggpid, BYTES),
          ZW_FIELD(zelvoaggpid, port_zelvoaggpid, BYTES),
          ZW_FIELD(zelvoaggpid, mask_zelvoaggpid, BYTES));

// A nested layout contributes its own fields moved by the member's offset: a field at 2 inside an
// aggpid that starts at 32 is reversed at 34. Since the nest takes the inner layout by name, that
// layout has to be defined further up. ptno uses the sconno list because both are a single u32.
ZW_LAYOUT(zelvoid, zelvoid,
          ZW_FIELD(zelvoid, estr_zelvoid, U32),
          ZW_FIELD(zelvoid, vers_zelvoid, BYTES),
          ZW_FIELD(zelvoid, conproto_zelvoid, BYTES),
          ZW_FIELD(zelvoid, magic_zelvoid, U16),
          ZW_NEST(zelvoid, ptno_zelvoid, zwl_sconno),
          ZW_NEST(zelvoid, admno_zelvoid, zwl_admno),
          ZW_FIELD(zelvoid, pid_zelvoid, U32),
          ZW_FIELD(zelvoid, flags_zelvoid, U32),
          ZW_FIELD(zelvoid, pad1_zelvoid, U32),
          ZW_FIELD(zelvoid, pad2_zelvoid, U32),
          ZW_NEST(zelvoid, aggpid_zelvoid, zwl_zelvoaggpid));

// Every member is BYTES, so this layout yields no reversals, and zelvoepid gains none by nesting
// it. The members are still listed, padding included, because a byte that no field describes fails
// the compile-time check.
ZW_LAYOUT(zelvoepent, zelvoepent,
          ZW_FIELD(zelvoepent, ip_zelvoepent, BYTES),
          ZW_FIELD(zelvoepent, mask_zelvoepent, BYTES),
          ZW_FIELD(zelvoepent, pad_zelvoepent, BYTES));

// Padding declared as U16 is reversed like any other field; only BYTES members keep their order.
// Here that leaves two reversals, estr and pad2.
ZW_LAYOUT(zelvoepid, zelvoepid,
          ZW_FIELD(zelvoepid, estr_zelvoepid, U32),
          ZW_NEST(zelvoepid, ent_zelvoepid, zwl_zelvoepent),
          ZW_FIELD(zelvoepid, cnt_zelvoepid, BYTES),
          ZW_FIELD(zelvoepid, pad1_zelvoepid, BYTES),
          ZW_FIELD(zelvoepid, pad2_zelvoepid, U16));

// The client id inside connect messages.
ZW_LAYOUT(zelvocid, zelvowcid,
          ZW_FIELD(zelvowcid, ospid_zelvocid, U32),
          ZW_NEST(zelvowcid, admno_zelvocid, zwl_admno),
          ZW_FIELD(zelvowcid, ip_zelvocid, BYTES),
          ZW_FIELD(zelvowcid, port_zelvocid, BYTES),
          ZW_FIELD(zelvowcid, pport_zelvocid, BYTES));

// zkey is a u64, so a zelvobid may only be embedded at a multiple of 8. At offset 4, say, its
// place would come to 4 modulo 8, and the run-time check that the embedded converters make on u64
// fields would fail.
ZW_LAYOUT(zelvobid, zelvobid,
          ZW_FIELD(zelvobid, estr_zelvobid, U32),
          ZW_FIELD(zelvobid, vers_zelvobid, BYTES),
          ZW_FIELD(zelvobid, flags_zelvobid, BYTES),
          ZW_FIELD(zelvobid, locator_zelvobid, U16),
          ZW_FIELD(zelvobid, zkey_zelvobid, U64),
          ZW_NEST(zelvobid, admno_zelvobid, zwl_admno),
          ZW_FIELD(zelvobid, crepid_zelvobid, U32),
          ZW_FIELD(zelvobid, pad1_zelvobid, U16),
          ZW_FIELD(zelvobid, mupdproto_zelvobid, BYTES),
          ZW_FIELD(zelvobid, pad2_zelvobid, BYTES),
          ZW_FIELD(zelvobid, seqno_zelvobid, U16),
          ZW_NEST(zelvobid, rgnno_zelvobid, zwl_rgnno),
          ZW_NEST(zelvobid, aggpid_zelvobid, zwl_zelvoaggpid));

// ---- datagram headers ----

ZW_LAYOUT(zelvomhdr, zelvomhdr,
          ZW_FIELD(zelvomhdr, estr_zelvomhdr, U32),
          ZW_NEST(zelvomhdr, btime_zelvomhdr, zwl_ub4_a2),
          ZW_FIELD(zelvomhdr, magic_zelvomhdr, U32),
          ZW_FIELD(zelvomhdr, flgs_zelvomhdr, BYTES),
          ZW_FIELD(zelvomhdr, vers_zelvomhdr, BYTES),
          ZW_FIELD(zelvomhdr, w18_zelvomhdr, U16),
          ZW_FIELD(zelvomhdr, xcnt_zelvomhdr, BYTES),
          ZW_NEST(zelvomhdr, admno_zelvomhdr, zwl_admno),
          ZW_NEST(zelvomhdr, sconno_zelvomhdr, zwl_sconno),
          ZW_FIELD(zelvomhdr, bsconno_zelvomhdr, U32),
          ZW_FIELD(zelvomhdr, locator_zelvomhdr, U16),
          ZW_FIELD(zelvomhdr, w38_zelvomhdr, U16),
          ZW_FIELD(zelvomhdr, acno_zelvomhdr, U32),
          ZW_NEST(zelvomhdr, rgnid_zelvomhdr, zwl_rgnno),
          ZW_FIELD(zelvomhdr, bseqno_zelvomhdr, U16),
          ZW_FIELD(zelvomhdr, acqn_zelvomhdr, U32),
          ZW_FIELD(zelvomhdr, ip_zelvomhdr, BYTES),
          ZW_FIELD(zelvomhdr, pid_zelvomhdr, U32),
          ZW_FIELD(zelvomhdr, pad_zelvomhdr, U32),
          ZW_FIELD(zelvomhdr, pad5_zelvomhdr, U32),
          ZW_NEST(zelvomhdr, etime_zelvomhdr, zwl_ub4_a2));

// zelvomacni nests this same layout, so a change to the fragment header also moves the reversals
// inside that admin body and alters its size. The bad-sequence test uses seqn as a plain number,
// so the header must be in host order by then.
ZW_LAYOUT(zelvofhdr, zelvofhdr,
          ZW_FIELD(zelvofhdr, ftype_zelvofhdr, BYTES),
          ZW_FIELD(zelvofhdr, contents_zelvofhdr, BYTES),
          ZW_NEST(zelvofhdr, seqn_zelvofhdr, zwl_seqno),
          ZW_NEST(zelvofhdr, first_seqn_zelvofhdr, zwl_seqno),
          ZW_FIELD(zelvofhdr, w6_zelvofhdr, U16),
          ZW_FIELD(zelvofhdr, flen_zelvofhdr, U32),
          ZW_FIELD(zelvofhdr, ulen_zelvofhdr, U32),
          ZW_FIELD(zelvofhdr, ddplen_zelvofhdr, U32),
          ZW_FIELD(zelvofhdr, immdlen_zelvofhdr, U16),
          ZW_NEST(zelvofhdr, fragno_zelvofhdr, zwl_fragno),
          ZW_NEST(zelvofhdr, tot_frags_zelvofhdr, zwl_fragno),
          ZW_FIELD(zelvofhdr, w26_zelvofhdr, U16));

// admno is listed as BYTES here, where other structures nest zwl_admno, so conversion leaves its
// four bytes as they stand. The u32 and the three u16 lengths are reversed.
ZW_LAYOUT(zelvomconextv1, zelvomconextv1,
          ZW_FIELD(zelvomconextv1, w0_zelvomconextv1, U32),
          ZW_FIELD(zelvomconextv1, admno_zelvomconextv1, BYTES),
          ZW_FIELD(zelvomconextv1, b8_zelvomconextv1, BYTES),
          ZW_FIELD(zelvomconextv1, qos_zelvomconextv1, BYTES),
          ZW_FIELD(zelvomconextv1, extlen_zelvomconextv1, U16),
          ZW_FIELD(zelvomconextv1, hdrlen_zelvomconextv1, U16),
          ZW_FIELD(zelvomconextv1, cookielen_zelvomconextv1, U16));

// ---- admin messages ----

ZW_LAYOUT(zelvomadm_hdr, zelvomadm_hdr,
          ZW_FIELD(zelvomadm_hdr, estr_zelvomadm, U32),
          ZW_FIELD(zelvomadm_hdr, kind_zelvomadm, U16),
          ZW_FIELD(zelvomadm_hdr, pad_zelvomadm, U16),
          ZW_NEST(zelvomadm_hdr, admno_zelvomadm, zwl_admno),
          ZW_FIELD(zelvomadm_hdr, w12_zelvomadm, U32));

// No field here is a true u64, not even crtime, which is a pair of words, so this body escapes
// both the multiple-of-8 offset and the message length rule. creno borrows the fragno list, both
// being a single u16.
ZW_LAYOUT(zelvomcon, zelvomcon,
          ZW_NEST(zelvomcon, ptno_zelvomcon, zwl_sconno),
          ZW_NEST(zelvomcon, sconno_zelvomcon, zwl_sconno),
          ZW_NEST(zelvomcon, aggpid_zelvomcon, zwl_zelvoaggpid),
          ZW_FIELD(zelvomcon, rdma_zelvomcon, BYTES),
          ZW_FIELD(zelvomcon, b41_zelvomcon, BYTES),
          ZW_NEST(zelvomcon, rgnno_zelvomcon, zwl_rgnno),
          ZW_NEST(zelvomcon, admno_zelvomcon, zwl_admno),
          ZW_NEST(zelvomcon, creno_zelvomcon, zwl_fragno),
          ZW_FIELD(zelvomcon, w50_zelvomcon, U16),
          ZW_FIELD(zelvomcon, fragsz_zelvomcon, U32),
          ZW_FIELD(zelvomcon, fseqno_zelvomcon, U16),
          ZW_FIELD(zelvomcon, w58_zelvomcon, U16),
          ZW_NEST(zelvomcon, cid_zelvomcon, zwl_zelvocid),
          ZW_FIELD(zelvomcon, cidx_zelvomcon, BYTES),
          ZW_NEST(zelvomcon, crtime_zelvomcon, zwl_ub4_a2),
          ZW_NEST(zelvomcon, id_zelvomcon, zwl_zelvoid),
          ZW_FIELD(zelvomcon, w156_zelvomcon, U32),
          ZW_NEST(zelvomcon, w176_zelvomcon, zwl_ub4_a8));

// The closing w10 is listed although it has no telling name: leaving it out would leave bytes
// undescribed and stop the build.
ZW_LAYOUT(zelvomcnc, zelvomcnc,
          ZW_NEST(zelvomcnc, aconno_zelvomcnc, zwl_sconno),
          ZW_NEST(zelvomcnc, sconno_zelvomcnc, zwl_sconno),
          ZW_NEST(zelvomcnc, lseqno_zelvomcnc, zwl_seqno),
          ZW_FIELD(zelvomcnc, w10_zelvomcnc, U16));

ZW_LAYOUT(zelvomcni, zelvomcni,
          ZW_FIELD(zelvomcni, flag_zelvomcni, BYTES),
          ZW_FIELD(zelvomcni, b1_zelvomcni, BYTES),
          ZW_FIELD(zelvomcni, w2_zelvomcni, U16),
          ZW_NEST(zelvomcni, sconno_zelvomcni, zwl_sconno),
          ZW_NEST(zelvomcni, aconno_zelvomcni, zwl_sconno),
          ZW_NEST(zelvomcni, admno_zelvomcni, zwl_admno));

ZW_LAYOUT(zelvomdctx, zelvomdctx,
          ZW_NEST(zelvomdctx, aconno_zelvomdctx, zwl_sconno),
          ZW_NEST(zelvomdctx, sconno_zelvomdctx, zwl_sconno));

// w8 and w16 are u64, so this body is held to both admin rules: each lands on a multiple of 8
// counted from the message start, and header plus body is a multiple of 8 long.
ZW_LAYOUT(zelvompost, zelvompost,
          ZW_FIELD(zelvompost, w0_zelvompost, U32),
          ZW_FIELD(zelvompost, w4_zelvompost, U32),
          ZW_FIELD(zelvompost, w8_zelvompost, U64),
          ZW_FIELD(zelvompost, w16_zelvompost, U64));

ZW_LAYOUT(zelvomrply, zelvomrply,
          ZW_NEST(zelvomrply, aconno_zelvomrply, zwl_sconno),
          ZW_FIELD(zelvomrply, status_zelvomrply, U32));

ZW_LAYOUT(zelvomacnc, zelvomacnc,
          ZW_NEST(zelvomacnc, sconno_zelvomacnc, zwl_sconno));

// The body opens with a u64, so its place in the message is the header's own length. The admin
// header must therefore stay a multiple of 8 long, or the check on the bodies fails.
ZW_LAYOUT(zelvomack, zelvomack,
          ZW_FIELD(zelvomack, w0_zelvomack, U64),
          ZW_FIELD(zelvomack, mcpy_zelvomack, BYTES),
          ZW_FIELD(zelvomack, b33_zelvomack, BYTES),
          ZW_NEST(zelvomack, ackseq_zelvomack, zwl_seqno),
          ZW_NEST(zelvomack, sconno_zelvomack, zwl_sconno),
          ZW_FIELD(zelvomack, w40_zelvomack, U32));

// The keys come first and bring in the u64 rules. w64 and w72 are pairs of u32, reversed word by
// word, so they add no such demand.
ZW_LAYOUT(zelvomapt, zelvomapt,
          ZW_NEST(zelvomapt, key_zelvomapt, zwl_zelkey),
          ZW_FIELD(zelvomapt, rdma_zelvomapt, BYTES),
          ZW_FIELD(zelvomapt, b17_zelvomapt, BYTES),
          ZW_FIELD(zelvomapt, w18_zelvomapt, U16),
          ZW_FIELD(zelvomapt, w20_zelvomapt, U32),
          ZW_NEST(zelvomapt, sconno_zelvomapt, zwl_sconno),
          ZW_NEST(zelvomapt, aconno_zelvomapt, zwl_sconno),
          ZW_NEST(zelvomapt, aggpid_zelvomapt, zwl_zelvoaggpid),
          ZW_NEST(zelvomapt, w64_zelvomapt, zwl_ub4_a2),
          ZW_NEST(zelvomapt, w72_zelvomapt, zwl_ub4_a2),
          ZW_FIELD(zelvomapt, b80_zelvomapt, BYTES),
          ZW_FIELD(zelvomapt, b81_zelvomapt, BYTES),
          ZW_FIELD(zelvomapt, w82_zelvomapt, U16),
          ZW_FIELD(zelvomapt, w84_zelvomapt, U32));

ZW_LAYOUT(zelvomacni, zelvomacni,
          ZW_NEST(zelvomacni, sconno_zelvomacni, zwl_sconno),
          ZW_NEST(zelvomacni, admno_zelvomacni, zwl_admno),
          ZW_NEST(zelvomacni, aconno_zelvomacni, zwl_sconno),
          ZW_FIELD(zelvomacni, mcpy_zelvomacni, BYTES),
          ZW_FIELD(zelvomacni, b13_zelvomacni, BYTES),
          ZW_FIELD(zelvomacni, w14_zelvomacni, U16),
          ZW_FIELD(zelvomacni, w16_zelvomacni, U16),
          ZW_FIELD(zelvomacni, b18_zelvomacni, BYTES),
          ZW_FIELD(zelvomacni, b19_zelvomacni, BYTES),
          ZW_NEST(zelvomacni, fhdr_zelvomacni, zwl_zelvofhdr));

// A generic connection number still uses the sconno list; a nest is chosen by shape, not by the
// member's name.
ZW_LAYOUT(zelvomcnr, zelvomcnr,
          ZW_FIELD(zelvomcnr, sel_zelvomcnr, BYTES),
          ZW_FIELD(zelvomcnr, b1_zelvomcnr, BYTES),
          ZW_FIELD(zelvomcnr, w2_zelvomcnr, U16),
          ZW_NEST(zelvomcnr, conno_zelvomcnr, zwl_sconno));

ZW_LAYOUT(zelvomcd, zelvomcd, ZW_NEST(zelvomcd, sconno_zelvomcd, zwl_sconno));

ZW_LAYOUT(zelvompti, zelvompti, ZW_NEST(zelvompti, ptno_zelvompti, zwl_sconno));

ZW_LAYOUT(zelvomqry, zelvomqry,
          ZW_FIELD(zelvomqry, pid_zelvomqry, U32),
          ZW_NEST(zelvomqry, aconno_zelvomqry, zwl_sconno),
          ZW_NEST(zelvomqry, aggpid_zelvomqry, zwl_zelvoaggpid),
          ZW_NEST(zelvomqry, admno_zelvomqry, zwl_admno));

ZW_LAYOUT(zelvomschg, zelvomschg,
          ZW_FIELD(zelvomschg, net_zelvomschg, U32),
          ZW_FIELD(zelvomschg, station_zelvomschg, U16),
          ZW_FIELD(zelvomschg, status_zelvomschg, U16));

// After the leading admno the fields run in the same order as in zelvomhbr, only starting four
// bytes later, so the two bodies need separate lists. A field added to one is not picked up by the
// other.
ZW_LAYOUT(zelvomhb, zelvomhb,
          ZW_NEST(zelvomhb, admno_zelvomhb, zwl_admno),
          ZW_NEST(zelvomhb, useqno_zelvomhb, zwl_seqno),
          ZW_FIELD(zelvomhb, b6_zelvomhb, BYTES),
          ZW_NEST(zelvomhb, ptno_zelvomhb, zwl_sconno),
          ZW_FIELD(zelvomhb, net_zelvomhb, U32),
          ZW_FIELD(zelvomhb, station_zelvomhb, U16),
          ZW_FIELD(zelvomhb, meaidx_zelvomhb, U16),
          ZW_FIELD(zelvomhb, pathidx_zelvomhb, BYTES),
          ZW_FIELD(zelvomhb, maskbits_zelvomhb, BYTES),
          ZW_FIELD(zelvomhb, w22_zelvomhb, U16),
          ZW_FIELD(zelvomhb, w24_zelvomhb, U32));

ZW_LAYOUT(zelvomdmsg, zelvomdmsg,
          ZW_NEST(zelvomdmsg, aconno_zelvomdmsg, zwl_sconno),
          ZW_NEST(zelvomdmsg, sconno_zelvomdmsg, zwl_sconno),
          ZW_NEST(zelvomdmsg, seqno_zelvomdmsg, zwl_seqno),
          ZW_FIELD(zelvomdmsg, w10_zelvomdmsg, U16));

ZW_LAYOUT(zelvomcqry, zelvomcqry,
          ZW_NEST(zelvomcqry, admno0_zelvomcqry, zwl_admno),
          ZW_NEST(zelvomcqry, admno4_zelvomcqry, zwl_admno),
          ZW_FIELD(zelvomcqry, w8_zelvomcqry, U32),
          ZW_FIELD(zelvomcqry, w12_zelvomcqry, U32),
          ZW_NEST(zelvomcqry, aggpid_zelvomcqry, zwl_zelvoaggpid));

// sconno and aconno are plain U32 here instead of nested zwl_sconno; either form comes down to one
// 4-byte reversal at the same offset.
ZW_LAYOUT(zelvomcresp, zelvomcresp,
          ZW_NEST(zelvomcresp, sadm_zelvomcresp, zwl_admno),
          ZW_NEST(zelvomcresp, aadm_zelvomcresp, zwl_admno),
          ZW_FIELD(zelvomcresp, sconno_zelvomcresp, U32),
          ZW_FIELD(zelvomcresp, aconno_zelvomcresp, U32),
          ZW_FIELD(zelvomcresp, alive_zelvomcresp, U32));

ZW_LAYOUT(zelvomhbr, zelvomhbr,
          ZW_NEST(zelvomhbr, useqno_zelvomhbr, zwl_seqno),
          ZW_FIELD(zelvomhbr, b2_zelvomhbr, BYTES),
          ZW_NEST(zelvomhbr, ptno_zelvomhbr, zwl_sconno),
          ZW_FIELD(zelvomhbr, net_zelvomhbr, U32),
          ZW_FIELD(zelvomhbr, station_zelvomhbr, U16),
          ZW_FIELD(zelvomhbr, meaidx_zelvomhbr, U16),
          ZW_FIELD(zelvomhbr, pathidx_zelvomhbr, BYTES),
          ZW_FIELD(zelvomhbr, b17_zelvomhbr, BYTES),
          ZW_FIELD(zelvomhbr, w18_zelvomhbr, U16),
          ZW_FIELD(zelvomhbr, w20_zelvomhbr, U32));

// key is a u64 placed after a run of smaller fields, so resizing any of those can push it off its
// multiple of 8. The build then stops instead of the converter misreading it.
ZW_LAYOUT(zelvordmaqry, zelvordmaqry,
          ZW_NEST(zelvordmaqry, admno0_zelvordmaqry, zwl_admno),
          ZW_NEST(zelvordmaqry, admno4_zelvordmaqry, zwl_admno),
          ZW_NEST(zelvordmaqry, rgnno_zelvordmaqry, zwl_rgnno),
          ZW_FIELD(zelvordmaqry, w10_zelvordmaqry, U16),
          ZW_FIELD(zelvordmaqry, w16_zelvordmaqry, U32),
          ZW_FIELD(zelvordmaqry, b32_zelvordmaqry, BYTES),
          ZW_FIELD(zelvordmaqry, b33_zelvordmaqry, BYTES),
          ZW_FIELD(zelvordmaqry, w34_zelvordmaqry, U16),
          ZW_FIELD(zelvordmaqry, w36_zelvordmaqry, U32),
          ZW_FIELD(zelvordmaqry, key_zelvordmaqry, U64),
          ZW_NEST(zelvordmaqry, aggpid_zelvordmaqry, zwl_zelvoaggpid));

ZW_LAYOUT(zelvordmaresp, zelvordmaresp,
          ZW_NEST(zelvordmaresp, admno0_zelvordmaresp, zwl_admno),
          ZW_NEST(zelvordmaresp, admno4_zelvordmaresp, zwl_admno),
          ZW_NEST(zelvordmaresp, rgnno_zelvordmaresp, zwl_rgnno),
          ZW_FIELD(zelvordmaresp, w10_zelvordmaresp, U16),
          ZW_FIELD(zelvordmaresp, w16_zelvordmaresp, U32),
          ZW_FIELD(zelvordmaresp, w20_zelvordmaresp, U32),
          ZW_FIELD(zelvordmaresp, b24_zelvordmaresp, BYTES),
          ZW_FIELD(zelvordmaresp, b25_zelvordmaresp, BYTES),
          ZW_FIELD(zelvordmaresp, w26_zelvordmaresp, U16),
          ZW_FIELD(zelvordmaresp, w28_zelvordmaresp, U32),
          ZW_FIELD(zelvordmaresp, okey_zelvordmaresp, U64),
          ZW_FIELD(zelvordmaresp, nkey_zelvordmaresp, U64));

// Nesting goes several levels deep here: con holds a zelvoid, which holds a zelvoaggpid. The
// flattened list adds up the offsets of all the levels, so the converters see only plain offsets
// and widths.
ZW_LAYOUT(zelvomconu, zelvomconu,
          ZW_FIELD(zelvomconu, w0_zelvomconu, U32),
          ZW_FIELD(zelvomconu, extvers_zelvomconu, BYTES),
          ZW_FIELD(zelvomconu, b5_zelvomconu, BYTES),
          ZW_FIELD(zelvomconu, w6_zelvomconu, U16),
          ZW_NEST(zelvomconu, con_zelvomconu, zwl_zelvomcon),
          ZW_NEST(zelvomconu, epid_zelvomconu, zwl_zelvoepid));

ZW_LAYOUT(zelvomconr, zelvomconr,
          ZW_FIELD(zelvomconr, w0_zelvomconr, U32),
          ZW_FIELD(zelvomconr, b4_zelvomconr, BYTES),
          ZW_FIELD(zelvomconr, b5_zelvomconr, BYTES),
          ZW_FIELD(zelvomconr, w6_zelvomconr, U16),
          ZW_NEST(zelvomconr, con_zelvomconr, zwl_zelvomcon),
          ZW_NEST(zelvomconr, epid_zelvomconr, zwl_zelvoepid));

// apt begins with u64 keys, so the fields ahead of it must add up to a multiple of 8 on top of the
// header. Anything inserted before apt has to keep that sum.
ZW_LAYOUT(zelvomaptu, zelvomaptu,
          ZW_FIELD(zelvomaptu, w0_zelvomaptu, U32),
          ZW_FIELD(zelvomaptu, b4_zelvomaptu, BYTES),
          ZW_FIELD(zelvomaptu, b5_zelvomaptu, BYTES),
          ZW_FIELD(zelvomaptu, w6_zelvomaptu, U16),
          ZW_NEST(zelvomaptu, apt_zelvomaptu, zwl_zelvomapt),
          ZW_NEST(zelvomaptu, epid_zelvomaptu, zwl_zelvoepid),
          ZW_FIELD(zelvomaptu, w136_zelvomaptu, U32));

ZW_LAYOUT(zelvomaptr, zelvomaptr,
          ZW_FIELD(zelvomaptr, w0_zelvomaptr, U32),
          ZW_FIELD(zelvomaptr, b4_zelvomaptr, BYTES),
          ZW_FIELD(zelvomaptr, b5_zelvomaptr, BYTES),
          ZW_FIELD(zelvomaptr, w6_zelvomaptr, U16),
          ZW_NEST(zelvomaptr, apt_zelvomaptr, zwl_zelvomapt),
          ZW_NEST(zelvomaptr, epid_zelvomaptr, zwl_zelvoepid));

ZW_LAYOUT(zelvomcpng, zelvomcpng,
          ZW_NEST(zelvomcpng, aconno_zelvomcpng, zwl_sconno),
          ZW_NEST(zelvomcpng, sconno_zelvomcpng, zwl_sconno),
          ZW_NEST(zelvomcpng, seqno_zelvomcpng, zwl_seqno),
          ZW_FIELD(zelvomcpng, w10_zelvomcpng, U16));

// Body layout of each admin kind; zwl_none for kinds without a body.
inline constexpr std::array<const zelvowlayout *, ZELVOMADM_MAXKIND + 1> zelvow_admbody = [] {
  // Indexed directly by kind, hence one slot more than the highest kind. A store beyond that range
  // is not a constant expression and fails the build.
  std::array<const zelvowlayout *, ZELVOMADM_MAXKIND + 1> a{};
  // Fills each slot before the real bodies go in, because the loops below follow every pointer
  // without a null test. A kind that gets no line below still compiles and keeps zwl_none, so its
  // body would pass through unconverted; a new kind needs both a layout and an entry here.
  a.fill(&zwl_none);
  a[ZELVOMADM_CON] = &zwl_zelvomcon;
  a[ZELVOMADM_CNC] = &zwl_zelvomcnc;
  a[ZELVOMADM_CNI] = &zwl_zelvomcni;
  a[ZELVOMADM_DCTX] = &zwl_zelvomdctx;
  a[ZELVOMADM_POST] = &zwl_zelvompost;
  a[ZELVOMADM_RPLY] = &zwl_zelvomrply;
  a[ZELVOMADM_ACNC] = &zwl_zelvomacnc;
  a[ZELVOMADM_ACK] = &zwl_zelvomack;
  a[ZELVOMADM_APT] = &zwl_zelvomapt;
  a[ZELVOMADM_ACNI] = &zwl_zelvomacni;
  a[ZELVOMADM_CNR] = &zwl_zelvomcnr;
  a[ZELVOMADM_CD] = &zwl_zelvomcd;
  a[ZELVOMADM_PTI] = &zwl_zelvompti;
  a[ZELVOMADM_QRY] = &zwl_zelvomqry;
  a[ZELVOMADM_SCHG] = &zwl_zelvomschg;
  a[ZELVOMADM_HB] = &zwl_zelvomhb;
  a[ZELVOMADM_DMSG] = &zwl_zelvomdmsg;
  a[ZELVOMADM_CQRY] = &zwl_zelvomcqry;
  a[ZELVOMADM_CRESP] = &zwl_zelvomcresp;
  a[ZELVOMADM_HBR] = &zwl_zelvomhbr;
  a[ZELVOMADM_RDMAQRY] = &zwl_zelvordmaqry;
  a[ZELVOMADM_RDMARESP] = &zwl_zelvordmaresp;
  a[ZELVOMADM_CONU] = &zwl_zelvomconu;
  a[ZELVOMADM_CONR] = &zwl_zelvomconr;
  a[ZELVOMADM_APTU] = &zwl_zelvomaptu;
  a[ZELVOMADM_APTR] = &zwl_zelvomaptr;
  a[ZELVOMADM_CPNG] = &zwl_zelvomcpng;
  return a;
}();

// Added to every body offset below, which makes the pool's offsets count from the message start
// and not from the body.
inline constexpr uint32_t ZELVOW_ADMHDR = sizeof(zelvomadm_hdr);

// Bodies sit after the header; their u64 fields must still fall on a
// multiple of 8 from the message start, and a message holding any u64 must
// be a multiple of 8 long.
constexpr bool zelvow_admbodies_ok() {
  for (const zelvowlayout *b : zelvow_admbody) {
    // A size of zero marks a kind without a body; there is nothing to place after the header, so
    // the header's length puts no demand on it.
    if (b->size == 0) continue;
    // ZW_LAYOUT has already checked each body as if it began at 0; this repeats the check from
    // where the body really begins. After a 12-byte header, a u64 at body offset 8 would sit at 20
    // and be refused.
    if (!zelvow_valid(*b, ZELVOW_ADMHDR)) return false;
    // The length rule binds only bodies that hold a u64. With a 16-byte header, a 44-byte body
    // gives 60 and fails, while 48 gives 64 and passes; without a u64 both would do.
    if (zelvow_has_u64(*b) && (ZELVOW_ADMHDR + b->size) % 8 != 0) return false;
  }
  return true;
}
static_assert(zelvow_admbodies_ok(), "admin body layouts");

// The swaps of every admin body, from the message start, in one pool;
// kind k owns swaps [start[k], start[k + 1]).
constexpr uint32_t zelvow_admswaps() {
  // Counts first so that the pool can be an array of exactly the needed length. The count and the
  // later fill walk the same table, which keeps them in step.
  uint32_t n = 0;
  for (const zelvowlayout *b : zelvow_admbody)
    n += zelvow_nswaps(*b);
  return n;
}

// All kinds share one array, so a converter finds its reversals with two lookups and needs no
// switch over kinds. The header's own fields are not in it, kind included: the composite converter
// reads kind as it stands, so kind must be in host order when that converter is called.
struct zelvowadmpool {
  // Offsets are relative to the message, so they are added to the message pointer, as the
  // composite converter does, never to a pointer to the body.
  std::array<zelvowswap, zelvow_admswaps()> swaps;
  // One entry per kind plus a final end mark, which lets start[kind + 1] be read for the highest
  // kind too. The entries are 16 bits wide, so the pool must stay within 65535 swaps.
  std::array<uint16_t, ZELVOMADM_MAXKIND + 2> start;
};

inline constexpr zelvowadmpool zelvow_admpool = [] {
  zelvowadmpool p{};
  // Next free place in the pool, carried across all kinds; zelvow_fill moves it on as it appends.
  uint32_t i = 0;
  for (size_t k = 0; k < zelvow_admbody.size(); ++k) {
    // Taken before the fill, so it marks where this kind begins. If kinds 0, 1 and 2 had 0, 3 and
    // 2 swaps, start would read 0, 0, 3, 5: kind 0 gets an empty range and the converter's loop
    // does nothing.
    p.start[k] = static_cast<uint16_t>(i);
    zelvow_fill(*zelvow_admbody[k], ZELVOW_ADMHDR, p.swaps.data(), i);
  }
  // Closes the last kind's range; without it that range would end at 0 and its body would never be
  // converted.
  p.start[zelvow_admbody.size()] = static_cast<uint16_t>(i);
  return p;
}();

// Structures whose swaps the converters use directly.
inline constexpr auto &zelvow_flat_mhdr = zelvow_flat<zwl_zelvomhdr>;
// These names are references to the flattened lists, not copies. Reversing bytes twice restores
// them, so one list serves both directions.
inline constexpr auto &zelvow_flat_fhdr = zelvow_flat<zwl_zelvofhdr>;
// This list reverses kind, which selects the body's swaps. An arriving message therefore needs its
// header converted before its body, and a departing one its body before its header.
inline constexpr auto &zelvow_flat_admhdr = zelvow_flat<zwl_zelvomadm_hdr>;
inline constexpr auto &zelvow_flat_id = zelvow_flat<zwl_zelvoid>;
inline constexpr auto &zelvow_flat_aggpid = zelvow_flat<zwl_zelvoaggpid>;
inline constexpr auto &zelvow_flat_epid = zelvow_flat<zwl_zelvoepid>;
inline constexpr auto &zelvow_flat_bid = zelvow_flat<zwl_zelvobid>;
inline constexpr auto &zelvow_flat_conext = zelvow_flat<zwl_zelvomconextv1>;

// zelvow_apply stops at the first swap that reaches past the limit. In an unsorted list, a later
// field still inside the limit would be skipped without notice, so the order is proved here for
// the flattened result, nested fields included.
static_assert(zelvow_flat_sorted(zelvow_flat_mhdr) && zelvow_flat_sorted(zelvow_flat_fhdr) &&
              zelvow_flat_sorted(zelvow_flat_id) && zelvow_flat_sorted(zelvow_flat_bid) &&
              zelvow_flat_sorted(zelvow_flat_epid));
