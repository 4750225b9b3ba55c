// Compare-select patterns: lowering writes comparisons and selects as scalar compares
// followed by SEL or AND. The pass rewrites, in every block:
//   - a compare of a sum against zero into a compare of the two addends (x = a + b, so
//     x CMP 0 is a CMP -b), the sum going when the compare was its only reader;
//   - a compare whose result a 0/1 SEL turns into a value that only a branch tests
//     against 0: the compare writes that value itself (its kind negated when the SEL
//     gives 1 on false);
//   - with static combining, a compare masked by an AND with a constant: the compare is
//     bound to a SEL of the constant or 0, which reads its result through the forwarding
//     register;
//   - a select of two selects on one condition, p ? (c ? a : k) : (c ? b : k), into
//     p ? a : b followed by c ? that : k.
// It works on the general class's webs, rebuilt after each rewrite and released at its
// end. A rewrite that moves a read keeps the values read: nothing between the two places
// writes them.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct BASIC_BLOCK;
struct SCM_SHADER_INFO_EXC;

// 0, or the failure of building the webs.
KQG_EXPORT int scmCmpSel_exc(SCM_SHADER_INFO_EXC* pInfo);
KQG_EXPORT void scmCmpSelCase1_exc(SCM_SHADER_INFO_EXC* pInfo, BASIC_BLOCK* pBlock, uint32_t routine);
// 0, or the failure of building the webs.
KQG_EXPORT int scmCmpSelCase2_exc(SCM_SHADER_INFO_EXC* pInfo, BASIC_BLOCK* pBlock, uint32_t routine);
KQG_EXPORT void scmCmpSelCase3_exc(SCM_SHADER_INFO_EXC* pInfo, BASIC_BLOCK* pBlock, uint32_t routine);
KQG_EXPORT void scmCmpSelCase4_exc(SCM_SHADER_INFO_EXC* pInfo, BASIC_BLOCK* pBlock, uint32_t routine);
