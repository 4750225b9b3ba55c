// Predicate merging: the hardware instruction takes one predicate, so an instruction that
// carries two or three predicate slots gets one combined predicate register, computed by
// inserted AND/OR instructions, in its active-predicate fields (slot 3: register, merged
// flag, negate). A small cache per block lets consecutive instructions with the same
// combination share one combined register. In recursive routines the if-conversion
// predicates live across a recursive call ride along in the call's spill, since the callee
// would overwrite them.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct MIR_INST_EXC;
struct MIR_PREDICATE;
struct SCM_SHADER_INFO_EXC;

// Combinations the cache holds; it is cleared at every block.
constexpr uint32_t SCM_PRED_CACHE_ENTRIES = 8;

typedef struct PRED_CACHE_ENTRY_EXC {
    uint32_t valid;
    uint32_t combinedReg;
    uint32_t combinedNegate;
    uint32_t slotMask;      // bit j: predicate slot j takes part
    uint32_t negate[3];     // per slot
    uint32_t reg[3];        // per slot
} PRED_CACHE_ENTRY_EXC;

typedef struct PRED_CACHE_EXC {
    uint32_t nextSlot;  // written next, used cyclically
    PRED_CACHE_ENTRY_EXC entries[SCM_PRED_CACHE_ENTRIES];
} PRED_CACHE_EXC;

KQG_EXPORT void scmClearPredCache_exc(PRED_CACHE_EXC* pCache);
// Invalidates every valid entry that uses the register in one of its masked slots.
KQG_EXPORT void scmInvalidatePredCache_exc(PRED_CACHE_EXC* pCache, uint32_t reg);
// The first valid entry whose mask equals `mask` and whose masked slots match the
// instruction's predicates in register and negation; -1 when none.
KQG_EXPORT int scmReadPredCache_exc(const PRED_CACHE_EXC* pCache, uint32_t mask, const MIR_PREDICATE* pPredicates);
KQG_EXPORT void scmWritePredCache_exc(PRED_CACHE_EXC* pCache, uint32_t negate, uint32_t reg, uint32_t mask,
                                      const MIR_PREDICATE* pPredicates);
// The opcode that combines predicates a and b: OR with a negated result when both are
// negated, else AND with a plain result.
KQG_EXPORT uint32_t scmCombinePredOp_exc(uint32_t* pNegate, uint32_t aNegated, uint32_t bNegated);

// Merges the predicates of every instruction of the routine's blocks. 0, or 0x80000002
// when the cache or an inserted instruction cannot be had (the instruction in hand is then
// left without a merged predicate).
KQG_EXPORT int scmMergePredicates_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine);
// Writes every instruction's active predicate back into its first present slot and
// clears the merged flags; clears every routine's visit word and block visited mark.
KQG_EXPORT void scmClearMIRPred_exc(SCM_SHADER_INFO_EXC* pInfo);

// The pack position an inserted OR carries in its immediate-form value (immValue); the
// unpacking AND carries the position with this bit.
constexpr uint32_t SCM_PRED_UNPACK = 0x20;
// The predicate register the unpacking AND reads as its first operand.
constexpr uint32_t SCM_PRED_UNPACK_SOURCE = 0x1201;

// Saves every if-conversion predicate live across a call to a recursive callee in a
// recursive routine, with the routine's running save index. 0, or 0x80000002 when an
// instruction cannot be inserted.
KQG_EXPORT int scmSavePredicateForRecursive_exc(SCM_SHADER_INFO_EXC* pInfo);
// Saves predicate register `reg` in the call's spill (the nearest ITMS before the call,
// the nearest ITML after it, both within the routine) and restores it after: index 0 widens
// both by one channel and moves the predicate in and out of it; a higher index packs it
// into that channel at position `index`. A call without such a spill is left alone. 0, or
// 0x80000002 when an instruction cannot be inserted.
KQG_EXPORT int scmSaveRestoreAroundCall(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, MIR_INST_EXC* pCall,
                                        uint32_t reg, uint32_t index);
