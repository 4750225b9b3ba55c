#include "core/rm_blt_exc.h"

#include "core/rm_resource_exc.h"

namespace {

constexpr int kNotSupported = static_cast<int>(0x80000001);

}  // namespace

int rmiSyncShadowWithMasterResource_exc(DUZ2Server_exc *, RMARG_BLT_EXC *)
{
    return kNotSupported;
}

RMARG_BLT_EXC rmiShadowCopyRequest(RM_RESOURCE_EXC *pMaster, uint32_t subresource, bool toShadow)
{
    const RM_SUBRESOURCEINFO_EXC &s = pMaster->subresources[subresource];
    const DUZ2_BOX box{0, 0, static_cast<int32_t>(s.width), static_cast<int32_t>(s.height), 0,
                       static_cast<int32_t>(s.sliceCount)};
    RMARG_BLT_EXC copy{};
    copy.src = toShadow ? pMaster : pMaster->shadow;
    copy.dst = toShadow ? pMaster->shadow : pMaster;
    copy.srcSubresource = subresource;
    copy.dstSubresource = subresource;
    copy.count = 1;
    copy.srcBox = box;
    copy.dstBox = box;
    copy.bltFlags[0] = RM_BLT0_REINTERPRET;
    return copy;
}

int rmResolveSubresource_exc(DUZ2Server_exc *, RM_RESOURCE_EXC *, uint32_t, uint32_t, uint32_t **)
{
    return kNotSupported;
}

int rmSendSrResolveCmd_exc(DUZ2Server_exc *, RMARG_RESOLVE_EXC *, uint32_t **)
{
    return 0;
}
