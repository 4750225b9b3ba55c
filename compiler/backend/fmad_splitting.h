// FMAD splitting for combining.
//
// An ALU combo reads at most two register-file sources, so an FMAD reading three cannot
// issue as one; it is rewritten as an FMUL whose product goes through IFWD to an FADD that
// takes the addend, the two tied into one group of two ALU combos.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct DAG_tag;
struct SCM_SHADER_INFO_EXC;

// With both combining bits of the pass mask (40 and 49) set: every FMAD of the block whose
// single use is a SEL of the same block, the two together reading at least four register-file
// operands, is split into an FMUL forwarding through IFWD and an FADD, one group; the def-use
// usages of the multiplicands move to the FMUL, the addend's to the FADD's source 1. 0, or
// 0x80000002 when an instruction cannot be had.
KQG_EXPORT int scmSplitFmadForSel_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block);
// The combining pass's preparation of a block before its DAG is built: the split above. 0, or
// 0x80000002.
KQG_EXPORT int scmPreProcessForMoreCombine_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block);

// Splits every FMAD of the block whose three sources are register-file operands; the
// FMUL joins the FMAD's DAG node in front of it, and the pair becomes a group. *pChanged
// (when given) is set to 1 for each split. The def-use usages are not moved. 0, or
// 0x80000002 when an instruction or a group record cannot be had.
KQG_EXPORT int scmResolveFMADToInterCombinedFMULFADD_exc(uint32_t routine, uint32_t block, DAG_tag* pDag,
                                                         uint32_t* pChanged);
