// kqg_probe: loads each driver library given on the command line the way its loader
// does (dlopen), finds the kernel-module entry points by name and lists the GPU device
// nodes that the kernel serves. Exits non-zero when a library does not load, lacks an
// entry point, or finds no device.
#include <dlfcn.h>

#include <cstdio>

#include "platform/kqg_keinterface.h"

namespace {

using KernelAvailableFn = int (*)();
using EnumDeviceFn = int (*)(int, kqg_enum_device_t *);

constexpr int kMinorCount = 255;

template <typename Fn>
Fn lookup(void *library, const char *name)
{
    return reinterpret_cast<Fn>(dlsym(library, name));
}

int listDevices(EnumDeviceFn enumDevice)
{
    int found = 0;
    for (int minor = 0; minor < kMinorCount; ++minor) {
        kqg_enum_device_t device;
        int result = enumDevice(minor, &device);
        if (result == 1)
            break;
        if (result == 0) {
            std::printf("  minor %d: %s, bus %s\n", minor, device.devicePath, device.busId);
            ++found;
        }
    }
    return found;
}

bool probe(const char *path)
{
    std::printf("%s\n", path);
    void *library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        std::printf("  cannot load: %s\n", dlerror());
        return false;
    }
    auto kernelAvailable = lookup<KernelAvailableFn>(library, "kqgKernelAvailable");
    auto enumDevice = lookup<EnumDeviceFn>(library, "kqgEnumDevice");
    bool ok = kernelAvailable && enumDevice;
    if (!ok) {
        std::printf("  kernel-module entry points missing\n");
    } else {
        std::printf("  kernel module available: %s\n", kernelAvailable() ? "yes" : "no");
        int found = listDevices(enumDevice);
        std::printf("  %d device(s)\n", found);
        ok = found > 0;
    }
    dlclose(library);
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s driver-library...\n", argv[0]);
        return 2;
    }
    bool ok = true;
    for (int i = 1; i < argc; ++i)
        ok = probe(argv[i]) && ok;
    return ok ? 0 : 1;
}
