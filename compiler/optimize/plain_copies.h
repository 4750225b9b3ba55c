// The copies that copy propagation records and local CSE passes over, as inline tests for
// the walks that ask them of every instruction (the exported scmIsPlainCopy_exc and
// scmIsRecordableCopy_exc answer through them).
#pragma once

#include <cstdint>

#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"

// A plain copy: FMOV without source modifier and result shift, or MOV (a predicate only
// from a predicate), neither operand the link register, the result modifier 0, 2 or 16.
inline bool scmPlainCopy(const MIR_INST_EXC* pInst) {
    const MIR_SRC_REG& src = pInst->src[0];
    const MIR_DST_REG& dst = pInst->dst;
    const bool fmov = pInst->opcodeWord == EU_FMOV && dst.shift == 0;
    const bool mov =
        pInst->opcodeWord == EU_MOV && (dst.regKind != SCM_KIND_PREDICATE || src.regKind == SCM_KIND_PREDICATE);
    const bool modifier = dst.modifier == 0 || dst.modifier == 2 || dst.modifier == 16;
    return (fmov || mov) && src.modifier == 0 && src.regKind != SCM_KIND_LINK && dst.regKind != SCM_KIND_LINK &&
           modifier;
}

// A plain copy the copy tables may record: unpredicated, not indexed, into a register of
// at most 0xC6FFF, neither operand relatively indexed.
inline bool scmRecordableCopy(const MIR_INST_EXC* pInst) {
    return scmPlainCopy(pInst) && !scmMirIsPredicated(pInst) && !scmMirFlag(pInst, SCM_MIRF_INDEXED) &&
           pInst->dst.regNo <= SCM_REG_INPUT_SLOT_LAST && !scmIsRelativeKind(pInst->dst.regKind) &&
           !scmIsRelativeKind(pInst->src[0].regKind);
}
