// Renaming of webs: the value of a single-definition temporary moves to a fresh register
// by renaming its definition and every read of it. Replication preparation uses it to make
// the sources of a run of like scalar instructions step through the channels of one
// register.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct MIR_INST_EXC;
struct SCM_SHADER_INFO_EXC;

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
