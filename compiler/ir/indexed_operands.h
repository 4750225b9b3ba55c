// Operands that cannot be encoded as lowering leaves them. A relatively indexed general
// register (kind 1, or kind 20 through an x# register) carries an index register and a
// constant base, where the EU wants one index register that holds their sum: an
// IADD_INDEX before the instruction computes it. A constant register (kind 14) cannot be
// read by most EU instructions: a CLD loads it first, or the instruction itself becomes
// the load. The index registers and the CLD destinations are numbered from 22400 by the
// program record's counter.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct MIR_INST_EXC;
struct SCM_SHADER_INFO_EXC;

// The next register of the index counter: 22400 + 4n for the counter's nth step, channel 0.
KQG_EXPORT uint32_t scmNextIndexRegNo_exc(SCM_SHADER_INFO_EXC* pInfo);

// Inserts an IADD_INDEX (index register + base, the x# number beside) before every
// indexed operand and points the operand at its result with base 0: 0, or 0x80000002.
KQG_EXPORT int scmPatchCrfIndexedAddress_exc(SCM_SHADER_INFO_EXC* pInfo);
// The IADD_INDEX before the instruction's bundle; the loader field is cleared. The new
// index register, or SCM_NONE when the instruction cannot be had.
KQG_EXPORT uint32_t scmAddCrfBaseOffsetPatch_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, uint32_t indexReg,
                                                 uint32_t base, MIR_INST_EXC** ppLoader, uint32_t xSharp);
// Every IADD_INDEX becomes IADDI and, unless the input patch made it, becomes the loader of
// the first user of its result (found through the definitions of the data flow).
KQG_EXPORT void scmLinkCrfIndexBaseInst_exc(SCM_SHADER_INFO_EXC* pInfo);
// Stores the loader in the user's destination when that is indexed through the loader's
// register, else in the first such source: 1, or 0 when no operand is.
KQG_EXPORT int scmLinkIndexReg_exc(MIR_INST_EXC* pLoader, MIR_INST_EXC* pUser);
// The first use, in the block of the instruction's routine, of a definition the
// instruction's destination channels make; null when none.
KQG_EXPORT MIR_INST_EXC* scmGetFirstDefUsedInBlock_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst,
                                                       uint32_t block);
// Loads every constant operand by CLD: into a new register, into the bypass register of
// the instruction's bundle, or the move of a constant becomes the load itself. 0, or
// 0x80000002.
KQG_EXPORT int scmResolveCSharps_exc(SCM_SHADER_INFO_EXC* pInfo);
// Gives indexed accesses and indexed loads without an execution predicate, and their
// bundle, the live-lanes predicate.
KQG_EXPORT void scmSetIndexingPredicate_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst);
