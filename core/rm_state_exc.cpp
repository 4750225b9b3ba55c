#include "core/rm_state_exc.h"

void rmFlushInvalidateResource_exc(DUZ2Server_exc *, RM_RESOURCE_EXC *, uint32_t, uint32_t **) {}

int rmFreeMxuRange_exc(DUZ2Server_exc *, RM_RESOURCE_EXC *, uint32_t **)
{
    return 0;
}
