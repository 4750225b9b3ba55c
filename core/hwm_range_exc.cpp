#include "core/hwm_range_exc.h"

// No range is bound to a flag buffer yet, so there is none to free.
void hwmClearRange_exc(DUZ2Server_exc *, RM_RESOURCE_EXC *, uint32_t, uint32_t, uint32_t **) {}
