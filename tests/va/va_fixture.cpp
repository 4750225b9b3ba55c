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
    if (lib_.empty())
        GTEST_SKIP() << reason;

    ASSERT_NO_FATAL_FAILURE(VaLibraryTest::SetUp());
    ASSERT_TRUE(xServer_.Start({}, &reason)) << reason;
    display_ = XOpenDisplay(xServer_.name().c_str());
    ASSERT_NE(display_, nullptr) << "cannot open " << xServer_.name();
    ctx_.vtable = &vtable_;
    ctx_.native_dpy = display_;
    ctx_.x11_screen = 0;
    ctx_.display_type = VA_DISPLAY_X11;
}

void VaContextTest::TearDown()
{
    if (IsSkipped())
        return;
    VaLibraryTest::TearDown();
    if (display_)
        XCloseDisplay(display_);
    xServer_.Stop();
}

VAStatus VaContextTest::initialize(const char *entryPoint)
{
    return library_.Get<VAStatus(VADriverContextP)>(entryPoint)(&ctx_);
}

void VaDisplayTest::SetUp()
{
    VaContextTest::SetUp();
    if (!IsSkipped() && !HasFatalFailure()) {
        ASSERT_EQ(initialize(), VA_STATUS_SUCCESS);
    }
}

void VaDisplayTest::TearDown()
{
    if (!IsSkipped() && ctx_.pDriverData) {
        EXPECT_EQ(terminate(), VA_STATUS_SUCCESS);
    }
    VaContextTest::TearDown();
}

DisplayName::DisplayName(Display *display, const char *name) : display_(display), saved_(*this->name())
{
    *this->name() = const_cast<char *>(name);
}

DisplayName::~DisplayName()
{
    *name() = saved_;
}

char **DisplayName::name() const
{
    return &reinterpret_cast<_XPrivDisplay>(display_)->display_name;
}

}  // namespace vatest
