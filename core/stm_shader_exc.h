// State manager: the programmable shader stages. Per stage one shader state holds the
// video-memory tables its execution units read (T# resource descriptors, S# sampler
// descriptors, the constant area, the immediate constants), the host-side bindings with
// their dirty bits, optional constant rename buffers and the stage's register area. A
// bound shader (STM_SHADER_EXC) carries the register block of its stage; each compiled
// instance of it (STM_SHADER_INSTANCE_EXC, the compiler's record) its own register words.
// The stage-specific operations are reached through the server's stage table.
#pragma once

#include <cstdint>

#include "compiler/driver/compile_records.h"
#include "core/mm_exc.h"
#include "core/stm_utility_exc.h"
#include "platform/export.h"

struct DUZ2Server_exc;
struct RM_RESOURCE_EXC;
struct RM_SHADERRESOURCE_VIEW_EXC;
struct HWMARG_VIDMEMCOPY_EXC;
struct UTIL_INSTANCE_CACHE;

// Stage types; the stage index is the type minus STM_SHADER_TYPE_CS.
constexpr uint32_t STM_SHADER_TYPE_CS = 0xfffa;
constexpr uint32_t STM_SHADER_TYPE_DS = 0xfffb;
constexpr uint32_t STM_SHADER_TYPE_HS = 0xfffc;
constexpr uint32_t STM_SHADER_TYPE_GS = 0xfffd;
constexpr uint32_t STM_SHADER_TYPE_VS = 0xfffe;
constexpr uint32_t STM_SHADER_TYPE_PS = 0xffff;

typedef uint32_t _SHADER_TYPE;

// Whether a type names one of the six stages of the stage table.
inline bool stmIsStageType(uint32_t type)
{
    return type >= STM_SHADER_TYPE_CS && type <= STM_SHADER_TYPE_PS;
}

// The header of a plain register write of `count` registers from `reg` of `block`.
inline uint32_t stmRegisterSet(uint32_t block, uint32_t reg, uint32_t count = 1)
{
    return 0x30000000 | ((count - 1) & 0xff) << 16 | (block & 0x3f) << 10 | (reg & 0xff) << 2;
}

// Slots and sizes of the descriptor tables and the constant area.
constexpr uint32_t STM_TSHARP_SLOTS = 128;
constexpr uint32_t STM_SSHARP_SLOTS = 16;
constexpr uint32_t STM_SHARP_BYTES = 16;
constexpr uint32_t STM_TSHARP_TABLE_SIZE = STM_TSHARP_SLOTS * STM_SHARP_BYTES;
constexpr uint32_t STM_SSHARP_TABLE_SIZE = STM_SSHARP_SLOTS * STM_SHARP_BYTES;
constexpr uint32_t STM_CONSTANT_AREA_SIZE = 0x1200;
constexpr uint32_t STM_BOOL_CONSTANT_OFFSET = 0x1000;
constexpr uint32_t STM_INT_CONSTANT_OFFSET = 0x1100;
constexpr uint32_t STM_IMMEDIATE_CONSTANT_SIZE = 256;
constexpr uint32_t STM_CB_SLOTS = 18;           // constant-buffer slots with a rename buffer each
constexpr uint32_t STM_CB_IMMEDIATE_SLOT = 19;  // relocation index of the immediate constants

// What the geometry stage last told the immediate constants about the vertices it reads.
typedef struct STM_GS_VERTEX_INFO_EXC {
    uint32_t vertexSize;  // output registers of the producing stage
    uint32_t firstMask;   // registers with a component outside the attribute kind
    uint32_t secondMask;  // further registers marked by their components
    uint32_t positionRegister;
} STM_GS_VERTEX_INFO_EXC;

// Update flags of the vertex information: which field changed.
constexpr uint16_t STM_GS_VERTEX_SIZE_CHANGED = 1u << 5;
constexpr uint16_t STM_GS_FIRST_MASK_CHANGED = 1u << 6;
constexpr uint16_t STM_GS_SECOND_MASK_CHANGED = 1u << 7;
constexpr uint16_t STM_GS_POSITION_CHANGED = 1u << 8;

// The words a state's stage writes when its shader is bound and unbound, and the stage
// keys the recompile works with.
constexpr uint32_t STM_STAGE_AREA_WORDS = 45;

typedef struct STM_STAGE_REGISTER_AREA_EXC {
    uint32_t *pGroup1;
    uint32_t *pGroup2;
    uint32_t group1Dwords;
    uint32_t group2Dwords;
    uint8_t key[STM_STAGE_KEY_BYTES];          // current value
    uint8_t stateKey[STM_STAGE_KEY_BYTES];     // what the state key points at
    uint8_t compilerKey[STM_STAGE_KEY_BYTES];  // the compiler's copy
    uint32_t words[STM_STAGE_AREA_WORDS];      // the groups, then the stage's further words
    STM_GS_VERTEX_INFO_EXC *pVertexInfo;       // geometry stage only
    uint16_t vertexInfoUpdate;                 // STM_GS_*_CHANGED
} STM_STAGE_REGISTER_AREA_EXC;

// The register block of a bound shader: the largest is the compute stage's.
constexpr uint32_t STM_SHADER_REG_WORDS = 29;
constexpr uint32_t STM_CONST_BANKS = 16;

typedef struct STM_SHADER_EXC {
    STM_SHADER_INFO_EXC *pInfo;
    uint32_t shaderNumber;
    UTIL_INSTANCE_CACHE *pInstanceCache;  // STM_SHADER_INSTANCE_EXC records
    uint32_t currentInstance;
    uint32_t instanceChanged;
    uint16_t usedRegisters[STM_CONST_BANKS];
    uint16_t defaultRegisters[SCM_CONST_DEFAULT_GROUPS];
    uint16_t otherRegisters[SCM_CONST_DEFAULT_GROUPS];
    uint32_t defaultConstantMask;
    uint32_t otherConstantMask;
    uint32_t constantBufferMask;
    uint32_t regWords[STM_SHADER_REG_WORDS];
    uint32_t regSize;  // vertex stage: bytes of its register block
} STM_SHADER_EXC;

typedef struct STM_SHADER_STATE_EXC {
    uint32_t type;
    uint32_t stageFlag;
    uint32_t stageWord2;
    STM_SHADER_EXC *pShader;
    SCMARG_RECOMPILESHADER_EXC *pCompilerArg;
    uint8_t *pStateKey;
    uint32_t keyLength;
    MM_ALLOCATION_EXC tSharpTable;
    uintptr_t tSharpBlockClass;
    uint32_t tSharpBlocksPerTable;
    uint32_t tSharpEntriesPerTable;
    // The bound shader-resource views; their T# words fill the T# table.
    RM_SHADERRESOURCE_VIEW_EXC *views[STM_TSHARP_SLOTS];
    uint32_t tSharpDirty[STM_TSHARP_SLOTS / 32];
    MM_ALLOCATION_EXC sSharpTable;
    uintptr_t sSharpBlockClass;
    uint32_t *samplers[STM_SSHARP_SLOTS];  // 16-byte hardware S#
    uint16_t sSharpDirty;
    MM_ALLOCATION_EXC *borderColors[STM_SSHARP_SLOTS];
    MM_ALLOCATION_EXC constantArea;
    uintptr_t cbBlockClasses[STM_CB_SLOTS];
    uint32_t constantOffsets[3];  // float, boolean, integer constants
    STM_RENAME_BUFFER_EXC renameBuffers[STM_CB_SLOTS];
    uintptr_t wideBlockClasses[2];  // device kind 0xa0000 only
    MM_ALLOCATION_EXC immediateConstants;
    STM_RENAME_BUFFER_EXC renameBuffer18;
    uintptr_t icbBlockClass;
    uint32_t icbImageWord;
    uint8_t icbImage[STM_IMMEDIATE_CONSTANT_SIZE];
    STM_STAGE_REGISTER_AREA_EXC stage;
} STM_SHADER_STATE_EXC;

// One declaration entry of the stream output.
typedef struct STM_STREAMOUT_ENTRY_EXC {
    uint32_t slot;    // output slot 0-3
    uint32_t stream;  // 0-3
    uint32_t reg;     // output register; STM_STREAMOUT_GAP leaves components out
    uint8_t componentMask;
    uint8_t fill[3];
} STM_STREAMOUT_ENTRY_EXC;

constexpr uint32_t STM_STREAMOUT_GAP = 0xffffffff;
constexpr uint32_t STM_STREAMOUT_SLOTS = 4;
constexpr uint32_t STM_STREAMOUT_REGISTERS = 64;
constexpr uint32_t STM_STREAMOUT_TABLE = 20;  // first dword of the component tables
constexpr uint32_t STM_STREAMOUT_BLOCK_DWORDS =
    STM_STREAMOUT_TABLE + STM_STREAMOUT_SLOTS * STM_STREAMOUT_REGISTERS * 2;

typedef struct STM_STREAMOUT_INFO_EXC {
    const STM_STREAMOUT_ENTRY_EXC *pEntries;
    uint32_t entryCount;
    uint32_t strides[STM_STREAMOUT_SLOTS];
    uint32_t streamMask;
    uint32_t streamCount;  // the highest stream number
    uint32_t rasterizedStream;
    uint32_t blockLength;
    uint32_t block[STM_STREAMOUT_BLOCK_DWORDS];
} STM_STREAMOUT_INFO_EXC;

// The descriptors one upload carries, listed for the copy engine's descriptor copy.
typedef struct STM_SHARP_STAGING_EXC {
    const uint8_t *pData[STM_TSHARP_SLOTS];
    uint32_t counters[STM_TSHARP_SLOTS];
} STM_SHARP_STAGING_EXC;

// The execution units' thread scratch space.
typedef struct STM_EUP_THREADSPACE_INFO_EXC {
    MM_ALLOCATION_EXC allocation;
    uint32_t perThreadSize;
} STM_EUP_THREADSPACE_INFO_EXC;

// Stage-table operations: the stage's part of the state initialisation, the register
// block of a bound shader and the register words of one compiled instance.
typedef void (*PFN_STM_INIT_STAGE_STATE)(DUZ2Server_exc *pServer, STM_SHADER_STATE_EXC *pState);
typedef void (*PFN_STM_GENERATE_STAGE_REGS)(DUZ2Server_exc *pServer, STM_SHADER_EXC *pShader);
typedef void (*PFN_STM_GENERATE_INSTANCE_REGS)(DUZ2Server_exc *pServer,
                                               STM_SHADER_INSTANCE_EXC *pInstance);

KQG_EXPORT void stmInitShaderCsState_exc(DUZ2Server_exc *pServer, STM_SHADER_STATE_EXC *pState);
KQG_EXPORT void stmInitShaderDsState_exc(DUZ2Server_exc *pServer, STM_SHADER_STATE_EXC *pState);
KQG_EXPORT void stmInitShaderHsState_exc(DUZ2Server_exc *pServer, STM_SHADER_STATE_EXC *pState);
KQG_EXPORT void stmInitShaderGsState_exc(DUZ2Server_exc *pServer, STM_SHADER_STATE_EXC *pState);
KQG_EXPORT void stmInitShaderVsState_exc(DUZ2Server_exc *pServer, STM_SHADER_STATE_EXC *pState);
KQG_EXPORT void stmInitShaderPsState_exc(DUZ2Server_exc *pServer, STM_SHADER_STATE_EXC *pState);

KQG_EXPORT void stmGenerateShaderCsRegs_exc(DUZ2Server_exc *pServer, STM_SHADER_EXC *pShader);
KQG_EXPORT void stmGenerateShaderDsRegs_exc(DUZ2Server_exc *pServer, STM_SHADER_EXC *pShader);
KQG_EXPORT void stmGenerateShaderHsRegs_exc(DUZ2Server_exc *pServer, STM_SHADER_EXC *pShader);
KQG_EXPORT void stmGenerateShaderGsRegs_exc(DUZ2Server_exc *pServer, STM_SHADER_EXC *pShader);
KQG_EXPORT void stmGenerateShaderVsRegs_exc(DUZ2Server_exc *pServer, STM_SHADER_EXC *pShader);
KQG_EXPORT void stmGenerateShaderPsRegs_exc(DUZ2Server_exc *pServer, STM_SHADER_EXC *pShader);

KQG_EXPORT void stmiGenerateShaderCsInstanceRegs_exc(DUZ2Server_exc *pServer,
                                                     STM_SHADER_INSTANCE_EXC *pInstance);
KQG_EXPORT void stmiGenerateShaderDsInstanceRegs_exc(DUZ2Server_exc *pServer,
                                                     STM_SHADER_INSTANCE_EXC *pInstance);
KQG_EXPORT void stmiGenerateShaderHsInstanceRegs_exc(DUZ2Server_exc *pServer,
                                                     STM_SHADER_INSTANCE_EXC *pInstance);
KQG_EXPORT void stmiGenerateShaderGsInstanceRegs_exc(DUZ2Server_exc *pServer,
                                                     STM_SHADER_INSTANCE_EXC *pInstance);
KQG_EXPORT void stmiGenerateShaderVsInstanceRegs_exc(DUZ2Server_exc *pServer,
                                                     STM_SHADER_INSTANCE_EXC *pInstance);
KQG_EXPORT void stmiGenerateShaderPsInstanceRegs_exc(DUZ2Server_exc *pServer,
                                                     STM_SHADER_INSTANCE_EXC *pInstance);

// The stage's register block of the shader, then its current instance's words: 0.
KQG_EXPORT int stmGenerateShaderRegs_exc(DUZ2Server_exc *pServer, STM_SHADER_EXC *pShader);
// The instance words of the instance's stage: 0 (also when the stage has none).
KQG_EXPORT int stmiGenerateShaderInstanceRegs_exc(DUZ2Server_exc *pServer,
                                                  STM_SHADER_INSTANCE_EXC *pInstance);
// Bytes of thread space per thread; *pCount receives the 512-byte units.
KQG_EXPORT uint32_t stmCalcThreadSpaceSizePerThread_exc(STM_SHADER_INFO_EXC *pInfo, uint32_t *pCount);
// The shader's constant summary (used, default and other registers and masks): 0.
KQG_EXPORT int stmGenerateShaderInfo_exc(DUZ2Server_exc *pServer, STM_SHADER_EXC *pShader);
// Compares the vertex shader's outputs with the geometry stage's vertex information and
// marks what changed.
KQG_EXPORT void stmGsUpdateVxtInfotoIMMCb_exc(DUZ2Server_exc *pServer, STM_SHADER_STATE_EXC *pGsState,
                                              STM_LINKAGE_INFO_EXC *pLinkage);
// Bytes of the server's descriptor dump area: five stage slots.
constexpr uint32_t STM_DUMP_SLOT_SIZE = 2304;
constexpr uint32_t STM_DUMP_AREA_SIZE = 5 * STM_DUMP_SLOT_SIZE;
KQG_EXPORT void stmDumpTSharpSSharp_exc(DUZ2Server_exc *pServer, STM_SHADER_STATE_EXC *pState,
                                        uint32_t slot);
// Seven words of the EU drain sequence from `start` on (at most 24) at the cursor.
KQG_EXPORT void stmDrainEuCommand_exc(DUZ2Server_exc *pServer, uint32_t start, uint32_t **ppCursor);
KQG_EXPORT void stmPSNeg1To1Clamp_exc(const float *pSource, float *pDestination);

// Sets up a state whose owner has set its type and compiler argument: the status of the
// last allocation (0x80000003 for a type outside the six stages).
KQG_EXPORT int stmInitShaderState_exc(DUZ2Server_exc *pServer, STM_SHADER_STATE_EXC *pState);
// Frees what the state holds; safe on a state that was never set up. 0.
KQG_EXPORT int stmDestoryShaderState_exc(DUZ2Server_exc *pServer, STM_SHADER_STATE_EXC *pState);
KQG_EXPORT void stmSetupSteamOutInfo_exc(DUZ2Server_exc *pServer, STM_STREAMOUT_INFO_EXC *pInfo);
// Replaces the thread space by one of the requested size per thread and programs it at
// the cursor (required): the allocation's status, or 0x80000003 for a size the
// allocation cannot take.
KQG_EXPORT int stmUpdateEupThreadSpace_exc(DUZ2Server_exc *pServer, STM_EUP_THREADSPACE_INFO_EXC *pInfo,
                                           uint32_t **ppCursor);
// The video-memory copy of a constant-buffer slot: 0 or 0x80000002.
KQG_EXPORT int stmAllocateCSharp_exc(DUZ2Server_exc *pServer, STM_SHADER_INFO_EXC *pInfo, uint32_t slot);
KQG_EXPORT int stmCreateShaderInstanceVidMem_exc(DUZ2Server_exc *pServer, STM_SHADER_INFO_EXC *pInfo);
// The immediate constants of a shader model 4 or later shader into video memory: 0 or
// 0x80000002.
KQG_EXPORT int stmCreateCSharpAllocation_exc(DUZ2Server_exc *pServer, STM_SHADER_INFO_EXC *pInfo);
// Cache invalidations over `size` bytes from `offset` of an allocation. The SP L2 one
// takes command space of its own with a null cursor: 0, or 0x80000008 without space.
KQG_EXPORT int stmInvalidateSpL2Cache_exc(DUZ2Server_exc *pServer, MM_ALLOCATION_EXC *pAllocation,
                                          uint32_t size, uint32_t offset, uint32_t **ppCursor);
// A linear copy of host bytes to an offset of an allocation through the copy engine: the
// status of hwmVidMemCopy_exc.
int stmiCopyFromHost_exc(DUZ2Server_exc *pServer, MM_ALLOCATION_EXC *pDestination, uint64_t offset,
                         const void *pHost, uint32_t bytes, uint32_t **ppCursor);
// The invalidate word written (0 and nothing written for another type or no cursor).
KQG_EXPORT uint32_t stmInvalidateEuL1ICache_exc(DUZ2Server_exc *pServer, MM_ALLOCATION_EXC *pAllocation,
                                                _SHADER_TYPE type, uint32_t size, uint32_t offset,
                                                uint32_t **ppCursor);
// Uploads the recompile's immediate constants and points the stage at them: the command
// word of the address write.
KQG_EXPORT uint32_t stmUpdateRecompileImmConstBuffer(DUZ2Server_exc *pServer,
                                                     STM_SHADER_STATE_EXC *pState, uint32_t **ppCursor);
KQG_EXPORT int stmUpdateDefCbImage_exc(DUZ2Server_exc *pServer, STM_SHADER_EXC *pShader,
                                       HWMARG_VIDMEMCOPY_EXC *pCopy, uint32_t **ppCursor);
// Descriptor uploads of the dirty slots, then the table address: 0.
KQG_EXPORT int stmUpdateSSharp_exc(DUZ2Server_exc *pServer, STM_SHADER_STATE_EXC *pState,
                                   uint32_t **ppCursor);
KQG_EXPORT int stmUpdateTSharp_exc(DUZ2Server_exc *pServer, STM_SHADER_STATE_EXC *pState,
                                   uint32_t **ppCursor);
KQG_EXPORT int stmSetVidmemCode_exc(DUZ2Server_exc *pServer, STM_SHADER_INFO_EXC *pInfo,
                                    uint32_t **ppCursor);
// 0 for the modules that take no bypass bit, else 0x2000000.
KQG_EXPORT uint32_t SET_MODULE_EXT_BYPASS(uint32_t module);
