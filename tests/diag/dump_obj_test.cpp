// The object dump dispatcher: a null object for every code, the codes it
// does not dump, the accept handle looked up by its accept number.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dumpkit.h"

#include "core/accept_handle.h"

using namespace dumpkit;

namespace {

std::vector<zt_line> exported(Ctx &c, uint32_t type, void *obj) {
  c.client.lines.clear();
  zelvodmpobj(c.ctx, type, obj);
  return zt_trace_lines(c.client.lines);
}

void *aconno_arg(uint32_t aconno) { return reinterpret_cast<void *>(uintptr_t{aconno}); }

}  // namespace

TEST(DumpObj, NullObjectAndUnsupportedCodes) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(made(c));
    for (uint32_t code = 0; code <= 19; ++code) {
      SCOPED_TRACE(code);
      const std::vector<zt_line> lines = exported(c, code, nullptr);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(zt_line_matches(lines[0], "ZELVOCTX: ctx 0x%p type: %u Object is NULL",
                                  {ptr(c.ctx), std::to_string(code)}));
      EXPECT_EQ(lines[0].label, 9u);
      EXPECT_EQ(zt_line_tag(lines[0].text), "obj");
    }
    int any = 0;
    for (uint32_t code : {0u, 2u, 9u, 10u, 11u, 12u, 13u, 15u, 17u, 19u, 200u}) {
      SCOPED_TRACE(code);
      const std::vector<zt_line> lines = exported(c, code, &any);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(zt_line_matches(lines[0], "ZELVODMPOBJ: unsupported type %d",
                                  {std::to_string(code)}));
    }
    // Nothing for a context that is not one.
    zelvodmpobj(nullptr, ZELVO_OBJ_RQH, &any);
    EXPECT_EQ(c.ctx->optag_zelvoctx, nullptr);
  });
}

TEST(DumpObj, AcceptNumberNotFound) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(made(c));
    void *const tbl = c.ctx->conn_zelvoctx.achtbl_zelvoctx;
    for (bool table : {true, false}) {
      SCOPED_TRACE(table);
      if (!table) c.ctx->conn_zelvoctx.achtbl_zelvoctx = nullptr;
      for (uint32_t aconno : {1u, 2004u, 0xfffffffeu}) {
        const std::vector<zt_line> lines = exported(c, ZELVO_OBJ_ACONNO, aconno_arg(aconno));
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(zt_line_matches(lines[0],
                                    "ZELVODMPOBJ: Accept Handle identified by aconno %u Not found",
                                    {std::to_string(aconno)}));
      }
    }
    c.ctx->conn_zelvoctx.achtbl_zelvoctx = tbl;
  });
}

// Two accept handles in one bucket (accept numbers 2003 apart) are told
// apart by their number; the dump is the accept-handle block at detail 1.
TEST(DumpObj, AcceptNumberPicksItsHandleInASharedBucket) {
  ZT_NETNS({}, [&] {
    Ctx c;
    ASSERT_TRUE(made(c));
    // A table of the context's 2003 buckets, every one empty.
    std::vector<szelvoq> own(2003);
    for (szelvoq &q : own) q.next_szelvoq = q.prev_szelvoq = &q;
    void *const ctxtbl = c.ctx->conn_zelvoctx.achtbl_zelvoctx;
    c.ctx->conn_zelvoctx.achtbl_zelvoctx = own.data();
    szelvoq *tbl = own.data();
    const uint32_t a1 = 5, a2 = 5 + 2003;
    std::vector<uint64_t> m1(zelvo_ach_size(ZELVO_SWIN_SLOTS_UDP) / 8 + 1, 0);
    std::vector<uint64_t> m2(m1.size(), 0);
    auto *h1 = reinterpret_cast<zelvoach *>(m1.data());
    auto *h2 = reinterpret_cast<zelvoach *>(m2.data());
    h1->win_zelvoach.aconno_zelvoswin = a1;
    h2->win_zelvoach.aconno_zelvoswin = a2;
    szelvoq *head = &tbl[a1 % 2003];
    // head -> h1 -> h2 -> head
    head->next_szelvoq = &h1->links_zelvoach;
    h1->links_zelvoach.prev_szelvoq = head;
    h1->links_zelvoach.next_szelvoq = &h2->links_zelvoach;
    h2->links_zelvoach.prev_szelvoq = &h1->links_zelvoach;
    h2->links_zelvoach.next_szelvoq = head;
    head->prev_szelvoq = &h2->links_zelvoach;
    for (zelvoach *want : {h1, h2}) {
      const uint32_t aconno = want->win_zelvoach.aconno_zelvoswin;
      SCOPED_TRACE(aconno);
      const std::vector<zt_line> lines = exported(c, ZELVO_OBJ_ACONNO, aconno_arg(aconno));
      ASSERT_FALSE(lines.empty());
      const std::string body = zt_line_body(lines[0].text);
      EXPECT_EQ(body.rfind("ZELVOACH " + ptr(want) + " ", 0), 0u) << body;
    }
    // An absent number of the same bucket is not found.
    const std::vector<zt_line> lines = exported(c, ZELVO_OBJ_ACONNO, aconno_arg(5 + 2 * 2003));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(zt_line_matches(lines[0],
                                "ZELVODMPOBJ: Accept Handle identified by aconno %u Not found"));
    c.ctx->conn_zelvoctx.achtbl_zelvoctx = ctxtbl;
  });
}
