// Interface-list walk and the interface error record: no kernel needed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <cstring>
#include <string>
#include <vector>

#include "osd/iface.h"
#include "zelvo_pal.h"

namespace {

// Builds a list of entries named if0, if1 and so on, each SZELVO_IFREQ_LEN bytes apart, followed
// by extra_bytes zeros. An ifreq must not be larger than that step, or the last copy would run
// past the buffer.
std::vector<uint8_t> list_of(unsigned entries, unsigned extra_bytes) {
  std::vector<uint8_t> buf(entries * SZELVO_IFREQ_LEN + extra_bytes, 0);
  for (unsigned i = 0; i < entries; i++) {
    ifreq r{};
    std::snprintf(r.ifr_name, sizeof r.ifr_name, "if%u", i);
    std::memcpy(buf.data() + i * SZELVO_IFREQ_LEN, &r, sizeof r);
  }
  return buf;
}

struct ScanCase {
  unsigned entries;
  unsigned extra;  // bytes of a partial entry after the whole ones
  unsigned walked;
};

TEST(IfScan, WalksWholeEntriesOnly) {
  // An entry is 40 bytes, so 39 is the longest possible partial one: 3 entries and 39 bytes make
  // 159 bytes, which still count as 3. The first row passes an empty vector, whose data() may be
  // null, with length 0.
  const ScanCase cases[] = {{0, 0, 0}, {0, 39, 0}, {1, 0, 1}, {3, 0, 3}, {3, 39, 3}, {2, 1, 2}};
  for (const ScanCase &c : cases) {
    SCOPED_TRACE(testing::Message() << c.entries << " entries + " << c.extra);
    std::vector<uint8_t> buf = list_of(c.entries, c.extra);
    szelvoifscan it;
    szelvo_ifscan_init(&it, buf.data(), static_cast<uint32_t>(buf.size()));
    EXPECT_EQ(it.count_szelvoifscan, c.entries);
    unsigned walked = 0;
    ifreq e;
    // Reading the current entry does not move the position; only szelvo_ifscan_next does, and it
    // returns 0 when it steps past the last entry.
    while (szelvo_ifscan_cur(&it, &e) == 1) {
      EXPECT_EQ(std::string(e.ifr_name), "if" + std::to_string(walked));
      EXPECT_EQ(it.idx_szelvoifscan, walked);
      walked++;
      if (szelvo_ifscan_next(&it) == 0) break;
      // Stops the test if the walk goes on beyond the list, which could otherwise loop without
      // end.
      ASSERT_LE(walked, c.entries);
    }
    EXPECT_EQ(walked, c.walked);
    // At the end: nothing current, the output entry zeroed, next stays 0.
    std::memset(&e, 0x5a, sizeof e);
    EXPECT_EQ(szelvo_ifscan_cur(&it, &e), 0);
    const ifreq zero{};
    EXPECT_EQ(std::memcmp(&e, &zero, sizeof e), 0);
    EXPECT_EQ(szelvo_ifscan_next(&it), 0);
    // A null output is allowed and merely asks whether there is a current entry.
    EXPECT_EQ(szelvo_ifscan_cur(&it, nullptr), 0);
  }
}

TEST(IfScan, CopyContinuesIndependently) {
  std::vector<uint8_t> buf = list_of(4, 0);
  szelvoifscan it, copy;
  szelvo_ifscan_init(&it, buf.data(), static_cast<uint32_t>(buf.size()));
  ASSERT_EQ(szelvo_ifscan_next(&it), 1);
  // The copy is taken at index 1 and then moved two steps to if3, while the original must still
  // stand at if1.
  szelvo_ifscan_copy(&copy, &it);
  ASSERT_EQ(szelvo_ifscan_next(&copy), 1);
  ASSERT_EQ(szelvo_ifscan_next(&copy), 1);
  ifreq a, b;
  ASSERT_EQ(szelvo_ifscan_cur(&it, &a), 1);
  ASSERT_EQ(szelvo_ifscan_cur(&copy, &b), 1);
  EXPECT_STREQ(a.ifr_name, "if1");
  EXPECT_STREQ(b.ifr_name, "if3");
  EXPECT_EQ(szelvo_ifscan_cur(&it, nullptr), 1);
}

// Arguments for one error record and the text they must produce; name may be null or empty.
struct ErrIfCase {
  const char *ip;
  const char *name;
  const char *msg;
  uint32_t oserr;
  const char *text;
};

TEST(IfErr, NamesTheInterfaceOrTheAddress) {
  // A null and an empty name both fall back to the dotted address, and a real name replaces it.
  // The errno goes into its own field and does not appear in the text, as the row with 99 shows.
  const ErrIfCase cases[] = {
      {"10.0.0.1", nullptr, "not found", 0,
       "requested interface 10.0.0.1 not found. Check output from 'ip addr' command"},
      {"10.0.0.1", "", "not found", 99,
       "requested interface 10.0.0.1 not found. Check output from 'ip addr' command"},
      {"192.168.7.200", "eth3", "failed bind", 98,
       "requested interface eth3 failed bind. Check output from 'ip addr' command"},
  };
  for (const ErrIfCase &c : cases) {
    SCOPED_TRACE(c.text);
    zelvooserr err{};
    EXPECT_EQ(
        szelvo_err_if(&err, inet_addr(c.ip), c.name, "if_not_found", "zelvovaddr9", c.msg, c.oserr),
        SFAIL);
    EXPECT_EQ(err.code_zelvooserr, ZELVO_PAL_OSERR_OS);
    EXPECT_EQ(err.oserrno_zelvooserr, c.oserr);
    EXPECT_STREQ(err.op_zelvooserr, "if_not_found");
    EXPECT_STREQ(err.loc_zelvooserr, "zelvovaddr9");
    EXPECT_STREQ(err.oi_zelvooserr, c.text);
  }
}

TEST(IfErr, LongTextsAreCutToTheRecord) {
  zelvooserr err{};
  const std::string name(255, 'n');
  const std::string msg(255, 'm');
  // Address 0 does no harm here because the name is used in its place. The result is SFAIL as
  // usual, even though the text did not fit.
  EXPECT_EQ(szelvo_err_if(&err, 0, name.c_str(), "op", "loc", msg.c_str(), 0), SFAIL);
  // The prefix and name make 275 characters, and the expected text contains nothing of msg. The
  // comparison therefore holds only while the field has at most 276 bytes, the last of them for
  // the NUL.
  const std::string want = ("requested interface " + name).substr(0, sizeof err.oi_zelvooserr - 1);
  EXPECT_EQ(std::string(err.oi_zelvooserr), want);
}

}  // namespace
