// Operand-type checks of the combos of a candidate combine group.
//
// An ALU combo runs two or three instructions through fixed slots (an entry slot PREALU,
// BYPMOV or BYPBIT, then ALU, FMT, POST and BR). Each slot reads and writes only some
// register types and hands its result to the next slot through SFWD; the POST and BR
// slots share the register-file read ports. One check per static sequence number tests a
// combo against these limits, in two tables: decodeSourceTypeCheck on target 17 and
// decodeSourceTypeCheck_E2 on every other target.
//
// A check answers 1 when the combo is acceptable, else 0. It may repair a member on the
// way, on the scratch copies of the candidate: exchange its sources 0 and 1, or turn a
// register read into a forwarded read. Every repair is ORed into the member's word of the
// attempt's srcOperation (SCM_SOURCE_OPERATION_*), so that building the group for real
// replays it; the caller clears the four words before the first combo. A repair made
// before a later test fails stays on the scratch member and stays recorded. A null
// attempt record only loses the recording. A POST member's sources are exchanged only when
// it computes the same afterwards (the commutative operations, and the compares, whose
// condition the replay mirrors; never with a shifted source 0): a combo that needs any
// other exchange fails.
#pragma once

#include <cstdint>

#include "compiler/backend/scm_instruction_combine_exc.h"
#include "platform/export.h"

// srcOperation codes the checks record: sources 0 and 1 exchanged, source 0 or source 1
// now read through SFWD.
constexpr int32_t SCM_SOURCE_OPERATION_SWAP_01 = 0x01;
constexpr int32_t SCM_SOURCE_OPERATION_SFWD_0 = 0x08;
constexpr int32_t SCM_SOURCE_OPERATION_SFWD_1 = 0x10;

// The check of one combo (the group's combo number `combo`): 1 acceptable, 0 not. The
// shader record is not read.
typedef int SCM_SOURCE_TYPE_CHECK(SCM_SHADER_INFO_EXC* pInfo, COMBINE_INFO_EXC_tag* pCombine,
                                  COMBINE_CREATE_PARAM_tag* pParam, uint32_t combo);

// One row of a check table: the static sequence number (the row's index) and its check,
// null in row 0 (no valid sequence), which lets the combo pass.
typedef struct SOURCE_TYPE_CHECK_ROW_EXC {
    uint32_t sequence;
    SCM_SOURCE_TYPE_CHECK* check;
} SOURCE_TYPE_CHECK_ROW_EXC;

constexpr uint32_t SCM_SOURCE_TYPE_CHECK_ROWS = 36;

// Target 17.
KQG_EXPORT extern const SOURCE_TYPE_CHECK_ROW_EXC decodeSourceTypeCheck[SCM_SOURCE_TYPE_CHECK_ROWS];
// Every other target.
KQG_EXPORT extern const SOURCE_TYPE_CHECK_ROW_EXC decodeSourceTypeCheck_E2[SCM_SOURCE_TYPE_CHECK_ROWS];

// The entry test of a BYPBIT member: source 0 CC, R, PDC or IFWD; destination P, R, IFWD,
// OPB or SFWD. The same on every target.
KQG_EXPORT int scmSourceTypeCheckBypbit_exc(MIR_INST_EXC* pInst);
KQG_EXPORT int scmSourceTypeCheckBypbit_E2_exc(MIR_INST_EXC* pInst);

// The row checks, by sequence name. A sequence with FMT where another has ALU between the
// same neighbours (PrealuFmt, BypmovFmtPost, FmtBr, ...) is the other's check; Special
// always answers 0.
KQG_EXPORT SCM_SOURCE_TYPE_CHECK scmSourceTypeCheckPrealuAlu_exc;
KQG_EXPORT SCM_SOURCE_TYPE_CHECK scmSourceTypeCheckPrealuAluFmt_exc;
KQG_EXPORT SCM_SOURCE_TYPE_CHECK scmSourceTypeCheckPrealuAluPost_exc;
KQG_EXPORT SCM_SOURCE_TYPE_CHECK scmSourceTypeCheckPrealuAluBr_exc;
KQG_EXPORT SCM_SOURCE_TYPE_CHECK scmSourceTypeCheckPrealuFmt_exc;
KQG_EXPORT SCM_SOURCE_TYPE_CHECK scmSourceTypeCheckPrealuFmtPost_exc;
KQG_EXPORT SCM_SOURCE_TYPE_CHECK scmSourceTypeCheckPrealuFmtBr_exc;
KQG_EXPORT SCM_SOURCE_TYPE_CHECK scmSourceTypeCheckPrealuPost_exc;
KQG_EXPORT SCM_SOURCE_TYPE_CHECK scmSourceTypeCheckPrealuPostBr_exc;
KQG_EXPORT SCM_SOURCE_TYPE_CHECK scmSourceTypeCheckPrealuBr_exc;
KQG_EXPORT SCM_SOURCE_TYPE_CHECK scmSourceTypeCheckBypmovAlu_exc;
KQG_EXPORT SCM_SOURCE_TYPE_CHECK scmSourceTypeCheckBypmovAluFmt_exc;
KQG_EXPORT SCM_SOURCE_TYPE_CHECK scmSourceTypeCheckBypmovAluPost_exc;
KQG_EXPORT SCM_SOURCE_TYPE_CHECK scmSourceTypeCheckBypmovAluBr_exc;
KQG_EXPORT SCM_SOURCE_TYPE_CHECK scmSourceTypeCheckBypmovFmt_exc;
KQG_EXPORT SCM_SOURCE_TYPE_CHECK scmSourceTypeCheckBypmovFmtPost_exc;
KQG_EXPORT SCM_SOURCE_TYPE_CHECK scmSourceTypeCheckBypmovFmtBr_exc;
KQG_EXPORT SCM_SOURCE_TYPE_CHECK scmSourceTypeCheckBypmovPost_exc;
KQG_EXPORT SCM_SOURCE_TYPE_CHECK scmSourceTypeCheckBypmovPostBr_exc;
KQG_EXPORT SCM_SOURCE_TYPE_CHECK scmSourceTypeCheckBypmovBr_exc;
KQG_EXPORT SCM_SOURCE_TYPE_CHECK scmSourceTypeCheckAluFmt_exc;
KQG_EXPORT SCM_SOURCE_TYPE_CHECK scmSourceTypeCheckAluFmtPost_exc;
KQG_EXPORT SCM_SOURCE_TYPE_CHECK scmSourceTypeCheckAluFmtBr_exc;
KQG_EXPORT SCM_SOURCE_TYPE_CHECK scmSourceTypeCheckAluPost_exc;
KQG_EXPORT SCM_SOURCE_TYPE_CHECK scmSourceTypeCheckAluPostBr_exc;
KQG_EXPORT SCM_SOURCE_TYPE_CHECK scmSourceTypeCheckAluBr_exc;
KQG_EXPORT SCM_SOURCE_TYPE_CHECK scmSourceTypeCheckFmtPost_exc;
KQG_EXPORT SCM_SOURCE_TYPE_CHECK scmSourceTypeCheckFmtPostBr_exc;
KQG_EXPORT SCM_SOURCE_TYPE_CHECK scmSourceTypeCheckFmtBr_exc;
KQG_EXPORT SCM_SOURCE_TYPE_CHECK scmSourceTypeCheckPostBr_exc;
KQG_EXPORT SCM_SOURCE_TYPE_CHECK scmSourceTypeCheckBypbitPost_exc;
KQG_EXPORT SCM_SOURCE_TYPE_CHECK scmSourceTypeCheckBypbitPostBr_exc;
KQG_EXPORT SCM_SOURCE_TYPE_CHECK scmSourceTypeCheckBypbitBr_exc;
KQG_EXPORT SCM_SOURCE_TYPE_CHECK scmSourceTypeCheckSingleInst_exc;
KQG_EXPORT SCM_SOURCE_TYPE_CHECK scmSourceTypeCheckSpecial_exc;

// The same on the other targets.
KQG_EXPORT SCM_SOURCE_TYPE_CHECK scmSourceTypeCheckPrealuAlu_E2_exc;
KQG_EXPORT SCM_SOURCE_TYPE_CHECK scmSourceTypeCheckPrealuAluFmt_E2_exc;
KQG_EXPORT SCM_SOURCE_TYPE_CHECK scmSourceTypeCheckPrealuAluPost_E2_exc;
KQG_EXPORT SCM_SOURCE_TYPE_CHECK scmSourceTypeCheckPrealuAluBr_E2_exc;
KQG_EXPORT SCM_SOURCE_TYPE_CHECK scmSourceTypeCheckPrealuFmt_E2_exc;
KQG_EXPORT SCM_SOURCE_TYPE_CHECK scmSourceTypeCheckPrealuFmtPost_E2_exc;
KQG_EXPORT SCM_SOURCE_TYPE_CHECK scmSourceTypeCheckPrealuFmtBr_E2_exc;
KQG_EXPORT SCM_SOURCE_TYPE_CHECK scmSourceTypeCheckPrealuPost_E2_exc;
KQG_EXPORT SCM_SOURCE_TYPE_CHECK scmSourceTypeCheckPrealuPostBr_E2_exc;
KQG_EXPORT SCM_SOURCE_TYPE_CHECK scmSourceTypeCheckPrealuBr_E2_exc;
KQG_EXPORT SCM_SOURCE_TYPE_CHECK scmSourceTypeCheckBypmovAlu_E2_exc;
KQG_EXPORT SCM_SOURCE_TYPE_CHECK scmSourceTypeCheckBypmovAluFmt_E2_exc;
KQG_EXPORT SCM_SOURCE_TYPE_CHECK scmSourceTypeCheckBypmovAluPost_E2_exc;
KQG_EXPORT SCM_SOURCE_TYPE_CHECK scmSourceTypeCheckBypmovAluBr_E2_exc;
KQG_EXPORT SCM_SOURCE_TYPE_CHECK scmSourceTypeCheckBypmovFmt_E2_exc;
KQG_EXPORT SCM_SOURCE_TYPE_CHECK scmSourceTypeCheckBypmovFmtPost_E2_exc;
KQG_EXPORT SCM_SOURCE_TYPE_CHECK scmSourceTypeCheckBypmovFmtBr_E2_exc;
KQG_EXPORT SCM_SOURCE_TYPE_CHECK scmSourceTypeCheckBypmovPost_E2_exc;
KQG_EXPORT SCM_SOURCE_TYPE_CHECK scmSourceTypeCheckBypmovPostBr_E2_exc;
KQG_EXPORT SCM_SOURCE_TYPE_CHECK scmSourceTypeCheckBypmovBr_E2_exc;
KQG_EXPORT SCM_SOURCE_TYPE_CHECK scmSourceTypeCheckAluFmt_E2_exc;
KQG_EXPORT SCM_SOURCE_TYPE_CHECK scmSourceTypeCheckAluFmtPost_E2_exc;
KQG_EXPORT SCM_SOURCE_TYPE_CHECK scmSourceTypeCheckAluFmtBr_E2_exc;
KQG_EXPORT SCM_SOURCE_TYPE_CHECK scmSourceTypeCheckAluPost_E2_exc;
KQG_EXPORT SCM_SOURCE_TYPE_CHECK scmSourceTypeCheckAluPostBr_E2_exc;
KQG_EXPORT SCM_SOURCE_TYPE_CHECK scmSourceTypeCheckAluBr_E2_exc;
KQG_EXPORT SCM_SOURCE_TYPE_CHECK scmSourceTypeCheckFmtPost_E2_exc;
KQG_EXPORT SCM_SOURCE_TYPE_CHECK scmSourceTypeCheckFmtPostBr_E2_exc;
KQG_EXPORT SCM_SOURCE_TYPE_CHECK scmSourceTypeCheckFmtBr_E2_exc;
KQG_EXPORT SCM_SOURCE_TYPE_CHECK scmSourceTypeCheckPostBr_E2_exc;
KQG_EXPORT SCM_SOURCE_TYPE_CHECK scmSourceTypeCheckBypbitPost_E2_exc;
KQG_EXPORT SCM_SOURCE_TYPE_CHECK scmSourceTypeCheckBypbitPostBr_E2_exc;
KQG_EXPORT SCM_SOURCE_TYPE_CHECK scmSourceTypeCheckBypbitBr_E2_exc;
KQG_EXPORT SCM_SOURCE_TYPE_CHECK scmSourceTypeCheckSingleInst_E2_exc;
KQG_EXPORT SCM_SOURCE_TYPE_CHECK scmSourceTypeCheckSpecial_E2_exc;
