// An independent reference of the element addresses inside a tiled 2D subresource,
// written step by step from the description of the arrangement.
#pragma once

#include <cstdint>

#include "core/rm_resource_exc.h"

namespace coretest {

// Byte offset of element (x, y), sample `sample`, of `bits` per element inside the slice.
uint32_t referenceTileAddress(const RM_RESOURCE_EXC &r, const RM_SUBRESOURCEINFO_EXC &s,
                              const RM_SLICEINFO_EXC &slice, uint32_t b, uint32_t x, uint32_t y,
                              uint32_t sample);

// Bit i of v.
inline uint32_t bit(uint32_t v, uint32_t i)
{
    return (v >> i) & 1;
}

}  // namespace coretest
