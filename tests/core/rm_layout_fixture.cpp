/*
 * Builds resource records by hand so that the pitch and layout steps can run without a creation.
 * The constructor fills the record from a request and points it at the tables, the allocation and
 * the optional flag-buffer record kept in the same object, so the record is valid only as long as
 * that object. The fixture makes the server's hardware manager before a test and destroys it
 * afterwards. layOut runs the pitch step first and the layout step on its result; the offsets can
 * then be read from the slice entries.
 */
#include "rm_layout_fixture.h"

#include <algorithm>

#include "core/hwm_exc.h"

namespace coretest {

LayoutResource::LayoutResource(const LayoutRequest &request)
{
    RM_RESOURCE_EXC &r = resource_;
    r.format = request.format;
    r.dimension = request.dimension;
    r.width = request.width;
    r.height = request.height;
    r.depth = request.depth;
    r.stride = request.stride;
    r.mipLevels = request.mips;
    r.arraySize = request.arraySize;
    r.subresourceCount = request.mips * request.arraySize;
    r.sampleCount = 1u << request.msaaMode;
    r.msaaMode = request.msaaMode;
    r.bitsPerElement = request.bits ? request.bits : rmFormatBits(request.format);
    for (const auto &[byte, bits] : request.flags)
        r.flags.bytes[byte] |= bits;
    const bool volume = request.dimension == RM_DIMENSION_VOLUME;
    const bool buffer = request.dimension == RM_DIMENSION_BUFFER;
    std::vector<uint32_t> sliceCounts;
    for (uint32_t j = 0; j < request.arraySize; ++j) {
        for (uint32_t i = 0; i < request.mips; ++i) {
            RM_SUBRESOURCEINFO_EXC s{};
            s.width = buffer ? request.width : std::max(1u, request.width >> i);
            s.height = buffer ? request.height : std::max(1u, request.height >> i);
            s.sliceCount = volume ? std::max(1u, request.depth >> i) : 1;
            s.mipLevel = i;
            subresources_.push_back(s);
            sliceCounts.push_back(s.sliceCount);
        }
    }
    uint32_t total = 0;
    for (uint32_t count : sliceCounts)
        total += count;
    // Sized in one go before addresses are taken: growing slices_ later would move the entries and
    // leave the subresources with stale pointers.
    slices_.resize(total);
    uint32_t next = 0;
    for (uint32_t s = 0; s < subresources_.size(); ++s) {
        subresources_[s].slices = &slices_[next];
        // A volume numbers its slices by depth, other resources by array slice: with 2 mips,
        // subresource 5 belongs to array slice 5 / 2 = 2.
        for (uint32_t k = 0; k < sliceCounts[s]; ++k)
            slices_[next + k].index = volume ? k : s / request.mips;
        next += sliceCounts[s];
    }
    r.subresources = subresources_.data();
    r.allocations = &allocation_;
    r.allocationCount = 1;
    if (request.flagBuffer)
        r.flagBufInfo = &flagBufInfo_;
}

std::vector<uint32_t> LayoutResource::offsets() const
{
    std::vector<uint32_t> all;
    for (const RM_SLICEINFO_EXC &slice : slices_)
        all.push_back(slice.offset);
    return all;
}

void LayoutTest::SetUp()
{
    ASSERT_EQ(hwmCreate_exc(server_.get(), nullptr), 0);
}

void LayoutTest::TearDown()
{
    hwmDestroy_exc(server_.get());
}

void LayoutTest::layOut(LayoutResource &resource)
{
    ASSERT_EQ(rmiCalcResourcePitch_exc(server_.get(), resource.get()), 0);
    ASSERT_EQ(rmiCalcResourceLayout_exc(server_.get(), resource.get()), 0);
}

}  // namespace coretest
