// Resources created over the emulated kernel the way the chip device creates them: the
// request's fields in a zero-filled private record of the size the resource manager asks
// for, and a kernel resource record of the device that owns the allocations.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "core/rm_resource_exc.h"
#include "server_fixture.h"

namespace coretest {

// Request flags: flag byte, bits.
using ResourceFlag = std::pair<unsigned, uint8_t>;
namespace resource_flags {
constexpr ResourceFlag kRenderTarget{4, RM_FLAG4_RENDER_TARGET};
constexpr ResourceFlag kDepthStencil{4, RM_FLAG4_DEPTH_STENCIL};
constexpr ResourceFlag kStencilFormat{4, RM_FLAG4_STENCIL_FORMAT};
constexpr ResourceFlag kTexture{4, RM_FLAG4_TEXTURE};
constexpr ResourceFlag kVertexBuffer{4, RM_FLAG4_VERTEX_BUFFER};
constexpr ResourceFlag kStreamOutput{4, RM_FLAG4_STREAM_OUTPUT};
constexpr ResourceFlag kVideoSurface{2, RM_FLAG2_VIDEO_SURFACE};
constexpr ResourceFlag kSliceMajor{0, RM_FLAG0_SLICE_MAJOR};
constexpr ResourceFlag kPreAllocated{0, RM_FLAG0_PRE_ALLOCATED};
constexpr ResourceFlag kWrapped{0, RM_FLAG0_WRAPPED};
constexpr ResourceFlag kPerSubresource{5, RM_FLAG5_ALLOCATION_PER_SUBRESOURCE};
constexpr ResourceFlag kDecodeTarget{5, RM_FLAG5_DECODE_TARGET};
constexpr ResourceFlag kShared{9, RM_FLAG9_SHARED};
constexpr ResourceFlag kNoSliceMajor{12, RM_FLAG12_NO_SLICE_MAJOR};
constexpr ResourceFlag kLocalVideo{12, RM_FLAG12_LOCAL_VIDEO};
}  // namespace resource_flags

struct ResourceRequest {
    Hw_Surf_Format format = HW_FORMAT_A8R8G8B8;
    _RESOURCE_DIMENSION dimension = RM_DIMENSION_SURFACE;
    uint32_t width = 64;
    uint32_t height = 64;
    uint32_t depth = 1;
    uint32_t mips = 1;
    uint32_t arraySize = 1;
    uint32_t samples = 1;  // above 1 also sets the multisample flag
    uint32_t pool = MM_POOL_ANY_VIDEO;
    std::vector<ResourceFlag> flags = {};
    bool owned = true;  // false: an internal resource without owner
};

// The size request of a resource request.
RMARG_CALC_EXC sizeRequest(const ResourceRequest &request);

// A private record with the request's fields. A record created and not destroyed by the
// test is destroyed with it.
class ResourceRecord {
public:
    ResourceRecord(DUZ2Server_exc *pServer, const ResourceRequest &request);
    ~ResourceRecord();
    ResourceRecord(const ResourceRecord &) = delete;
    ResourceRecord &operator=(const ResourceRecord &) = delete;

    RM_RESOURCE_EXC *get() { return reinterpret_cast<RM_RESOURCE_EXC *>(memory_.data()); }
    RM_RESOURCE_EXC *operator->() { return get(); }
    // The bytes the resource manager asked for.
    uint32_t size() const { return size_; }
    __SvcResource *owner() { return owner_.get(); }

    // rmCreateResource_exc with `arg` naming this record.
    int create(RMARG_CREATERESOURCE_EXC &arg);
    int create()
    {
        RMARG_CREATERESOURCE_EXC arg{};
        return create(arg);
    }
    int destroy();

private:
    DUZ2Server_exc *server_;
    uint32_t size_;
    std::vector<uint64_t> memory_;
    std::unique_ptr<__SvcResource> owner_;
    bool live_ = false;
};

// The private record of a created resource: every piece the resource owns lies inside
// it, none overlaps another, and the last ends where the record ends.
void expectCarved(ResourceRecord &record, const ResourceRequest &request);

// What the kernel keeps of the allocation behind a record.
kqg_emu_allocation kernelAllocation(const MM_ALLOCATION_EXC &allocation);

// A created server whose tests create resources.
class ResourceTest : public EngineTest {
protected:
    std::unique_ptr<ResourceRecord> record(const ResourceRequest &request)
    {
        return std::make_unique<ResourceRecord>(server(), request);
    }
    // Makes the command buffer of context 0, opened when none is, reference the
    // resource's first allocation.
    void reference(RM_RESOURCE_EXC *pResource);
};

}  // namespace coretest
