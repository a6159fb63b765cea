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
