// The SSA view of the MIR for the SSA-based optimiser. The MIR stays in place: every
// register channel that instructions write is a variable (kind, channel register), shared
// by all routines; renaming writes into the MIR the version each written channel defines
// and, per source channel, the version read with its defining instruction or phi
// function. Phi functions stand in lists at the block heads. The construction follows
// calls: subroutine entries and exits and the blocks after calls get phi functions of
// their own, and renaming walks into the callee and back out to every return point.
//
// Every record lives in six lookaside lists at the head of the program record, made by
// scmInitSSAGraph_exc and destroyed, with every record, by scmConvertFromSsaGraph_exc.
// Variables are looked up in 32 buckets of routine 0 (register & 31). Only lane 0 of the
// per-lane fields is used in practice: the register number already names the channel.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct BASIC_BLOCK;
struct SCCP_LATTICE_VALUE_EXC;
struct SCM_SHADER_INFO_EXC;

// The program record's lookaside lists of the SSA construction.
constexpr uint32_t SCM_SSA_LIST_PHI_SOURCES = 0;
constexpr uint32_t SCM_SSA_LIST_PHI_FUNCTIONS = 1;
constexpr uint32_t SCM_SSA_LIST_DOM_NODES = 2;
constexpr uint32_t SCM_SSA_LIST_VARIABLES = 3;
constexpr uint32_t SCM_SSA_LIST_ASSIGN_BLOCKS = 4;
constexpr uint32_t SCM_SSA_LIST_RENAME_STACK = 5;
constexpr uint32_t SCM_SSA_LISTS = 6;

constexpr uint32_t SCM_SSA_LANES = 4;
constexpr uint32_t SCM_SSA_BUCKETS = 32;
// Past this many real blocks in all routines together the shader gets no SSA form.
constexpr uint32_t SCM_SSA_MAX_BLOCKS = 2500;
// Renaming gives up below this depth of dominator tree and calls.
constexpr uint32_t SCM_SSA_MAX_RENAME_DEPTH = 64;
// Registers of this kind are never variables of phi placement and renaming.
constexpr uint32_t SCM_SSA_NO_VARIABLE_KIND = 4;

// Result of the construction when SSA form was not built: the caller skips the SSA passes.
constexpr int SCM_SSA_NOT_BUILT = 1;

// A phi source's position: the routine and block where the definition it takes is made.
inline constexpr uint32_t scmSsaPosition(uint32_t routine, uint32_t block) { return routine << 16 | block; }

// A block that assigns a variable (phi blocks included).
typedef struct SSA_ASSIGN_BLOCK_EXC {
    uint32_t block;
    uint32_t routine;
    SSA_ASSIGN_BLOCK_EXC* next;
} SSA_ASSIGN_BLOCK_EXC;

// One definition on a variable's rename stack.
typedef struct SSA_RENAME_ENTRY_EXC {
    uint32_t version;
    uint32_t routine;
    uint32_t block;  // where the definition is made
    uint32_t isPhi;
    void* defNode;   // the MIR instruction or phi function
    SSA_RENAME_ENTRY_EXC* below;
} SSA_RENAME_ENTRY_EXC;

typedef struct tagVAR_ASSIGN_INFO_EXC {
    uint32_t varKind;      // the MIR register kind
    uint32_t varRegister;  // register number with the channel in its low two bits
    SSA_ASSIGN_BLOCK_EXC* assignBlocks[SCM_SSA_LANES];
    uint32_t versionCounters[SCM_SSA_LANES];  // the next version
    SSA_RENAME_ENTRY_EXC* renameStacks[SCM_SSA_LANES];
    uint32_t laneMask;
    tagVAR_ASSIGN_INFO_EXC* next;  // next record of the bucket
} tagVAR_ASSIGN_INFO_EXC;

typedef struct PHI_SOURCE_EXC {
    uint32_t variable;  // register number with channel
    uint32_t srcVersion[SCM_SSA_LANES];
    uint32_t srcKind;
    void* srcDef[SCM_SSA_LANES];  // the phi function or MIR instruction that made the version
    uint32_t srcDefIsPhi[SCM_SSA_LANES];
    uint32_t srcHasDef[SCM_SSA_LANES];  // 0 until a definition made at the position is found
    uint32_t predKey;  // position: routine << 16 | block
    PHI_SOURCE_EXC* nextSource;
} PHI_SOURCE_EXC;

typedef struct tagPHI_FUNCTION_EXC {
    uint32_t phiRoutine;
    uint32_t phiBlock;
    uint32_t phiVariable;  // register number with channel
    uint32_t phiVersion[SCM_SSA_LANES];
    uint32_t phiKind;
    uint32_t phiMask;  // one lane bit
    PHI_SOURCE_EXC* phiSources;  // one per block in which a definition can be made
    SCCP_LATTICE_VALUE_EXC* phiLattice;  // while SCCP runs
    tagPHI_FUNCTION_EXC* nextPhi;
} tagPHI_FUNCTION_EXC;

static_assert(sizeof(PHI_SOURCE_EXC) <= 152 && sizeof(tagPHI_FUNCTION_EXC) <= 104 &&
                  sizeof(tagVAR_ASSIGN_INFO_EXC) <= 120 && sizeof(SSA_ASSIGN_BLOCK_EXC) <= 24 &&
                  sizeof(SSA_RENAME_ENTRY_EXC) <= 32,
              "the SSA records fit the elements of their lookaside lists");

// Builds the SSA form of all routines: the lists, every dominator tree, then the
// conversion; every frontier vector is released before it returns. 0; 1 when SSA form
// was not built (too many blocks, renaming too deep, no memory for the variable vectors);
// or 0x80000002. Whatever the result, scmConvertFromSsaGraph_exc releases what was made.
KQG_EXPORT int scmConvertToSsaGraph_exc(SCM_SHADER_INFO_EXC* pInfo);
// Destroys the six lists with every SSA record and forgets the block and routine heads
// that pointed into them.
KQG_EXPORT void scmConvertFromSsaGraph_exc(SCM_SHADER_INFO_EXC* pInfo);
// Makes the six lists (releasing any left from an earlier construction).
KQG_EXPORT void scmInitSSAGraph_exc(SCM_SHADER_INFO_EXC* pInfo);
// Collection and frontiers of every routine, phi placement, then renaming from routine 0:
// 0, 1 or 0x80000002.
KQG_EXPORT int scmConvertRoutineToSsaGraph_exc(SCM_SHADER_INFO_EXC* pInfo);

KQG_EXPORT tagVAR_ASSIGN_INFO_EXC* scmFindVarAssignInfo_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t kind,
                                                            uint32_t reg);
// The record's position in its bucket, or SCM_NONE.
KQG_EXPORT uint32_t scmGetVarAssignPos_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t kind, uint32_t reg);
// Records that the block of the routine assigns the variable in the lanes, making the
// record when there is none and lanes is not 0: 1 when the block was already recorded for
// any lane (nothing changes), 2 when it is recorded now, 0 when lanes is 0 and there is
// no record or an element cannot be had.
KQG_EXPORT int scmRecordAssignBlock_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block, uint32_t kind,
                                        uint32_t reg, uint32_t lanes);
// Every written channel of every instruction of the routine assigns (destination kind,
// channel register) in its block, lane 0: 0, or 0x80000002.
KQG_EXPORT int scmCollectVarAssignInfo_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine);
// The defined-in and used-in vectors of every subroutine, its callees' included: 0, or
// 0x80000002 (what was made is released).
KQG_EXPORT int scmGetVarDefUseMaskForRoutines_exc(SCM_SHADER_INFO_EXC* pInfo);
KQG_EXPORT void scmFreeVarDefUseMaskForRoutines_exc(SCM_SHADER_INFO_EXC* pInfo);

// Phi placement over all routines: 0, 1 (more than 2500 real blocks, or no memory for
// the variable vectors) or 0x80000002.
KQG_EXPORT int scmPlacePhiFunction_exc(SCM_SHADER_INFO_EXC* pInfo);
// Phis at the iterated frontiers of the routine's definitions: 0, or 0x80000002.
KQG_EXPORT int scmPlacePhiFunctionsForDF_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine);
// Adds a source (routine << 16 | l) for every block l of the set (l below the routine's
// count + 2) to the block's phi of the variable and lane: 1 when the block has that phi,
// 0 when it has none, 0x80000002 when a source cannot be had.
KQG_EXPORT int scmUpdatePhiFunction_exc(SCM_SHADER_INFO_EXC* pInfo, tagVAR_ASSIGN_INFO_EXC* pVariable,
                                        uint32_t routine, uint32_t block, uint32_t lane, const uint32_t* pBlockSet);
KQG_EXPORT int scmPlacePhiFunctionForSubRoutineInitialBlock_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine);
KQG_EXPORT int scmPlacePhiFunctionForSubRoutineExitBlock_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine);
KQG_EXPORT int scmPlacePhiFunctionForReturnBlock_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t caller, uint32_t block,
                                                     uint32_t callee);
KQG_EXPORT int scmAddPhiFunctionSrcForInterfaceCall_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t caller, uint32_t block,
                                                        uint32_t callee);

// Renaming from block 0 of the routine with fresh counters and empty stacks: 0, 1 (too
// deep) or 0x80000002.
KQG_EXPORT int scmRenameToSsaVariables_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine);
KQG_EXPORT int scmRenameToSsaVariablesBlock_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block,
                                                uint32_t depth);
// Fills the phi sources of the block from the tops of the rename stacks; the phi
// argument is not read.
KQG_EXPORT void scmFindPhiSSADefs(SCM_SHADER_INFO_EXC* pInfo, tagPHI_FUNCTION_EXC* pPhi, BASIC_BLOCK* pBlock);
