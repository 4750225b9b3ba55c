/*
 * Implements the VDPAU entry points and the tables through which an application obtains them. Load
 * code prepares the global mutex and the handle maps; after that a typical call checks its
 * pointers, takes the mutex, turns handles into objects through the maps, compares their devices
 * where several meet, and runs a method of the object. Creation enters an object in its map before
 * creating it on the device and backs out on refusal; destruction runs in the opposite direction.
 * Destroying a device first destroys the objects still made on it, so the order among the maps
 * matters there. Creating a video surface also probes the output pointer with a temporary SIGSEGV
 * handler.
 */
#include "vdpau/vdpau_imp.h"

#include <setjmp.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/helper/video_service/video_service.h"
#include "vdpau/VdpBitmapSurfaceImp.h"
#include "vdpau/VdpDecoderImpAVS.h"
#include "vdpau/VdpDecoderImpH264.h"
#include "vdpau/VdpDecoderImpMPEG2.h"
#include "vdpau/VdpDecoderImpMPEG4.h"
#include "vdpau/VdpDecoderImpVC1.h"
#include "vdpau/VdpDecoderImpVP8.h"
#include "vdpau/VdpDeviceImp.h"
#include "vdpau/VdpOutputSurfaceImp.h"
#include "vdpau/VdpPresentationQueueImp.h"
#include "vdpau/VdpVideoMixerImp.h"
#include "vdpau/VdpVideoSurfaceImp.h"
#include "vdpau/vdp_object_map.h"

// Weak, so a strong definition of the same name linked into the binary takes its place without a
// duplicate-symbol error; without one the value starts at 0.
__attribute__((weak)) float vo_fps = 0.0f;
// 1 when the executable's path names one of the browser processes that detectBrowser looks for,
// otherwise 0. It is evaluated again at each successful device creation.
int bFlashPlayer = 0;
// Guards the handle maps and the objects behind them. It is initialised in vdp_imp_init, not
// statically, so nothing may lock it before the load code has run.
pthread_mutex_t global_mutex;

namespace {

constexpr uint32_t kApiVersion = 1;
// Callers receive the address of this literal and not a copy, so they must not free it and may use
// it only while the library stays loaded.
constexpr const char *kInformationString = "RE Zovoveze's implementation of VDPAU";

// The texts of the VDPAU statuses up to 24; the rest are "unknown".
constexpr const char *kErrorStrings[] = {
    "no error",
    "no backend implementation could be loaded",
    "display was preempted, or a fatal error occurred",
    "invalid handle",
    "invalid pointer",
    "invalid/unsupported VdpChromaType value",
    "invalid/unsupported VdpYCbCrFormat value",
    "invalid/unsupported VdpRGBAFormat value",
    "invalid/unsupported VdpIndexedFormat value",
    "invalid/unsupported VdpColorStandard value",
    "invalid/unsupported VdpColorTableFormat value",
    "invalid/unsupported VdpOutputSurfaceRenderBlendFactor value",
    "invalid/unsupported VdpOutputSurfaceRenderBlendEquation value",
    "invalid/unsupported flag value/combination",
    "invalid/unsupported VdpDecoderProfile value",
    "invalid/unsupported VdpVideoMixerFeature value",
    "invalid/unsupported VdpVideoMixerParameter value",
    "invalid/unsupported VdpVideoMixerAttribute value",
    "invalid/unsupported VdpVideoMixerPictureStructure value",
    "invalid/unsupported VdpFuncId value",
    "invalid size",
    "invalid/unsupported value",
    "invalid/unsupported structure version",
    "not enough resources",
    "the set of handles supplied are not all related to the same VdpDevice",
};

// The maps in the order they are created and destroyed.
vdp_object_map **const kMaps[] = {
    &device_map,
    &decoder_map,
    &video_surface_map,
    &output_surface_map,
    &bitmap_surface_map,
    &video_mixer_map,
    &presentation_queue_target_map,
    &presentation_queue_map,
};

// Holds global_mutex for the life of the object.
class GlobalLock {
public:
    // The mutex has default attributes and is not meant to be taken twice by one thread. Helpers
    // that run under it, such as createOnDevice, destroyAndRemove and destroyObjectsOf, therefore
    // leave the locking to their callers.
    GlobalLock() { pthread_mutex_lock(&global_mutex); }
    // In a statement such as "return (imp->*query)(args...)" the call finishes before this
    // destructor runs, so the result is computed with the mutex still held. Early returns release
    // it the same way.
    ~GlobalLock() { pthread_mutex_unlock(&global_mutex); }
    // A copy would unlock the mutex a second time when it went out of scope.
    GlobalLock(const GlobalLock &) = delete;
    GlobalLock &operator=(const GlobalLock &) = delete;
};

// Whether an argument is a null pointer; arguments of other types never are.
template <typename Arg>
bool isNull(Arg arg)
{
    // The branch is chosen at compile time because comparing a number or an enumeration value with
    // nullptr would not compile. This lets queryDevice pass its whole argument list through the
    // test, void pointers included.
    if constexpr (std::is_pointer_v<Arg>)
        return arg == nullptr;
    else
        return false;
}

// Decoders keep their device in m_pDevice, while the other classes use m_device. This overload
// wins for a VdpDecoderImp pointer, but a pointer to a derived decoder class would match the
// template below more closely, so callers pass the base type.
VdpDeviceImp *ownerOf(const VdpDecoderImp *imp)
{
    return imp->m_pDevice;
}

// Serves the classes that keep their device in m_device; the object must not be null, which
// ofDevice ensures by testing the pointer first.
template <typename Imp>
VdpDeviceImp *ownerOf(const Imp *imp)
{
    return imp->m_device;
}

// Whether every object given (null ones are absent and count as of the device) is of the
// device: objects of two devices never work together.
template <typename... Imps>
bool ofDevice(const VdpDeviceImp *device, const Imps *...imps)
{
    // The fold stops at the first object of another device. For example, a mixer render without a
    // background passes null for it, and that null does not spoil the match of the current and
    // destination surfaces.
    return ((!imps || ownerOf(imps) == device) && ...);
}

// The planes of a Y'CbCr format; 0 for a format the surfaces refuse.
uint32_t planeCount(VdpYCbCrFormat format)
{
    // The count tells planesGiven how many pointers of the caller's array to read. NV12 has a luma
    // plane and one interleaved chroma plane, YV12 has three separate planes, and YUYV packs
    // everything into one.
    switch (format) {
    case VDP_YCBCR_FORMAT_NV12:
        return 2;
    case VDP_YCBCR_FORMAT_YV12:
        return 3;
    case VDP_YCBCR_FORMAT_YUYV:
        return 1;
    // With a count of 0 planesGiven reads no plane pointer, so the call gets past the pointer
    // check and the surface class answers for the format.
    default:
        return 0;
    }
}

// Whether a plane array and the first `count` planes in it are given.
template <typename Plane>
bool planesGiven(Plane *const *planes, uint32_t count)
{
    // The array pointer is tested before any entry is read. With NV12 (count 2) the array {Y,
    // null} is refused, while with YUYV (count 1) the second entry is not looked at. A count of 0
    // still requires the array itself, because all_of over an empty range is true.
    return planes && std::all_of(planes, planes + count, [](Plane *plane) { return plane != nullptr; });
}

// Runs a query of the device under the global mutex. Every pointer a query takes is an
// output, so a null one is refused before anything else.
template <typename Query, typename... Args>
VdpStatus queryDevice(VdpDevice device, Query query, Args... args)
{
    // The check needs neither lock nor device, so a null output together with a bad device handle
    // answers VDP_STATUS_INVALID_POINTER and not VDP_STATUS_INVALID_HANDLE.
    if ((isNull(args) || ...))
        return VDP_STATUS_INVALID_POINTER;
    // Held across both the lookup and the query, so another thread cannot destroy the device
    // between the two.
    GlobalLock lock;
    VdpDeviceImp *imp = vdp_get_device_imp(device);
    if (!imp)
        return VDP_STATUS_INVALID_HANDLE;
    // The query is a member function pointer, and its arguments keep the order in which the entry
    // point listed them; the device's own status goes back unchanged.
    return (imp->*query)(args...);
}

// Sets bFlashPlayer from the path of the process's executable; leaves it when the path
// cannot be read.
void detectBrowser()
{
    // Large enough for "/proc/", the decimal process id and "/exe"; snprintf would cut the text
    // off rather than write past the end.
    char link[512];
    std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(getpid()));
    // readlink does not terminate what it writes. The buffer starts zero-filled and at most 511 of
    // its 512 bytes are offered, so the last byte stays zero and strstr finds an end. A longer
    // path is cut at 511 bytes, and a match beyond that point is not seen.
    char path[512] = {};
    if (readlink(link, path, sizeof path - 1) < 0)
        return;
    // The conditional applies to the whole "or", so either substring gives 1. The match covers the
    // full path, directories included, and a path with neither substring sets the flag back to 0.
    bFlashPlayer = std::strstr(path, "plugin-container") || std::strstr(path, "firefox") ? 1 : 0;
}

// The decoder class a profile selects; NONE for a profile without a decoder.
enum class DecoderKind { NONE, MPEG2, H264, VC1, MPEG4, VP8, H264_MVC, AVS };

// Several profiles share a class, and the exact profile is still passed on to that class's Create.
// The KQG_ constants extend the standard VDPAU profiles.
DecoderKind decoderKindOf(VdpDecoderProfile profile)
{
    switch (profile) {
    case VDP_DECODER_PROFILE_MPEG2_SIMPLE:
    case VDP_DECODER_PROFILE_MPEG2_MAIN:
        return DecoderKind::MPEG2;
    case VDP_DECODER_PROFILE_H264_BASELINE:
    case VDP_DECODER_PROFILE_H264_MAIN:
    case VDP_DECODER_PROFILE_H264_HIGH:
        return DecoderKind::H264;
    case VDP_DECODER_PROFILE_VC1_SIMPLE:
    case VDP_DECODER_PROFILE_VC1_MAIN:
    case VDP_DECODER_PROFILE_VC1_ADVANCED:
        return DecoderKind::VC1;
    case VDP_DECODER_PROFILE_MPEG4_PART2_SP:
    case VDP_DECODER_PROFILE_MPEG4_PART2_ASP:
        return DecoderKind::MPEG4;
    case KQG_DECODER_PROFILE_VP8:
        return DecoderKind::VP8;
    case KQG_DECODER_PROFILE_H264_STEREO:
    case KQG_DECODER_PROFILE_H264_MULTIVIEW:
        return DecoderKind::H264_MVC;
    case KQG_DECODER_PROFILE_AVS:
        return DecoderKind::AVS;
    // A profile that is not listed, such as VDP_DECODER_PROFILE_MPEG1, ends here, and
    // vdp_imp_decoder_create then answers VDP_STATUS_INVALID_DECODER_PROFILE.
    default:
        return DecoderKind::NONE;
    }
}

// The pointer probe of video-surface creation: it stores the invalid handle through the
// caller's output pointer and catches the fault when the pointer cannot be written.
// The process's SIGSEGV disposition is the application's: the probe saves it and puts it
// back, passes on every fault that is not its own store, and runs one thread at a time.
std::mutex probeMutex;
// Filled by the sigaction call that installs the probe, read by recvSignal to pass faults on, and
// written back to the process by endProbe. There is one copy for the process, which is one reason
// why probeMutex admits one probe at a time.
struct sigaction applicationAction;
// The kernel thread id of the thread inside the probe, 0 when there is none. It is atomic because
// a signal handler reads it, possibly on another thread that faulted by itself.
std::atomic<pid_t> probingThread{0};
// The address the probe is about to write. It has meaning only while probingThread is not 0.
std::atomic<uintptr_t> probeAddress{0};
// A jump target belongs to the stack of the thread that set it, so each thread has its own.
// recvSignal uses it only after isProbeFault has confirmed that it runs on the probing thread.
thread_local sigjmp_buf env;

// Whether the fault is the probe's store: on the probing thread, at the bytes it writes,
// or reported without an address (the processor gives none for a non-canonical one).
bool isProbeFault(const siginfo_t *info)
{
    // The handler is installed for the whole process, so a fault of another thread can arrive here
    // during a probe. Jumping for it would use an environment that this thread has not set.
    if (probingThread.load() != gettid())
        return false;
    // The unsigned subtraction tests both ends of the range at once. With the pointer at 0x1000
    // and a handle of 4 bytes, a fault at 0x1002 gives 2 and counts; one at 0x0ffc wraps round to
    // a huge number and does not. A null pointer gives 0 - 0 = 0 and counts as well.
    const uintptr_t address = reinterpret_cast<uintptr_t>(info->si_addr);
    return address - probeAddress.load() < sizeof(VdpVideoSurface) ||
           (info->si_code == SI_KERNEL && address == 0);
}

// Either leaves through siglongjmp, back into storeInvalidHandle, or hands the fault to the
// disposition saved in applicationAction. Returning normally makes the processor repeat the
// faulting instruction.
void recvSignal(int signal, siginfo_t *info, void *context)
{
    if (isProbeFault(info))
        siglongjmp(env, 1);
    // Someone else's fault: the application's disposition deals with it.
    if (applicationAction.sa_flags & SA_SIGINFO) {
        // sa_sigaction and sa_handler may share storage, so SA_SIGINFO has to be tested before
        // either of them is read. Only this form of handler takes the fault details and the
        // context.
        applicationAction.sa_sigaction(signal, info, context);
    } else if (applicationAction.sa_handler == SIG_DFL || applicationAction.sa_handler == SIG_IGN) {
        // The faulting instruction runs again and meets the default action.
        sigaction(SIGSEGV, &applicationAction, nullptr);
    } else {
        // An older-style handler receives just the signal number. The probe's handler stays
        // installed during this call, since the probe on the other thread may still be running.
        applicationAction.sa_handler(signal);
    }
}

// Ends the probe on both paths, after a successful store and after a caught fault. The caller must
// still hold probeMutex, because applicationAction is valid only until the next probe overwrites
// it.
void endProbe()
{
    // Cleared before the handler is taken away, so a fault that still reaches recvSignal in
    // between is treated as the application's and not as the probe's.
    probingThread.store(0);
    sigaction(SIGSEGV, &applicationAction, nullptr);
}

// True when the invalid handle could be stored through the pointer. The store is meant
// to fault on a bad pointer, so the sanitizers must not stop it first.
__attribute__((no_sanitize("address", "undefined"))) bool storeInvalidHandle(
    VdpVideoSurface *surface)
{
    // Covers the whole stretch from saving the disposition to restoring it. If two probes
    // overlapped, the second would save recvSignal as the application's handler and later put that
    // back for good.
    std::lock_guard<std::mutex> guard(probeMutex);
    struct sigaction probe = {};
    probe.sa_sigaction = recvSignal;
    // Without SA_SIGINFO the handler would get no siginfo_t, and isProbeFault could not compare
    // addresses.
    probe.sa_flags = SA_SIGINFO;
    sigemptyset(&probe.sa_mask);
    // Installs the probe's handler and saves the previous disposition in one call, so no change
    // made by another thread can fall between reading and replacing it.
    sigaction(SIGSEGV, &probe, &applicationAction);
    // The first pass returns 0 and goes on to the store; after a caught fault execution comes back
    // here with 1. The second argument saves the signal mask too: SIGSEGV is blocked while its
    // handler runs, and leaving by a jump without restoring the mask would keep it blocked on this
    // thread.
    if (sigsetjmp(env, 1) != 0) {
        endProbe();
        return false;
    }
    // The address is published before the thread id. isProbeFault checks the id first, so once it
    // matches, the address belongs to this probe and not to an earlier one.
    probeAddress.store(reinterpret_cast<uintptr_t>(surface));
    probingThread.store(gettid());
    *static_cast<volatile VdpVideoSurface *>(surface) = VDP_INVALID_HANDLE;
    // On this path the caller's variable already holds VDP_INVALID_HANDLE, so a later failure of
    // the creation leaves that value in it.
    endProbe();
    return true;
}

// The counterpart of the calloc and placement new in addObject. The destructor has to be called by
// hand, and the memory must go back through free, since delete would not match the way it was
// obtained.
template <typename Imp>
void freeObject(Imp *imp)
{
    imp->~Imp();
    std::free(imp);
}

// An object of the class, zero-filled, entered in its map; null (with nothing entered)
// when memory or handles are short.
template <typename Imp>
Imp *addObject(vdp_object_map **map, uint32_t *handle)
{
    // The memory is cleared before the constructor runs on it. It comes from calloc, so each way
    // of discarding the object ends in std::free, by way of freeObject.
    void *memory = std::calloc(1, sizeof(Imp));
    if (!memory)
        return nullptr;
    Imp *imp = new (memory) Imp();
    *handle = vdp_object_map_add(map, imp);
    // Entering fails when the handles are used up, when memory is short, or when the map itself
    // could not be created at load. The object is then in no map and this function is still its
    // only owner.
    if (*handle != VDP_INVALID_HANDLE)
        return imp;
    freeObject(imp);
    return nullptr;
}

// The map does not own its objects, so removing the handle and freeing the object are two steps.
// The handle goes first, so the map does not hold a pointer to freed memory.
template <typename Imp>
void removeObject(vdp_object_map **map, uint32_t handle, Imp *imp)
{
    vdp_object_map_remove(map, handle);
    freeObject(imp);
}

// The create pattern once the device (and what else the class needs) resolved, under the
// global mutex: the object entered in its map and created on the device; a refusal takes
// it out and frees it again and answers the class's own status.
template <typename Imp, typename... Args>
VdpStatus createOnDevice(vdp_object_map **map, VdpDeviceImp *deviceImp, uint32_t *created,
                         Args... args)
{
    // A local variable takes the handle first, so a failed creation does not write a handle to the
    // caller's variable.
    uint32_t handle = 0;
    auto *imp = addObject<Imp>(map, &handle);
    if (!imp)
        return VDP_STATUS_ERROR;
    // The object is already in its map while it is being created, but the mutex held by the caller
    // keeps other entry points from finding it half made.
    const VdpStatus status = imp->Create(deviceImp, args...);
    // Destroy is not called here, just the destructor, so a Create that refuses has to give back
    // whatever the destructor does not. The number is spent all the same: if handle 5 is refused,
    // the next object in that map gets 6.
    if (status != VDP_STATUS_OK) {
        removeObject(map, handle, imp);
        return status;
    }
    *created = handle;
    return VDP_STATUS_OK;
}

// The create pattern of an object that needs only its device.
template <typename Imp, typename... Args>
VdpStatus createObject(vdp_object_map **map, VdpDevice device, uint32_t *created, Args... args)
{
    // Taken before the device is looked up and held until the object is finished, so the device
    // cannot be destroyed while something is being created on it.
    GlobalLock lock;
    VdpDeviceImp *deviceImp = vdp_get_device_imp(device);
    if (!deviceImp)
        return VDP_STATUS_INVALID_HANDLE;
    return createOnDevice<Imp>(map, deviceImp, created, args...);
}

// The class's Destroy, whatever it answers, then the handle and the object are gone.
template <typename Imp>
void destroyAndRemove(vdp_object_map **map, uint32_t handle, Imp *imp)
{
    // Destroy comes before the removal because removeObject frees the object. Its status is
    // dropped, so destroying an object with a valid handle cannot fail halfway and leave the
    // handle behind.
    imp->Destroy();
    removeObject(map, handle, imp);
}

// A queue lets go of its target, which goes along when it was the last queue of a target
// whose handle is gone.
void destroyAndRemove(vdp_object_map **map, uint32_t handle, VdpPresentationQueueImp *imp)
{
    // Read before the queue is freed, since the pointer lives inside the queue. As a non-template
    // function this overload is preferred over the general one for a queue pointer, both in
    // destroyObject and in destroyObjectsOf.
    VdpPresentationQueueTargetImp *target = imp->m_target;
    imp->Destroy();
    removeObject(map, handle, imp);
    // Both conditions are needed. With the target's handle still valid the application can make
    // further queues on it, and with a count above 0 another queue still points to it. If its
    // handle is gone and two queues remain, the target outlives the first and is freed with the
    // second.
    if (target->m_bHandleDestroyed && target->m_queueCount == 0)
        freeObject(target);
}

// The destroy pattern.
template <typename Imp>
VdpStatus destroyObject(vdp_object_map **map, Imp *(*lookup)(uint32_t), uint32_t handle)
{
    // A second destroy of the same handle finds nothing and answers VDP_STATUS_INVALID_HANDLE.
    // Handles are not reused, so it cannot hit a newer object by mistake.
    GlobalLock lock;
    Imp *imp = lookup(handle);
    if (!imp)
        return VDP_STATUS_INVALID_HANDLE;
    destroyAndRemove(map, handle, imp);
    return VDP_STATUS_OK;
}

// Runs an operation of the object behind a handle under the global mutex.
template <typename Imp, typename Operation, typename... Args>
VdpStatus callObject(Imp *(*lookup)(uint32_t), uint32_t handle, Operation operation, Args... args)
{
    // The lookup function returns a bare pointer without taking a reference, so the mutex must
    // stay held until the operation has returned.
    GlobalLock lock;
    Imp *imp = lookup(handle);
    if (!imp)
        return VDP_STATUS_INVALID_HANDLE;
    return (imp->*operation)(args...);
}

// A table slot: the entry point, checked against its VDPAU function type.
template <typename VdpFunction>
void *entry(VdpFunction *function)
{
    // The VDPAU type is written out at each use, so an entry point whose parameters differ from it
    // does not compile. Once it is a void pointer, nothing checks the signature any more.
    return reinterpret_cast<void *>(function);
}

}  // namespace

// The position in the table is the VDPAU function id: id 0 is the error string, id 37 is
// VdpDecoderCreate and id 66 is the preemption callback. The null slots keep later entries at
// their ids, so an entry must not be inserted or dropped without keeping the rest in place. Asking
// for an id in a null slot stores null and answers VDP_STATUS_OK.
void *vdpImpFunctionTable[VDP_FUNCTION_TABLE_SIZE] = {
    entry<VdpGetErrorString>(vdp_imp_get_error_string),
    entry<VdpGetProcAddress>(vdp_imp_get_proc_address),
    entry<VdpGetApiVersion>(vdp_imp_get_api_version),
    nullptr,
    entry<VdpGetInformationString>(vdp_imp_get_information_string),
    entry<VdpDeviceDestroy>(vdp_imp_device_destroy),
    entry<VdpGenerateCSCMatrix>(vdp_imp_generate_CSC_matrix),
    entry<VdpVideoSurfaceQueryCapabilities>(vdp_imp_video_surface_query_capabilities),
    entry<VdpVideoSurfaceQueryGetPutBitsYCbCrCapabilities>(
        vdp_imp_video_surface_query_get_put_bits_YCbCr_capabilities),
    entry<VdpVideoSurfaceCreate>(vdp_imp_video_surface_create),
    entry<VdpVideoSurfaceDestroy>(vdp_imp_video_surface_destroy),
    entry<VdpVideoSurfaceGetParameters>(vdp_imp_video_surface_get_parameters),
    entry<VdpVideoSurfaceGetBitsYCbCr>(vdp_imp_video_surface_get_bits_YCbCr),
    entry<VdpVideoSurfacePutBitsYCbCr>(vdp_imp_video_surface_put_bits_YCbCr),
    entry<VdpOutputSurfaceQueryCapabilities>(vdp_imp_output_surface_query_capabilities),
    entry<VdpOutputSurfaceQueryGetPutBitsNativeCapabilities>(
        vdp_imp_output_surface_query_get_put_bits_native_capabilities),
    entry<VdpOutputSurfaceQueryPutBitsIndexedCapabilities>(
        vdp_imp_output_surface_query_put_bits_indexed_capabilities),
    entry<VdpOutputSurfaceQueryPutBitsYCbCrCapabilities>(
        vdp_imp_output_surface_query_put_bits_YCbCr_capabilities),
    entry<VdpOutputSurfaceCreate>(vdp_imp_output_surface_create),
    entry<VdpOutputSurfaceDestroy>(vdp_imp_output_surface_destroy),
    entry<VdpOutputSurfaceGetParameters>(vdp_imp_output_surface_get_parameters),
    entry<VdpOutputSurfaceGetBitsNative>(vdp_imp_output_surface_get_bits_native),
    entry<VdpOutputSurfacePutBitsNative>(vdp_imp_output_surface_put_bits_native),
    entry<VdpOutputSurfacePutBitsIndexed>(vdp_imp_output_surface_put_bits_indexed),
    entry<VdpOutputSurfacePutBitsYCbCr>(vdp_imp_output_surface_put_bits_YCbCr),
    entry<VdpBitmapSurfaceQueryCapabilities>(vdp_imp_bitmap_surface_query_capabilities),
    entry<VdpBitmapSurfaceCreate>(vdp_imp_bitmap_surface_create),
    entry<VdpBitmapSurfaceDestroy>(vdp_imp_bitmap_surface_destroy),
    entry<VdpBitmapSurfaceGetParameters>(vdp_imp_bitmap_surface_get_parameters),
    entry<VdpBitmapSurfacePutBitsNative>(vdp_imp_bitmap_surface_put_bits_native),
    nullptr,
    nullptr,
    nullptr,
    entry<VdpOutputSurfaceRenderOutputSurface>(vdp_imp_output_surface_render_output_surface),
    entry<VdpOutputSurfaceRenderBitmapSurface>(vdp_imp_output_surface_render_bitmap_surface),
    nullptr,
    entry<VdpDecoderQueryCapabilities>(vdp_imp_decoder_query_capabilities),
    entry<VdpDecoderCreate>(vdp_imp_decoder_create),
    entry<VdpDecoderDestroy>(vdp_imp_decoder_destroy),
    entry<VdpDecoderGetParameters>(vdp_imp_decoder_get_parameters),
    entry<VdpDecoderRender>(vdp_imp_decoder_render),
    entry<VdpVideoMixerQueryFeatureSupport>(vdp_imp_video_surface_query_feature_support),
    entry<VdpVideoMixerQueryParameterSupport>(vdp_imp_video_surface_query_parameter_support),
    entry<VdpVideoMixerQueryAttributeSupport>(vdp_imp_video_surface_query_attribute_support),
    entry<VdpVideoMixerQueryParameterValueRange>(
        vdp_imp_video_surface_query_parameter_value_range),
    entry<VdpVideoMixerQueryAttributeValueRange>(
        vdp_imp_video_surface_query_attribute_value_range),
    entry<VdpVideoMixerCreate>(vdp_imp_video_mixer_create),
    entry<VdpVideoMixerSetFeatureEnables>(vdp_imp_video_mixer_set_feature_enables),
    entry<VdpVideoMixerSetAttributeValues>(vdp_imp_video_mixer_set_attribute),
    entry<VdpVideoMixerGetFeatureSupport>(vdp_imp_video_mixer_get_features_support),
    entry<VdpVideoMixerGetFeatureEnables>(vdp_imp_video_mixer_get_feature_enables),
    entry<VdpVideoMixerGetParameterValues>(vdp_imp_video_mixer_get_parameter_values),
    entry<VdpVideoMixerGetAttributeValues>(vdp_imp_video_mixer_get_attribute_values),
    entry<VdpVideoMixerDestroy>(vdp_imp_video_mixer_destroy),
    entry<VdpVideoMixerRender>(vdp_imp_video_mixer_render),
    entry<VdpPresentationQueueTargetDestroy>(vdp_imp_presentation_queue_target_destroy),
    entry<VdpPresentationQueueCreate>(vdp_imp_presentation_queue_create),
    entry<VdpPresentationQueueDestroy>(vdp_imp_presentation_queue_destroy),
    entry<VdpPresentationQueueSetBackgroundColor>(
        vdp_imp_presentation_queue_set_background_color),
    entry<VdpPresentationQueueGetBackgroundColor>(
        vdp_imp_presentation_queue_get_background_color),
    nullptr,
    nullptr,
    entry<VdpPresentationQueueGetTime>(vdp_imp_presentation_queue_get_time),
    entry<VdpPresentationQueueDisplay>(vdp_imp_presentation_queue_display),
    entry<VdpPresentationQueueBlockUntilSurfaceIdle>(
        vdp_imp_presentation_queue_block_until_surface_idle),
    entry<VdpPresentationQueueQuerySurfaceStatus>(
        vdp_imp_presentation_queue_query_surface_status),
    entry<VdpPreemptionCallbackRegister>(vdp_imp_preemption_callback_register),
};

// The X11 target creation has an id in the range for window systems, far above the ids of the main
// table, so it has a table of its own that vdp_imp_get_proc_address tests by name.
void *vdpImpX11FunctionTable[1] = {
    entry<VdpPresentationQueueTargetCreateX11>(vdp_imp_presentation_queue_target_create_x11),
};

// Takes a printf format with matching arguments. The prefix and the message are written separately
// and no line end is added, so the format has to bring its own.
void vdp_error_message(const char *format, ...)
{
    std::fputs("VDPAU: ", stderr);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

// Runs when the library is loaded, before the application can call an entry point. The status of
// each map creation is not looked at: a map that could not be made stays null, and creating an
// object of its kind then answers VDP_STATUS_ERROR.
__attribute__((constructor)) void vdp_imp_init()
{
    pthread_mutex_init(&global_mutex, nullptr);
    for (vdp_object_map **map : kMaps)
        vdp_object_map_create(map);
    __videoHelperInitialization();
}

// Runs when the library is unloaded or the process exits normally. Destroying a map frees its
// records and not the objects, so objects the application left behind are not destroyed here. No
// entry point may be called from this moment on.
__attribute__((destructor)) void vdp_imp_uninit()
{
    pthread_mutex_destroy(&global_mutex);
    for (vdp_object_map **map : kMaps)
        vdp_object_map_destroy(map);
    __videoHelperDeInitialization();
}

// ---------------------------------------------------------------------------------------
// The device

VdpStatus vdp_imp_device_create_x11(Display *display, int screen, VdpDevice *device,
                                    VdpGetProcAddress **get_proc_address)
{
    if (!display || !device || !get_proc_address)
        return VDP_STATUS_INVALID_POINTER;
    GlobalLock lock;
    // The size comes from the class itself, not from sizeof, and no constructor is run: Create
    // starts from zero-filled memory. That is why the device does not go through addObject, and
    // why it is later released with a plain free and no destructor call.
    void *memory = std::calloc(1, VdpDeviceImp::CalcDeviceSize());
    if (!memory)
        return VDP_STATUS_ERROR;
    const uint32_t handle = vdp_object_map_add(&device_map, memory);
    if (handle == VDP_INVALID_HANDLE) {
        std::free(memory);
        return VDP_STATUS_ERROR;
    }
    // Any refusal is reported as VDP_STATUS_ERROR, whatever Create answered. The two output
    // variables are written only after this point, so they keep their old contents when the
    // creation fails.
    if (static_cast<VdpDeviceImp *>(memory)->Create(display, screen) != VDP_STATUS_OK) {
        vdp_object_map_remove(&device_map, handle);
        std::free(memory);
        return VDP_STATUS_ERROR;
    }
    *device = handle;
    *get_proc_address = vdp_imp_get_proc_address;
    detectBrowser();
    return VDP_STATUS_OK;
}

VdpStatus vdp_imp_get_proc_address(VdpDevice device, VdpFuncId function_id,
                                   void **function_pointer)
{
    if (!function_pointer)
        return VDP_STATUS_INVALID_POINTER;
    GlobalLock lock;
    // The device is only checked for being alive; the pointers handed out are the same for each
    // device.
    if (!vdp_get_device_imp(device))
        return VDP_STATUS_INVALID_HANDLE;
    // The bound is the table's declared size, so slots without an initialiser count as null slots
    // too.
    if (function_id < std::size(vdpImpFunctionTable)) {
        *function_pointer = vdpImpFunctionTable[function_id];
        return VDP_STATUS_OK;
    }
    if (function_id == VDP_FUNC_ID_PRESENTATION_QUEUE_TARGET_CREATE_X11) {
        *function_pointer = vdpImpX11FunctionTable[0];
        return VDP_STATUS_OK;
    }
    return VDP_STATUS_INVALID_FUNC_ID;
}

const char *vdp_imp_get_error_string(VdpStatus status)
{
    // A caller may pass any number: it is read as one, never through the enumeration,
    // whose range ends past its last status.
    static_assert(sizeof(status) == sizeof(uint32_t));
    uint32_t index;
    std::memcpy(&index, &status, sizeof(index));
    // The table has 25 texts, for 0 to 24. Status 24 gives the text about different devices, while
    // VDP_STATUS_ERROR, which is 25, and any larger number give "unknown". The index is unsigned,
    // so a negative number also falls outside.
    return index < std::size(kErrorStrings) ? kErrorStrings[index] : "unknown";
}

VdpStatus vdp_imp_get_api_version(uint32_t *api_version)
{
    if (!api_version)
        return VDP_STATUS_INVALID_POINTER;
    *api_version = kApiVersion;
    return VDP_STATUS_OK;
}

VdpStatus vdp_imp_get_information_string(const char **information_string)
{
    if (!information_string)
        return VDP_STATUS_INVALID_POINTER;
    *information_string = kInformationString;
    return VDP_STATUS_OK;
}

namespace {

// Destroys the objects of one map that were made on the device.
template <typename Imp>
void destroyObjectsOf(vdp_object_map **map, VdpDeviceImp *device)
{
    // The map is null when it could not be created at load; no object of that kind can then exist.
    if (!*map)
        return;
    // The objects are collected first because destroyAndRemove erases entries of the very map that
    // the loop walks, and erasing the current entry would invalidate the iterator.
    std::vector<std::pair<uint32_t, Imp *>> owned;
    for (const auto &[handle, object] : (*map)->objects) {
        Imp *imp = static_cast<Imp *>(object);
        if (ownerOf(imp) == device)
            owned.emplace_back(handle, imp);
    }
    // The call resolves to the queue's own overload when Imp is VdpPresentationQueueImp, so a
    // target whose handle is already gone is freed along with its last queue.
    for (const auto &[handle, imp] : owned)
        destroyAndRemove(map, handle, imp);
}

}  // namespace

// Frees the device together with the decoders, mixers, queues, targets and surfaces made on it,
// under one hold of the mutex, so other threads see either the whole set or none of it.
VdpStatus vdp_imp_device_destroy(VdpDevice device)
{
    GlobalLock lock;
    VdpDeviceImp *imp = vdp_get_device_imp(device);
    if (!imp)
        return VDP_STATUS_INVALID_HANDLE;
    // What the application left on the device goes with it, users before what they use:
    // the handles then answer VDP_STATUS_INVALID_HANDLE instead of reaching a freed device.
    destroyObjectsOf<VdpDecoderImp>(&decoder_map, imp);
    destroyObjectsOf<VdpVideoMixerImp>(&video_mixer_map, imp);
    // Queues go before targets. Destroying a queue reads its target, and the general
    // destroyAndRemove frees a target without looking at m_queueCount, so the reverse order would
    // leave queues pointing to freed memory.
    destroyObjectsOf<VdpPresentationQueueImp>(&presentation_queue_map, imp);
    destroyObjectsOf<VdpPresentationQueueTargetImp>(&presentation_queue_target_map, imp);
    destroyObjectsOf<VdpBitmapSurfaceImp>(&bitmap_surface_map, imp);
    destroyObjectsOf<VdpOutputSurfaceImp>(&output_surface_map, imp);
    destroyObjectsOf<VdpVideoSurfaceImp>(&video_surface_map, imp);
    // Called after the objects are gone, because their own Destroy may still need the device. The
    // memory was allocated without a constructor, so no destructor is run before the free.
    imp->Destroy();
    vdp_object_map_remove(&device_map, device);
    std::free(imp);
    return VDP_STATUS_OK;
}

VdpStatus vdp_imp_preemption_callback_register(VdpDevice, VdpPreemptionCallback, void *)
{
    return VDP_STATUS_OK;
}

// ---------------------------------------------------------------------------------------
// Device queries

VdpStatus vdp_imp_video_surface_query_capabilities(VdpDevice device, VdpChromaType chroma_type,
                                                   VdpBool *is_supported, uint32_t *max_width,
                                                   uint32_t *max_height)
{
    // The chroma type passes the null test as a non-pointer; the three pointers behind it are the
    // ones queryDevice can refuse.
    return queryDevice(device, &VdpDeviceImp::QueryVideoSurfaceCapabilities, chroma_type,
                       is_supported, max_width, max_height);
}

VdpStatus vdp_imp_video_surface_query_get_put_bits_YCbCr_capabilities(VdpDevice device,
                                                                      VdpChromaType chroma_type,
                                                                      VdpYCbCrFormat format,
                                                                      VdpBool *is_supported)
{
    return queryDevice(device, &VdpDeviceImp::QueryVideoSurfaceGetPutBitsYCbCrCapabilities,
                       chroma_type, format, is_supported);
}

VdpStatus vdp_imp_output_surface_query_capabilities(VdpDevice device, VdpRGBAFormat format,
                                                    VdpBool *is_supported, uint32_t *max_width,
                                                    uint32_t *max_height)
{
    return queryDevice(device, &VdpDeviceImp::QueryOutputSurfaceCapabilities, format,
                       is_supported, max_width, max_height);
}

VdpStatus vdp_imp_output_surface_query_get_put_bits_native_capabilities(VdpDevice device,
                                                                        VdpRGBAFormat format,
                                                                        VdpBool *is_supported)
{
    return queryDevice(device, &VdpDeviceImp::QueryOutputSurfaceGetPutBitsNativeCapabilities,
                       format, is_supported);
}

VdpStatus vdp_imp_output_surface_query_put_bits_indexed_capabilities(
    VdpDevice device, VdpRGBAFormat format, VdpIndexedFormat indexed_format,
    VdpColorTableFormat color_table_format, VdpBool *is_supported)
{
    return queryDevice(device, &VdpDeviceImp::QueryOutputSurfacePutBitsIndexedCapabilities,
                       format, indexed_format, color_table_format, is_supported);
}

VdpStatus vdp_imp_output_surface_query_put_bits_YCbCr_capabilities(VdpDevice device,
                                                                   VdpRGBAFormat format,
                                                                   VdpYCbCrFormat ycbcr_format,
                                                                   VdpBool *is_supported)
{
    return queryDevice(device, &VdpDeviceImp::QueryOutputSurfacePutBitsYCbCrCapabilities,
                       format, ycbcr_format, is_supported);
}

VdpStatus vdp_imp_bitmap_surface_query_capabilities(VdpDevice device, VdpRGBAFormat format,
                                                    VdpBool *is_supported, uint32_t *max_width,
                                                    uint32_t *max_height)
{
    return queryDevice(device, &VdpDeviceImp::QueryBitmapSurfaceCapabilities, format,
                       is_supported, max_width, max_height);
}

VdpStatus vdp_imp_decoder_query_capabilities(VdpDevice device, VdpDecoderProfile profile,
                                             VdpBool *is_supported, uint32_t *max_level,
                                             uint32_t *max_macroblocks, uint32_t *max_width,
                                             uint32_t *max_height)
{
    return queryDevice(device, &VdpDeviceImp::QueryDecoderCapabilities, profile, is_supported,
                       max_level, max_macroblocks, max_width, max_height);
}

// Despite its name it asks about a feature of the video mixer: it sits in the
// VdpVideoMixerQueryFeatureSupport slot of the table. The next four functions are likewise mixer
// queries.
VdpStatus vdp_imp_video_surface_query_feature_support(VdpDevice device,
                                                      VdpVideoMixerFeature feature,
                                                      VdpBool *is_supported)
{
    return queryDevice(device, &VdpDeviceImp::QueryVideoMixerFeatureSupport, feature,
                       is_supported);
}

VdpStatus vdp_imp_video_surface_query_parameter_support(VdpDevice device,
                                                        VdpVideoMixerParameter parameter,
                                                        VdpBool *is_supported)
{
    return queryDevice(device, &VdpDeviceImp::QueryVideoMixerParameterSupport, parameter,
                       is_supported);
}

VdpStatus vdp_imp_video_surface_query_attribute_support(VdpDevice device,
                                                        VdpVideoMixerAttribute attribute,
                                                        VdpBool *is_supported)
{
    return queryDevice(device, &VdpDeviceImp::QueryVideoMixerAttributeSupport, attribute,
                       is_supported);
}

// The two results are untyped because their type depends on the parameter asked about; the caller
// must supply variables of the matching type. Both are required, since queryDevice treats a void
// pointer like any other output.
VdpStatus vdp_imp_video_surface_query_parameter_value_range(VdpDevice device,
                                                            VdpVideoMixerParameter parameter,
                                                            void *min_value, void *max_value)
{
    return queryDevice(device, &VdpDeviceImp::QueryVideoMixerParameterValueRange, parameter,
                       min_value, max_value);
}

VdpStatus vdp_imp_video_surface_query_attribute_value_range(VdpDevice device,
                                                            VdpVideoMixerAttribute attribute,
                                                            void *min_value, void *max_value)
{
    return queryDevice(device, &VdpDeviceImp::QueryVideoMixerAttributeValueRange, attribute,
                       min_value, max_value);
}

// ---------------------------------------------------------------------------------------
// Video surfaces

VdpStatus vdp_imp_video_surface_create(VdpDevice device, VdpChromaType chroma_type,
                                       uint32_t width, uint32_t height, VdpVideoSurface *surface)
{
    // Done before the global mutex is taken, so a fault on the caller's pointer does not occur
    // while the library is locked. A null pointer is caught by the same probe, and a creation that
    // fails afterwards leaves VDP_INVALID_HANDLE in the variable.
    if (!storeInvalidHandle(surface))
        return VDP_STATUS_INVALID_POINTER;
    return createObject<VdpVideoSurfaceImp>(&video_surface_map, device, surface, chroma_type,
                                            width, height);
}

VdpStatus vdp_imp_video_surface_destroy(VdpVideoSurface surface)
{
    return destroyObject(&video_surface_map, vdp_get_video_surface_imp, surface);
}

VdpStatus vdp_imp_video_surface_get_parameters(VdpVideoSurface surface,
                                               VdpChromaType *chroma_type, uint32_t *width,
                                               uint32_t *height)
{
    // The pointers are checked before the handle is looked up, so a call that is wrong in both
    // ways answers VDP_STATUS_INVALID_POINTER.
    if (!chroma_type || !width || !height)
        return VDP_STATUS_INVALID_POINTER;
    return callObject(vdp_get_video_surface_imp, surface, &VdpVideoSurfaceImp::GetParameters,
                      chroma_type, width, height);
}

VdpStatus vdp_imp_video_surface_get_bits_YCbCr(VdpVideoSurface surface,
                                               VdpYCbCrFormat destination_ycbcr_format,
                                               void *const *destination_data,
                                               const uint32_t *destination_pitches)
{
    // The number of plane pointers required follows from the format. Of the pitches only the array
    // itself is checked, not its values.
    if (!planesGiven(destination_data, planeCount(destination_ycbcr_format)) ||
        !destination_pitches)
        return VDP_STATUS_INVALID_POINTER;
    return callObject(vdp_get_video_surface_imp, surface, &VdpVideoSurfaceImp::GetBitsYCbCr,
                      destination_ycbcr_format, destination_data, destination_pitches);
}

VdpStatus vdp_imp_video_surface_put_bits_YCbCr(VdpVideoSurface surface,
                                               VdpYCbCrFormat source_ycbcr_format,
                                               const void *const *source_data,
                                               const uint32_t *source_pitches)
{
    if (!planesGiven(source_data, planeCount(source_ycbcr_format)) || !source_pitches)
        return VDP_STATUS_INVALID_POINTER;
    return callObject(vdp_get_video_surface_imp, surface, &VdpVideoSurfaceImp::PutBitsYCbCr,
                      source_ycbcr_format, source_data, source_pitches);
}

// ---------------------------------------------------------------------------------------
// Output and bitmap surfaces

VdpStatus vdp_imp_output_surface_create(VdpDevice device, VdpRGBAFormat rgba_format,
                                        uint32_t width, uint32_t height,
                                        VdpOutputSurface *surface)
{
    // Here the pointer is only compared with null; the writing probe is used for video surfaces
    // alone. On failure the caller's variable keeps its old value.
    if (!surface)
        return VDP_STATUS_INVALID_POINTER;
    return createObject<VdpOutputSurfaceImp>(&output_surface_map, device, surface, rgba_format,
                                             width, height);
}

VdpStatus vdp_imp_output_surface_destroy(VdpOutputSurface surface)
{
    return destroyObject(&output_surface_map, vdp_get_output_surface_imp, surface);
}

VdpStatus vdp_imp_output_surface_get_parameters(VdpOutputSurface surface,
                                                VdpRGBAFormat *rgba_format, uint32_t *width,
                                                uint32_t *height)
{
    if (!rgba_format || !width || !height)
        return VDP_STATUS_INVALID_POINTER;
    return callObject(vdp_get_output_surface_imp, surface, &VdpOutputSurfaceImp::GetParameters,
                      rgba_format, width, height);
}

VdpStatus vdp_imp_output_surface_get_bits_native(VdpOutputSurface surface,
                                                 const VdpRect *source_rect,
                                                 void *const *destination_data,
                                                 const uint32_t *destination_pitches)
{
    // An RGBA surface is a single packed plane, so just the first entry of the array is needed.
    // The rectangle may be null and is passed on as it is.
    if (!planesGiven(destination_data, 1) || !destination_pitches)
        return VDP_STATUS_INVALID_POINTER;
    return callObject(vdp_get_output_surface_imp, surface, &VdpOutputSurfaceImp::GetBitsNative,
                      source_rect, destination_data, destination_pitches);
}

VdpStatus vdp_imp_output_surface_put_bits_native(VdpOutputSurface surface,
                                                 const void *const *source_data,
                                                 const uint32_t *source_pitches,
                                                 const VdpRect *destination_rect)
{
    if (!planesGiven(source_data, 1) || !source_pitches)
        return VDP_STATUS_INVALID_POINTER;
    return callObject(vdp_get_output_surface_imp, surface, &VdpOutputSurfaceImp::PutBitsNative,
                      source_data, source_pitches, destination_rect);
}

VdpStatus vdp_imp_output_surface_put_bits_indexed(VdpOutputSurface surface,
                                                  VdpIndexedFormat source_indexed_format,
                                                  const void *const *source_data,
                                                  const uint32_t *source_pitch,
                                                  const VdpRect *destination_rect,
                                                  VdpColorTableFormat color_table_format,
                                                  const void *color_table)
{
    // Indexed pixels mean nothing without their colour table, so it is required along with the
    // data and the pitch. The destination rectangle may be null here.
    if (!planesGiven(source_data, 1) || !source_pitch || !color_table)
        return VDP_STATUS_INVALID_POINTER;
    return callObject(vdp_get_output_surface_imp, surface, &VdpOutputSurfaceImp::PutBitsIndexed,
                      source_indexed_format, source_data, source_pitch, destination_rect,
                      color_table_format, color_table);
}

VdpStatus vdp_imp_output_surface_put_bits_YCbCr(VdpOutputSurface surface,
                                                VdpYCbCrFormat source_ycbcr_format,
                                                const void *const *source_data,
                                                const uint32_t *source_pitches,
                                                const VdpRect *destination_rect,
                                                const VdpCSCMatrix *csc_matrix)
{
    return callObject(vdp_get_output_surface_imp, surface, &VdpOutputSurfaceImp::PutBitsYCbCr,
                      source_ycbcr_format, source_data, source_pitches, destination_rect,
                      csc_matrix);
}

VdpStatus vdp_imp_bitmap_surface_create(VdpDevice device, VdpRGBAFormat rgba_format,
                                        uint32_t width, uint32_t height,
                                        VdpBool frequently_accessed, VdpBitmapSurface *surface)
{
    if (!surface)
        return VDP_STATUS_INVALID_POINTER;
    return createObject<VdpBitmapSurfaceImp>(&bitmap_surface_map, device, surface, rgba_format,
                                             width, height, frequently_accessed);
}

VdpStatus vdp_imp_bitmap_surface_destroy(VdpBitmapSurface surface)
{
    return destroyObject(&bitmap_surface_map, vdp_get_bitmap_surface_imp, surface);
}

VdpStatus vdp_imp_bitmap_surface_get_parameters(VdpBitmapSurface surface,
                                                VdpRGBAFormat *rgba_format, uint32_t *width,
                                                uint32_t *height, VdpBool *frequently_accessed)
{
    if (!rgba_format || !width || !height || !frequently_accessed)
        return VDP_STATUS_INVALID_POINTER;
    return callObject(vdp_get_bitmap_surface_imp, surface, &VdpBitmapSurfaceImp::GetParameters,
                      rgba_format, width, height, frequently_accessed);
}

VdpStatus vdp_imp_bitmap_surface_put_bits_native(VdpBitmapSurface surface,
                                                 const void *const *source_data,
                                                 const uint32_t *source_pitches,
                                                 const VdpRect *destination_rect)
{
    if (!planesGiven(source_data, 1) || !source_pitches)
        return VDP_STATUS_INVALID_POINTER;
    return callObject(vdp_get_bitmap_surface_imp, surface, &VdpBitmapSurfaceImp::PutBitsNative,
                      source_data, source_pitches, destination_rect);
}

VdpStatus vdp_imp_output_surface_render_output_surface(
    VdpOutputSurface destination_surface, const VdpRect *destination_rect,
    VdpOutputSurface source_surface, const VdpRect *source_rect, const VdpColor *colors,
    const VdpOutputSurfaceRenderBlendState *blend_state, uint32_t flags)
{
    // Two objects take part, so callObject does not fit. Both are looked up under one hold of the
    // mutex, so neither can be destroyed before the drawing has returned.
    GlobalLock lock;
    VdpOutputSurfaceImp *destination = vdp_get_output_surface_imp(destination_surface);
    VdpOutputSurfaceImp *source = vdp_get_output_surface_imp(source_surface);
    if (!destination || !source)
        return VDP_STATUS_INVALID_HANDLE;
    // Comes after the null test because it reads the destination's device. Two surfaces of
    // different devices are refused although both handles are valid.
    if (!ofDevice(destination->m_device, source))
        return VDP_STATUS_HANDLE_DEVICE_MISMATCH;
    return destination->RenderOutputSurface(destination_rect, source, source_rect, colors,
                                            blend_state, flags);
}

VdpStatus vdp_imp_output_surface_render_bitmap_surface(
    VdpOutputSurface destination_surface, const VdpRect *destination_rect,
    VdpBitmapSurface source_surface, const VdpRect *source_rect, const VdpColor *colors,
    const VdpOutputSurfaceRenderBlendState *blend_state, uint32_t flags)
{
    GlobalLock lock;
    VdpOutputSurfaceImp *destination = vdp_get_output_surface_imp(destination_surface);
    VdpBitmapSurfaceImp *source = vdp_get_bitmap_surface_imp(source_surface);
    if (!destination || !source)
        return VDP_STATUS_INVALID_HANDLE;
    // The same rule as for output surfaces: the bitmap has to come from the destination's device.
    if (!ofDevice(destination->m_device, source))
        return VDP_STATUS_HANDLE_DEVICE_MISMATCH;
    return destination->RenderBitmapSurface(destination_rect, source, source_rect, colors,
                                            blend_state, flags);
}

// ---------------------------------------------------------------------------------------
// Decoders

namespace {

// A decoder of the class, entered in the decoder map and created on the device.
template <typename Imp>
VdpStatus createDecoder(VdpDevice device, VdpDeviceImp *deviceImp, VdpDecoderProfile profile,
                        uint32_t width, uint32_t height, uint32_t max_references,
                        VdpDecoder *decoder)
{
    uint32_t handle = 0;
    // The map stores the address as a void pointer, and destroyObjectsOf reads it back as a
    // VdpDecoderImp. The VdpDecoderImp part must therefore lie at the very start of each decoder
    // class.
    auto *imp = addObject<Imp>(&decoder_map, &handle);
    if (!imp)
        return VDP_STATUS_ERROR;
    const VdpStatus status = imp->Create(deviceImp, profile, width, height, max_references);
    // vdp_imp_decoder_destroy looks the device up again through this handle. It is set after
    // Create, so a decoder's Create cannot rely on it.
    imp->m_deviceHandle = device;
    if (status != VDP_STATUS_OK) {
        // The base class is named explicitly, so the decoder is discarded as a VdpDecoderImp, as
        // in the other places that free one. Unlike createOnDevice, a refusal is reported as
        // VDP_STATUS_ERROR whatever the class answered.
        removeObject<VdpDecoderImp>(&decoder_map, handle, imp);
        return VDP_STATUS_ERROR;
    }
    *decoder = handle;
    return VDP_STATUS_OK;
}

}  // namespace

VdpStatus vdp_imp_decoder_create(VdpDevice device, VdpDecoderProfile profile, uint32_t width,
                                 uint32_t height, uint32_t max_references, VdpDecoder *decoder)
{
    if (!decoder)
        return VDP_STATUS_INVALID_POINTER;
    GlobalLock lock;
    VdpDeviceImp *imp = vdp_get_device_imp(device);
    if (!imp)
        return VDP_STATUS_INVALID_HANDLE;
    // The flag belongs to the device, not to the decoder, and follows the latest creation request:
    // after an H.264 stereo decoder, a request for MPEG-2 clears it again, and so does one for an
    // unknown profile.
    imp->m_bMVC = 0;
    switch (decoderKindOf(profile)) {
    case DecoderKind::NONE:
        return VDP_STATUS_INVALID_DECODER_PROFILE;
    // Both sizes are rounded up to a multiple of 16: 1920x1080 becomes 1920x1088, since 1080 + 15
    // = 1095 and clearing the low four bits gives 1088. A size such as 720x576 stays as it is. The
    // other classes receive the size the caller gave.
    case DecoderKind::MPEG2:
        // MPEG-2 pictures are made of whole macroblocks.
        return createDecoder<VdpDecoderImpMPEG2>(device, imp, profile, (width + 15) & ~15u,
                                                 (height + 15) & ~15u, max_references, decoder);
    case DecoderKind::H264:
        return createDecoder<VdpDecoderImpH264>(device, imp, profile, width, height, max_references,
                                                decoder);
    case DecoderKind::H264_MVC:
        // Set before the decoder is created, so its Create already finds the flag on the device.
        imp->m_bMVC = 1;
        return createDecoder<VdpDecoderImpH264_MVC>(device, imp, profile, width, height,
                                                    max_references, decoder);
    case DecoderKind::MPEG4:
        return createDecoder<VdpDecoderImpMPEG4>(device, imp, profile, width, height,
                                                 max_references, decoder);
    case DecoderKind::VC1:
        return createDecoder<VdpDecoderImpVC1>(device, imp, profile, width, height, max_references,
                                               decoder);
    case DecoderKind::VP8:
        return createDecoder<VdpDecoderImpVP8>(device, imp, profile, width, height, max_references,
                                               decoder);
    case DecoderKind::AVS:
        return createDecoder<VdpDecoderImpAVS>(device, imp, profile, width, height, max_references,
                                               decoder);
    // Each value of DecoderKind has a case above, so this answers only for a kind that is added to
    // the enumeration without one.
    default:
        return VDP_STATUS_NO_IMPLEMENTATION;
    }
}

VdpStatus vdp_imp_decoder_destroy(VdpDecoder decoder)
{
    GlobalLock lock;
    VdpDecoderImp *imp = vdp_get_decoder_imp(decoder);
    if (!imp)
        return VDP_STATUS_INVALID_HANDLE;
    // A decoder whose device is gone has nothing left to release through it.
    if (!vdp_get_device_imp(imp->m_deviceHandle))
        return VDP_STATUS_OK;
    imp->Destroy();
    removeObject(&decoder_map, decoder, imp);
    return VDP_STATUS_OK;
}

VdpStatus vdp_imp_decoder_get_parameters(VdpDecoder decoder, VdpDecoderProfile *profile,
                                         uint32_t *width, uint32_t *height)
{
    if (!profile || !width || !height)
        return VDP_STATUS_INVALID_POINTER;
    return callObject(vdp_get_decoder_imp, decoder, &VdpDecoderImp::GetParameters, profile,
                      width, height);
}

VdpStatus vdp_imp_decoder_render(VdpDecoder decoder, VdpVideoSurface target,
                                 const VdpPictureInfo *picture_info,
                                 uint32_t bitstream_buffer_count,
                                 const VdpBitstreamBuffer *bitstream_buffers)
{
    // The checks come in the order handles, devices, pointers, so a bad handle is reported even
    // when the picture information is null as well.
    GlobalLock lock;
    VdpDecoderImp *imp = vdp_get_decoder_imp(decoder);
    VdpVideoSurfaceImp *surface = vdp_get_video_surface_imp(target);
    if (!imp || !surface)
        return VDP_STATUS_INVALID_HANDLE;
    // A decoder can only write to a surface of its own device. The test uses m_pDevice, the
    // decoder's name for what the surface keeps in m_device.
    if (!ofDevice(imp->m_pDevice, surface))
        return VDP_STATUS_HANDLE_DEVICE_MISMATCH;
    if (!bitstream_buffers || !picture_info)
        return VDP_STATUS_INVALID_POINTER;
    return imp->Render(surface, picture_info, bitstream_buffer_count, bitstream_buffers);
}

// ---------------------------------------------------------------------------------------
// Video mixers

namespace {

// A mixer operation on arrays of `count` entries; null arrays with entries to read or
// write are refused before the mixer is looked up.
template <typename Operation, typename First, typename Second>
VdpStatus mixerArrays(VdpVideoMixer mixer, Operation operation, uint32_t count, First first,
                      Second second)
{
    // Null arrays are accepted with a count of 0, and the call still goes on, so the mixer handle
    // is checked. With a count of 2 and one of the arrays null the answer is
    // VDP_STATUS_INVALID_POINTER, even for a bad mixer.
    if (count && (!first || !second))
        return VDP_STATUS_INVALID_POINTER;
    return callObject(vdp_get_video_mixer_imp, mixer, operation, count, first, second);
}

// The surfaces that resolve of up to four handles, in order.
uint32_t resolveNeighbours(uint32_t count, const VdpVideoSurface *handles,
                           VdpVideoSurfaceImp *(&surfaces)[4])
{
    // Counts the slots filled, separately from the position in the caller's list, so gaps close
    // up: if the first and third of three handles resolve, their surfaces land in slots 0 and 1
    // and the result is 2.
    uint32_t resolved = 0;
    // A null list gives 0 whatever its count. The loop also stops at four surfaces, the size of
    // the array, so a list of six valid handles yields the first four.
    for (uint32_t i = 0; handles && i < count && resolved < 4; ++i)
        if (VdpVideoSurfaceImp *surface = vdp_get_video_surface_imp(handles[i]))
            surfaces[resolved++] = surface;
    return resolved;
}

// Whether the neighbours resolved are all of the device.
bool neighboursOf(const VdpDeviceImp *device, uint32_t count, VdpVideoSurfaceImp *const *surfaces)
{
    // Only the first count entries are looked at; with no neighbours the answer is true.
    return std::all_of(surfaces, surfaces + count,
                       [device](const VdpVideoSurfaceImp *surface) { return ofDevice(device, surface); });
}

}  // namespace

VdpStatus vdp_imp_video_mixer_create(VdpDevice device, uint32_t feature_count,
                                     const VdpVideoMixerFeature *features,
                                     uint32_t parameter_count,
                                     const VdpVideoMixerParameter *parameters,
                                     const void *const *parameter_values, VdpVideoMixer *mixer)
{
    // Lists may be null as long as their count is 0. Parameters need both the names and the
    // values, while features have just one list.
    if (!mixer || (feature_count && !features) ||
        (parameter_count && (!parameters || !parameter_values)))
        return VDP_STATUS_INVALID_POINTER;
    // The creation arguments travel through createObject and createOnDevice unchanged to the
    // mixer's Create, which has to take them in this order after the device.
    return createObject<VdpVideoMixerImp>(&video_mixer_map, device, mixer, feature_count, features,
                                          parameter_count, parameters, parameter_values);
}

VdpStatus vdp_imp_video_mixer_set_feature_enables(VdpVideoMixer mixer, uint32_t feature_count,
                                                  const VdpVideoMixerFeature *features,
                                                  const VdpBool *feature_enables)
{
    // The member function pointer selects the operation. The six functions from here to the
    // attribute getter differ only in that pointer and in the element types of their arrays.
    return mixerArrays(mixer, &VdpVideoMixerImp::SetFeatureEnables, feature_count, features,
                       feature_enables);
}

VdpStatus vdp_imp_video_mixer_set_attribute(VdpVideoMixer mixer, uint32_t attribute_count,
                                            const VdpVideoMixerAttribute *attributes,
                                            const void *const *attribute_values)
{
    return mixerArrays(mixer, &VdpVideoMixerImp::SetAttributeValues, attribute_count, attributes,
                       attribute_values);
}

VdpStatus vdp_imp_video_mixer_get_features_support(VdpVideoMixer mixer, uint32_t feature_count,
                                                   const VdpVideoMixerFeature *features,
                                                   VdpBool *feature_supports)
{
    return mixerArrays(mixer, &VdpVideoMixerImp::GetFeatureSupport, feature_count, features,
                       feature_supports);
}

VdpStatus vdp_imp_video_mixer_get_feature_enables(VdpVideoMixer mixer, uint32_t feature_count,
                                                  const VdpVideoMixerFeature *features,
                                                  VdpBool *feature_enables)
{
    return mixerArrays(mixer, &VdpVideoMixerImp::GetFeatureEnables, feature_count, features,
                       feature_enables);
}

VdpStatus vdp_imp_video_mixer_get_parameter_values(VdpVideoMixer mixer, uint32_t parameter_count,
                                                   const VdpVideoMixerParameter *parameters,
                                                   void *const *parameter_values)
{
    return mixerArrays(mixer, &VdpVideoMixerImp::GetParameterValues, parameter_count, parameters,
                       parameter_values);
}

VdpStatus vdp_imp_video_mixer_get_attribute_values(VdpVideoMixer mixer, uint32_t attribute_count,
                                                   const VdpVideoMixerAttribute *attributes,
                                                   void *const *attribute_values)
{
    return mixerArrays(mixer, &VdpVideoMixerImp::GetAttributeValues, attribute_count, attributes,
                       attribute_values);
}

VdpStatus vdp_imp_video_mixer_destroy(VdpVideoMixer mixer)
{
    return destroyObject(&video_mixer_map, vdp_get_video_mixer_imp, mixer);
}

VdpStatus vdp_imp_video_mixer_render(
    VdpVideoMixer mixer, VdpOutputSurface background_surface,
    const VdpRect *background_source_rect, VdpVideoMixerPictureStructure current_picture_structure,
    uint32_t video_surface_past_count, const VdpVideoSurface *video_surface_past,
    VdpVideoSurface video_surface_current, uint32_t video_surface_future_count,
    const VdpVideoSurface *video_surface_future, const VdpRect *video_source_rect,
    VdpOutputSurface destination_surface, const VdpRect *destination_rect,
    const VdpRect *destination_video_rect, uint32_t layer_count, const VdpLayer *layers)
{
    // Any number may come as the structure: it is read as one, never through the enumeration.
    uint32_t structure;
    std::memcpy(&structure, &current_picture_structure, sizeof structure);
    GlobalLock lock;
    VdpVideoMixerImp *imp = vdp_get_video_mixer_imp(mixer);
    VdpVideoSurfaceImp *current = vdp_get_video_surface_imp(video_surface_current);
    VdpVideoSurfaceImp *past[4] = {}, *future[4] = {};
    // Handles that do not resolve are skipped and not refused, so missing neighbours at the start
    // or end of a stream do not fail the render. Slots past the count stay null.
    const uint32_t pastCount = resolveNeighbours(video_surface_past_count, video_surface_past, past);
    const uint32_t futureCount =
        resolveNeighbours(video_surface_future_count, video_surface_future, future);
    VdpOutputSurfaceImp *destination = vdp_get_output_surface_imp(destination_surface);
    // The background is optional: VDP_INVALID_HANDLE, like any handle that does not resolve, gives
    // null, which Render receives as no background. It is therefore left out of the handle test
    // below.
    VdpOutputSurfaceImp *background = vdp_get_output_surface_imp(background_surface);
    if (!imp || !current || !destination)
        return VDP_STATUS_INVALID_HANDLE;
    // Follows the handle test because it reads the mixer's device. One surface of another device,
    // even a neighbour, refuses the whole render.
    if (!ofDevice(imp->m_device, current, destination, background) ||
        !neighboursOf(imp->m_device, pastCount, past) ||
        !neighboursOf(imp->m_device, futureCount, future))
        return VDP_STATUS_HANDLE_DEVICE_MISMATCH;
    // The defaults for null rectangles, built after the test above because they read the surfaces'
    // sizes. On a destination of 1280x720 this is {0, 0, 1280, 720}, and it stands in for both
    // destination rectangles independently: a null video rectangle means the whole surface even
    // when destination_rect is given.
    const VdpRect whole{0, 0, destination->m_width, destination->m_height};
    // Stands in for a null source rectangle and takes the size of the current picture, not of the
    // destination.
    const VdpRect picture{0, 0, current->m_width, current->m_height};
    // A null background rectangle becomes all zeros rather than the size of the background
    // surface, so Render sees an empty rectangle.
    const VdpRect none{};
    return imp->Render(background, background_source_rect ? *background_source_rect : none,
                       structure, pastCount, past, current, futureCount, future,
                       video_source_rect ? *video_source_rect : picture, destination,
                       destination_rect ? *destination_rect : whole,
                       destination_video_rect ? *destination_video_rect : whole, layer_count,
                       layers);
}

// ---------------------------------------------------------------------------------------
// Presentation

VdpStatus vdp_imp_presentation_queue_target_create_x11(VdpDevice device, Drawable drawable,
                                                       VdpPresentationQueueTarget *target)
{
    if (!target)
        return VDP_STATUS_INVALID_POINTER;
    return createObject<VdpPresentationQueueTargetImp>(&presentation_queue_target_map, device,
                                                       target, drawable);
}

VdpStatus vdp_imp_presentation_queue_target_destroy(VdpPresentationQueueTarget target)
{
    // Does not go through destroyObject, because a target may have to outlive its handle: the
    // general pattern would free it while queues still point to it.
    GlobalLock lock;
    VdpPresentationQueueTargetImp *imp = vdp_get_presentation_queue_target(target);
    if (!imp)
        return VDP_STATUS_INVALID_HANDLE;
    imp->Destroy();
    // With the handle gone vdp_imp_presentation_queue_create cannot find the target any more, so
    // no new queue can join it.
    vdp_object_map_remove(&presentation_queue_target_map, target);
    // The queues made on it go on showing in its drawable; the last of them takes it along.
    imp->m_bHandleDestroyed = 1;
    // Without queues nothing would come back later to free the target, so it is done here.
    // Otherwise the queue overload of destroyAndRemove does it.
    if (imp->m_queueCount == 0)
        freeObject(imp);
    return VDP_STATUS_OK;
}

VdpStatus vdp_imp_presentation_queue_create(VdpDevice device, VdpPresentationQueueTarget target,
                                            VdpPresentationQueue *queue)
{
    if (!queue)
        return VDP_STATUS_INVALID_POINTER;
    // The target must be looked up under the same lock as the device, so this function locks by
    // itself and calls createOnDevice; createObject would take the mutex a second time.
    GlobalLock lock;
    VdpDeviceImp *deviceImp = vdp_get_device_imp(device);
    VdpPresentationQueueTargetImp *targetImp = vdp_get_presentation_queue_target(target);
    if (!deviceImp || !targetImp)
        return VDP_STATUS_INVALID_HANDLE;
    // A queue has to be on the same device as its target. Device destruction relies on this, since
    // it destroys the queues of one device and then frees that device's targets.
    if (!ofDevice(deviceImp, targetImp))
        return VDP_STATUS_HANDLE_DEVICE_MISMATCH;
    return createOnDevice<VdpPresentationQueueImp>(&presentation_queue_map, deviceImp, queue,
                                                   targetImp);
}

VdpStatus vdp_imp_presentation_queue_destroy(VdpPresentationQueue queue)
{
    // The queue overload of destroyAndRemove runs here, so this call may also free a target whose
    // handle was destroyed earlier.
    return destroyObject(&presentation_queue_map, vdp_get_presentation_queue, queue);
}

VdpStatus vdp_imp_presentation_queue_set_background_color(VdpPresentationQueue queue,
                                                          VdpColor *background_color)
{
    // The cast adds const, so the argument has the type the method reads through; the colour is an
    // input although the entry point takes it as non-const. A null pointer is left to the method.
    return callObject(vdp_get_presentation_queue, queue,
                      &VdpPresentationQueueImp::SetBackgroundColor,
                      static_cast<const VdpColor *>(background_color));
}

VdpStatus vdp_imp_presentation_queue_get_background_color(VdpPresentationQueue queue,
                                                          VdpColor *background_color)
{
    if (!background_color)
        return VDP_STATUS_INVALID_POINTER;
    return callObject(vdp_get_presentation_queue, queue,
                      &VdpPresentationQueueImp::GetBackgroundColor, background_color);
}

VdpStatus vdp_imp_presentation_queue_get_time(VdpPresentationQueue queue, VdpTime *current_time)
{
    if (!current_time)
        return VDP_STATUS_INVALID_POINTER;
    return callObject(vdp_get_presentation_queue, queue, &VdpPresentationQueueImp::GetTime,
                      current_time);
}

namespace {

// A queue operation on an output surface, both handles required.
template <typename Operation, typename... Args>
VdpStatus callQueueOnSurface(VdpPresentationQueue queue, VdpOutputSurface surface,
                             Operation operation, Args... args)
{
    // One lock covers both lookups and the operation, so neither the queue nor the surface can be
    // destroyed through an entry point in between.
    GlobalLock lock;
    VdpPresentationQueueImp *imp = vdp_get_presentation_queue(queue);
    VdpOutputSurfaceImp *output = vdp_get_output_surface_imp(surface);
    if (!imp || !output)
        return VDP_STATUS_INVALID_HANDLE;
    if (!ofDevice(imp->m_device, output))
        return VDP_STATUS_HANDLE_DEVICE_MISMATCH;
    // The operation receives the resolved surface as its first argument, followed by the caller's
    // remaining arguments in order.
    return (imp->*operation)(output, args...);
}

}  // namespace

VdpStatus vdp_imp_presentation_queue_display(VdpPresentationQueue queue, VdpOutputSurface surface,
                                             uint32_t clip_width, uint32_t clip_height,
                                             VdpTime earliest_presentation_time)
{
    // The clip size and the time are handed over unchanged; only the two handles and their devices
    // are checked at this level.
    return callQueueOnSurface(queue, surface, &VdpPresentationQueueImp::Display, clip_width,
                              clip_height, earliest_presentation_time);
}

VdpStatus vdp_imp_presentation_queue_block_until_surface_idle(VdpPresentationQueue queue,
                                                              VdpOutputSurface surface,
                                                              VdpTime *first_presentation_time)
{
    // Checked before the lock is taken, so a null pointer is refused without waiting for the mutex
    // or for the surface.
    if (!first_presentation_time)
        return VDP_STATUS_INVALID_POINTER;
    return callQueueOnSurface(queue, surface, &VdpPresentationQueueImp::BlockUntilSurfaceIdle,
                              first_presentation_time);
}

VdpStatus vdp_imp_presentation_queue_query_surface_status(VdpPresentationQueue queue,
                                                          VdpOutputSurface surface,
                                                          VdpPresentationQueueStatus *status,
                                                          VdpTime *first_presentation_time)
{
    // Both results are required, even when the caller is interested in just one of them.
    if (!status || !first_presentation_time)
        return VDP_STATUS_INVALID_POINTER;
    return callQueueOnSurface(queue, surface, &VdpPresentationQueueImp::QuerySurfaceStatus,
                              status, first_presentation_time);
}
