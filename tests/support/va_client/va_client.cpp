/*
 * Brings up libva with the built driver for a test and sends buffers and pictures through it.
 * SetUp enters the namespaces, starts the emulated kernel and the X server and then initializes
 * the display; TearDown goes back through these steps, using flags to see how far SetUp came.
 * VaSession makes its configuration, surfaces and context in that order and stops at the first
 * failure. A session must be gone before TearDown terminates its display.
 */
#include "support/va_client/va_client.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <va/va_x11.h>

#include <cstdlib>
#include <string>

#include "support/client_program.h"
#include "support/driver_library.h"

namespace kqgtest {

namespace {

// Runs a load or unload hook of the driver if the process has it loaded: libva keeps its
// drivers for the life of the process, so a driver an earlier test loaded opens the fresh
// kernel's devices as a new load would, and gives them back as its unload would at exit.
void runDriverHook(const char *name)
{
    // RTLD_NOLOAD gives a handle only if the library is already in the process, so this does
    // nothing before the first load.
    void *driver = dlopen(KQG_VA_DRIVER, RTLD_NOW | RTLD_NOLOAD);
    if (!driver)
        return;
    if (auto *hook = reinterpret_cast<void (*)()>(dlsym(driver, name)))
        hook();
    // Gives back the reference that dlopen added above.
    dlclose(driver);
}

// The bytes to copy into a new buffer, none for a buffer the driver fills.
void *contents(const VaBuffer &buffer)
{
    // vaCreateBuffer takes a pointer to non-const data, hence the cast.
    return buffer.bytes.empty() ? nullptr : const_cast<uint8_t *>(buffer.bytes.data());
}

}  // namespace

void VaClientTest::SetUp()
{
    std::string reason;
    if (!XvfbServer::Installed())
        GTEST_SKIP() << "Xvfb is not installed";
    if (EnterDriverNamespaces(mounts_, std::string(KQG_BINARY_DIR) + "/tools/KQEApp.cfg", &reason).empty())
        GTEST_SKIP() << reason;
    EmulatorTest::SetUp();
    // gtest calls TearDown even after a skip or failure here, so this records that the base
    // fixture has something to tear down.
    emulator_ = true;
    runDriverHook("kqg_va_init");
    ASSERT_TRUE(server_.Start({"640x480x24"}, false, &reason)) << reason;
    x11_ = XOpenDisplay(server_.name().c_str());
    ASSERT_NE(x11_, nullptr);
    // libva picks its driver from these variables, so they are set before the display is
    // initialized. The 1 replaces values already in the environment.
    setenv("LIBVA_DRIVER_NAME", "kqg", 1);
    setenv("LIBVA_DRIVERS_PATH", DirectoryOf(KQG_VA_DRIVER).c_str(), 1);
    setenv("LIBVA_MESSAGING_LEVEL", "0", 1);
    display_ = vaGetDisplay(x11_);
    int major = 0, minor = 0;
    ASSERT_EQ(vaInitialize(display_, &major, &minor), VA_STATUS_SUCCESS);
    initialized_ = true;
}

void VaClientTest::TearDown()
{
    // The VA display uses the X connection, so it is terminated first. The unload hook runs while
    // the emulated kernel is still up.
    if (initialized_) {
        EXPECT_EQ(vaTerminate(display_), VA_STATUS_SUCCESS);
        runDriverHook("kqg_va_uninit");
    }
    if (x11_)
        XCloseDisplay(x11_);
    server_.Stop();
    if (emulator_)
        EmulatorTest::TearDown();
}

VaSession::VaSession(VADisplay display, VAProfile profile, VAEntrypoint entrypoint, int width, int height,
                     unsigned surfaces)
    : display_(display), surfaces_(surfaces, VA_INVALID_SURFACE)
{
    VAConfigAttrib format{VAConfigAttribRTFormat, VA_RT_FORMAT_YUV420};
    if (vaCreateConfig(display_, profile, entrypoint, &format, 1, &config_) != VA_STATUS_SUCCESS) {
        // The context is not reached on this path, so ready() reports false.
        config_ = VA_INVALID_ID;
        return;
    }
    if (vaCreateSurfaces(display_, VA_RT_FORMAT_YUV420, static_cast<unsigned>(width), static_cast<unsigned>(height),
                         surfaces_.data(), surfaces, nullptr, 0) != VA_STATUS_SUCCESS) {
        // An empty list tells the destructor that there are no surfaces to destroy.
        surfaces_.clear();
        return;
    }
    if (vaCreateContext(display_, config_, width, height, VA_PROGRESSIVE, surfaces_.data(),
                        static_cast<int>(surfaces_.size()), &context_) != VA_STATUS_SUCCESS)
        context_ = VA_INVALID_ID;
}

VaSession::~VaSession()
{
    // Goes in the reverse order of creation, since the context was made from the configuration and
    // the surfaces.
    for (VABufferID buffer : kept_)
        EXPECT_EQ(vaDestroyBuffer(display_, buffer), VA_STATUS_SUCCESS);
    if (context_ != VA_INVALID_ID) {
        EXPECT_EQ(vaDestroyContext(display_, context_), VA_STATUS_SUCCESS);
    }
    if (!surfaces_.empty()) {
        EXPECT_EQ(vaDestroySurfaces(display_, surfaces_.data(), static_cast<int>(surfaces_.size())),
                  VA_STATUS_SUCCESS);
    }
    if (config_ != VA_INVALID_ID) {
        EXPECT_EQ(vaDestroyConfig(display_, config_), VA_STATUS_SUCCESS);
    }
}

VABufferID VaSession::make(const VaBuffer &buffer)
{
    VABufferID id = VA_INVALID_ID;
    if (vaCreateBuffer(display_, context_, buffer.type, buffer.size, buffer.count, contents(buffer), &id) !=
        VA_STATUS_SUCCESS)
        return VA_INVALID_ID;
    // Only a buffer that was made is kept, and the destructor destroys it.
    kept_.push_back(id);
    return id;
}

VAStatus VaSession::picture(VASurfaceID target, const std::vector<VaBuffer> &buffers)
{
    std::vector<VABufferID> ids;
    VAStatus status = VA_STATUS_SUCCESS;
    for (const VaBuffer &buffer : buffers) {
        VABufferID id = VA_INVALID_ID;
        status = vaCreateBuffer(display_, context_, buffer.type, buffer.size, buffer.count, contents(buffer), &id);
        // The picture is then never begun, but the buffers made so far are still destroyed below.
        if (status != VA_STATUS_SUCCESS)
            break;
        ids.push_back(id);
    }
    if (status == VA_STATUS_SUCCESS)
        status = vaBeginPicture(display_, context_, target);
    if (status == VA_STATUS_SUCCESS) {
        status = vaRenderPicture(display_, context_, ids.data(), static_cast<int>(ids.size()));
        // A picture that was begun is ended even when rendering failed, so that the context is not
        // left inside it. The rendering status wins over this one.
        const VAStatus ended = vaEndPicture(display_, context_);
        if (status == VA_STATUS_SUCCESS)
            status = ended;
    }
    // The context keeps what it needs of them.
    for (VABufferID id : ids)
        vaDestroyBuffer(display_, id);
    return status;
}

}  // namespace kqgtest
