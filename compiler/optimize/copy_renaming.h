// Copy elimination by renaming: the value of a single-definition temporary moves to
// another register by renaming its definition and every read of it. The texture-coordinate
// rotation removes the copies between shader registers and compiler temporaries that
// lowering leaves (a texture coordinate copied before a sample) by renaming the copied
// value into the copy's destination; replication preparation renames the sources of a run
// of like scalar instructions so that they step through the channels of one register.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct BASIC_BLOCK;
struct MIR_INST_EXC;
struct SCM_SHADER_INFO_EXC;

// Renames into each FMOV's destination the value it copies, when the copy goes from a
// shader register to a compiler temporary or back, the value is made once, before the copy
// in its block, and read only there, and nothing between its definition and the copy reads
// the destination; then deletes every copy of a register onto itself. 0, or the negative
// status of building the webs (the program is then unchanged).
KQG_EXPORT int scmTexcordRotate_exc(SCM_SHADER_INFO_EXC* pInfo);
// 1 when nothing between the producer and the copy (both in one block) is replicated, flow,
// or writes the copy's destination, and every instruction there that reads it had its
// value renamed away (scmTryRename_exc); else 0.
KQG_EXPORT int scmTryRenameOrReOrderFMov_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pCopy,
                                             MIR_INST_EXC* pProducer, BASIC_BLOCK* pBlock, uint32_t routine);
// 1 when the web of the register that the instruction reads is a private temporary of one
// block (one unpredicated, unreplicated definition, every read named and after it) and was
// renamed to a fresh register.
KQG_EXPORT int scmTryRename_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, uint32_t reg);
// A group of copies into channels x to y, z or w of one compiler temporary, each of a value
// an earlier copy in the block already put into consecutive channels of another temporary,
// all read by one replicated instruction: that instruction reads the earlier registers and
// the group becomes self-copies.
KQG_EXPORT void scmTryShareFMov_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pCopy);
// 0 when an instruction after the copy in the block writes its destination (other than the
// same copy again) and a later one reads its source; else 1.
KQG_EXPORT int scmAllUsageCanBeReplace_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t web, BASIC_BLOCK* pBlock,
                                           MIR_INST_EXC* pCopy);

// Renames, for each general-register source of I, the webs that feed it in I and in the n
// instructions after it into channels 0 to n of one fresh register, when every one of them
// is a private temporary (scmUsedAsTmp_exc) and they are not in place already. The
// general class's webs must be built; they are stale afterwards. The number of sources
// examined.
KQG_EXPORT uint32_t scmFixSrcForReplication_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, uint32_t count);
// 1 when the web of the definition, which reaches the usage, may be renamed for position
// `position` of a run: its only definition and every read of it lie in the usage's block,
// the definition writes that one channel, unpredicated, and every read names the register
// (a replicated reader at the lane of the position is recorded in slots[position]).
KQG_EXPORT int scmUsedAsTmp_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t def, uint32_t usage, uint32_t position,
                                MIR_INST_EXC** slots);
// The web's single definition writes the register instead (a wider or replicated writer
// keeps its destination and is followed by a copy into it), and every read of the old
// register by the web's usages reads the new one. SCM_NONE does nothing; so does a copy
// the pool cannot supply.
KQG_EXPORT void scmSimpleRenameWeb_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t web, uint32_t reg);
