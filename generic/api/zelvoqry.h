// Attribute query.
#pragma once

#include <cstdint>

#include "zelvo.h"

// Declares the query entry alone, without the helpers query.h adds.
int zelvoiqry(zelvooserr *err, uint32_t code, void *ext, uint32_t extlen);
