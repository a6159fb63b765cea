// Init arguments: extension kinds, the flags word, client records by
// revision, request-tag checks, IP specifications, services blocks by
// version, and the refusals of the exported creation calls.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/create.h"
#include "core/ctx.h"
#include "zelvo_test.h"

namespace {

// Decodes creation arguments into a zelvociniblt and checks the built record or the refusal. Most
// tests call zelvocini_getext, which fills in defaults and then applies an extension or the flags
// word; others go straight to zelvocini_copyextciniv1, which copies a client's own record field by
// field. The last two tests go through the exported creation calls, first refused, then with real
// contexts. This helper holds the error record of one attempt and compares its four parts; a null
// oi means that the text is not pinned down.
struct Err {
  zelvooserr e{};
  void expect(uint32_t code, const char *op, const char *loc, const char *oi) const {
    EXPECT_EQ(e.code_zelvooserr, code);
    EXPECT_STREQ(e.op_zelvooserr, op);
    EXPECT_STREQ(e.loc_zelvooserr, loc);
    if (oi != nullptr) {
      EXPECT_STREQ(e.oi_zelvooserr, oi);
    }
  }
};

// Returns a zeroed record on the heap. Its arguments end up pointing into its own inline areas, so
// it must stay at one address for as long as they are used.
std::unique_ptr<zelvociniblt> rec() { return std::make_unique<zelvociniblt>(); }

// Builds n entries with consecutive addresses, so that entry 2 holds 0x0a000002 and a wrong order
// would show.
std::vector<zelvoipent> entries(uint32_t n) {
  std::vector<zelvoipent> v(n);
  for (uint32_t i = 0; i < n; ++i) {
    // Fills the whole name field, leaving no terminator; the tests look at the addresses alone.
    std::memset(v[i].name_zelvoipent, 'n', sizeof v[i].name_zelvoipent);
    v[i].ip_zelvoipent = 0x0a000000u + i;
  }
  return v;
}

TEST(GetExt, DefaultRecord) {
  Err err;
  auto r = rec();
  // The record starts as garbage so that the zero and null fields checked below must have been
  // written by the call, not merely found that way.
  std::memset(static_cast<void *>(r.get()), 0x5a, sizeof *r);
  ASSERT_EQ(zelvocini_getext(&err.e, nullptr, r.get(), 0), 1);
  const zelvociniargs &a = r->args_zelvociniblt;
  EXPECT_EQ(a.version_zelvociniargs, 1u);
  EXPECT_EQ(a.minversion_zelvociniargs, 1u);
  EXPECT_EQ(a.revision_zelvociniargs, 7u);
  // The specification and services pointers lead to areas inside the same record, which lets later
  // steps fill them in place.
  EXPECT_EQ(a.ipspec_zelvociniargs, &r->ip_zelvociniblt);
  EXPECT_EQ(r->ip_zelvociniblt.type_zelvoipspec, 0u);
  EXPECT_EQ(a.svc_zelvociniargs, &r->svc_zelvociniblt);
  EXPECT_EQ(r->svc_zelvociniblt.version_zelvoclientsvc, 8u);
  EXPECT_EQ(r->svc_zelvociniblt.alloc_zelvoclientsvc, nullptr);
  // Marks out the scratch area as a half-open range: hi is one past its last byte, so a pointer
  // equal to hi is already outside.
  const auto *lo = r->scratch_zelvociniblt, *hi = lo + sizeof r->scratch_zelvociniblt;
  EXPECT_TRUE(a.spare2_zelvociniargs >= lo && a.spare2_zelvociniargs < hi);
  EXPECT_TRUE(a.spare3_zelvociniargs >= lo && a.spare3_zelvociniargs < hi);
  EXPECT_EQ(a.name_zelvociniargs, nullptr);
  EXPECT_EQ(a.iflags_zelvociniargs, 0u);
  EXPECT_EQ(a.rqtag_zelvociniargs, nullptr);
}

TEST(GetExt, FlagsWord) {
  struct Case {
    uint32_t flag;
    // What the one flag must produce in each of the three words. Flag 0x200 sets two trace bits at
    // once (0x3), while 0x400 and 0x1 leave all three words at zero.
    uint32_t iflags, role, trcbits;
  } cases[] = {
      {0x800000, 0x1, 0, 0},  {0x80000, 0x2, 0, 0},   {0x100, 0x4, 0, 0},
      {0x20000000, 0x20, 0, 0}, {0x2000000, 0, 0x1, 0}, {0x20000, 0, 0x2, 0},
      {0x40000, 0, 0x4, 0},   {0x4000, 0, 0x8, 0},    {0x200, 0, 0, 0x3},
      {0x400, 0, 0, 0},       {0x1, 0, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.flag);
    auto r = rec();
    ASSERT_EQ(zelvocini_getext(nullptr, nullptr, r.get(), c.flag), 1);
    const zelvociniargs &a = r->args_zelvociniblt;
    EXPECT_EQ(a.iflags_zelvociniargs, c.iflags);
    EXPECT_EQ(a.role_word_zelvociniargs, c.role);
    EXPECT_EQ(a.trcbits_zelvociniargs, c.trcbits);
    // Stays 0 even for flag 0x400: this decoder does not act on it, and the convert flag is set by
    // zelvocini, as DecodedArgumentsReachTheContext shows.
    EXPECT_EQ(a.cvtaggpid_zelvociniargs, 0u);
  }
}

TEST(GetExt, IpListKinds) {
  // Covers both ends of the accepted range: an empty list is valid and gives type 1 with count 0,
  // and 64 is the largest count.
  for (uint32_t n : {0u, 1u, 64u}) {
    SCOPED_TRACE(n);
    auto list = entries(n);
    zelvoextip e{ZELVO_EXT_IPLIST, 0, list.data(), n};
    auto r = rec();
    ASSERT_EQ(zelvocini_getext(nullptr, &e, r.get(), 0x2000000), 1);
    const zelvoipspec &ip = r->ip_zelvociniblt;
    EXPECT_EQ(ip.type_zelvoipspec, 1u);
    EXPECT_EQ(ip.count_zelvoipspec, n);
    // The addresses are copied into the record's own array, so the caller's entries need not
    // outlive the call.
    EXPECT_EQ(ip.list_zelvoipspec, r->ipv4_zelvociniblt);
    for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(r->ipv4_zelvociniblt[i], 0x0a000000u + i);
    // Flag 0x2000000 was passed along with the list and still sets role bit 0x1.
    EXPECT_EQ(r->args_zelvociniblt.role_word_zelvociniargs, 0x1u);  // flags still applied
  }
  auto list = entries(3);
  // This kind carries the same list plus one more address, which must land in postaddr without
  // being counted in the list.
  zelvoextippost p{ZELVO_EXT_IPLIST_POST, 0, nullptr, list.data(), 3, 0x0100007f};
  auto r = rec();
  ASSERT_EQ(zelvocini_getext(nullptr, &p, r.get(), 0), 1);
  EXPECT_EQ(r->ip_zelvociniblt.count_zelvoipspec, 3u);
  EXPECT_EQ(r->ipv4_zelvociniblt[2], 0x0a000002u);
  EXPECT_EQ(r->args_zelvociniblt.postaddr_zelvociniargs, 0x0100007fu);
}

TEST(GetExt, Refusals) {
  // One entry over the limit of 64, for both list kinds; the text must quote the number given.
  auto list = entries(65);
  zelvoextip many{ZELVO_EXT_IPLIST, 0, list.data(), 65};
  zelvoextippost manyp{ZELVO_EXT_IPLIST_POST, 0, nullptr, list.data(), 65, 1};
  // Claims two entries but has no list, which must be refused rather than read.
  zelvoextip nolist{ZELVO_EXT_IPLIST, 0, nullptr, 2};
  zelvoext other{99, 0, nullptr};
  // A valid kind for ports but not for creation, so it is refused like an unknown one, with its
  // number 14 in the text.
  zelvoext pini{ZELVO_EXT_PINI, 0, nullptr};
  zelvociniargs v22{};
  // Both numbers are above 1, so the client can't work with version 1. Compare
  // VersionTwoWithMinimumOneIsAccepted, where one of the two is 1 and the record passes.
  v22.version_zelvociniargs = 2;
  v22.minversion_zelvociniargs = 2;
  zelvoextcini badver{ZELVO_EXT_CINIARGS, 0, &v22};
  zelvoextcini norec{ZELVO_EXT_CINIARGS, 0, nullptr};
  struct Case {
    const void *ext;
    const char *op, *oi;
  } cases[] = {
      {&many, "ip_list", "Too many IPs specified to ZELVO.  Max supported is 64, given 65."},
      {&manyp, "ip_list", "Too many IPs specified to ZELVO.  Max supported is 64, given 65."},
      {&nolist, "ip_list", nullptr},
      {&other, "process_ext",
       "Cannot understand initialization extension to IPC library. Type <99>."},
      {&pini, "process_ext",
       "Cannot understand initialization extension to IPC library. Type <14>."},
      {&badver, "copy_ext",
       "Version of extension passed into zelvocini is not understood by this IPC library. "
       "Given <2> (min 2), supported <1>."},
      {&norec, "copy_ext", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.op);
    Err err;
    auto r = rec();
    EXPECT_EQ(zelvocini_getext(&err.e, c.ext, r.get(), 0), 2);
    err.expect(1, c.op, "zelvociniex", c.oi);
    // These refusals come from the arguments and not from a system call, so no system error number
    // is set.
    EXPECT_EQ(err.e.oserrno_zelvooserr, 0u);
  }
}

// ---- the client's own record (kind 13) ----

struct Client {
  zelvociniargs a{};
  zelvoipspec ip{};
  zelvoclientsvc svc{};
  zelvorqtag tag{};
  uint8_t key[16]{};
  // The bytes are never meant to be read as statistics here; aligned to 8, the block gives the
  // record a usable address to carry.
  alignas(8) uint8_t mstat[1024]{};  // room for a statistics record
  zelvoident ident{};
  int netmap = 0;
  int ipc = 0, inet = 0;
  // Gives the copied fields recognisable non-zero values, so that a field the decoder skipped
  // shows up as 0 or null. Tests vary the revision and override single fields afterwards.
  Client(uint32_t revision) {
    a.version_zelvociniargs = 1;
    a.minversion_zelvociniargs = 1;
    a.revision_zelvociniargs = revision;
    // The arguments point at members of this same object, so a copied Client would still refer to
    // the original. Construct it in place and keep it alive while the decoded record is in use.
    a.ipspec_zelvociniargs = &ip;
    a.svc_zelvociniargs = &svc;
    a.name_zelvociniargs = "cname";
    a.role_zelvociniargs = "rname";
    a.desc_zelvociniargs = "desc";
    a.compat_zelvociniargs = 0x01020304;
    a.iflags_zelvociniargs = 0x48;
    a.spare4_zelvociniargs = 77;
    a.role_word_zelvociniargs = 0x5;
    a.trcbits_zelvociniargs = 0x10;
    a.trclevel_zelvociniargs = 4;
    a.ukey_zelvociniargs = key;
    a.cvtaggpid_zelvociniargs = 1;
    a.mstat_zelvociniargs = mstat;
    a.ident_zelvociniargs = &ident;
    a.netmap_zelvociniargs = &netmap;
    // A tag that passes the checks: one id of 4 bytes at offset 0 with a known format. From
    // revision 3 on a bad tag would make the whole decode fail.
    tag.fmt_zelvorqtag = "rqtag {%u}";
    tag.nids_zelvorqtag = 1;
    tag.sz_zelvorqtag[0] = 4;
    a.rqtag_zelvociniargs = &tag;
    a.rdmaopt_zelvociniargs = 3;
    a.ipcctx_zelvociniargs = &ipc;
    a.inetctx_zelvociniargs = &inet;
    a.postaddr_zelvociniargs = 0x0200007f;
    a.rdstrans_zelvociniargs = 1;
  }
};

TEST(CopyExtCini, FieldsByRevision) {
  // Starts below the first useful revision and ends one above 7, the newest known here; 8 must
  // behave exactly like 7.
  for (uint32_t rev = 0; rev <= 8; ++rev) {
    SCOPED_TRACE(rev);
    Client c(rev);
    zelvoextcini e{ZELVO_EXT_CINIARGS, 0, &c.a};
    auto r = rec();
    // The flags word is not applied to a client record.
    ASSERT_EQ(zelvocini_getext(nullptr, &e, r.get(), 0x22ec4300), 1);
    const zelvociniargs &a = r->args_zelvociniblt;
    // The built record states its own revision, whatever the client's was.
    EXPECT_EQ(a.revision_zelvociniargs, 7u);
    // Revision 0 is accepted, but none of the client's fields are taken over.
    const bool base = rev != 0;
    EXPECT_EQ(a.name_zelvociniargs, base ? c.a.name_zelvociniargs : nullptr);
    EXPECT_EQ(a.role_zelvociniargs, base ? c.a.role_zelvociniargs : nullptr);
    EXPECT_EQ(a.desc_zelvociniargs, base ? c.a.desc_zelvociniargs : nullptr);
    EXPECT_EQ(a.compat_zelvociniargs, base ? 0x01020304u : 0u);
    // The flags word passed above would add 0x1, 0x2, 0x4 and 0x20 here by the table in FlagsWord;
    // getting exactly 0x48 shows that it was ignored.
    EXPECT_EQ(a.iflags_zelvociniargs, base ? 0x48u : 0u);
    EXPECT_EQ(a.spare4_zelvociniargs, base ? 77u : 0u);
    EXPECT_EQ(a.role_word_zelvociniargs, base ? 0x5u : 0u);
    EXPECT_EQ(a.trcbits_zelvociniargs, base ? 0x10u : 0u);
    EXPECT_EQ(a.trclevel_zelvociniargs, base ? 4u : 0u);
    EXPECT_EQ(a.ukey_zelvociniargs, base ? c.key : nullptr);
    EXPECT_EQ(a.cvtaggpid_zelvociniargs, base ? 1u : 0u);
    EXPECT_EQ(a.mstat_zelvociniargs, base ? c.mstat : nullptr);
    EXPECT_EQ(a.ident_zelvociniargs, base ? &c.ident : nullptr);
    EXPECT_EQ(a.netmap_zelvociniargs, base ? &c.netmap : nullptr);
    // From here each field appears at its own revision and stays for later ones. Revision 5, for
    // example, brings the tag, the RDMA option and both context pointers, but leaves postaddr and
    // rdstrans at 0 even though the client set them.
    EXPECT_EQ(a.rqtag_zelvociniargs, rev >= 3 ? &c.tag : nullptr);
    EXPECT_EQ(a.rdmaopt_zelvociniargs, rev >= 4 ? 3 : 0);
    EXPECT_EQ(a.ipcctx_zelvociniargs, rev >= 5 ? &c.ipc : nullptr);
    EXPECT_EQ(a.inetctx_zelvociniargs, rev >= 5 ? &c.inet : nullptr);
    EXPECT_EQ(a.postaddr_zelvociniargs, rev >= 6 ? 0x0200007fu : 0u);
    EXPECT_EQ(a.rdstrans_zelvociniargs, rev >= 7 ? 1u : 0u);
    // Pointers of the built record still designate its own inline areas.
    EXPECT_EQ(a.ipspec_zelvociniargs, &r->ip_zelvociniblt);
    EXPECT_EQ(a.svc_zelvociniargs, &r->svc_zelvociniblt);
  }
}

TEST(CopyExtCini, VersionTwoWithMinimumOneIsAccepted) {
  Client c(7);
  c.a.version_zelvociniargs = 2;
  zelvoextcini e{ZELVO_EXT_CINIARGS, 0, &c.a};
  auto r = rec();
  EXPECT_EQ(zelvocini_getext(nullptr, &e, r.get(), 0), 1);
  c.a.version_zelvociniargs = 1;
  // The opposite mix: version 1 with a minimum of 3 also passes, so the minimum alone does not
  // cause a refusal.
  c.a.minversion_zelvociniargs = 3;
  EXPECT_EQ(zelvocini_getext(nullptr, &e, r.get(), 0), 1);
}

TEST(CopyExtCini, RequestTagChecksInOrder) {
  // Each row breaks one rule. An id must start at a multiple of its size (offset 6 fails for 4
  // bytes, as 6 mod 4 is 2, but suits 2 bytes), sizes 3 and 0 are refused, and at most 8 ids are
  // allowed. The format has to be present and known.
  struct Case {
    const char *desc;
    const char *fmt;
    uint32_t nids;
    std::vector<uint32_t> offs;
    std::vector<uint8_t> sizes;
    const char *refusal;  // null: accepted
  } cases[] = {
      {"sizes 4 and 2", "rqtag {%u %u}", 2, {8, 6}, {4, 2}, nullptr},
      {"4-byte id at 6", "rqtag {%u %u}", 2, {6, 6}, {4, 2}, "rqtag: align"},
      {"size 3", "rqtag {%u %u}", 2, {8, 6}, {3, 2}, "rqtag: badsz"},
      {"9 ids before sizes", "rqtag {%u %u}", 9, {}, {}, "rqtag: maxid"},
      {"no format", nullptr, 1, {0}, {1}, "rqtag: nofmt"},
      {"unknown format", "rqtag {%d}", 1, {0}, {1}, "rqtag: chk fmt"},
      {"known format, bad size", "RQ_Tag_%u_%u: ", 2, {0, 1}, {1, 0}, "rqtag: badsz"},
      {"8 ids", "rqtag {%u %u %u %u %u %u %u %u}", 8, {0, 1, 2, 3, 4, 5, 6, 7},
       {1, 1, 1, 1, 1, 1, 1, 1}, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.desc);
    // Revision 3 is the lowest at which the tag is looked at.
    Client cl(3);
    cl.tag = zelvorqtag{};
    cl.tag.fmt_zelvorqtag = c.fmt;
    cl.tag.nids_zelvorqtag = c.nids;
    // The row with 9 ids supplies no offsets or sizes, so its sizes stay 0. Getting maxid and not
    // badsz shows that the count is checked first, before the id arrays are walked.
    for (size_t i = 0; i < c.offs.size(); ++i) cl.tag.off_zelvorqtag[i] = c.offs[i];
    for (size_t i = 0; i < c.sizes.size(); ++i) cl.tag.sz_zelvorqtag[i] = c.sizes[i];
    Err err;
    auto r = rec();
    const int rc = zelvocini_copyextciniv1(&err.e, r.get(), &cl.a);
    if (c.refusal == nullptr) {
      EXPECT_EQ(rc, 1);
      // The record keeps the client's pointer instead of a copy, so the client's tag has to
      // outlive the record's use.
      EXPECT_EQ(r->args_zelvociniblt.rqtag_zelvociniargs, &cl.tag);
    } else {
      EXPECT_EQ(rc, 2);
      err.expect(1, c.refusal, "zelvociniex", nullptr);
    }
  }
}

TEST(CheckRqtagFmt, KnownFormatsOnly) {
  const char *known[] = {"RQ_Tag_%u_%u: ",
                         "rqtag {%u}",
                         "rqtag {%u %u}",
                         "rqtag {%u %u %u}",
                         "rqtag {%u %u %u %u}",
                         "rqtag {%u %u %u %u %u}",
                         "rqtag {%u %u %u %u %u %u}",
                         "rqtag {%u %u %u %u %u %u %u}",
                         "rqtag {%u %u %u %u %u %u %u %u}"};
  for (const char *k : known) {
    // A separate copy has a different address, so a match must come from comparing the text.
    std::string copy = k;  // a client's own copy of the text
    const char *out = nullptr;
    EXPECT_EQ(zelvo_check_rqtag_fmt(copy.c_str(), &out), 1) << k;
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, k);
    // The caller gets the library's own string back, so it does not depend on how long the
    // client's buffer lives.
    EXPECT_NE(out, copy.c_str());
    EXPECT_EQ(zelvo_check_rqtag_fmt(copy.c_str(), nullptr), 1);
  }
  // Near misses: a trailing blank too many, one too few, and nine ids. The match is exact, and on
  // failure the output pointer is left untouched.
  for (const char *k : {"rqtag {%u} ", "RQ_Tag_%u_%u:", "rqtag {%u %u %u %u %u %u %u %u %u}", ""}) {
    const char *out = nullptr;
    EXPECT_EQ(zelvo_check_rqtag_fmt(k, &out), 0) << k;
    EXPECT_EQ(out, nullptr);
  }
  EXPECT_EQ(zelvo_check_rqtag_fmt(nullptr, nullptr), 0);
}

TEST(CopyExtCini, IpSpecifications) {
  // Has 65 elements so that even the count over the limit describes real storage.
  uint32_t addrs[65] = {};
  int devs[3];
  const void *devlist[65] = {&devs[0], &devs[1], &devs[2]};
  struct Case {
    // Type 0 takes no list, type 1 a list of addresses and type 2 a list of device pointers. An
    // unknown type is printed in hex, so 0x1f shows as 1f.
    uint32_t type;
    void *list;
    uint32_t count;
    const char *op, *oi;
  } cases[] = {
      {0, addrs, 5, nullptr, nullptr},
      {1, addrs, 64, nullptr, nullptr},
      {1, addrs, 65, "ext_ip_list",
       "Too many IPs specified to ZELVO.  Max supported is 64, given 65."},
      {2, devlist, 3, nullptr, nullptr},
      {2, devlist, 65, "ext_ip_list",
       "Too many IPs specified to ZELVO.  Max supported is 64, given 65."},
      {0x1f, addrs, 1, "process_ip_list",
       "Cannot understand IP specification to IPC library. Type <1f>."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    Client cl(7);
    cl.ip = zelvoipspec{c.type, c.list, c.count};
    Err err;
    auto r = rec();
    // Builds the defaults first, because the copy step is called directly here and works on a
    // record that is already set up.
    ASSERT_EQ(zelvocini_getext(nullptr, nullptr, r.get(), 0), 1);
    const int rc = zelvocini_copyextciniv1(&err.e, r.get(), &cl.a);
    const zelvoipspec &ip = r->ip_zelvociniblt;
    if (c.op != nullptr) {
      EXPECT_EQ(rc, 2);
      err.expect(1, c.op, "zelvociniex", c.oi);
      continue;
    }
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(ip.type_zelvoipspec, c.type);
    // With type 0 the list and count carry no meaning, so they are not compared.
    if (c.type == 0) continue;
    EXPECT_EQ(ip.count_zelvoipspec, c.count);
    if (c.type == 1) {
      // Unlike the IPLIST extension, which copies addresses into the record, this path keeps the
      // client's pointer; the list must remain valid while the record is used.
      EXPECT_EQ(ip.list_zelvoipspec, addrs);  // the client's list itself
    }
    if (c.type == 2) {
      // Device pointers are copied into the record, so just the devices themselves have to stay
      // around, not the list.
      EXPECT_EQ(ip.list_zelvoipspec, r->ipdev_zelvociniblt);  // copied inline
      for (uint32_t i = 0; i < c.count; ++i) EXPECT_EQ(r->ipdev_zelvociniblt[i], devlist[i]);
    }
  }
}

// Distinct markers for each services word.
template <int N>
int peer_fn(const zelvoid *) {
  // Each N gives a function with a result of its own, so that the pointers can be told apart.
  return N;
}
int alive_fn(const zelvoid *, void *) { return 1; }
int reconfig_fn(uint32_t, uint32_t, uint32_t) { return 1; }
int conhash_fn(const void *, void *, uint32_t *) { return 1; }
void *alloc_fn(void *, size_t, int, const char *, int, int) { return nullptr; }
void free_fn(void *, void *, int) {}

TEST(CopyExtCini, ServicesByVersion) {
  int ah = 0, ph = 0;
  struct Case {
    // The client's version decides which words are read: the first two from 2, the third from 3,
    // the allocator words from 6, the peer query handle from 7 and the alive query from 8. Version
    // 9 is treated like 8.
    uintptr_t v;
    // Whether the client fills in the old peer query. Versions 2 to 6 keep it in its own word.
    bool legacy;
    bool w1, w2, w3, w456, w7, w8;
    // Version 7 with the old query set: the function moves into the peeralive word and its former
    // word becomes null. Without the old query, version 7 leaves both null, although the client's
    // block has alive_fn in place.
    bool w8_from_legacy;
    // From version 8 the old word must be null; a client that still sets it is refused outright.
    bool refused;
  } cases[] = {
      {0, true, false, false, false, false, false, false, false, false},
      {1, true, false, false, false, false, false, false, false, false},
      {2, true, true, true, false, false, false, false, false, false},
      {3, true, true, true, true, false, false, false, false, false},
      {5, true, true, true, true, false, false, false, false, false},
      {6, true, true, true, true, true, false, false, false, false},
      {7, true, true, false, true, true, true, false, true, false},
      {7, false, true, false, true, true, true, false, false, false},
      {8, false, true, false, true, true, true, true, false, false},
      {9, false, true, false, true, true, true, true, false, false},
      {8, true, false, false, false, false, false, false, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.v) + (c.legacy ? " legacy" : ""));
    Client cl(7);
    zelvoclientsvc &s = cl.svc;
    s.version_zelvoclientsvc = c.v;
    s.reconfig_zelvoclientsvc = reconfig_fn;
    s.peerlegacy_zelvoclientsvc = c.legacy ? peer_fn<2> : nullptr;
    s.conhash_zelvoclientsvc = conhash_fn;
    s.alloc_zelvoclientsvc = alloc_fn;
    s.free_zelvoclientsvc = free_fn;
    s.allochdl_zelvoclientsvc = &ah;
    s.peerqhdl_zelvoclientsvc = &ph;
    s.peeralive_zelvoclientsvc = alive_fn;
    Err err;
    auto r = rec();
    ASSERT_EQ(zelvocini_getext(nullptr, nullptr, r.get(), 0), 1);
    const int rc = zelvocini_copyextciniv1(&err.e, r.get(), &cl.a);
    if (c.refused) {
      EXPECT_EQ(rc, 2);
      err.expect(1, "old_client:peer_portid_query", "zelvociniex",
                 "ERROR: Older Client using a deprecated interface not supported by this IPC "
                 "library (v0peer).\n");
      continue;
    }
    ASSERT_EQ(rc, 1);
    const zelvoclientsvc &b = r->svc_zelvociniblt;
    // The built block says 8 even when the client's was older, so later code has a single layout
    // to deal with.
    EXPECT_EQ(b.version_zelvoclientsvc, 8u);
    EXPECT_EQ(b.reconfig_zelvoclientsvc, c.w1 ? reconfig_fn : nullptr);
    EXPECT_EQ(b.peerlegacy_zelvoclientsvc, c.w2 ? peer_fn<2> : nullptr);
    EXPECT_EQ(b.conhash_zelvoclientsvc, c.w3 ? conhash_fn : nullptr);
    EXPECT_EQ(b.alloc_zelvoclientsvc, c.w456 ? alloc_fn : nullptr);
    EXPECT_EQ(b.free_zelvoclientsvc, c.w456 ? free_fn : nullptr);
    EXPECT_EQ(b.allochdl_zelvoclientsvc, c.w456 ? &ah : nullptr);
    EXPECT_EQ(b.peerqhdl_zelvoclientsvc, c.w7 ? &ph : nullptr);
    if (c.w8_from_legacy) {
      // The two functions have different parameter lists, so both are cast to a plain pointer
      // before the comparison.
      EXPECT_EQ(reinterpret_cast<void *>(b.peeralive_zelvoclientsvc),
                reinterpret_cast<void *>(peer_fn<2>));
    } else {
      EXPECT_EQ(b.peeralive_zelvoclientsvc, c.w8 ? alive_fn : nullptr);
    }
  }
}

TEST(CopyExtCini, MissingSpecificationAndServices) {
  Client cl(7);
  // Null specification and services pointers are allowed: the copy skips them and the defaults
  // from zelvocini_getext stay in force.
  cl.a.ipspec_zelvociniargs = nullptr;
  cl.a.svc_zelvociniargs = nullptr;
  auto r = rec();
  ASSERT_EQ(zelvocini_getext(nullptr, nullptr, r.get(), 0), 1);
  EXPECT_EQ(zelvocini_copyextciniv1(nullptr, r.get(), &cl.a), 1);
  EXPECT_EQ(r->ip_zelvociniblt.type_zelvoipspec, 0u);
  EXPECT_EQ(r->svc_zelvociniblt.reconfig_zelvoclientsvc, nullptr);
}

// ---- the exported creation calls ----

TEST(CiniEntry, RefusalsComeBackBeforeCreation) {
  zt_client client;
  auto holder = std::make_unique<zelvoctx>();
  zelvoctx *ctx = holder.get();
  std::memset(static_cast<void *>(ctx), 0, sizeof *ctx);
  Client cl(7);
  zelvoextcini k13{ZELVO_EXT_CINIARGS, 0, &cl.a};
  zelvoext other{42, 0, nullptr};
  {
    Err err;
    // A leftover code from before the call must be replaced by the new one, 2.
    err.e.code_zelvooserr = 7;
    // The variant with statistics refuses kind 13 by itself, with code 2 and its own tag, whereas
    // an unknown kind below gets as far as the decoder and returns with code 1.
    EXPECT_EQ(zelvocini_with_stats(&err.e, ctx, nullptr, nullptr, &client.cb, &client, 0, &k13,
                                   nullptr, nullptr, nullptr, nullptr, 0, nullptr),
              2);
    err.expect(2, "internal", "zelvociniws1",
               "zelvoextcini structure passed to zelvocini_with_stats");
  }
  {
    Err err;
    EXPECT_EQ(zelvocini_with_stats(&err.e, ctx, nullptr, nullptr, &client.cb, &client, 0, &other,
                                   nullptr, nullptr, nullptr, nullptr, 0, nullptr),
              2);
    err.expect(1, "process_ext", "zelvociniex",
               "Cannot understand initialization extension to IPC library. Type <42>.");
  }
  {
    Err err;
    // The plain form takes the extension before the flags, the other way round from the variant
    // with statistics, but gives the same refusal.
    EXPECT_EQ(zelvocini(&err.e, ctx, nullptr, nullptr, &client.cb, &client, &other, 0), 2);
    err.expect(1, "process_ext", "zelvociniex",
               "Cannot understand initialization extension to IPC library. Type <42>.");
  }
  // The context was zeroed above, so a null check value means that none of the three refusals had
  // begun to build it.
  EXPECT_EQ(ctx->modchk_zelvoctx, nullptr);  // creation never started
}

// Through creation: what each exported form puts into the record arrives
// in the context.
TEST(CiniEntry, DecodedArgumentsReachTheContext) {
  ZT_NETNS({}, [&] {
    zt_client client;
    auto holder = std::make_unique<zelvoctx>();
    zelvoctx *ctx = holder.get();
    Err err;
    // Bit 0x400 sets the convert flag, also with a kind-13 extension.
    // Revision 2: names and flags only, no monitor role, no records.
    Client cl(2);
    // Cleared so that the 1 found in the context can come from flag 0x400 alone.
    cl.a.cvtaggpid_zelvociniargs = 0;
    cl.a.role_word_zelvociniargs = 0;
    cl.a.iflags_zelvociniargs = 0;
    // The constructor's pointers lead to dummy storage that serves for comparing addresses; a real
    // creation would use them, so they are removed. Revision 2 already keeps the tag and the two
    // context pointers out.
    cl.a.mstat_zelvociniargs = nullptr;
    cl.a.ident_zelvociniargs = nullptr;
    cl.a.netmap_zelvociniargs = nullptr;
    zelvoextcini k13{ZELVO_EXT_CINIARGS, 0, &cl.a};
    ASSERT_EQ(zelvocini(&err.e, ctx, nullptr, nullptr, &client.cb, &client, &k13, 0x400), 1)
        << err.e.op_zelvooserr << " " << err.e.loc_zelvooserr << " " << err.e.oi_zelvooserr;
    EXPECT_EQ(ctx->cvtaggpid_zelvoctx, 1u);
    EXPECT_STREQ(ctx->cname_zelvoctx, "cname");
    // The same memory is used for the second creation, so the first context has to be deleted
    // before it.
    EXPECT_EQ(zelvocdel(&err.e, ctx, nullptr, nullptr), 1);

    // This form takes the two service functions as bare pointers instead of a services block, and
    // the convert setting as a direct argument, here 1.
    ASSERT_EQ(zelvocini_with_stats(&err.e, ctx, nullptr, nullptr, &client.cb, &client, 1, nullptr,
                                   nullptr, reinterpret_cast<void *>(reconfig_fn), nullptr,
                                   nullptr, 0, reinterpret_cast<void *>(peer_fn<3>)),
              1)
        << err.e.op_zelvooserr << " " << err.e.loc_zelvooserr << " " << err.e.oi_zelvooserr;
    EXPECT_EQ(ctx->cvtaggpid_zelvoctx, 1u);
    // Two service words were passed, and version 2 is the one that carries exactly the reconfigure
    // function and the old peer query.
    EXPECT_EQ(ctx->svc_zelvoctx.version_zelvoclientsvc, 2u);
    EXPECT_EQ(ctx->svc_zelvoctx.reconfig_zelvoclientsvc, reconfig_fn);
    EXPECT_EQ(ctx->svc_zelvoctx.peerlegacy_zelvoclientsvc, peer_fn<3>);
    EXPECT_EQ(err.e.code_zelvooserr, 0u);
    EXPECT_EQ(zelvocdel(&err.e, ctx, nullptr, nullptr), 1);
  });
}

}  // namespace
