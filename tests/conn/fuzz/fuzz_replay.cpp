// Runs the conversion fuzz target over generated inputs as an ordinary
// test program: host-order and other-order structures of every converter
// and admin kind under every flag combination, then seeded random inputs.
// Usage: transform_fuzz_replay [random inputs]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zelvo_wire.h"

// Calls the target in this process and ignores its result, so a failure shows only when the target
// stops the program; main itself returns 0. Both phases draw from one generator with a fixed seed,
// so changing how many values the structured phase draws also changes the random inputs after it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t n);

namespace {

uint64_t g_state = 0x5eed;
uint64_t next() {
  uint64_t z = (g_state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

void run(uint8_t conv, uint8_t flags, uint8_t shorter, const std::vector<uint8_t> &st) {
  std::vector<uint8_t> in{conv, flags, shorter};
  in.insert(in.end(), st.begin(), st.end());
  LLVMFuzzerTestOneInput(in.data(), in.size());
}

}  // namespace

int main(int argc, char **argv) {
  // Text that is not a number gives 0, leaving only the structured phase.
  const long randoms = argc > 1 ? std::atol(argv[1]) : 20000;
  long runs = 0;
  const uint32_t markers[] = {ZELVO_ESTR, ZELVO_ESTR_SWAPPED, 0x01020305};
  for (uint8_t conv = 0; conv < 8; ++conv) {
    for (unsigned kind = 0; kind <= (conv == 2 ? 40u : 0u); ++kind) {
      for (uint32_t marker : markers) {
        std::vector<uint8_t> st(sizeof(zelvomadm) + 16);
        for (auto &b : st) b = static_cast<uint8_t>(next());
        std::memcpy(st.data(), &marker, 4);
        uint16_t k = static_cast<uint16_t>(kind);
        // Kind 3 becomes 0x0300, matching the byte order of the swapped marker.
        if (marker == ZELVO_ESTR_SWAPPED) k = __builtin_bswap16(k);
        std::memcpy(st.data() + 4, &k, 2);
        // 48 converter and kind pairs, 3 markers and 1280 combinations here make 184320 runs.
        for (unsigned flags = 0; flags < 256; ++flags)
          for (uint8_t shorter : {0, 8, 64, 160, 248}) {
            run(conv, static_cast<uint8_t>(flags), shorter, st);
            ++runs;
          }
      }
    }
  }
  // Lengths range from 0 to 399, so an input can be shorter than the three bytes run() puts first.
  for (long i = 0; i < randoms; ++i) {
    std::vector<uint8_t> in(next() % 400);
    for (auto &b : in) b = static_cast<uint8_t>(next());
    LLVMFuzzerTestOneInput(in.data(), in.size());
    ++runs;
  }
  std::printf("%ld inputs\n", runs);
  return 0;
}
