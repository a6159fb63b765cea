// IP lists from the client's specification, the host-order sort, the
// netmask override and the transport choice: plain functions, no kernel.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netcfg/setup.h"
#include "osd/osctx.h"

namespace {

uint32_t ip(const char *s) { return inet_addr(s); }

std::vector<uint32_t> ips(std::initializer_list<const char *> l) {
  std::vector<uint32_t> v;
  for (const char *s : l) v.push_back(ip(s));
  return v;
}

struct SortCase {
  std::vector<uint32_t> in;
  std::vector<uint32_t> out;
};

TEST(SetupIpSort, UniqueAndAscendingInHostOrder) {
  const SortCase cases[] = {
      {{}, {}},
      {ips({"10.0.0.1"}), ips({"10.0.0.1"})},
      // Compared in host order: 10.0.1.0 after 10.0.0.255 although its
      // network-order word is smaller.
      {ips({"10.0.1.0", "10.0.0.255"}), ips({"10.0.0.255", "10.0.1.0"})},
      {ips({"10.0.0.2", "10.0.0.1", "10.0.0.2"}), ips({"10.0.0.1", "10.0.0.2"})},
      {ips({"1.1.1.1", "1.1.1.1", "1.1.1.1"}), ips({"1.1.1.1"})},
      {ips({"192.168.0.1", "10.0.0.1", "1.2.3.4", "10.0.0.1", "172.16.0.9"}),
       ips({"1.2.3.4", "10.0.0.1", "172.16.0.9", "192.168.0.1"})},
  };
  for (const SortCase &c : cases) {
    std::vector<uint32_t> v = c.in;
    // Sorts in place and returns the number of distinct addresses. What lies beyond that count is
    // left over, hence the resize before comparing. The empty case passes a count of 0 with a data
    // pointer that may be null.
    const uint32_t n = zelvo_sort_ip_unique(v.data(), static_cast<uint32_t>(v.size()));
    v.resize(n);
    EXPECT_EQ(v, c.out);
  }
}

// A client device record: word 1 the address, word 6 the exclusion word.
struct devrec {
  uint32_t w[8];
};
// The remaining words stay zero, so records differ in nothing but address and exclusion word.
devrec dev(const char *a, uint32_t excl) {
  devrec d{};
  d.w[1] = ip(a);
  d.w[6] = excl;
  return d;
}

// Output room for one call. Both counts start at 99, more than the 64 addresses a list may hold,
// so a count the function never wrote can be told from a written 0.
struct Lists {
  uint32_t all[ZELVO_MAX_IPS + 8];
  uint32_t used[ZELVO_MAX_IPS + 8];
  uint32_t nall = 99, nused = 99;
  zelvooserr err{};
  // With with_used false the used array is passed as null while &nused is still handed over, which
  // lets a test see that the count stays untouched.
  int run(const zelvoipspec &s, uint32_t usedcap = ZELVO_MAX_IPS, bool with_used = true) {
    return zelvo_ipspec_to_v4arr(&err, nullptr, &s, all, ZELVO_MAX_IPS, &nall,
                                 with_used ? used : nullptr, usedcap, &nused, "zelvocini");
  }
  // Call this after a run that wrote the count: the initial 99 would read past the 72 entries of
  // the array.
  std::vector<uint32_t> alls() const { return {all, all + nall}; }
  std::vector<uint32_t> useds() const { return {used, used + nused}; }
};

TEST(SetupIpSpec, AddressList) {
  std::vector<uint32_t> l = ips({"10.0.0.2", "10.0.0.1", "10.0.0.2"});
  Lists r;
  ASSERT_EQ(r.run({ZELVO_IPSPEC_IPV4LIST, l.data(), 3}), 1);
  EXPECT_EQ(r.alls(), ips({"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(r.useds(), ips({"10.0.0.1", "10.0.0.2"}));

  Lists none;
  // Type 0 stands for no specification at all: the null list and the count of 5 are ignored, and
  // both counts become 0.
  ASSERT_EQ(none.run({0, nullptr, 5}), 1);
  EXPECT_EQ(none.nall, 0u);
  EXPECT_EQ(none.nused, 0u);

  // Without a used list only the all list is written.
  Lists onlyall;
  // The used capacity of 0 must not cause a refusal here, although two addresses come out, because
  // no used list is asked for.
  ASSERT_EQ(onlyall.run({ZELVO_IPSPEC_IPV4LIST, l.data(), 3}, 0, false), 1);
  EXPECT_EQ(onlyall.nall, 2u);
  EXPECT_EQ(onlyall.nused, 99u);
}

TEST(SetupIpSpec, DeviceListExclusion) {
  struct Case {
    std::vector<uint32_t> excl;  // per record
    size_t used;
  };
  // Any nonzero exclusion word marks a record, so 7 works like 1. Marking every record has the
  // same effect as marking none.
  const Case cases[] = {
      {{0, 0, 0, 0, 0, 0}, 6},
      {{0, 1, 0, 0, 7, 0}, 4},  // two marked: only the others
      {{1, 1, 1, 1, 1, 1}, 6},  // all marked: all used
  };
  for (const Case &c : cases) {
    std::vector<devrec> recs;
    for (size_t i = 0; i < c.excl.size(); i++)
      recs.push_back(dev(("10.3.0." + std::to_string(10 - i)).c_str(), c.excl[i]));
    std::vector<const void *> ptrs;
    // The pointers are taken in a second loop because recs may move its elements while it grows,
    // which would leave earlier pointers dangling.
    for (const devrec &d : recs) ptrs.push_back(&d);
    Lists r;
    ASSERT_EQ(r.run({ZELVO_IPSPEC_DEVLIST, ptrs.data(), static_cast<uint32_t>(ptrs.size())}), 1);
    // Exclusion affects just the used list; the all list keeps all six addresses in each case.
    EXPECT_EQ(r.nall, 6u);
    EXPECT_EQ(r.nused, c.used);
    for (size_t i = 0; i < c.excl.size(); i++) {
      if (c.used == 6 || c.excl[i] == 0) continue;
      for (uint32_t u : r.useds()) EXPECT_NE(u, recs[i].w[1]);
    }
    EXPECT_EQ(r.all[0], ip("10.3.0.5"));
  }
}

// One specification that must be refused, with the operation and the exact text to be reported.
// usedcap shows up as the number in parentheses: room for 4 reads "64 (4)".
struct RefuseCase {
  const char *desc;
  uint32_t type;
  uint32_t count;
  int zero_at;  // index holding 0.0.0.0, or -1
  int null_at;  // device list: index of a null record, or -1
  bool null_list;
  uint32_t usedcap;
  const char *op;
  const char *text;
};

TEST(SetupIpSpec, Refusals) {
  const RefuseCase cases[] = {
      {"unknown type", 3, 1, -1, -1, false, 64, "ip_list", "Unknown ipspec given to ZELVO. Type 3"},
      {"65 addresses", 1, 65, -1, -1, false, 64, "ip_list",
       "Too many IPs specified to ZELVO.  Max supported is 64 (64), given 65."},
      {"65 devices", 2, 65, -1, -1, false, 64, "dev_list",
       "Too many IPs specified to ZELVO.  Max supported is 64 (64), given 65."},
      {"over the used room", 1, 5, -1, -1, false, 4, "ip_list",
       "Too many IPs specified to ZELVO.  Max supported is 64 (4), given 5."},
      {"0.0.0.0 third", 1, 7, 2, -1, false, 64, "ip_list:0",
       "Invalid IP 0.0.0.0 provided at index 2 of 7."},
      {"device 0.0.0.0", 2, 4, 0, -1, false, 64, "dev_list:0",
       "Invalid IP 0.0.0.0 provided at index 0 of 4."},
      {"null address list", 1, 3, -1, -1, true, 64, "ip_list",
       "Invalid IP list (null) provided with 3 entries."},
      {"null device list", 2, 3, -1, -1, true, 64, "dev_list",
       "Invalid IP list (null) provided with 3 entries."},
      {"null device record", 2, 4, 3, 1, false, 64, "dev_list",
       "Invalid device record (null) provided at index 1 of 4."},
  };
  for (const RefuseCase &c : cases) {
    SCOPED_TRACE(c.desc);
    std::vector<uint32_t> v4;
    std::vector<devrec> recs;
    std::vector<const void *> ptrs;
    for (uint32_t i = 0; i < c.count; i++) {
      const std::string a = "10.4." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1);
      const bool zero = static_cast<int>(i) == c.zero_at;
      v4.push_back(zero ? 0 : ip(a.c_str()));
      recs.push_back(dev(zero ? "0.0.0.0" : a.c_str(), 0));
    }
    for (uint32_t i = 0; i < c.count; i++)
      ptrs.push_back(static_cast<int>(i) == c.null_at ? nullptr : &recs[i]);
    // The unknown type 3 also gets the valid address list, so nothing but its type can be the
    // reason for the refusal.
    void *list = c.null_list   ? nullptr
                 : c.type == 2 ? static_cast<void *>(ptrs.data())
                               : static_cast<void *>(v4.data());
    Lists r;
    ASSERT_EQ(r.run({c.type, list, c.count}, c.usedcap), 2);
    EXPECT_EQ(r.err.code_zelvooserr, 1u);
    EXPECT_EQ(r.err.oserrno_zelvooserr, 0u);
    EXPECT_STREQ(r.err.op_zelvooserr, c.op);
    EXPECT_STREQ(r.err.loc_zelvooserr, "zelvocini");
    EXPECT_STREQ(r.err.oi_zelvooserr, c.text);
    // A refusal must overwrite the initial 99 with 0, so that a caller who goes on to walk the
    // lists finds them empty.
    EXPECT_EQ(r.nall, 0u);
    EXPECT_EQ(r.nused, 0u);
  }
  // An empty list needs no list.
  Lists empty;
  EXPECT_EQ(empty.run({ZELVO_IPSPEC_DEVLIST, nullptr, 0}), 1);
}

TEST(SetupMask, OverrideMasks) {
  const std::pair<uint32_t, const char *> cases[] = {
      {16, "255.255.0.0"}, {24, "255.255.255.0"}, {31, "255.255.255.254"}};
  for (const auto &[bits, text] : cases) {
    const uint32_t m = ZELVO_GET_MASK_OVERRIDE(nullptr, bits);
    EXPECT_EQ(m, ip(text)) << bits;
  }
}

// sproto and forced are compared just in rows with ok 1; in refused rows they are fillers.
struct ProtoCase {
  uint32_t value;
  int hint;
  int ok;
  uint8_t sproto;
  bool forced;
};

TEST(SetupProto, ChoiceByParameterAndHint) {
  // The hint matters most where the parameter doesn't settle the choice: 0 and 0xffffffff give RDS
  // with hint 1 but no protocol with hint 0, and 4096 changes from RDS to UDP. UDP by value 2
  // counts as forced just when the hint is 1.
  const ProtoCase cases[] = {
      {0xffffffffu, 1, 1, SZELVO_PROTO_RDS, false},
      {0, 1, 1, SZELVO_PROTO_RDS, false},
      {2, 1, 1, SZELVO_PROTO_UDP, true},
      {3, 1, 1, SZELVO_PROTO_RDS, false},
      {4096, 1, 1, SZELVO_PROTO_RDS, false},
      {1, 1, 0, 0, false},
      {4, 1, 0, 0, false},
      {0xffffffffu, 0, 1, SZELVO_PROTO_NONE, false},
      {0, 0, 1, SZELVO_PROTO_NONE, false},
      {2, 0, 1, SZELVO_PROTO_UDP, false},
      {3, 0, 1, SZELVO_PROTO_RDS, false},
      {4096, 0, 1, SZELVO_PROTO_UDP, false},
      {17, 0, 0, 0, false},
  };
  for (const ProtoCase &c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << " hint " << c.hint);
    uint8_t p = 99;
    // Starts as true so that the rows expecting false show that the function really wrote it.
    bool forced = true;
    ASSERT_EQ(zelvo_setup_choose_proto(c.value, c.hint, &p, &forced), c.ok);
    if (c.ok == 1) {
      EXPECT_EQ(p, c.sproto);
      EXPECT_EQ(forced, c.forced);
    }
  }
}

}  // namespace
