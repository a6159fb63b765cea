// Failure injection of the zero-copy test mode (flag 0x80000) on an RPC
// receive, two processes on the RDS stand-in. The server's receive path
// marks the receive that pulls the caller's read buffer for failure; its
// pull goes with key 0 and fails, the completion pass takes the injected
// failure as a retry through a key query, the caller answers with a new
// key and the pull goes again. Each step's trace line is checked word for
// word and in order; the receive and the RPC complete byte-exact, once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "zinjkit.h"
#include "region/rdma.h"

namespace {

using namespace zinjkit;

int server(int out, int in) {
  return one_server(
      out, in, kDefault | ZELVO_ZCPY_INJECT, 2, 1,
      [](connkit::Ctx &c, zelvorqh *rcv, zelvoach *ach, size_t from, size_t upto) {
        // The lines of the receive's way, in order.
        void *r = rcv;
        void *z = &rcv->zb_zelvorqh.zreq_zelvozblk;
        void *a = ach;
        unsigned long long okey = 0;
        for (size_t i = from; i < upto && okey == 0; i++) {
          const std::string t = body(c.client.lines[i].text);
          const size_t k = t.find(" okey=");
          if (t.rfind("ZELVODORDMARESP: enter type=1", 0) == 0 && k != std::string::npos)
            okey = std::strtoull(t.c_str() + k + 6, nullptr, 16);
        }
        if (okey == 0) return 48;
        const std::vector<std::string> want = {
            fmt("ZELVORCVFRAG: inject failure on rqh=%p ip=%x key=%llx\n", r,
                rcv->mcpbid_zelvorqh.aggpid_zelvobid.ip_zelvoaggpid[0], okey),
            fmt("ZELVOZCPYCOMP: retry rcv ach(%p rqh(%p) zreq(%p) sts(%d)\n", a, r, z, 110),
            "INJECT: RCV ZCOMP\n",
            fmt("zelvo_do_rdma: retry send rqh=%p\n", r),
            fmt("zelvo_do_rdma: retry done rqh=%p\n", r),
            fmt("ZELVOZCPYCOMP: submitted(retry) rcv rqh(%p) zreq(%p)\n", r, z),
            "INJECT: RCV ZCOMP RETRY\n",
            fmt("ZELVOZCPYCOMP: completed rcv ach(%p) rqh(%p) zreq(%p)\n", a, r, z),
        };
        if (const int rc = expect_way(c, from, upto, want); rc != 0) return rc;
        if (c.lines("zelvosndrdmaqry retry") != 1) return 50;
        return 0;
      });
}

TEST(ZcpyTestModeRpc, AnInjectedPullRecoversThroughAKeyQueryAndSaysSoAtEachStep) {
  run_pair(server, one_client);
}

}  // namespace
