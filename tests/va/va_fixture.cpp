/*
 * Builds the driver's test environment in layers: the emulator and library, then a private
 * namespace and X display, then an initialised driver, then a recording chip device in place of
 * the real one. The layers share ctx_ and vtable_, through which tests call the driver. Teardown
 * starts at the outermost layer: leftovers are destroyed through the double, the real chip device
 * returns, the driver terminates, the display closes and the library is unloaded.
 */
#include "va_fixture.h"

namespace vatest {

void VaLibraryTest::SetUp()
{
    EmulatorTest::SetUp();
    std::string reason;
    ASSERT_TRUE(library_.Load(&reason)) << reason;
}

void VaLibraryTest::TearDown()
{
    library_.Unload();
    EmulatorTest::TearDown();
}

void VaContextTest::SetUp()
{
    std::string reason;
    lib_ = kqgtest::EnterDriverNamespaces(
        mounts_, std::string(KQG_BINARY_DIR) + "/tools/KQEApp.cfg", &reason);
    // Skipping leaves before the library layer is set up, which is why TearDown returns early for
    // a skipped test and derived SetUps check IsSkipped.
    if (lib_.empty())
        GTEST_SKIP() << reason;

    // A fatal assertion inside the base SetUp returns only from there; this wrapper makes it stop
    // this function too.
    ASSERT_NO_FATAL_FAILURE(VaLibraryTest::SetUp());
    ASSERT_TRUE(startXServer(&reason)) << reason;
    // This makes the same choice as startXServer, so xvfbScreens_ must be filled before SetUp runs
    // and left alone in between.
    const std::string &name = xvfbScreens_.empty() ? xServer_.name() : xvfb_.name();
    display_ = XOpenDisplay(name.c_str());
    ASSERT_NE(display_, nullptr) << "cannot open " << name;
    ctx_.vtable = &vtable_;
    ctx_.native_dpy = display_;
    ctx_.x11_screen = 0;
    ctx_.display_type = VA_DISPLAY_X11;
}

bool VaContextTest::startXServer(std::string *reason)
{
    if (xvfbScreens_.empty())
        return xServer_.Start({}, reason);
    return xvfb_.Start(xvfbScreens_, xvfbXinerama_, reason);
}

void VaContextTest::TearDown()
{
    if (IsSkipped())
        return;
    // Before the library goes: the X extensions it asked for (damage reports) keep hooks
    // in the display that closing it calls.
    if (display_)
        XCloseDisplay(display_);
    VaLibraryTest::TearDown();
    xServer_.Stop();
    xvfb_.Stop();
}

VAStatus VaContextTest::initialize(const char *entryPoint)
{
    return library_.Get<VAStatus(VADriverContextP)>(entryPoint)(&ctx_);
}

void VaDisplayTest::SetUp()
{
    VaContextTest::SetUp();
    if (!IsSkipped() && !HasFatalFailure()) {
        configureKernel();
        ASSERT_EQ(initialize(), VA_STATUS_SUCCESS);
    }
}

void VaDisplayTest::TearDown()
{
    // pDriverData starts out null, so a test whose setup failed before initialisation has nothing
    // to terminate.
    if (!IsSkipped() && ctx_.pDriverData) {
        EXPECT_EQ(terminate(), VA_STATUS_SUCCESS);
    }
    VaContextTest::TearDown();
}

void VaDoubleTest::SetUp()
{
    VaDisplayTest::SetUp();
    if (IsSkipped() || HasFatalFailure())
        return;
    // A non-null real_ also records that the double is installed. restoreRealChip clears it, so
    // the call from TearDown does nothing when the test has already made its own.
    real_ = driverData()->m_videoService.pChipDevice;
    driverData()->m_videoService.pChipDevice = &chip_;
    chip_.Watch(&driverData()->m_mutex);
}

void VaDoubleTest::TearDown()
{
    restoreRealChip();
    VaDisplayTest::TearDown();
}

void VaDoubleTest::restoreRealChip()
{
    if (!real_)
        return;
    // Both cleanup steps need the double still in place, and the counts are read only after them,
    // so whatever is open or live by then was left behind by the driver.
    destroyLiveObjects();
    releasePresentation();
    EXPECT_EQ(chip_.openLocks(), 0);
    EXPECT_EQ(chip_.liveResources(), 0u);
    EXPECT_TRUE(chip_.unguardedCalls.empty())
        << chip_.unguardedCalls.size() << " chip-device calls without the driver mutex";
    driverData()->m_videoService.pChipDevice = real_;
    real_ = nullptr;
}

// What presenting made lives in the double: it goes through the double before the real chip
// device is back.
void VaDoubleTest::releasePresentation()
{
    kqg_driver_data *data = driverData();
    // These calls go straight to chip_ instead of through a driver entry point, so the mutex is
    // taken by hand; otherwise the double would report them as unguarded.
    pthread_mutex_lock(&data->m_mutex);
    if (data->m_hOverlay) {
        D3DDDIARG_DESTROYOVERLAY destroy{data->m_hOverlay};
        chip_.DestroyOverlay(&destroy);
        data->m_hOverlay = nullptr;
    }
    if (data->m_outputSurfaces[0].pResource)
        chip_.DestroyResource(data->m_outputSurfaces[0].pResource);
    // Every entry is reset so that no handle made by the double is left for termination to pass to
    // the real chip device.
    for (_KQGOutPutSurface &surface : data->m_outputSurfaces)
        surface = _KQGOutPutSurface{};
    if (data->m_hVideoProcess)
        chip_.DestroyExtensionDevice(data->m_hVideoProcess);
    data->m_hVideoProcess = nullptr;
    pthread_mutex_unlock(&data->m_mutex);
}

// Walks the heap with the library's own iterator functions and copies the identifiers out first,
// so a caller can destroy the objects without disturbing the walk.
std::vector<int> VaDoubleTest::liveIds(object_heap kqg_driver_data::*heap)
{
    auto *first = library_.Get<object_base *(object_heap *, int *)>("object_heap_first");
    auto *next = library_.Get<object_base *(object_heap *, int *)>("object_heap_next");
    std::vector<int> ids;
    int iterator = 0;
    for (object_base *obj = first(&(driverData()->*heap), &iterator); obj;
         obj = next(&(driverData()->*heap), &iterator))
        ids.push_back(obj->id);
    return ids;
}

// Users go before what they use: subpictures before images, contexts before surfaces. Each heap is
// listed only when its turn comes, so a buffer already freed along with its image is not destroyed
// a second time.
void VaDoubleTest::destroyLiveObjects()
{
    for (int id : liveIds(&kqg_driver_data::subpic_heap))
        vtable_.vaDestroySubpicture(&ctx_, static_cast<VASubpictureID>(id));
    for (int id : liveIds(&kqg_driver_data::image_heap))
        vtable_.vaDestroyImage(&ctx_, static_cast<VAImageID>(id));
    for (int id : liveIds(&kqg_driver_data::buffer_heap))
        vtable_.vaDestroyBuffer(&ctx_, static_cast<VABufferID>(id));
    for (int id : liveIds(&kqg_driver_data::context_heap))
        vtable_.vaDestroyContext(&ctx_, static_cast<VAContextID>(id));
    std::vector<VASurfaceID> surfaces;
    for (int id : liveIds(&kqg_driver_data::surface_heap))
        surfaces.push_back(static_cast<VASurfaceID>(id));
    vtable_.vaDestroySurfaces(&ctx_, surfaces.data(), static_cast<int>(surfaces.size()));
}

VAStatus VaDoubleTest::createSurfaces(int width, int height, VASurfaceID *surfaces, int count,
                                      int format)
{
    return vtable_.vaCreateSurfaces(&ctx_, width, height, format, count, surfaces);
}

// Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. After a
// failure the caller still gets an identifier, which is VA_INVALID_ID unless the driver wrote
// another.
VAContextID VaDoubleTest::createContext(int profile, VAEntrypoint entrypoint,
                                        std::vector<VASurfaceID> surfaces, int width, int height)
{
    VAConfigID config = VA_INVALID_ID;
    EXPECT_EQ(vtable_.vaCreateConfig(&ctx_, static_cast<VAProfile>(profile), entrypoint, nullptr,
                                     0, &config),
              VA_STATUS_SUCCESS);
    VAContextID context = VA_INVALID_ID;
    EXPECT_EQ(vtable_.vaCreateContext(&ctx_, config, width, height, VA_PROGRESSIVE, surfaces.data(),
                                      static_cast<int>(surfaces.size()), &context),
              VA_STATUS_SUCCESS);
    return context;
}

VABufferID VaDoubleTest::createBuffer(VAContextID context, int type, unsigned int bytes,
                                      uint8_t fill)
{
    std::vector<uint8_t> data(bytes, fill);
    VABufferID buffer = VA_INVALID_ID;
    EXPECT_EQ(vtable_.vaCreateBuffer(&ctx_, context, static_cast<VABufferType>(type), bytes, 1,
                                     data.data(), &buffer),
              VA_STATUS_SUCCESS);
    return buffer;
}

VAImage VaDoubleTest::createImage(uint32_t fourcc, int width, int height)
{
    VAImageFormat format{};
    // Only the fourcc is set; the remaining format fields reach the driver as zero.
    format.fourcc = fourcc;
    VAImage image{};
    EXPECT_EQ(vtable_.vaCreateImage(&ctx_, &format, width, height, &image), VA_STATUS_SUCCESS)
        << "fourcc " << std::hex << fourcc;
    return image;
}

// The initialiser of saved_ calls name(), which reads display_, so display_ must stay declared
// before saved_. The new string is stored by pointer and not copied, so it must outlive this
// object.
DisplayName::DisplayName(Display *display, const char *name) : display_(display), saved_(*this->name())
{
    *this->name() = const_cast<char *>(name);
}

// Writes into the display, so this object must be destroyed before the display is closed.
DisplayName::~DisplayName()
{
    *name() = saved_;
}

char **DisplayName::name() const
{
    return &reinterpret_cast<_XPrivDisplay>(display_)->display_name;
}

}  // namespace vatest
