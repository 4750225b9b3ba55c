// A stand-in for the GPU family's GL driver, as the VA-API driver's GL sharing loads it
// ("libGL.so.1", found by path): glXGetProcAddress gives the share initialiser and nothing
// else; the initialiser fills the interface's query function, which answers the device,
// device information and display information the test handed over
// (kqg_stand_in_gl_set_device). With no device set, the query answers none.
#include <cstring>

namespace {

// The share interface as the GL driver fills it: the query function is its second member.
struct ShareInterface {
    void *reserved0;
    int (*pfnQuery)(void *pQuery);
    void *reserved[3];
};

// The query record: the X display in, the device at 16, the display information at 32 and
// the device information at 56 out.
struct Query {
    void *display;
    unsigned long long reserved0;
    void *pDevice;
    unsigned long long reserved1;
    const void *pDisplayInfo;
    unsigned long long reserved2[2];
    const void *pDeviceInfo;
};

void *device = nullptr;
const void *deviceInfo = nullptr;
unsigned char displayInfo[32];

int query(void *record)
{
    auto *q = static_cast<Query *>(record);
    q->pDevice = device;
    q->pDeviceInfo = deviceInfo;
    q->pDisplayInfo = displayInfo;
    return 0;
}

void initializeShareInterface(void *pInterface, int)
{
    static_cast<ShareInterface *>(pInterface)->pfnQuery = query;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void *glXGetProcAddress(const unsigned char *name)
{
    if (std::strcmp(reinterpret_cast<const char *>(name), "glxInitializeShareInterfaceForVA") == 0)
        return reinterpret_cast<void *>(initializeShareInterface);
    return nullptr;
}

extern "C" __attribute__((visibility("default"))) void kqg_stand_in_gl_set_device(
    void *pDevice, const void *pDeviceInfo, const void *pDisplayInfo)
{
    device = pDevice;
    deviceInfo = pDeviceInfo;
    if (pDisplayInfo)
        std::memcpy(displayInfo, pDisplayInfo, sizeof displayInfo);
}
