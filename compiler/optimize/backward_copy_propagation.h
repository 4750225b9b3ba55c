// Backward copy propagation: for a copy (FMOV) of a register s into a register d, the
// instruction that computed s writes d itself, the other readers of s read d where that
// is safe, and the channels of the copy that became redundant go (or the whole copy).
// Works on the webs of the general class, built once for the pass; the records it edits
// stay good enough for the later copies of the same pass and are dropped at its end.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct BASIC_BLOCK;
struct DEFINITIONS_LIST_EXC;
struct MIR_INST_EXC;
struct SCM_SHADER_INFO_EXC;
struct USES_LIST_EXC;

// Builds the general class's webs and runs both block operations over every live block
// from block 2 of every routine. 0, or the failure of building the webs (the blocks are
// then left alone), of a dominator tree or of a record or instruction the block
// operations needed (the compilation is then to stop).
KQG_EXPORT int scmBackwardCopyPropagation_exc(SCM_SHADER_INFO_EXC* pInfo);

// Copies whose source channels each have one reaching definition. 0, or 0x80000002 when a
// use record or the instruction for a split copy could not be had.
KQG_EXPORT int scmBackwardPropagationBlock_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, BASIC_BLOCK* pBlock);

// Copies whose source is written in other blocks by several definitions (the arms of an
// if), each read only by the copy: those instructions write the destination and the copy
// goes. 0, or 0x80000002 when a definition record could not be had.
KQG_EXPORT int scmBackwardPropagationBlockForMultiDef_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine,
                                                          BASIC_BLOCK* pBlock);

// True when the instruction is among the uses of the definition.
KQG_EXPORT int scmCheckCurDefReachCurInst(const DEFINITIONS_LIST_EXC* pDefs, const USES_LIST_EXC* pUses,
                                          uint32_t def, const MIR_INST_EXC* pInst);

// Whether every use in the chain from `firstUse` but the copy C can read the copy's
// destination instead of its source, I being the instruction that defines channel n of
// the source. Each channel c of the copy that the uses read sets bit c of
// pChannelMasks[channel], and the instruction defining it where the use reads it goes into
// pSlots[c] (a slot holding another instruction refuses). Without `crossBlocks` every use must lie in C's block.
KQG_EXPORT int scmCanReplaceOtherUsage_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, BASIC_BLOCK* pBlock,
                                           MIR_INST_EXC* pCopy, MIR_INST_EXC* pDefining, uint32_t firstUse,
                                           uint32_t channel, uint32_t* pChannelMasks, MIR_INST_EXC** pSlots,
                                           int crossBlocks);

// Keeps the channels of the copy in the keep mask (bit c: channel c): none deletes it, one
// run shrinks it to that run, a gap splits the second run into a new copy after it, which
// is returned (null otherwise). When no instruction can be had for the second run the
// copy stays whole.
KQG_EXPORT MIR_INST_EXC* scmRemoveDeleteChannelOfInst(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine,
                                                      BASIC_BLOCK* pBlock, MIR_INST_EXC* pCopy, uint32_t keepMask);

// The web of the instruction's destination register; changes nothing.
KQG_EXPORT uint32_t scmDeleteWeb_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst);
