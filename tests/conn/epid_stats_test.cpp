// Endpoint statistics through the exported calls: registration and
// comparison in either byte order, duplicates, ids that are not ids, an
// allocation failure, and accepted connections pointed at the record.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "acceptkit.h"
#include "core/port_ids.h"

using namespace acptkit;

namespace {

zelvoepid two_addresses(bool reversed = false) {
  zelvoepid e{};
  e.estr_zelvoepid = ZELVO_ESTR;
  const uint32_t a = inet_addr("10.1.0.1"), b = inet_addr("10.2.0.1");
  e.ent_zelvoepid[0].ip_zelvoepent = reversed ? b : a;
  e.ent_zelvoepid[0].mask_zelvoepent = 16;
  e.ent_zelvoepid[1].ip_zelvoepent = reversed ? a : b;
  e.ent_zelvoepid[1].mask_zelvoepent = 16;
  e.cnt_zelvoepid = 2;
  return e;
}

// The same id as a host of the other byte order writes it.
zelvoepid other_order(zelvoepid e) {
  e.estr_zelvoepid = __builtin_bswap32(e.estr_zelvoepid);
  e.pad2_zelvoepid = __builtin_bswap16(e.pad2_zelvoepid);
  return e;
}

size_t elements(zelvoctx *ctx) {
  size_t n = 0;
  szelvoq *h = &ctx->conn_zelvoctx.epelems_zelvoctx;
  for (szelvoq *q = h->next_szelvoq; q != h && n < 100; q = q->next_szelvoq) n++;
  return n;
}

TEST(EpidStats, RegistrationAndComparisonAcrossByteOrders) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(c.made);
    uint64_t rec[10] = {}, rec2[10] = {};
    const zelvoepid local = two_addresses(), swapped = other_order(local);
    const zelvoepid rev = two_addresses(true);
    zelvoepid bad = local;
    bad.estr_zelvoepid = 0x11223344;

    EXPECT_EQ(zelvo_epid_compare(c.ctx, &local, &swapped), 1);
    EXPECT_EQ(zelvo_epid_compare(c.ctx, &swapped, &swapped), 1);
    EXPECT_EQ(zelvo_epid_compare(c.ctx, &local, &rev), 0);
    EXPECT_EQ(zelvo_epid_compare(c.ctx, &local, &bad), 0);
    EXPECT_EQ(zelvo_epid_compare(c.ctx, &bad, &bad), 0);

    zelvooserr err{};
    EXPECT_EQ(zelvo_collect_epid_stats(&err, c.ctx, &local, rec), 1);
    EXPECT_EQ(err.code_zelvooserr, 0u);
    EXPECT_EQ(zelvo_collect_epid_stats(&err, c.ctx, &swapped, rec2), 2);
    // The location field holds 12 characters of the tag.
    EXPECT_STREQ(err.loc_zelvooserr, "duplicate_en");
    EXPECT_EQ(zelvo_collect_epid_stats(&err, c.ctx, &bad, rec2), 2);
    EXPECT_STREQ(err.loc_zelvooserr, "bad_epid");
    EXPECT_EQ(elements(c.ctx), 1u);
    // The first registration stands.
    auto *e = SZELVOQ_ENTRY(c.ctx->conn_zelvoctx.epelems_zelvoctx.next_szelvoq, zelvoepelem,
                            links_zelvoepelem);
    EXPECT_EQ(e->stats_zelvoepelem, static_cast<void *>(rec));
    EXPECT_EQ(std::memcmp(&e->epid_zelvoepelem, &local, sizeof local), 0);

    // Addresses in another order name another end point; stored in this
    // machine's order when written in the other.
    EXPECT_EQ(zelvo_collect_epid_stats(&err, c.ctx, &rev, rec2), 1);
    EXPECT_EQ(elements(c.ctx), 2u);

    // An allocation failure leaves the list as it was.
    zelvoepid third = local;
    third.cnt_zelvoepid = 1;
    c.client.fail_tag = "zelvomem:epelem";
    EXPECT_EQ(zelvo_collect_epid_stats(&err, c.ctx, &third, rec2), 2);
    EXPECT_NE(err.code_zelvooserr, 0u);
    EXPECT_EQ(elements(c.ctx), 2u);
    c.client.fail_tag.clear();
    const zelvoepid third_sw = other_order(third);
    EXPECT_EQ(zelvo_collect_epid_stats(&err, c.ctx, &third_sw, rec2), 1);
    e = SZELVOQ_ENTRY(c.ctx->conn_zelvoctx.epelems_zelvoctx.prev_szelvoq, zelvoepelem,
                      links_zelvoepelem);
    EXPECT_EQ(e->epid_zelvoepelem.estr_zelvoepid, ZELVO_ESTR);
  });
}

TEST(EpidStats, AcceptedConnectionsCountIntoTheRecord) {
  ZT_NETNS({}, [&] {
    for (const uint16_t kind : {uint16_t{ZELVOMADM_CON}, uint16_t{ZELVOMADM_CONU}}) {
      SCOPED_TRACE(kind);
      Ctx c;
      ASSERT_TRUE(c.made);
      UserPort up(c.ctx);
      Peer p;
      // Before registration: the context's default record.
      ConFields f;
      f.kind = kind;
      ASSERT_EQ(send_connect(c, p, f).sconno(), f.sconno);
      ASSERT_EQ(up.handles().size(), 1u);
      zelvoach *first = up.handles()[0];
      EXPECT_EQ(first->win_zelvoach.estat_zelvoswin, c.ctx->xfer_zelvoctx.defestat_zelvoctx);
      // The peer's end point: its one address with the mask of its id.
      zelvoepid e{};
      e.estr_zelvoepid = ZELVO_ESTR;
      e.ent_zelvoepid[0].ip_zelvoepent = p.ip;
      e.ent_zelvoepid[0].mask_zelvoepent = 8;
      e.cnt_zelvoepid = 1;
      uint64_t rec[10] = {};
      zelvooserr err{};
      ASSERT_EQ(zelvo_collect_epid_stats(&err, c.ctx, &e, rec), 1);
      f.sconno++;
      ASSERT_EQ(send_connect(c, p, f).sconno(), f.sconno);
      for (zelvoach *h : up.handles())
        EXPECT_EQ(h->win_zelvoach.estat_zelvoswin,
                  h == first ? static_cast<void *>(c.ctx->xfer_zelvoctx.defestat_zelvoctx)
                             : static_cast<void *>(rec));
    }
  });
}

}  // namespace
