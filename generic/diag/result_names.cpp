// Names of the OS layer's results.
#include <array>

#include "diag/diag.h"

namespace {
constexpr std::array<const char *, 5> kNames = {"SSUCC", "SFAIL", "SRETRY", "SCONGESTED",
                                                "STIMEDOUT"};
}  // namespace

const char *zelvorval2str(uint32_t rval) {
  if (rval >= 1 && rval <= kNames.size()) return kNames[rval - 1];
  return "invalid status code";
}
