/*
 * Lets user code reach the kernel module: it opens the nodes "/dev/kqg/cardN", making them when
 * they are missing, and turns ioctl requests into plain functions. The functions that search for a
 * device walk the minors through kqgOpenMinor, question each node that opens with kqgGetBusid or
 * kqgGetDisplayInfo, and close those that do not fit. Answers of variable length take two passes,
 * the first for the sizes and the second for the data in buffers allocated in between. The one
 * piece of shared state is the cached page mask; descriptors and buffers handed out belong to the
 * caller.
 */
#include "platform/kqg_keinterface.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// Each request word is written out as the kernel module declares it and checked
// against the ioctl encoding of its direction, number and size.
#define KQG_REQUEST(name, word, dir, nr, size) \
    constexpr unsigned long name = word;       \
    static_assert(name == _IOC(dir, 'd', nr, size), #name)

// Directions are seen from user space: read means the kernel copies data out to the caller, write
// means it copies data in.
constexpr unsigned kRW = _IOC_READ | _IOC_WRITE;
constexpr unsigned kW = _IOC_WRITE;
constexpr unsigned kNone = _IOC_NONE;

// The first word shows the layout: 0xc0106400 is direction 3 (read and write) in the top two bits,
// size 0x10, the letter 'd' (0x64) and number 0x00. Since the size is part of the word, a record
// that grows needs a new word and a new size here together, or the assertion stops the build.
KQG_REQUEST(kReqGetBusid, 0xc0106400, kRW, 0x00, 16);
KQG_REQUEST(kReqGetDisplayInfo, 0xc0206401, kRW, 0x01, 32);
KQG_REQUEST(kReqGetIGAInfo, 0xc0246402, kRW, 0x02, 36);
KQG_REQUEST(kReqCreateCtx, 0xc0046403, kRW, 0x03, 4);
KQG_REQUEST(kReqDestroyCtx, 0xc0046404, kRW, 0x04, 4);
KQG_REQUEST(kReqLock, 0xc0046405, kRW, 0x05, 4);
KQG_REQUEST(kReqUnlock, 0xc0046406, kRW, 0x06, 4);
KQG_REQUEST(kReqClipNotify, 0xc0386407, kRW, 0x07, 56);
KQG_REQUEST(kReqAddDrawable, 0xc0f06408, kRW, 0x08, 240);
KQG_REQUEST(kReqRmDrawable, 0xc0046409, kRW, 0x09, 4);
KQG_REQUEST(kReqGetDrawableSize, 0xc020640a, kRW, 0x0a, 32);
KQG_REQUEST(kReqQueryDisplayCaps, 0xc010640b, kRW, 0x0b, 16);
KQG_REQUEST(kReqQueryOutputCaps, 0xc040640c, kRW, 0x0c, 64);
KQG_REQUEST(kReqModeSet, 0xc098640d, kRW, 0x0d, 152);
KQG_REQUEST(kReqCursorSet, 0xc014640e, kRW, 0x0e, 20);
KQG_REQUEST(kReqGammaSet, 0xc020640f, kRW, 0x0f, 32);
KQG_REQUEST(kReqDpmsSet, 0xc0086410, kRW, 0x10, 8);
KQG_REQUEST(kReqGetModeTiming, 0xc0446411, kRW, 0x11, 68);
// No direction and no size, so the word shrinks to the letter and the number; such requests go out
// through requestNone.
KQG_REQUEST(kReqLeaveVT, 0x6412, kNone, 0x12, 0);
KQG_REQUEST(kReqEnterVT, 0x6413, kNone, 0x13, 0);
KQG_REQUEST(kReqCheckDeviceCombination, 0xc00c6414, kRW, 0x14, 12);
KQG_REQUEST(kReqInit2D, 0x40106415, kW, 0x15, 16);
KQG_REQUEST(kReqWaitChipIdle, 0x6416, kNone, 0x16, 0);
KQG_REQUEST(kReqEscapeCall, 0x40086417, kW, 0x17, 8);
KQG_REQUEST(kReqFlush2DDraw, 0x40086418, kW, 0x18, 8);
KQG_REQUEST(kReqInit2DScreen, 0x40586419, kW, 0x19, 88);
KQG_REQUEST(kReqDeInit2DScreen, 0x4058641a, kW, 0x1a, 88);
KQG_REQUEST(kReqAcquireAperture, 0x4004641b, kW, 0x1b, 4);
KQG_REQUEST(kReqReleaseAperture, 0x4004641c, kW, 0x1c, 4);
KQG_REQUEST(kReqSetPS, 0x4020641d, kW, 0x1d, 32);
KQG_REQUEST(kReqEnumDevice, 0x4008641e, kW, 0x1e, 8);
KQG_REQUEST(kReqCreateAllocation, 0xc038641f, kRW, 0x1f, 56);
KQG_REQUEST(kReqDestroyAllocation, 0x40046420, kW, 0x20, 4);
KQG_REQUEST(kReqLockAllocation, 0xc0186421, kRW, 0x21, 24);
KQG_REQUEST(kReqUnlockAllocation, 0x40086422, kW, 0x22, 8);
KQG_REQUEST(kReqWaitAllocationIdle, 0x40086423, kW, 0x23, 8);
KQG_REQUEST(kReqCreateOverlay, 0xc0206424, kRW, 0x24, 32);
KQG_REQUEST(kReqDestroyOverlay, 0xc0046425, kRW, 0x25, 4);
KQG_REQUEST(kReqUpdateOverlay, 0xc0286426, kRW, 0x26, 40);
KQG_REQUEST(kReqFlipOverlay, 0xc0186427, kRW, 0x27, 24);
// The numbers have gaps: 0x28, 0x2d and 0x2e are not used in this table.
KQG_REQUEST(kReqGetVideoCaps, 0xc0016429, kRW, 0x29, 1);
KQG_REQUEST(kReqGetAddressConfig, 0xc008642a, kRW, 0x2a, 8);
KQG_REQUEST(kReqQueryInfo, 0xc014642b, kRW, 0x2b, 20);
KQG_REQUEST(kReqWaitFunc, 0xc00c642c, kRW, 0x2c, 12);
KQG_REQUEST(kReqAcquireOverlay, 0xc00c642f, kRW, 0x2f, 12);
KQG_REQUEST(kReqReleaseOverlay, 0x40086430, kW, 0x30, 8);
KQG_REQUEST(kReqSetOverlay, 0x403c6431, kW, 0x31, 60);
KQG_REQUEST(kReqOverlayFlip, 0x400c6432, kW, 0x32, 12);
KQG_REQUEST(kReqSetFrc, 0x40186433, kW, 0x33, 24);
KQG_REQUEST(kReqSetCec, 0x40706434, kW, 0x34, 112);
KQG_REQUEST(kReqWaitEvent, 0x400c6435, kW, 0x35, 12);
KQG_REQUEST(kReqSetEDPFalg, 0x40046436, kW, 0x36, 4);
KQG_REQUEST(kReqSetShrink, 0x40046437, kW, 0x37, 4);
KQG_REQUEST(kReqGetShrink, 0x40046438, kW, 0x38, 4);
KQG_REQUEST(kReqSetBootNoisePatchEnd, 0x40046439, kW, 0x39, 4);
KQG_REQUEST(kReqSkipForceCrtOn, 0x643a, kNone, 0x3a, 0);

#undef KQG_REQUEST

constexpr char kDeviceDir[] = "/dev/kqg";
// Goes into the device number of nodes made here, and is what an existing node that fails to open
// is compared with.
constexpr unsigned kDeviceMajor = 227;
// Searches try minors 0 to 254.
constexpr int kMinorCount = 255;
// Not world-writable: any local user could otherwise plant nodes or links in it.
constexpr mode_t kDirMode = 0755;
constexpr mode_t kNodeMode = 0666;
// A bus identifier is a short text; a longer length is not the kernel's answer.
constexpr int32_t kMaxBusidLength = 4096;

// Any non-negative ioctl result becomes 0, so a request whose answer is a positive return value
// could not use this helper. errno is read right after the call, before anything else can change
// it.
int request(int fd, unsigned long word, void *arg)
{
    return ioctl(fd, word, arg) < 0 ? -errno : 0;
}

// For requests that take the number itself as the ioctl argument, not a pointer to it. ioctl is
// variadic, so the value is widened to unsigned long explicitly; a bare 32-bit argument would not
// match the width the kernel side reads.
int requestValue(int fd, unsigned long word, uint32_t value)
{
    return ioctl(fd, word, static_cast<unsigned long>(value)) < 0 ? -errno : 0;
}

int requestNone(int fd, unsigned long word)
{
    return ioctl(fd, word, 0UL) < 0 ? -errno : 0;
}

// Returned by value, so no static buffer is shared between threads. The text lives as long as the
// object that holds it.
struct NodeName {
    char text[64];
};

// The highest minor searched gives "/dev/kqg/card254", 16 characters and the terminator, well
// inside the 64 bytes.
NodeName nodeName(int minor)
{
    NodeName name;
    snprintf(name.text, sizeof(name.text), "%s/card%d", kDeviceDir, minor);
    return name;
}

// Failures to prepare the directory or a node are not checked: without the right to
// make them, the open that follows decides.
void unchecked(int) {}

// An existing directory keeps its owner and mode. For a new one the mode is set again after mkdir,
// because mkdir applies the process umask to the mode it is given.
void ensureDeviceDir()
{
    struct stat st;
    if (stat(kDeviceDir, &st) == 0)
        return;
    unchecked(mkdir(kDeviceDir, kDirMode));
    unchecked(chown(kDeviceDir, 0, 0));
    unchecked(chmod(kDeviceDir, kDirMode));
}

// mknod fails on a path that exists, so whatever stands there is removed first.
void makeNode(const char *path, dev_t device)
{
    unchecked(remove(path));
    unchecked(mknod(path, S_IFCHR | kNodeMode, device));
}

// On failure errno is left for the caller to read at once.
int openNode(const char *path)
{
    return open(path, O_RDWR);
}

// Creates the node when missing, and replaces one that does not open while it is
// ours or carries another device number. A minor that the kernel does not serve
// leaves no node behind.
int openMinorCreating(int minor)
{
    const NodeName name = nodeName(minor);
    const dev_t device = makedev(kDeviceMajor, static_cast<unsigned>(minor));
    ensureDeviceDir();

    struct stat st;
    // Any stat failure counts as missing. st is filled in when made is false, and must not be read
    // otherwise.
    const bool made = stat(name.text, &st) != 0;
    if (made) {
        makeNode(name.text, device);
        // The umask also cuts mknod's mode: 022 would turn 0666 into 0644 and shut other users out
        // of writing.
        unchecked(chmod(name.text, kNodeMode));
    }
    int fd = openNode(name.text);
    if (fd >= 0)
        return fd;
    // The order of the test matters: with made true, st holds nothing and st_rdev is not looked
    // at. An existing node with the right device number is kept and simply opened once more.
    if (made || st.st_rdev != device)
        makeNode(name.text, device);
    fd = openNode(name.text);
    if (fd >= 0)
        return fd;
    // Taken before remove, which may overwrite errno.
    const int error = errno;
    unchecked(remove(name.text));
    return -error;
}

// Both text forms of a bus identifier are reduced to these numbers, so that they can be compared
// member by member.
struct PciLocation {
    unsigned domain, bus, device;
    int function;
    bool operator==(const PciLocation &) const = default;
};

// Accepts the hexadecimal form "pci:0000:0a:00.0" and the decimal form "PCI:10:0:0"; both of these
// give bus 10, device 0, function 0. sscanf matches the prefix by case, which is what separates
// the two. A failed first attempt may have written some members, but the second form sets all
// four; after a false result the contents are not to be used.
bool parsePciLocation(const char *text, PciLocation *location)
{
    if (sscanf(text, "pci:%04x:%02x:%02x.%d", &location->domain, &location->bus,
               &location->device, &location->function) == 4)
        return true;
    int bus, device;
    if (sscanf(text, "PCI:%d:%d:%d", &bus, &device, &location->function) != 3)
        return false;
    // The decimal form names no domain, so it can match devices in domain 0 and no others.
    location->domain = 0;
    location->bus = static_cast<unsigned>(bus);
    location->device = static_cast<unsigned>(device);
    return true;
}

// Equal text is enough, whatever its form. Otherwise a node text that begins with "pci" is
// compared by location, which lets the decimal form find a node that reports the hexadecimal one.
bool busidMatches(const char *nodeText, const char *wanted)
{
    if (strcasecmp(nodeText, wanted) == 0)
        return true;
    if (strncasecmp(nodeText, "pci", 3) != 0)
        return false;
    PciLocation node, want;
    return parsePciLocation(nodeText, &node) && parsePciLocation(wanted, &want) && node == want;
}

// A node that gives no identifier is no match. The descriptor stays open in either case; the
// caller decides whether to keep it.
bool nodeMatchesBusid(int fd, const char *wanted)
{
    char *text = kqgGetBusid(fd);
    if (!text)
        return false;
    const bool match = busidMatches(text, wanted);
    kqgFreeBusid(text);
    return match;
}

// The kernel records carry addresses as 64-bit words whatever the pointer size of the process;
// this and addressWord convert between the two.
void *addressOf(uint64_t address)
{
    return reinterpret_cast<void *>(static_cast<uintptr_t>(address));
}

uint64_t addressWord(const void *pointer)
{
    return reinterpret_cast<uintptr_t>(pointer);
}

// Byte size of one table of the output capabilities; refused when it does not fit
// the kernel's 32-bit sizes.
bool tableBytes(uint32_t count, uint32_t entrySize, uint32_t *bytes)
{
    // The builtin returns true on overflow, hence the negation. A count of 0x10000 with entries of
    // 0x10000 bytes needs 2^32 bytes and is refused.
    return !__builtin_mul_overflow(count, entrySize, bytes);
}

// Blocks that were never allocated are null, which free accepts. The addresses are cleared so that
// a caller who frees the record's buffers after a failure does not free them twice.
void releaseOutputCaps(kqg_output_caps_t *caps)
{
    free(addressOf(caps->table1Address));
    free(addressOf(caps->table2Address));
    free(addressOf(caps->dataAddress));
    caps->table1Address = 0;
    caps->table2Address = 0;
    caps->dataAddress = 0;
}

// Null for a size of 0; sets *failed when memory is short.
uint64_t allocateBlock(uint32_t bytes, bool *failed)
{
    if (bytes == 0)
        return 0;
    void *block = calloc(1, bytes);
    // The flag is set but never cleared here, so one flag can collect the outcome of several
    // allocations.
    if (!block)
        *failed = true;
    return addressWord(block);
}

// Expects the positive errno value, not the negated one that the request helpers return.
bool lockNotYetGranted(int error)
{
    return error == EINTR || error == EAGAIN || error == EBUSY;
}

// 0 stands for not yet computed; a real mask is never 0.
std::atomic<size_t> g_pageMask{0};

// Page size minus one, 0xfff for pages of 4096 bytes. Threads that arrive together may each
// compute it, but they store the same value and nothing else depends on the store, so relaxed
// order is enough.
size_t pageMask()
{
    size_t mask = g_pageMask.load(std::memory_order_relaxed);
    if (mask == 0) {
        mask = static_cast<size_t>(sysconf(_SC_PAGESIZE)) - 1;
        g_pageMask.store(mask, std::memory_order_relaxed);
    }
    return mask;
}

}  // namespace

// Returns the descriptor or a negated errno. With create set, the call may make, replace or remove
// the node; without it the file system is left as it is.
int kqgOpenMinor(int minor, int create)
{
    if (create)
        return openMinorCreating(minor);
    const int fd = openNode(nodeName(minor).text);
    return fd >= 0 ? fd : -errno;
}

// Opens minor 0 as a probe, with create set, so asking may leave a new node behind.
int kqgKernelAvailable(void)
{
    const int fd = kqgOpenMinor(0, 1);
    if (fd < 0)
        return 0;
    close(fd);
    return 1;
}

// Returns the first node whose identifier matches, left open for the caller. A null identifier and
// a search without a match both give 0, unlike kqgOpenByScreen, which gives -1.
int kqgOpen(const char * /*driverName*/, const char *busId)
{
    if (!busId)
        return 0;
    for (int minor = 0; minor < kMinorCount; ++minor) {
        const int fd = kqgOpenMinor(minor, 1);
        if (fd < 0)
            continue;
        if (nodeMatchesBusid(fd, busId))
            return fd;
        close(fd);
    }
    return 0;
}

// The caller sets serverIndex beforehand. The first node that accepts the request is returned
// open, with its answer in info.
int kqgOpenByScreen(int screen, kqg_display_info_t *info)
{
    for (int minor = 0; minor < kMinorCount; ++minor) {
        const int fd = kqgOpenMinor(minor, 1);
        if (fd < 0)
            continue;
        // Set again for each minor, because the kernel may write to the record during a request.
        info->screenIndex = static_cast<uint32_t>(screen);
        if (kqgGetDisplayInfo(fd, info) == 0)
            return fd;
        close(fd);
    }
    return -1;
}

// The same search as kqgOpenByScreen, but the caller gets the minor's number instead of an open
// descriptor. When no node answers, the out fields are left untouched.
int kqgQuerySubDeviceIndex(kqg_subdevice_query_t *query)
{
    for (int minor = 0; minor < kMinorCount; ++minor) {
        const int fd = kqgOpenMinor(minor, 1);
        if (fd < 0)
            continue;
        // A fresh record for each minor keeps one node's answer out of the next request.
        kqg_display_info_t info{};
        info.serverIndex = static_cast<uint32_t>(query->serverIndex);
        info.screenIndex = static_cast<uint32_t>(query->screenIndex);
        const int status = kqgGetDisplayInfo(fd, &info);
        close(fd);
        if (status == 0) {
            query->minor = minor;
            query->subDeviceIndex = 0;
            return 0;
        }
    }
    return -1;
}

// Returns 0 on success, 1 when the node does not open or gives no bus identifier, and 2 when the
// module refuses the request with an error number. The record is cleared first, so both strings
// are empty after a failure.
int kqgEnumDevice(int minor, kqg_enum_device_t *device)
{
    memset(device, 0, sizeof(*device));
    const int fd = kqgOpenMinor(minor, 1);
    if (fd < 0)
        return 1;
    // A refusal that carries no error number still counts as the module's answer.
    errno = 0;
    if (ioctl(fd, kReqEnumDevice, nullptr) < 0 && errno != 0) {
        close(fd);
        return 2;
    }
    char *text = kqgGetBusid(fd);
    if (!text) {
        close(fd);
        return 1;
    }
    // busId has 36 bytes, so an identifier longer than 35 characters is cut, still terminated.
    snprintf(device->busId, sizeof(device->busId), "%s", text);
    snprintf(device->devicePath, sizeof(device->devicePath), "%s/card%d", kDeviceDir, minor);
    kqgFreeBusid(text);
    close(fd);
    return 0;
}

char *kqgGetBusid(int fd)
{
    // The first pass goes out with a zero length and no buffer, and brings back the length.
    kqg_busid_t busid{};
    if (request(fd, kReqGetBusid, &busid) != 0)
        return nullptr;
    const int32_t length = busid.length;
    // Checked before the length is converted to size_t, where a negative value would become a huge
    // allocation.
    if (length < 0 || length > kMaxBusidLength)
        return nullptr;
    // One byte more than the reported length, for the terminator: a length of 16 allocates 17. A
    // length of 0 gives an empty string, not null.
    char *text = static_cast<char *>(calloc(1, static_cast<size_t>(length) + 1));
    if (!text)
        return nullptr;
    busid.textAddress = addressWord(text);
    if (request(fd, kReqGetBusid, &busid) != 0) {
        free(text);
        return nullptr;
    }
    // The buffer holds the first pass's length, whatever the second pass reports.
    text[length] = '\0';
    return text;
}

void kqgFreeBusid(char *busId)
{
    free(busId);
}

int kqgGetBusidByDeviceIndex(char *buffer, int minor)
{
    const int fd = kqgOpenMinor(minor, 1);
    if (fd < 0)
        return -1;
    char *text = kqgGetBusid(fd);
    // The text is in its own allocation, so the node can be closed before it is used.
    close(fd);
    if (!text)
        return -1;
    memcpy(buffer, text, strlen(text));
    kqgFreeBusid(text);
    return 0;
}

// A negative descriptor is refused before *address is touched. The offset goes to mmap as given
// and has to be a multiple of the page size.
int kqgMap(int fd, uint32_t offset, size_t size, void **address)
{
    if (fd < 0)
        return -EINVAL;
    const size_t mask = pageMask();
    // Rounds up to whole pages: with a mask of 4095, a size of 5000 becomes 8192, and 4096 stays
    // 4096.
    const size_t length = (size + mask) & ~mask;
    // On failure *address receives MAP_FAILED, which is not null, so callers must go by the return
    // value.
    void *mapping = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                         static_cast<off_t>(offset));
    *address = mapping;
    return mapping == MAP_FAILED ? -errno : 0;
}

// Takes the same size that was given to kqgMap: munmap covers every page the range touches, so no
// rounding is needed. A failure is the plain -1 with errno set, not a negated errno.
int kqgUnmap(void *address, size_t size)
{
    return munmap(address, size);
}

// Returns close's own result, -1 with errno set on failure.
int kqgClose(int fd)
{
    return close(fd);
}

// Both indices must be set before the call. The search functions above rely on a failure here to
// pass over nodes that do not serve the screen.
int kqgGetDisplayInfo(int fd, kqg_display_info_t *info)
{
    return request(fd, kReqGetDisplayInfo, info);
}

int kqgGetIGAInfo(int fd, void *record)
{
    return request(fd, kReqGetIGAInfo, record);
}

// The kernel writes to a local, so *context changes on success and keeps its value on failure.
int kqgCreateCtx(int fd, uint32_t *context)
{
    uint32_t created = 0;
    const int status = request(fd, kReqCreateCtx, &created);
    if (status == 0)
        *context = created;
    return status;
}

// The context goes by value here, while kqgCreateCtx passes an address, although both requests
// encode 4 bytes.
int kqgDestroyCtx(int fd, uint32_t context)
{
    return requestValue(fd, kReqDestroyCtx, context);
}

// The kernel's lock between processes: asked again at once while it is merely not
// granted yet; a failure that cannot clear ends the wait.
int kqgLock(int fd, uint32_t context)
{
    for (;;) {
        // The status is a negated errno, so its sign is turned back for lockNotYetGranted. An
        // interrupting signal (EINTR) therefore does not end the wait, whereas an error such as
        // EBADF returns at once.
        const int status = requestValue(fd, kReqLock, context);
        if (status == 0 || !lockNotYetGranted(-status))
            return status;
    }
}

int kqgUnlock(int fd, uint32_t context)
{
    return ioctl(fd, kReqUnlock, static_cast<unsigned long>(context));
}

int kqgClipNotify(int fd, void *record)
{
    return request(fd, kReqClipNotify, record);
}

int kqgAddDrawable(int fd, kqg_add_drawable_t *record)
{
    return request(fd, kReqAddDrawable, record);
}

int kqgRmDrawable(int fd, uint32_t drawable)
{
    return requestValue(fd, kReqRmDrawable, drawable);
}

int kqgGetDrawableSize(int fd, kqg_drawable_info_t *info)
{
    return request(fd, kReqGetDrawableSize, info);
}

// The record has no type here, so the compiler cannot check its size: it must hold the 16 bytes
// encoded in the request word. The same holds for the other void pointers below, each with the
// size in its own word.
int kqgQueryDisplayCaps(int fd, void *record)
{
    return request(fd, kReqQueryDisplayCaps, record);
}

// The first pass reports counts and entry sizes, the second fills the buffers. With a first table
// of 0 entries the call ends after one pass and allocates nothing, whatever the other sizes say.
int kqgQueryOutputCaps(int fd, kqg_output_caps_t *caps)
{
    const int status = request(fd, kReqQueryOutputCaps, caps);
    if (status != 0 || caps->table1Count == 0)
        return status;
    uint32_t bytes1 = 0, bytes2 = 0;
    if (!tableBytes(caps->table1Count, caps->table1EntrySize, &bytes1) ||
        !tableBytes(caps->table2Count, caps->table2EntrySize, &bytes2)) {
        // Nothing has been allocated yet, so the record must not carry addresses that a caller
        // might free.
        caps->table1Address = caps->table2Address = caps->dataAddress = 0;
        return -EOVERFLOW;
    }
    bool failed = false;
    caps->table1Address = allocateBlock(bytes1, &failed);
    caps->table2Address = allocateBlock(bytes2, &failed);
    caps->dataAddress = allocateBlock(caps->dataSize, &failed);
    // The second pass is skipped when one block is missing. Blocks are released through the
    // addresses in the record, so those must still be the ones stored just above.
    const int second = failed ? -ENOMEM : request(fd, kReqQueryOutputCaps, caps);
    if (second != 0)
        releaseOutputCaps(caps);
    return second;
}

// The record must hold 152 bytes.
int kqgModeSet(int fd, void *record)
{
    return request(fd, kReqModeSet, record);
}

int kqgCursorSet(int fd, void *record)
{
    return request(fd, kReqCursorSet, record);
}

int kqgGammaSet(int fd, void *record)
{
    return request(fd, kReqGammaSet, record);
}

int kqgDpmsSet(int fd, void *record)
{
    return request(fd, kReqDpmsSet, record);
}

int kqgGetModeTiming(int fd, void *record)
{
    return request(fd, kReqGetModeTiming, record);
}

// Carries no record; the descriptor alone tells the kernel which node is meant.
int kqgLeaveVT(int fd)
{
    return requestNone(fd, kReqLeaveVT);
}

int kqgEnterVT(int fd)
{
    return requestNone(fd, kReqEnterVT);
}

int kqgCheckDeviceCombination(int fd, void *record)
{
    return request(fd, kReqCheckDeviceCombination, record);
}

int kqgInit2D(int fd, void *record)
{
    return request(fd, kReqInit2D, record);
}

int kqgWaitChipIdle(int fd)
{
    return requestNone(fd, kReqWaitChipIdle);
}

// The record's type is merely declared in the header, so the pointer is handed on without a look
// at its members.
int kqgEscapeCall(int fd, __SvcEscapeCallRec *call)
{
    return request(fd, kReqEscapeCall, call);
}

int kqgFlush2DDraw(int fd, void *record)
{
    return request(fd, kReqFlush2DDraw, record);
}

int kqgInit2DScreen(int fd, void *record)
{
    return request(fd, kReqInit2DScreen, record);
}

int kqgDeInit2DScreen(int fd, void *record)
{
    return request(fd, kReqDeInit2DScreen, record);
}

int kqgAcquireAperture(int fd, void *record)
{
    return request(fd, kReqAcquireAperture, record);
}

int kqgReleaseAperture(int fd, void *record)
{
    return request(fd, kReqReleaseAperture, record);
}

int kqgSetPS(int fd, void *record)
{
    return request(fd, kReqSetPS, record);
}

int kqgCreateAllocation(int fd, void *record)
{
    return request(fd, kReqCreateAllocation, record);
}

// Takes the address of a 4-byte record, unlike kqgDestroyCtx, which passes its number by value.
int kqgDestroyAllocation(int fd, void *record)
{
    return request(fd, kReqDestroyAllocation, record);
}

int kqgLockAllocation(int fd, void *record)
{
    return request(fd, kReqLockAllocation, record);
}

int kqgUnlockAllocation(int fd, void *record)
{
    return request(fd, kReqUnlockAllocation, record);
}

int kqgWaitAllocationIdle(int fd, void *record)
{
    return request(fd, kReqWaitAllocationIdle, record);
}

int kqgCreateOverlay(int fd, void *record)
{
    return request(fd, kReqCreateOverlay, record);
}

int kqgDestroyOverlay(int fd, void *record)
{
    return request(fd, kReqDestroyOverlay, record);
}

int kqgUpdateOverlay(int fd, void *record)
{
    return request(fd, kReqUpdateOverlay, record);
}

int kqgFlipOverlay(int fd, void *record)
{
    return request(fd, kReqFlipOverlay, record);
}

// The request word encodes a single byte.
int kqgGetVideoCaps(int fd, void *bytes)
{
    return request(fd, kReqGetVideoCaps, bytes);
}

int kqgGetAddressConfig(int fd, void *record)
{
    return request(fd, kReqGetAddressConfig, record);
}

int kqgQueryInfo(int fd, kqg_query_info_t *info)
{
    return request(fd, kReqQueryInfo, info);
}

int kqgWaitFunc(int fd, void *record)
{
    return request(fd, kReqWaitFunc, record);
}

int kqgAcquireOverlay(int fd, void *record)
{
    return request(fd, kReqAcquireOverlay, record);
}

int kqgReleaseOverlay(int fd, void *record)
{
    return request(fd, kReqReleaseOverlay, record);
}

int kqgSetOverlay(int fd, void *record)
{
    return request(fd, kReqSetOverlay, record);
}

int kqgOverlayFlip(int fd, void *record)
{
    return request(fd, kReqOverlayFlip, record);
}

int kqgSetFrc(int fd, void *record)
{
    return request(fd, kReqSetFrc, record);
}

int kqgSetCec(int fd, void *record)
{
    return request(fd, kReqSetCec, record);
}

// A wait that a signal interrupts comes back as -EINTR and is not repeated here; of these wrappers
// kqgLock alone asks again.
int kqgWaitEvent(int fd, void *record)
{
    return request(fd, kReqWaitEvent, record);
}

// The flag goes by address, so the pointer must refer to a valid 32-bit word during the call.
int kqgSetEDPFalg(int fd, uint32_t *flag)
{
    return request(fd, kReqSetEDPFalg, flag);
}

int kqgSetShrink(int fd, uint32_t *shrink)
{
    return request(fd, kReqSetShrink, shrink);
}

int kqgGetShrink(int fd, uint32_t *shrink)
{
    return request(fd, kReqGetShrink, shrink);
}

// Passed by value, unlike the pointer arguments of the three functions above.
int kqgSetBootNoisePatchEnd(int fd, uint32_t value)
{
    return requestValue(fd, kReqSetBootNoisePatchEnd, value);
}

int kqgSkipForceCrtOn(int fd)
{
    return requestNone(fd, kReqSkipForceCrtOn);
}
