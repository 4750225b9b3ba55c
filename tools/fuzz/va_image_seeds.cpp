// kqg_va_image_seeds OUT_DIR: writes the seeds of the VA-API image and subpicture fuzz
// target, programs made by hand (va_image_program.h): each walks one path of the calls an
// application makes, with the objects' lives crossing as they may.
#include <va/va.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "tools/fuzz/va_image_program.h"

namespace {

using namespace kqgfuzz;

constexpr ImageRect kWhole{};
constexpr uint8_t kRgba = kFourccSubpictureFormat + 4, kBgra = kFourccSubpictureFormat + 3,
                  kIA44 = kFourccSubpictureFormat, kI420 = kFourccImageFormat + 3,
                  kYuy2 = kFourccImageFormat + 1;

ImageProgram &surfaces(ImageProgram &p, uint8_t format, uint16_t width, uint16_t height)
{
    return p.op(kOpCreateSurfaces).u8(format).u16(width).u16(height).u8(0);
}

ImageProgram &image(ImageProgram &p, uint8_t fourcc, uint16_t width, uint16_t height)
{
    return p.op(kOpCreateImage).u8(fourcc).u16(width).u16(height);
}

ImageProgram &associate(ImageProgram &p, uint8_t subpicture, uint8_t surface, uint8_t image,
                        ImageRect src = kWhole)
{
    return p.op(kOpAssociate).u8(subpicture).u8(1).u8(surface).u8(image).rect(src).rect(kWhole).u8(0);
}

ImageProgram &present(ImageProgram &p, uint8_t surface)
{
    return p.op(kOpPutSurface).u8(surface).rect(kWhole).rect(kWhole).u8(0);
}

// A subpicture shown, destroyed, and another made in its place.
std::vector<uint8_t> subpictureLife()
{
    ImageProgram p;
    surfaces(p, kFormatYuv420, 176, 144);
    image(p, kRgba, 64, 32);
    p.op(kOpCreateSubpicture).u8(0);
    p.op(kOpGlobalAlpha).u8(0).u8(128);
    associate(p, 0, 0, 0, {3, 5, 30, 17, kShapeAsRead});
    present(p, 0);
    p.op(kOpDestroySubpicture).u8(0);
    present(p, 0);
    image(p, kBgra, 64, 32);
    p.op(kOpCreateSubpicture).u8(1);
    associate(p, 0, 0, 1);
    present(p, 0);
    p.op(kOpDeassociate).u8(0).u8(1).u8(0);
    p.op(kOpDestroySurface).u8(0);
    return p.bytes();
}

// Planar and packed images put into and read from surfaces, whole and in parts.
std::vector<uint8_t> imageCopies()
{
    ImageProgram p;
    surfaces(p, kFormatYuv420, 64, 48);
    surfaces(p, kFormatYuv422, 64, 48);
    image(p, kI420, 64, 48);
    image(p, kYuy2, 64, 48);
    p.op(kOpMapImage).u8(0).u8(0x80).u8(kMapFill);
    p.op(kOpPutImage).u8(0).u8(0).rect(kWhole).rect(kWhole);
    p.op(kOpGetImage).u8(0).u8(0).rect({2, 2, 30, 20, kShapeAsRead});
    p.op(kOpPutImage).u8(1).u8(1).rect({8, 8, 16, 16, kShapeAsRead}).rect({-4, 40, 16, 16, kShapeAsRead});
    p.op(kOpGetImage).u8(1).u8(1).rect({0, 0, 0, 0, kShapeHuge});
    p.op(kOpMapImage).u8(1).u8(0).u8(kMapRead);
    return p.bytes();
}

// Images derived from surfaces of each format, mapped and written, their surfaces
// destroyed under them.
std::vector<uint8_t> derived()
{
    ImageProgram p;
    surfaces(p, kFormatYuv420, 100, 60);
    surfaces(p, kFormatYuv422, 64, 32);
    surfaces(p, kFormatYuv444, 32, 32);
    surfaces(p, kFormatFourcc + 3, 64, 32);
    for (uint8_t s = 0; s < 4; ++s) {
        p.op(kOpDeriveImage).u8(s);
        p.op(kOpMapImage).u8(s).u8(0x55).u8(kMapFill);
    }
    p.op(kOpDestroySurface).u8(0);
    p.op(kOpMapImage).u8(0).u8(0).u8(kMapRead);
    p.op(kOpDeriveImage).u8(kRefFreed);
    return p.bytes();
}

// A subpicture given an image of another size, and one without a resource of its own.
std::vector<uint8_t> replacedImage()
{
    ImageProgram p;
    surfaces(p, kFormatYuv420, 176, 144);
    image(p, kIA44, 40, 24);
    image(p, kIA44, 16, 8);
    image(p, kI420, 40, 24);
    p.op(kOpCreateSubpicture).u8(0);
    p.op(kOpSetSubpictureImage).u8(0).u8(1);
    associate(p, 0, 0, 0, {0, 0, 30, 17, kShapeAsRead});
    p.op(kOpSetSubpictureImage).u8(0).u8(2);
    associate(p, 0, 0, 2);
    present(p, 0);
    return p.bytes();
}

// A subpicture whose image is destroyed, and another image made in its place.
std::vector<uint8_t> destroyedImage()
{
    ImageProgram p;
    surfaces(p, kFormatYuv420, 176, 144);
    image(p, kBgra, 48, 32);
    p.op(kOpCreateSubpicture).u8(0);
    p.op(kOpDestroyImage).u8(0);
    image(p, kBgra, 48, 32);
    associate(p, 0, 0, 0, {0, 0, 45, 30, kShapeAsRead});
    present(p, 0);
    return p.bytes();
}

// An image whose buffer the application destroyed, then used for a subpicture and copies.
std::vector<uint8_t> destroyedBuffer()
{
    ImageProgram p;
    surfaces(p, kFormatYuv420, 64, 64);
    image(p, kRgba, 32, 32);
    p.op(kOpDestroyImageBuffer).u8(0);
    p.op(kOpCreateSubpicture).u8(0);
    associate(p, 0, 0, 0, {0, 0, 31, 31, kShapeAsRead});
    p.op(kOpPutImage).u8(0).u8(0).rect(kWhole).rect(kWhole);
    p.op(kOpMapImage).u8(0).u8(1).u8(kMapFill);
    present(p, 0);
    return p.bytes();
}

// An indexed subpicture with its palette, shown in screen coordinates.
std::vector<uint8_t> palette()
{
    ImageProgram p;
    surfaces(p, kFormatYuv420, 176, 144);
    image(p, kIA44, 64, 64);
    p.op(kOpSetPalette).u8(0).u8(9);
    p.op(kOpCreateSubpicture).u8(0);
    p.op(kOpChromakey).u8(0).u32(0x10).u32(0xf0).u32(0xff);
    p.op(kOpAssociate).u8(0).u8(1).u8(0).u8(0).rect(kWhole).rect({-8, -8, 400, 300, kShapeAsRead}).u8(
        VA_SUBPICTURE_DESTINATION_IS_SCREEN_COORD);
    present(p, 0);
    return p.bytes();
}

// Identifiers that name nothing, of every kind, handed to every call.
std::vector<uint8_t> bogus()
{
    ImageProgram p;
    surfaces(p, kFormatYuv420, 32, 32);
    image(p, kRgba, 16, 16);
    for (uint8_t ref : {kRefInvalid, kRefZero, kRefOtherKind, uint8_t{0xfe}})
        for (uint8_t op = 0; op < kOpCount; ++op)
            p.op(static_cast<ImageOp>(op)).u8(ref).u8(ref).u8(ref).u8(ref);
    return p.bytes();
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: kqg_va_image_seeds OUT_DIR\n");
        return 2;
    }
    const std::pair<const char *, std::vector<uint8_t>> seeds[] = {
        {"subpicture_life", subpictureLife()}, {"image_copies", imageCopies()},
        {"derived", derived()},                {"replaced_image", replacedImage()},
        {"destroyed_image", destroyedImage()}, {"destroyed_buffer", destroyedBuffer()},
        {"palette", palette()},                {"bogus", bogus()},
    };
    for (const auto &[name, bytes] : seeds) {
        std::ofstream out(std::string(argv[1]) + "/" + name, std::ios::binary);
        out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out)
            return 1;
    }
    std::printf("%zu image programs\n", std::size(seeds));
    return 0;
}
