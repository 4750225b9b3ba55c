// The four records every function of the shader compiler works on: the compiler context
// (owned by the caller, with the memory callbacks and the target's limits), the argument
// of one compilation, the per-shader compile record (owned by the caller, it survives the
// compilation as the description of the compiled shader) and the program record, the
// compiler's private work area of one compilation. ROUTINE_EXC is one routine of it.
#pragma once

#include <cstdint>

#include "compiler/ir/basic_blocks.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/dataflow_records.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/io_maps.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/scratch_memory.h"
#include "compiler/optimize/copy_propagation.h"
#include "compiler/optimize/sparse_conditional_constant_propagation.h"
#include "core/mm_exc.h"
#include "platform/Heap.h"
#include "platform/export.h"

struct AEB_EXC;
struct COMBINE_INFO_EXC_tag;
struct DEADCODE_LIVE_ENTRY_EXC;
struct DAG_tag;
struct INSTR_DESCRIPTOR;
struct IV_NODE;
struct MIR_INST_EXC;
struct STM_SHADER_INSTANCE_EXC;
struct VEB_EXC;
struct tagVAR_ASSIGN_INFO_EXC;

// Allocate: byte count, tag, address of the pointer to fill; 0 on success.
typedef int (*PFN_SCM_ALLOCATE)(uint32_t size, uint32_t tag, void** ppMemory);
typedef void (*PFN_SCM_FREE)(void* pMemory);
// Reallocate: grows *ppArray by `added` elements of `elementSize` bytes in place of the
// old array and updates *pCapacity; 0 on success.
typedef int (*PFN_SCM_REALLOCATE)(void** ppArray, uint32_t* pCapacity, uint32_t added, uint32_t elementSize);

typedef struct SCM_COMPILERINFO_EXC {
    uint32_t interfaceLevel;  // above 11: the newer interface
    uint32_t contextKind;     // device kind; 0x40000 selects the variants of the video device
    UTIL_SCRATCH_HEAP* scratchHeap;  // set by the pre-scan, cleared by scmDeinitScratchBuffer_exc
    uint32_t unused;
    uint32_t constLimits[7];  // ps float, bool, int; vs float, bool, int; gs float
    uint32_t hsLimit;
    PFN_SCM_ALLOCATE pfnAllocate;
    PFN_SCM_FREE pfnFree;
    PFN_SCM_REALLOCATE pfnReallocate;
    uint64_t passMask;
    uint32_t targetId;        // 17 selects that target's tables
    uint8_t variant;          // a non-zero low nibble selects the variant paths
    uint32_t drControl;
    uint32_t preferFullNodes;  // first combine limit
    uint32_t stagedCombine;    // second combine limit: non-zero gives combine mode 3, else 2
} SCM_COMPILERINFO_EXC;

// Colour and texture-coordinate signature; the compiler only sets bits.
typedef struct DUZ2_SHADER_SIGNATURE {
    uint8_t colorFlags;     // bit 0 colour 0, bit 1 colour 1
    uint8_t unused;
    uint16_t texCoordMask;  // bit i: texture coordinate i
} DUZ2_SHADER_SIGNATURE;

typedef struct SCMARG_CREATESHADER_EXC {
    SCM_COMPILERINFO_EXC* compilerInfo;
    const uint32_t* tokens;
    uint32_t unused;
    uint32_t gsOption;  // low two bits: the output stream of a geometry shader
    STM_SHADER_INSTANCE_EXC* instance;  // the state manager's instance record
    DUZ2_SHADER_SIGNATURE* inputSignature;
    DUZ2_SHADER_SIGNATURE* outputSignature;
} SCMARG_CREATESHADER_EXC;

// Shader types in the high half of the version word.
constexpr uint32_t SCM_SHADER_PIXEL = 0xFFFF;
constexpr uint32_t SCM_SHADER_VERTEX = 0xFFFE;
constexpr uint32_t SCM_SHADER_GEOMETRY = 0xFFFD;
constexpr uint32_t SCM_SHADER_HULL = 0xFFFC;
constexpr uint32_t SCM_SHADER_DOMAIN = 0xFFFB;
constexpr uint32_t SCM_SHADER_COMPUTE = 0xFFFA;

inline constexpr uint32_t scmShaderType(uint32_t version) { return version >> 16; }
inline constexpr uint32_t scmShaderMajor(uint32_t version) { return (version >> 8) & 0xFF; }
// Whole-word comparison within one shader type: type t of version major.minor or later.
inline constexpr bool scmIsShaderAtLeast(uint32_t version, uint32_t type, uint32_t majorMinor) {
    return scmShaderType(version) == type && (version & 0xFFFF) >= majorMinor;
}

// Usage of 16 constant registers. Each mask pair holds 4 bits per register, one per
// channel, for registers 0-7 and 8-15 of the group: the channels in use, the channels
// declared, and the channels the shader gives a default value (def, defb, defi). Groups
// 0-15 are the float constant banks, 16 the boolean and 17 the integer constants.
typedef struct SCM_CONST_GROUP_EXC {
    uint32_t masks[8];  // SCM_CONST_USED, SCM_CONST_DECLARED, SCM_CONST_DEFINED, SCM_CONST_ZERO pairs
    uint8_t flags;      // bit 0 referenced
} SCM_CONST_GROUP_EXC;

constexpr uint32_t SCM_CONST_USED = 0;
constexpr uint32_t SCM_CONST_DECLARED = 2;
constexpr uint32_t SCM_CONST_DEFINED = 4;
// The optimiser's pair: slots it reserved without a value, which hold 0.
constexpr uint32_t SCM_CONST_ZERO = 6;
constexpr uint32_t SCM_CONST_FLOAT_BANKS = 16;
constexpr uint32_t SCM_CONST_GROUP_BOOL = 16;
constexpr uint32_t SCM_CONST_GROUP_INT = 17;
constexpr uint32_t SCM_CONST_DEFAULT_GROUPS = 18;

// A resource-declaration record: a constant-buffer slot. The state manager keeps the
// slot's video-memory copy in the allocation; scmDeleteShader_EXC frees it.
typedef struct SCM_RESOURCE_DECL_EXC {
    uint32_t used;           // bit 0: the slot is declared
    uint32_t constantCount;  // 16-byte constants
    const void* hostData;    // the constants in host memory
    MM_ALLOCATION_EXC allocation;
} SCM_RESOURCE_DECL_EXC;

// Slot 15 holds the immediate constant buffer.
constexpr uint32_t SCM_CB_SLOT_IMMEDIATE = 15;

// What dcl_constantbuffer records of a buffer beside its slot (cbDeclFlags): the shader's
// model is above 4, the buffer is declared, it is accessed with dynamic indices. The slot's
// `used` bit 0 is set too, the declared mark that the state manager reads.
constexpr uint8_t SCM_CB_MODEL_ABOVE_4 = 0x01;
constexpr uint8_t SCM_CB_DECLARED = 0x02;
constexpr uint8_t SCM_CB_DYNAMIC_ACCESS = 0x04;

// What the stage's register words take from a compiled shader, beyond the fields of the
// compile record that carry it themselves (version, temporary registers, thread-group
// size, input and output maps).
typedef struct SCM_STAGE_VALUES_EXC {
    uint32_t vertexFlagA;
    uint32_t vertexFlagB;
    uint32_t flagF;               // hull, domain and geometry shaders
    uint8_t hsByte;
    uint8_t tessellationByte;     // domain in bits 4-5
    uint8_t inputFlags;           // bit i: input register pair i
    uint8_t reserved;
    uint32_t controlPointCount;
    float maxTessFactor;
    uint32_t gsFlag1;
    uint32_t gsFlag2;
    uint32_t outputPrimitive;
    uint32_t streamWord;
    uint32_t computeFlags[3];
    uint32_t threadGroupBytes;    // thread-group shared memory
    uint32_t psFlag;
} SCM_STAGE_VALUES_EXC;

// One thread-group shared-memory declaration (g#).
typedef struct SCM_TGSM_DECL_EXC {
    uint8_t kind;
    uint8_t reserved[3];
    uint32_t structureStride;
    uint32_t countOrBytes;  // structure count, or the byte size of a raw declaration
    uint32_t byteOffset;
} SCM_TGSM_DECL_EXC;

constexpr uint32_t SCM_TGSM_GROWTH = 16;

// The most entries that declarations may ask of the growing tables and of the x# records
// (the limits of the D3D11 token format), so that a table never grows past what its
// count and byte size can hold. Function bodies stay below 4095: the label base, which
// they raise to the highest body + 1, must not reach 4096, which requests compaction.
constexpr uint32_t SCM_MAX_INTERFACES = 253;
constexpr uint32_t SCM_MAX_FUNCTION_TABLES = 4096;
constexpr uint32_t SCM_MAX_FUNCTION_BODIES = 4095;
constexpr uint32_t SCM_MAX_TGSM_DECLS = 8192;
constexpr uint32_t SCM_MAX_XSHARP_ARRAYS = 4096;
constexpr uint32_t SCM_MAX_XSHARP_ELEMENTS = 4096;

// A t# (or the rasterizer's, entry 128) or u# declaration record.
typedef struct SCM_TDECL_EXC {
    uint8_t dimension;
    uint8_t returnType;
    uint16_t descriptorCount;
    uint32_t sampleInfoSlot;  // -1 at set-up
    uint32_t denseIndex;      // -1 at set-up
    uint32_t structureStride;
    uint32_t flags;
    uint32_t reserved;
} SCM_TDECL_EXC;

// Where the driver's own constant buffer keeps the resources' words: the layout is
// computed once (flags bits 0 to 2), then the texture lowering reads the bases.
typedef struct SCM_DRIVER_CB_LAYOUT_EXC {
    uint8_t flags;
    uint8_t reserved[3];
    uint32_t nextSampleInfoSlot;
    uint32_t resourceBase;
    uint32_t uavBase;
    uint32_t sampleInfoBase;
    uint32_t samplePositionBase;
    uint32_t elementCount;  // of the whole layout
} SCM_DRIVER_CB_LAYOUT_EXC;

typedef struct SCM_UDECL_EXC {
    uint8_t dimension;  // 1 to 13
    uint8_t flags;
    uint16_t reserved;
    uint32_t structureStride;
    uint32_t denseIndex;
    uint32_t reserved2;
} SCM_UDECL_EXC;

// A pixel-shader system value moved out of a shared input entry: where it was declared and
// the entry whose channel 0 now holds it.
typedef struct SCM_MOVED_INPUT_EXC {
    uint8_t present;
    uint8_t entry;
    uint8_t channel;
    uint8_t movedTo;
} SCM_MOVED_INPUT_EXC;

constexpr uint32_t SCM_MOVED_INPUTS = 2;  // the front face and the primitive id
constexpr uint32_t SCM_CONST_GROUPS = 23;
constexpr uint32_t SCM_RESOURCE_DECLS = 20;
constexpr uint32_t SCM_TDECLS = 129;
constexpr uint32_t SCM_UDECLS = 16;
constexpr uint32_t SCM_SAMPLERS = 16;

// The sample-usage byte (sampleUsage): an evaluation per sample, a multisample load.
constexpr uint8_t SCM_SAMPLE_USAGE_PER_SAMPLE = 0x01;
constexpr uint8_t SCM_SAMPLE_USAGE_MS_LOAD = 0x04;

// Hull-shader state in the hull-shader word (hsWord): the folding mode (0 none, 1 four
// instances side by side, 2 sixteen), which the ENUM encoding, the relative writes of phase
// outputs and the register allocation read as the shader's instance mode; the
// pass-through mode; and a state bit the declaration phase clears.
constexpr uint32_t SCM_HS_FOLDING_SHIFT = 21;
constexpr uint32_t SCM_HS_FOLDING_MODE = 3u << SCM_HS_FOLDING_SHIFT;
constexpr uint32_t SCM_HS_PASS_THROUGH = 1u << 23;
constexpr uint32_t SCM_HS_STATE_BIT_20 = 1u << 20;
// The tessellator's declarations in the hull-shader word: the domain (two bits), the
// partitioning and the output topology (three bits each), as declared until the instance
// code is handed over, then in the hardware's encoding.
constexpr uint32_t SCM_HS_DOMAIN_SHIFT = 12;
constexpr uint32_t SCM_HS_DOMAIN_MASK = 0x3;
constexpr uint32_t SCM_HS_PARTITIONING_SHIFT = 14;
constexpr uint32_t SCM_HS_PARTITIONING_MASK = 0x7;
constexpr uint32_t SCM_HS_TOPOLOGY_SHIFT = 17;
constexpr uint32_t SCM_HS_TOPOLOGY_MASK = 0x7;

// Header flag word (headerFlags) bits.
constexpr uint32_t SCM_HDR_DEPTH_WRITTEN = 1u << 0;
constexpr uint32_t SCM_HDR_INPUTS_BEYOND_USED = 1u << 3;  // inputs declared beyond the used ones
constexpr uint32_t SCM_HDR_COVERAGE_WRITTEN = 1u << 11;
constexpr uint32_t SCM_HDR_COVERAGE_READ = 1u << 12;  // the input coverage mask is read
constexpr uint32_t SCM_HDR_TEXKILL_USED = 1u << 1;
constexpr uint32_t SCM_HDR_DISCARD_USED = 1u << 2;
constexpr uint32_t SCM_HDR_PATCH_CONSTANTS_INDEXED = 1u << 8;  // also: hull-shader folding on
constexpr uint32_t SCM_HDR_XSHARP_IN_REGISTERS = 1u << 9;      // an indexable temporary lives in registers
constexpr uint32_t SCM_HDR_SAMPLE_INDEX_INPUT = 3u << 13;      // both bits
constexpr uint32_t SCM_HDR_SAMPLE_FREQUENCY = 1u << 14;
constexpr uint32_t SCM_HDR_ATTRIBUTE_EVALUATION = 1u << 16;    // also: a position-depth input
constexpr uint32_t SCM_HDR_POSITION_DEPTH_INPUT = 1u << 19;
constexpr uint32_t SCM_HDR_GS_TOPOLOGY_SHIFT = 22;              // 2 bits: 1 point, 2 line, 3 triangle
constexpr uint32_t SCM_HDR_GS_TOPOLOGY_CLASS = 3u << SCM_HDR_GS_TOPOLOGY_SHIFT;
constexpr uint32_t SCM_HDR_CONSERVATIVE_DEPTH = 1u << 26;
constexpr uint32_t SCM_HDR_DEPTH_GREATER_EQUAL = 1u << 27;  // with bit 26; less-equal without
constexpr uint32_t SCM_HDR_EARLY_DEPTH_STENCIL = 1u << 28;
constexpr uint32_t SCM_HDR_CENTROID_EVALUATION = 1u << 29;
constexpr uint32_t SCM_HDR_VARIANT_SUBROUTINES = 1u << 30;  // subroutine code with a variant context

// The immediate constant buffer's flag bits (icbPresent): bit 2 declared by the shader;
// bit 0 is cleared by the declaration.
constexpr uint8_t SCM_ICB_DECLARED = 0x04;

// The D3D9 constant definitions beside their values (constDefaults): integer or boolean
// constants are defined (constDefFlags).
constexpr uint32_t SCM_CONST_DEFS_INT = 0x1;
constexpr uint32_t SCM_CONST_DEFS_BOOL = 0x2;

// One texture-coordinate output of a D3D9-style shader, by coordinate index.
typedef struct SCM_TEXCOORD_OUTPUT_EXC {
    uint8_t present;
    uint8_t slot;
    uint8_t channelMask;
    uint8_t channelCount;  // highest written channel + 1
} SCM_TEXCOORD_OUTPUT_EXC;

// Compile flag byte (compileFlags).
constexpr uint8_t SCM_COMPILE_VS_PATCHABLE = 0x01;
constexpr uint8_t SCM_COMPILE_DUMMY_GS_INPUT = 0x02;
constexpr uint8_t SCM_COMPILE_MAKES_CALLS = 0x04;
constexpr uint8_t SCM_COMPILE_EXPLICIT_LOD = 0x08;  // a sample_l on target 17
constexpr uint8_t SCM_COMPILE_EXPLICIT_LOD_2C = 0x10; // target 17 reads explicit LODs as SAMP_2C
constexpr uint8_t SCM_COMPILE_ENCODED = 0x20;
constexpr uint8_t SCM_COMPILE_CODE_CHANGED = 0x40;
constexpr uint8_t SCM_COMPILE_INDEXED_INPUT = 0x80;  // an interpolation reads the inputs through an index

struct SCM_PROGRAM_INFO_EXC;
// One entry of the routine entry table: a routine and the address of its first instruction.
typedef struct SCM_ROUTINE_ENTRY_EXC {
    uint32_t routine;
    uint32_t address;
} SCM_ROUTINE_ENTRY_EXC;

// Header flag bits (headerFlags) that the pre-processing of the HIR sets.
constexpr uint32_t SCM_HEADER_INDEXED_CONSTANTS = 1u << 5;
constexpr uint32_t SCM_HEADER_INDEXED_INPUTS = 1u << 6;
constexpr uint32_t SCM_HEADER_INDEXED_OUTPUTS = 1u << 7;
constexpr uint32_t SCM_HEADER_INDEXED_INPUT_VERTEX = 1u << 10;  // an input's first index is relative

typedef struct SCM_SHADER_INFO_EXC {
    uint32_t shaderVersion;  // type << 16 | major << 8 | minor
    uint32_t headerFlags;    // SCM_HEADER_*
    uint32_t colorOutputMask;
    uint16_t gsMaxOutputVertices;
    uint16_t gsInputPrimitive;  // bits 6 to 11 the input primitive code
    uint32_t hsWord;            // control-point counts, domain, partitioning, output topology
    uint32_t tessellationWord;
    uint32_t hsRegisterNeed;    // a hull shader's registers per patch (header word 6)
    uint32_t gsInstanceCount;
    uint32_t constReferenced;
    uint32_t constUsedCount;
    SCM_CONST_GROUP_EXC constGroups[SCM_CONST_GROUPS];
    SCM_RESOURCE_DECL_EXC resourceDecls[SCM_RESOURCE_DECLS];
    uint8_t icbPresent;           // SCM_ICB_*
    uint32_t icbEntries;          // four-word entries
    const uint32_t* icbData;      // in the token stream
    uint16_t samplerUsageMask;
    uint32_t samplerTypes[32];    // D3D9 texture type of each declared sampler
    SCM_TDECL_EXC tDecls[SCM_TDECLS];
    SCM_UDECL_EXC uDecls[SCM_UDECLS];
    uint32_t tgsmCapacity;
    SCM_TGSM_DECL_EXC* tgsmDecls;  // one per g#, kept after the compilation
    uint32_t tgsmWord;
    uint32_t threadGroupSize[3];
    // Interfaces, function tables and bodies that D3D11 declarations fill stand below the
    // three bases; the dispatch entries of plain calls are made above them.
    uint32_t interfaceBase;
    uint32_t functionTableBase;
    uint32_t labelBase;  // 4096 also requests CRF compaction
    uint32_t interfaceCapacity;
    INTERFACE_EXC* interfaces;
    uint32_t functionTableCapacity;
    FUNCTION_TABLE_EXC* functionTables;
    uint32_t functionBodyCapacity;
    FUNCTION_BODY_EXC* functionBodies;
    INPUT_MAPPING_EXC inputMap;
    INPUT_MAPPING_EXC outputMap;
    uint32_t gsInputVertexCount;
    uint32_t tempRegCount;
    INPUT_MAPPING_EXC patchConstMap;
    uint32_t selectedStream;
    uint32_t recompileRequest;
    STM_SHADER_INSTANCE_EXC* instance;  // the current instance
    // The instance cache the state manager's wrappers keep the shader's instances in (set
    // by them): the recompiled instances that stmDeleteShader_exc releases with the shader.
    struct UTIL_INSTANCE_CACHE* instanceCache;
    uint32_t recompileStage;
    // State-manager area.
    uint32_t stageType;            // 0xFFFA-0xFFFF
    uint32_t threadSpacePerThread; // bytes, written by the register generation
    uint32_t csThreadSpace;        // a compute shader's own thread space; 0: none
    uint32_t usedTSharpMask[4];    // bit i of word w: t# slot 32w + i
    void* icbHostCopy;             // the compiler's copy of the immediate constants
    SCM_STAGE_VALUES_EXC stageValues;
    // Default values of the constants that the shader defines: groups as in constGroups
    // (booleans use the first word of their four).
    uint32_t constDefaults[SCM_CONST_DEFAULT_GROUPS][SCM_CONST_GROUP_REGS][4];
    SCM_COMPILERINFO_EXC* compilerInfo;
    uint8_t compileFlags;  // SCM_COMPILE_*
    void* branchList;
    uint32_t branchCount;
    uint32_t branchCapacity;
    uint32_t loweringFailed;
    uint64_t passMask;
    INSTR_DESCRIPTOR* hirHead;
    uint32_t euInstCount;
    uint32_t mainEndAddress;
    uint32_t routineCount;
    void* divisionPairs;
    uint32_t divisionPairCount;
    uint32_t divisionPairCapacity;
    void* keptBuffers[2];
    uint32_t predRegHighest;
    uint32_t predRegLimit;
    SCM_PROGRAM_INFO_EXC* programInfo;
    uint32_t drPassCounter;
    uint32_t callDepth;  // smallest call depth of a recursive routine, -1 when none
    uint32_t spilledChannels;
    uint32_t xSharpUnits;
    uint8_t recompilePatch[256];
    uint32_t* recompileScratch;
    uint32_t recompileScratchCapacity;
    uint32_t renameCounters[2];
    uint32_t currentOutputStream;
    uint32_t emitMask;
    SCM_LINKED_MEMORY_EXC hirPool;
    SCM_LINKED_MEMORY_EXC mirPool;
    // Pre-scan counters.
    uint32_t hirEstimate;
    uint32_t dstCount;
    uint32_t srcCount;
    uint32_t labelCount;
    uint32_t flowCount;
    uint32_t mirEstimate;
    uint32_t useEstimate;
    uint32_t defEstimate;
    uint32_t labelCount2;
    uint32_t scratchSize;  // the running sum of the pool sizes
    uint32_t printerAluSlots;
    uint32_t printerInstCount;
    // What the register mapping records: the system values read (bit n: system value n,
    // SCM_SV_*) and the texture-coordinate outputs.
    uint32_t systemValueMask;
    SCM_TEXCOORD_OUTPUT_EXC texCoordOutputs[SCM_OUTPUT_SLOTS];
    uint32_t interfaceCallSites;  // the running call-site base of the interface declarations
    // The bodies of the function tables and the tables of the interfaces, each table's and
    // interface's in a stretch of its own; kept after the compilation like the tables.
    uint32_t dispatchListCapacity;
    uint32_t dispatchListCount;
    uint32_t* dispatchList;
    // Beside the resource, UAV and shared-memory declarations: the counters that hand out
    // dense indices, the usage masks and the driver constant buffer's layout.
    uint32_t resourceSlotCounter;  // the next dense resource index
    uint32_t msResourceCounter;    // multisampled resources declared
    uint32_t uavSlotCounter;
    uint32_t highestResource;      // the highest declared t#, -1 at set-up
    uint32_t tgsmUsageMask;        // bit g: g# g is read or written
    uint8_t uavUsageMask;          // bit u: u# u is read or written
    uint8_t uavAtomicUsageMask;
    uint8_t reservedMasks[2];
    SCM_DRIVER_CB_LAYOUT_EXC driverCbLayout;
    uint32_t constDefsPresent;  // 1 once an integer or boolean constant is defined
    uint32_t constDefFlags;     // SCM_CONST_DEFS_*
    // Register allocation: the general registers the shader uses (highest + 1, or the
    // budget after spilling), the temporary-memory slots of spilling and which output maps
    // the allocation places before colouring (SCM_OUTPUT_MAP_*).
    uint32_t crfRegCount;
    uint32_t spillSlotCount;
    uint8_t outputMapFlags;
    uint8_t outputFlags2;  // SCM_OUTPUT2_*
    uint8_t reservedAllocation[2];
    uint8_t cbDeclFlags[SCM_RESOURCE_DECLS];  // SCM_CB_*, per constant-buffer slot
    // What the encoder records: the second used-resource set beside usedTSharpMask, the
    // routine entry table (addresses filled once the code is encoded) and the flags of
    // memory access, input prefetch and a one-instruction vertex-shader pass-through.
    uint32_t usedResourceMask2[4];
    SCM_ROUTINE_ENTRY_EXC* routineEntries;
    uint32_t routineEntryCount;
    uint8_t memoryAccess;
    uint8_t prefetchUsed;
    uint8_t vsPassThrough;
    uint8_t reservedEncoder;
    // Interface results for the state manager: alpha from a texture, a constant alpha and
    // its value, the dummy input of a geometry shader without inputs, point size written
    // (the patch state keeps whether point size or output usage 33 is written).
    uint8_t alphaFromTexture;
    uint8_t constantAlpha;
    uint8_t dummyInput;
    uint8_t pointSizeFlag;
    uint32_t constantAlphaValue;
    // What the texture reads and resource queries record: the resources whose sizes and
    // sample counts or positions are queried (bit i of word w: t# 32w + i), the highest
    // resource used (-1 at set-up), each sampler's declared mode, the samplers read with
    // an explicit LOD on target 17 and how samples are used (SCM_SAMPLE_USAGE_*).
    uint32_t sizeQueriedMask[4];
    uint32_t sampleQueriedMask[4];
    uint32_t highestUsedResource;
    uint32_t samplerModes[SCM_SAMPLERS];
    uint32_t explicitLodSamplerMask;
    uint8_t sampleUsage;
    // Pixel-shader front face and primitive id that shared an entry with other channels and
    // were moved to channel 0 of an entry of their own.
    SCM_MOVED_INPUT_EXC movedInputs[SCM_MOVED_INPUTS];
    uint8_t reserved[1267];
} SCM_SHADER_INFO_EXC;

// Output maps that the register allocation places before colouring (outputMapFlags).
constexpr uint8_t SCM_OUTPUT_MAP_OUTPUTS = 0x01;
constexpr uint8_t SCM_OUTPUT_MAP_PATCH = 0x02;
// The second output-flags byte (outputFlags2): the shader has the reduced predicate set.
constexpr uint8_t SCM_OUTPUT2_REDUCED_PREDICATES = 0x08;

// The state manager's record of one compiled instance of a shader: the compiler hands
// it the code and copies of the interface maps; the state manager uploads the code into
// video memory and builds the instance's register words.
constexpr uint32_t STM_STAGE_KEY_BYTES = 44;  // the longest stage key, the vertex stage's
constexpr uint32_t STM_INSTANCE_REG_WORDS = 33;

// Bytes of a pixel-shader key.
constexpr uint32_t STM_PS_KEY_FLAGS0 = 0;
constexpr uint32_t STM_PS_KEY_FLAGS1 = 1;
constexpr uint32_t STM_PS_KEY_FLAGS3 = 3;
constexpr uint32_t STM_PS_KEY_TARGET_MASK = 4;

typedef struct STM_SHADER_INSTANCE_EXC {
    SCM_SHADER_INFO_EXC* pShaderInfo;
    const void* code;
    uint32_t codeLength;  // bytes
    MM_ALLOCATION_EXC codeAllocation;
    uint32_t codeChanged;
    uint32_t resourceCounts[4];
    uint32_t regWords[STM_INSTANCE_REG_WORDS];
    // The code's address words, as the register words take them: compute, pixel and the
    // other stages.
    uint32_t csCodeAddress[2];
    uint32_t psCodeAddress[2];
    uint32_t codeAddress[2];
    uint8_t key[STM_STAGE_KEY_BYTES];  // the stage key this instance was compiled for
    uint32_t psFlag;
    uint32_t dsCount;
    INPUT_MAPPING_EXC inputMap;
    INPUT_MAPPING_EXC vsOutputMap;
    INPUT_MAPPING_EXC gsOutputMap;
    // Register counts of the interface (four-channel registers) and the highest output slot.
    uint32_t inputRegCount;
    uint32_t outputRegCount;
    uint32_t highestOutputSlot;
    uint32_t extraRegCount;
    // What the recompile patches record: the flag word (bit 1 a colour-key or alpha-test
    // kill, bit 2 a bitmap or round-point kill; the third byte the position, fog and
    // point-coordinate inputs added), the colour outputs written, the colour broadcast
    // and the vertex flag word that travels with the map.
    uint32_t flagWord;
    uint32_t colorOutputMask;
    uint32_t colorBroadcast;
    uint32_t vsFlagWord;
    // The state manager's words: the instance's identifier (the shader's identifier << 8,
    // the cache's unique identifier of the slot in the low byte), a second buffer of host
    // memory the instance owns when its flag is set, and the clip word the user-clip patch
    // sets.
    uint32_t identifier;
    void* pSecondBuffer;
    uint32_t secondBufferOwned;
    uint32_t clipWord;
} STM_SHADER_INSTANCE_EXC;

// The state manager's name for the compile record.
typedef SCM_SHADER_INFO_EXC STM_SHADER_INFO_EXC;

// One stage of the recompile argument: the bound shader, the render state the key is
// built from and the key the recompile writes.
typedef struct SCM_RECOMPILE_STAGE_EXC {
    SCM_SHADER_INFO_EXC* info;
    void* state;
    void* key;
} SCM_RECOMPILE_STAGE_EXC;

// Stages of the recompile argument, in its order.
constexpr uint32_t SCM_RECOMPILE_VS = 0;
constexpr uint32_t SCM_RECOMPILE_GS = 1;
constexpr uint32_t SCM_RECOMPILE_PS = 2;
constexpr uint32_t SCM_RECOMPILE_DS = 3;
constexpr uint32_t SCM_RECOMPILE_HS = 4;
constexpr uint32_t SCM_RECOMPILE_STAGES = 5;

typedef struct SCMARG_RECOMPILESHADER_EXC {
    SCM_COMPILERINFO_EXC* compilerInfo;
    SCM_RECOMPILE_STAGE_EXC stages[SCM_RECOMPILE_STAGES];
    STM_SHADER_INSTANCE_EXC* target;  // the instance the recompile fills
} SCMARG_RECOMPILESHADER_EXC;

static_assert(sizeof(SCMARG_RECOMPILESHADER_EXC) == 17 * sizeof(void*));

struct UTIL_INSTANCE_CACHE;

// How one stage's outputs feed the next: the producing stage, the shaders of the
// stages, and the instance whose bytes map each attribute to an output register.
typedef struct STM_LINKAGE_INFO_EXC {
    uint32_t producerType;
    SCM_SHADER_INFO_EXC* vsInfo;
    SCM_SHADER_INFO_EXC* gsInfo;
    SCM_SHADER_INFO_EXC* dsInfo;
    UTIL_INSTANCE_CACHE* instanceCache;
    uint32_t instanceIndex;
} STM_LINKAGE_INFO_EXC;

typedef struct ROUTINE_EXC {
    uint8_t flags;   // SCM_ROUTINE_*
    uint8_t flags2;  // SCM_ROUTINE2_*
    uint32_t label;
    INSTR_DESCRIPTOR* firstHir;
    INSTR_DESCRIPTOR* lastHir;
    MIR_INST_EXC* firstMir;  // routine 0's heads the program's MIR list
    MIR_INST_EXC* lastMir;
    uint32_t* reachRow;      // call-reachability row, indexed by routine
    BASIC_BLOCK* blocks;
    uint32_t blockSlots;     // capacity
    uint32_t blockCount;     // real blocks in use
    uint32_t condCallCount;
    uint32_t callCount;
    uint32_t switchCount;    // D3D10/D3D11 switch, if and loop
    uint32_t ifCount;
    uint32_t loopCount;
    uint32_t callerHead;     // SCM_NONE when empty
    uint32_t calleeHead;
    ROUTINE_FLOW_EXC* flowInfo;  // the first area for class 0, the second for the others
    ROUTINE_FLOW_EXC flow[2];
    uint32_t minCallDepth;   // -1 at set-up: not reached from the main program
    uint32_t maxCallDepth;   // 0 at set-up; -1: unbounded (recursion)
    uint32_t setupWord;      // -1 at set-up
    uint32_t loopRegGroup;   // -1 until first needed
    uint32_t visitMark;
    uint32_t predicateCount;
    tagVAR_ASSIGN_INFO_EXC* varBuckets[32];  // variable buckets of the SSA construction (routine 0's)
    uint32_t* varsDefined;   // SSA variables the routine and its callees define
    uint32_t* varsUsed;      // and read
    uint32_t hasSample;
    IF_CONV_EXC ifConv;
    uint32_t returnAddrSlot;  // its call depth when it has one; SCM_NONE when none
    uint32_t returnAddrReg;   // private save register, SCM_NONE until handed out
} ROUTINE_EXC;

constexpr uint8_t SCM_ROUTINE_INLINE = 0x01;
constexpr uint8_t SCM_ROUTINE_SELF_CALL = 0x02;  // calls itself, directly or through a call cycle
constexpr uint8_t SCM_ROUTINE_AT_LABEL = 0x04;   // starts at a label and makes no call (a leaf)
constexpr uint8_t SCM_ROUTINE_PRED_CALLED = 0x08;
constexpr uint8_t SCM_ROUTINE_RECURSION = 0x10;  // needs the call-depth check (the recursion guard)
constexpr uint8_t SCM_ROUTINE_ONE_RETURN = 0x20;
constexpr uint8_t SCM_ROUTINE_MIR_BLOCKS = 0x40;
constexpr uint8_t SCM_ROUTINE_MANY_RETURNS = 0x80;
constexpr uint8_t SCM_ROUTINE2_CALLED_TWICE = 0x01;
constexpr uint8_t SCM_ROUTINE2_JOIN_PHASE = 0x02;
constexpr uint8_t SCM_ROUTINE2_FORK_PHASE = 0x04;
constexpr uint8_t SCM_ROUTINE2_CONTROL_POINT_PHASE = 0x08;

// The general class's tables between passes (generalWebs): they are what a build makes
// of the code as it stands (no edit since their build); the pipeline lets a pass leave
// them so for the next pass, which then takes them instead of building its own; a pass
// left them in place where it used to release them.
constexpr uint8_t SCM_WEBS_CURRENT = 0x01;
constexpr uint8_t SCM_WEBS_SHARED = 0x02;
constexpr uint8_t SCM_WEBS_KEPT = 0x04;
// With SCM_WEBS_CURRENT: their build inserted no zero move, so they define every
// instruction, as the all-classes driver's own build would.
constexpr uint8_t SCM_WEBS_WHOLE = 0x08;

// Program flag bytes (progFlags, progFlags2).
constexpr uint8_t SCM_PROG_MAKES_CALLS = 0x01;  // the call link register must start at 0
constexpr uint8_t SCM_PROG_PREDICATE_SPILLED = 0x04;  // a predicate web lives in a general register
constexpr uint8_t SCM_PROG_HIGH_PRESSURE = 0x08;
constexpr uint8_t SCM_PROG_SETS_CONDITION_CODES = 0x80;  // some instruction defines the fixed predicates 5136 to 5152
constexpr uint8_t SCM_PROG2_INDEXED_LOOP_OVERLAP = 0x08;  // a relative output and a relative input in one loop
// The block's last input load is to carry the end bit. Nothing asks for it yet.
constexpr uint8_t SCM_PROG2_END_BIT_REQUEST = 0x10;

constexpr uint8_t SCM_PROG_BRANCHES = 0x40;  // at least one branch was generated
// A pass deleted a branch or emptied a block: the blocks and flow graphs must be rebuilt.
constexpr uint8_t SCM_PROG_FLOW_CHANGED = 0x02;

// The open constructs of the flow-control lowering: ifs, loops and switches nest at most
// this deep. The loop stack keeps one entry more, for the child level of the innermost loop.
constexpr uint32_t SCM_FLOW_NESTING = 64;

typedef struct SCM_IF_ENTRY_EXC {
    MIR_INST_EXC* ifBranch;
    MIR_INST_EXC* elseJump;  // none until an else is seen
} SCM_IF_ENTRY_EXC;

typedef struct SCM_LOOP_ENTRY_EXC {
    MIR_INST_EXC* head;          // stays after the loop closes: the next sibling's previous one
    uint32_t counterTemp;        // a D3D9 loop's count, start and step (a HIR temporary)
    uint32_t counterStart;       // a D3D9 loop's start where its i# is defined, else SCM_NONE
    MIR_INST_EXC* continueList;  // pending branches, chained through the list link (exitLink)
    MIR_INST_EXC* breakList;
} SCM_LOOP_ENTRY_EXC;

typedef struct SCM_SWITCH_ENTRY_EXC {
    MIR_INST_EXC* caseCursor;  // the first case compare not yet given its label
    MIR_INST_EXC* defaultJump;
    MIR_INST_EXC* breakList;
    MIR_INST_EXC* lastCase;    // the case compare resolved most recently
} SCM_SWITCH_ENTRY_EXC;

// Hull-shader phases (the program record's current phase).
constexpr uint32_t SCM_HS_PHASE_DECLS = 1;
constexpr uint32_t SCM_HS_PHASE_CONTROL_POINT = 2;
constexpr uint32_t SCM_HS_PHASE_FORK = 3;
constexpr uint32_t SCM_HS_PHASE_JOIN = 4;

// The program record's lookaside lists: six of the SSA construction, one made at set-up.
constexpr uint32_t SCM_PROGRAM_LOOKASIDE_LISTS = 7;

constexpr uint32_t SCM_PAD_ROWS = 2;

// The temporary the last texture read moved its coordinates into, by what it moved: a
// further read of the same operand in the same HIR block reuses it. The immediate slots
// hold the immediates packed into its channels (-1: none).
typedef struct SCM_COORD_CACHE_EXC {
    uint32_t valid;
    uint32_t reused;
    uint32_t regType;
    uint32_t regNum;
    uint32_t swizzle[4];
    uint32_t blockNo;
    uint32_t tempReg;
    uint32_t immSlots[4];
} SCM_COORD_CACHE_EXC;

constexpr uint32_t SCM_LOAD_FLAG_MS = 0x20;

// The older list scheduler's preferences: inputPriority 1 favours instructions that read
// an input, 2 those that read none; outputPriority likewise for writes of an output;
// pressureMode 3 counts check feeders apart in the DR census.
typedef struct SCHEDULER_OPTIONS_EXC {
    uint32_t inputPriority;
    uint32_t outputPriority;
    uint32_t pressureMode;
} SCHEDULER_OPTIONS_EXC;

typedef struct SCM_PROGRAM_INFO_EXC {
    LOOKASIDE_LIST_EXC_tag lookaside[SCM_PROGRAM_LOOKASIDE_LISTS];
    uint32_t xSharpMemOffset;
    uint32_t tmpRegCounter;        // 5119 at set-up
    uint32_t tmpRegBase;
    uint32_t tmpRangeCounter;      // 5135
    uint32_t combinedPredCounter;  // 2111
    uint32_t vecTempCounter;       // index registers, 22400
    uint32_t hasCondFlow;          // the flow-control word
    uint32_t loopEndsIntact;       // loop inversion allowed, 1 at set-up
    uint32_t loweringWords[8];
    DEFINITIONS_LIST_EXC defs[SCM_CLASS_COUNT];
    USES_LIST_EXC uses[SCM_CLASS_COUNT];
    WEBS_LIST_EXC webs[SCM_CLASS_COUNT];
    DRDEFINITIONS_LIST_EXC drDefs;
    uint32_t activeClass;          // the data-flow mode word
    DEFINITIONS_LIST_EXC* activeDefs;
    USES_LIST_EXC* activeUses;
    WEBS_LIST_EXC* activeWebs;
    uint8_t progFlags;
    uint8_t progFlags2;
    uint8_t generalWebs;  // SCM_WEBS_*
    MIR_INST_EXC* indexAddList;    // linked through exitLink
    MIR_INST_EXC* exitJumpList;
    MIR_INST_EXC* spillInstList;   // the spill code's loads, stores and spacers
    uint32_t nextPredicate;
    uint32_t labelWord;
    MIR_INST_EXC* mirHead;         // the MIR pool's first element
    ROUTINE_EXC* routines;
    uint32_t currentRoutine;
    uint32_t* scratchWords;
    uint32_t* routineOrder;
    CALL_LINK_EXC* callLinks;
    uint32_t callLinkCapacity;
    uint32_t callLinkCount;
    uint32_t* reachMatrix;
    XSHARP_INFO_EXC* xSharp;
    uint32_t xSharpCount;
    uint32_t xSharpInRegs;
    uint32_t xSharpCapacity;       // 16 at set-up
    uint32_t xSharpBudget;
    uint32_t crfEstimate;
    uint32_t crfBudget;
    uint32_t hsPhase;              // 1 at set-up
    uint32_t forkInstances;
    uint32_t joinInstances;
    uint32_t instanceLimit;
    uint32_t combineMode;          // 1, 2 or 3
    uint32_t loopDepth;            // of the loop being lowered
    uint32_t regBlockCounter;      // hands out the routines' loop-register groups
    uint32_t routineCapacity;      // routine records allocated
    uint32_t phasesAsRoutines;     // the hull-shader phases were turned into routines
    uint32_t declaredTemps;        // the count of dcl_temps
    uint32_t xSharpKeyBase;        // added to an x# array number to give its record's key
    uint64_t inputDeclMask;        // bit r: input register r is declared
    uint64_t outputDeclMask;
    // Patch-constant slots (bit j) written by the instances of a hull shader's control-point
    // or fork phase, and of its join phase.
    uint64_t hsInstanceOutputMask[2];
    PARTIAL_OVERWRITE_EXC* blockOverwrites;  // the partial overwrites met in the block being walked
    uint32_t groupCount;     // register groups numbered (the group counter)
    uint32_t webRebuild;     // set while the all-classes driver rebuilds the webs
    uint32_t checkMarksOff;  // the data-flow tables leave the check marks of instructions alone
    uint32_t hsOutputHighest[2];   // highest output register: control-point phase, other phases
    uint32_t joinPhaseWord;
    // The register the call lowering took for the call link (a HIR temporary), and a mark
    // that the MIR pool ran out: a pass that ignored the failed insertion still ends the
    // compilation with 0x80000002.
    uint32_t callLinkReg;
    uint32_t mirPoolExhausted;
    uint32_t compactedQuads;  // register quads the CRF compaction took
    // Channels written by a hull shader's fork and join phases, bit 4 × slot + channel, as
    // their output declarations give them.
    uint32_t hsWrittenOutputs[2][4];
    // The channels of those phases' output index ranges, in the same layout: they leave
    // through EMIT when written (an indexed write reaches no register the phase's closing
    // emission reads), and that emission leaves them out.
    uint32_t hsRangedOutputs[2][4];
    // The first slots of the input index ranges, in declaration order.
    uint32_t inputRangeStartCount;
    uint32_t inputRangeStarts[SCM_IO_SLOTS];
    uint32_t ifDepth;  // ifs open where lowering stands; a return inside one is not the routine's end
    // A compute shader's thread-group identifier moved into a register: the flag and the
    // temporary (a HIR temporary number) that holds it.
    uint32_t threadGroupIdInRegister;
    uint32_t threadGroupIdTemp;
    // The flow-control stacks; ifDepth and loopDepth above are the depths of the first two.
    SCM_IF_ENTRY_EXC ifStack[SCM_FLOW_NESTING];
    SCM_LOOP_ENTRY_EXC loopStack[SCM_FLOW_NESTING + 1];
    SCM_SWITCH_ENTRY_EXC switchStack[SCM_FLOW_NESTING];
    uint32_t switchDepth;
    SCM_COORD_CACHE_EXC coordCache;
    // Hull-shader phases: the folding factor F (instances side by side, 1, 4 or 16), the
    // end flag (the last patch-constant emit is the program's last), and the fork and
    // join written-slot masks (bit per patch-constant slot with a written channel).
    uint32_t hsFolding;
    uint32_t hsEndFlag;
    uint32_t hsWrittenSlots[2];
    uint32_t loadFlags;  // SCM_LOAD_FLAG_MS while an ld_ms read is lowered
    // The pad list: the source operands of the texm3x2pad and texm3x3pad instructions met
    // since the last matrix instruction, which reads them as its first rows.
    uint32_t padCount;
    VSSOURCE_tag padRows[SCM_PAD_ROWS];
    // The call lowering's loads and stores of return addresses on the call stack, linked
    // through exitLink; the call-stack pointer is callLinkReg.
    MIR_INST_EXC* callStackList;
    // The interpolation's input-index instructions (IADDI), linked through exitLink: each
    // adds 16 × an input entry, which back-patching turns into the entry's location.
    MIR_INST_EXC* inputIndexList;
    // The expression tables of the optimiser (scm_partial_redundancy_exc.h): entries made,
    // room, and the first and last live entry (SCM_NONE when none). The pass that fills
    // a table frees it.
    AEB_EXC* aebEntries;
    uint32_t aebCount;
    uint32_t aebCapacity;
    uint32_t aebFirst;
    uint32_t aebLast;
    VEB_EXC* vebEntries;
    uint32_t vebCount;
    uint32_t vebCapacity;
    uint32_t vebFirst;
    uint32_t vebLast;
    // Dead-code elimination's lists, held while it runs (dead_code_elimination.h): one
    // word per MIR pool element (1 dead) with the highest index seen plus one and the
    // room, and the queue of live instructions still to follow with its head, entry
    // count and room.
    uint32_t* deadList;
    uint32_t deadListEnd;
    uint32_t deadListCapacity;
    DEADCODE_LIVE_ENTRY_EXC* liveList;
    uint32_t liveListHead;
    uint32_t liveListCount;
    uint32_t liveListCapacity;
    // Outputs (type 41) are written through EMIT: the destination patches redirect them and
    // emit each channel of the temporary.
    uint32_t outputsThroughEmit;
    // Copy propagation's available copies (copy_propagation.h): the set of the block walk
    // being made, and the catalogue of the program's copies during the global pass.
    ACP_SET_EXC localCopies;
    ACP_SET_EXC globalCopies;
    // Sparse conditional constant propagation's records, from its set-up to its release.
    SCCP_INFO_EXC sccpInfo;
    // The induction variables of the loops (induction_variables.h), from the start of their
    // building to the end of the pass that built them: records, count and room.
    IV_NODE* ivList;
    uint32_t ivCount;
    uint32_t ivCapacity;
    // The dependence DAG of the block being scheduled or combined (scm_scheduler_IPS_exc.h),
    // reused for every block and every client: taken from the scratch heap by the first
    // client, so it lives as long as the compilation.
    DAG_tag* dag;
    // The combine-info set (scm_instruction_combine_exc.h) while a combining pass or the
    // scheduler runs: the group records, how many were handed out, their room, and four
    // scratch instructions that stand for the members of a group being tried.
    COMBINE_INFO_EXC_tag* combineInfo;
    uint32_t combineInfoUsed;
    uint32_t combineInfoCapacity;
    MIR_INST_EXC* combineScratch[4];
    // The combining pass's change marks: def-use data changed, instructions were re-emitted
    // or split.
    uint32_t combineDataflowChanged;
    uint32_t combineOrderChanged;
    // The loop nesting where the HIR block walks stand (not the lowering's loopDepth): a
    // use test that reaches the end of a block inside a loop cannot tell what comes next.
    uint32_t hirLoopDepth;
    // What the older list scheduler favours; all 0 (nothing favoured) until it is set up.
    SCHEDULER_OPTIONS_EXC schedulerOptions;
    // The webs live on entry to the block being scheduled (the IPS DAG's augmentation counts
    // them; the block's live counts start there), and the mark that the IPS scheduler ran.
    uint32_t entryLiveWebs;
    uint32_t ipsDone;
    // Set: the combiner's re-emission turns condition-predicate reads inside groups into
    // condition-register reads. Nothing sets it yet.
    uint32_t svccToCcr;
    uint8_t reserved[1140 - sizeof(SCCP_INFO_EXC) - 16 - sizeof(DAG_tag*) - 4 - 56 - sizeof(SCHEDULER_OPTIONS_EXC) -
                     12];
} SCM_PROGRAM_INFO_EXC;

// The channels of patch-constant slot n in the output index ranges of the fork phases
// (`phase` SCM_HS_PHASE_FORK) or the join phases (any other phase).
inline uint32_t scmHsRangedChannels(const SCM_PROGRAM_INFO_EXC* pProgram, uint32_t phase, uint32_t slot) {
    const uint32_t k = phase == SCM_HS_PHASE_FORK ? 0 : 1;
    return slot < 32 ? (pProgram->hsRangedOutputs[k][slot / 8] >> (4 * (slot % 8))) & 0xF : 0;
}

// A hull shader's folding mode (its instance mode): 0 none, 1 four, 2 sixteen.
inline uint32_t scmHsFoldingMode(const SCM_SHADER_INFO_EXC* pInfo) {
    return (pInfo->hsWord & SCM_HS_FOLDING_MODE) >> SCM_HS_FOLDING_SHIFT;
}

static_assert(sizeof(SCM_SHADER_INFO_EXC) == 36224, "the compile record is 36224 bytes");
static_assert(sizeof(SCM_PROGRAM_INFO_EXC) == 14008, "the program record is 14008 bytes");
static_assert(sizeof(ROUTINE_EXC) == 528, "the scratch sizing counts 528 bytes per routine");

// The size of the compile record, whatever the tokens.
KQG_EXPORT uint32_t scmCalcPrivateShaderSize_exc(const uint32_t* pTokens);

// Vertices of a geometry-shader input primitive, by its code: point 1, line 2, triangle 3,
// line with adjacency 4, triangle with adjacency 6, and 0 for the codes of no primitive.
// The compile record's gsInputVertexCount is this count for the declared input primitive.
constexpr uint32_t SCM_GS_INPUT_PRIMITIVES = 8;
KQG_EXPORT extern const uint32_t dx10InputGroupSize[SCM_GS_INPUT_PRIMITIVES];
