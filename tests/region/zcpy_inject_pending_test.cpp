// Failure injection of the zero-copy test mode (flag 0x80000) on an RPC
// receive with flag 0x40000 as well, two processes on the RDS stand-in.
// With 0x40000 the receive path does not mark the arriving receive: it
// picks the first receive pulling on the same accept handle, to cancel its
// pull and have it issued again. When none is pulling, the injection says
// "not pending" and leaves everything alone: the receive's pull goes once,
// with no key query, and the receive and the RPC complete byte-exact, once.
// Each trace line of the receive's way is checked word for word, in order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zinjkit.h"

namespace {

using namespace zinjkit;

int server(int out, int in) {
  return one_server(
      out, in, kDefault | ZELVO_ZCPY_INJECT | ZELVO_ZCPY_INJPENDING, 1, 0,
      [](connkit::Ctx &c, zelvorqh *rcv, zelvoach *ach, size_t from, size_t upto) {
        // The lines of the receive's way, in order.
        void *r = rcv;
        void *z = &rcv->zb_zelvorqh.zreq_zelvozblk;
        void *a = ach;
        const zelvobid &sb = rcv->mcpbid_zelvorqh;
        const std::vector<std::string> want = {
            fmt("ZELVORCVFRAG: inject failure on rqh=%p ip=%x key=%llx\n", r,
                sb.aggpid_zelvobid.ip_zelvoaggpid[0],
                static_cast<unsigned long long>(sb.zkey_zelvobid)),
            fmt("ZELVORCVFRAG: inject failure rqh %p zreq %p not pending\n", r,
                static_cast<void *>(nullptr)),
            fmt("ZELVOZCPYCOMP: completed rcv ach(%p) rqh(%p) zreq(%p)\n", a, r, z),
        };
        if (const int rc = expect_way(c, from, upto, want); rc != 0) return rc;
        if (c.lines("zelvosndrdmaqry") != 0 || c.lines("inject failure marked") != 0) return 50;
        return 0;
      });
}

TEST(ZcpyInjectPending, WithNoPullPendingOnTheHandleTheInjectionSaysNotPendingAndTheReceiveGoesOnce) {
  run_pair(server, one_client);
}

}  // namespace
