// Small queries and conversions on operands shared by every stage of the compiler:
// swizzles and write masks, source modifiers, the channels a HIR source really reads,
// the short-immediate ranges of EU opcodes, and register lookups in the x# records, the
// interface maps and the definition tables.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "platform/export.h"

struct INSTR_DESCRIPTOR;
struct MIR_INST_EXC;
struct MIR_SRC_REG;
struct SCM_COMPILERINFO_EXC;
struct SCM_SHADER_INFO_EXC;

// Whether the value is one of a list (an array of opcodes, kinds or codes).
template <typename List>
bool scmIsOneOf(uint32_t value, const List& list) {
    return std::find(std::begin(list), std::end(list), value) != std::end(list);
}
struct XSHARP_INFO_EXC;

// A swizzle array holds four channel selectors; a packed swizzle is one byte, two bits
// per channel, x in the low bits.
KQG_EXPORT uint32_t scmWriteMaskToSwizzle_exc(uint32_t mask);
KQG_EXPORT uint32_t scmPackedSwizzleToWriteMask_exc(uint32_t packedSwizzle);
KQG_EXPORT uint32_t scmSwizzleToWriteMask_exc(const uint32_t* pSwizzle);
KQG_EXPORT uint32_t scmMaskedSwizzleToWriteMask_exc(const uint32_t* pSwizzle, uint32_t mask);
KQG_EXPORT int scmHirSrcNeedsSwizzle_exc(uint32_t mask, const uint32_t* pSwizzle);
KQG_EXPORT uint32_t scmMask2Repeat_exc(uint32_t mask);
KQG_EXPORT uint32_t scmRepeat2Mask_exc(uint32_t repeat);
// The channels of a source slot that the instruction reads.
KQG_EXPORT uint32_t scmGetActiveChannelMaskForHirSrc_exc(const INSTR_DESCRIPTOR* pInst, uint32_t source);
KQG_EXPORT int scmIsSampleInstruction_exc(const INSTR_DESCRIPTOR* pInst);

// The D3D9 source modifier with its negation toggled.
KQG_EXPORT uint32_t scmNegateModifier_exc(uint32_t modifier);
// A negation, absolute value or negated absolute value applied beneath a MIR source's
// modifier.
KQG_EXPORT void scmMergeNegateModifier(MIR_INST_EXC* pInst, uint32_t source);
KQG_EXPORT void scmMergeAbsoluteModifier(MIR_INST_EXC* pInst, uint32_t source);
KQG_EXPORT void scmMergeNegAbsoluteModifier(MIR_INST_EXC* pInst, uint32_t source);

// The MIR predicate slot of a predicate register.
KQG_EXPORT uint32_t scmGetPredicateType_exc(uint32_t reg);
// 4 × constant register + channel of a constant operand (shader versions up to 3).
KQG_EXPORT uint32_t scmGetConstRegChannel_exc(SCM_SHADER_INFO_EXC* pInfo, const MIR_SRC_REG* pSource);
KQG_EXPORT int scmIsMirRegInIndexRange_exc(const MIR_INST_EXC* pInst, uint32_t reg);
// The channel register of the first used slot of the map the instruction indexes, or 0.
KQG_EXPORT uint32_t scmFindMirRegInIndexRange_exc(SCM_SHADER_INFO_EXC* pInfo, const MIR_INST_EXC* pInst,
                                                  uint32_t channel);
KQG_EXPORT XSHARP_INFO_EXC* scmGetXSharpInfo_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t key);
// 1 when exactly one definition of the active class matches the register.
KQG_EXPORT int scmIfCurRegOnlyOneDef_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t reg);
// 1 when an instruction from the first up to (not including) the end writes the register
// with that destination kind.
KQG_EXPORT int scmCheckDefExistInMir(MIR_INST_EXC* pFirst, MIR_INST_EXC* pEnd, uint32_t reg, uint32_t kind);
// 1 when a per-channel expansion would overwrite a temporary that a source still reads.
KQG_EXPORT int scmMirCheckInternalDependency_exc(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst,
                                                 uint32_t destination);
// 1 when the source's immediate has a bit outside the opcode's short-immediate field.
KQG_EXPORT int scmIsShortImmValueExceedRange_exc(const MIR_INST_EXC* pInst, uint32_t source);
