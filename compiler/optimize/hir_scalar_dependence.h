// What the HIR scalar passes ask of two instructions of one block: the components each
// reads and writes, and whether they may trade places.
#pragma once

#include <cstdint>

#include "compiler/ir/hir_records.h"

// Set on a source only while the scalar combination runs (bit 0 of addrFlags, beside the
// SCM_SRC_* bits): the operand it is about to exchange.
constexpr uint8_t SCM_SRC_EXCHANGE_TAG = 0x01;

namespace scm_scalar_dependence {

constexpr uint32_t kAllComponents = 0xF;

inline bool present(const INSTR_DESCRIPTOR* pInst, uint32_t s) { return (pInst->instFlags & scmHirHasSrc(s)) != 0; }

// The channels the instruction computes from its sources.
inline uint32_t readChannels(const INSTR_DESCRIPTOR* pInst) {
    switch (pInst->opcode) {
    case 8:
    case 144: return 0x7;
    case 9:
    case 145: return 0xF;
    case 90:
    case 143: return 0x3;
    default: return pInst->dst[0].writeMask & kAllComponents;
    }
}

// The components of its register that source s reads.
inline uint32_t readComponents(const INSTR_DESCRIPTOR* pInst, uint32_t s) {
    const uint32_t channels = readChannels(pInst);
    uint32_t components = 0;
    for (uint32_t c = 0; c < 4; ++c) {
        if (channels & (1u << c)) {
            components |= 1u << (pInst->src[s].swizzle[c] & 3);
        }
    }
    return components;
}

// The exchange mark of the scalar combination is no addressing.
inline bool isRelative(const VSSOURCE_tag& src) { return (src.addrFlags & ~SCM_SRC_EXCHANGE_TAG) != 0; }

inline bool isTemporary(const VSSOURCE_tag& src) { return src.regType == SCM_HIR_TEMP; }

inline bool sameRegister(const VSSOURCE_tag& x, const VSSOURCE_tag& y) {
    return x.regNum == y.regNum && x.regType == y.regType;
}

// The components destination d writes of the register; all of them for a relatively
// addressed destination of that type, whose element is not known.
inline uint32_t writtenBy(const INSTR_DESCRIPTOR* pInst, uint32_t d, uint32_t regNum, uint32_t regType) {
    const bool has = (pInst->instFlags & scmHirHasDst(d)) != 0;
    const VSDESTINATION_tag& dst = pInst->dst[d];
    if (!has || dst.regType != regType || (dst.regNum != regNum && dst.relative == 0)) {
        return 0;
    }
    return dst.writeMask & kAllComponents;
}

inline uint32_t written(const INSTR_DESCRIPTOR* pInst, uint32_t regNum, uint32_t regType) {
    return writtenBy(pInst, 0, regNum, regType) | writtenBy(pInst, 1, regNum, regType);
}

// The components destination 0 surely writes of the source's register.
inline uint32_t surelyWritten(const INSTR_DESCRIPTOR* pInst, const VSSOURCE_tag& src) {
    return pInst->dst[0].relative != 0 ? 0 : writtenBy(pInst, 0, src.regNum, src.regType);
}

// Calls fn(operand, components) for every register the instruction reads: its sources,
// the index registers of its relatively addressed operands.
template <typename Fn>
inline bool anyRead(const INSTR_DESCRIPTOR* pInst, Fn fn) {
    for (uint32_t s = 0; s < SCM_HIR_SRC_COUNT; ++s) {
        if (!present(pInst, s)) {
            continue;
        }
        const VSSOURCE_tag& src = pInst->src[s];
        if (fn(src, readComponents(pInst, s)) ||
            ((src.addrFlags & SCM_SRC_REL_COMPANION) && fn(pInst->src[scmHirIndexSlot(s)], kAllComponents)) ||
            ((src.addrFlags & SCM_SRC_REL_FIRST) && fn(pInst->src[scmHirFirstIndexSlot(s)], kAllComponents))) {
            return true;
        }
    }
    return pInst->dst[0].relative != 0 && fn(pInst->src[SCM_HIR_DST_INDEX_SLOT], kAllComponents);
}

// Whether X reads what Y writes, or both write one component.
inline bool readsOrOverwrites(const INSTR_DESCRIPTOR* pX, const INSTR_DESCRIPTOR* pY) {
    for (uint32_t d = 0; d < 2; ++d) {
        const bool has = (pY->instFlags & scmHirHasDst(d)) != 0;
        if (!has) {
            continue;
        }
        const VSDESTINATION_tag& dst = pY->dst[d];
        if (written(pX, dst.regNum, dst.regType) & dst.writeMask) {
            return true;
        }
        const bool read = anyRead(pX, [&](const VSSOURCE_tag& src, uint32_t components) {
            return src.regType == dst.regType && (src.regNum == dst.regNum || isRelative(src) || dst.relative) &&
                   (components & dst.writeMask) != 0;
        });
        if (read) {
            return true;
        }
    }
    return false;
}

// The two instructions cannot trade places: one reads or writes what the other writes.
// A predicated instruction is kept in place, its predicate being one more operand.
inline bool dependent(const INSTR_DESCRIPTOR* pX, const INSTR_DESCRIPTOR* pY) {
    return (pX->pred.flags & SCM_PRED_PRESENT) || (pY->pred.flags & SCM_PRED_PRESENT) || readsOrOverwrites(pX, pY) ||
           readsOrOverwrites(pY, pX);
}

}  // namespace scm_scalar_dependence
