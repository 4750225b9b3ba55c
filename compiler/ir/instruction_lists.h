// Creating, copying, inserting, moving and deleting HIR and MIR instructions. The
// operations keep four structures consistent: the doubly linked instruction list, each
// routine's first and last instruction, each block's first and last instruction, and the
// branch targets that name instructions. MIR bundles (runs in which each instruction but
// the last carries the bundle flag) are moved and stepped over as one unit.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct BASIC_BLOCK;
struct INSTR_DESCRIPTOR;
struct MIR_INST_EXC;
struct ROUTINE_EXC;
struct SCM_SHADER_INFO_EXC;

// A HIR instruction from the pool, initialised, its position stamp its pool index (the
// sequence number its MIR is stamped with); null when the pool cannot grow.
KQG_EXPORT INSTR_DESCRIPTOR* scmGetHirInstFromFree_exc(SCM_SHADER_INFO_EXC* pInfo);
// Links the instruction (a new one when null) before or after *ppPosition, which then
// names it; with no position only the variable is set. 0, or 0x80000002.
KQG_EXPORT int scmInsertHirInst_exc(INSTR_DESCRIPTOR** ppPosition, SCM_SHADER_INFO_EXC* pInfo,
                                    INSTR_DESCRIPTOR* pInst, int before);
KQG_EXPORT void scmCopyHirInst_exc(const INSTR_DESCRIPTOR* pSource, INSTR_DESCRIPTOR* pTarget);
KQG_EXPORT void scmDeleteHirInst_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, BASIC_BLOCK* pBlock,
                                     INSTR_DESCRIPTOR* pInst);
// Unlinks the instruction from the list only; returns the one before it.
KQG_EXPORT INSTR_DESCRIPTOR* scmDeleteHirInstNoRoutine_exc(SCM_SHADER_INFO_EXC* pInfo, INSTR_DESCRIPTOR* pInst);

// A zeroed MIR instruction from the pool with its pool index; null when the pool cannot
// grow, which also sets the program record's pool-exhausted mark.
KQG_EXPORT MIR_INST_EXC* scmGetMirInstFromFree_exc(SCM_SHADER_INFO_EXC* pInfo);
// Resets an instruction for reuse, keeping its opcode word, registers, links, routine and block.
KQG_EXPORT void scmInitMirInst_exc(MIR_INST_EXC* pInst);
KQG_EXPORT void scmCopyMirInst_exc(const MIR_INST_EXC* pSource, MIR_INST_EXC* pTarget);
// Links the instruction (unlinked first; a new initialised one when null) before or after
// *ppPosition, taking its routine, block, unrolled-copy number and position stamp; blocks
// and routines are not updated. 0, or 0x80000002.
KQG_EXPORT int scmInsertMirInst_exc(MIR_INST_EXC** ppPosition, SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst,
                                    int before);
// Mode 1 inserts before the position's bundle, any other mode after it; the block's and
// the routine's ends follow, and branches to a block's old first move to the new one.
KQG_EXPORT int scmInsertMirInstAutoUpdate_exc(MIR_INST_EXC** ppPosition, SCM_SHADER_INFO_EXC* pInfo,
                                              MIR_INST_EXC* pInst, int mode);
// Moves the instruction after the position in the target block; with no position it
// becomes the routine's first.
KQG_EXPORT void scmMoveMirInst_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, BASIC_BLOCK* pSourceBlock,
                                   MIR_INST_EXC* pInst, BASIC_BLOCK* pTargetBlock, MIR_INST_EXC* pPosition);
// Moves the bundle of the instruction before or after the bundle of the target.
KQG_EXPORT MIR_INST_EXC* scmMoveMirInstAutoUpdate_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine,
                                                      MIR_INST_EXC* pInst, MIR_INST_EXC* pTarget, int before);
// Unlinks the instruction; the branches that named it move to its successor.
KQG_EXPORT void scmDeleteMirInst_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, BASIC_BLOCK* pBlock,
                                     MIR_INST_EXC* pInst);
// Moves the block-start flag and the block-ending branches of the routine from old to new.
KQG_EXPORT void scmUpdateBranchTarget_exc(ROUTINE_EXC* pRoutine, MIR_INST_EXC* pOld, MIR_INST_EXC* pNew);
// Position of a minus position of b within a's block; bundles count once when asked.
KQG_EXPORT int scmGetMirInstDistance_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pA, MIR_INST_EXC* pB,
                                         int bundlesOnce);
// 1 when the instruction two places after the call is BLR.
KQG_EXPORT int scmIsTailCall_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pCall);
// The pool index; 0xFFFFFFFF for null, and the marker values as they are.
KQG_EXPORT uint32_t scmGetMirIndex_exc(const MIR_INST_EXC* pInst);
