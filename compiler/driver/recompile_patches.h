// Render-state recompiles: a compiled shader's finished EU code is copied and patched for
// render state the hardware does not apply itself, instead of compiling the shader again.
// scmNeedRecompile_exc builds the stage's key from the state and chooses the patches;
// scmRecompile_exc copies instance 0's code into the scratch buffer, runs the chosen
// entries of the stage's patch table and hands the result to the target instance. What
// the patches share lives here: the state and key records, the patch state, the code
// writer, the branch-list maintenance, register renaming and the emit helpers.
#pragma once

#include <cstdint>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/lir_encoding.h"
#include "platform/export.h"

// The pixel stage's state and key (a key starts as a copy of the state).
typedef struct SCM_PS_STATE_EXC {
    uint16_t flags;          // SCM_PS_*
    uint16_t targetFlags;    // bit 0 bitmap; bits 1-8 render targets 0-7 enabled
    uint8_t targetMask;      // ANDed with the enabled targets; 0xFF in a key
    uint8_t alphaFog;        // bit 0 colour duplication, bit 1 alpha test, 2-4 function, 5-7 fog
    uint8_t outputFlags;     // SCM_PS_OUT_*
    uint8_t unused7[9];
    uint16_t cubeSamplers;   // samplers needing the cube-map divide
    uint16_t yuy2Samplers;
    uint16_t fetch4MaskA;    // Fetch4 where both masks hold the sampler; 0 in a key
    uint16_t fetch4MaskB;    // in a key: the Fetch4 samplers
    uint16_t fetch4Single;   // Fetch4 samplers of the single-channel form
    uint8_t unused26[6];
    uint32_t texCoordSelectors;  // a four-bit channel selector (1-4) per texture coordinate
    uint8_t selectorEnabled;
    uint8_t selectorOverridden;
    uint8_t unused38[2];
} SCM_PS_STATE_EXC;
static_assert(sizeof(SCM_PS_STATE_EXC) == 40, "the pixel state is 40 bytes");

constexpr uint16_t SCM_PS_AA_LINES = 0x0001;
constexpr uint16_t SCM_PS_AA_ALPHA_MODE = 0x0006;     // how 2.x shaders combine line alpha
constexpr uint16_t SCM_PS_COLOR_INTERPOLATION = 0x0030;
constexpr uint16_t SCM_PS_FLAT_COLOR = 0x0010;        // the interpolation mode without multiply
constexpr uint16_t SCM_PS_COLOR_KEY_SLOTS = 0x3FC0;   // texture slots 0-7
constexpr uint32_t SCM_PS_COLOR_KEY_SHIFT = 6;
constexpr uint16_t SCM_PS_POLYGON_STIPPLE = 0x4000;
constexpr uint16_t SCM_PS_ROUND_POINTS = 0x8000;
constexpr uint16_t SCM_PS_BITMAP = 0x0001;            // targetFlags
constexpr uint16_t SCM_PS_TARGETS = 0x01FE;           // targetFlags
constexpr uint8_t SCM_PS_DUPLICATE = 0x01;            // alphaFog
constexpr uint8_t SCM_PS_ALPHA_TEST = 0x02;
constexpr uint8_t SCM_PS_ALPHA_FUNCTION = 0x1C;
constexpr uint8_t SCM_PS_FOG_MODE = 0xE0;
constexpr uint8_t SCM_PS_OUT_SRGB = 0x01;             // outputFlags
constexpr uint8_t SCM_PS_OUT_COLOR_KEY = 0x02;
constexpr uint8_t SCM_PS_OUT_MASK_MODE2 = 0x04;
constexpr uint8_t SCM_PS_OUT_MASK_MODE3 = 0x08;
constexpr uint8_t SCM_PS_OUT_MASK_MODE4 = 0x10;
constexpr uint8_t SCM_PS_OUT_KEEP_UNWRITTEN = 0x20;   // unwritten texture coordinates keep the multiply
constexpr uint8_t SCM_PS_OUT_NAN_CLAMP = 0x40;

// The vertex stage's state and key.
typedef struct SCM_VS_STATE_EXC {
    uint8_t clipFlags;   // bits 0-5 planes, bit 6 clipping on, bit 7 clipping done elsewhere
    uint8_t edgeFlag;    // bit 0
    uint16_t unused2;
    uint16_t cubeSamplers;
    uint16_t unused6;
    uint32_t nextStageInputs;  // key only
    uint16_t formatWords[16];  // per vertex input register
} SCM_VS_STATE_EXC;
static_assert(sizeof(SCM_VS_STATE_EXC) == 44, "the vertex state is 44 bytes");

// The geometry stage's state and key.
typedef struct SCM_GS_STATE_EXC {
    uint32_t word0;
    uint32_t patchWord;   // in the key only when a geometry patch is selected
    uint32_t wrapFlags;   // u, v, w, q per texture coordinate 0-7
    uint32_t gbcOff;      // non-zero keeps the GBC patch off
} SCM_GS_STATE_EXC;
static_assert(sizeof(SCM_GS_STATE_EXC) == 16, "the geometry state is 16 bytes");

// The patch state, rebuilt by every recompile; it lives in the compile record.
typedef struct PATCH_INFO_EXC {
    uint32_t wordCount;
    uint32_t inputCount;
    uint32_t outputCount;
    uint32_t highestOutputSlot;
    uint32_t tempCount;     // scalar temporaries in use
    uint32_t tempBase;      // the first scalar register patches may use freely
    uint32_t outputUsageFlag;
    uint32_t alphaFunction;
    uint32_t sizeEstimate;  // in instruction words
    uint32_t patchMask;
    uint32_t outputsToAdd;
    uint32_t outputsToRemove;
    uint32_t domainRemovalMask;
    uint32_t extraOutputFlag;
    BRANCH_ENTRY_EXC* branchList;
    uint32_t branchCount;
    uint32_t branchCount2;
    uint32_t mainEnd;
} PATCH_INFO_EXC;
static_assert(sizeof(PATCH_INFO_EXC) <= sizeof(SCM_SHADER_INFO_EXC::recompilePatch), "the patch state fits");

inline PATCH_INFO_EXC* scmGetPatchInfo_exc(SCM_SHADER_INFO_EXC* pInfo) {
    return reinterpret_cast<PATCH_INFO_EXC*>(pInfo->recompilePatch);
}

// A patch function: the argument, the compile record, the patch state and the entry's
// index shifted left by 16; negative for failure.
typedef int (*PFN_SCM_RECOMPILE_PATCH)(SCMARG_RECOMPILESHADER_EXC* pArg, SCM_SHADER_INFO_EXC* pInfo,
                                      PATCH_INFO_EXC* pPatch, uint32_t entry);
typedef struct SCM_PATCH_TABLE_EXC {
    const PFN_SCM_RECOMPILE_PATCH* entries;
    uint32_t count;
} SCM_PATCH_TABLE_EXC;

extern const PFN_SCM_RECOMPILE_PATCH patchPsRecompile_exc[17];
extern const PFN_SCM_RECOMPILE_PATCH patchVsRecompile_exc[9];
extern const PFN_SCM_RECOMPILE_PATCH patchGsRecompile_exc[5];
extern const PFN_SCM_RECOMPILE_PATCH patchDsRecompile_exc[1];
extern const PFN_SCM_RECOMPILE_PATCH patchHsRecompile_exc[1];
// The table of a shader type; {null, 0} for compute shaders and unknown types.
KQG_EXPORT SCM_PATCH_TABLE_EXC scmGetPatchTable_exc(uint32_t shaderType);

// A patch failed: the recompile's status.
constexpr int SCM_STATUS_PATCH_FAILED = static_cast<int>(0x80000008u);
// What a patch returns when it cannot be built into the buffer.
constexpr int SCM_PATCH_FAILURE = -1;

// Every recompiled program ends with it: JUMP to the program end, no destination, on P7.
constexpr uint64_t SCM_EU_END_WORD = 0x03fef00800000000ull;
// FMOV of register 0 into itself: put in place of a removed word.
constexpr uint64_t SCM_EU_NOOP_WORD = 0x00300004002f0000ull;
// A branch to the appended code, displacement in bits 12-29.
constexpr uint64_t SCM_EU_MAIN_END_BRANCH = 0x0064000000000200ull;
// What a pixel shader's estimate gains: the interpolation patch, antialiased lines.
constexpr uint32_t SCM_PS_RECOMPILE_ESTIMATE = 2152;
constexpr uint32_t SCM_PS_AA_LINE_ESTIMATE = 102;

typedef struct SCM_NEED_RECOMPILE_EXC {
    uint32_t needed;  // 1: the shader needs a patched instance
    uint32_t patchMask;
} SCM_NEED_RECOMPILE_EXC;

// Builds the stage's key, chooses the patches and, when needed, stores the mask and the
// size estimate in the record's patch state.
KQG_EXPORT SCM_NEED_RECOMPILE_EXC scmNeedRecompile_exc(SCMARG_RECOMPILESHADER_EXC* pArg, SCM_SHADER_INFO_EXC* pInfo);
// Builds the target instance: 0, 0x80000002 (an allocation failed), 0x80000003 (no table
// for the stage, or a mask bit beyond it: nothing is written), 0x80000008 (a patch failed).
// A failed recompile leaves the target without code.
KQG_EXPORT int scmRecompile_exc(SCMARG_RECOMPILESHADER_EXC* pArg, SCM_SHADER_INFO_EXC* pInfo);

// Branch-list maintenance.
KQG_EXPORT uint32_t scmInitUpdatedFlagForBranch(PATCH_INFO_EXC* pPatch);
// The words whose addresses lay in [first, end) when the pass began moved by delta.
KQG_EXPORT void scmUpdateBranchInfo_exc(PATCH_INFO_EXC* pPatch, uint32_t first, uint32_t end, int32_t delta);
KQG_EXPORT void scmUpdateBranchOffsetToEuCode(uint64_t* pCode, const PATCH_INFO_EXC* pPatch);
// The shader's branch list copied into a new allocation (one spare entry): 0 or 0x80000002.
KQG_EXPORT int scmCreateBranchListForPatch(SCM_SHADER_INFO_EXC* pInfo, PATCH_INFO_EXC* pPatch);
KQG_EXPORT void scmSetCurrentPatchInfo_exc(SCMARG_RECOMPILESHADER_EXC* pArg, SCM_SHADER_INFO_EXC* pInfo,
                                           const PATCH_INFO_EXC* pPatch, uint32_t stage);

// Register renaming of file 0 and 3 operands in [pFirst, pLast).
KQG_EXPORT void scmEuRegRename_exc(uint64_t* pFirst, uint64_t* pLast, uint32_t low, uint32_t high, int32_t delta);
KQG_EXPORT void scmMultiRangeEuRegRename_exc(uint64_t* pFirst, uint64_t* pLast, const uint32_t* pLows,
                                             const uint32_t* pHighs, const int32_t* pDeltas, uint32_t count);
// SETA of (register, channel) in [pFirst, pLast) becomes a MOVIMM of value.
KQG_EXPORT void scmSetEuRecompileConstant_exc(uint64_t* pFirst, uint64_t* pLast, uint32_t reg, uint32_t channel,
                                              uint32_t value);
KQG_EXPORT uint64_t* scmGetNextEmit_exc(uint64_t* pFirst, uint64_t* pLast);
// With limit 0 (the kill prologues) the word at pDestination becomes the no-op word.
KQG_EXPORT void scmRelinkEmitMaskEucode(const uint64_t* pSource, uint64_t* pDestination, uint32_t count,
                                        uint32_t limit);
// The word is tied to its neighbours by forwarding.
KQG_EXPORT bool scmIsINTPDependentCombine(const uint64_t* pWord);

// The code writer: the patches build code only through it, so no patch passes the
// buffer. A rewrite copies the current code into the scratch buffer's lower half and
// writes the new program over the upper half.
typedef struct SCM_EU_REWRITE_EXC {
    const uint64_t* old;  // the copy of the code before the patch
    uint32_t oldCount;
    uint64_t* code;       // the code being built
    uint32_t capacity;    // words the code may hold: the size estimate
    uint32_t count;       // words written
    uint32_t overflow;    // a write would have passed the capacity
} SCM_EU_REWRITE_EXC;

KQG_EXPORT SCM_EU_REWRITE_EXC scmBeginEuRewrite_exc(SCM_SHADER_INFO_EXC* pInfo, PATCH_INFO_EXC* pPatch);
// Appends one word; false (and the overflow mark) when the capacity is reached.
KQG_EXPORT bool scmEuWrite_exc(SCM_EU_REWRITE_EXC* pRewrite, uint64_t word);
// Copies old word `address` to the current position and records its move.
KQG_EXPORT bool scmEuCopyWord_exc(SCM_EU_REWRITE_EXC* pRewrite, PATCH_INFO_EXC* pPatch, uint32_t address);
// Ends a rewrite: the code's end moves with it and the word count becomes what was
// written; 0, or a failure when the capacity was passed.
KQG_EXPORT int scmEndEuRewrite_exc(SCM_EU_REWRITE_EXC* pRewrite, PATCH_INFO_EXC* pPatch);
// Copies the old code from word `source` on until the colour emits of render target
// `target` have delivered all four channels; behind each of them an FMOV copies what it
// emitted into R(t + channel) (x 0 .. w 3, repeat count kept). 0 when the four channels
// were found, 1 at the end of the code; the positions reached in the new and the old code.
KQG_EXPORT int scmGetColorOutputFromEmitSrc(PATCH_INFO_EXC* pPatch, SCM_EU_REWRITE_EXC* pRewrite, uint32_t source,
                                            uint32_t target, uint32_t t, uint32_t* pPosition, uint32_t* pSource);
// The same over the emits of every kind that write output slot `slot` (their sources may
// be forwarded values).
KQG_EXPORT int scmGetOutputFromEmitSrc(PATCH_INFO_EXC* pPatch, SCM_EU_REWRITE_EXC* pRewrite, uint32_t source,
                                       uint32_t slot, uint32_t t, uint32_t* pPosition, uint32_t* pSource);
// The code being built (the target instance's code).
KQG_EXPORT uint64_t* scmGetPatchCode_exc(SCM_SHADER_INFO_EXC* pInfo, const PATCH_INFO_EXC* pPatch);
