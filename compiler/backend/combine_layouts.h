// Merge layouts and checking combines.
//
// When the producer's group A and the consumer's group B (or the groups of two independent
// instructions) are to become one group, their combos can be laid out in several ways:
// which combos join into one ALU combo and in which order the combos follow. The layouts
// are numbered 1 to 26; an attempt walks the range of layouts that fits its shape, checks
// each one's slot order and builds the candidate merged group (the checking combine) in a
// scratch record from scratch copies of the members, with forwarding register types put
// into the copied operands (the former types kept in savedRegType). On the way a lone MOV
// may become FMOV (or back) to fit a slot, and a single-use MOV producer may be folded
// into its consumer.
#pragma once

#include <cstdint>

#include "compiler/backend/combine_source_type_check.h"
#include "compiler/backend/scm_instruction_combine_exc.h"
#include "platform/export.h"

// The layout number that marks the search as ended.
constexpr int32_t SCM_LAYOUT_NONE = 31;

// Source operation bits beside those the operand checks record (SWAP_01, SFWD_0, SFWD_1).
constexpr int32_t SCM_SOURCE_OPERATION_SWAP_02 = 0x02;
constexpr int32_t SCM_SOURCE_OPERATION_SWAP_12 = 0x04;

// Builds the next candidate merged group of the attempt into pScratch: 1 when one was
// built (pParam->curLayout then names the layout after it), 0 when the layouts are
// exhausted, none applies or a repair ended the search.
KQG_EXPORT int scmFindNextValidComboAndInstructionSequence_exc(SCM_SHADER_INFO_EXC* pInfo, COMBINE_INFO_EXC_tag* pA,
                                                               COMBINE_INFO_EXC_tag* pB,
                                                               COMBINE_INFO_EXC_tag* pScratch,
                                                               COMBINE_CREATE_PARAM_tag* pParam);
// As above, for the limit check of the attempt: a layout whose candidate would fail the
// resource check through a merged ALU combo's register ports, whatever the other checks
// say, is passed over without being built (only where that changes nothing else).
KQG_EXPORT int scmFindNextCheckedCandidate_exc(SCM_SHADER_INFO_EXC* pInfo, COMBINE_INFO_EXC_tag* pA,
                                               COMBINE_INFO_EXC_tag* pB, COMBINE_INFO_EXC_tag* pScratch,
                                               COMBINE_CREATE_PARAM_tag* pParam);
// With pB: writes the placement rows of layout pParam->curLayout and checks its slot order
// (repairing MOV/FMOV where that helps). Without pB (and param): the slot order of the
// existing group pA. 1 when valid.
KQG_EXPORT int scmCheckComboAndInstructionSequenceLimitation_exc(SCM_SHADER_INFO_EXC* pInfo, COMBINE_INFO_EXC_tag* pA,
                                                                 COMBINE_INFO_EXC_tag* pB,
                                                                 COMBINE_CREATE_PARAM_tag* pParam, uint32_t* pOut);
// The repairs for x standing before y (slot class classY): 1 when x or y was changed so
// that the pair may now be valid. A folded MOV answers 0 and ends the search.
KQG_EXPORT int scmCanChangeOpcodeForCombineSequenceValidity_exc(SCM_SHADER_INFO_EXC* pInfo,
                                                                COMBINE_CREATE_PARAM_tag* pParam, MIR_INST_EXC* pX,
                                                                MIR_INST_EXC* pY, uint32_t spare, uint32_t classY);
// The merged group of the current placement rows, in pScratch. 1 when built.
KQG_EXPORT int scmGenerateCheckingCombine_exc(SCM_SHADER_INFO_EXC* pInfo, COMBINE_INFO_EXC_tag* pA,
                                              COMBINE_INFO_EXC_tag* pB, COMBINE_INFO_EXC_tag* pScratch,
                                              COMBINE_CREATE_PARAM_tag* pParam);
// Applies source operation bits to one instruction; a compare whose sources 0 and 1 were
// exchanged mirrors its condition, a SEL toggles source 2's negation. Returns 1.
KQG_EXPORT int scmProcessSourceOperation_exc(MIR_INST_EXC* pInst, uint32_t codes);
// Clears the opcode-swapped marks of both groups of the attempt; unless keep, the MOV/FMOV
// exchanges are undone.
KQG_EXPORT void scmRollBackChangedMov_exc(SCM_SHADER_INFO_EXC* pInfo, COMBINE_CREATE_PARAM_tag* pParam, int keep);
