// An OS context whose socket calls are the RDS stand-in library's,
// configured by a setting, with RDS loaded (its load's result kept), for
// the tests of the OS layer's RDS paths.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

#include "osdkit.h"
#include "portkit.h"
#include "rdskit.h"
#include "osd/proto.h"
#include "osd/rdma.h"
#include "zelvo_test.h"

namespace rdsnodekit {

struct node {
  zt_client c;
  uint32_t inlib = 1;
  szelvoctx *os = nullptr;
  zelvooserr err{};
  int cini = 0, rds = 0;
  // trcid: the OS context's trace id; collect: RDMA completions go to
  // portkit::g_done (emptied once RDS is loaded).
  node(const char *setting, uint64_t trcid, bool collect) {
    EXPECT_EQ(rdskit::lib().configure(setting), 0) << rdskit::lib().error();
    setenv(SSZELVO_ENV_SOCKLIB, ZELVO_RDSLIB, 1);
    os = static_cast<szelvoctx *>(std::calloc(1, sizeof(szelvoctx)));
    const szelvociniblk b = osdkit::block_for(c, &inlib, 0xffffffffu, 9);
    cini = szelvo_cini(&err, os, &b);
    unsetenv(SSZELVO_ENV_SOCKLIB);
    EXPECT_EQ(cini, SZELVO_SUCC) << err.op_zelvooserr << " " << err.oi_zelvooserr;
    os->trcid_szelvoctx = trcid;
    if (collect) os->rdmadone_szelvoctx = {portkit::on_done, nullptr};
    rds = szelvo_load_rds_interface(&err, os);
    if (collect) portkit::g_done.clear();
  }
  ~node() {
    szelvo_crst(os);
    std::free(os);
  }
  node(const node &) = delete;
  node &operator=(const node &) = delete;

  // Lines of the client containing needle, with the given label (0: any).
  size_t lines(const char *needle, uint32_t label = 0) const { return c.count_label(needle, label); }
};

}  // namespace rdsnodekit
