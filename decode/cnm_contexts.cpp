// The create and destroy operations of the CnM decode contexts. They follow one protocol:
// create allocates the record, makes the family's buffers, then asks the kernel for the
// engine's work area and opens the decoder instance; destroy closes the instance, releases
// what the record holds and frees it. A create that cannot have its memory undoes itself
// through its destroy and answers 1.
#include "decode/cnm_contexts.h"

#include <algorithm>
#include <cstdio>

#include "decode/DUZ2DecodeDevice9_exc.h"
#include "platform/OS/Linux/os_mem_icd.h"
#include "platform/esc_icd_linux.h"

namespace {

using Device = DUZ2DecodeDevice9_exc;

// The engine's decoder service: generic escapes on the CnM GPU context.
constexpr uint32_t kCnMContextIndex = 2;
constexpr uint32_t kWorkArea = 46;
constexpr uint32_t kOpenInstance = 58;
constexpr uint32_t kCloseInstance = 59;
// The engine works this far into the area the kernel names.
constexpr uint32_t kWorkBaseOffset = 0x190000;
// What a create answers when host or video memory cannot be had.
constexpr uint32_t kNoMemory = 1;
// The VC-1 residual types' host buffers beyond a byte per macroblock.
constexpr uint32_t kPlaneBitsExtra = 512;
// The bit plane is written in whole groups of 256 macroblocks.
constexpr uint32_t kPlaneGroupBytes = 32;

uint32_t cnmEscape(const Device &d, uint32_t subCode, const void *input, uint32_t inputSize,
                   void *output, uint32_t outputSize)
{
    DUZ2ARG_ESCAPE2 escape{d.server->pService, kCnMContextIndex, subCode, input, inputSize, output,
                           outputSize};
    return static_cast<uint32_t>(DUZ2Escape2(&escape));
}

uint32_t align16(uint32_t value)
{
    return (value + 15) & ~15u;
}

uint32_t macroblocks(const Device &d)
{
    return align16(d.width) * align16(d.height) / 256;
}

// 64 bytes per macroblock of the device.
uint32_t mvBufferBytes(const Device &d)
{
    return align16(d.width) * align16(d.height) / 4;
}

template <typename Record>
bool allocateRecord(Record *&slot)
{
    void *memory = nullptr;
    if (osAllocMem(sizeof(Record), OS_TAG_DKQ9, &memory) != OS_MEM_OK)
        return false;
    slot = static_cast<Record *>(memory);
    slot->resetPending = 1;
    return true;
}

bool allocateHostBuffer(uint8_t *&buffer, uint32_t bytes)
{
    void *memory = nullptr;
    if (osAllocMem(bytes, OS_TAG_DKQ9, &memory) != OS_MEM_OK)
        return false;
    buffer = static_cast<uint8_t *>(memory);
    return true;
}

void freeHostBuffer(uint8_t *&buffer)
{
    if (buffer)
        osFreeMem(buffer);
    buffer = nullptr;
}

// Buffers in index order; the first that cannot be made stops the rest.
bool createBuffers(Device &d, MM_ALLOCATION_EXC *buffers, uint32_t count, uint32_t bytes)
{
    for (uint32_t i = 0; i < count; ++i)
        if (static_cast<int32_t>(d.memMan.CreateAllocation(&buffers[i], bytes, MM_POOL_LOCAL)) < 0)
            return false;
    return true;
}

void releaseBuffers(Device &d, MM_ALLOCATION_EXC *buffers, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i)
        if (buffers[i].hAllocation)
            d.memMan.DestroyAllocation(&buffers[i]);
}

// Asks for the work area and opens the instance, the instance first for the families
// that want it so: the status of the second escape, whose result the family reports.
template <typename Record>
uint32_t openInstance(Device &d, Record &record, bool instanceFirst)
{
    uint32_t area = 0, instance = 0;
    auto askArea = [&] { return cnmEscape(d, kWorkArea, nullptr, 0, &area, sizeof area); };
    auto open = [&] {
        const uint32_t status = cnmEscape(d, kOpenInstance, nullptr, 0, &instance, sizeof instance);
        record.instanceOpen = status == 0;
        return status;
    };
    uint32_t status = 0;
    if (instanceFirst) {
        open();
        status = askArea();
    } else {
        askArea();
        status = open();
    }
    record.workBase = area + kWorkBaseOffset;
    record.instanceId = instance;
    return status;
}

template <typename Record, typename MakeBuffers>
uint32_t createContext(Device &d, Record *&slot, uint32_t (Device::*destroy)(), MakeBuffers makeBuffers,
                       bool instanceFirst = false)
{
    if (!allocateRecord(slot) || !makeBuffers(*slot)) {
        (d.*destroy)();
        return kNoMemory;
    }
    return openInstance(d, *slot, instanceFirst);
}

// An instance the kernel never opened is not closed.
template <typename Record, typename ReleaseBuffers>
uint32_t destroyContext(Device &d, Record *&slot, ReleaseBuffers releaseOwnBuffers)
{
    if (!slot)
        return 0;
    uint32_t status = 0;
    if (slot->instanceOpen)
        status = cnmEscape(d, kCloseInstance, &slot->instanceId, sizeof slot->instanceId, nullptr, 0);
    releaseOwnBuffers(*slot);
    osFreeMem(slot);
    slot = nullptr;
    return status;
}

// For the families that have no buffers of their own.
const auto noBuffers = [](auto &) { return true; };
const auto releaseNothing = [](auto &) {};

// The VC-1 residual types' host buffers and allocations, in their order.
bool makeResidualBuffers(Device &d, WMV9VC1_CnM_Context &c)
{
    const uint32_t mbs = macroblocks(d);
    return allocateHostBuffer(c.overlapCodes, mbs) && allocateHostBuffer(c.edgeBytes, 6 * mbs) &&
           allocateHostBuffer(c.mbFlags, mbs) && allocateHostBuffer(c.convertedEdges, 6 * mbs) &&
           allocateHostBuffer(c.planeBits, mbs + kPlaneBitsExtra) &&
           createBuffers(d, &c.mbDataCopy, 1, mbs * 32) &&
           createBuffers(d, &c.mbNeighbourRecords, 1, mbs * 40) &&
           createBuffers(d, &c.mbBitPlane, 1, std::max(mbs, (mbs + 255) / 256 * kPlaneGroupBytes));
}

}  // namespace

uint32_t DUZ2DecodeDevice9_exc::CreateMPEG2Context_CnM()
{
    return createContext(*this, cnmContextMpeg2, &Device::DestroyMPEG2Context_CnM, noBuffers);
}

uint32_t DUZ2DecodeDevice9_exc::CreateMPEG4Context_CnM()
{
    return createContext(*this, cnmContextMpeg4, &Device::DestroyMPEG4Context_CnM,
                         [this](MPEG4_CnM_Context &c) { return createBuffers(*this, &c.mvBuffer, 1, mvBufferBytes(*this)); });
}

uint32_t DUZ2DecodeDevice9_exc::CreateAVSContext_CnM()
{
    return createContext(*this, cnmContextAvs, &Device::DestroyAVSContext_CnM,
                         [this](AVS_CnM_Context &c) { return createBuffers(*this, &c.mvBuffer, 1, mvBufferBytes(*this)); });
}

uint32_t DUZ2DecodeDevice9_exc::CreateH264Context_CnM()
{
    return createContext(*this, cnmContextH264, &Device::DestroyH264Context_CnM, [this](H264_CnM_Context &c) {
        return createBuffers(*this, c.mvBuffers, CNM_SURFACE_BUFFERS, mvBufferBytes(*this));
    });
}

// The multiview context opens its instance before it asks for the work area, and reports
// the work area's status.
uint32_t DUZ2DecodeDevice9_exc::CreateMVCContext_CnM()
{
    const uint32_t status = createContext(
        *this, cnmContextMvc, &Device::DestroyMVCContext_CnM,
        [this](MVC_CnM_Context &c) { return createBuffers(*this, c.mvBuffers, CNM_SURFACE_BUFFERS, mvBufferBytes(*this)); },
        true);
    // Once the escapes went out, whatever they answered.
    if (cnmContextMvc)
        fprintf(stderr, "CreateMVCContext_CnM sucessful!!!!!!!!!!\n");
    return status;
}

uint32_t DUZ2DecodeDevice9_exc::CreateWMV9VC1Context_CnM()
{
    return createContext(*this, cnmContextVc1, &Device::DestroyWMV9VC1Context_CnM,
                         [this](WMV9VC1_CnM_Context &c) {
                             if (deviceType == VPM9_DECODE_VC1_VLD)
                                 return createBuffers(*this, c.mvBuffers, CNM_SURFACE_BUFFERS, mvBufferBytes(*this));
                             return makeResidualBuffers(*this, c);
                         });
}

uint32_t DUZ2DecodeDevice9_exc::DestroyMPEG2Context_CnM()
{
    return destroyContext(*this, cnmContextMpeg2, releaseNothing);
}

uint32_t DUZ2DecodeDevice9_exc::DestroyMPEG4Context_CnM()
{
    return destroyContext(*this, cnmContextMpeg4,
                          [this](MPEG4_CnM_Context &c) { releaseBuffers(*this, &c.mvBuffer, 1); });
}

uint32_t DUZ2DecodeDevice9_exc::DestroyAVSContext_CnM()
{
    return destroyContext(*this, cnmContextAvs, [this](AVS_CnM_Context &c) { releaseBuffers(*this, &c.mvBuffer, 1); });
}

uint32_t DUZ2DecodeDevice9_exc::DestroyH264Context_CnM()
{
    return destroyContext(*this, cnmContextH264, [this](H264_CnM_Context &c) {
        releaseBuffers(*this, c.mvBuffers, CNM_SURFACE_BUFFERS);
    });
}

uint32_t DUZ2DecodeDevice9_exc::DestroyMVCContext_CnM()
{
    return destroyContext(*this, cnmContextMvc, [this](MVC_CnM_Context &c) {
        releaseBuffers(*this, c.mvBuffers, CNM_SURFACE_BUFFERS);
    });
}

// Whatever the variant made, and the picture the VC-1 path may have made.
uint32_t DUZ2DecodeDevice9_exc::DestroyWMV9VC1Context_CnM()
{
    return destroyContext(*this, cnmContextVc1, [this](WMV9VC1_CnM_Context &c) {
        for (uint8_t **host : {&c.overlapCodes, &c.edgeBytes, &c.mbFlags, &c.convertedEdges, &c.planeBits})
            freeHostBuffer(*host);
        releaseBuffers(*this, &c.auxOutputPicture, 1);
        releaseBuffers(*this, c.mvBuffers, CNM_SURFACE_BUFFERS);
        for (MM_ALLOCATION_EXC *work : {&c.mbDataCopy, &c.mbNeighbourRecords, &c.mbBitPlane})
            releaseBuffers(*this, work, 1);
    });
}
