// The named bits of the context's flag words: each name is one bit, and no
// two names of one word share a bit.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <vector>

#include "core/flags.h"

namespace {

// One flag word of the context: its name, used to label failures, and the values of the bits named
// for it.
struct word {
  const char *name;
  std::vector<uint32_t> bits;
};

// The lists are kept by hand, so a flag that is added to the header but not here is not checked. A
// new flag belongs in the row of the word that holds it, because clashes are looked for only
// within one row.
const word kWords[] = {
    {"init flags",
     {ZELVO_INIT_PORTOPT, ZELVO_INIT_BIGSND, ZELVO_INIT_CREATE, ZELVO_INIT_FREECLOSED,
      ZELVO_INIT_NOVFY, ZELVO_INIT_QOSREQ, ZELVO_INIT_EXPORTFDS}},
    {"callflags", {ZELVO_CALL_INLIB, ZELVO_CALL_DIRECT}},
    {"flags",
     {ZELVO_INITED, ZELVO_FLG_POSTED, ZELVO_FLG_ADMWRITE, ZELVO_FLG_BIGSND, ZELVO_FLG_FASTREAP,
      ZELVO_FLG_CHKHDL}},
    {"iflags",
     {ZELVO_IFLG_DEFSTAT, ZELVO_IFLG_DYNCREDIT, ZELVO_IFLG_UKEY, ZELVO_IFLG_RPCCON,
      ZELVO_IFLG_RDSVFY, ZELVO_IFLG_ZCADM, ZELVO_IFLG_RDMAPT, ZELVO_IFLG_POSTPT,
      ZELVO_IFLG_FREECLOSED, ZELVO_CTX_RDMAPT_IS_ADMPT, ZELVO_IFLG_NOVFY, ZELVO_IFLG_ALLIPS,
      ZELVO_IFLG_IFDOWN, ZELVO_IFLG_QOSPT, ZELVO_IFLG_NOQOS, ZELVO_IFLG_ADMQOS, ZELVO_IFLG_ANTIPB,
      ZELVO_IFLG_GUARDED, ZELVO_IFLG_QOSREQ, ZELVO_IFLG_INETCTX, ZELVO_IFLG_POSTADDR, EXPORT_FDS,
      ZELVO_IFLG_QOS2LANE, ZELVO_IFLG_NOKEYRPT}},
    {"flags1",
     {ZELVO_F1_DEBUGFILES, ZELVO_F1_ALLCATS, ZELVO_F1_NOLEVELED, ZELVO_F1_ANDMASK,
      ZELVO_F1_VFYSOFT, ZELVO_F1_MTU1500, ZELVO_F1_ASSERTDMP, ZELVO_F1_DMPASSERT,
      ZELVO_F1_CTXHDL, ZELVO_F1_HEXDUMP, ZELVO_F1_NOSEQ, ZELVO_F1_MINOR4, ZELVO_F1_PROCTIMES,
      ZELVO_F1_NOPOST, ZELVO_F1_COMPLTRC, ZELVO_F1_INTERR, ZELVO_F1_NOQOS, ZELVO_F1_QOS2LANE}},
    {"aflags",
     {ZELVO_ANT_MAPCHG, ZELVO_ANT_NOHB, ZELVO_ANT_NFYCHG, ZELVO_ANT_IFPROB, ANT_OFF,
      ZELVO_ANT_EARLYNFY, ZELVO_ANT_SLAVE, ZELVO_ANT_CLIENT, ZELVO_ANT_MASTER}},
    {"antopts",
     {ZELVO_ANTOPT_IPBASED, ZELVO_ANTOPT_MASK16, ZELVO_ANTOPT_FULLMAGIC, ZELVO_ANTOPT_CIDR16A,
      ZELVO_ANTOPT_PINGS, ZELVO_ANTOPT_TRACE, ZELVO_ANTOPT_MAPDUMP}},
    {"rpcopt", {ZELVO_RPCOPT_SHORTDMP, ZELVO_RPCOPT_NODISREC, ZELVO_RPCOPT_PATHDIAG}},
    {"rpcdiag ena", {ZELVO_RPCENA_SUMMARY, ZELVO_RPCENA_PERIODIC}},
    {"zcpyflg",
     {ZELVO_ZCPY_NPCLOSE, ZELVO_ZCPY_INJPENDING, ZELVO_ZCPY_INJECT, ZELVO_ZCPY_INORDER}},
    {"rpcdsw", {ZELVO_RPCDSW_NOEVENTS, ZELVO_RPCDSW_NOPING}},
    {"rpcdtrc", {ZELVO_RPCDTRC_FIRST, ZELVO_RPCDTRC_EVERY}},
};

TEST(Flags, EachNameIsOneBitOfItsWord) {
  for (const word &w : kWords) {
    SCOPED_TRACE(w.name);
    // Starting from zero for each word lets different words use the same bit for different
    // purposes.
    uint32_t seen = 0;
    for (uint32_t b : w.bits) {
      // A count of exactly one rejects both a zero value and a mask of several bits, such as 0x3.
      EXPECT_EQ(std::popcount(b), 1) << std::hex << b;
      // The set of bits met so far exposes a repeat: after 0x1 and 0x2 it holds 0x3, so a second
      // 0x1 gives 0x3 & 0x1 = 0x1 and fails.
      EXPECT_EQ(seen & b, 0u) << "bit 0x" << std::hex << b << " named twice";
      seen |= b;
    }
  }
}

// The injection spacing field (bits 20 to 23) shares no bit with a named
// zero-copy flag.
TEST(Flags, ZeroCopyFlagsLeaveTheInjectionSpacingFree) {
  // Four one-bits moved up by the shift make the field's mask, 0x00f00000 for bits 20 to 23. A
  // flag inside it would change the spacing value whenever it was set.
  const uint32_t field = 0xfu << ZELVO_ZCPY_INJSHIFT;
  for (uint32_t b : {ZELVO_ZCPY_NPCLOSE, ZELVO_ZCPY_INJPENDING, ZELVO_ZCPY_INJECT,
                     ZELVO_ZCPY_INORDER})
    EXPECT_EQ(b & field, 0u) << std::hex << b;
}

}  // namespace
