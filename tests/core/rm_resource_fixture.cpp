/*
 * Builds a resource record in plain memory, drives the resource manager's create and destroy calls
 * on it, and checks that the pieces of a created record fill it without overlap. The size request
 * comes first, since it fixes the storage that the constructor then fills with the request's
 * fields. The layout check needs a created record: it walks the pointers found there and measures
 * them against counts worked out anew from the same request. A record still live at the end of its
 * scope is destroyed there.
 */
#include "rm_resource_fixture.h"

#include <algorithm>
#include <string>

namespace coretest {
namespace {

// The pieces of a created resource's private record, found through its pointers.
struct Piece {
    const unsigned char *start;
    size_t bytes;
    std::string what;
};

// The counts come from the request, not from the created record, so a miscounted piece shows up as
// a gap, an overlap or a wrong end.
class Pieces {
public:
    explicit Pieces(const ResourceRequest &request)
    {
        const RMARG_CALC_EXC calc = sizeRequest(request);
        n_ = calc.count;
        // Depth halves with each index and stays at least 1: depth 8 with two mip levels gives 8 +
        // 4 = 12 slices. The index can stand for the mip level because a volume with several array
        // elements is refused. From 32 on the shift would be undefined, hence the cut-off.
        for (uint64_t i = 0; i < n_; ++i)
            slices_ += request.depth >= 2 ? std::max(1u, i < 32 ? request.depth >> i : 0) : 1;
        // Three flags give the resource one allocation record per subresource, but just the first
        // of them does so for the resolve resource, hence two booleans.
        perSubresource_ = calc.flags.bytes[5] & (RM_FLAG5_ALLOCATION_PER_SUBRESOURCE |
                                                 RM_FLAG5_DECODE_TARGET | RM_FLAG5_OVERLAY);
        resolvePerSubresource_ = calc.flags.bytes[5] & RM_FLAG5_ALLOCATION_PER_SUBRESOURCE;
    }

    void collect(const RM_RESOURCE_EXC *r)
    {
        resource(r, "resource", perSubresource_ ? n_ : 1);
        if (!r->sync)
            return;  // pre-allocated
        add(r->sync, sizeof(HWM_SYNC_RESOURCE_EXC), "sync");
        flagBuffer(r, "flag buffer");
        if (r->companionSlot)
            add(r->companionSlot, sizeof(RM_RESOURCE_EXC *), "companion slot");
        const bool depthStencil = r->flags.bytes[4] & RM_FLAG4_DEPTH_STENCIL;
        const RM_DEPTH_COMPANIONS_EXC *header = r->depthCompanions;
        // A stencil-bearing resource that is not depth/stencil also has this header, but with no
        // companions to follow.
        if (depthStencil) {
            add(header, sizeof *header, "depth companions");
            companion(header->zl1, "zl1");
            if (header->stencil) {
                companion(header->stencil, "stencil");
                flagBuffer(header->stencil, "stencil flag buffer");
                add(header->stencil->depthCompanions, sizeof *header, "stencil pair");
            }
        } else if (header) {
            add(header, sizeof *header, "stencil pair");
        }
        if (r->resolveCompanion) {
            add(r->resolveCompanion, sizeof(RM_RESOLVE_HEADER_EXC), "resolve header");
            // The resolve resource points at its master's sync record, so that is not added again:
            // a second entry would read as an overlap.
            resource(r->resolveCompanion->resource, "resolve", resolvePerSubresource_ ? n_ : 1);
        }
        if (r->poolEntry) {
            add(r->poolEntry, sizeof(RM_POOL_ENTRY_EXC), "pool entry");
            add(r->poolEntry->status, sizeof(RM_POOL_STATUS_EXC), "pool status");
        }
    }

    void expectCarvedInto(const RM_RESOURCE_EXC *r)
    {
        const auto *base = reinterpret_cast<const unsigned char *>(r);
        // Pieces were collected in pointer order, while the walk below needs address order.
        std::sort(pieces_.begin(), pieces_.end(),
                  [](const Piece &a, const Piece &b) { return a.start < b.start; });
        const unsigned char *end = base;
        for (const Piece &p : pieces_) {
            EXPECT_GE(p.start, end) << p.what << " overlaps what lies before it";
            // Padding up to an 8-byte boundary passes: after an end at 100, a start at 104 leaves
            // 4 bytes, but one at 108 leaves 8 and fails.
            EXPECT_LT(p.start - end, 8) << "a gap before " << p.what << " beyond alignment";
            end = p.start + p.bytes;
            EXPECT_LE(end, base + r->privateSize) << p.what << " leaves the record";
        }
        EXPECT_EQ(end, base + r->privateSize) << "the last piece ends the record";
    }

private:
    void add(const void *start, size_t bytes, const std::string &what)
    {
        ASSERT_NE(start, nullptr) << what;
        pieces_.push_back({static_cast<const unsigned char *>(start), bytes, what});
    }
    void resource(const RM_RESOURCE_EXC *r, const std::string &what, uint64_t allocations)
    {
        add(r, sizeof *r, what);
        add(r->subresources, n_ * sizeof(RM_SUBRESOURCEINFO_EXC), what + " subresources");
        add(r->subresources[0].slices, slices_ * sizeof(RM_SLICEINFO_EXC), what + " slices");
        add(r->allocations, allocations * sizeof(MM_ALLOCATION_EXC), what + " allocations");
    }
    void companion(const RM_RESOURCE_EXC *r, const std::string &what)
    {
        resource(r, what, 1);
        add(r->sync, sizeof(HWM_SYNC_RESOURCE_EXC), what + " sync");
    }
    void flagBuffer(const RM_RESOURCE_EXC *r, const std::string &what)
    {
        if (!r->flagBufInfo)
            return;
        add(r->flagBufInfo, sizeof(RM_FLAGBUF_INFO), what);
        add(r->flagBufInfo->flagBuf, sizeof(RM_FLAGBUF_EXC), what + " allocation");
        add(r->flagBufInfo->flagBuf->table, n_ * sizeof(RM_FLAGTABLE_ENTRY_EXC), what + " table");
    }

    uint64_t n_ = 0;
    uint64_t slices_ = 0;
    bool perSubresource_ = false;
    bool resolvePerSubresource_ = false;
    std::vector<Piece> pieces_;
};

}  // namespace

void expectCarved(ResourceRecord &record, const ResourceRequest &request)
{
    EXPECT_EQ(record->privateSize, record.size()) << "the size asked for is the size carved";
    Pieces pieces(request);
    pieces.collect(record.get());
    pieces.expectCarvedInto(record.get());
}


RMARG_CALC_EXC sizeRequest(const ResourceRequest &request)
{
    RMARG_CALC_EXC calc{};
    for (const auto &[byte, bits] : request.flags)
        calc.flags.bytes[byte] |= bits;
    if (request.samples > 1)
        calc.flags.bytes[0] |= RM_FLAG0_MULTISAMPLED;
    calc.count = request.mips * request.arraySize;
    calc.depth = request.depth;
    calc.dimension = request.dimension;
    calc.format = request.format;
    return calc;
}

ResourceRecord::ResourceRecord(DUZ2Server_exc *pServer, const ResourceRequest &request)
    : server_(pServer)
{
    const RMARG_CALC_EXC calc = sizeRequest(request);
    size_ = rmCalcPrivateResourceSize_exc(pServer, &calc);
    // Whole 64-bit words keep the record aligned for its pointers; 1001 bytes round up to 126
    // words.
    memory_.assign((size_ + sizeof(uint64_t) - 1) / sizeof(uint64_t), 0);
    if (request.owned)
        owner_ = std::make_unique<__SvcResource>();
    RM_RESOURCE_EXC *r = get();
    r->owner = owner_.get();
    r->pool = request.pool;
    r->dimension = request.dimension;
    r->width = request.width;
    r->height = request.height;
    r->depth = request.depth;
    r->mipLevels = request.mips;
    r->arraySize = request.arraySize;
    r->subresourceCount = calc.count;
    r->sampleCount = request.samples;
    r->flags = calc.flags;
    r->format = request.format;
}

ResourceRecord::~ResourceRecord()
{
    if (live_)
        destroy();
}

int ResourceRecord::create(RMARG_CREATERESOURCE_EXC &arg)
{
    arg.resource = get();
    // Set before the call, so that a creation that fails halfway is still destroyed with the
    // record.
    live_ = true;
    return rmCreateResource_exc(server_, &arg);
}

int ResourceRecord::destroy()
{
    // Cleared first, so that the destructor does not destroy the record a second time.
    live_ = false;
    return rmDestroyResource_exc(server_, get());
}

void ResourceTest::reference(RM_RESOURCE_EXC *pResource)
{
    openBuffer();
    uint32_t *cursor = reserve(2, 1, 1);
    ASSERT_NE(cursor, nullptr);
    cursor[0] = 0x1000;
    cursor[1] = 0;
    addAllocation(mmSvcAllocation(&pResource->allocations[0]), &cursor[1]);
    commit(2);
}

kqg_emu_allocation kernelAllocation(const MM_ALLOCATION_EXC &allocation)
{
    kqg_emu_allocation kernel{};
    const __SvcAllocation *record = mmSvcAllocation(&allocation);
    // A function that returns a value cannot use ASSERT, so the failure is recorded and a zeroed
    // description returned.
    if (!record) {
        ADD_FAILURE() << "the record names no allocation";
        return kernel;
    }
    EXPECT_EQ(kqg_emu_get_allocation(record->hKernel, &kernel), 0);
    return kernel;
}

}  // namespace coretest
