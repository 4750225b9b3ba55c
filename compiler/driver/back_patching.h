// The last rewrite of MIR by rule after register allocation, once hardware registers and
// the sizes of the memory areas are known: addresses left in instruction lists are
// rebased, CHK_IDX barriers separate indexed writes from later accesses that may alias
// them, some instructions run under the live-lanes predicate, copies that allocation made
// pointless go, modifiers and bypass operands fold into combined groups, pair candidates
// become pairs, some branches change form and FMADs that would read three general
// registers split. NOPs it makes stay for the encoder to drop.
#pragma once

#include "platform/export.h"

struct SCM_SHADER_INFO_EXC;

KQG_EXPORT void scmPerformBackPatching_exc(SCM_SHADER_INFO_EXC* pInfo);
