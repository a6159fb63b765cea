// Attribute query codes that look at interfaces.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "api/query.h"
#include "zelvo.h"
#include "osd/seams.h"
#include "zelvo_test.h"

namespace {

unsigned g_sleeps;
unsigned count_sleep(unsigned) {
  g_sleeps++;
  return 0;
}

uint32_t ip(const char *s) { return inet_addr(s); }

// The IALIST record: its header, then the entry pointers right behind it.
struct ialist {
  // The header has to come first and the pointers right behind it: the query compares the pointer
  // given in the header with that very place, as the refusal of another array further down shows.
  zelvoqryipspec spec;
  zelvoipent *ents[3];
};

TEST(QueryNet, InterfaceNamesWithoutAContext) {
  ZT_NETNS({.lo_addrs = {{"127.0.0.2", 8}}}, [] {
    szelvo_seam_set_sleep(count_sleep);
    zelvoipent e[3]{};
    e[0].ip_zelvoipent = ip("127.0.0.2");
    e[1].ip_zelvoipent = 0;                 // skipped
    e[2].ip_zelvoipent = ip("10.1.2.3");    // carried by no interface
    // The records start zeroed, so without this text an entry that was merely skipped would look
    // the same as one whose name was cleared.
    std::strcpy(e[1].name_zelvoipent, "stale");
    ialist rec{};
    rec.spec.type_zelvoqryipspec = ZELVO_QRY_IALIST;
    rec.spec.ents_zelvoqryipspec = rec.ents;
    rec.spec.count_zelvoqryipspec = 3;
    for (int i = 0; i < 3; i++) rec.ents[i] = &e[i];
    zelvoqryext x{};
    x.tag_zelvoqryext = ZELVO_QRY_IPSPEC;
    x.arg_zelvoqryext = &rec.spec;
    zelvooserr err{};
    EXPECT_EQ(zelvoqry(&err, 91, &x, sizeof x), 1);
    EXPECT_STREQ(e[0].name_zelvoipent, "lo");
    EXPECT_STREQ(e[1].name_zelvoipent, "") << "names are cleared";
    EXPECT_EQ(e[2].ip_zelvoipent, 0u) << "an address not found is cleared";
    EXPECT_GT(g_sleeps, 0u);
    szelvo_seam_reset_all();
  });
}

TEST(QueryNet, InterfaceNameRefusals) {
  ialist rec{};
  // The array pointer is still null here, yet the text names the type, so the type is judged
  // before the pointer.
  rec.spec.type_zelvoqryipspec = ZELVO_QRY_IPV4LIST;
  zelvoqryext x{};
  x.tag_zelvoqryext = ZELVO_QRY_IPSPEC;
  x.arg_zelvoqryext = &rec.spec;
  zelvooserr err{};
  EXPECT_EQ(static_cast<uint32_t>(zelvoqry(&err, 91, &x, sizeof x)), ZELVO_QRY_FAIL);
  EXPECT_STREQ(err.oi_zelvooserr, "expected IALIST type, found 1");

  rec.spec.type_zelvoqryipspec = ZELVO_QRY_IALIST;
  // The type is now right and only the place of the array is wrong, which brings the query to its
  // second refusal.
  zelvoipent *elsewhere[1] = {};
  rec.spec.ents_zelvoqryipspec = elsewhere;
  err = {};
  EXPECT_EQ(static_cast<uint32_t>(zelvoqry(&err, 91, &x, sizeof x)), ZELVO_QRY_FAIL);
  char want[160];
  // The addresses differ from run to run, so the wanted text is built with the same pointers the
  // query was given.
  std::snprintf(want, sizeof want, "unexpected argument in ipspec %p, given %p expected %p",
                static_cast<void *>(&rec.spec), static_cast<void *>(elsewhere),
                static_cast<void *>(rec.ents));
  EXPECT_STREQ(err.oi_zelvooserr, want);
}

TEST(QueryNet, VerificationRefusals) {
  uint32_t addrs[65] = {};
  zelvoqryipspec spec{ZELVO_QRY_IALIST, addrs, 2};
  zelvoqryext x{};
  x.tag_zelvoqryext = ZELVO_QRY_IPSPEC;
  x.arg_zelvoqryext = &spec;
  zelvooserr err{};
  EXPECT_EQ(static_cast<uint32_t>(zelvoqry(&err, 87, &x, sizeof x)), ZELVO_QRY_FAIL);
  EXPECT_STREQ(err.oi_zelvooserr, "expected IPV4LIST type, found 3");
  spec.type_zelvoqryipspec = ZELVO_QRY_IPV4LIST;
  // One more than the 64 supported; the array has 65 elements, so the count is still true to the
  // memory behind it.
  spec.count_zelvoqryipspec = 65;
  err = {};
  EXPECT_EQ(static_cast<uint32_t>(zelvoqry(&err, 87, &x, sizeof x)), ZELVO_QRY_FAIL);
  EXPECT_STREQ(err.oi_zelvooserr, "too many IPs given 65, max supported 64");
}

}  // namespace
