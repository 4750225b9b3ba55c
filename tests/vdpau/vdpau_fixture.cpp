#include "vdpau_fixture.h"

#include <dlfcn.h>
#include <link.h>

#include "support/ipc_namespace.h"
#include "support/library_exports.h"
#include "vdpau/vdp_object_map.h"

extern "C" {
__attribute__((visibility("default"))) float vo_fps = 0.0f;
}

namespace vdputest {

namespace {

// The library's symbols by name, read once: a C symbol by its plain name, a C++ one by
// its demangled name up to the parameter list.
const std::map<std::string, uint64_t> &librarySymbols()
{
    static const std::map<std::string, uint64_t> symbols = [] {
        std::map<std::string, uint64_t> byName;
        for (const kqgtest::DynamicSymbol &symbol : kqgtest::fileSymbols(KQG_VDPAU_DRIVER)) {
            const std::string name = symbol.demangled.empty()
                                         ? symbol.name
                                         : symbol.demangled.substr(0, symbol.demangled.find('('));
            byName.emplace(name, symbol.value);
        }
        return byName;
    }();
    return symbols;
}

}  // namespace

bool VdpauLibrary::Load(std::string *reason)
{
    handle_ = dlopen(KQG_VDPAU_DRIVER, RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        *reason = dlerror();
        return false;
    }
    link_map *map = nullptr;
    dlinfo(handle_, RTLD_DI_LINKMAP, &map);
    base_ = map->l_addr;
    return true;
}

void VdpauLibrary::Unload()
{
    if (handle_)
        dlclose(handle_);
    handle_ = nullptr;
}

void *VdpauLibrary::Address(const std::string &name) const
{
    auto found = librarySymbols().find(name);
    if (found == librarySymbols().end()) {
        ADD_FAILURE() << "the library defines no " << name;
        return nullptr;
    }
    return reinterpret_cast<void *>(base_ + found->second);
}

void VdpauLibraryTest::SetUp()
{
    EmulatorTest::SetUp();
    std::string reason;
    ASSERT_TRUE(library_.Load(&reason)) << reason;
}

void VdpauLibraryTest::TearDown()
{
    library_.Unload();
    EmulatorTest::TearDown();
}

std::string EnterDriverNamespaces(kqgtest::PrivateMounts &mounts, std::string *reason)
{
    if (!mounts.Enter(reason) || !kqgtest::EnterPrivateIpcNamespace(reason))
        return "";
    mounts.Overlay("/etc/X11");
    mounts.Overlay("/usr/lib64/dri");
    const std::string lib = mounts.Overlay("/usr/lib/dri");
    const std::string built = kqgtest::ReadFile(std::string(KQG_BINARY_DIR) + "/tools/KQEApp.cfg");
    EXPECT_FALSE(built.empty()) << "no profile file was built";
    kqgtest::WriteFile(lib + "/KQEApp.cfg", built);
    return lib;
}

void VdpauDeviceTest::SetUp()
{
    std::string reason;
    lib_ = EnterDriverNamespaces(mounts_, &reason);
    if (lib_.empty())
        GTEST_SKIP() << reason;

    ASSERT_NO_FATAL_FAILURE(VdpauLibraryTest::SetUp());
    ASSERT_TRUE(xServer_.Start({}, &reason)) << reason;
    display_ = XOpenDisplay(xServer_.name().c_str());
    ASSERT_NE(display_, nullptr) << "cannot open " << xServer_.name();
    getProcAddress_ = library_.Get<VdpGetProcAddress>("vdp_imp_get_proc_address");
}

void VdpauDeviceTest::TearDown()
{
    if (IsSkipped())
        return;
    VdpauLibraryTest::TearDown();
    if (display_)
        XCloseDisplay(display_);
    xServer_.Stop();
}

VdpStatus VdpauDeviceTest::createDevice(VdpDevice *device)
{
    auto *create = library_.Get<VdpDeviceCreateX11>("vdp_imp_device_create_x11");
    VdpGetProcAddress *getProcAddress = nullptr;
    const VdpStatus status = create(display_, 0, device, &getProcAddress);
    if (status == VDP_STATUS_OK) {
        EXPECT_EQ(getProcAddress, getProcAddress_);
    }
    return status;
}

void VdpauDeviceTest::destroyDevice(VdpDevice device)
{
    EXPECT_EQ(function<VdpDeviceDestroy>(device, VDP_FUNC_ID_DEVICE_DESTROY)(device),
              VDP_STATUS_OK);
}

VdpDeviceImp *VdpauDeviceTest::deviceImp(VdpDevice device)
{
    return library_.Get<VdpDeviceImp *(VdpDevice)>("vdp_get_device_imp")(device);
}

size_t VdpauDeviceTest::deviceCount()
{
    return (*library_.Get<vdp_object_map *>("device_map"))->objects.size();
}

void VdpauOneDeviceTest::SetUp()
{
    VdpauDeviceTest::SetUp();
    if (!IsSkipped() && !HasFatalFailure()) {
        ASSERT_EQ(createDevice(&device_), VDP_STATUS_OK);
    }
}

void VdpauOneDeviceTest::TearDown()
{
    if (device_)
        destroyDevice(device_);
    VdpauDeviceTest::TearDown();
}

}  // namespace vdputest
