// kqg_probe: loads each driver library given on the command line the way its loader
// does (dlopen), finds the driver's entry points by name and shows what the driver can
// do so far: list the GPU device nodes, load the device table, open the video service
// of the X display named by DISPLAY (one GPU context per engine, with its command buffer
// and lists), create the display's chip device in the front end's memory as the front
// ends do, and tear both down again. Exits non-zero when a library does not load, lacks
// an entry point, finds no device, or cannot open the display's video service or create
// its chip device.
//
// The VDPAU library also creates a VDPAU device on the display through the loader's entry
// point, answers its version and information string through the functions it hands out,
// and destroys the device again.
//
// The VA-API library also opens a display through the entry point current VA-API loaders
// look up, answers its vendor string and profiles through the operation table it fills,
// and terminates the display again.
//
// The chip device joins System V objects of fixed keys that are never removed, so the
// probe first moves into a private IPC namespace; where it may not, it leaves the chip
// device out.
#include <X11/Xlib.h>
#include <dlfcn.h>
#include <va/va_backend.h>
#include <vdpau/vdpau_x11.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "device/ChipDevice.h"
#include "platform/helper/video_service/video_service.h"

namespace {

constexpr int kMinorCount = 255;

struct Driver {
    void *library;
    int (*kernelAvailable)();
    int (*enumDevice)(int, kqg_enum_device_t *);
    int (*openByScreen)(int, kqg_display_info_t *);
    int (*initialization)();
    int (*deInitialization)();
    int (*initService)(__VideoServiceLinuxRec *, const _VIDEO_SERVICE_INIT_ARG *);
    void (*deInitService)(__VideoServiceLinuxRec *);
    unsigned long (*chipDeviceSize)();
    long (*createChipDevice)(_KQG_CHIPDEV_CREATE_INFO *);
};

// Whether the chip device may be created: only in a private IPC namespace.
bool withChipDevice = false;

template <typename Fn>
bool lookup(void *library, const char *name, Fn &fn)
{
    fn = reinterpret_cast<Fn>(dlsym(library, name));
    if (!fn)
        std::printf("  entry point missing: %s\n", name);
    return fn != nullptr;
}

// The kernel-module API has C linkage; the video service, which the front ends call
// from inside the libraries, has C++ linkage and is found by its mangled names.
bool lookupAll(Driver &driver)
{
    bool ok = lookup(driver.library, "kqgKernelAvailable", driver.kernelAvailable);
    ok = lookup(driver.library, "kqgEnumDevice", driver.enumDevice) && ok;
    ok = lookup(driver.library, "kqgOpenByScreen", driver.openByScreen) && ok;
    ok = lookup(driver.library, "_Z27__videoHelperInitializationv", driver.initialization) && ok;
    ok = lookup(driver.library, "_Z29__videoHelperDeInitializationv", driver.deInitialization) &&
         ok;
    ok = lookup(driver.library,
                "_Z24__videoHelperInitServiceP22__VideoServiceLinuxRecPK23_VIDEO_SERVICE_INIT_ARG",
                driver.initService) &&
         ok;
    ok = lookup(driver.library, "_Z26__videoHelperDeInitServiceP22__VideoServiceLinuxRec",
                driver.deInitService) &&
         ok;
    ok = lookup(driver.library, "_ZN10ChipDevice19CalcPrivateDataSizeEv", driver.chipDeviceSize) &&
         ok;
    ok = lookup(driver.library, "_ZN10ChipDevice6CreateEP24_KQG_CHIPDEV_CREATE_INFO",
                driver.createChipDevice) &&
         ok;
    return ok;
}

int listDevices(const Driver &driver)
{
    int found = 0;
    for (int minor = 0; minor < kMinorCount; ++minor) {
        kqg_enum_device_t device;
        int result = driver.enumDevice(minor, &device);
        if (result == 1)
            break;
        if (result == 0) {
            std::printf("  minor %d: %s, bus %s\n", minor, device.devicePath, device.busId);
            ++found;
        }
    }
    return found;
}

void showContexts(const __ServiceRec &service)
{
    for (uint32_t i = 0; i < service.gpuContextCount; ++i) {
        const __SvcGPUContextRec &context = service.gpuContexts[i];
        std::printf("    GPU context %u: %u-dword command buffer, %u allocation and %u patch "
                    "entries\n",
                    i, context.bufferDwords, context.allocationListCapacity,
                    context.patchListCapacity);
    }
}

// The display's kernel description, as the front ends find it: the X server index is
// the display number plus 1.
bool describeDisplay(const Driver &driver, Display *display, kqg_display_info_t &info)
{
    info = kqg_display_info_t{};
    info.serverIndex = static_cast<uint32_t>(std::atoi(DisplayString(display) + 1) + 1);
    int fd = driver.openByScreen(DefaultScreen(display), &info);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

// A front end's device object: the video-service record, then the chip device's memory.
class FrontEndDevice {
public:
    explicit FrontEndDevice(unsigned long chipDeviceSize)
        : memory_((kRecordBytes + chipDeviceSize + 7) / 8, 0)
    {
        record()->pChipDevice = chipDevice();
    }

    __VideoServiceLinuxRec *record()
    {
        return reinterpret_cast<__VideoServiceLinuxRec *>(memory_.data());
    }
    ChipDevice *chipDevice()
    {
        return reinterpret_cast<ChipDevice *>(reinterpret_cast<char *>(memory_.data()) +
                                              kRecordBytes);
    }

private:
    static constexpr size_t kRecordBytes = (sizeof(__VideoServiceLinuxRec) + 15) / 16 * 16;
    std::vector<uint64_t> memory_;
};

// Creates the display's chip device on its opened video service and destroys it again.
bool probeChipDevice(const Driver &driver, FrontEndDevice &device)
{
    __VideoServiceLinuxRec *record = device.record();
    _KQG_CHIPDEV_CREATE_INFO create{};
    create.pciConfig = reinterpret_cast<HWM_PCI_CONFIG_SPACE *>(record->pOSDevice->deviceInfo);
    create.service = record;
    create.deviceMemory = device.chipDevice();
    const long status = driver.createChipDevice(&create);
    if (status < 0) {
        std::printf("    chip device: not created (status 0x%lx)\n", status & 0xffffffffl);
        return false;
    }
    std::printf("    chip device created (%lu bytes with its server)\n", driver.chipDeviceSize());
    device.chipDevice()->DestroyDevice();
    std::printf("    chip device destroyed\n");
    return true;
}

bool openVideoService(const Driver &driver, Display *display)
{
    kqg_display_info_t info;
    if (!describeDisplay(driver, display, info)) {
        std::printf("  no kernel device serves display %s\n", DisplayString(display));
        return false;
    }
    FrontEndDevice device(driver.chipDeviceSize());
    _VIDEO_SERVICE_INIT_ARG arg{};
    arg.display = display;
    arg.pPrivateData = &info;
    arg.PrivateDataSize = sizeof(info);
    arg.screen = DefaultScreen(display);
    if (!driver.initService(device.record(), &arg)) {
        std::printf("  video service of display %s: not opened\n", DisplayString(display));
        return false;
    }
    std::printf("  video service of display %s opened on minor %u\n", DisplayString(display),
                device.record()->service.pDevice->minor);
    showContexts(device.record()->service);
    const bool ok = !withChipDevice || probeChipDevice(driver, device);
    driver.deInitService(device.record());
    std::printf("  video service closed\n");
    return ok;
}

bool probeDriver(const Driver &driver, Display *display)
{
    std::printf("  kernel module available: %s\n", driver.kernelAvailable() ? "yes" : "no");
    int found = listDevices(driver);
    std::printf("  %d device(s)\n", found);
    if (found == 0)
        return false;
    if (!driver.initialization()) {
        std::printf("  device table: not loaded\n");
        return false;
    }
    std::printf("  device table loaded\n");
    bool ok = !display || openVideoService(driver, display);
    driver.deInitialization();
    std::printf("  device table unloaded\n");
    return ok;
}

// The VDPAU front end as its loader reaches it, when the library has one: a device on the
// display through the one entry point the loader looks up by name, the device's functions
// found through it, and the device destroyed again. Runs while the device table that the
// library's load hook built stands.
bool probeVdpauDevice(void *library, Display *display)
{
    auto *createX11 =
        reinterpret_cast<VdpDeviceCreateX11 *>(dlsym(library, "vdp_imp_device_create_x11"));
    if (!createX11 || !display || !withChipDevice)
        return true;
    VdpDevice device = VDP_INVALID_HANDLE;
    VdpGetProcAddress *getProcAddress = nullptr;
    const VdpStatus status = createX11(display, DefaultScreen(display), &device, &getProcAddress);
    if (status != VDP_STATUS_OK) {
        std::printf("  VDPAU device: not created (status %d)\n", status);
        return false;
    }
    void *destroy = nullptr, *version = nullptr, *information = nullptr;
    getProcAddress(device, VDP_FUNC_ID_DEVICE_DESTROY, &destroy);
    getProcAddress(device, VDP_FUNC_ID_GET_API_VERSION, &version);
    getProcAddress(device, VDP_FUNC_ID_GET_INFORMATION_STRING, &information);
    uint32_t apiVersion = 0;
    const char *text = "";
    reinterpret_cast<VdpGetApiVersion *>(version)(&apiVersion);
    reinterpret_cast<VdpGetInformationString *>(information)(&text);
    std::printf("  VDPAU device %u created on display %s: API version %u, \"%s\"\n", device,
                DisplayString(display), apiVersion, text);
    const bool destroyed = reinterpret_cast<VdpDeviceDestroy *>(destroy)(device) == VDP_STATUS_OK;
    std::printf("  VDPAU device %s\n", destroyed ? "destroyed" : "not destroyed");
    return destroyed;
}

// The VA-API front end as its loader reaches it, when the library has one: a driver
// context on the display, initialised through the entry point the loader looks up by
// name, its profiles asked through the operation table it fills, and terminated again.
bool probeVaDisplay(void *library, Display *display)
{
    auto *init = reinterpret_cast<VAStatus (*)(VADriverContextP)>(
        dlsym(library, "__vaDriverInit_1_0"));
    if (!init || !display || !withChipDevice)
        return true;
    VADriverVTable vtable{};
    VADriverContext context{};
    context.vtable = &vtable;
    context.native_dpy = display;
    context.x11_screen = DefaultScreen(display);
    context.display_type = VA_DISPLAY_X11;
    const VAStatus status = init(&context);
    if (status != VA_STATUS_SUCCESS) {
        std::printf("  VA-API display: not initialised (status %d)\n", status);
        return false;
    }
    std::vector<VAProfile> profiles(static_cast<size_t>(context.max_profiles));
    int count = 0;
    vtable.vaQueryConfigProfiles(&context, profiles.data(), &count);
    std::printf("  VA-API display %s initialised: VA-API %d.%d, \"%s\", %d profiles\n",
                DisplayString(display), context.version_major, context.version_minor,
                context.str_vendor, count);
    const bool terminated = vtable.vaTerminate(&context) == VA_STATUS_SUCCESS;
    std::printf("  VA-API display %s\n", terminated ? "terminated" : "not terminated");
    return terminated;
}

bool probe(const char *path, Display *display)
{
    std::printf("%s\n", path);
    Driver driver{};
    driver.library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!driver.library) {
        std::printf("  cannot load: %s\n", dlerror());
        return false;
    }
    bool ok = lookupAll(driver) && probeVdpauDevice(driver.library, display) &&
              probeVaDisplay(driver.library, display) && probeDriver(driver, display);
    dlclose(driver.library);
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s driver-library...\n", argv[0]);
        return 2;
    }
    withChipDevice = unshare(CLONE_NEWIPC) == 0;
    if (!withChipDevice)
        std::printf("no private IPC namespace (%s): the chip device is not created\n",
                    std::strerror(errno));
    Display *display = XOpenDisplay(nullptr);
    if (!display)
        std::printf("no X display: the video service is not opened\n");
    bool ok = true;
    for (int i = 1; i < argc; ++i)
        ok = probe(argv[i], display) && ok;
    if (display)
        XCloseDisplay(display);
    return ok ? 0 : 1;
}
