#include "core/rm_blt_exc.h"

int rmiSyncShadowWithMasterResource_exc(DUZ2Server_exc *, RMARG_BLT_EXC *)
{
    return static_cast<int>(0x80000001);
}
