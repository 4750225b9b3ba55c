#include "core/rm_msaa_exc.h"

#include <cstring>
#include <utility>

#include "core/Server_exc.h"
#include "core/rm_3dblt_exc.h"
#include "core/rm_blt_exc.h"
#include "core/rm_clear_exc.h"
#include "core/rm_resource_exc.h"
#include "core/rm_state_exc.h"
#include "core/rm_view_exc.h"
#include "platform/OS/Linux/os_mem_icd.h"
#include "platform/mm_icd_common.h"

const int32_t g_UnifyMsaaKeyTbl[4] = {0, 11, 13, 167};

namespace {

constexpr int kOutOfMemory = static_cast<int>(0x80000002);
constexpr int kInvalidArgument = static_cast<int>(0x80000003);
constexpr int kFailure = static_cast<int>(0x80000008);

// Subresource marks of the resolves.
constexpr uint16_t kResolvedForAccess = 1u << 4;
constexpr uint16_t kResolvedForShader = 1u << 5;
// Dirty status of a subresource.
constexpr uint32_t kWhollyCleared = 1;
constexpr uint32_t kWritten = 2;

// The most allocations one conversion makes: the depth storage, its flag buffer, the ZL1
// buffer, the stencil storage and its flag buffer.
constexpr uint32_t kMaxDescriptors = 5;
// A flag buffer covers its resource's data in tiles of this size.
constexpr uint64_t kFlagTileBytes = 16384;
// Records one conversion can change: the resource, its ZL1 buffer and stencil part, the
// resolve resource and its ZL1 buffer and stencil part.
constexpr uint32_t kMaxRecords = 6;

// ---------------------------------------------------------------------------------------
// Small helpers

uint32_t sampleCountOf(HW_MSAA_MODE mode)
{
    switch (mode) {
    case 1: return 2;
    case 2: return 4;
    case 3: return 8;
    default: return 0;
    }
}

uint32_t keyOf(HW_MSAA_MODE mode)
{
    return mode < 4 ? static_cast<uint32_t>(g_UnifyMsaaKeyTbl[mode]) : 0;
}

bool multisampled(const RM_RESOURCE_EXC *r)
{
    return rmFlag(r, 0, RM_FLAG0_MULTISAMPLED);
}

void setMultisampled(RM_RESOURCE_EXC *r, bool on)
{
    uint8_t &b = r->flags.bytes[0];
    b = static_cast<uint8_t>(on ? b | RM_FLAG0_MULTISAMPLED : b & ~RM_FLAG0_MULTISAMPLED);
}

void setSampleMode(RM_RESOURCE_EXC *r, HW_MSAA_MODE mode, uint32_t quality)
{
    setMultisampled(r, mode != 0);
    r->sampleQuality = quality;
    r->msaaMode = mode;
    r->sampleCount = sampleCountOf(mode);
}

uint32_t dirtyStatus(const RM_SUBRESOURCEINFO_EXC &s)
{
    return (s.flags & RM_SUB_DIRTY) >> RM_SUB_DIRTY_SHIFT;
}

// The request fields, everything before the subresource table.
void takeHeader(RM_RESOURCE_EXC *to, const RM_RESOURCE_EXC *from)
{
    std::memcpy(to, from, offsetof(RM_RESOURCE_EXC, subresources));
}

RM_RESOURCE_EXC *zl1Of(const RM_RESOURCE_EXC *r)
{
    return r && rmFlag(r, 4, RM_FLAG4_DEPTH_STENCIL) && r->depthCompanions
               ? r->depthCompanions->zl1
               : nullptr;
}

// The subresources of a view in a resource: first + k x mipLevels for k below the view's
// slice count, as far as the resource has them.
template <typename Visit>
void forEachViewSubresource(const RM_VIEW_EXC &v, RM_RESOURCE_EXC *r, Visit visit)
{
    if (!r || !r->subresources)
        return;
    for (uint64_t k = 0; k < v.sliceCount; ++k) {
        const uint64_t i = v.firstSubresource + k * r->mipLevels;
        if (i >= r->subresourceCount)
            return;
        visit(r->subresources[i]);
    }
}

void clearMarks(const RM_VIEW_EXC &v, RM_RESOURCE_EXC *r, uint16_t marks)
{
    forEachViewSubresource(v, r, [marks](RM_SUBRESOURCEINFO_EXC &s) {
        s.flags = static_cast<uint16_t>(s.flags & ~marks);
    });
}

// ---------------------------------------------------------------------------------------
// The records of a conversion

// R, its depth part D (R when it is depth/stencil), its stencil part St (R when it carries
// stencil, else its separate stencil resource), and its resolve resource RS.
struct Members {
    RM_RESOURCE_EXC *r;
    RM_RESOURCE_EXC *depth;
    RM_RESOURCE_EXC *stencil;
    RM_RESOURCE_EXC *resolve;
};

Members membersOf(RM_RESOURCE_EXC *r)
{
    Members m{r, nullptr, nullptr, rmResolveResource(r)};
    if (rmFlag(r, 4, RM_FLAG4_DEPTH_STENCIL))
        m.depth = r;
    if (rmFlag(r, 4, RM_FLAG4_STENCIL_FORMAT))
        m.stencil = r;
    else if (r->depthCompanions)
        m.stencil = r->depthCompanions->stencil;
    return m;
}

// The record of the resolve resource that holds the stencil storage of the other mode.
RM_RESOURCE_EXC *otherStencil(const Members &m)
{
    if (!m.stencil || !m.resolve)
        return nullptr;
    if (!m.depth)
        return m.resolve;
    return m.resolve->depthCompanions ? m.resolve->depthCompanions->stencil : nullptr;
}

RM_RESOURCE_EXC *otherZl1(const Members &m)
{
    return m.resolve && m.resolve->depthCompanions ? m.resolve->depthCompanions->zl1 : nullptr;
}

// ---------------------------------------------------------------------------------------
// Work storage: the allocation descriptors of one request, and what a failed conversion
// puts back.

struct Work {
    MM_ALLOCATION_DESC_EXC descriptors[kMaxDescriptors];
    MM_ALLOCATION_EXC *records[kMaxDescriptors];
    MMARG_ALLOC_ENTRY entries[kMaxDescriptors];
    uint32_t used;
    bool allocated;  // the records hold the kernel's allocations
    // The records as they were, and the resolve header.
    RM_RESOURCE_EXC *saved[kMaxRecords];
    RM_RESOURCE_EXC copies[kMaxRecords];
    uint32_t savedCount;
    RM_RESOLVE_HEADER_EXC header;
    void *block;  // the records a build added
    // Storage that held an allocation and is described anew: its tables as they were, and
    // the allocation, released once the conversion stands.
    RM_RESOURCE_EXC *redescribed;
    void *tables;
    MM_ALLOCATION_EXC replaced;
    // Flag buffers whose slot tables the conversion allocated.
    RM_FLAGBUF_INFO *flagInfos[2];
    uint32_t flagCount;
};

void save(Work &w, RM_RESOURCE_EXC *r)
{
    if (!r)
        return;
    for (uint32_t k = 0; k < w.savedCount; ++k)
        if (w.saved[k] == r)
            return;
    w.saved[w.savedCount] = r;
    w.copies[w.savedCount++] = *r;
}

void saveAll(Work &w, const Members &m)
{
    for (RM_RESOURCE_EXC *r :
         {m.r, zl1Of(m.depth), m.stencil, m.resolve, otherZl1(m), otherStencil(m)})
        save(w, r);
    if (m.r->resolveCompanion)
        w.header = *m.r->resolveCompanion;
}

// The tables of a storage whose allocation record is described anew: n subresource
// records, their slice entries (one each) and allocation record 0.
size_t tablesBytes(const RM_RESOURCE_EXC *r)
{
    return r->subresourceCount * (sizeof(RM_SUBRESOURCEINFO_EXC) + sizeof(RM_SLICEINFO_EXC));
}

int saveTables(Work &w, RM_RESOURCE_EXC *r)
{
    if (w.redescribed)
        return kInvalidArgument;
    void *copy = nullptr;
    const size_t bytes = tablesBytes(r);
    if (bytes > UINT32_MAX ||
        osAllocMem(static_cast<uint32_t>(bytes), OS_TAG_DKQ0, &copy) != OS_MEM_OK)
        return kOutOfMemory;
    const size_t subBytes = r->subresourceCount * sizeof(RM_SUBRESOURCEINFO_EXC);
    std::memcpy(copy, r->subresources, subBytes);
    std::memcpy(static_cast<unsigned char *>(copy) + subBytes, r->subresources[0].slices,
                bytes - subBytes);
    w.tables = copy;
    w.redescribed = r;
    w.replaced = r->allocations[0];
    return 0;
}

void restoreTables(Work &w)
{
    RM_RESOURCE_EXC *r = w.redescribed;
    if (!r)
        return;
    const size_t subBytes = r->subresourceCount * sizeof(RM_SUBRESOURCEINFO_EXC);
    std::memcpy(r->subresources, w.tables, subBytes);
    std::memcpy(r->subresources[0].slices, static_cast<unsigned char *>(w.tables) + subBytes,
                tablesBytes(r) - subBytes);
    r->allocations[0] = w.replaced;
}

// Puts everything back as it was before the conversion.
void undo(DUZ2Server_exc *pServer, Work &w, RM_RESOURCE_EXC *r)
{
    if (w.allocated)
        for (uint32_t i = 0; i < w.used; ++i)
            mmFree_exc(pServer, w.records[i]);
    for (uint32_t k = 0; k < w.flagCount; ++k) {
        RM_FLAGBUF_INFO *info = w.flagInfos[k];
        info->slotServers = static_cast<int32_t *>(osFreeMem(info->slotServers));
        info->rangeTable = static_cast<uint32_t *>(osFreeMem(info->rangeTable));
    }
    restoreTables(w);
    for (uint32_t k = 0; k < w.savedCount; ++k)
        *w.saved[k] = w.copies[k];
    if (r->resolveCompanion)
        *r->resolveCompanion = w.header;
    osFreeMem(w.block);
}

// The allocation that storage described anew replaced goes once the conversion stands.
void finish(DUZ2Server_exc *pServer, Work &w)
{
    if (w.redescribed)
        mmFree_exc(pServer, &w.replaced);
}

// ---------------------------------------------------------------------------------------
// Descriptors and allocation

using Describe = int (*)(DUZ2Server_exc *, RM_RESOURCE_EXC *, MM_ALLOCATION_DESC_EXC *);

int describe(DUZ2Server_exc *pServer, Work &w, RM_RESOURCE_EXC *res, Describe fill,
             MM_ALLOCATION_EXC *record)
{
    if (w.used == kMaxDescriptors)
        return kInvalidArgument;
    const int status = fill(pServer, res, &w.descriptors[w.used]);
    if (status)
        return status;
    w.records[w.used] = record;
    w.entries[w.used].pDescriptor = &w.descriptors[w.used];
    w.entries[w.used].descriptorSize = MM_DESCRIPTOR_SIZE;
    ++w.used;
    return 0;
}

// The storage of a record, in its allocation record 0. Storage that already holds an
// allocation keeps it until the conversion stands.
int describeStorage(DUZ2Server_exc *pServer, Work &w, RM_RESOURCE_EXC *res)
{
    if (res->allocations[0].hAllocation) {
        const int status = saveTables(w, res);
        if (status)
            return status;
    }
    return describe(pServer, w, res, rmiCreateResourceInternal_exc, &res->allocations[0]);
}

int describeFlagBuffer(DUZ2Server_exc *pServer, Work &w, RM_RESOURCE_EXC *res)
{
    if (!res->flagBufInfo)
        return 0;
    return describe(pServer, w, res, rmiCreateFlagBuf_exc, &res->flagBufInfo->flagBuf->allocation);
}

// One allocation request for every descriptor, owned by R's owner.
int allocate(DUZ2Server_exc *pServer, Work &w, const RM_RESOURCE_EXC *r)
{
    if (w.used == 0)
        return 0;
    RM_PRIVATE_DRIVER_DATA_EXC data;
    MMARG_ALLOC request{};
    request.pOwner = static_cast<__SvcResource *>(r->owner);
    request.pPrivateData = &data;
    request.privateDataSize = rmiFillPrivateDriverData(r, &data);
    request.count = w.used;
    request.pEntries = w.entries;
    const int status = mmAlloc(pServer->pService, &request);
    if (status < 0)
        return status;
    for (uint32_t i = 0; i < w.used; ++i)
        rmiTakeAllocation(pServer, w.records[i], w.entries[i]);
    w.allocated = true;
    return 0;
}

int setUpFlagBuffer(DUZ2Server_exc *pServer, Work &w, RM_RESOURCE_EXC *res)
{
    if (!res || !res->flagBufInfo)
        return 0;
    w.flagInfos[w.flagCount++] = res->flagBufInfo;
    const int status = rmiSetFlagBufInfo_exc(pServer, res);
    return status ? status : rmiInitFlagBuf_exc(pServer, res);
}

int allocateAndSetUp(DUZ2Server_exc *pServer, Work &w, const Members &m)
{
    int status = allocate(pServer, w, m.r);
    if (status == 0)
        status = setUpFlagBuffer(pServer, w, m.depth);
    if (status == 0)
        status = setUpFlagBuffer(pServer, w, m.stencil);
    return status;
}

// ---------------------------------------------------------------------------------------
// The block of records a build adds

// What the other half needs: its resolve header and resolve resource (when the resource
// has none yet), with depth the resolve resource's companion header, ZL1 buffer and flag
// buffer, with stencil the stencil record's companion header and flag buffer (and the
// stencil record itself beside depth).
struct Shape {
    uint32_t n;
    bool resolve;
    bool depth;
    bool zl1;
    bool depthFlagBuffer;
    bool stencil;
    bool stencilFlagBuffer;
};

struct Built {
    RM_RESOLVE_HEADER_EXC *header;
    RM_RESOURCE_EXC *resolve;
    RM_DEPTH_COMPANIONS_EXC *companions;
    RM_RESOURCE_EXC *zl1;
    RM_FLAGBUF_INFO *depthFlagBuffer;
    RM_RESOURCE_EXC *stencil;
    RM_DEPTH_COMPANIONS_EXC *stencilPair;
    RM_FLAGBUF_INFO *stencilFlagBuffer;
};

// n subresource records with one slice entry each, and one allocation record.
RM_RESOURCE_EXC *carveRecord(RmiCarver &c, uint32_t n)
{
    auto *r = c.take<RM_RESOURCE_EXC>();
    auto *subresources = c.take<RM_SUBRESOURCEINFO_EXC>(n);
    auto *slices = c.take<RM_SLICEINFO_EXC>(n);
    auto *allocation = c.take<MM_ALLOCATION_EXC>();
    if (!r)
        return nullptr;
    r->subresources = subresources;
    r->allocations = allocation;
    for (uint32_t i = 0; i < n; ++i)
        subresources[i].slices = &slices[i];
    return r;
}

RM_FLAGBUF_INFO *carveFlagBuffer(RmiCarver &c, uint32_t n)
{
    auto *info = c.take<RM_FLAGBUF_INFO>();
    auto *flagBuf = c.take<RM_FLAGBUF_EXC>();
    auto *table = c.take<RM_FLAGTABLE_ENTRY_EXC>(n);
    if (!info)
        return nullptr;
    info->flagBuf = flagBuf;
    flagBuf->table = table;
    return info;
}

Built carveBlock(RmiCarver &c, const Shape &s)
{
    Built b{};
    if (s.resolve) {
        b.header = c.take<RM_RESOLVE_HEADER_EXC>();
        b.resolve = carveRecord(c, s.n);
    }
    if (s.depth) {
        b.companions = c.take<RM_DEPTH_COMPANIONS_EXC>();
        if (s.zl1)
            b.zl1 = carveRecord(c, s.n);
        if (s.depthFlagBuffer)
            b.depthFlagBuffer = carveFlagBuffer(c, s.n);
    }
    if (s.stencil) {
        if (s.depth)
            b.stencil = carveRecord(c, s.n);
        b.stencilPair = c.take<RM_DEPTH_COMPANIONS_EXC>();
        if (s.stencilFlagBuffer)
            b.stencilFlagBuffer = carveFlagBuffer(c, s.n);
    }
    return b;
}

// Hangs the block's records off the resource; m.resolve becomes the resolve resource.
void attach(Members &m, const Built &b, void *block)
{
    if (b.header) {
        b.header->resource = b.resolve;
        b.resolve->sync = m.r->sync;
        m.r->resolveCompanion = b.header;
        m.resolve = b.resolve;
    }
    m.r->resolveCompanion->hostBuffer = block;
    if (m.depth) {
        m.resolve->depthCompanions = b.companions;
        b.companions->zl1 = b.zl1;
        b.companions->stencil = b.stencil;
        m.resolve->flagBufInfo = b.depthFlagBuffer;
    }
    if (!m.stencil)
        return;
    RM_RESOURCE_EXC *record = m.depth ? b.stencil : m.resolve;
    if (b.stencil)
        b.stencil->sync = m.stencil->sync;
    record->depthCompanions = b.stencilPair;
    record->flagBufInfo = b.stencilFlagBuffer;
}

int buildBlock(Work &w, Members &m)
{
    RM_RESOURCE_EXC *zl1 = zl1Of(m.depth);
    const Shape s{m.r->subresourceCount,
                  m.resolve == nullptr,
                  m.depth != nullptr,
                  zl1 != nullptr,
                  m.depth && m.depth->flagBufInfo,
                  m.stencil != nullptr,
                  m.stencil && m.stencil->flagBufInfo};
    RmiCarver sizing(nullptr);
    carveBlock(sizing, s);
    if (sizing.end() > UINT32_MAX ||
        osAllocMem(static_cast<uint32_t>(sizing.end()), OS_TAG_DKQ0, &w.block) != OS_MEM_OK)
        return kOutOfMemory;
    RmiCarver carving(w.block);
    attach(m, carveBlock(carving, s), w.block);
    return 0;
}

// ---------------------------------------------------------------------------------------
// The two roads of a conversion

// Later conversions: the halves only change places.
void exchangeHalves(DUZ2Server_exc *pServer, const Members &m, uint32_t state)
{
    if (m.depth) {
        rmiSwapResourceData(pServer, m.depth, m.resolve);
        RM_RESOURCE_EXC *zl1 = zl1Of(m.depth);
        if (zl1 && otherZl1(m))
            rmiSwapResourceData(pServer, zl1, otherZl1(m));
    }
    if (RM_RESOURCE_EXC *other = otherStencil(m))
        rmiSwapResourceData(pServer, m.stencil, other);
    m.r->resolveCompanion->word = state;
}

// The ZL1 buffer of D changes places with the resolve resource's and is described anew
// for D's storage.
int buildZl1(DUZ2Server_exc *pServer, Work &w, const Members &m)
{
    RM_RESOURCE_EXC *zl1 = zl1Of(m.depth);
    if (!zl1 || !otherZl1(m))
        return 0;
    rmiSwapResourceData(pServer, zl1, otherZl1(m));
    rmiStartZl1Companion(zl1, m.depth);
    return describeStorage(pServer, w, zl1);
}

// The stencil part takes the other stencil record's storage and mode.
int buildStencil(DUZ2Server_exc *pServer, Work &w, const Members &m, HW_MSAA_MODE mode,
                 uint32_t quality)
{
    RM_RESOURCE_EXC *other = otherStencil(m);
    takeHeader(other, m.stencil);
    rmiSwapResourceData(pServer, m.stencil, other);
    setSampleMode(m.stencil, mode, quality);
    const int status = describeStorage(pServer, w, m.stencil);
    return status ? status : describeFlagBuffer(pServer, w, m.stencil);
}

int buildUpgrade(DUZ2Server_exc *pServer, Work &w, const Members &m, HW_MSAA_MODE mode,
                 uint32_t quality)
{
    int status = 0;
    if (m.depth) {
        takeHeader(m.resolve, m.depth);
        rmiSwapResourceData(pServer, m.depth, m.resolve);
        setSampleMode(m.depth, mode, quality);
        status = describeStorage(pServer, w, m.depth);
        if (status == 0)
            status = describeFlagBuffer(pServer, w, m.depth);
        if (status == 0)
            status = buildZl1(pServer, w, m);
    }
    if (status == 0 && m.stencil)
        status = buildStencil(pServer, w, m, mode, quality);
    m.r->resolveCompanion->word = RM_RESOLVE_STATE_UPGRADED;
    return status;
}

// D takes the resolve resource's single-sample storage, which is allocated already; a
// flag buffer is fitted to it, or, when the storage does not cover whole flag tiles, the
// storage is described anew.
int degradeDepth(DUZ2Server_exc *pServer, Work &w, const Members &m)
{
    rmiSwapResourceData(pServer, m.depth, m.resolve);
    if (m.depth->flagBufInfo) {
        const uint64_t size = m.depth->allocations[0].size;
        int status = 0;
        if (size % kFlagTileBytes)
            status = describeStorage(pServer, w, m.depth);
        else
            m.depth->flagBufInfo->flagBufSize = static_cast<uint32_t>(size);
        if (status == 0)
            status = describeFlagBuffer(pServer, w, m.depth);
        if (status)
            return status;
    }
    return buildZl1(pServer, w, m);
}

int buildDegrade(DUZ2Server_exc *pServer, Work &w, const Members &m)
{
    int status = m.depth ? degradeDepth(pServer, w, m) : 0;
    if (status == 0 && m.stencil)
        status = buildStencil(pServer, w, m, 0, 0);
    m.r->resolveCompanion->word = RM_RESOLVE_STATE_DEGRADED;
    return status;
}

// ---------------------------------------------------------------------------------------
// Content carry-over

// A subresource of the previous storage that was wholly cleared is cleared again.
int clearAgain(DUZ2Server_exc *pServer, const Members &m, uint32_t i,
               const RM_SUBRESOURCEINFO_EXC *oldDepth, const RM_SUBRESOURCEINFO_EXC *oldStencil)
{
    RM_RESOURCE_EXC *r = m.r;
    RM_DEPTHSTENCIL_VIEW_EXC view{};
    RM_VIEW_EXC &v = view.header;
    v.kind = RM_VIEW_DEPTH_STENCIL;
    v.resource = r;
    v.viewDimension = r->dimension;
    v.firstSubresource = i;
    v.mipCount = 1;
    v.sliceCount = 1;
    v.format = r->format;
    RM_CREATEVIEW_ARG_EXC create{&v};
    int status = rmCreateDepthStencilView_exc(pServer, &create);
    if (status)
        return status;
    RMARG_CLEAR_EXC q{};
    q.dsView = &view;
    q.right = r->subresources[i].width;
    q.bottom = r->subresources[i].height;
    q.flags = RM_CLEAR_WHOLE_VIEW;
    if (oldDepth) {
        const uint32_t word = oldDepth->slices[0].wholeClearValue[0];
        float depth = 0;
        if (oldDepth->flags & RM_SUB_COMPRESSIBLE)
            std::memcpy(&depth, &word, sizeof depth);
        else
            rmiConvertFromFormattedZ_exc(rmiDsCode(m.depth), &depth, word);
        q.flags |= RM_CLEAR_DEPTH;
        std::memcpy(&q.depth, &depth, sizeof depth);
    }
    if (oldStencil) {
        q.flags |= RM_CLEAR_STENCIL;
        q.stencilWriteMask = 0xff;
        q.stencil = static_cast<uint8_t>(oldStencil->slices[0].wholeClearValue[0]);
    }
    return rmClearDsView_exc(pServer, &q);
}

// A written depth subresource is copied by the 3D engine from the previous storage, with
// both sides resolved first; its ZL1 data no longer describes it.
void copyWritten(DUZ2Server_exc *pServer, const Members &m, uint32_t i, bool upgrade)
{
    RM_RESOURCE_EXC *from = m.resolve;
    RM_RESOURCE_EXC *to = m.depth;
    const RM_SUBRESOURCEINFO_EXC &s = m.r->subresources[i];
    const DUZ2_BOX box{0, 0, static_cast<int32_t>(s.width), static_cast<int32_t>(s.height), 0, 0};
    RMARG_BLT_EXC request{};
    request.src = from;
    request.dst = to;
    request.srcSubresource = i;
    request.dstSubresource = i;
    request.srcBox = box;
    request.dstBox = box;
    request.srcFormat = from->format;
    request.dstFormat = to->format;
    RM_RESOURCE_EXC *shaderSide = upgrade ? to : from;
    if (upgrade)
        rmResolveSubresource_exc(pServer, from, i, 0, nullptr);
    shaderSide->subresources[i].flags &= static_cast<uint16_t>(~kResolvedForShader);
    rmResolveSubresource_exc(pServer, shaderSide, i, 1, nullptr);
    if (!upgrade)
        rmResolveSubresource_exc(pServer, to, i, 0, nullptr);
    // The copy's statuses do not end the conversion; a request that could not be prepared
    // is not drawn.
    RMARG_BLT_EXC prepared{};
    if (rmiPrepare3DBlt_exc(pServer, &prepared, &request) == 0) {
        rmi3DBlt_exc(pServer, &prepared, nullptr);
        rmiEndup3DBlt_exc(pServer, &prepared, &request);
    }
    if (RM_RESOURCE_EXC *zl1 = zl1Of(m.depth))
        zl1->subresources[i].flags |= RM_SUB_ZL1_OVERWRITTEN;
}

int carryOver(DUZ2Server_exc *pServer, const Members &m, bool upgrade)
{
    const bool dirty = (m.depth && rmFlag(m.depth, 9, RM_FLAG9_DIRTY)) ||
                       (m.stencil && rmFlag(m.stencil, 9, RM_FLAG9_DIRTY));
    if (!dirty)
        return 0;
    const RM_SUBRESOURCEINFO_EXC *oldDepth = m.depth ? m.resolve->subresources : nullptr;
    const RM_RESOURCE_EXC *stencilRecord = otherStencil(m);
    const RM_SUBRESOURCEINFO_EXC *oldStencil =
        stencilRecord ? stencilRecord->subresources : nullptr;
    for (uint32_t i = 0; i < m.r->subresourceCount; ++i) {
        const bool depthCleared = oldDepth && dirtyStatus(oldDepth[i]) == kWhollyCleared;
        const bool stencilCleared = oldStencil && dirtyStatus(oldStencil[i]) == kWhollyCleared;
        if (depthCleared || stencilCleared) {
            const int status = clearAgain(pServer, m, i, depthCleared ? &oldDepth[i] : nullptr,
                                          stencilCleared ? &oldStencil[i] : nullptr);
            if (status)
                return status;
        }
        if (oldDepth && dirtyStatus(oldDepth[i]) == kWritten)
            copyWritten(pServer, m, i, upgrade);
    }
    return 0;
}

// ---------------------------------------------------------------------------------------
// A conversion

// Conversions of resources in caller memory (no video memory of their own to exchange),
// of resources already in the wanted state, upgrades to a mode without samples, and
// degrades of resources that never had multisampled storage are refused.
bool convertible(const Members &m, bool upgrade, HW_MSAA_MODE mode)
{
    const RM_RESOURCE_EXC *r = m.r;
    if (rmFlag(r, 0, RM_FLAG0_PRE_ALLOCATED) || m.depth == m.stencil || !r->subresourceCount ||
        multisampled(r) == upgrade)
        return false;
    return upgrade ? sampleCountOf(mode) != 0 : r->resolveCompanion != nullptr;
}

int convert(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *r, bool upgrade, HW_MSAA_MODE mode,
            uint32_t quality)
{
    Members m = membersOf(r);
    if (!convertible(m, upgrade, mode))
        return kInvalidArgument;
    const bool exchange = upgrade ? r->resolveCompanion != nullptr
                                  : r->resolveCompanion->word != RM_RESOLVE_STATE_CREATED;
    if (!exchange && !pServer->pService)
        return kFailure;
    void *memory = nullptr;
    if (osAllocMem(sizeof(Work), OS_TAG_DKQ0, &memory) != OS_MEM_OK)
        return kOutOfMemory;
    Work &w = *static_cast<Work *>(memory);
    saveAll(w, m);
    int status = 0;
    const uint32_t state = upgrade ? RM_RESOLVE_STATE_UPGRADED : RM_RESOLVE_STATE_DEGRADED;
    if (exchange) {
        exchangeHalves(pServer, m, state);
    } else {
        status = buildBlock(w, m);
        if (status == 0)
            status = upgrade ? buildUpgrade(pServer, w, m, mode, quality)
                             : buildDegrade(pServer, w, m);
        if (status == 0)
            status = allocateAndSetUp(pServer, w, m);
    }
    if (status == 0)
        status = carryOver(pServer, m, upgrade);
    if (status == 0)
        finish(pServer, w);
    else
        undo(pServer, w, r);
    osFreeMem(w.tables);
    osFreeMem(memory);
    return status;
}

// ---------------------------------------------------------------------------------------
// Unifying

struct Target {
    bool multisampled;
    uint32_t quality;
    HW_MSAA_MODE mode;
};

RM_RESOURCE_EXC *resourceOf(const RM_RENDERTARGET_VIEW_EXC *v)
{
    return v ? v->header.resource : nullptr;
}

Target targetOf(const RMARG_UNIFY_MSAA_MODE_EXC *u)
{
    for (uint32_t j = 0; j < u->rtCount; ++j) {
        const RM_RESOURCE_EXC *res = resourceOf(u->rtViews[j]);
        if (res && multisampled(res))
            return {true, res->sampleQuality, res->msaaMode};
    }
    return {false, 0, 0};
}

void writeKey(uint32_t *keys, uint32_t word, uint32_t value)
{
    if (keys)
        keys[word] = value;
}

int unifyDepthStencil(DUZ2Server_exc *pServer, RMARG_UNIFY_MSAA_MODE_EXC *u, const Target &t)
{
    RM_RESOURCE_EXC *r = u->dsView ? u->dsView->header.resource : nullptr;
    if (!r || (u->unifyFlags & RM_UNIFY_KEEP_DEPTH_STENCIL) || multisampled(r) == t.multisampled)
        return 0;
    const int status = t.multisampled
                           ? rmiUpgradeDsToMsaaResource_exc(pServer, r, t.mode, t.quality)
                           : rmiDegradeDsToNonMsaaResource_exc(pServer, r);
    if (status)
        return status;
    const Members m = membersOf(r);
    if (m.depth && m.depth->flagBufInfo)
        pServer->fbDirtyDs |= RM_DIRTY_DEPTH;
    if (m.stencil && m.stencil->flagBufInfo)
        pServer->fbDirtyDs |= RM_DIRTY_STENCIL;
    if (rmFlag(r, 4, RM_FLAG4_TEXTURE))
        rmiOrStageMasks(pServer, r);
    writeKey(u->keys, RM_UNIFY_KEY_DEPTH, m.depth ? keyOf(t.mode) : 0);
    writeKey(u->keys, RM_UNIFY_KEY_STENCIL, m.stencil ? keyOf(t.mode) : 0);
    return 0;
}

int unifyRenderTargets(DUZ2Server_exc *pServer, RMARG_UNIFY_MSAA_MODE_EXC *u, const Target &t)
{
    int status = 0;
    for (uint32_t j = 0; j < u->rtCount; ++j) {
        RM_RESOURCE_EXC *res = resourceOf(u->rtViews[j]);
        if (!res || multisampled(res) == t.multisampled)
            continue;
        if (u->keys)
            u->keys[RM_UNIFY_KEY_SUM] += keyOf(t.mode) - keyOf(res->msaaMode);
        status = t.multisampled ? rmiUpgradeRtToMsaaResource_exc(pServer, res, t.mode, t.quality)
                                : rmiDegradeRtToNonMsaaResource_exc(pServer, res);
        if (res->flagBufInfo)
            pServer->fbDirtyRt |= static_cast<uint8_t>(1u << j);
        if (rmFlag(res, 4, RM_FLAG4_TEXTURE))
            rmiOrStageMasks(pServer, res);
    }
    return status;
}

// Views built for another sample mode than their resource's now has are built again.
void rebuildViews(DUZ2Server_exc *pServer, RMARG_UNIFY_MSAA_MODE_EXC *u)
{
    RM_DEPTHSTENCIL_VIEW_EXC *ds = u->dsView;
    if (ds && ds->header.resource &&
        (ds->words[0] & 1u) != (multisampled(ds->header.resource) ? 1u : 0u)) {
        RM_CREATEVIEW_ARG_EXC arg{&ds->header};
        rmCreateDepthStencilView_exc(pServer, &arg);
        ds->words[0] |= RM_DS_VIEW_REBUILT;
    }
    for (uint32_t j = 0; j < u->rtCount; ++j) {
        RM_RENDERTARGET_VIEW_EXC *rt = u->rtViews[j];
        const RM_RESOURCE_EXC *res = resourceOf(rt);
        if (!res || (rt->words[RM_RT_FLAGS] & 1u) == (multisampled(res) ? 1u : 0u))
            continue;
        RM_CREATEVIEW_ARG_EXC arg{&rt->header};
        rmCreateRenderTargetView_exc(pServer, &arg);
        rt->words[RM_RT_FLAGS] |= RM_RT_VIEW_REBUILT;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------

int rmUnifyRtDsMsaaMode_exc(DUZ2Server_exc *pServer, RMARG_UNIFY_MSAA_MODE_EXC *pArg)
{
    RMARG_UNIFY_MSAA_MODE_EXC *u = pArg;
    if (!u || u->rtCount > RM_UNIFY_MAX_RT)
        return kInvalidArgument;
    HW_MSAA_MODE mode = 0;
    int status = 0;
    if (u->rtCount == 0) {
        const RM_RESOURCE_EXC *r = u->dsView ? u->dsView->header.resource : nullptr;
        mode = r ? r->msaaMode : 0;
    } else {
        const Target t = targetOf(u);
        mode = t.mode;
        status = unifyDepthStencil(pServer, u, t);
        // A failed depth/stencil conversion is reported even when render targets follow.
        const int rtStatus = unifyRenderTargets(pServer, u, t);
        if (status == 0)
            status = rtStatus;
    }
    rebuildViews(pServer, u);
    u->msaaMode = mode;
    return status;
}

int rmiUpgradeDsToMsaaResource_exc(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pResource,
                                   HW_MSAA_MODE mode, uint32_t quality)
{
    return pResource ? convert(pServer, pResource, true, mode, quality) : kInvalidArgument;
}

int rmiDegradeDsToNonMsaaResource_exc(DUZ2Server_exc *pServer, RM_RESOURCE_EXC *pResource)
{
    return pResource ? convert(pServer, pResource, false, 0, 0) : kInvalidArgument;
}

int rmiUpgradeRtToMsaaResource_exc(DUZ2Server_exc *, RM_RESOURCE_EXC *, HW_MSAA_MODE, uint32_t)
{
    return 0;
}

int rmiDegradeRtToNonMsaaResource_exc(DUZ2Server_exc *, RM_RESOURCE_EXC *)
{
    return 0;
}

void rmiSwapResourceData(DUZ2Server_exc *, RM_RESOURCE_EXC *pA, RM_RESOURCE_EXC *pB)
{
    std::swap(pA->subresources, pB->subresources);
    // The count goes with its table, so that neither record reads past the other's.
    std::swap(pA->allocations, pB->allocations);
    std::swap(pA->allocationCount, pB->allocationCount);
    std::swap(pA->flagBufInfo, pB->flagBufInfo);
    std::swap(pA->shadow, pB->shadow);
    std::swap(pA->master, pB->master);
    std::swap(pA->bitsPerElement, pB->bitsPerElement);
    std::swap(pA->msaaMode, pB->msaaMode);
    std::swap(pA->sampleCount, pB->sampleCount);
    std::swap(pA->sampleQuality, pB->sampleQuality);
    const bool a = multisampled(pA);
    setMultisampled(pA, multisampled(pB));
    setMultisampled(pB, a);
}

void rmUpdateMsaaResolveStatus_exc(DUZ2Server_exc *pServer)
{
    constexpr uint16_t kResolved = kResolvedForAccess | kResolvedForShader;
    for (uint32_t i = 0; i < DUZ2_RT_SLOTS; ++i) {
        const RM_RENDERTARGET_VIEW_EXC *v = pServer->boundRtViews[i];
        if ((pServer->boundRtMask >> i & 1u) && v)
            clearMarks(v->header, v->header.resource, kResolved);
    }
    const RM_DEPTHSTENCIL_VIEW_EXC *ds = pServer->boundDsView;
    if (!pServer->dsBound || !ds || !ds->header.resource)
        return;
    clearMarks(ds->header, ds->header.resource, kResolved);
    clearMarks(ds->header, rmSeparateStencil(ds->header.resource), kResolved);
}

void rmiClearDownSampledFlag_exc(RM_RENDERTARGET_VIEW_EXC *pView)
{
    if (pView)
        clearMarks(pView->header, pView->header.resource, kResolvedForAccess);
}
