// Resources laid out without creating them: a bare server whose hardware manager knows
// the tile table, and a resource record with its subresource table and slice entries
// filled the way resource creation fills them before the pitch step.
#pragma once

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "core/rm_resource_exc.h"
#include "server_fixture.h"

namespace coretest {

struct LayoutRequest {
    Hw_Surf_Format format = HW_FORMAT_A8R8G8B8;
    _RESOURCE_DIMENSION dimension = RM_DIMENSION_SURFACE;
    uint32_t width = 0;
    uint32_t height = 1;
    uint32_t depth = 1;
    uint32_t mips = 1;
    uint32_t arraySize = 1;
    uint32_t bits = 0;  // 0: the format's
    HW_MSAA_MODE msaaMode = 0;
    std::vector<std::pair<unsigned, uint8_t>> flags = {};  // flag byte, bits
    bool flagBuffer = false;
    uint32_t stride = 0;
};

// Array slice outer, mip inner; a volume's mips have their own depth in slices; a
// buffer is its request's width by height.
class LayoutResource {
public:
    explicit LayoutResource(const LayoutRequest &request);
    LayoutResource(const LayoutResource &) = delete;
    LayoutResource &operator=(const LayoutResource &) = delete;

    RM_RESOURCE_EXC *get() { return &resource_; }
    RM_RESOURCE_EXC *operator->() { return &resource_; }
    RM_SUBRESOURCEINFO_EXC &sub(uint32_t index) { return subresources_.at(index); }
    uint64_t size() const { return allocation_.size; }
    // Every slice offset, subresource by subresource.
    std::vector<uint32_t> offsets() const;

private:
    RM_RESOURCE_EXC resource_{};
    std::vector<RM_SUBRESOURCEINFO_EXC> subresources_;
    std::vector<RM_SLICEINFO_EXC> slices_;
    MM_ALLOCATION_EXC allocation_{};
    RM_FLAGBUF_INFO flagBufInfo_{};
};

// A server with the hardware information and capabilities and nothing else; its
// options are all 0.
class LayoutTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The pitch and the layout step, both expected to succeed.
    void layOut(LayoutResource &resource);

    ServerMemory server_;
};

}  // namespace coretest
