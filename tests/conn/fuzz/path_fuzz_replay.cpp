// Runs the path fuzz target over generated inputs as an ordinary test
// program: every option byte and local port shape against peer ids of every
// address count with ordinary and impossible masks, then seeded random
// inputs. Usage: path_fuzz_replay [random inputs]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zelvo_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t n);

namespace {

uint64_t g_state = 0x9a7b;
uint64_t next() {
  uint64_t z = (g_state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

}  // namespace

int main(int argc, char **argv) {
  const long randoms = argc > 1 ? std::atol(argv[1]) : 20000;
  long runs = 0;
  const uint8_t masks[] = {0, 16, 24, 32, 33, 255};
  for (unsigned opt = 0; opt < 256; ++opt) {
    for (unsigned shape = 0; shape < 16; ++shape) {
      for (uint8_t cnt = 0; cnt < 8; ++cnt) {
        for (uint8_t mask : masks) {
          std::vector<uint8_t> in(55, 0);
          in[0] = static_cast<uint8_t>(opt);
          in[1] = static_cast<uint8_t>(shape);
          in[2] = static_cast<uint8_t>(next());
          for (int i = 3; i < 23; ++i) in[i] = static_cast<uint8_t>(next() & (i < 7 ? 0x0f : 0xff));
          zelvoaggpid id{};
          id.ptcnt_zelvoaggpid = cnt;
          id.proto_zelvoaggpid = 2;
          for (uint32_t i = 0; i < ZELVO_MAXPT; ++i) {
            // Addresses in the context's networks, ascending, or anywhere.
            const uint32_t host = (next() & 1) ? 0x0a000002u | ((i + 1) << 16)
                                               : static_cast<uint32_t>(next());
            id.ip_zelvoaggpid[i] = __builtin_bswap32(host);
            id.port_zelvoaggpid[i] = static_cast<uint16_t>(next());
            id.mask_zelvoaggpid[i] = (next() % 3 == 0) ? mask : 24;
          }
          std::memcpy(in.data() + 23, &id, sizeof id);
          LLVMFuzzerTestOneInput(in.data(), in.size());
          ++runs;
        }
      }
    }
  }
  for (long i = 0; i < randoms; ++i) {
    std::vector<uint8_t> in(next() % 64);
    for (auto &b : in) b = static_cast<uint8_t>(next());
    LLVMFuzzerTestOneInput(in.data(), in.size());
    ++runs;
  }
  std::printf("%ld inputs\n", runs);
  return 0;
}
