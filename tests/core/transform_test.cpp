// The conversion driver: marker check, force, conversion option, direction,
// copies, converted flag, traces and the invariants it guards.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/ctx.h"
#include "core/trace.h"
#include "core/wire_conv.h"
#include "core/transform.h"
#include "wire_maps.h"
#include "zelvo_test.h"

namespace {

constexpr char kRefusedLine[] = "unrecognized structure header";

class TransformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = std::make_unique<zelvoctx>();
    ctx_->cb_zelvoctx = &client_.cb;
    ctx_->hdl_zelvoctx = &client_;
    ctx_->callflags = ZELVO_CALL_INLIB;
    ctx_->trc_zelvoctx.trclevel_zelvoctx = 0;
    ctx_->trc_zelvoctx.trcflags_zelvoctx = 0;
  }
  zelvoctx *ctx() { return ctx_.get(); }
  void trace(uint32_t level, uint32_t flags) {
    ctx_->trc_zelvoctx.trclevel_zelvoctx = level;
    ctx_->trc_zelvoctx.trcflags_zelvoctx = flags;
  }

  zt_client client_;
  std::unique_ptr<zelvoctx> ctx_;
};

// A host-order message header, and its copy as a host of the other order
// would have written it.
zelvomhdr host_header() {
  zelvomhdr h{};
  h.estr_zelvomhdr = ZELVO_ESTR;
  h.btime_zelvomhdr[0] = 0x11111111;
  h.magic_zelvomhdr = ZELVO_MHDR_MAGIC;
  h.vers_zelvomhdr = 3;
  h.admno_zelvomhdr = 0xabcdef01;
  h.sconno_zelvomhdr = 0x00000102;
  h.ip_zelvomhdr = 0x0100007f;
  h.etime_zelvomhdr[0] = 0x11111111;
  return h;
}
zelvomhdr foreign_header() {
  zelvomhdr h = host_header();
  wmap::apply(wmap::expand(wmap::MHDR), reinterpret_cast<uint8_t *>(&h));
  return h;
}

enum class Marker { Native, Reversed, Bad };

struct RuleCase {
  const char *name;
  Marker marker;
  uint32_t force, option, check;
  int result;
  uint32_t converted;
  bool into_host;        // the result holds the host-order header
  size_t refused_lines;  // "unrecognized structure header" lines at trace level 0
};

// With check 0 the structure is converted whatever it holds, so a native
// one comes out in the other order.
const RuleCase kRules[] = {
    {"native", Marker::Native, 0, 0, 1, 1, 0, true, 0},
    {"native forced", Marker::Native, 1, 1, 1, 1, 0, true, 0},
    {"reversed, option off", Marker::Reversed, 0, 0, 1, 0, 0, false, 1},
    {"reversed, option on", Marker::Reversed, 0, 1, 1, 1, 1, true, 0},
    {"reversed, forced", Marker::Reversed, 1, 0, 1, 1, 1, true, 0},
    {"bad marker", Marker::Bad, 1, 1, 1, 0, 0, false, 0},
    {"no check, reversed", Marker::Reversed, 0, 0, 0, 1, 1, true, 0},
};

TEST_F(TransformTest, ByteOrderRule) {
  for (const RuleCase &c : kRules) {
    for (bool with_dst : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (with_dst ? ", into a copy" : ", in place"));
      client_.lines.clear();
      ctx()->cvtaggpid_zelvoctx = c.option;
      zelvomhdr src = c.marker == Marker::Native ? host_header() : foreign_header();
      if (c.marker == Marker::Bad) src.estr_zelvomhdr = 0x01020305;
      const zelvomhdr before = src;
      zelvomhdr dst;
      std::memset(&dst, 0xee, sizeof dst);
      const zelvomhdr dst_before = dst;
      uint32_t converted = 77;

      const int rc = zelvotransform_int(ctx(), &src, with_dst ? &dst : nullptr, sizeof src,
                                        meblordan_convert_zelvomhdr, &converted, c.force, c.check,
                                        0, __LINE__);
      EXPECT_EQ(rc, c.result);
      EXPECT_EQ(converted, c.converted);
      EXPECT_EQ(client_.count(kRefusedLine), c.refused_lines);

      const zelvomhdr host = host_header();
      const zelvomhdr &out = with_dst ? dst : src;
      if (c.result == 0) {
        EXPECT_EQ(std::memcmp(&src, &before, sizeof src), 0) << "source changed";
        EXPECT_EQ(std::memcmp(&dst, &dst_before, sizeof dst), 0) << "destination written";
      } else if (c.into_host) {
        EXPECT_EQ(std::memcmp(&out, &host, sizeof out), 0);
        if (with_dst) {
          EXPECT_EQ(std::memcmp(&src, &before, sizeof src), 0) << "source changed";
        }
      }
    }
  }
}

TEST_F(TransformTest, UncheckedNativeGoesToTheOtherOrder) {
  zelvomhdr h = host_header();
  uint32_t converted = 0;
  EXPECT_EQ(zelvotransform_int(ctx(), &h, nullptr, sizeof h, meblordan_convert_zelvomhdr,
                               &converted, 0, 0, 1, __LINE__),
            1);
  EXPECT_EQ(converted, 1u);
  const zelvomhdr f = foreign_header();
  EXPECT_EQ(std::memcmp(&h, &f, sizeof h), 0);
}

// The traced marker is the word as read, and the caller's line is shown.
TEST_F(TransformTest, RefusalTraces) {
  zelvomhdr h = foreign_header();
  EXPECT_EQ(zelvotransform_int(ctx(), &h, nullptr, sizeof h, meblordan_convert_zelvomhdr,
                               nullptr, 0, 1, 0, 4242),
            0);
  EXPECT_EQ(client_.count("ZELVOTRN: line 4242 unrecognized structure header: 4030201 "
                          "[transformed msg].\n"),
            1u);

  // A bad marker is an error line: level 2 with the error category.
  h.estr_zelvomhdr = 0xdeadbeef;
  client_.lines.clear();
  EXPECT_EQ(zelvotransform_int(ctx(), &h, nullptr, sizeof h, meblordan_convert_zelvomhdr,
                               nullptr, 1, 1, 0, 77),
            0);
  EXPECT_EQ(client_.count(kRefusedLine), 0u);
  trace(2, ZELVO_TRC_ERR);
  EXPECT_EQ(zelvotransform_int(ctx(), &h, nullptr, sizeof h, meblordan_convert_zelvomhdr,
                               nullptr, 1, 1, 0, 77),
            0);
  EXPECT_EQ(client_.count("ZELVOTRN: line 77 unrecognized structure header: deadbeef [bad "
                          "structure].\n"),
            1u);
}

struct CallTraceCase {
  uint32_t level;
  bool reversed;
  uint32_t check;
  size_t lines;
};

// The call line: every call at level 5; at level 3 only when a conversion
// is applied or the marker is not native; once per call.
TEST_F(TransformTest, CallLine) {
  const CallTraceCase cases[] = {
      {5, false, 1, 1}, {5, true, 1, 1}, {3, false, 1, 0},
      {3, true, 1, 1},  {3, false, 0, 1}, {2, true, 1, 0},
  };
  for (const CallTraceCase &c : cases) {
    SCOPED_TRACE(::testing::Message() << "level " << c.level << " reversed " << c.reversed
                                      << " check " << c.check);
    trace(c.level, 0x40000);
    client_.lines.clear();
    zelvomhdr h = c.reversed ? foreign_header() : host_header();
    zelvotransform_int(ctx(), &h, nullptr, sizeof h, meblordan_convert_zelvomhdr, nullptr, 1,
                       c.check, 0, 9);
    EXPECT_EQ(client_.count("ZELVOTRN: line 9 sptr: "), c.lines);
  }
  trace(5, 0x40000);
  client_.lines.clear();
  zelvomhdr h = host_header(), d;
  zelvotransform_int(ctx(), &h, &d, sizeof h, meblordan_convert_zelvomhdr, nullptr, 1, 1, 1, 9);
  ASSERT_EQ(client_.lines.size(), 1u);
  EXPECT_NE(client_.lines[0].text.find(" sz: 76 force check src\n"), std::string::npos)
      << client_.lines[0].text;
}

// The byte order of an admin message read off the wire: the header tells,
// then fragment header and admin message follow unchecked.
TEST_F(TransformTest, ReceivePathSequence) {
  ctx()->cvtaggpid_zelvoctx = 1;
  zelvomhdr mh = host_header();
  zelvofhdr fh{};
  fh.ftype_zelvofhdr = ZELVO_FTYPE_ADMIN;
  fh.flen_zelvofhdr = 24;
  zelvomadm adm{};
  adm.hdr_zelvomadm.estr_zelvomadm = ZELVO_ESTR;
  adm.hdr_zelvomadm.kind_zelvomadm = ZELVOMADM_CNR;
  adm.hdr_zelvomadm.admno_zelvomadm = 0x42;
  adm.body_zelvomadm.cnr_zelvomadm.conno_zelvomcnr = 0x01020304;
  const zelvomhdr mh0 = mh;
  const zelvofhdr fh0 = fh;
  const zelvomadm adm0 = adm;

  // The sender converts all three to the other order.
  ASSERT_EQ(zelvotransform_int(ctx(), &mh, nullptr, sizeof mh, meblordan_convert_zelvomhdr,
                               nullptr, 0, 0, 1, 1), 1);
  ASSERT_EQ(zelvotransform_int(ctx(), &fh, nullptr, sizeof fh, meblordan_convert_zelvofhdr,
                               nullptr, 0, 0, 1, 1), 1);
  ASSERT_EQ(zelvotransform_int(ctx(), &adm, nullptr, 24, meblordan_convert_zelvomadm, nullptr, 0,
                               0, 1, 1), 1);

  uint32_t swapped = 0;
  ASSERT_EQ(zelvotransform_int(ctx(), &mh, nullptr, sizeof mh, meblordan_convert_zelvomhdr,
                               &swapped, 0, 1, 0, 2), 1);
  ASSERT_EQ(swapped, 1u);
  zelvotransform_int(ctx(), &fh, nullptr, sizeof fh, meblordan_convert_zelvofhdr, nullptr, 0, 0,
                     0, 3);
  zelvotransform_int(ctx(), &adm, nullptr, 24, meblordan_convert_zelvomadm, nullptr, 0, 0, 0, 4);
  EXPECT_EQ(std::memcmp(&mh, &mh0, sizeof mh), 0);
  EXPECT_EQ(std::memcmp(&fh, &fh0, sizeof fh), 0);
  EXPECT_EQ(std::memcmp(&adm, &adm0, sizeof adm), 0);
}

// Only fields inside the given size are touched, so a short buffer is safe.
TEST_F(TransformTest, ConvertsOnlyInsideTheSize) {
  for (uint32_t size : {0u, 3u, 4u, 5u, 19u, 22u, 40u}) {
    SCOPED_TRACE(::testing::Message() << "size " << size);
    std::vector<uint8_t> buf(sizeof(zelvomadm));
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(i + 1);
    const uint16_t kind = ZELVOMADM_CON;
    std::memcpy(buf.data() + 4, &kind, 2);
    std::vector<uint8_t> want = buf;
    const std::string map =
        wmap::expand(wmap::ADMHDR) + wmap::expand(wmap::body(ZELVOMADM_CON));
    wmap::apply(map, want.data(), size);
    if (size == 0) {
      // In place: nothing to convert; into a copy a size of 0 is refused
      // by assertion (see the death test).
      EXPECT_EQ(zelvotransform_int(ctx(), buf.data(), nullptr, 0, meblordan_convert_zelvomadm,
                                   nullptr, 0, 0, 1, 1), 1);
    } else {
      std::vector<uint8_t> out(buf.size(), 0xee), out_want(buf.size(), 0xee);
      std::memcpy(out_want.data(), want.data(), size);
      EXPECT_EQ(zelvotransform_int(ctx(), buf.data(), out.data(), size,
                                   meblordan_convert_zelvomadm, nullptr, 0, 0, 1, 1), 1);
      EXPECT_EQ(out, out_want);
    }
  }
  // A checked structure shorter than its marker is refused.
  uint8_t tiny[3] = {4, 3, 2};
  EXPECT_EQ(zelvotransform_int(ctx(), tiny, nullptr, sizeof tiny, meblordan_convert_zelvoid,
                               nullptr, 1, 1, 0, 1), 0);
}

// A converter the driver does not know is still applied.
uint32_t g_calls, g_dir;
void my_conv(void *st, uint32_t dir) {
  ++g_calls;
  g_dir = dir;
  static_cast<uint8_t *>(st)[0] ^= 0xff;
}

TEST_F(TransformTest, OtherConvertersAreCalled) {
  g_calls = 0;
  uint8_t b[8] = {1};
  EXPECT_EQ(zelvotransform_int(ctx(), b, nullptr, sizeof b, my_conv, nullptr, 0, 0, 1, 1), 1);
  EXPECT_EQ(g_calls, 1u);
  EXPECT_EQ(g_dir, 1u);
  EXPECT_EQ(b[0], 0xfe);
}

using TransformDeathTest = TransformTest;

TEST_F(TransformDeathTest, HostOrderDataWithReversedMarker) {
  client_.echo = true;
  ctx()->cvtaggpid_zelvoctx = 1;
  zelvomhdr h = foreign_header();
  EXPECT_DEATH(zelvotransform_int(ctx(), &h, nullptr, sizeof h, meblordan_convert_zelvomhdr,
                                  nullptr, 0, 1, 1, 1),
               "Assertion !data_in_source_order Failed at location zelvotransform2");
}

TEST_F(TransformDeathTest, CopyOfSizeZero) {
  client_.echo = true;
  zelvomhdr h = host_header(), d;
  EXPECT_DEATH(zelvotransform_int(ctx(), &h, &d, 0, meblordan_convert_zelvomhdr, nullptr, 0, 0,
                                  1, 1),
               "Assertion sz Failed at location zelvotransform4");
}

}  // namespace

// The sending wrappers turn a structure into the other order exactly as the
// driver does, in place or into a copy, and trace the caller's line.
TEST_F(TransformTest, ToPeerOrderWrappers) {
  trace(5, 0x40000);
  const zelvomhdr foreign = foreign_header();

  client_.lines.clear();
  zelvomhdr h = host_header();
  const int line = __LINE__ + 1;
  ASSERT_EQ(zelvo_to_peer_order(ctx(), &h, sizeof h, meblordan_convert_zelvomhdr), 1);
  EXPECT_EQ(std::memcmp(&h, &foreign, sizeof h), 0);
  const std::string traced = "ZELVOTRN: line " + std::to_string(line) + " sptr: ";
  EXPECT_EQ(client_.count(traced.c_str()), 1u);

  const zelvomhdr src0 = host_header();
  zelvomhdr src = src0, dst{};
  ASSERT_EQ(zelvo_copy_to_peer_order(ctx(), &src, &dst, sizeof src, meblordan_convert_zelvomhdr),
            1);
  EXPECT_EQ(std::memcmp(&dst, &foreign, sizeof dst), 0);
  EXPECT_EQ(std::memcmp(&src, &src0, sizeof src), 0);
}
