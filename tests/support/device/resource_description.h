// DDI descriptions of the resources the device tests create, and their creation.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "device/DUZ2Device9_exc.h"
#include "device/d3d9drv.h"

namespace devtest {

constexpr uint32_t kNV12 = D3DFourCC("NV12");
constexpr uint32_t kYUY2 = D3DFourCC("YUY2");

// D3DDDI_RESOURCEFLAGS bits.
constexpr uint32_t kRenderTarget = 1u << 0;
constexpr uint32_t kAutogenMipmap = 1u << 4;
constexpr uint32_t kShared = 1u << 11;
constexpr uint32_t kVideo = 1u << 13;
constexpr uint32_t kPrimary = 1u << 15;
constexpr uint32_t kTexture = 1u << 16;
constexpr uint32_t kVertexBuffer = 1u << 19;
constexpr uint32_t kDecodeRenderTarget = 1u << 21;
constexpr uint32_t kDecodeCompressedBuffer = 1u << 22;

inline D3DDDI_RESOURCEFLAGS flagsOf(uint32_t value)
{
    D3DDDI_RESOURCEFLAGS flags{};
    flags.Value = value;
    return flags;
}

// A DDI description of `count` surfaces of one size.
struct Description {
    D3DDDI_SURFACEINFO surface{};
    D3DDDIARG_CREATERESOURCE ddi{};
    uint8_t deviceFlags = 0;

    Description(uint32_t format, uint32_t flags, uint32_t width, uint32_t height,
                uint32_t count = 1, _D3DDDI_POOL pool = D3DDDIPOOL_LOCALVIDMEM)
    {
        surface.Width = width;
        surface.Height = height;
        ddi.Format = static_cast<_D3DDDIFORMAT>(format);
        ddi.Pool = pool;
        ddi.pSurfList = &surface;
        ddi.SurfCount = count;
        ddi.Flags = flagsOf(flags);
    }
};

// Creates the resource and expects the status; its record, or null.
inline D3D9DRV_RESOURCE *createResource(DUZ2Device9_exc *device, Description &d, long expected = 0)
{
    _D3D9DRV_CREATERESOURCE args{&d.ddi, d.deviceFlags};
    EXPECT_EQ(device->CreateResource(&args), expected);
    return expected == 0 ? d3d9drvResource(d.ddi.hResource) : nullptr;
}

}  // namespace devtest
