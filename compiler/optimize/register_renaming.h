// Register renaming: lowering and the earlier passes reuse register numbers freely, so one
// temporary may carry several unrelated values and one four-channel register may hold
// channels that never meet. Every web gets a register of its own, so that later passes and
// the register allocator see independent live ranges. Webs that one instruction writes or
// reads together stay in one four-channel register, each at its old channel: they are
// renamed as a group into a fresh register (general registers), predicates one web at a
// time.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct DEFINITIONS_LIST_EXC;
struct MIR_INST_EXC;
struct SCM_SHADER_INFO_EXC;
struct USES_LIST_EXC;

// The first fresh number of each kind: general-register groups 0xE000 + 4n, predicates
// 0x2500 + n. Numbers from these on are never renamed again.
constexpr uint32_t SCM_RENAMED_GENERAL_FIRST = 0xE000;
constexpr uint32_t SCM_RENAMED_PREDICATE_FIRST = 0x2500;

// Renames the webs of the general registers, then those of the predicates. 0, or the
// negative status of building a class's webs (nothing of that class is renamed then). The
// general class's tables stay built with the new registers; the predicate class's are
// freed and it stays the selected class.
KQG_EXPORT int scmRegisterRenaming_exc(SCM_SHADER_INFO_EXC* pInfo);
// Renames the group of the web of the active class into one fresh register (a predicate
// web alone); a group that cannot keep its channels together is left as it is.
KQG_EXPORT void scmRenameWeb_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t web);
// Extends the group (four slots x, y, z, w: a web and the definition that brought it in,
// SCM_NONE when empty) from the definition in `slot`: the channels its instruction writes
// (unless it is `pWorking`) and the channels its readers read together with it. The lowest
// slot it newly filled below `slot`, so that the caller resumes there, or -1.
KQG_EXPORT int scmFindWebOnSameRange_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t* pSlotWebs, uint32_t* pSlotDefs,
                                         DEFINITIONS_LIST_EXC* pDefs, USES_LIST_EXC* pUses, uint32_t slot,
                                         MIR_INST_EXC* pWorking);
// The next fresh number: a general register's group base with the register's channel, or
// a predicate.
KQG_EXPORT uint32_t scmGetRenameRegNo_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t reg, int predicate);
// 1 when the instruction, or one of the definitions of the webs it writes from its own on,
// is predicated; else 0.
KQG_EXPORT int scmCheckAbortRenaming_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst);
