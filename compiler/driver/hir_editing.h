// Small edits of the HIR list shared by the passes that rewrite it before lowering.
#pragma once

#include <cstdint>
#include <cstring>

#include "compiler/driver/compile_records.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/instruction_lists.h"

// D3D10/D3D11 streams decode to shader versions 4.0 and up.
inline bool scmIsDx10Hir(const SCM_SHADER_INFO_EXC* pInfo) { return scmShaderMajor(pInfo->shaderVersion) > 3; }

// A new HIR instruction with the opcode, linked before or after the position; null when
// the pool is exhausted.
inline INSTR_DESCRIPTOR* scmNewHirInstAt(SCM_SHADER_INFO_EXC* pInfo, INSTR_DESCRIPTOR* pPosition, uint32_t opcode,
                                         bool before) {
    INSTR_DESCRIPTOR* pInst = scmGetHirInstFromFree_exc(pInfo);
    if (pInst == nullptr) {
        return nullptr;
    }
    pInst->opcode = opcode;
    pInst->instFlags = 0;
    INSTR_DESCRIPTOR* pAt = pPosition;
    scmInsertHirInst_exc(&pAt, pInfo, pInst, before ? 1 : 0);
    return pInst;
}

// Source `slot` becomes the register with the identity swizzle and no modifier.
inline void scmSetHirSourceReg(INSTR_DESCRIPTOR* pInst, uint32_t slot, uint32_t regType, uint32_t regNum) {
    VSSOURCE_tag& src = pInst->src[slot];
    std::memset(&src, 0, sizeof src);
    src.regType = regType;
    src.regNum = regNum;
    for (uint32_t c = 0; c < 4; ++c) {
        src.swizzle[c] = c;
    }
    pInst->instFlags |= scmHirHasSrc(slot);
}
