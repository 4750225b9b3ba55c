#include "core/hwm_counter_exc.h"

void DumpBridgeTimeStampList(DUZ2Server_exc *) {}
