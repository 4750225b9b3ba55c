/*
 * Builds a zeroed resource record by hand and wires its pointers to storage the same object owns.
 * The vectors are never resized afterwards, so those pointers stay valid as long as the object
 * does. The setters then edit the records in place.
 */
#include "rm_view_fixture.h"

namespace coretest {

HandResource::HandResource(uint32_t subresources, uint32_t slices)
    : subresources_(subresources), slices_(subresources, std::vector<RM_SLICEINFO_EXC>(slices))
{
    RM_RESOURCE_EXC &r = resource_;
    r.pool = MM_POOL_ANY_VIDEO;
    r.dimension = RM_DIMENSION_SURFACE;
    r.mipLevels = 1;
    r.arraySize = subresources;
    r.subresourceCount = subresources;
    r.depth = 1;
    r.sampleCount = 1;
    r.subresources = subresources_.data();
    r.allocations = &allocation_;
    r.allocationCount = 1;
    r.sync = &sync_;
    for (uint32_t i = 0; i < subresources; ++i) {
        subresources_[i].sliceCount = slices;
        subresources_[i].slices = slices_[i].data();
    }
}

void HandResource::setDsCode(uint32_t code)
{
    uint8_t &byte = resource_.flags.bytes[1];
    // The old code is cleared first, so a later call replaces an earlier one. `code` is not masked
    // and must fit the field.
    byte = static_cast<uint8_t>((byte & ~RM_FLAG1_DS_FORMAT) | (code << RM_FLAG1_DS_FORMAT_SHIFT));
}

void HandResource::setLayout(uint32_t alignedWidth, uint32_t alignedHeight, uint8_t tileArrangement,
                             uint32_t tileMode)
{
    for (RM_SUBRESOURCEINFO_EXC &s : subresources_) {
        s.alignedWidth = alignedWidth;
        s.alignedHeight = alignedHeight;
        s.tileArrangement = tileArrangement;
        s.tileMode = tileMode;
    }
}

}  // namespace coretest
