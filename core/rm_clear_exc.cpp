#include "core/rm_clear_exc.h"

namespace {

constexpr int kNotSupported = static_cast<int>(0x80000001);

}  // namespace

int rmiInitFlagBuf_exc(DUZ2Server_exc *, RM_RESOURCE_EXC *)
{
    return kNotSupported;
}

int rmClearDsView_exc(DUZ2Server_exc *, RMARG_CLEAR_EXC *)
{
    return kNotSupported;
}

void rmiConvertFromFormattedZ_exc(DEPTH_STENCIL_FORMAT, float *, uint32_t) {}
