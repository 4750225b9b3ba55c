// Instruction replication: lowering emits one scalar instruction per destination channel;
// the execution unit runs one instruction over up to four consecutive channels of a
// register (its replication count), so runs of scalar instructions that differ only in the
// channel they step through fold into one.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct MIR_DST_REG;
struct MIR_SRC_REG;
struct SCM_SHADER_INFO_EXC;

// Folds the runs of every live block of the routine from block 2 on. Always 0.
KQG_EXPORT int scmReplicateInstruction_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine);
// True when b can be the destination of repetition r + 1 of an instruction whose
// destination is a: the same kind, result modifier, shift and type, and a's register
// advanced by r + 1 channels.
KQG_EXPORT int scmReplicateDestination_exc(const MIR_DST_REG* pA, const MIR_DST_REG* pB, uint32_t r);
// True when b can be repetition r + 1 of source a; *pNoRepeat is the working no-repeat
// flag of the source, set when every repetition reads a's value, cleared when they step.
KQG_EXPORT int scmReplicateSource_exc(const MIR_SRC_REG* pA, const MIR_SRC_REG* pB, uint32_t* pNoRepeat, uint32_t r);
// True when the source reads a channel that repetitions 0 .. r of the destination write.
KQG_EXPORT int scmReplicationRAW_exc(const MIR_DST_REG* pDst, const MIR_SRC_REG* pSrc, uint32_t r);

// The unrolling of replication, for webs whose definitions and uses disagree on it (no
// pipeline step calls these).
struct MIR_INST_EXC;
struct WEBS_LIST_EXC;
struct DEFINITIONS_LIST_EXC;
struct USES_LIST_EXC;

// Rebuilds the general class's webs and unrolls every web whose definitions and uses
// disagree on replication. 0, the web builder's failure, or 0x80000002.
KQG_EXPORT int scmUnrollPartReplicateInstruction_exc(SCM_SHADER_INFO_EXC* pInfo);
// 1 when the web's definitions or uses read or write it with another replication count
// than its first definition; 0 when they agree or the web holds a load, sample, memory
// operation or input that keeps its count.
KQG_EXPORT int scmPartReplication_exc(WEBS_LIST_EXC* pWebs, DEFINITIONS_LIST_EXC* pDefs, USES_LIST_EXC* pUses,
                                      uint32_t web);
// Unrolls the instructions that define or use the web. 0 or 0x80000002.
KQG_EXPORT int scmUnrollReplicationWeb_exc(SCM_SHADER_INFO_EXC* pInfo, WEBS_LIST_EXC* pWebs,
                                           DEFINITIONS_LIST_EXC* pDefs, USES_LIST_EXC* pUses, uint32_t web);
// The instruction with count r becomes r + 1 scalar instructions marked never to
// replicate again, each on its own channel. 0, or 0x80000002 with nothing changed.
KQG_EXPORT int scmUnrollReplicatedInst_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst);
// Marks in the square bit matrix (one row per web, words per row = webs / 32 rounded up)
// every pair of webs that one replicated instruction of routine 0 touches in one
// repetition.
KQG_EXPORT void scmBuildReplicationConnection_exc(SCM_SHADER_INFO_EXC* pInfo, WEBS_LIST_EXC* pWebs,
                                                  DEFINITIONS_LIST_EXC* pDefs, USES_LIST_EXC* pUses,
                                                  uint32_t* pMatrix);
// Sets bit b of row a and bit a of row b.
KQG_EXPORT void MarkConnection_exc(uint32_t* pMatrix, uint32_t a, uint32_t b, uint32_t wordsPerRow);
