// A VA-API application of the tests' own: the real libva opens the built driver library by
// name on an X server of the test's own, over the emulated kernel, in the process's private
// namespaces. A test derives from VaClientTest and finds the display open in display_;
// VaSession makes a configuration, surfaces and a context on it and submits pictures as an
// application does (vaCreateBuffer, vaBeginPicture, vaRenderPicture, vaEndPicture).
//
//   class DecodeTest : public kqgtest::VaClientTest {};
//   kqgtest::VaSession session(display_, VAProfileH264High, VAEntrypointVLD, 352, 288, 17);
//   ASSERT_EQ(session.picture(session.surface(0), {VaBuffer::Of(VAPictureParameterBufferType, pic), ...}),
//             VA_STATUS_SUCCESS);
#pragma once

#include <va/va.h>

#include <cstdint>
#include <vector>

#include "support/emulator_fixture.h"
#include "support/mount_namespace.h"
#include "support/va_client/va_buffer.h"
#include "support/xvfb.h"

namespace kqgtest {

class VaClientTest : public EmulatorTest {
protected:
    void SetUp() override;
    void TearDown() override;

    PrivateMounts mounts_;
    XvfbServer server_;
    Display *x11_ = nullptr;
    VADisplay display_ = nullptr;

private:
    bool emulator_ = false;
    bool initialized_ = false;
};

// A configuration of the profile and entry point, `surfaces` surfaces of the size and a
// context on them; destroyed with the session.
class VaSession {
public:
    VaSession(VADisplay display, VAProfile profile, VAEntrypoint entrypoint, int width, int height,
              unsigned surfaces);
    ~VaSession();
    VaSession(const VaSession &) = delete;
    VaSession &operator=(const VaSession &) = delete;

    // Whether the configuration, the surfaces and the context were made.
    bool ready() const { return context_ != VA_INVALID_ID; }
    VASurfaceID surface(uint32_t i) const { return surfaces_.at(i); }
    const std::vector<VASurfaceID> &surfaces() const { return surfaces_; }
    VAContextID context() const { return context_; }

    // A picture into `target`: the buffers made, rendered in one call and the picture ended;
    // the first status that is not success.
    VAStatus picture(VASurfaceID target, const std::vector<VaBuffer> &buffers);
    // A buffer the context keeps, such as an encoder's coded buffer: made and not rendered.
    VABufferID make(const VaBuffer &buffer);

private:
    VADisplay display_;
    VAConfigID config_ = VA_INVALID_ID;
    VAContextID context_ = VA_INVALID_ID;
    std::vector<VASurfaceID> surfaces_;
    std::vector<VABufferID> kept_;
};

}  // namespace kqgtest
