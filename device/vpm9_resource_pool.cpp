#include "device/vpm9_resource_pool.h"

#include "core/Server_exc.h"
#include "platform/OS/Linux/os_mem_icd.h"

namespace {

constexpr uint32_t kDefaultKind = MM_POOL_LOCAL;
constexpr uint32_t kOutOfMemory = 0x80000002;

}  // namespace

uint32_t vpmi9_CreateTempResource_exc(DUZ2Server_exc *pServer, VPM9_CREATERESOURCE_ARG_EXC *pArg)
{
    pArg->rmFlags.bytes[VPM9_TEMP_FLAG_BYTE] |= VPM9_TEMP_FLAG;
    RMARG_CALC_EXC size{};
    size.flags = pArg->rmFlags;
    size.count = pArg->surfaceCount;
    size.depth = 1;
    size.dimension = RM_DIMENSION_SURFACE;
    size.format = pArg->format;
    const uint32_t bytes = rmCalcPrivateResourceSize_exc(pServer, &size);
    void *memory = nullptr;
    if (bytes == 0 || osAllocMem(bytes, OS_TAG_DKQ0, &memory) != OS_MEM_OK)
        return kOutOfMemory;
    auto *resource = static_cast<RM_RESOURCE_EXC *>(memory);
    resource->pool = pArg->resourceKind ? pArg->resourceKind : kDefaultKind;
    resource->dimension = RM_DIMENSION_SURFACE;
    resource->width = pArg->width;
    resource->height = pArg->height;
    resource->depth = 1;
    resource->mipLevels = 1;
    resource->arraySize = resource->subresourceCount = pArg->surfaceCount;
    resource->flags = pArg->rmFlags;
    resource->format = pArg->format;
    RMARG_CREATERESOURCE_EXC create{};
    create.resource = resource;
    const int status = rmCreateResource_exc(pServer, &create);
    if (status < 0) {
        rmDestroyResource_exc(pServer, resource);
        osFreeMem(resource);
        return static_cast<uint32_t>(status);
    }
    *pArg->result = resource;
    return static_cast<uint32_t>(status);
}
