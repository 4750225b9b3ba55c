/*
 * Plays the chip device for tests, with pictures and bitstreams in ordinary memory. Calls are
 * logged through enter, which also hands out failures set up beforehand, and their arguments are
 * kept in lists the tests can read. Resource and decoder handles are the addresses of objects
 * owned by the maps resources_ and devices_; a handle not found there leads to kChipBadArgument.
 * Copies and fills change real bytes only in the simple cases, while video processing is recorded
 * and nothing is drawn.
 */
#include "support/chip_device_double.h"

#include <algorithm>
#include <cstring>

namespace kqgtest {

namespace {

constexpr uint32_t kNV12 = D3DFourCC("NV12");

// Bytes per pixel of the formats the double makes (the luma plane's for NV12); 0 for
// formats it does not know.
uint32_t bytesPerPixelOf(uint32_t format)
{
    // CreateResource refuses a format that yields 0. For NV12 the chroma plane is accounted for
    // there by extra rows, not here.
    switch (format) {
    case D3DFourCC("NV12"):
    case D3DFourCC("A4I4"):
    case D3DFourCC("AI44"):
    case D3DDDIFMT_BITSTREAMDATA:
    case D3DDDIFMT_R3G3B2:
        return 1;
    case D3DDDIFMT_R5G6B5:
        return 2;
    case D3DFourCC("YUY2"):
    case D3DFourCC("UYVY"):
    case D3DFourCC("IA88"):
    case D3DFourCC("AI88"):
        return 2;
    case D3DFourCC("AYUV"):
    case D3DFourCC("ARGB"):
    case D3DFourCC("ABGR"):
    case D3DDDIFMT_A8R8G8B8:
    case D3DDDIFMT_X8R8G8B8:
    case D3DDDIFMT_A8B8G8R8:
    case D3DDDIFMT_X8B8G8R8:
        return 4;
    default:
        return 0;
    }
}

// Right and bottom are exclusive, so they may equal the width and height, and an empty rectangle
// passes. The signed checks come first, so the casts never see a negative number.
bool inside(const RECT &rect, uint32_t width, uint32_t height)
{
    return rect.left >= 0 && rect.top >= 0 && rect.left <= rect.right && rect.top <= rect.bottom &&
           static_cast<uint32_t>(rect.right) <= width && static_cast<uint32_t>(rect.bottom) <= height;
}

// Copies `rows` rows of `bytes` bytes between two pictures.
void copyRows(const uint8_t *src, uint32_t srcPitch, uint8_t *dst, uint32_t dstPitch,
              uint32_t rows, uint32_t bytes)
{
    // memmove, because a blit within one picture may overlap inside a row. The offsets are
    // computed as size_t so that large pictures do not overflow 32 bits.
    for (uint32_t r = 0; r < rows; ++r)
        std::memmove(dst + size_t{dstPitch} * r, src + size_t{srcPitch} * r, bytes);
}

}  // namespace

ChipDeviceDouble::Resource *ChipDeviceDouble::resource(void *handle)
{
    const auto found = resources_.find(handle);
    return found == resources_.end() ? nullptr : found->second.get();
}

// The sum over all resources; 0 means every successful Lock has had its Unlock.
int ChipDeviceDouble::openLocks() const
{
    int open = 0;
    for (const auto &[handle, r] : resources_)
        open += r->openLocks;
    return open;
}

// Null for an unknown handle as well as for an index past the resource's pictures, so callers need
// only one check.
ChipDeviceDouble::Resource *ChipDeviceDouble::subresourceOf(void *handle, uint32_t sub)
{
    Resource *r = resource(handle);
    return r && sub < r->pictures.size() ? r : nullptr;
}

size_t ChipDeviceDouble::count(ChipOp op) const
{
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), op));
}

// The -1 marks a failure that never wears off. It replaces an earlier setting for the same
// operation.
void ChipDeviceDouble::FailEvery(ChipOp op, long status)
{
    failures_[op] = {status, -1};
}

// `after` is the number of calls that still succeed first: with 2, the third call fails and the
// fourth works again. It must not be negative, or the failure would last.
void ChipDeviceDouble::FailNext(ChipOp op, long status, int after)
{
    failures_[op] = {status, after};
}

long ChipDeviceDouble::enter(ChipOp op)
{
    // Logged before the failure is looked up, so failed calls count too.
    calls.push_back(op);
    // If the lock can be taken, nobody held it, and the call is noted as unguarded. The mutex must
    // not be recursive: its holder could then take it again here, and a guarded call would look
    // unguarded.
    if (guard_ && pthread_mutex_trylock(guard_) == 0) {
        pthread_mutex_unlock(guard_);
        unguardedCalls.push_back(op);
    }
    const auto found = failures_.find(op);
    if (found == failures_.end())
        return 0;
    Failure &failure = found->second;
    if (failure.after < 0)
        return failure.status;
    // Compares before counting down: from 1, the first call passes and leaves 0, the second fails.
    if (failure.after-- > 0)
        return 0;
    // Copied first, since erasing the entry ends the life of what `failure` refers to.
    const long status = failure.status;
    failures_.erase(found);
    return status;
}

ChipDeviceDouble::DecodeDevice *ChipDeviceDouble::decodeDevice(void *handle)
{
    const auto found = devices_.find(handle);
    return found == devices_.end() ? nullptr : found->second.get();
}

// The result comes from `answer`, not from enter's status. The copy is stored after the value is
// filled in, while lastArgs keeps the caller's pointer itself.
long ChipDeviceDouble::cmBroadCast(CMARG_BROADCAST *pArgs)
{
    enter(ChipOp::cmBroadCast);
    lastArgs = pArgs;
    if (pArgs->code == CM_BROADCAST_SLOT_COUNT)
        pArgs->value = slotCount;
    broadcasts.push_back(*pArgs);
    return answer;
}

long ChipDeviceDouble::CreateResource(_D3D9DRV_CREATERESOURCE *pArgs)
{
    const long status = enter(ChipOp::CreateResource);
    const D3DDDIARG_CREATERESOURCE &ddi = *pArgs->pCreate;
    Creation creation{ddi, ddi.pSurfList ? ddi.pSurfList[0] : D3DDDI_SURFACEINFO{}, pArgs->flags,
                      nullptr};
    // The surface list belongs to the caller and may be gone after the call; only its first entry
    // is kept, by value.
    creation.description.pSurfList = nullptr;
    const uint32_t bytesPerPixel = bytesPerPixelOf(ddi.Format);
    if (status != 0 || !ddi.pSurfList || bytesPerPixel == 0 || ddi.SurfCount == 0 ||
        creation.surface.Width == 0 || creation.surface.Height == 0) {
        // Refused requests are recorded as well, with a null handle. A status set up by the test
        // takes precedence over kChipBadArgument.
        creations.push_back(creation);
        return status != 0 ? status : kChipBadArgument;
    }
    auto made = std::make_unique<Resource>();
    made->format = ddi.Format;
    made->width = creation.surface.Width;
    made->height = creation.surface.Height;
    made->bytesPerPixel = bytesPerPixel;
    made->pitch = packedRows ? made->width * bytesPerPixel : PitchOf(made->width * bytesPerPixel);
    // NV12 carries its half-height chroma below the luma, rounded up: a height of 5 gives 5 + 3 =
    // 8 rows.
    made->rows = ddi.Format == kNV12 ? made->height + (made->height + 1) / 2 : made->height;
    // One zeroed picture per surface, each with the size of the first list entry.
    made->pictures.assign(ddi.SurfCount, std::vector<uint8_t>(made->bytes()));
    // Taken before the move; the object stays at this address when the map takes over ownership.
    void *handle = made.get();
    resources_[handle] = std::move(made);
    pArgs->pCreate->hResource = handle;
    creation.handle = handle;
    creations.push_back(creation);
    return 0;
}

long ChipDeviceDouble::DestroyResource(void *hResource)
{
    return release(ChipOp::DestroyResource, resources_, hResource, destroyedResources);
}

long ChipDeviceDouble::WrapResource(_KQG_VADRVARG_WRAPRESOURCE *pArgs)
{
    const long status = enter(ChipOp::WrapResource);
    if (status != 0) {
        wraps.push_back(*pArgs);
        return status;
    }
    // The wrapped resource gets memory of the double's own, in YUY2 at the caller's size.
    const D3DDDI_SURFACEINFO surface{pArgs->width, pArgs->height, 1, nullptr, 0, 0};
    D3DDDIARG_CREATERESOURCE create{};
    create.Format = static_cast<_D3DDDIFORMAT>(D3DFourCC("YUY2"));
    create.pSurfList = &surface;
    create.SurfCount = 1;
    _D3D9DRV_CREATERESOURCE args{&create, 0};
    CreateResource(&args);
    // Removes what the inner CreateResource logged, so a test sees one WrapResource call. A
    // failure set for CreateResource still acts here: the handle stays null and the result is
    // kChipBadArgument.
    calls.pop_back();  // the wrapper is part of this call
    creations.pop_back();
    pArgs->hResource = create.hResource;
    wraps.push_back(*pArgs);
    return create.hResource ? 0 : kChipBadArgument;
}

long ChipDeviceDouble::Lock(_D3DDDIARG_LOCK *pArgs)
{
    const long status = enter(ChipOp::Lock);
    // Recorded before the results are written, so the entry shows what the caller passed in.
    locks.push_back(*pArgs);
    Resource *r = subresourceOf(pArgs->hResource, pArgs->SubResourceIndex);
    if (status != 0)
        return status;
    if (!r)
        return kChipBadArgument;
    pArgs->pSurfData = r->luma(pArgs->SubResourceIndex);
    pArgs->Pitch = r->pitch;
    pArgs->SlicePitch = static_cast<uint32_t>(r->bytes());
    // Counted per resource, not per picture, and a second Lock is not refused.
    ++r->openLocks;
    return 0;
}

long ChipDeviceDouble::Unlock(_D3DDDIARG_UNLOCK *pArgs)
{
    const long status = enter(ChipOp::Unlock);
    unlocks.push_back(*pArgs);
    Resource *r = subresourceOf(pArgs->hResource, pArgs->SubResourceIndex);
    if (status != 0)
        return status;
    // An Unlock without an open Lock is an error, which exposes unbalanced callers.
    if (!r || r->openLocks == 0)
        return kChipBadArgument;
    --r->openLocks;
    return 0;
}

long ChipDeviceDouble::copyRect(const D3DDDIARG_BLT &blt)
{
    Resource *src = subresourceOf(blt.hSrcResource, blt.SrcSubResourceIndex);
    Resource *dst = subresourceOf(blt.hDstResource, blt.DstSubResourceIndex);
    if (!src || !dst || !inside(blt.SrcRect, src->width, src->height) ||
        !inside(blt.DstRect, dst->width, dst->height))
        return kChipBadArgument;
    const uint32_t width = static_cast<uint32_t>(blt.SrcRect.right - blt.SrcRect.left);
    const uint32_t height = static_cast<uint32_t>(blt.SrcRect.bottom - blt.SrcRect.top);
    // Conversions and scaling are recorded only.
    if (src->format != dst->format || width != static_cast<uint32_t>(blt.DstRect.right - blt.DstRect.left) ||
        height != static_cast<uint32_t>(blt.DstRect.bottom - blt.DstRect.top))
        return 0;
    const uint32_t bpp = src->bytesPerPixel;
    const auto at = [bpp](uint8_t *plane, uint32_t pitch, int32_t x, int32_t y) {
        return plane + size_t{pitch} * static_cast<uint32_t>(y) + size_t{bpp} * static_cast<uint32_t>(x);
    };
    const uint32_t srcSub = blt.SrcSubResourceIndex, dstSub = blt.DstSubResourceIndex;
    copyRows(at(src->luma(srcSub), src->pitch, blt.SrcRect.left, blt.SrcRect.top), src->pitch,
             at(dst->luma(dstSub), dst->pitch, blt.DstRect.left, blt.DstRect.top), dst->pitch,
             height, width * bpp);
    if (src->format != kNV12)
        return 0;
    // The chroma pairs and rows the rectangle touches.
    const int32_t srcX = blt.SrcRect.left & ~1, dstX = blt.DstRect.left & ~1;
    const uint32_t pairs = (static_cast<uint32_t>(blt.SrcRect.right + 1) & ~1u) - static_cast<uint32_t>(srcX);
    const uint32_t rows = (static_cast<uint32_t>(blt.SrcRect.bottom) + 1) / 2 - static_cast<uint32_t>(blt.SrcRect.top) / 2;
    // The minimum keeps the copy inside the target's width: at width 5 the rounding asks for 6
    // bytes, and 5 are copied.
    copyRows(at(src->chroma(srcSub), src->pitch, srcX, blt.SrcRect.top / 2), src->pitch,
             at(dst->chroma(dstSub), dst->pitch, dstX, blt.DstRect.top / 2), dst->pitch, rows,
             std::min(pairs, dst->width - static_cast<uint32_t>(dstX)));
    return 0;
}

long ChipDeviceDouble::Blt(const _D3DDDIARG_BLT *pArgs)
{
    const long status = enter(ChipOp::Blt);
    blts.push_back(*pArgs);
    return status != 0 ? status : copyRect(*pArgs);
}

long ChipDeviceDouble::ColorFill(const _D3DDDIARG_COLORFILL *pArgs)
{
    const long status = enter(ChipOp::ColorFill);
    fills.push_back(*pArgs);
    if (status != 0)
        return status;
    Resource *r = subresourceOf(pArgs->hResource, pArgs->SubResourceIndex);
    if (!r || !inside(pArgs->DstRect, r->width, r->height))
        return kChipBadArgument;
    // Only formats of four bytes per pixel are painted; a fill of another format succeeds and is
    // merely recorded.
    if (r->bytesPerPixel != sizeof pArgs->Color)
        return 0;
    for (int32_t y = pArgs->DstRect.top; y < pArgs->DstRect.bottom; ++y)
        for (int32_t x = pArgs->DstRect.left; x < pArgs->DstRect.right; ++x)
            std::memcpy(r->luma(pArgs->SubResourceIndex) + size_t{r->pitch} * y + 4 * size_t(x),
                        &pArgs->Color, sizeof pArgs->Color);
    return 0;
}

// Copies everything the arguments point to, since the caller's structures need not outlive the
// call. No picture is changed.
long ChipDeviceDouble::DeinterlaceBlt(const _D3DDDIARG_BLT *pArgs, int mode)
{
    deinterlaceBlts.push_back({*pArgs, mode});
    const D3DDDIARG_EXTENSIONEXECUTE *execute = pArgs->pExtensionExecute;
    const DXVADDI_PRIVATEDATA *data = execute ? execute->pPrivateInput : nullptr;
    if (pArgs->function == 48 && data && data->pData) {
        VideoProcessRender render{*pArgs, mode, *execute, data->DataSize, {}, {}, {}, {}, {}};
        // Copies the full structure whatever DataSize says, so the caller's data must be at least
        // that long; DataSize is only recorded.
        std::memcpy(&render.input, data->pData, sizeof render.input);
        const VPM9_VPPEXECUTE_ARG_EXC &in = render.input;
        if (in.sourceSample)
            render.current = *in.sourceSample;
        // At most 8 past and 8 future samples are kept, even when the counts are higher.
        for (uint32_t i = 0; in.referenceSamples && i < std::min(in.referenceCount, 8u); ++i)
            render.past.push_back(in.referenceSamples[i]);
        for (uint32_t i = 0; in.futureSamples && i < std::min(in.futureCount, 8u); ++i)
            render.future.push_back(in.futureSamples[i]);
        if (in.filterParams) {
            const auto *bytes = reinterpret_cast<const uint8_t *>(in.filterParams);
            render.params.assign(bytes, bytes + renderParamBytes);
        }
        renders.push_back(std::move(render));
    }
    return enter(ChipOp::DeinterlaceBlt);
}

long ChipDeviceDouble::CreateExtensionDevice(_D3DDDIARG_CREATEEXTENSIONDEVICE *pArgs)
{
    const long status = enter(ChipOp::CreateExtensionDevice);
    extensionDevices.push_back(*pArgs);
    if (status != 0)
        return status;
    // The single byte is never used; its address serves as a unique handle.
    auto device = std::make_unique<uint8_t>();
    pArgs->hExtension = device.get();
    extensionDevices.back().hExtension = device.get();
    extensions_[device.get()] = std::move(device);
    return 0;
}

long ChipDeviceDouble::CreateDecodeDevice(_D3DDDIARG_CREATEDECODEDEVICE *pArgs)
{
    const long status = enter(ChipOp::CreateDecodeDevice);
    // The GUID is stored by value because pGuid points to the caller's memory; a null pointer
    // gives a zeroed one.
    DecodeDevice record{*pArgs, pArgs->pGuid ? *pArgs->pGuid : KQG_GUID{}, {}};
    decodeDevices.push_back(record);
    if (status != 0)
        return status;
    // The list entry is a lasting record, while this second copy is the live decoder that holds
    // the bitstream. The entry was added before the handle existed, so it is filled in afterwards.
    auto device = std::make_unique<DecodeDevice>(record);
    pArgs->hDecode = device.get();
    decodeDevices.back().args.hDecode = device.get();
    devices_[device.get()] = std::move(device);
    return 0;
}

long ChipDeviceDouble::DestroyDecodeDevice(void *hDevice)
{
    return release(ChipOp::DestroyDecodeDevice, devices_, hDevice, destroyedDecodeDevices);
}

long ChipDeviceDouble::SetDecodeRenderTarget(const _D3DDDIARG_SETDECODERENDERTARGET *pArgs)
{
    return decodeCall(ChipOp::SetDecodeRenderTarget, renderTargets, *pArgs);
}

long ChipDeviceDouble::DecodeBeginFrame(_D3DDDIARG_DECODEBEGINFRAME *pArgs)
{
    return decodeCall(ChipOp::DecodeBeginFrame, beginFrames, *pArgs);
}

long ChipDeviceDouble::DecodeEndFrame(_D3DDDIARG_DECODEENDFRAME *pArgs)
{
    return decodeCall(ChipOp::DecodeEndFrame, endFrames, *pArgs);
}

long ChipDeviceDouble::DecodeExecute(const _D3DDDIARG_DECODEEXECUTE *pArgs)
{
    const long status = enter(ChipOp::DecodeExecute);
    Execute record{*pArgs, {}, {}};
    for (uint32_t i = 0; pArgs->pCompressedBuffers && i < pArgs->NumCompBuffers; ++i) {
        const DXVADDI_DECODEBUFFERDESC &entry = pArgs->pCompressedBuffers[i];
        record.entries.push_back(entry);
        const auto *bytes = static_cast<const uint8_t *>(entry.hBuffer);
        // Added for every entry, even one without a buffer, so that data[i] always belongs to
        // entries[i]. The bytes are copied because the buffer may be reused for the next picture.
        record.data.emplace_back();
        if (entry.BufferIndex && bytes)
            record.data.back().assign(bytes + entry.DataOffset, bytes + entry.DataOffset + entry.DataSize);
    }
    executes.push_back(std::move(record));
    return status != 0 ? status : decodeDevice(pArgs->hDecode) ? 0 : kChipBadArgument;
}

long ChipDeviceDouble::GetPitch(_KQG_GETPITCH_ARGS *pArgs)
{
    const long status = enter(ChipOp::GetPitch);
    pitchQueries.push_back(*pArgs);
    if (status != 0)
        return status;
    Resource *r = subresourceOf(pArgs->hResource, pArgs->subResourceIndex);
    if (!r)
        return kChipBadArgument;
    pArgs->pitch = r->pitch;
    return 0;
}

long ChipDeviceDouble::LockandUnlockBITSBuffer(_LockBITS *pArgs)
{
    const long status = enter(ChipOp::LockandUnlockBITSBuffer);
    bitstreamLocks.push_back(*pArgs);
    DecodeDevice *device = decodeDevice(pArgs->hDecode);
    if (status != 0)
        return status;
    if (!device)
        return kChipBadArgument;
    // Unlocking changes nothing, so what was written stays readable through bitstreamOf.
    if (!pArgs->lock)
        return 0;
    // An encoder's lock hands out the prepared coded bytes to read; a decoder's hands out its own
    // buffer to fill. Both report the size in encodeOutputSize, which writeBitstream checks before
    // copying.
    if (isEncoder(*device)) {
        pArgs->pData = codedBytes.data();
        pArgs->encodeOutputSize = static_cast<uint32_t>(codedBytes.size());
        return 0;
    }
    // At an unchanged size this keeps the earlier contents and address, so a new lock does not
    // clear the buffer.
    device->bitstream.resize(bitstreamSize);
    pArgs->pData = device->bitstream.data();
    pArgs->encodeOutputSize = static_cast<uint32_t>(device->bitstream.size());
    return 0;
}

// Null for an unknown decoder, and an empty vector before its first lock.
std::vector<uint8_t> *ChipDeviceDouble::bitstreamOf(void *hDecode)
{
    DecodeDevice *device = decodeDevice(hDecode);
    return device ? &device->bitstream : nullptr;
}

// Without an encodeGuid no device counts as an encoder.
bool ChipDeviceDouble::isEncoder(const DecodeDevice &device) const
{
    return encodeGuid && std::memcmp(&device.guid, encodeGuid, sizeof(KQG_GUID)) == 0;
}

long ChipDeviceDouble::SetCodecSurfaces(_SETSURFACES *pArgs)
{
    const long status = enter(ChipOp::SetCodecSurfaces);
    DecodeDevice *device = decodeDevice(pArgs->hDecode);
    const bool encoder = device && isEncoder(*device);
    SurfaceSet record{*pArgs, {}};
    // The length is not checked: the caller's array must hold 48 entries for an encoder and 16 for
    // any other handle, even an unknown one.
    if (pArgs->pSurfaces)
        record.entries.assign(pArgs->pSurfaces, pArgs->pSurfaces + (encoder ? 48 : 16));
    surfaceSets.push_back(std::move(record));
    return status != 0 ? status : device ? 0 : kChipBadArgument;
}

long ChipDeviceDouble::CreateOverlay(_D3DDDIARG_CREATEOVERLAY *pArgs)
{
    const long status = enter(ChipOp::CreateOverlay);
    // The handle is a running number, not an address, and must not be dereferenced.
    if (status == 0)
        pArgs->hOverlay = reinterpret_cast<void *>(++lastOverlay_);
    createdOverlays.push_back(*pArgs);
    return status;
}

long ChipDeviceDouble::Present(D3DDRVARG_PRESENT *pArgs)
{
    // Stored before the call is answered, so the entry does not show the allocation set below.
    // That pointer leads into the double and is valid only as long as it lives.
    presents.push_back(*pArgs);
    const long status = enter(ChipOp::Present);
    if (status == 0)
        pArgs->pSrcAllocation = &presentAllocation;
    return status;
}

long ChipDeviceDouble::CreateResourceForGLTexture(__KQG_CRAETE_RESOURCE_FROMTEXTURE *pArgs)
{
    textures.push_back(*pArgs);
    const long status = enter(ChipOp::CreateResourceForGLTexture);
    if (status != 0)
        return status;
    // The size is the one the test set in the double, not one taken from the arguments.
    const D3DDDI_SURFACEINFO surface{textureWidth, textureHeight, 1, nullptr, 0, 0};
    D3DDDIARG_CREATERESOURCE create{};
    create.Format = D3DDDIFMT_A8R8G8B8;
    create.pSurfList = &surface;
    create.SurfCount = 1;
    _D3D9DRV_CREATERESOURCE args{&create, 0};
    CreateResource(&args);
    calls.pop_back();  // the texture's resource is part of this call
    creations.pop_back();
    pArgs->hResource = create.hResource;
    pArgs->width = textureWidth;
    pArgs->height = textureHeight;
    return 0;
}

long ChipDeviceDouble::DestroyResourceForGLTexture(__KQG_DESTROY_RESOURCE_FORTEXTURE *pArgs)
{
    // Goes into the same list as DestroyResource, so a test tells the two apart by the logged
    // operation.
    return release(ChipOp::DestroyResourceForGLTexture, resources_, pArgs->hResource,
                   destroyedResources);
}

}  // namespace kqgtest

