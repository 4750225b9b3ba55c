// Limit checks of a candidate combine group.
//
// Before two combine groups may become one, the merged group must respect the limits of
// the EU: how many instructions and combos a group holds, how many register-file ports a
// combo uses, how predicates, repeat counts and forwarded operands may be mixed, and which
// operand types each slot sequence accepts. Each check reads one group record (the scratch
// group of a candidate, or an existing group) and answers 1 (within the limit) or 0. The
// attempt record may be null; a check then tests the group as it stands. When pOut is not
// null it receives the answer as well.
//
// A source reads a member's result when its register number is the member's destination
// register number and its saved register type is the destination's saved register type
// (the types before forwarding types were put in).
#pragma once

#include <cstdint>

#include "compiler/backend/scm_instruction_combine_exc.h"
#include "platform/export.h"

// Instructions and combos: a group of at most four instructions (with B: both groups, and
// the SAMP_EX a trailing sample still needs), an ALU combo of at most three, and at most
// three combos (two on target 17), one more when the group begins with a CC load. A
// static merge (pParam->isStatic) only asks each group to stay within the combo limit.
KQG_EXPORT int scmCheckComboAndInstructionCountLimitation_exc(SCM_SHADER_INFO_EXC* pInfo, COMBINE_INFO_EXC_tag* pA,
                                                              COMBINE_INFO_EXC_tag* pB,
                                                              COMBINE_CREATE_PARAM_tag* pParam, uint32_t* pOut);
// Predicates: the predicated combos and members agree, an indexed group writes no
// predicate, and the producer's and consumer's predicates of a dependent attempt fit.
KQG_EXPORT int scmCheckInstructionPredicateLimitation_exc(SCM_SHADER_INFO_EXC* pInfo, COMBINE_INFO_EXC_tag* pCombine,
                                                          COMBINE_CREATE_PARAM_tag* pParam, uint32_t* pOut);
// Register-file ports: per ALU combo two reads and one write of each kind; indexed
// accesses only where the EU allows them; at most five reads and writes in the group.
KQG_EXPORT int scmCheckResourceAccessLimitation_exc(SCM_SHADER_INFO_EXC* pInfo, COMBINE_INFO_EXC_tag* pCombine,
                                                    COMBINE_CREATE_PARAM_tag* pParam, uint32_t* pOut);
// Operand types: the check of each combo's static sequence (decodeSourceTypeCheck on
// target 17, decodeSourceTypeCheck_E2 elsewhere). Clears pParam->srcOperation first; the
// repairs the checks make stay recorded there. A combo of no valid sequence passes here
// (the slot-order check refuses it).
KQG_EXPORT int scmCheckSourceTypeLimitation_exc(SCM_SHADER_INFO_EXC* pInfo, COMBINE_INFO_EXC_tag* pCombine,
                                                COMBINE_CREATE_PARAM_tag* pParam, uint32_t* pOut);
// The order of the combos: which instructions may follow which across combos, and what a
// later combo may read of an earlier one. Target 17 only applies the first rules.
KQG_EXPORT int scmCheckComboAndInstructionSequenceMoreLimitation_exc(SCM_SHADER_INFO_EXC* pInfo,
                                                                     COMBINE_INFO_EXC_tag* pCombine,
                                                                     COMBINE_CREATE_PARAM_tag* pParam,
                                                                     uint32_t* pOut);
// Repeat counts: the members of an ALU combo (or of each of its repeat ranges) repeat
// alike, and a forwarded value repeats as its reader does.
KQG_EXPORT int scmCheckRepeatCountLimitation_exc(SCM_SHADER_INFO_EXC* pInfo, COMBINE_INFO_EXC_tag* pCombine,
                                                 COMBINE_CREATE_PARAM_tag* pParam, uint32_t* pOut);
// The member of the group whose result source `src` of member pInst reads through a
// forwarding register type (IFWD, OPB, CC, SFWD), or null.
KQG_EXPORT MIR_INST_EXC* scmGetForwardDataFrom_exc(COMBINE_INFO_EXC_tag* pCombine, MIR_INST_EXC* pInst, uint32_t src);

// Whether the producer/consumer pair of the attempt can become one group: 1 when some
// candidate layout passes every check; the accepted layout's placement rows and source
// operations stay in the attempt for the commit. MOV/FMOV exchanges made on the way are
// kept only when the pair is accepted.
KQG_EXPORT int scmCheckCombineLimitation_exc(SCM_SHADER_INFO_EXC* pInfo, COMBINE_CREATE_PARAM_tag* pParam);

// The result words of the group checks (pOut of the overloads below, three words, all 1
// on entry): a 0 tells which family of checks refused the group.
constexpr uint32_t SCM_COMBINE_RESULT_LIMITS = 0;    // counts, predicates, repeat counts, ports
constexpr uint32_t SCM_COMBINE_RESULT_ORDER = 1;     // slot order and combo order
constexpr uint32_t SCM_COMBINE_RESULT_OPERANDS = 2;  // operand types
constexpr uint32_t SCM_COMBINE_RESULT_WORDS = 3;

// An existing group passes every check (stopping at the first refusal). pOut may be null.
KQG_EXPORT int scmCheckCombineLimitation_exc(SCM_SHADER_INFO_EXC* pInfo, COMBINE_INFO_EXC_tag* pCombine,
                                             uint32_t* pOut);
// The same for the group built over pFirst..pLast as one combo, or over the chain from
// pFirst; the instructions keep the group words they had.
KQG_EXPORT int scmCheckCombineLimitation_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pFirst, MIR_INST_EXC* pLast);
KQG_EXPORT int scmCheckCombineLimitation_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pFirst, uint32_t* pOut);
