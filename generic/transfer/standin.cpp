// Stand-ins for the message-transfer operations not built yet.
#include "core/standin.h"
#include "core/request.h"
#include "transfer/transfer.h"
#include "core/admin_kinds.h"

