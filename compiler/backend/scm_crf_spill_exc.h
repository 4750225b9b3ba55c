// Spill code of the general register file (CRF): when the colouring fails or needs more
// registers than the shader's budget, every web without a colour below the limit L moves
// to temporary memory. Each definition is followed by an ITMS of the value into the web's
// slot, each reading instruction is preceded by an ITML reload; the value travels through
// one of the four spill temporaries L to L + 3, or through a low register borrowed for the
// access and saved and restored around it. Rewritten operands name fixed hardware
// registers (SCM_KIND_HARDWARE) and keep their former register in their saved field.
#pragma once

#include <cstdint>

#include "compiler/ir/coloring_info.h"
#include "platform/export.h"

struct MIR_INST_EXC;
struct SCM_SHADER_INFO_EXC;

// Temporary-memory slots of spilled webs start here; the slots below save borrowed registers.
constexpr uint32_t SCM_CRF_FIRST_SPILL_SLOT = 20;
// The immediate of the spacer NOP around a spill store.
constexpr uint32_t SCM_SPILL_SPACER_IMMEDIATE = 6;

// Hardware registers an instruction (or its bundle) touches: 256 bits.
typedef struct CRF_ACCESS_SET_EXC {
    uint64_t words[4];
} CRF_ACCESS_SET_EXC;

// Moves every web without a colour below the limit to temporary memory, group members
// first. 0; 0x80000002 when the MIR pool runs out (the instruction the failed access served
// stays untouched); 0x80000003 when a web cannot be moved (no spill register for an
// access, an indexable array, an I/O register, a read the rewriting cannot reach).
KQG_EXPORT int scmNewCrfRegisterSpill_exc(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring, uint32_t limit);
// Marks spilled every node whose colour, as unsigned, is at least the limit; a group member
// marks its whole group.
KQG_EXPORT void scmNewSetSpillNodeColor_exc(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring, uint32_t limit);
// Rewrites the definitions and uses of node n's web; the status as above.
KQG_EXPORT int scmDoSpill_exc(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring, uint32_t n, uint32_t limit);
// The spill register for the access of reg by the instruction (its bundle scanned whole):
// the register an operand already rewritten for reg holds it in, else a free one at the
// lane (a quad base for a group member accessed by a repeated instruction), SCM_NONE when
// none is free. Returns the save slot of a borrowed register, -1 when nothing is borrowed.
KQG_EXPORT int32_t scmGetSpillColorAndBorrowPosition_exc(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring,
                                                         MIR_INST_EXC* pInst, uint32_t reg, uint32_t limit,
                                                         int isGroup, uint32_t lane, uint32_t* pSpillReg);
// Adds the instruction's CRF operands below limit + 4 to the access set, counting them in
// *pCounter; a type-0 operand naming reg sets *pBorrowSlot to its position. 1 when an
// operand already rewritten for reg carries a spill register (written to *pSpillReg, with
// *pBorrowSlot its position when that register is a borrowed one), else 0.
KQG_EXPORT int scmMarkUsedColorAndFindSpillPos_exc(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring,
                                                   MIR_INST_EXC* pInst, uint32_t limit, uint32_t reg,
                                                   CRF_ACCESS_SET_EXC* pAccess, uint32_t* pSpillReg,
                                                   uint32_t* pCounter, int32_t* pBorrowSlot);
// The group number of the web that source k reads (through its saved register when it was
// rewritten), -1 when that web is no group member.
KQG_EXPORT int32_t scmGetSrcRangeNum(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring, MIR_INST_EXC* pInst,
                                     uint32_t k);

// Spill instructions, inserted through the block-keeping insertion (before or after the
// whole bundle), taking the served instruction's routine and block and pushed on the
// program's spill list. Each takes a free instruction, or gets one from the pool (0x80000002
// when it has none).
// ITML of the current slot into reg before `before`.
KQG_EXPORT int scmInsertLoadInst_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pBefore, MIR_INST_EXC* pFree,
                                     uint32_t reg);
// ITML of the slot into reg after *ppAt, which becomes the load.
KQG_EXPORT int scmInsertITML_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC** ppAt, MIR_INST_EXC* pFree, uint32_t reg,
                                 uint32_t slot);
// ITMS of reg into the slot before `at`.
KQG_EXPORT int scmInsertITMS_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pAt, MIR_INST_EXC* pFree, uint32_t reg,
                                 uint32_t slot);
// ITMS of reg into the current slot after *ppAfter, then a spacer NOP after it; *ppAfter
// becomes the NOP. The store waits for a long-latency result of defInst and takes its
// predicate. pFree holds two instructions or nulls.
KQG_EXPORT int scmInsertStoreInst_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC** ppAfter, MIR_INST_EXC* const pFree[2],
                                      MIR_INST_EXC* pDefInst, uint32_t reg);
