#include "core/rm_3dblt_exc.h"

#include <cstring>

#include "core/Server_exc.h"
#include "core/rm_blt_exc.h"
#include "core/rm_csblt_exc.h"
#include "core/rm_lock_exc.h"
#include "core/rm_resource_exc.h"
#include "platform/esc_icd_linux.h"

namespace {

constexpr uint32_t kBlockSubCode = 36;
// Template word 241: bits 4-7 are the hit-test size.
constexpr uint32_t kHittestWord = 241;
constexpr uint32_t kHittestSize = 0xf0;

// Asks the kernel for the block.
int fetchBlock(DUZ2Server_exc *pServer)
{
    if (!pServer->pService)
        return 0;
    DUZ2ARG_ESCAPE2 escape{};
    escape.pService = pServer->pService;
    escape.contextIndex = 0;
    escape.subCode = kBlockSubCode;
    escape.pOutput = pServer->blt3DBlock;
    escape.outputSize = sizeof(pServer->blt3DBlock);
    return DUZ2Escape2(&escape);
}

}  // namespace

int rmInit3DBlt_exc(DUZ2Server_exc *pServer)
{
    const int status = fetchBlock(pServer);
    if (status < 0)
        return status;
    Init3DBltCmd_exc(pServer->pHWInfo ? pServer->pHWInfo->chipId : 0, &pServer->blt3DTemplate,
                     pServer->blt3DBlock);
    const bool forceHittestZero = pServer->options.KQGDW_ForceHittestSizeZero != 0;
    if (forceHittestZero)
        pServer->blt3DTemplate.dw[kHittestWord] &= ~kHittestSize;
    if (pServer->pImage)
        pServer->pImage->blt3DReady = forceHittestZero ? 1 : 0;
    return status;
}

// ---------------------------------------------------------------------------------------
// Volume and 3D-tiled copies

namespace {

constexpr int kInvalidArgument = static_cast<int>(0x80000003);

// Element size of the copies when either side has 96-bit elements.
constexpr uint32_t kWideBits = 96;

bool sliceMajor(const RM_RESOURCE_EXC *r)
{
    return rmFlag(r, 0, RM_FLAG0_SLICE_MAJOR);
}

bool threeDTiled(const RM_RESOURCE_EXC *r)
{
    return rmFlag(r, 2, RM_FLAG2_3D_TILING);
}

int64_t extent(int32_t from, int32_t to)
{
    return static_cast<int64_t>(to) - from;
}

// One side of a copy: the subresource and the box it is read or written at.
struct Side {
    RM_RESOURCE_EXC *resource;
    uint32_t index;
    const DUZ2_BOX &box;
    RM_SUBRESOURCEINFO_EXC *sub() const { return &resource->subresources[index]; }
};

bool coversWhole2D(const Side &side)
{
    const RM_SUBRESOURCEINFO_EXC *s = side.sub();
    return extent(side.box.left, side.box.right) == s->width &&
           extent(side.box.top, side.box.bottom) == s->height;
}

bool coversWhole3D(const Side &side)
{
    return coversWhole2D(side) &&
           extent(side.box.front, side.box.back) == side.sub()->sliceCount;
}

// Whether the side's box, grown to the destination box's size, lies inside the
// subresource: the copy touches no byte outside it.
bool boxInside(const Side &side, const DUZ2_BOX &size)
{
    const RM_SUBRESOURCEINFO_EXC *s = side.sub();
    const DUZ2_BOX &b = side.box;
    return b.left >= 0 && b.top >= 0 && b.front >= 0 &&
           b.left + extent(size.left, size.right) <= s->width &&
           b.top + extent(size.top, size.bottom) <= s->height &&
           b.front + extent(size.front, size.back) <= s->sliceCount;
}

bool validCopy(const RMARG_BLT_EXC *pArg, const Side &src, const Side &dst)
{
    const DUZ2_BOX &d = pArg->dstBox;
    for (const Side *side : {&src, &dst})
        if (!side->resource || !side->resource->subresources ||
            side->index >= side->resource->subresourceCount)
            return false;
    return d.right >= d.left && d.bottom >= d.top && d.back >= d.front && boxInside(src, d) &&
           boxInside(dst, d);
}

// Both subresources locked for the processor: the source read-only, the destination
// write-only, both as they are; the addresses are the subresources' starts.
class LockedPair {
public:
    LockedPair(DUZ2Server_exc *pServer, const Side &src, const Side &dst)
        : server_(pServer), src_(src), dst_(dst)
    {
        status_ = lock(src_, RM_LOCK_READ_ONLY | RM_LOCK_RAW, &source_);
        if (status_ < 0)
            return;
        status_ = lock(dst_, RM_LOCK_WRITE_ONLY | RM_LOCK_RAW, &destination_);
        if (status_ < 0)
            unlock(src_);
    }
    ~LockedPair()
    {
        if (status_ < 0)
            return;
        unlock(src_);
        unlock(dst_);
    }
    LockedPair(const LockedPair &) = delete;
    LockedPair &operator=(const LockedPair &) = delete;

    int status() const { return status_; }
    const uint8_t *source() const { return static_cast<const uint8_t *>(source_); }
    uint8_t *destination() const { return static_cast<uint8_t *>(destination_); }

private:
    int lock(const Side &side, uint32_t flags, void **address)
    {
        RMARG_LOCK_EXC request{side.resource, side.index, flags, &side.box, address, nullptr,
                               nullptr};
        return rmLock_exc(server_, &request);
    }
    void unlock(const Side &side)
    {
        RMARG_UNLOCK_EXC request{side.resource, side.index, RM_UNLOCK_UNMAP | RM_UNLOCK_RAW};
        rmUnlock_exc(server_, &request);
    }

    DUZ2Server_exc *server_;
    const Side &src_;
    const Side &dst_;
    int status_ = 0;
    void *source_ = nullptr;
    void *destination_ = nullptr;
};

uint32_t copyBits(const RM_RESOURCE_EXC *S, const RM_RESOURCE_EXC *D)
{
    return rmFlag(S, 1, RM_FLAG1_WIDE) || rmFlag(D, 1, RM_FLAG1_WIDE) ? kWideBits
                                                                       : D->bitsPerElement;
}

bool sameLayout(const RM_RESOURCE_EXC *S, const RM_SUBRESOURCEINFO_EXC *s,
                const RM_RESOURCE_EXC *D, const RM_SUBRESOURCEINFO_EXC *d)
{
    if (sliceMajor(S) && sliceMajor(D))
        return s->alignedHeight == d->alignedHeight;
    return !sliceMajor(S) && !sliceMajor(D);
}

// Where slice k of a subresource lies from the subresource's start: by its host
// address in caller memory, else by its offset in the allocation.
uint64_t sliceBase(const RM_SUBRESOURCEINFO_EXC *s, uint32_t k)
{
    const RM_SLICEINFO_EXC &slice = s->slices[k];
    if (slice.hostAddress)
        return slice.hostAddress - s->slices[0].hostAddress;
    return slice.offset - s->slices[0].offset;
}

// The byte of element (x, y) of slice k, from the subresource's start.
uint64_t elementInSlice(DUZ2Server_exc *pServer, const RM_RESOURCE_EXC *r,
                        const RM_SUBRESOURCEINFO_EXC *s, uint32_t k, uint32_t x, uint32_t y)
{
    return sliceBase(s, k) +
           rmiCalcAddrOffset_exc(pServer, r, s, &s->slices[k], r->bitsPerElement, x, y, 0);
}

// The byte of element (x, y, z) of a side, 3D-tiled or addressed slice by slice.
uint64_t elementOf(DUZ2Server_exc *pServer, const RM_RESOURCE_EXC *r,
                   const RM_SUBRESOURCEINFO_EXC *s, uint32_t x, uint32_t y, uint32_t z)
{
    if (threeDTiled(r))
        return rmiCalc3DTileAddr_exc(pServer, &r->flags, r->bitsPerElement, x, y, z, r->msaaMode,
                                     0, s, &s->slices[z]);
    return elementInSlice(pServer, r, s, z, x, y);
}

// Rows between two linear sides, slice by slice.
void copyRows(const RMARG_BLT_EXC *pArg, const LockedPair &locked, const RM_SUBRESOURCEINFO_EXC *s,
              const RM_SUBRESOURCEINFO_EXC *d, uint32_t bits)
{
    const DUZ2_BOX &sb = pArg->srcBox;
    const DUZ2_BOX &db = pArg->dstBox;
    const uint64_t bytes = (uint64_t{static_cast<uint32_t>(db.right - db.left)} * bits + 7) / 8;
    const uint64_t sx = (uint64_t{static_cast<uint32_t>(sb.left)} * bits + 7) / 8;
    const uint64_t dx = (uint64_t{static_cast<uint32_t>(db.left)} * bits + 7) / 8;
    for (int32_t k = 0; k < db.back - db.front; ++k)
        for (int32_t row = 0; row < db.bottom - db.top; ++row) {
            const uint64_t from = sx + uint64_t(sb.top + row) * s->pitch +
                                  uint64_t(sb.front + k) * s->sliceSize;
            const uint64_t to = dx + uint64_t(db.top + row) * d->pitch +
                                uint64_t(db.front + k) * d->sliceSize;
            std::memcpy(locked.destination() + to, locked.source() + from, bytes);
        }
}

// Element by element inside each slice pair; `step` elements of e bits at a time.
void copyElementsBySlice(DUZ2Server_exc *pServer, const RMARG_BLT_EXC *pArg,
                         const LockedPair &locked, const RM_SUBRESOURCEINFO_EXC *s,
                         const RM_SUBRESOURCEINFO_EXC *d, uint32_t e, uint32_t step)
{
    const DUZ2_BOX &sb = pArg->srcBox;
    const DUZ2_BOX &db = pArg->dstBox;
    const size_t bytes = size_t{e} / 8 * step;
    for (int32_t k = 0; k < db.back - db.front; ++k)
        for (int32_t y = db.top; y < db.bottom; ++y)
            for (int32_t x = db.left; x < db.right; x += static_cast<int32_t>(step)) {
                const uint64_t from =
                    elementInSlice(pServer, pArg->src, s, sb.front + k, sb.left + (x - db.left),
                                   sb.top + (y - db.top));
                const uint64_t to = elementInSlice(pServer, pArg->dst, d, db.front + k, x, y);
                std::memcpy(locked.destination() + to, locked.source() + from, bytes);
            }
}

}  // namespace

int rmiVolCpuBlt_exc(DUZ2Server_exc *pServer, RMARG_BLT_EXC *pArg)
{
    const Side src{pArg->src, pArg->srcSubresource, pArg->srcBox};
    const Side dst{pArg->dst, pArg->dstSubresource, pArg->dstBox};
    if (!validCopy(pArg, src, dst))
        return kInvalidArgument;
    const RM_RESOURCE_EXC *S = pArg->src;
    const RM_RESOURCE_EXC *D = pArg->dst;
    const RM_SUBRESOURCEINFO_EXC *s = src.sub();
    const RM_SUBRESOURCEINFO_EXC *d = dst.sub();
    const bool whole2D = coversWhole2D(src) && coversWhole2D(dst);
    const bool whole3D = coversWhole3D(src) && coversWhole3D(dst);
    LockedPair locked(pServer, src, dst);
    if (locked.status() < 0)
        return locked.status();
    const uint32_t e = copyBits(S, D);
    const bool sameBits = S->bitsPerElement == D->bitsPerElement;
    const bool alike = sameLayout(S, s, D, d) && sameBits && s->sliceSize == d->sliceSize &&
                       s->pitch == d->pitch;
    const DUZ2_BOX &sb = pArg->srcBox;
    const DUZ2_BOX &db = pArg->dstBox;
    if (whole3D && alike && s->sliceCount == d->sliceCount) {
        std::memcpy(locked.destination(), locked.source(), uint64_t{s->sliceSize} * s->sliceCount);
    } else if (whole2D && alike) {
        for (int32_t k = 0; k < db.back - db.front; ++k)
            std::memcpy(locked.destination() + sliceBase(d, db.front + k),
                        locked.source() + sliceBase(s, sb.front + k), s->sliceSize);
    } else if (!sliceMajor(S) && !sliceMajor(D) && sameBits) {
        copyRows(pArg, locked, s, d, S->bitsPerElement);
    } else {
        const bool single = e == kWideBits || ((db.right - db.left) & 1) || (sb.left & 1) ||
                            (db.left & 1) || !sameBits;
        copyElementsBySlice(pServer, pArg, locked, s, d, e, single ? 1 : 2);
    }
    return 0;
}

int rm3DTilingCpuBlt_exc(DUZ2Server_exc *pServer, RMARG_BLT_EXC *pArg)
{
    const Side src{pArg->src, pArg->srcSubresource, pArg->srcBox};
    const Side dst{pArg->dst, pArg->dstSubresource, pArg->dstBox};
    if (!validCopy(pArg, src, dst))
        return kInvalidArgument;
    const RM_RESOURCE_EXC *S = pArg->src;
    const RM_RESOURCE_EXC *D = pArg->dst;
    const RM_SUBRESOURCEINFO_EXC *s = src.sub();
    const RM_SUBRESOURCEINFO_EXC *d = dst.sub();
    const bool whole = coversWhole3D(src) && coversWhole3D(dst);
    LockedPair locked(pServer, src, dst);
    if (locked.status() < 0)
        return locked.status();
    const uint32_t e = copyBits(S, D);
    if (whole && s->blockSize == d->blockSize && s->sliceCount == d->sliceCount &&
        s->pitch == d->pitch && S->bitsPerElement == D->bitsPerElement &&
        threeDTiled(S) == threeDTiled(D) && s->alignedHeight == d->alignedHeight) {
        std::memcpy(locked.destination(), locked.source(), s->blockSize);
        return 0;
    }
    const DUZ2_BOX &sb = pArg->srcBox;
    const DUZ2_BOX &db = pArg->dstBox;
    for (int32_t j = 0; j < db.back - db.front; ++j)
        for (int32_t y = db.top; y < db.bottom; ++y)
            for (int32_t x = db.left; x < db.right; ++x) {
                const uint64_t from = elementOf(pServer, S, s, x + sb.left - db.left,
                                                y + sb.top - db.top, sb.front + j);
                const uint64_t to = elementOf(pServer, D, d, x, y, db.front + j);
                std::memcpy(locked.destination() + to, locked.source() + from, e / 8);
            }
    return 0;
}

namespace {

constexpr int kNoComputeCopy = static_cast<int>(0x80000008);

// The one-subresource request of subresource i, its boxes in storage units.
RMARG_BLT_EXC subresourceRequest(const RMARG_BLT_EXC *pArg, uint32_t i, const DUZ2_BOX &sb,
                                 const DUZ2_BOX &db)
{
    RMARG_BLT_EXC r{};
    r.src = pArg->src;
    r.dst = pArg->dst;
    r.srcSubresource = pArg->srcSubresource + i;
    r.dstSubresource = pArg->dstSubresource + i;
    r.count = 1;
    r.srcBox = rmiStorageBox(pArg->src, sb);
    r.dstBox = rmiStorageBox(pArg->dst, db);
    r.filter = pArg->filter;
    r.colorKey = pArg->colorKey;
    std::memcpy(r.bltFlags, pArg->bltFlags, sizeof(r.bltFlags));
    return r;
}

// The boxes of subresource i, in pixels: the request's for the first, else derived from
// the previous subresource's.
void nextBoxes(const RMARG_BLT_EXC *pArg, uint32_t i, DUZ2_BOX &sb, DUZ2_BOX &db)
{
    if (i == 0)
        return;
    rmiGetBltBoxFromPreSubresource_exc(pArg->src, pArg->srcSubresource + i, &sb);
    rmiGetBltBoxFromPreSubresource_exc(pArg->dst, pArg->dstSubresource + i, &db);
}

// The compute engine's copy; a source shadow that cannot be had fails the copy.
int computeCopy(DUZ2Server_exc *pServer, RMARG_BLT_EXC *r, uint32_t **ppCursor)
{
    RMARG_BLT_EXC t{};
    int status = rmiPrepareCsBlt_exc(pServer, &t, r);
    if (status < 0)
        return status;
    status = rmiCsBlt_exc(pServer, &t, ppCursor);
    rmiEndupCsBlt_exc(pServer, &t, r);
    return status;
}

// The sides with a flag buffer are resolved before a copy that is not layout-identical.
void resolveForCopy(DUZ2Server_exc *pServer, const RMARG_BLT_EXC &r, uint32_t **ppCursor)
{
    if (r.src->flagBufInfo)
        rmResolveSubresource_exc(pServer, r.src, r.srcSubresource, 0, ppCursor);
    if (r.dst->flagBufInfo)
        rmResolveSubresource_exc(pServer, r.dst, r.dstSubresource, 0, ppCursor);
}

}  // namespace

int rm3DTilingBlt_exc(DUZ2Server_exc *pServer, RMARG_BLT_EXC *pArg, uint32_t **ppCursor)
{
    const int checked = rmiCheckBltRequest(pArg);
    if (checked < 0)
        return checked;
    DUZ2_BOX sb = pArg->srcBox;
    DUZ2_BOX db = pArg->dstBox;
    int status = 0;
    for (uint32_t i = 0; i < pArg->count; ++i) {
        nextBoxes(pArg, i, sb, db);
        RMARG_BLT_EXC r = subresourceRequest(pArg, i, sb, db);
        if (!rmiCanUseCsBlt_exc(pServer, &r))
            return kNoComputeCopy;
        resolveForCopy(pServer, r, ppCursor);
        status = computeCopy(pServer, &r, ppCursor);
        if (status < 0)
            return status;
    }
    return status;
}
