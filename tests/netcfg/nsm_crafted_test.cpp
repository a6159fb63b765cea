// Crafted maps from an untrusted client: built maps with counts, masks,
// magic texts and vectors overwritten. A map the type check accepts must
// serve every lookup, update and addition without leaving the record, and
// the dumps must stay inside any record at all. Meant to run under the
// address and undefined-behaviour sanitizers.
#include <random>

#include "nsmkit.h"
#include "core/dump.h"

using namespace nsmkit;

namespace {

void discard(uint64_t, void *, const char *, ...) {}

struct Fuzz {
  std::mt19937 rng{20240611};
  uint32_t u32() { return static_cast<uint32_t>(rng()); }
  uint32_t below(uint32_t n) { return u32() % n; }

  // A value that is likely to sit at an edge of the layout.
  uint32_t edgy() {
    static const uint32_t v[] = {0,   1,   3,   4,    5,     63,    64,         65,
                                 191, 192, 193, 255,  256,   257,   4095,       4096,
                                 65535, 65536, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
    return below(3) == 0 ? u32() : v[below(sizeof v / sizeof v[0])];
  }
  uint32_t mask() {
    static const uint32_t v[] = {0,          0xFFFFFFFF, 0xFFFFF000, 0xFFFF0000, 0xFF000000,
                                 0xFFFFFF00, 0xFFFF0F00, 0xF0F0F0F0, 0xFFFFF800, 0x80000000};
    return below(4) == 0 ? u32() : v[below(sizeof v / sizeof v[0])];
  }

  void mutate(nsm &m) {
    const uint32_t n = 1 + below(6);
    for (uint32_t k = 0; k < n; ++k) {
      switch (below(9)) {
        case 0:
          m.n1_nsm.netcnt_nsm1 = edgy();
          break;
        case 1: {
          const uint32_t j = below(4);
          m.n1_nsm.mask_nsm1[j] = mask();
          if (below(2)) m.n1_nsm.net_nsm1[j] = u32() & m.n1_nsm.mask_nsm1[j];
          break;
        }
        case 2:
          m.n2b_nsm.nip_nsm2b = edgy();
          break;
        case 3:
          m.n2b_nsm.nipx_nsm2b = edgy();
          break;
        case 4:
          m.n2b_nsm.magic_nsm2b[below(64)] = static_cast<char>(u32());
          break;
        case 5:
          m.n16a_nsm.net_nsm16a = below(2) ? u32() : u32() & 0xFFFF0000;
          break;
        case 6:
          m.n16a_nsm.magic_nsm16a[below(12)] = static_cast<char>(below(2) ? 0 : u32());
          break;
        case 7:
          m.raw_nsm[below(ZELVO_NSM_SIZE)] = static_cast<uint8_t>(u32());
          break;
        default:
          m.n2b_nsm.ip_nsm2b[below(64)] = u32();
          break;
      }
    }
  }

  // An address near the map's networks or stations, or anywhere.
  uint32_t address(uint32_t type, const nsm &m) {
    uint32_t h;
    switch (below(3) == 0 ? 99 : type) {
      case ZELVO_NSM_NORMALANT:
        h = m.n1_nsm.net_nsm1[below(4)] | (u32() & ~m.n1_nsm.mask_nsm1[below(4)]);
        break;
      case ZELVO_NSM_CIDR16A:
        h = m.n16a_nsm.net_nsm16a | (u32() & 0xFFFF);
        break;
      case ZELVO_NSM_IPBASED:
        h = zelvonsm2b_ip(&m.n2b_nsm, below(256));
        break;
      default:
        h = u32();
        break;
    }
    return htonl(h);
  }
};

std::unique_ptr<nsm> base_map(uint32_t type, Fuzz &f) {
  switch (type) {
    case ZELVO_NSM_NORMALANT:
      return build(type, {"10.1.0.1", "10.2.0.1", "10.3.0.1"}, 20);
    case ZELVO_NSM_CIDR16A:
      return build(type, {"172.16.0.1"}, 16);
    default: {
      auto m = build(type, {"10.0.0.1", "10.0.0.2"}, 20, f.below(2) ? 0x4 : 0);
      // Grow it through additions so the second array is in play too.
      MapCtx k(type, ZELVO_ANT_MASTER);
      const uint32_t more = f.below(300);
      for (uint32_t i = 0; i < more; ++i) {
        zelvonsmaddr a{};
        a.ip_zelvonsmaddr = htonl(0x0B000000 + i);
        zelvooserr err{};
        uint32_t id;
        ZELVO_MAP_ADD_IP(&err, k.ctx(), m.get(), &a, &id, "grow");
      }
      return m;
    }
  }
}

}  // namespace

TEST(NsmCrafted, AcceptedMapsStayInsideTheirLayout) {
  Fuzz f;
  uint32_t accepted[6] = {}, rejected = 0;
  for (uint32_t round = 0; round < 1500; ++round) {
    const uint32_t type = ZELVO_NSM_NORMALANT + f.below(3);
    auto m = base_map(type, f);
    if (round % 10 != 0) f.mutate(*m);

    MapCtx slave(type, ZELVO_ANT_SLAVE, f.below(2) ? 0x4 : 0);
    slave.ctx()->cb_zelvoctx->trclbl_zelvoclientcb = discard;
    slave.trace(0xFFFFFFFF, 0xFFFFFFFF);  // every line formatted, none kept

    // Dumps read any record safely, accepted or not.
    if (round % 5 == 0) ZELVO_DUMP_MAP(slave.ctx(), m.get(), 0, 0);
    zelvodmpnsm1(slave.ctx(), m.get(), "f", 0, 0);
    ZELVO_GET_IPBASED_MAP_MODE(slave.ctx(), m.get(), 0);

    zelvooserr err{};
    const uint32_t got = zelvocheckmap_typei(&err, slave.ctx(), m.get(), "push", "zelvonetma", 1);
    if (got != type) {
      ++rejected;
      continue;
    }
    ++accepted[type];
    for (uint32_t q = 0; q < 40; ++q) {
      const uint32_t ip = f.address(type, *m);
      const uint32_t id = ZELVO_MAP_IP_TO_NSMID(slave.ctx(), m.get(), ip, "fuzz");
      if (!zelvo_is_nsmid_valid(slave.ctx(), m.get(), id)) continue;
      ZELVO_CHECK_PORT_ACTIVE(slave.ctx(), m.get(), id);
      ZELVO_UPDATE_PORT_ACTIVE(slave.ctx(), m.get(), id, static_cast<uint16_t>(f.below(3)));
      ZELVONSMID_TO_IP(slave.ctx(), m.get(), id);
      ZELVONSMID_TO_NETWORK(slave.ctx(), m.get(), id);
      ZELVONSMID_TO_STATION(slave.ctx(), m.get(), id);
      ZELVONSMID_TO_MASKBITS(slave.ctx(), m.get(), id);
    }

    // The master takes peers into an accepted map.
    MapCtx master(type, ZELVO_ANT_MASTER, f.below(2) ? 0x2 : 0);
    master.ctx()->cb_zelvoctx->trclbl_zelvoclientcb = discard;
    for (uint32_t q = 0; q < 40; ++q) {
      zelvonsmaddr a{};
      a.ip_zelvonsmaddr = f.address(type, *m);
      a.maskbits_zelvonsmaddr = static_cast<uint8_t>(f.below(40));
      zelvooserr e{};
      uint32_t id = ZELVO_NSMID_INVALID;
      if (ZELVO_MAP_ADD_IP(&e, master.ctx(), m.get(), &a, &id, "fuzz")) {
        ASSERT_TRUE(zelvo_is_nsmid_valid(master.ctx(), m.get(), id));
        ZELVO_CHECK_PORT_ACTIVE(master.ctx(), m.get(), id);
        ZELVO_UPDATE_PORT_ACTIVE(master.ctx(), m.get(), id, 1);
        ZELVONSMID_TO_IP(master.ctx(), m.get(), id);
      }
      const uint32_t id2 = ZELVO_MAP_IP_TO_NSMID(master.ctx(), m.get(), a.ip_zelvonsmaddr, "fuzz");
      if (zelvo_is_nsmid_valid(master.ctx(), m.get(), id2))
        ZELVO_CHECK_PORT_ACTIVE(master.ctx(), m.get(), id2);
    }
    zelvodmpnsm1(master.ctx(), m.get(), "t", 0, 0);
  }
  // The rounds cover both outcomes for every type.
  EXPECT_GT(accepted[ZELVO_NSM_NORMALANT], 20u);
  EXPECT_GT(accepted[ZELVO_NSM_IPBASED], 20u);
  EXPECT_GT(accepted[ZELVO_NSM_CIDR16A], 20u);
  EXPECT_GT(rejected, 100u);
}

// A network status map buffer copied by the client keeps foreign pointers:
// the dumps never follow them.
TEST(NsmCrafted, NetstatDumpIgnoresForeignPointers) {
  MapCtx k(ZELVO_NSM_IPBASED, ZELVO_ANT_MASTER);
  k.ctx()->cb_zelvoctx->trclbl_zelvoclientcb = discard;
  auto buf = std::make_unique<zelvonetmap>();
  std::memset(buf.get(), 0xA5, sizeof *buf);
  buf->cur_zelvonetmap = reinterpret_cast<nsm *>(uintptr_t{0x10});
  buf->work_zelvonetmap = reinterpret_cast<nsm *>(uintptr_t{0xdead0000});
  zelvodmpnetstatmap1(k.ctx(), buf.get(), "F", 0, 0);
  for (const uint32_t type : {ZELVO_NSM_NORMALANT, ZELVO_NSM_CIDR16A}) {
    k.ctx()->net_zelvoctx.maptype_zelvoctxnet = type;
    zelvodmpnetstatmap1(k.ctx(), buf.get(), "F", 0, 0);
    ZELVO_DUMP_MAP(k.ctx(), &buf->a_zelvonetmap, 0, 0);
  }
  SUCCEED();
}
