// Copy propagation of the MIR: an operand that reads the destination of an earlier copy
// (FMOV or MOV) reads the copy's source instead, so that the copy becomes dead. Each block
// is walked against a set of available copies; the global pass seeds each block with the
// copies that reach its entry on every path (a forward data-flow problem over the whole
// program). On the way copied immediates fold into the instructions that have immediate
// forms (sample levels and indices, indexable-temporary addresses, the index and vertex
// registers of input loads and interpolations, where a read beyond the declared inputs
// becomes the predefined zero), an instruction whose predicate is a copied constant is
// deleted or unpredicated, and a self copy is deleted.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct MIR_INST_EXC;
struct SCM_SHADER_INFO_EXC;

// One copied channel: destination and source (a register with its channel, or the
// immediate value), their kinds, the next entries of the source and destination hash
// chains (SCM_NONE at the end), whether it still holds (a removed entry stays in its
// chains until a walk over the chain unlinks it), whether local CSE made the copy, and the
// copy instruction.
typedef struct ACP_EXC {
    uint32_t dst;
    uint32_t src;
    uint32_t dstKind;
    uint32_t srcKind;
    uint32_t nextSrc;
    uint32_t nextDst;
    uint32_t valid;
    uint32_t cse;
    MIR_INST_EXC* inst;
} ACP_EXC;

constexpr uint32_t SCM_ACP_CHAINS = 32;
// A set starts with and grows by this many entries.
constexpr uint32_t SCM_ACP_GROWTH = 32;

// An available-copy set: the heads of the chains by source and by destination register
// (register & 0x1F), and the entries. The program record holds two: the local set of the
// block walks and the global catalogue, whose entry indices are the copy flow's bits.
typedef struct ACP_SET_EXC {
    uint32_t srcHeads[SCM_ACP_CHAINS];
    uint32_t dstHeads[SCM_ACP_CHAINS];
    ACP_EXC* entries;
    uint32_t count;
    uint32_t capacity;
} ACP_SET_EXC;

// The per-block copy vectors of the global pass (BASIC_BLOCK::optimiserVectors): copies
// made in the block and holding at its end, copies it kills, copies holding on entry.
constexpr uint32_t SCM_CP_COPY = 0;
constexpr uint32_t SCM_CP_KILL = 1;
constexpr uint32_t SCM_CP_IN = 2;

// Empties the local (local = 1) or global set with room for 32 entries; with seed = 1 the
// local set takes the copies the block's CPin vector names. 0 or 0x80000002.
KQG_EXPORT int scmInitACPSet(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block, int local, int seed);
// Adds one entry per channel of the copy (an equal valid entry is not added twice). The
// third argument is not read. 0 or 0x80000002.
KQG_EXPORT int scmInsertACP(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pCopy, uint32_t unused, int local, int cseFlag);
// Every valid entry whose destination or source is the register (channel included) of
// the kind is removed, or with collect = 1 has its bit set in the kill vector instead.
KQG_EXPORT void scmRemoveFromACP(SCM_SHADER_INFO_EXC* pInfo, uint32_t reg, uint32_t unused, uint32_t kind,
                                 uint32_t* pKillVector, int collect, int local);
// The index of the valid entry with exactly these values, or SCM_NONE.
KQG_EXPORT uint32_t scmIsExistInACP(SCM_SHADER_INFO_EXC* pInfo, uint32_t dest, uint32_t destKind, uint32_t src,
                                    uint32_t srcKind, uint32_t unused1, uint32_t unused2, int local);
// The first valid entry of the local set that copies into the register of the kind (the
// removed entries met on the way are unlinked), or SCM_NONE.
KQG_EXPORT uint32_t scmCopyValue(SCM_SHADER_INFO_EXC* pInfo, uint32_t reg, uint32_t unused, uint32_t kind);

// Propagates the local set's copies into the instruction's operands: 1 when it changed
// it. *pRemove becomes 1 when the instruction can never run (its predicate is a copied
// constant that is false).
KQG_EXPORT int scmFindACP(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, int* pRemove);
// An input load or interpolation whose constant slot or vertex index (operand `slot`, the
// entry or vertex number itself) lies beyond what the shader declares becomes a move of
// the predefined zero.
KQG_EXPORT void scmPatchOutOfRangeAccess_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, uint32_t slot);
// One walk over one block, seeded with its CPin copies when seed = 1; *pChanged (when
// given) becomes 1 when an instruction changed. 0 or 0x80000002.
KQG_EXPORT int scmLocalCopyPropBasicBlock_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block, int seed,
                                              int* pChanged);
// The catalogue of the program's copies and every live block's COPY and KILL vectors.
// 0 or 0x80000002.
KQG_EXPORT int scmSetInitialCPVec(SCM_SHADER_INFO_EXC* pInfo);
// The whole-program pass: the unseeded walk over every block, then the walk seeded with the
// copies that reach each block (a program of one block needs no flow). *pChanged (when
// given) becomes 1 when an instruction changed. 0 or 0x80000002; the sets, the vectors
// and the flow space are freed in every case.
KQG_EXPORT int scmGlobalCopyProp_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t* pChanged);
// The unseeded walk over every live block of the routine. 0 or 0x80000002.
KQG_EXPORT int scmLocalCopyProp_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine);
// Removes from the local set the copies that the instruction's writes end: those of each
// channel it writes, every copy of a common register after an indexed write, the copies of
// the condition-flag predicates it sets and of the link register a call writes.
KQG_EXPORT void scmRemoveCopiesWrittenBy(SCM_SHADER_INFO_EXC* pInfo, const MIR_INST_EXC* pInst);
// Frees the entries of the local or global set.
KQG_EXPORT void scmFreeACPSet(SCM_SHADER_INFO_EXC* pInfo, int local);
