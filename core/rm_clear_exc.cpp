#include "core/rm_clear_exc.h"

int rmiInitFlagBuf_exc(DUZ2Server_exc *, RM_RESOURCE_EXC *)
{
    return static_cast<int>(0x80000001);
}
