// The scalar combination of HIR (the pass itself, scmScalarCombination_exc, is declared with
// the other HIR passes): in t = v op s1 / r = t op s2, with op an addition, a
// multiplication, an integer addition, or, or and, and s1 and s2 one lane each, the
// operands v and s2 trade places, so that t = s2 op s1 is computed in one lane and
// r = t.k op v alone works on the vector.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct INSTR_DESCRIPTOR;
struct SCM_SHADER_INFO_EXC;

// The instructions of one block. 0, or 0x80000002 when splitting a definition failed.
KQG_EXPORT int scmScalarCombinationBasicBlock_exc(SCM_SHADER_INFO_EXC* pInfo, unsigned routine, unsigned block);

// How many distinct components source `source` reads under destination 0's write mask.
KQG_EXPORT uint32_t scmFindSwizzleCount(SCM_SHADER_INFO_EXC* pInfo, const INSTR_DESCRIPTOR* pInst,
                                        unsigned source);

// Looks for the definition t = v op s1 in the block of what source `top` of pInst reads
// (laneCount components of it); when pInst's other source and s1 read one component each,
// the two operands to exchange, v and pInst's other source, get SCM_SRC_EXCHANGE_TAG, the
// definition is narrowed to the components pInst reads (a copy inserted before it writes
// the others) and *ppFirst and *ppSecond name the definition and pInst. 1 when found, 0
// when not (nothing changed), 0x80000002 when the narrowing split failed.
KQG_EXPORT int scmCheckTransformationSafe(SCM_SHADER_INFO_EXC* pInfo, unsigned routine, unsigned block,
                                          INSTR_DESCRIPTOR* pInst, unsigned laneCount, int top,
                                          INSTR_DESCRIPTOR** ppFirst, INSTR_DESCRIPTOR** ppSecond);

// Exchanges the tagged operands of first (the definition) and second (pInst, its reader)
// when the exchange test agrees: the definition then computes one lane, which pInst reads
// in every channel. 1 when combined, 0 when not; the tags are cleared either way.
KQG_EXPORT int scmScalarCombineInst(SCM_SHADER_INFO_EXC* pInfo, unsigned routine, unsigned block,
                                    INSTR_DESCRIPTOR* pInst, INSTR_DESCRIPTOR* pFirst, INSTR_DESCRIPTOR* pSecond);

// Moves the definitions of pInst's temporary sources (source `source`, or all of them when
// it is -1) that lie strictly between pLower and pUpper to right before pInst, each after
// the definitions of its own sources, where nothing the move passes reads or writes what
// it reads or writes. 0, or 0x80000002 when an instruction cannot be linked in.
KQG_EXPORT int scmReOrderHirForScalarOPT_exc(SCM_SHADER_INFO_EXC* pInfo, unsigned routine, unsigned block,
                                             INSTR_DESCRIPTOR* pLower, INSTR_DESCRIPTOR* pUpper,
                                             INSTR_DESCRIPTOR* pInst, unsigned source);
