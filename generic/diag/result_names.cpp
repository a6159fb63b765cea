// Names of the OS layer's results and of wait results.
#include <array>

#include "diag/diag.h"

namespace {
// The position is the mapping: entry 0 belongs to value 1, so reordering these strings renames
// results.
constexpr std::array<const char *, 5> kNames = {"SSUCC", "SFAIL", "SRETRY", "SCONGESTED",
                                                "STIMEDOUT"};
}  // namespace

const char *zelvorval2str(uint32_t rval) {
  // Testing for 1 first keeps 0 from wrapping in rval - 1; 5 gives STIMEDOUT, 6 the fallback text.
  if (rval >= 1 && rval <= kNames.size()) return kNames[rval - 1];
  return "invalid status code";
}

const char *zelvoretcode2str(uint32_t rc) {
  switch (rc) {
    case ZELVO_SUCC: return "SUCC";
    case ZELVO_FAIL: return "FAIL";
    case ZELVO_TIMEDOUT: return "TIMEDOUT";
    case ZELVO_POSTED: return "POSTED";
    case ZELVO_NOTFOUND: return "NOTFOUND";
    case ZELVO_MOREDATA: return "MOREDATA";
    default: return "invalid status code";
  }
}
