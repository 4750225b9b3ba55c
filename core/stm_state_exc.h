// State manager: the command sequences that put the 3D engine into a known state. The
// chip device emits the initial hardware state once after creating its server: the chip
// state, then the descriptor-table addresses of its vertex, geometry and pixel shader
// states. Here too: the prebuilt primitive-class sequences, the initial output-merger
// record, register writes of relocated allocation addresses, and the debugging aids per
// draw (draw counters, chip-image dump, context-buffer file). Emitters write at the
// cursor they are given, which must have room, and advance it.
#pragma once

#include <cstdint>

#include "core/mm_exc.h"
#include "core/stm_zldt_exc.h"
#include "platform/ctx_icd_linux.h"
#include "platform/export.h"

struct DUZ2Server_exc;
struct STM_SHADER_STATE_EXC;
struct UTIL_INSTANCE_CACHE;

// Dwords of the chip state, and what the chip device reserves for the whole initial
// hardware state (which writes STM_INIT_HARDWARE_DWORDS of them).
constexpr uint32_t STM_CHIP_STATE_DWORDS = 299;
constexpr uint32_t STM_INIT_HARDWARE_DWORDS = 311;
constexpr uint32_t STM_INIT_HARDWARE_RESERVE = 351;

// Primitive classes; 4 leaves the class as it is.
typedef uint32_t STM_PCLASS_EXC;
constexpr STM_PCLASS_EXC STM_PCLASS_KEEP = 4;
constexpr uint32_t STM_PCLASS_COUNT = 3;
constexpr uint32_t STM_PCLASS_DWORDS = 8;

// Per-draw counters the server keeps.
constexpr uint32_t STM_PERDRAW_COUNTERS = 8;

// One masked register write: header, value, mask.
typedef STM_ZLX_MASKED_WRITE_EXC STM_MASKED_WRITE_EXC;

// The shadow of the register the chip state's anti-lock word programs: the bits the
// chip state wrote (mask) and their values, for the sequences that write the register
// again to keep.
typedef struct STM_REG_SHADOW_EXC {
    uint32_t value;
    uint32_t mask;
} STM_REG_SHADOW_EXC;

// The output-merger state as far as the initial state and the FFC choice use it.
typedef struct STM_OM_STATE_EXC {
    uint8_t targetPresent;  // a render target is bound
    uint32_t targets[8];
    uint32_t flags;
    STM_MASKED_WRITE_EXC blendOff;  // block 5, register 11
    STM_MASKED_WRITE_EXC blendOn;
    STM_MASKED_WRITE_EXC depthOn;  // block 4, register 1
    STM_MASKED_WRITE_EXC depthOff;
} STM_OM_STATE_EXC;

// The Z-level state of a draw: its first word and the cache of its ZLX instances
// (STM_ZLX_INSTANCE_EXC) with the slot of the current one.
typedef struct STM_ZLX_STATE_EXC {
    uint32_t word0;
    UTIL_INSTANCE_CACHE *pInstanceCache;
    uint32_t currentInstance;
} STM_ZLX_STATE_EXC;

// 351.
KQG_EXPORT uint32_t stmCalcInitHardwareCmdSize_exc(DUZ2Server_exc *pServer);
// The chip state, then the descriptor-table addresses of the three states in order: 0 or
// the first negative status.
KQG_EXPORT int stmInitHardware_exc(DUZ2Server_exc *pServer, STM_SHADER_STATE_EXC *pStateA,
                                   STM_SHADER_STATE_EXC *pStateB, STM_SHADER_STATE_EXC *pStateC,
                                   uint32_t **ppCursor);
KQG_EXPORT void stmInitChipState_exc(DUZ2Server_exc *pServer, uint32_t **ppCursor);
// The state's T#- and S#-table addresses (nothing with block pools): 0, or 0x80000003 for
// a state of no stage.
KQG_EXPORT int stmInitShaderHW_exc(DUZ2Server_exc *pServer, STM_SHADER_STATE_EXC *pState,
                                   uint32_t **ppCursor);
// One register write of the addresses bound at `count` relocation slots from
// SlotBase[driverId] + first, up to the last bound one; the position after it (p when
// none is bound).
KQG_EXPORT uint32_t *stmProgramAllocation_exc(DUZ2Server_exc *pServer, DUZ2_AllocationState *pTable,
                                              uint32_t *p, uint32_t block, uint32_t reg,
                                              MM_DRIVERID_EXC driverId, uint32_t first, uint32_t count,
                                              uint32_t write);
KQG_EXPORT void stmInitPrimitiveClassCmd_exc(DUZ2Server_exc *pServer);
KQG_EXPORT void stmSetPrimitiveClass_exc(DUZ2Server_exc *pServer, STM_PCLASS_EXC primitiveClass,
                                         uint32_t **ppCursor);
KQG_EXPORT void stmInitOmState_exc(DUZ2Server_exc *pServer, STM_OM_STATE_EXC *pState);
KQG_EXPORT int stmInitAddressContext(DUZ2Server_exc *pServer);
KQG_EXPORT void stmSendPerDrawCounter_exc(DUZ2Server_exc *pServer, uint32_t counter,
                                          uint32_t **ppCursor);
KQG_EXPORT void stmUpdateFfcConfig_exc(DUZ2Server_exc *pServer, STM_ZLX_STATE_EXC *pZlx,
                                       STM_OM_STATE_EXC *pOm, uint32_t **ppCursor);
KQG_EXPORT void stmDumpHardwareContext_exc(DUZ2Server_exc *pServer, MM_ALLOCATION_EXC *pAllocation,
                                           uint32_t **ppCursor);
// Writes the context buffer of the allocation (and the server's descriptor dump, when it
// has one) to the next per-draw dump file: 0.
KQG_EXPORT int stmSaveContextBufferToFile_exc(DUZ2Server_exc *pServer, MM_ALLOCATION_EXC *pAllocation);
