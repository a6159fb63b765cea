// Filling and printing the OS-error record.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "core/ctx.h"
#include "core/error.h"
#include "osd/oserr.h"
#include "zelvo_pal.h"

namespace {

// Tests how the OS-error record is filled, cut to its field sizes and printed in short form. Each
// record starts with OS error number 77, so a test can tell whether a call replaced the number or
// kept it. The filling functions write the record, and szelvooserr2str then turns it into text, in
// the caller's buffer or in the context's own.
zelvooserr fresh() {
  zelvooserr e{};
  e.oserrno_zelvooserr = 77;
  return e;
}

TEST(OsErr, FillKinds) {
  const struct {
    const char *name;
    uint32_t kind;
    uint32_t code;
    const char *op;
    uint32_t oserrno;
  } cases[] = {
      {"os error", 1, ZELVO_PAL_OSERR_OS, "sigaction", 5},
      // The kind's value itself is not recorded.
      {"other kind", 7, ZELVO_PAL_OSERR_OS, "sigaction", 5},
      // An internal error keeps the record's OS error number.
      {"internal", SZELVO_ERR_INTERNAL, ZELVO_PAL_OSERR_INTERNAL, "internal", 77},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    zelvooserr e = fresh();
    // Each row passes the same arguments except the kind. The internal kind therefore has to drop
    // both "sigaction" and the 5, leaving "internal" and the old 77.
    szelvoFillErr(&e, c.kind, 5, "sigaction", "szelvocini2", "detail %d", 9);
    EXPECT_EQ(e.code_zelvooserr, c.code);
    EXPECT_STREQ(e.op_zelvooserr, c.op);
    EXPECT_STREQ(e.loc_zelvooserr, "szelvocini2");
    EXPECT_EQ(e.oserrno_zelvooserr, c.oserrno);
    EXPECT_STREQ(e.oi_zelvooserr, "detail 9");
  }
}

TEST(OsErr, DetailCutAndEmpty) {
  zelvooserr e = fresh();
  const std::string longtext(200, 'd');
  szelvoFillErr(&e, 1, 0, "op", "loc", "%s", longtext.c_str());
  // The text field keeps 159 of the 200 characters and a terminator.
  EXPECT_EQ(std::string(e.oi_zelvooserr), longtext.substr(0, 159));
  // No format: the other-info text is set empty, not left as it was.
  szelvoFillErr(&e, 1, 0, "op", "loc", nullptr);
  EXPECT_STREQ(e.oi_zelvooserr, "");
  szelvoFillErr(nullptr, 1, 0, "op", "loc", "x");  // no record: nothing happens
}

TEST(OsErr, LongLocationsAreCutByTheRecord) {
  const struct {
    const char *loc, *stored;
  } cases[] = {
      {"ukey_not_dynamic_param", "ukey_not_dyn"},
      {"zelvomunpr: no locator bd", "zelvomunpr: "},
      {"zelvocksum", "zelvocksum"},
      {"szelvocini12", "szelvocini12"},
  };
  // Both filling functions keep at most 12 characters of the location. "szelvocini12" has exactly
  // 12 and stays whole.
  for (const auto &c : cases) {
    zelvooserr e = fresh();
    oserrFillInt(&e, c.loc);
    EXPECT_STREQ(e.loc_zelvooserr, c.stored);
    szelvoFillErr(&e, 1, 0, "op", c.loc, nullptr);
    EXPECT_STREQ(e.loc_zelvooserr, c.stored);
  }
}

TEST(OsErr, ZelvoErrFillsTextsOnly) {
  zelvooserr e = fresh();
  EXPECT_EQ(zelvo_err(&e, 0, "zelvocini", "past_createport"), 2);
  EXPECT_EQ(e.code_zelvooserr, 1u);
  EXPECT_STREQ(e.op_zelvooserr, "zelvocini");
  EXPECT_STREQ(e.loc_zelvooserr, "past_createp");  // cut by the record
  // The number passed in replaces the 77 even when it is 0.
  EXPECT_EQ(e.oserrno_zelvooserr, 0u);
  EXPECT_EQ(zelvo_err(&e, 113, "fragsnd", "nopath"), 2);
  EXPECT_EQ(e.oserrno_zelvooserr, 113u);
  zelvo_err_clear(&e);
  EXPECT_EQ(e.code_zelvooserr, 0u);
  EXPECT_EQ(e.oi_zelvooserr[0], '\0');
}

TEST(OsErr, ShortForm) {
  auto ctx = std::make_unique<zelvoctx>();
  szelvoctx *os = zelvo_osctx(ctx.get());
  zelvooserr e = fresh();
  // The number is printed as signed, so 0xffffffff appears as -1.
  oserrFillErr(&e, 1, 0xffffffffu, "rdma key", "szelvormk");
  char buf[64];
  EXPECT_STREQ(szelvooserr2str(os, &e, 1, buf, sizeof buf), "[rdma key:-1]@[szelvormk]");
  EXPECT_STREQ(szelvooserr2str(os, &e, 0, buf, sizeof buf), "[rdma key:-1]");
  // Six bytes hold five characters and the terminator.
  char small[6];
  EXPECT_STREQ(szelvooserr2str(os, &e, 1, small, sizeof small), "[rdma");

  // Without a buffer: the OS context's own, overwritten by the next call.
  const char *first = szelvooserr2str(os, &e, 1, nullptr, 0);
  EXPECT_EQ(first, os->errtxt_szelvoctx);
  EXPECT_STREQ(first, "[rdma key:-1]@[szelvormk]");
  oserrFillErr(&e, 1, 11, "sendmsg", "szelvosnd");
  const char *second = szelvooserr2str(os, &e, 0, nullptr, 0);
  // Both calls return the same address, so a caller that needs the first text must copy it before
  // asking for the second.
  EXPECT_EQ(second, first);
  EXPECT_STREQ(first, "[sendmsg:11]");
}

TEST(OsErr, ShortFormNeverReadsPastTheFields) {
  auto ctx = std::make_unique<zelvoctx>();
  zelvooserr e;
  std::memset(&e, 'a', sizeof e);  // a record with no terminators at all
  // Set after the fill, so that the number prints as 3 and not as the fill pattern.
  e.oserrno_zelvooserr = 3;
  char buf[128];
  szelvooserr2str(zelvo_osctx(ctx.get()), &e, 1, buf, sizeof buf);
  // Each field is read up to its own size, 33 and 13 bytes, and the whole text of 53 characters
  // fits the buffer.
  EXPECT_EQ(std::string(buf), "[" + std::string(33, 'a') + ":3]@[" + std::string(13, 'a') + "]");
}

TEST(OsErrDeath, BackupAssertionEnds) {
  // The backup works without a context, since its handle is null here, and it prints the line
  // number it was given.
  EXPECT_DEATH(szelvo_assert_backup(nullptr, "t", "e", 9, 0),
               "assertion failed \\[szelvo_assert_backup\\]: FALSE \\(szelvog:9\\)");
}

}  // namespace
