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

// ---- spilling by operand position, with borrowed registers ----------------------------------
// The second spill strategy: colours are limited to 252, and a spilled web travels through
// temporary 252 + its position among the spilled operands of the instructions that access
// it. A web whose temporary would lie past the register file borrows a register of the
// accessing bundle's choice, saved in one of the 20 save slots and restored afterwards.

// The colour limit of the strategy and its save slots per bundle.
constexpr uint32_t SCM_SPILL_TEMPORARY_BASE = 252;
constexpr uint32_t SCM_SPILL_SAVE_SLOTS = 20;

// One borrowed register of a bundle: its save slot (-1 free), the register, the node that
// borrowed it (-1 free).
typedef struct SPILL_USED_INFO {
    int32_t dispSlot;
    int32_t borrowColour;
    uint32_t usedNode;
} SPILL_USED_INFO;

// The borrowed registers of one bundle (named by its first member); one list per spill run.
typedef struct SPILL_DISP_INFO {
    int32_t dispSeq;  // 0 for the first record, then previous + 1
    MIR_INST_EXC* dispInst;
    SPILL_USED_INFO used[SCM_SPILL_SAVE_SLOTS];
    struct SPILL_DISP_INFO* nextDisp;
} SPILL_DISP_INFO;

// Moves every web without a colour below 252 to temporary memory. 0; 0x80000002 when a save
// record or an instruction cannot be allocated (the records are freed); 0x80000003 when a
// web cannot be moved (an indexable array, an I/O register, a pseudo-definition, an access
// for which no register or save slot is free).
KQG_EXPORT int scmCrfRegisterSpill_exc(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring);
// Marks spilled every node without a colour below 252 (a group member its whole group) and
// gives it its temporary colour: 252 + position, a group member 252 + lane when its group's
// largest position is 0 and 256 + lane (borrowed) otherwise. The nodes join the coloured set.
KQG_EXPORT void scmSetSpillNodeColor_exc(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring);
// The largest number of spilled operand registers (a group counting its members) that
// precede the web's own in an instruction or bundle that accesses it.
KQG_EXPORT uint32_t scmFindSpillPosition_exc(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring,
                                             uint32_t web);
// The bundle's record (made and appended to *ppList when it has none) and in
// *pReg the register node n borrows there, SCM_NONE when none is free. 0, or 0x80000002 when
// the record cannot be allocated.
KQG_EXPORT int scmFindColorForBorrow_exc(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring,
                                         SPILL_DISP_INFO** ppList, MIR_INST_EXC* pInst, uint32_t n,
                                         SPILL_DISP_INFO** ppRecord, uint32_t* pReg);
// The register node n borrows for the bundle of the record: the one it holds there, else the
// lowest (a quad base for a group member) that no operand of the bundle names; SCM_NONE.
KQG_EXPORT uint32_t scmFindColorInCombineInstrs_exc(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring,
                                                    const SPILL_DISP_INFO* pRecord, uint32_t n);
// Whether registers r to r + size - 1 meet the register operand (kind, reg) of the
// instruction in repeat lane i.
KQG_EXPORT int scmIsColorCollisionWithOperand_exc(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring,
                                                  const SPILL_DISP_INFO* pRecord, MIR_INST_EXC* pInst,
                                                  uint32_t kind, uint32_t reg, int isUse, uint32_t i, uint32_t r,
                                                  uint32_t size);
// The save slot of node n in the record: the one it holds, else the lowest free run of
// size slots (aligned for a group member); -1 when none.
KQG_EXPORT int32_t scmFindSpillDispForBorrow_exc(const SPILL_DISP_INFO* pRecord, uint32_t n, uint32_t size);
// Whether any of the slots d to d + size - 1 is recorded in the record.
KQG_EXPORT int scmIsSpillDispCollisionInCombineInstrs_exc(const SPILL_DISP_INFO* pRecord, int32_t d, uint32_t size);
// Whether the entry's slot lies in d to d + size - 1.
KQG_EXPORT int scmIsDispCollisionWithOperand_exc(const SPILL_USED_INFO* pEntry, int32_t d, uint32_t size);
// Records the borrowed register and save slot of node n in the first free entry; 0, or -1
// when the record is full.
KQG_EXPORT int scmUpdateSpillUsedInfo_exc(SPILL_DISP_INFO* pRecord, uint32_t n, int32_t colour, int32_t slot);
// The entry of node n in the record, -1 when it has none.
KQG_EXPORT int32_t scmFoundSpillUsedInfo_exc(const SPILL_DISP_INFO* pRecord, uint32_t n);
// Frees the records of one spill run.
KQG_EXPORT void scmFreeSpillDispInfoMemory_exc(SCM_SHADER_INFO_EXC* pInfo, SPILL_DISP_INFO* pList);

// ---- predicates kept in CRF bits --------------------------------------------------------------
// A SHRI before the instruction that moves bits of the CRF register into the predicate.
KQG_EXPORT int scmCRF32PredRegisterLoad_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, uint32_t pred,
                                            uint32_t crfReg);
// The instruction writes the CRF temporary instead; an ANDI clears the bit of the CRF
// register and an OR merges the shifted temporary into it, both after the instruction.
KQG_EXPORT int scmCRF32PredRegisterStore_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, uint32_t temp,
                                             uint32_t crfReg, uint32_t bit);
// The source lanes that source k supplies to the destination lanes the instruction writes.
KQG_EXPORT uint32_t GetUsageMask_exc(SCM_SHADER_INFO_EXC* pInfo, const MIR_INST_EXC* pInst, uint32_t k);
