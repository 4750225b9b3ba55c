#include "core/hwm_counter_exc.h"

void DumpBridgeTimeStampList(DUZ2Server_exc *) {}

void hwmIssue3dSignature_exc(DUZ2Server_exc *, uint32_t **) {}
