// The request-tag formats context creation accepts. A context's format is
// used only when it is one of them, so a tag text is always made by a
// known format that reads at most eight unsigned values.
#pragma once

#include <cstring>

inline constexpr const char *ZELVO_RQTAG_FORMATS[] = {
    "RQ_Tag_%u_%u: ",
    "rqtag {%u}",
    "rqtag {%u %u}",
    "rqtag {%u %u %u}",
    "rqtag {%u %u %u %u}",
    "rqtag {%u %u %u %u %u}",
    "rqtag {%u %u %u %u %u %u}",
    "rqtag {%u %u %u %u %u %u %u}",
    "rqtag {%u %u %u %u %u %u %u %u}",
};

// The table's format equal to fmt, null when there is none.
inline const char *zelvo_rqtag_format(const char *fmt) {
  if (fmt == nullptr) return nullptr;
  for (const char *k : ZELVO_RQTAG_FORMATS)
    if (std::strcmp(fmt, k) == 0) return k;
  return nullptr;
}
