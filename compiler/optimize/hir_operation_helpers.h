// Small operations on HIR instructions that the HIR optimisers share: the operation class
// of an opcode, moving a reader's modifier into the expression that produces its value,
// re-expressing swizzles when two sources of an expression tree are exchanged, the
// rewrite of a float operation into an integer one, the scalar-source test and the
// saturation of a folded constant. None allocates memory.
#pragma once

#include <cstdint>

#include "platform/export.h"
#include "platform/math_clang.h"

struct INSTR_DESCRIPTOR;
struct SCM_SHADER_INFO_EXC;
struct VSDESTINATION_tag;

// Operation classes of scmGetHIROperationType.
constexpr uint32_t SCM_HIR_OPCLASS_ADD = 0;
constexpr uint32_t SCM_HIR_OPCLASS_MUL = 1;
constexpr uint32_t SCM_HIR_OPCLASS_MAD = 2;  // multiply-add and the dot and matrix products
constexpr uint32_t SCM_HIR_OPCLASS_IADD = 3;
constexpr uint32_t SCM_HIR_OPCLASS_IMUL = 4;
constexpr uint32_t SCM_HIR_OPCLASS_IMAD = 5;
constexpr uint32_t SCM_HIR_OPCLASS_OR = 6;
constexpr uint32_t SCM_HIR_OPCLASS_AND = 7;
constexpr uint32_t SCM_HIR_OPCLASS_OTHER = 8;

KQG_EXPORT uint32_t scmGetHIROperationType(uint32_t opcode);

// Moves the modifier with which the user U reads source `source` into the producer P of
// that source's value, P being of the operation class given. An add (classes 0 and 3)
// takes a negation by negating both its sources; a product (classes 1 and 4) takes an
// absolute value as |a| × (the user's modifier) b. 1 when the user's modifier is moved or
// there is none to move; 0, with nothing changed, when P saturates or the modifier cannot
// be moved into that class.
KQG_EXPORT int scmPropagateModifier_exc(INSTR_DESCRIPTOR* pUser, INSTR_DESCRIPTOR* pProducer, uint32_t opClass,
                                        uint32_t source);

// Before a caller exchanges source a of A with source b of B, both in the expression tree
// rooted at R, rewrites their selectors so that R reads the same components afterwards.
KQG_EXPORT void scmAdjustSwizzleForSwitchSrc_exc(SCM_SHADER_INFO_EXC* pInfo, INSTR_DESCRIPTOR* pRoot,
                                                 INSTR_DESCRIPTOR* pA, uint32_t a, INSTR_DESCRIPTOR* pB, uint32_t b);

// Clears the tree links of the instruction and of its children, recursively.
KQG_EXPORT void scmClearInstTreeInfo(INSTR_DESCRIPTOR* pInst);

// 1 when the float operation may run on integers instead: a D3D10 add, eq, ge, lt, min,
// max, mov or mul (mad and movc have three sources and are refused) whose immediate
// sources (but the excluded one) hold, in each lane their selectors name, a small integral
// value: at most four significant bits, which an integer reads exactly, and within the
// signed 32-bit range.
KQG_EXPORT int bCanBeIntOperation(const INSTR_DESCRIPTOR* pInst, uint32_t excluded);
// Rewrites the operation into its integer form after a conversion by ftoi (155: signed
// forms) or another conversion (unsigned forms), and its immediate lanes into integers by
// truncation.
KQG_EXPORT void OperationFloatToInt(INSTR_DESCRIPTOR** ppInst, uint32_t conversionOpcode);

// 1 when every channel the instruction reads of source `source` carries the same value:
// its selectors name one component, or the source is a temporary whose definition in the
// block computes that value from scalar sources.
KQG_EXPORT int scmHasScalarSrc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block, INSTR_DESCRIPTOR* pInst,
                               uint32_t source);

// A saturating destination clamps the constant's lanes to [0, 1] (NaN to 0) and loses its
// saturate bit.
KQG_EXPORT void scmHandleHIRDstModifier(VSDESTINATION_tag* pDst, V4_tag* pConst);
