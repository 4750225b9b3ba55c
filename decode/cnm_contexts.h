// The CnM decode contexts. A decode device that decodes on the CnM engine owns the
// context of its codec family: a host record holding the engine's decoder instance (opened
// and closed through kernel escapes on the CnM GPU context) and the video memory the
// codec's register lists name. The device creates the context with itself and destroys
// it with itself (DUZ2DecodeDevice9_exc::Create*Context_CnM, Destroy*Context_CnM).
//
// Every record starts with resetPending and carries workBase and instanceId, which every
// register list of the codec writes to CNM_WORK_BASE_REGISTER and CNM_INSTANCE_REGISTER,
// and ends with instanceOpen: only an instance the kernel opened is closed.
#pragma once

#include <cstdint>

#include "core/mm_exc.h"

// The engine keeps at most this many pictures; a motion buffer per surface-table entry.
constexpr uint32_t CNM_SURFACE_BUFFERS = 32;

// The pair that resets the engine's decoder state, at the head of the first list a
// context sends (resetPending), and in some codecs' picture registers.
constexpr uint32_t CNM_RESET_REGISTER = 0x4C1BC;
constexpr uint32_t CNM_RESET_VALUE = 0x100;
constexpr uint32_t CNM_WORK_BASE_REGISTER = 0x4C108;
constexpr uint32_t CNM_INSTANCE_REGISTER = 0x4C168;
// The first motion buffer's register; buffer e is at + 4e.
constexpr uint32_t CNM_MV_BUFFER_REGISTER = 0x4D750;

// The picture's and the bitstream's registers the codecs' lists share: the picture's
// start, the luma pitch, the surface entries of the picture and of its references, the
// size in macroblocks minus 1, the bitstream's size and address, the time-out, the decode
// mode, the picture number and the fire of the picture's run.
constexpr uint32_t CNM_START_REGISTER = 0x4C000;
constexpr uint32_t CNM_PITCH_REGISTER = 0x4C1B8;
constexpr uint32_t CNM_SURFACE_ENTRY_REGISTER = 0x4D000;
constexpr uint32_t CNM_REFERENCE_ENTRIES_REGISTER = 0x4D004;
constexpr uint32_t CNM_PICTURE_SIZE_REGISTER = 0x4D008;
constexpr uint32_t CNM_BITSTREAM_BYTES_REGISTER = 0x4C1A8;
constexpr uint32_t CNM_BITSTREAM_ADDRESS_REGISTER = 0x4C1AC;
constexpr uint32_t CNM_TIME_OUT_ON_REGISTER = 0x4C02C;
constexpr uint32_t CNM_TIME_OUT_REGISTER = 0x4C028;
constexpr uint32_t CNM_DECODE_MODE_REGISTER = 0x4C178;
constexpr uint32_t CNM_PICTURE_NUMBER_REGISTER = 0x4DA44;
constexpr uint32_t CNM_FIRE_REGISTER = 0x4C164;
constexpr uint32_t CNM_FIRE_PICTURE = 3;
// Registers every list clears before its picture's own words.
constexpr uint32_t CNM_ZERO_REGISTERS[] = {0x4C1B0, 0x4C1A0, 0x4C1A4, 0x4C170};
constexpr uint32_t CNM_SHORT_TIME_OUT = 14250000;

// The time-out of a picture: the long one for a bitstream above 1 MB or a picture wider
// than 120 or higher than 64 macroblocks.
uint32_t CnMTimeOut(uint32_t bytes, uint32_t wMB, uint32_t hMB);

struct MPEG2_CnM_Context {
    uint32_t resetPending;  // 1 until the first list went out
    uint32_t workBase;
    uint32_t instanceId;
    uint32_t instanceOpen;  // 1 while the kernel holds the instance open
};

// A motion buffer of 64 bytes per macroblock of the device.
struct MPEG4_CnM_Context {
    uint32_t resetPending;
    MM_ALLOCATION_EXC mvBuffer;
    uint32_t workBase;
    uint32_t instanceId;
    uint32_t instanceOpen;  // 1 while the kernel holds the instance open
};

struct AVS_CnM_Context {
    uint32_t resetPending;
    MM_ALLOCATION_EXC mvBuffer;
    uint32_t workBase;
    uint32_t instanceId;
    uint32_t instanceOpen;  // 1 while the kernel holds the instance open
};

// A motion buffer per surface-table entry, each of 64 bytes per macroblock.
struct H264_CnM_Context {
    uint32_t resetPending;
    MM_ALLOCATION_EXC mvBuffers[CNM_SURFACE_BUFFERS];
    uint32_t workBase;
    uint32_t instanceId;
    uint32_t instanceOpen;  // 1 while the kernel holds the instance open
};

struct MVC_CnM_Context {
    uint32_t resetPending;
    MM_ALLOCATION_EXC mvBuffers[CNM_SURFACE_BUFFERS];
    uint32_t workBase;
    uint32_t instanceId;
    uint32_t instanceOpen;  // 1 while the kernel holds the instance open
};

// The VC-1 and WMV9 context: the residual types (5 and 7) keep five host buffers and
// three allocations per macroblock, the bitstream type (8) the motion buffers; the VC-1
// path makes auxOutputPicture when it needs it. mbs is the device's macroblock count.
struct WMV9VC1_CnM_Context {
    uint32_t resetPending;
    uint16_t maxPictureIndex;  // the highest decoded picture index seen
    uint16_t outputSlotMap[CNM_SURFACE_BUFFERS];
    uint8_t *overlapCodes;    // mbs bytes
    uint8_t *edgeBytes;       // 6 per macroblock
    uint8_t *mbFlags;         // mbs bytes
    uint8_t *convertedEdges;  // 6 per macroblock
    uint8_t *planeBits;       // mbs + 512 bytes
    MM_ALLOCATION_EXC auxOutputPicture;
    MM_ALLOCATION_EXC mvBuffers[CNM_SURFACE_BUFFERS];
    MM_ALLOCATION_EXC mbDataCopy;          // 32 bytes per macroblock
    MM_ALLOCATION_EXC mbNeighbourRecords;  // 40 bytes per macroblock
    MM_ALLOCATION_EXC mbBitPlane;          // mbs bytes, at least 32 per started 256
    uint32_t workBase;
    uint32_t instanceId;
    uint32_t instanceOpen;  // 1 while the kernel holds the instance open
};
