// Platform environment lookup.
#include <cstdlib>

#include "zelvo_pal.h"

// Guards getenv against a null name, which yields null instead.
extern "C" const char *pltgetevar(const char *name) {
  if (name == nullptr) return nullptr;
  return std::getenv(name);
}
