// Resource records built by hand, for what reads a resource's layout without touching
// the kernel (views, binding state): the layout fields a test sets, one allocation
// record per resource whose base word it chooses, and a sync record.
#pragma once

#include <vector>

#include "core/hwm_sync_exc.h"
#include "core/rm_resource_exc.h"
#include "rm_resource_fixture.h"

namespace coretest {

class HandResource {
public:
    // `subresources` subresources of `slices` slice entries each.
    explicit HandResource(uint32_t subresources = 1, uint32_t slices = 1);
    HandResource(const HandResource &) = delete;
    HandResource &operator=(const HandResource &) = delete;

    RM_RESOURCE_EXC *get() { return &resource_; }
    RM_RESOURCE_EXC *operator->() { return &resource_; }
    RM_SUBRESOURCEINFO_EXC &sub(uint32_t i) { return subresources_[i]; }
    RM_SLICEINFO_EXC &slice(uint32_t i, uint32_t k) { return slices_[i][k]; }
    HWM_SYNC_RESOURCE_EXC &sync() { return sync_; }
    void set(ResourceFlag flag) { resource_.flags.bytes[flag.first] |= flag.second; }
    // The depth/stencil format code of flag byte 1.
    void setDsCode(uint32_t code);
    // Every subresource with the same layout fields.
    void setLayout(uint32_t alignedWidth, uint32_t alignedHeight, uint8_t tileArrangement,
                   uint32_t tileMode);

private:
    RM_RESOURCE_EXC resource_{};
    std::vector<RM_SUBRESOURCEINFO_EXC> subresources_;
    std::vector<std::vector<RM_SLICEINFO_EXC>> slices_;
    MM_ALLOCATION_EXC allocation_{};
    HWM_SYNC_RESOURCE_EXC sync_{};
};

}  // namespace coretest
