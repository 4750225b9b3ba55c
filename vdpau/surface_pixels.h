// What the VDPAU surfaces share for their pixels: single-picture resources of the chip
// device, locks for the processor's uploads and read-backs, and rectangles cut to a
// surface.
#pragma once

#include <vdpau/vdpau.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "device/ChipDevice.h"
#include "device/d3d9drv.h"
#include "device/d3dddi.h"

// Makes a resource of one picture of the size: VDP_STATUS_OK with the handle in
// `resource`, else VDP_STATUS_ERROR.
inline VdpStatus CreatePictureResource(ChipDevice *chip, _D3DDDIFORMAT format, _D3DDDI_POOL pool,
                                       uint32_t flags, uint32_t width, uint32_t height,
                                       void **resource)
{
    D3DDDI_SURFACEINFO surface{};
    surface.Width = width;
    surface.Height = height;
    D3DDDIARG_CREATERESOURCE description{};
    description.Format = format;
    description.Pool = pool;
    description.pSurfList = &surface;
    description.SurfCount = 1;
    description.Flags.Value = flags;
    _D3D9DRV_CREATERESOURCE create{&description, 0};
    if (chip->CreateResource(&create) != 0 || !description.hResource)
        return VDP_STATUS_ERROR;
    *resource = description.hResource;
    return VDP_STATUS_OK;
}

// The whole picture of the size when `rect` is null, else the rectangle with every edge cut
// to the picture. A left or top edge past the picture stays past the right or bottom one, so
// that the rectangle is empty: the chip device takes coordinates as signed numbers, and one
// past 2^31 would otherwise reach left of or above the picture.
inline VdpRect ClipToPicture(const VdpRect *rect, uint32_t width, uint32_t height)
{
    if (!rect)
        return VdpRect{0, 0, width, height};
    return VdpRect{std::min(rect->x0, width), std::min(rect->y0, height), std::min(rect->x1, width),
                   std::min(rect->y1, height)};
}

// The chip device's form of a VDPAU rectangle.
inline RECT DdiRect(const VdpRect &r)
{
    return RECT{static_cast<int32_t>(r.x0), static_cast<int32_t>(r.y0), static_cast<int32_t>(r.x1),
                static_cast<int32_t>(r.y1)};
}

// A subresource locked for the processor for the life of the object, with the row step the
// chip device gives it, so that no path leaves a lock behind.
class LockedPicture {
public:
    // `flags`: 0, or D3DDDI_LOCK_READONLY for a read-back.
    LockedPicture(ChipDevice *chip, void *resource, uint32_t sub, uint32_t flags)
        : chip_(chip), resource_(resource), sub_(sub)
    {
        D3DDDIARG_LOCK lock{};
        lock.hResource = resource;
        lock.SubResourceIndex = sub;
        lock.Flags = flags;
        locked_ = chip->Lock(&lock) >= 0;
        data_ = static_cast<uint8_t *>(lock.pSurfData);
        _KQG_GETPITCH_ARGS pitch{resource, sub, 0};
        // Rows are stepped in whole 32-bit words.
        if (locked_ && chip->GetPitch(&pitch) == 0)
            pitch_ = pitch.pitch & ~3u;
    }
    ~LockedPicture()
    {
        if (!locked_)
            return;
        D3DDDIARG_UNLOCK unlock{resource_, sub_};
        chip_->Unlock(&unlock);
    }
    LockedPicture(const LockedPicture &) = delete;
    LockedPicture &operator=(const LockedPicture &) = delete;

    bool ok() const { return locked_ && data_ && pitch_ != 0; }
    uint8_t *row(uint32_t y) const { return data_ + size_t{pitch_} * y; }
    uint32_t pitch() const { return pitch_; }

private:
    ChipDevice *chip_;
    void *resource_;
    uint32_t sub_;
    bool locked_ = false;
    uint8_t *data_ = nullptr;
    uint32_t pitch_ = 0;
};

// The 32-bit pixel x of a row as it stands.
inline uint32_t NativePixel(const uint8_t *row, uint32_t x)
{
    uint32_t word;
    std::memcpy(&word, row + size_t{4} * x, sizeof word);
    return word;
}

// Writes the 32-bit pixels of a rectangle of a locked RGBA picture: the pixel at (x, y)
// becomes pixel(source row y - y0, x - x0), the source rows `pitch` bytes apart.
template <typename Pixel>
void WritePixels(const LockedPicture &picture, const VdpRect &rect, const void *source,
                 uint32_t pitch, Pixel pixel)
{
    for (uint32_t y = rect.y0; y < rect.y1; ++y) {
        const uint8_t *in = static_cast<const uint8_t *>(source) + size_t{pitch} * (y - rect.y0);
        uint8_t *out = picture.row(y);
        for (uint32_t x = rect.x0; x < rect.x1; ++x) {
            const uint32_t value = pixel(in, x - rect.x0);
            std::memcpy(out + size_t{4} * x, &value, sizeof value);
        }
    }
}
