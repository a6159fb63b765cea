// Accept-handle close: the end of the passive side of a connection. Its
// call and close actions are connection events, declared in core.
#pragma once

#include "core/conn_events.h"
