// The input of the VA-API image and subpicture fuzz target (va_image_fuzzer.cpp): a program
// of operations, each an operation byte (modulo the count of operations) followed by its
// arguments, little-endian; a program that ends inside an operation reads zeros for the
// rest. Read by the target, written by the seed tool (va_image_seeds.cpp).
//
// An object argument is one byte, as va_fuzz_objects.h says.
//
// A rectangle is i16 x, i16 y, u16 width, u16 height and a shape byte: 0 as read, 1 the
// whole picture it refers to, 2 x and y pushed toward INT_MIN, 3 width and height toward
// UINT_MAX (kShape*).
#pragma once

#include <cstdint>

#include "tools/fuzz/va_fuzz_objects.h"

namespace kqgfuzz {

enum ImageOp : uint8_t {
    kOpCreateSurfaces,    // u8 format choice (kFormat*), u16 width, u16 height, u8 count (1 to 4)
    kOpDestroySurface,    // surface
    kOpCreateImage,       // u8 fourcc choice (kFourcc*), u16 width, u16 height (kSize* specials)
    kOpDeriveImage,       // surface
    kOpDestroyImage,      // image
    kOpGetImage,          // surface, image, rectangle
    kOpPutImage,          // surface, image, source rectangle (of the image), destination (surface)
    kOpMapImage,          // image, u8 fill byte, u8 mode (kMap*)
    kOpDestroyImageBuffer,  // image: vaDestroyBuffer of its buffer
    kOpCreateSubpicture,  // image
    kOpSetSubpictureImage,  // subpicture, image
    kOpAssociate,         // subpicture, u8 surfaces (0 to 4), the surfaces, an image (whose
                          // size a whole source rectangle takes), source rectangle,
                          // destination rectangle (whole: the first surface's), u8 flags
    kOpDeassociate,       // subpicture, u8 surfaces (0 to 4), the surfaces
    kOpDestroySubpicture,  // subpicture
    kOpChromakey,         // subpicture, u32 minimum, u32 maximum, u32 mask
    kOpGlobalAlpha,       // subpicture, u8 alpha (255ths; 0xfd NaN, 0xfe infinity, 0xff -1)
    kOpSetPalette,        // image, u8 seed of the palette's bytes
    kOpPutSurface,        // surface, source rectangle (of the surface), destination (window)
    kOpCount
};

// Surface formats: the three render-target formats, then a fourcc of kSurfaceFourccs, or
// (kFormatRaw) the u32 that follows.
constexpr uint8_t kFormatYuv420 = 0, kFormatYuv422 = 1, kFormatYuv444 = 2, kFormatRaw = 3,
                  kFormatFourcc = 4;
// Image fourccs: the driver's image formats (by index, as vaQueryImageFormats lists them),
// then its subpicture formats, then kExtraImageFourccs, else (kFourccRaw) the u32 that
// follows.
constexpr uint8_t kFourccImageFormat = 0, kFourccSubpictureFormat = 16, kFourccExtra = 32,
                  kFourccRaw = 64;
// Image sizes: 0xffff -1, 0xfffe 65536, 0xfffd INT_MAX.
constexpr uint16_t kSizeMinusOne = 0xffff, kSizeAboveLimit = 0xfffe, kSizeIntMax = 0xfffd;
// Map modes: 0 fill the image's data size with the byte, 1 read it, bit 1 leave it mapped.
constexpr uint8_t kMapFill = 0, kMapRead = 1, kMapKeep = 2;
constexpr uint8_t kShapeAsRead = 0, kShapeWhole = 1, kShapeFarNegative = 2, kShapeHuge = 3;

struct ImageRect {
    int16_t x = 0, y = 0;
    uint16_t width = 0, height = 0;
    uint8_t shape = kShapeWhole;
};

// Writes programs for the seed tool.
class ImageProgram : public ProgramWriter<ImageProgram> {
public:
    ImageProgram &op(ImageOp op) { return u8(op); }
    ImageProgram &rect(const ImageRect &r) { return put(r.x).put(r.y).put(r.width).put(r.height).put(r.shape); }
};

}  // namespace kqgfuzz
