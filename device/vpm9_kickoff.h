// Kick-offs of the video engines: what a video device prepared becomes one submission on
// one GPU ring. Every kick-off follows one order: save the GPU selection and select the
// engine's ring, take command space, emit the memory writes and relocations the device's
// patch manager queued, write the engine's commands, close with the fence and
// sync-object words, wait on the host until the previous kick-off on the protected
// allocation has completed, release exactly the dwords written, submit, and restore the
// selection. So at most one kick-off per protected allocation is in flight.
//
// The caller copies the protected allocation's sync counter (MM_ALLOCATION_EXC::useCount)
// into the record and advances the counter by one before the kick-off; the kick-off
// signals the counter's value + 1 and waits for the value itself.
//
// Also here: the engines' one-off set-ups and the VCP command submission without caller.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct DUZ2Server_exc;
struct MM_ALLOCATION_EXC;
class VPM9_MemMan_exc;

constexpr uint32_t VPM9_VPP_STREAM_DWORDS = 1024;
constexpr uint32_t VPM9_CNM_LIST_DWORDS = 2048;
constexpr uint32_t VPM9_VCP_MAX_SLICES = 512;

// A VPP register-write stream and the sync words of the allocation it protects.
typedef struct _VPP_Kickoff_Param {
    uint32_t regStream[VPM9_VPP_STREAM_DWORDS];
    uint32_t regCount;  // dwords used in regStream
    uint32_t noSync;    // with altFence set: no sync fence and no host wait
    uint32_t altFence;  // 0: syncValue is the value; 1: syncValueAlt (unless noSync)
    uint32_t syncValueAlt;
    uint32_t syncValue;
    uint32_t waitHandle;
    uint32_t gpuSyncId;
} _VPP_Kickoff_Param;

// A CnM list of (register, value) pairs, register first.
typedef struct _CNM_Kickoff_Param {
    uint32_t regList[VPM9_CNM_LIST_DWORDS];
    uint32_t regCount;  // dwords used in regList: twice the pairs
    uint32_t syncValue;
    uint32_t waitHandle;
    uint32_t gpuSyncId;
} _CNM_Kickoff_Param;

// One VCP picture: the microcode, the slices' data and their command records.
typedef struct _VCP_Kickoff_Param {
    MM_ALLOCATION_EXC *microcodeAlloc;
    MM_ALLOCATION_EXC *bitstreamAlloc;
    MM_ALLOCATION_EXC *sliceCommandAlloc;
    MM_ALLOCATION_EXC *perfAlloc;  // with the performance logs on; without it no dumps
    uint32_t microcodeEntry;       // byte offset of the entry point in microcodeAlloc
    uint32_t sliceDataOffset[VPM9_VCP_MAX_SLICES];
    uint32_t sliceDataSize[VPM9_VCP_MAX_SLICES];
    uint32_t sliceCommandOffset[VPM9_VCP_MAX_SLICES];
    uint32_t sliceCount;
    uint32_t sliceFlag;  // bit 0 into every slice-data word
    uint32_t tailFlagA;  // bit 0 of each into the optional tail word of every slice
    uint32_t tailFlagB;
    uint32_t tailFlagC;
    uint32_t skipVcpWait;       // 0: the VCP waits for its own final fence
    uint32_t producerWaitMode;  // 0 or 2: the VCP waits for fence types 2 and 6
    uint32_t vcpFenceValue;     // fence type 1's counter; the kick-off advances it
    uint32_t syncValue;
    uint32_t waitHandle;
    uint32_t gpuSyncId;
    uint32_t sliceCommandWrite;  // 2: the engine writes sliceCommandAlloc
} _VCP_Kickoff_Param;

// The CnM list header of `regCount` dwords.
constexpr uint32_t VPM9_CNM_LIST_HEADER = 0xED000000;
// VCP command words.
constexpr uint32_t VPM9_VCP_SLICE_DATA = 0xE2800000;
constexpr uint32_t VPM9_VCP_MICROCODE_START = 0xF0000000;
constexpr uint32_t VPM9_VCP_START = 0xD5C08000;
constexpr uint32_t VPM9_VCP_START_VALUE = 100000000;
constexpr uint32_t VPM9_VCP_TAIL = 0xD1C00000;
constexpr uint32_t VPM9_VCP_END = 0xD5C10000;
constexpr uint32_t VPM9_VCP_END_VALUE = 0x12345678;
constexpr uint32_t VPM9_VCP_PERF_DUMP = 0x84100171;
constexpr uint32_t VPM9_VCP_PERF_DUMP_SECOND_HALF = 128;
// Engine set-up words: the sector mode (a masked write of the mode's two bits) and the
// engine word.
constexpr uint32_t VPM9_SECTOR_MODE = 0x3100047C;
constexpr uint32_t VPM9_ENGINE_SETUP = 0x31000000;
constexpr uint32_t VPM9_ENGINE_SETUP_MASK = 0x3CE;

// The status of a kick-off: 0; 0x80000008 without command space, or when the patch
// manager had to refuse a patch of this submission (nothing is emitted, and the refused
// submission's patches are dropped); 0x80000003 for a record beyond its arrays or, on the
// VCP, slices without their allocations; else the status of a failed submission.
KQG_EXPORT uint32_t vpmi9_KickOffVpp(DUZ2Server_exc *pServer, VPM9_MemMan_exc *pMemMan,
                                     _VPP_Kickoff_Param *pParam);
KQG_EXPORT uint32_t vpmi9_KickOffCnm(DUZ2Server_exc *pServer, VPM9_MemMan_exc *pMemMan,
                                     _CNM_Kickoff_Param *pParam);
// Also advances the record's vcpFenceValue by one.
KQG_EXPORT uint32_t vpmi9_KickOffVcp(DUZ2Server_exc *pServer, VPM9_MemMan_exc *pMemMan,
                                     _VCP_Kickoff_Param *pParam);
// VCP command words of the caller's between optional fence waits and a fence.
KQG_EXPORT uint32_t vpmi9_KickOffVcpCmd(DUZ2Server_exc *pServer, const uint32_t *pWords,
                                        uint32_t count, uint32_t waitValue, uint32_t fenceValue,
                                        uint32_t unused, uint32_t syncId, uint32_t perfValue);
// The VPP engine's sector mode and engine word, and the VCP engine's engine word, each
// submitted on the default ring: 0, or 0x80000008 without command space.
KQG_EXPORT uint32_t vpmi9_InitialVPP(DUZ2Server_exc *pServer);
KQG_EXPORT uint32_t vpmi9_InitialVCP(DUZ2Server_exc *pServer);
