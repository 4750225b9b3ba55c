#include "present_fixture.h"

#include <X11/Xutil.h>

#include "emulator/kqg_emu.h"

namespace vatest {

void VaPresentTest::SetUp()
{
    VaDoubleTest::SetUp();
    if (IsSkipped() || HasFatalFailure())
        return;
    windowTable_.emplace(library_.Get<const __XWindowFuncRec *>("__pWindowFuncTbl"));
    windowTable_->AnswerHwDrawable(kHwDrawable);
}

void VaPresentTest::TearDown()
{
    windowTable_.reset();
    VaDoubleTest::TearDown();
}

Window VaPresentTest::newWindow(int x, int y, unsigned width, unsigned height)
{
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    const Window window = XCreateWindow(display_, DefaultRootWindow(display_), x, y, width, height,
                                        0, CopyFromParent, InputOutput, CopyFromParent,
                                        CWOverrideRedirect, &attributes);
    XMapWindow(display_, window);
    XSync(display_, False);
    describeDrawable(x, y, width, height);
    return window;
}

void VaPresentTest::describeDrawable(int x, int y, unsigned width, unsigned height,
                                     uint32_t redirected, uint32_t noOverlay)
{
    const kqg_emu_drawable drawable{0,
                                    static_cast<int16_t>(x),
                                    static_cast<int16_t>(y),
                                    static_cast<int16_t>(x + static_cast<int>(width)),
                                    static_cast<int16_t>(y + static_cast<int>(height)),
                                    redirected,
                                    noOverlay};
    kqg_emu_set_drawable(kHwDrawable, &drawable);
}

VAStatus VaPresentTest::present(VASurfaceID surface, Window window, VARectangle src,
                                VARectangle dst, unsigned flags)
{
    return vtable_.vaPutSurface(&ctx_, surface, reinterpret_cast<void *>(window), src.x, src.y,
                                src.width, src.height, dst.x, dst.y, dst.width, dst.height,
                                nullptr, 0, flags);
}

VASurfaceID VaPresentTest::newSurface(int width, int height)
{
    VASurfaceID id = VA_INVALID_SURFACE;
    EXPECT_EQ(createSurfaces(width, height, &id), VA_STATUS_SUCCESS);
    return id;
}

uint32_t VaPresentTest::pixel(Window window, int x, int y)
{
    XSync(display_, False);
    XImage *image = XGetImage(display_, window, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image)
        return 0xffffffffu;
    const uint32_t value = static_cast<uint32_t>(XGetPixel(image, 0, 0)) & 0xffffff;
    XDestroyImage(image);
    return value;
}

}  // namespace vatest
