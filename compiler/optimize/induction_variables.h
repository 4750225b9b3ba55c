// Induction variables of the shader's loops: basic IVs, which a loop advances by a
// loop-invariant step, and dependent IVs, linear functions factor × basic + addend of a
// basic IV, recorded in the program record's IV list. Also the loop tests that IV
// building and the loop transformations share, the computation of a value in front of a
// loop, the placement of an instruction there, the IV lookups, and loop utilities kept in
// the optimiser's repertoire that the pipeline does not call.
//
// Works on scalar MIR over the def-use webs of the general class and the loop links of the
// blocks: a block's loop header (0 at a routine's outermost level) and the body list of a
// header (firstNested, then nextSibling).
#pragma once

#include <cstdint>

#include "platform/export.h"

struct BASIC_BLOCK;
struct MIR_INST_EXC;
struct SCM_SHADER_INFO_EXC;

// One IV. A value field holds the 32-bit immediate (integer or float bits) when its kind is
// 3, else a register number of kind 0. A basic IV has factor 1 (1.0 for FADD), addend 0,
// both immediates, and its own index as basicIndex. The channel-selection bytes of the
// record are never written by anybody, so the record does without them.
typedef struct IV_NODE {
    uint32_t basicIndex;
    uint32_t factor;
    uint32_t factorKind;
    uint32_t factorNegate;
    MIR_INST_EXC* factorInst;
    uint32_t addend;
    uint32_t addendKind;
    uint32_t addendNegate;
    MIR_INST_EXC* addendInst;
    MIR_INST_EXC* defInst;  // inside the loop; its destination register is the IV
    uint32_t isInteger;
    uint32_t isSigned;
    uint32_t isBasic;
    uint32_t testedByHeader;  // the loop header's last instruction reads the basic IV
    uint32_t isValid;
    uint32_t isReduced;       // made by strength reduction
} IV_NODE;

// The IV list grows by this many records.
constexpr uint32_t SCM_IV_GROWTH = 64;

// Statuses are 0 or 0x80000002 (out of memory) unless said.
KQG_EXPORT int scmBuildInductionVariableSet_exc(SCM_SHADER_INFO_EXC* pInfo);
KQG_EXPORT int scmInitIVList_exc(SCM_SHADER_INFO_EXC* pInfo);
// Appends a record; basicIndex -1 makes it its own basic IV. The channel arguments are
// not stored.
KQG_EXPORT int scmAddIV_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pDefInst, MIR_INST_EXC* pFactorInst,
                            uint32_t factor, uint32_t factorKind, uint32_t factorChannels, uint32_t factorNegate,
                            int32_t basicIndex, uint32_t channels, MIR_INST_EXC* pAddendInst, uint32_t addend,
                            uint32_t addendKind, uint32_t addendChannels, uint32_t addendNegate, uint32_t isInteger,
                            uint32_t isSigned, uint32_t isBasic, uint32_t isReduced, uint32_t testedByHeader);
KQG_EXPORT int scmBasicIVPattern_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst);
KQG_EXPORT int scmDependentIVPattern_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, int* pFound);
KQG_EXPORT int scmDependentIVMadPattern_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, int* pFound);
// A dependent IV from the dependent base IV `base` and the loop-constant source `constant`.
KQG_EXPORT int scmAddDependentIV_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, uint32_t base,
                                     uint32_t constant, uint32_t isInteger, uint32_t isSigned,
                                     uint32_t isMultiplicative);
// A multiply-add IV whose source `ivSource` (0 to 2) reads the IV `base`.
KQG_EXPORT int scmAddDependentMadIV_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, uint32_t base,
                                        uint32_t ivSource);
// op(operand 0, operand 1) in front of a loop: an identity or two immediates give the value
// and no instruction (*ppOutInst null); otherwise *ppInst (an empty instruction placed by
// the caller) computes it into a fresh optimiser temporary. 0.
KQG_EXPORT int scmInsertComputeIvInst_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC** ppInst, uint32_t opcodeWord,
                                          uint32_t isSigned, uint32_t mask, uint32_t value0, uint32_t kind0,
                                          uint32_t channels0, uint32_t modifier0, uint32_t value1, uint32_t kind1,
                                          uint32_t channels1, uint32_t modifier1, uint32_t* pOutValue,
                                          uint32_t* pOutKind, MIR_INST_EXC** ppOutInst);
// A new empty instruction in front of the loop of block `block` (right before its loop
// head), or behind the block's last instruction when the block lies in no loop.
KQG_EXPORT MIR_INST_EXC* scmInsertMirOutSideLoop_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC** ppOut,
                                                     uint32_t routine, uint32_t block);
// The first IV of the loop of header `header` with that destination: its index or -1.
KQG_EXPORT int32_t scmFindIVRegNo_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t header, uint32_t reg, uint32_t kind);
// The first valid IV of that register whose definition reaches the instruction: index or -1.
KQG_EXPORT int32_t scmFindIV_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, uint32_t reg, uint32_t kind,
                                 uint32_t unused);
// 1 when source `source` of the instruction (in block `block`) is not written inside its loop.
KQG_EXPORT int scmIsLoopConstant_exc(SCM_SHADER_INFO_EXC* pInfo, BASIC_BLOCK* pBlocks, uint32_t block,
                                     MIR_INST_EXC* pInst, uint32_t source);
// 1 when a definition from outside the loop of pDef reaches source `source` of pUse.
KQG_EXPORT int scmReachDefOutsideLoop_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pDef, MIR_INST_EXC* pUse,
                                          uint32_t source);
// 1 when the destination register of pRef (or of the query's first start) is assigned on a
// path from pStart to pEnd. The caller clears every block's visited mark first.
KQG_EXPORT int scmIsAssignBetween_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pStart, MIR_INST_EXC* pEnd,
                                      MIR_INST_EXC* pRef, int seen, int startIsOrigin);
KQG_EXPORT int scmHasOtherDefInSameBasicBlock_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst);

// Not called by the pipeline.
KQG_EXPORT int scmAddDefAndWeb_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t reg, MIR_INST_EXC* pInst);
KQG_EXPORT int scmIsNestedLoop_exc(SCM_SHADER_INFO_EXC* pInfo, BASIC_BLOCK* pBlocks, uint32_t a, uint32_t b);
KQG_EXPORT void scmPropagationRepUnroll_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t* pMarks, const uint32_t* pMatrix,
                                            uint32_t n, uint32_t row);
KQG_EXPORT int scmIsICMLConst_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, uint32_t source);
