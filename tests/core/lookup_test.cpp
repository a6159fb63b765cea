// Lookups of the admin handlers on a made context: connection handles by
// sconno alone and with admin number and aconno, ports by number, requests
// on a list, memory-copy handles from the handle table (a duplicate there
// is a broken invariant) or from the active and inactive lists.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "../conn/connect_kit.h"
#include "core/conn_hooks.h"
#include "core/lookup.h"
#include "core/port_rec.h"
#include "core/copy_handles.h"

using namespace connkit;

namespace {

// Handles in the context's connection hash, taken out again before they go.
struct handles {
  // Held by pointer, so the addresses handed out by add stay valid when the vector grows.
  std::vector<std::unique_ptr<Conn>> conns;
  // The destructor body runs before conns is destroyed, so each handle leaves the hash while its
  // memory is still valid.
  ~handles() {
    for (auto &c : conns) szelvoq_remove(&c->cnh->links_zelvocnh);
  }
  zelvocnh *add(zelvoctx *ctx, uint32_t sconno, uint32_t admno, uint32_t aconno) {
    conns.push_back(std::make_unique<Conn>());
    zelvocnh *h = conns.back()->cnh;
    h->win_zelvocnh.sconno_zelvoswin = sconno;
    h->win_zelvocnh.aadmno_zelvoswin = admno;
    h->win_zelvocnh.aconno_zelvoswin = aconno;
    // Insertion comes after the numbers are set, because the bucket is chosen from sconno.
    zelvo_cnhash_insert(ctx, h);
    return h;
  }
};

TEST(Lookup, ConnectionHandlesPortsAndRequests) {
  ZT_NETNS({}, [&] {
    Ctx c;
    if (!c.made) return 1;
    handles hs;
    // Same bucket (sconno modulo 101), different numbers.
    zelvocnh *a = hs.add(c.ctx, 5, 0xA, 0x100);
    // 106 modulo 101 is 5, so this handle shares a bucket with the other two and the lookup must
    // compare the full sconno.
    zelvocnh *b = hs.add(c.ctx, 5 + 101, 0xA, 0x101);
    zelvocnh *d = hs.add(c.ctx, 5, 0xB, 0x102);
    EXPECT_EQ(zelvolookupcnh(c.ctx, 5), a) << "the first of the bucket";
    EXPECT_EQ(zelvolookupcnh(c.ctx, 106), b);
    EXPECT_EQ(zelvolookupcnh(c.ctx, 7), nullptr);
    EXPECT_EQ(zelvolookupascn(c.ctx, 5, 0xB, 0x102), d);
    EXPECT_EQ(zelvolookupascn(c.ctx, 5, 0xA, 0x100), a);
    // All three numbers must belong to one handle: 0x102 is d's, but d has admin number 0xB.
    EXPECT_EQ(zelvolookupascn(c.ctx, 5, 0xA, 0x102), nullptr);
    EXPECT_EQ(zelvolookupascn(c.ctx, 106, 0xB, 0x101), nullptr);

    zelvot p1{}, p2{};
    p1.ptno_zelvot = 3;
    p2.ptno_zelvot = 4;
    szelvoq *ports = &c.ctx->conn_zelvoctx.ports_zelvoctx;
    // The list head is set up only if that has not been done, since initialising a list in use
    // would drop its entries.
    if (ports->next_szelvoq == nullptr) szelvoq_init(ports);
    szelvoq_push_tail(ports, &p1.links_zelvot);
    szelvoq_push_tail(ports, &p2.links_zelvot);
    EXPECT_EQ(zelvolookuppt(c.ctx, 4), &p2);
    EXPECT_EQ(zelvolookuppt(c.ctx, 3), &p1);
    EXPECT_EQ(zelvolookuppt(c.ctx, 5), nullptr);
    // Both ports live on this stack frame, so they must leave the context's list before the frame
    // ends.
    szelvoq_remove(&p1.links_zelvot);
    szelvoq_remove(&p2.links_zelvot);

    szelvoq list;
    szelvoq_init(&list);
    zelvorqh r1{}, r2{}, r3{};
    EXPECT_EQ(zelvofindrqh(&list, &r1), nullptr) << "empty list";
    szelvoq_push_tail(&list, &r1.links_zelvorqh);
    szelvoq_push_tail(&list, &r2.links_zelvorqh);
    // The requests are all zero-filled, so only their addresses tell them apart. A match by
    // content would return r1 here.
    EXPECT_EQ(zelvofindrqh(&list, &r2), &r2);
    EXPECT_EQ(zelvofindrqh(&list, &r3), nullptr);
    return 0;
  });
}

// Owns the memory-copy handles but does not unlink them, so a test that puts them on a context
// list has to take them off itself.
struct mcphs {
  std::vector<std::unique_ptr<zelvomcph>> v;
  zelvomcph *make(uint32_t sconno, uint32_t admno) {
    v.push_back(std::make_unique<zelvomcph>());
    zelvomcph *m = v.back().get();
    m->swin_zelvomcph.sconno_zelvoswin = sconno;
    m->swin_zelvomcph.aadmno_zelvoswin = admno;
    szelvoq_init(&m->hlinks_zelvomcph);
    return m;
  }
};

TEST(Lookup, MemoryCopyHandlesFromTheListsWithoutTable) {
  ZT_NETNS({}, [&] {
    Ctx c;
    if (!c.made) return 1;
    mcphs ms;
    zelvoctxrgn &r = c.ctx->rgn_zelvoctx;
    for (szelvoq &q : r.mcph_zelvoctx)
      if (q.next_szelvoq == nullptr) szelvoq_init(&q);
    zelvomcph *active = ms.make(9, 0x1);
    zelvomcph *inactive = ms.make(9, 0x2);
    zelvomcph *other = ms.make(10, 0x3);
    szelvoq_push_tail(&r.mcph_zelvoctx[1], &inactive->links_zelvomcph);
    szelvoq_push_tail(&r.mcph_zelvoctx[1], &other->links_zelvomcph);
    // Neither handle has admin number 0x7, yet the search succeeds: without the table that number
    // is not compared. The active list, index 0, is still empty, so the search goes on to index 1.
    EXPECT_EQ(zelvolookupmcph(c.ctx, 0x7, 9), inactive) << "sconno alone decides";
    szelvoq_push_tail(&r.mcph_zelvoctx[0], &active->links_zelvomcph);
    EXPECT_EQ(zelvolookupmcph(c.ctx, 0x7, 9), active) << "the active list first";
    EXPECT_EQ(zelvolookupmcph(c.ctx, 0x3, 11), nullptr);
    // The handles are freed before the context, which is declared first, so they must not stay on
    // its lists.
    for (zelvomcph *m : {active, inactive, other}) szelvoq_remove(&m->links_zelvomcph);
    return 0;
  });
}

TEST(LookupDeathTest, MemoryCopyHandleTable) {
  // This style runs the test binary again for the child, which then repeats the setup up to the
  // death statement.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ZT_NETNS({}, [&] {
    Ctx c;
    if (!c.made) return 1;
    c.client.echo = true;
    mcphs ms;
    // Sized once and never grown, because the context keeps a raw pointer to the elements.
    std::vector<szelvoq> tbl(ZELVO_MCPHTBL_BUCKETS);
    for (szelvoq &q : tbl) szelvoq_init(&q);
    c.ctx->rgn_zelvoctx.mcphtbl_zelvoctx = tbl.data();
    // Admin number 65 falls into the same bucket as 4, since 65 modulo 61 is 4. Both handles also
    // share sconno 9, so only the admin number separates them, and finding a means walking past b.
    zelvomcph *a = ms.make(9, 61 + 4);
    zelvomcph *b = ms.make(9, 4);
    szelvoq_push_tail(&tbl[4], &b->hlinks_zelvomcph);
    szelvoq_push_tail(&tbl[4], &a->hlinks_zelvomcph);
    EXPECT_EQ(zelvolookupmcph(c.ctx, 65, 9), a);
    EXPECT_EQ(zelvolookupmcph(c.ctx, 4, 9), b);
    EXPECT_EQ(zelvolookupmcph(c.ctx, 4, 10), nullptr);
    EXPECT_EQ(zelvolookupmcph(c.ctx, 5, 9), nullptr);
    // Same sconno and admin number as b, so the search cannot stop at its first match: it must go
    // on through the bucket to notice the second.
    zelvomcph *dup = ms.make(9, 4);
    szelvoq_push_tail(&tbl[4], &dup->hlinks_zelvomcph);
    // The line, both handles, then the whole context, before the assertion.
    EXPECT_DEATH(zelvolookupmcph(c.ctx, 4, 9),
                 "duplicate in hash for sconno 9 admno 4.*RDMA Connect Handle: .*RDMA Connect "
                 "Handle: .*ZELVOCTX: 0x0x[0-9a-f]+ ctx .*ZELVOCTX: 0x0x[0-9a-f]+ complete");
    // The table is destroyed before the context, so the pointer is cleared to keep the context's
    // teardown from seeing freed memory.
    c.ctx->rgn_zelvoctx.mcphtbl_zelvoctx = nullptr;
    return 0;
  });
}

}  // namespace
