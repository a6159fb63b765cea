// Endpoint ids: one address with mask length 32, or exactly the entries of
// an aggregated port id; a peer's id that claims more than four addresses
// gives four.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>

#include "core/ctx.h"
#include "conn/endpoint_id.h"

namespace {

zelvoaggpid sample(uint8_t byte0) {
  zelvoaggpid id{};
  id.ptcnt_zelvoaggpid = byte0;
  id.proto_zelvoaggpid = 2;
  id.mtu_zelvoaggpid = 9000;
  for (uint32_t i = 0; i < ZELVO_MAXPT; i++) {
    id.ip_zelvoaggpid[i] = htonl(0x0a000001u + (i << 16));
    id.port_zelvoaggpid[i] = htons(static_cast<uint16_t>(4000 + i));
    id.mask_zelvoaggpid[i] = static_cast<uint8_t>(20 + i);
  }
  return id;
}

TEST(Epid, SingleAddress) {
  const zelvoaggpid id = sample(2);
  zelvoepid e;
  std::memset(&e, 0xee, sizeof e);
  EXPECT_EQ(zelvo_build_epid(nullptr, &id, inet_addr("192.168.7.9"), 1, &e), 1);
  EXPECT_EQ(e.estr_zelvoepid, ZELVO_ESTR);
  EXPECT_EQ(e.cnt_zelvoepid, 1);
  EXPECT_EQ(e.ent_zelvoepid[0].ip_zelvoepent, inet_addr("192.168.7.9"));
  EXPECT_EQ(e.ent_zelvoepid[0].mask_zelvoepent, 32);
  zelvoepid want{};
  want.estr_zelvoepid = ZELVO_ESTR;
  want.ent_zelvoepid[0] = e.ent_zelvoepid[0];
  want.cnt_zelvoepid = 1;
  EXPECT_EQ(std::memcmp(&e, &want, sizeof e), 0);
}

TEST(Epid, EntriesOfTheAggregatedPortId) {
  struct ecase {
    uint8_t byte0;
    uint8_t want;
  };
  // The upper five bits of byte 0 are not the count; 5 to 7 exceed the id.
  const ecase cases[] = {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {0xf9, 1},
                         {5, 4},  {6, 4}, {7, 4}, {0, 0}};
  for (const ecase &c : cases) {
    SCOPED_TRACE(static_cast<int>(c.byte0));
    const zelvoaggpid id = sample(c.byte0);
    zelvoepid e;
    std::memset(&e, 0xee, sizeof e);
    EXPECT_EQ(zelvo_build_epid(nullptr, &id, 0, 0, &e), 1);
    zelvoepid want{};
    want.estr_zelvoepid = ZELVO_ESTR;
    for (uint32_t i = 0; i < c.want; i++) {
      want.ent_zelvoepid[i].ip_zelvoepent = id.ip_zelvoaggpid[i];
      want.ent_zelvoepid[i].mask_zelvoepent = id.mask_zelvoaggpid[i];
    }
    want.cnt_zelvoepid = c.want;
    EXPECT_EQ(std::memcmp(&e, &want, sizeof e), 0);
  }
}

}  // namespace
