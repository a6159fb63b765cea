// Stand-ins for the admin-message handlers of connections not built yet:
// each handler drops its message.
#include "core/standin.h"
#include "core/ctx.h"
#include "conn/admin.h"
#include "core/admin_kinds.h"

