// Hardware manager: debugging and profiling of the GPU, all of it off unless options ask
// for it. Signatures (checksums that hardware units keep of what they processed) are
// sampled into blocks of the signature pool and dumped to a CSV file; bridge time stamps
// sample the performance counters and the GPU clock around one draw or clear and are
// dumped per frame; counter objects sample the counter block on request.
#pragma once

#include <array>
#include <cstdint>

#include "platform/ArrayList.h"
#include "platform/export.h"

struct DUZ2Server_exc;

// Signature types, a bit mask.
typedef uint32_t HW_SIG_TYPE;
constexpr HW_SIG_TYPE HW_SIG_3D = 1u << 0;
constexpr HW_SIG_TYPE HW_SIG_VIDEO = 1u << 1;
constexpr HW_SIG_TYPE HW_SIG_2D = 1u << 2;

// One unit whose signature is sampled: its sampling block and register, the dwords of
// one sample, whether each slice gives its own sample, the CSV column name and the
// signature types that sample it.
typedef struct SIG_INFO_EXC {
    uint32_t block;
    uint32_t reg;
    uint32_t dwords;
    uint32_t perSlice;
    const char *name;
    HW_SIG_TYPE types;
} SIG_INFO_EXC;

constexpr uint32_t HWM_SIG_ROW_COUNT = 8;
// A signature block holds every row, sampled or not; this unit's row is never sampled.
constexpr uint32_t HWM_SIG_UNSAMPLED_BLOCK = 29;
extern const SIG_INFO_EXC SIG_INFO_TABLE[HWM_SIG_ROW_COUNT];

// Bytes of a signature block: the record of a chip of up to two slices.
constexpr uint32_t HWM_SIGNATURE_BLOCK_SIZE = 112;

// Bytes of a chip's signature record.
uint32_t hwmiSignatureRecordSize(uint32_t slices);

// Counter modes: bits 0-4 are used; 31 is no mode.
typedef uint32_t HWM_ILAMODE_EXC;
constexpr HWM_ILAMODE_EXC HWM_ILAMODE_MASK = 0x1f;

// A counter object: its block of the counter pool and where its data is copied to.
typedef struct HWM_COUNTER_EXC {
    uint32_t chunk;
    uint32_t entry;
    HWM_ILAMODE_EXC mode;
    uint32_t fetched;  // the block has been copied since the last sampling
    uint32_t *pData;   // C dwords (C: the counter-dump size of the capabilities)
} HWM_COUNTER_EXC;

// One counter of the counter maps: 32-bit (width 1) or 64-bit (width 2), the counter
// mode that samples it, its dword within a sample, a word that is always 0, the dumps'
// column name and a one-line description (not dumped). A row without a name ends a map.
typedef struct COUNTER_MAP_ROW_EXC {
    uint32_t width;
    uint32_t mode;
    uint32_t index;
    uint32_t reserved;
    const char *name;
    const char *description;
} COUNTER_MAP_ROW_EXC;

// Counters of the maps, the end rows not counted.
constexpr uint32_t HWM_CLOCK_COUNTER_COUNT = 157;
constexpr uint32_t HWM_SLICE_COUNTER_COUNT = 125;
extern const std::array<COUNTER_MAP_ROW_EXC, HWM_CLOCK_COUNTER_COUNT + 1> ECLK_COUNTER_MAP;
extern const std::array<COUNTER_MAP_ROW_EXC, HWM_SLICE_COUNTER_COUNT + 1> SLICE_COUNTER_MAP;

// Names of the draw and clear types that a bridge entry records.
constexpr uint32_t HWM_BRIDGE_TYPE_COUNT = 47;
extern const char *const BridgeTimeStamp_type[HWM_BRIDGE_TYPE_COUNT];

// One bracketed draw or clear: its counter block, where it happened, what it drew.
typedef struct HWM_BRIDGE_ENTRY_EXC {
    uint32_t chunk;
    uint32_t entry;
    uint32_t frame;
    uint32_t draw;
    uint32_t type;
    uint32_t triangles;
    uint8_t shaderNumbers[3];
} HWM_BRIDGE_ENTRY_EXC;

// Samples the signatures of the rows of the given types into a new block and records
// it: the pool's negative status when no block can be had (nothing is emitted),
// 0x80000003 without a cursor or when the chip's record outgrows a block, else 0.
KQG_EXPORT int hwmIssueSignature_exc(DUZ2Server_exc *pServer, HW_SIG_TYPE types,
                                     uint32_t **ppCursor);
// A 3D signature after a pipe flush; with signature mode 2 only when 3D or copy work
// happened since the last one. Without a cursor in command space of its own.
KQG_EXPORT void hwmIssue3dSignature_exc(DUZ2Server_exc *pServer, uint32_t **ppCursor);
// Submits what is pending, writes the signature CSV and frees every signature block.
KQG_EXPORT void hwmDumpSignature_exc(DUZ2Server_exc *pServer);

// Bracket one draw or clear of an entry type with the vertex or index count. Begin: 0,
// the pool's status, or 0x80000003 for an unknown type or without a cursor (nothing is
// emitted then). End records the entry begun, and does nothing when none was begun.
KQG_EXPORT int BeginBridgeTimeStamp(DUZ2Server_exc *pServer, uint32_t type, uint32_t count,
                                    uint32_t **ppCursor);
KQG_EXPORT void EndBridgeTimeStamp(DUZ2Server_exc *pServer, uint32_t **ppCursor);
// Submits what is pending, appends the frame's entries to the frame's CSV and frees them.
KQG_EXPORT void DumpBridgeTimeStampList(DUZ2Server_exc *pServer);
// Primitives drawn by a count of vertices or indices; unsigned arithmetic.
KQG_EXPORT uint32_t CalculateTriangleCnt(uint32_t type, uint32_t count);

// Takes a counter block: the pool's status.
KQG_EXPORT int hwmCreateCounter_exc(DUZ2Server_exc *pServer, HWM_COUNTER_EXC *pCounter,
                                    HWM_ILAMODE_EXC mode);
// Gives the block back: the pool's result.
KQG_EXPORT int hwmDestoryCounter_exc(DUZ2Server_exc *pServer, HWM_COUNTER_EXC *pCounter);
// Samples the counters into the counter's block, selecting its mode first when another
// one is current: 0, or 0x80000008 without command space.
KQG_EXPORT int hwmCounterDump_exc(DUZ2Server_exc *pServer, HWM_COUNTER_EXC *pCounter,
                                  uint32_t **ppCursor);
// Copies the sampled counters to the counter's destination once: 0 or the mapping's
// status; 0x80000003 without a destination.
KQG_EXPORT int hwmCounterGetData_exc(DUZ2Server_exc *pServer, HWM_COUNTER_EXC *pCounter);
// Selects the clock and slice counter modes: 0, or 0x80000008 without command space.
KQG_EXPORT int hwmiCounterConfig_exc(DUZ2Server_exc *pServer, HWM_ILAMODE_EXC mode,
                                     uint32_t **ppCursor);

// Frees the signature and bridge blocks that no dump took, with their lists.
void hwmiReleaseCounterLists_exc(DUZ2Server_exc *pServer);
