// FMAD splitting for combining.
//
// An ALU combo reads at most two register-file sources, so an FMAD reading three cannot
// issue as one; it is rewritten as an FMUL whose product goes through IFWD to an FADD that
// takes the addend, the two tied into one group of two ALU combos.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct DAG_tag;

// Splits every FMAD of the block whose three sources are register-file operands; the
// FMUL joins the FMAD's DAG node in front of it, and the pair becomes a group. *pChanged
// (when given) is set to 1 for each split. The def-use usages are not moved. 0, or
// 0x80000002 when an instruction or a group record cannot be had.
KQG_EXPORT int scmResolveFMADToInterCombinedFMULFADD_exc(uint32_t routine, uint32_t block, DAG_tag* pDag,
                                                         uint32_t* pChanged);
