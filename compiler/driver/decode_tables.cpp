// The rows of the opcode tables. D3D9 rows decode their destination and fixed operands
// and leave the sources to the walk; D3D10/D3D11 and extension rows decode every operand
// with the row's counts, unless the instruction has a decoder of its own. Instructions
// that no lowering can take (the D3D9 rows that fail validation, the double-precision
// and a few extension opcodes) carry the failing defaults; no-ops the accepting ones.
#include "compiler/driver/decode_tables.h"

#include "compiler/driver/d3d10_declarations.h"
#include "compiler/driver/hir_decoder.h"
#include "compiler/driver/mir_dispatch.h"
#include "compiler/driver/token_formats.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/hir_records.h"
#include "compiler/lowering/scm_instructions_exc.h"
#include "compiler/lowering/sampling_queries.h"
#include "compiler/lowering/texture_operations.h"

// clang-format off
const DECODE_INSTR_EXC_tag decode_EXC[SCM_DECODE_ROWS] = {
    {0, 0, 0, 0, scmPass_exc, scmNop_exc, scmNopWorker_exc, scmHirPass_exc},  // 0 nop
    {1, 1, 0, 1, scmPass_exc, scmMov_exc, scmMovWorker_exc, scmHirWithDst_exc},  // 1 mov
    {2, 1, 0, 2, scmPass_exc, scmAdd_exc, scmAddWorker_exc, scmHirWithDst_exc},  // 2 add
    {3, 1, 0, 2, scmPass_exc, scmSub_exc, scmSubWorker_exc, scmHirWithDst_exc},  // 3 sub
    {4, 1, 0, 3, scmPass_exc, scmMad_exc, scmMadWorker_exc, scmHirWithDst_exc},  // 4 mad
    {5, 1, 0, 2, scmPass_exc, scmMul_exc, scmMulWorker_exc, scmHirWithDst_exc},  // 5 mul
    {6, 1, 0, 1, scmPass_exc, scmRcp_exc, scmRcpWorker_exc, scmHirWithDst_exc},  // 6 rcp
    {7, 1, 0, 1, scmPass_exc, scmRsq_exc, scmRsqWorker_exc, scmHirWithDst_exc},  // 7 rsq
    {8, 1, 0, 2, scmPass_exc, scmDp3_exc, scmDp3Worker_exc, scmHirWithDst_exc},  // 8 dp3
    {9, 1, 0, 2, scmPass_exc, scmDp4_exc, scmDp4Worker_exc, scmHirWithDst_exc},  // 9 dp4
    {10, 1, 0, 2, scmPass_exc, scmMin_exc, scmMinWorker_exc, scmHirWithDst_exc},  // 10 min
    {11, 1, 0, 2, scmPass_exc, scmMax_exc, scmMaxWorker_exc, scmHirWithDst_exc},  // 11 max
    {12, 1, 0, 2, scmPass_exc, scmSlt_exc, scmSltWorker_exc, scmHirWithDst_exc},  // 12 slt
    {13, 1, 0, 2, scmPass_exc, scmSge_exc, scmSgeWorker_exc, scmHirWithDst_exc},  // 13 sge
    {14, 1, 0, 1, scmPass_exc, scmExp_exc, scmExpWorker_exc, scmHirWithDst_exc},  // 14 exp
    {15, 1, 0, 1, scmPass_exc, scmLog_exc, scmLogWorker_exc, scmHirWithDst_exc},  // 15 log
    {16, 1, 0, 1, scmPass_exc, scmLit_exc, scmLitWorker_exc, scmHirWithDst_exc},  // 16 lit
    {17, 1, 0, 2, scmPass_exc, scmDst_exc, scmDstWorker_exc, scmHirWithDst_exc},  // 17 dst
    {18, 1, 0, 3, scmLrpPatch_exc, scmLrp_exc, scmLrpWorker_exc, scmHirWithDst_exc},  // 18 lrp
    {19, 1, 0, 1, scmPass_exc, scmFrc_exc, scmFrcWorker_exc, scmHirWithDst_exc},  // 19 frc
    {20, 1, 0, 2, scmPass_exc, scmM4x4_exc, scmM4x4Worker_exc, scmHirWithDst_exc},  // 20 m4x4
    {21, 1, 0, 2, scmPass_exc, scmM4x3_exc, scmM4x3Worker_exc, scmHirWithDst_exc},  // 21 m4x3
    {22, 1, 0, 2, scmPass_exc, scmM3x4_exc, scmM3x4Worker_exc, scmHirWithDst_exc},  // 22 m3x4
    {23, 1, 0, 2, scmPass_exc, scmM3x3_exc, scmM3x3Worker_exc, scmHirWithDst_exc},  // 23 m3x3
    {24, 1, 0, 2, scmPass_exc, scmM3x2_exc, scmM3x2Worker_exc, scmHirWithDst_exc},  // 24 m3x2
    {25, 0, 1, 1, scmPass_exc, scmCall_exc, scmCallWorker_exc, scmHirNoDst_exc},  // 25 call
    {26, 0, 1, 2, scmPass_exc, scmCallNZ_exc, scmCallNZWorker_exc, scmHirNoDst_exc},  // 26 callnz
    {27, 0, 1, 2, scmPass_exc, scmLoop_exc, scmLoopWorker_exc, scmHirNoDst_exc},  // 27 loop
    {28, 0, 1, 0, scmPass_exc, scmRet_exc, scmRetWorker_exc, scmHirNoDst_exc},  // 28 ret
    {29, 0, 1, 0, scmPass_exc, scmEndLoop_exc, scmEndLoopWorker_exc, scmHirNoDst_exc},  // 29 endloop
    {30, 0, 0, 1, scmPass_exc, scmLabel_exc, scmLabelWorker_exc, scmHirNoDst_exc},  // 30 label
    {31, 0, 0, 0, scmPass_exc, scmDcl_exc, scmDclWorker_exc, scmDclHir_exc},  // 31 dcl
    {32, 1, 0, 2, scmPass_exc, scmPow_exc, scmPowWorker_exc, scmHirWithDst_exc},  // 32 pow
    {33, 1, 0, 2, scmPass_exc, scmCrs_exc, scmCrsWorker_exc, scmHirWithDst_exc},  // 33 crs
    {34, 1, 0, 3, scmSgnPatch_exc, scmSgn_exc, scmSgnWorker_exc, scmHirWithDst_exc},  // 34 sgn
    {35, 1, 0, 1, scmPass_exc, scmAbs_exc, scmAbsWorker_exc, scmHirWithDst_exc},  // 35 abs
    {36, 1, 0, 1, scmPass_exc, scmNrm_exc, scmNrmWorker_exc, scmHirWithDst_exc},  // 36 nrm
    {37, 1, 0, 3, scmSincosPatch_exc, scmSinCos_exc, scmSinCosWorker_exc, scmHirWithDst_exc},  // 37 sincos
    {38, 0, 1, 1, scmPass_exc, scmRep_exc, scmRepWorker_exc, scmHirNoDst_exc},  // 38 rep
    {39, 0, 1, 0, scmPass_exc, scmEndRep_exc, scmEndRepWorker_exc, scmHirNoDst_exc},  // 39 endrep
    {40, 0, 1, 1, scmPass_exc, scmIfB_exc, scmIfBWorker_exc, scmHirNoDst_exc},  // 40 if
    {41, 0, 1, 2, scmIfCPatch_exc, scmIfC_exc, scmIfCWorker_exc, scmHirNoDst_exc},  // 41 ifc
    {42, 0, 1, 0, scmPass_exc, scmElse_exc, scmElseWorker_exc, scmHirNoDst_exc},  // 42 else
    {43, 0, 1, 0, scmPass_exc, scmEndIf_exc, scmEndIfWorker_exc, scmHirNoDst_exc},  // 43 endif
    {44, 0, 1, 0, scmPass_exc, scmBreak_exc, scmBreakWorker_exc, scmHirNoDst_exc},  // 44 break
    {45, 0, 1, 2, scmPass_exc, scmBreakC_exc, scmBreakCWorker_exc, scmHirNoDst_exc},  // 45 breakc
    {46, 1, 0, 1, scmPass_exc, scmMovA_exc, scmMovAWorker_exc, scmHirWithDst_exc},  // 46 mova
    {47, 0, 0, 0, scmPass_exc, scmDefB_exc, scmDefBWorker_exc, scmDefbHir_exc},  // 47 defb
    {48, 0, 0, 0, scmPass_exc, scmDefI_exc, scmDefIWorker_exc, scmDefHir_exc},  // 48 defi
    {0, 0, 0, 0, scmPass_exc, scmFail_exc, scmFailWorker_exc, scmHirFail_exc},  // 49 fails validation
    {0, 0, 0, 0, scmPass_exc, scmFail_exc, scmFailWorker_exc, scmHirFail_exc},  // 50 fails validation
    {0, 0, 0, 0, scmPass_exc, scmFail_exc, scmFailWorker_exc, scmHirFail_exc},  // 51 fails validation
    {0, 0, 0, 0, scmPass_exc, scmFail_exc, scmFailWorker_exc, scmHirFail_exc},  // 52 fails validation
    {0, 0, 0, 0, scmPass_exc, scmFail_exc, scmFailWorker_exc, scmHirFail_exc},  // 53 fails validation
    {0, 0, 0, 0, scmPass_exc, scmFail_exc, scmFailWorker_exc, scmHirFail_exc},  // 54 fails validation
    {0, 0, 0, 0, scmPass_exc, scmFail_exc, scmFailWorker_exc, scmHirFail_exc},  // 55 fails validation
    {0, 0, 0, 0, scmPass_exc, scmFail_exc, scmFailWorker_exc, scmHirFail_exc},  // 56 fails validation
    {0, 0, 0, 0, scmPass_exc, scmFail_exc, scmFailWorker_exc, scmHirFail_exc},  // 57 fails validation
    {0, 0, 0, 0, scmPass_exc, scmFail_exc, scmFailWorker_exc, scmHirFail_exc},  // 58 fails validation
    {0, 0, 0, 0, scmPass_exc, scmFail_exc, scmFailWorker_exc, scmHirFail_exc},  // 59 fails validation
    {0, 0, 0, 0, scmPass_exc, scmFail_exc, scmFailWorker_exc, scmHirFail_exc},  // 60 fails validation
    {0, 0, 0, 0, scmPass_exc, scmFail_exc, scmFailWorker_exc, scmHirFail_exc},  // 61 fails validation
    {0, 0, 0, 0, scmPass_exc, scmFail_exc, scmFailWorker_exc, scmHirFail_exc},  // 62 fails validation
    {0, 0, 0, 0, scmPass_exc, scmFail_exc, scmFailWorker_exc, scmHirFail_exc},  // 63 fails validation
    {64, 1, 0, 1, scmPass_exc, scmTexcoord_exc, scmTexcoordWorker_exc, scmHirWithDst_exc},  // 64 texcoord
    {65, 1, 0, 0, scmPass_exc, scmTexkill_exc, scmTexkillWorker_exc, scmHirWithDst_exc},  // 65 texkill
    {66, 1, 0, 1, scmPass_exc, scmTex_exc, scmTexWorker_exc, scmHirWithDst_exc},  // 66 tex
    {67, 1, 0, 1, scmPass_exc, scmTexbem_exc, scmTexbemWorker_exc, scmHirWithDst_exc},  // 67 texbem
    {68, 1, 0, 1, scmPass_exc, scmTexbeml_exc, scmTexbemlWorker_exc, scmHirWithDst_exc},  // 68 texbeml
    {69, 1, 0, 1, scmPass_exc, scmTexreg2ar_exc, scmTexreg2arWorker_exc, scmHirWithDst_exc},  // 69 texreg2ar
    {70, 1, 0, 1, scmPass_exc, scmTesreg2gb_exc, scmTesreg2gbWorker_exc, scmHirWithDst_exc},  // 70 texreg2gb
    {71, 1, 0, 1, scmPass_exc, scmTexm3x2pad_exc, scmTexm3x2padWorker_exc, scmHirWithDst_exc},  // 71 texm3x2pad
    {72, 1, 0, 1, scmPass_exc, scmTexm3x2tex_exc, scmTexm3x2texWorker_exc, scmHirWithDst_exc},  // 72 texm3x2tex
    {73, 1, 0, 1, scmPass_exc, scmTex3x3pad_exc, scmTex3x3padWorker_exc, scmHirWithDst_exc},  // 73 texm3x3pad
    {74, 1, 0, 1, scmPass_exc, scmTex3x3tex_exc, scmTex3x3texWorker_exc, scmHirWithDst_exc},  // 74 texm3x3tex
    {0, 0, 0, 0, scmPass_exc, scmFail_exc, scmFailWorker_exc, scmHirWithDst_exc},  // 75 fails validation
    {76, 1, 0, 2, scmPass_exc, scmTexm3x3spec_exc, scmTexm3x3specWorker_exc, scmHirWithDst_exc},  // 76 texm3x3spec
    {77, 1, 0, 1, scmPass_exc, scmTexm3x3vspec_exc, scmTexm3x3vspecWorker_exc, scmHirWithDst_exc},  // 77 texm3x3vspec
    {78, 1, 0, 1, scmPass_exc, scmExpp_exc, scmExppWorker_exc, scmHirWithDst_exc},  // 78 expp
    {79, 1, 0, 1, scmPass_exc, scmLogp_exc, scmLogpWorker_exc, scmHirWithDst_exc},  // 79 logp
    {80, 1, 0, 3, scmPass_exc, scmCnd_exc, scmCndWorker_exc, scmHirWithDst_exc},  // 80 cnd
    {81, 0, 0, 0, scmPass_exc, scmDef_exc, scmDefWorker_exc, scmDefHir_exc},  // 81 def
    {82, 1, 0, 1, scmPass_exc, scmTexreg2rgb_exc, scmTexreg2rgbWorker_exc, scmHirWithDst_exc},  // 82 texreg2rgb
    {83, 1, 0, 1, scmPass_exc, scmTexdp3tex_exc, scmTexdp3texWorker_exc, scmHirWithDst_exc},  // 83 texdp3tex
    {84, 1, 0, 1, scmPass_exc, scmTexm3x2depth_exc, scmTexm3x2depthWorker_exc, scmHirWithDst_exc},  // 84 texm3x2depth
    {85, 1, 0, 1, scmPass_exc, scmTexdp3_exc, scmTexdp3Worker_exc, scmHirWithDst_exc},  // 85 texdp3
    {86, 1, 0, 1, scmPass_exc, scmTexm3x3_exc, scmTexm3x3Worker_exc, scmHirWithDst_exc},  // 86 texm3x3
    {87, 1, 0, 0, scmPass_exc, scmTexdepth_exc, scmTexdepthWorker_exc, scmHirWithDst_exc},  // 87 texdepth
    {88, 1, 0, 3, scmPass_exc, scmCmp_exc, scmCmpWorker_exc, scmHirWithDst_exc},  // 88 cmp
    {89, 1, 0, 2, scmPass_exc, scmBem_exc, scmBemWorker_exc, scmHirWithDst_exc},  // 89 bem
    {90, 1, 0, 3, scmDP2AddPatch_exc, scmDp2Add_exc, scmDp2AddWorker_exc, scmHirWithDst_exc},  // 90 dp2add
    {91, 1, 0, 1, scmDsxPatch_exc, scmDsx_exc, scmDsxWorker_exc, scmHirWithDst_exc},  // 91 dsx
    {92, 1, 0, 1, scmDsyPatch_exc, scmDsy_exc, scmDsyWorker_exc, scmHirWithDst_exc},  // 92 dsy
    {93, 1, 0, 4, scmTexlddPatch_exc, scmTexldd_exc, scmTexlddWorker_exc, scmHirWithDst_exc},  // 93 texldd
    {94, 1, 0, 2, scmPass_exc, scmSetp_exc, scmSetpWorker_exc, scmHirWithDst_exc},  // 94 setp
    {95, 1, 0, 2, scmPass_exc, scmTexldl_exc, scmTexldlWorker_exc, scmHirWithDst_exc},  // 95 texldl
    {96, 0, 1, 1, scmPass_exc, scmBreakP_exc, scmBreakPWorker_exc, scmHirNoDst_exc},  // 96 breakp
    {0, 0, 0, 0, scmPass_exc, scmFail_exc, scmFailWorker_exc, scmHirWithDst_exc},  // 97 fails validation
    {0, 0, 0, 0, scmPass_exc, scmFail_exc, scmFailWorker_exc, scmHirNoDst_exc},  // 98 fails validation
    {0, 0, 0, 0, scmPass_exc, scmFail_exc, scmFailWorker_exc, scmHirNoDst_exc},  // 99 fails validation
    {0, 0, 0, 0, scmPass_exc, scmFail_exc, scmFailWorker_exc, scmHirNoDst_exc},  // 100 fails validation
    {101, 1, 0, 1, scmPass_exc, scmArl_exc, scmArlWorker_exc, scmHirWithDst_exc},  // 101 arl
    {102, 1, 0, 2, scmPass_exc, scmDph_exc, scmDphWorker_exc, scmHirWithDst_exc},  // 102 dph
    {103, 1, 0, 1, scmPass_exc, scmFlr_exc, scmFlrWorker_exc, scmHirWithDst_exc},  // 103 flr
    {104, 0, 0, 0, scmTexlddPatch_exc, scmSwz_exc, scmSwzWorker_exc, scmSwzHir_exc},  // 104 swz
    {105, 1, 0, 1, scmPass_exc, scmSin_exc, scmSinWorker_exc, scmHirWithDst_exc},  // 105 sin
    {106, 1, 0, 1, scmPass_exc, scmCos_exc, scmCosWorker_exc, scmHirWithDst_exc},  // 106 cos
    {107, 1, 0, 1, scmPass_exc, scmSlt_exc, scmSltWorker_exc, scmHirWithDst_exc},  // 107 slt
    {108, 1, 0, 3, scmPass_exc, scmSample_C_exc, scmSample_CWorker_exc, scmHirWithDst_exc},  // 108 sample_c
    {109, 1, 0, 1, scmPass_exc, scmLit_exc, scmLitWorkerIcd_exc, scmHirWithDst_exc},  // 109 lit
    {0, 0, 0, 0, scmPass_exc, scmFail_exc, scmFailWorker_exc, scmHirWithDst_exc},  // 110 fails validation
    {111, 1, 0, 2, scmPass_exc, scmAnd_exc, scmAndWorker_exc, scmHirWithDst_exc},  // 111 and
    {112, 0, 1, 0, scmPass_exc, scmContinue_exc, scmContinueWorker_exc, scmHirNoDst_exc},  // 112 continue
    {113, 1, 0, 1, scmPass_exc, scmTexc_exc, scmTexcWorker_exc, scmHirWithDst_exc},  // 113 texc
    {114, 1, 0, 3, scmPass_exc, scmTexldlc_exc, scmTexldlcWorker_exc, scmHirWithDst_exc},  // 114 texldlc
    {115, 1, 0, 3, scmPass_exc, scmFLT4_PO_W_DX9_exc, scmSample_FLT4_PO_W_DX9Worker_exc, scmHirWithDst_exc},  // 115 filt4_po_w
    {186, 0, 0, 0, scmPass_exc, scmNop_exc, scmNopWorker_exc, scmHirPass_exc},  // 116 filler
    {186, 0, 0, 0, scmPass_exc, scmNop_exc, scmNopWorker_exc, scmHirPass_exc},  // 117 filler
    {186, 0, 0, 0, scmPass_exc, scmNop_exc, scmNopWorker_exc, scmHirPass_exc},  // 118 filler
    {186, 0, 0, 0, scmPass_exc, scmNop_exc, scmNopWorker_exc, scmHirPass_exc},  // 119 filler
    {186, 0, 0, 0, scmPass_exc, scmNop_exc, scmNopWorker_exc, scmHirPass_exc},  // 120 filler
    {186, 0, 0, 0, scmPass_exc, scmNop_exc, scmNopWorker_exc, scmHirPass_exc},  // 121 filler
    {186, 0, 0, 0, scmPass_exc, scmNop_exc, scmNopWorker_exc, scmHirPass_exc},  // 122 filler
    {186, 0, 0, 0, scmPass_exc, scmNop_exc, scmNopWorker_exc, scmHirPass_exc},  // 123 filler
    {186, 0, 0, 0, scmPass_exc, scmNop_exc, scmNopWorker_exc, scmHirPass_exc},  // 124 filler
    {186, 0, 0, 0, scmPass_exc, scmNop_exc, scmNopWorker_exc, scmHirPass_exc},  // 125 filler
    {186, 0, 0, 0, scmPass_exc, scmNop_exc, scmNopWorker_exc, scmHirPass_exc},  // 126 filler
    {186, 0, 0, 0, scmPass_exc, scmNop_exc, scmNopWorker_exc, scmHirPass_exc},  // 127 filler
    {128, 1, 0, 2, scmPass_exc, scmAdd_exc, scmAddWorker_exc, scmDx10HirPass_exc},  // 128 add
    {129, 1, 0, 2, scmPass_exc, scmAnd_exc, scmAndWorker_exc, scmDx10HirPass_exc},  // 129 and
    {130, 0, 1, 0, scmPass_exc, scmBreak_exc, scmBreakWorker_exc, scmDx10HirPass_exc},  // 130 break
    {131, 0, 1, 1, scmPass_exc, scmBreakC_exc, scmBreakCWorker_exc, scmDx10HirPass_exc},  // 131 breakc
    {132, 0, 1, 1, scmPass_exc, scmCall_exc, scmCallWorker_exc, scmDx10HirPass_exc},  // 132 call
    {133, 0, 1, 2, scmPass_exc, scmCallC_exc, scmCallCWorker_exc, scmDx10HirPass_exc},  // 133 callc
    {134, 0, 1, 1, scmPass_exc, scmCase_exc, scmCaseWorker_exc, scmDx10HirPass_exc},  // 134 case
    {135, 0, 1, 0, scmPass_exc, scmContinue_exc, scmContinueWorker_exc, scmDx10HirPass_exc},  // 135 continue
    {136, 0, 1, 1, scmPass_exc, scmContinueC_exc, scmContinueCWorker_exc, scmDx10HirPass_exc},  // 136 continuec
    {137, 0, 0, 0, scmPass_exc, scmCut_exc, scmCutWorker_exc, scmDx10HirPass_exc},  // 137 cut
    {138, 0, 1, 0, scmPass_exc, scmDefault_exc, scmDefaultWorker_exc, scmDx10HirPass_exc},  // 138 default
    {139, 1, 0, 1, scmDsxPatch_exc, scmDsx_exc, scmDsxFineWorker_exc, scmDx10HirPass_exc},  // 139 deriv_rtx
    {140, 1, 0, 1, scmDsyPatch_exc, scmDsy_exc, scmDsyFineWorker_exc, scmDx10HirPass_exc},  // 140 deriv_rty
    {141, 0, 0, 1, scmPass_exc, scmDiscard_exc, scmDiscardWorker_exc, scmDx10HirPass_exc},  // 141 discard
    {142, 1, 0, 2, scmPass_exc, scmDiv_exc, scmDivWorker_exc, scmDx10HirPass_exc},  // 142 div
    {143, 1, 0, 2, scmPass_exc, scmDp2_exc, scmDp2Worker_exc, scmDx10HirPass_exc},  // 143 dp2
    {144, 1, 0, 2, scmPass_exc, scmDp3_exc, scmDp3Worker_exc, scmDx10HirPass_exc},  // 144 dp3
    {145, 1, 0, 2, scmPass_exc, scmDp4_exc, scmDp4Worker_exc, scmDx10HirPass_exc},  // 145 dp4
    {146, 0, 1, 0, scmPass_exc, scmElse_exc, scmElseWorker_exc, scmDx10HirPass_exc},  // 146 else
    {147, 0, 0, 0, scmPass_exc, scmEmit_exc, scmEmitWorker_exc, scmDx10HirPass_exc},  // 147 emit
    {148, 0, 0, 0, scmPass_exc, scmEmitThenCut_exc, scmEmitThenCutWorker_exc, scmDx10HirPass_exc},  // 148 emitthencut
    {149, 0, 1, 0, scmPass_exc, scmEndIf_exc, scmEndIfWorker_exc, scmDx10HirPass_exc},  // 149 endif
    {150, 0, 1, 0, scmPass_exc, scmDX10EndLoop_exc, scmDX10EndLoopWorker_exc, scmDx10HirPass_exc},  // 150 endloop
    {151, 0, 1, 0, scmPass_exc, scmEndSwitch_exc, scmEndSwitchWorker_exc, scmDx10HirPass_exc},  // 151 endswitch
    {152, 1, 0, 2, scmPass_exc, scmEq_exc, scmEqWorker_exc, scmDx10HirPass_exc},  // 152 eq
    {153, 1, 0, 1, scmPass_exc, scmExp_exc, scmExpWorker_exc, scmDx10HirPass_exc},  // 153 exp
    {154, 1, 0, 1, scmPass_exc, scmFrc_exc, scmFrcWorker_exc, scmDx10HirPass_exc},  // 154 frc
    {155, 1, 0, 1, scmPass_exc, scmFtoI_exc, scmFtoIWorker_exc, scmDx10HirPass_exc},  // 155 ftoi
    {156, 1, 0, 1, scmPass_exc, scmFtoU_exc, scmFtoUWorker_exc, scmDx10HirPass_exc},  // 156 ftou
    {157, 1, 0, 2, scmPass_exc, scmGe_exc, scmGeWorker_exc, scmDx10HirPass_exc},  // 157 ge
    {158, 1, 0, 2, scmIaddPatch_exc, scmIadd_exc, scmIaddWorker_exc, scmDx10HirPass_exc},  // 158 iadd
    {159, 0, 1, 1, scmIfCPatch_exc, scmDX10IfC_exc, scmDX10IfCWorker_exc, scmDx10HirPass_exc},  // 159 if
    {160, 1, 0, 2, scmIeqPatch_exc, scmIeq_exc, scmIeqWorker_exc, scmDx10HirPass_exc},  // 160 ieq
    {161, 1, 0, 2, scmIgePatch_exc, scmIge_exc, scmIgeWorker_exc, scmDx10HirPass_exc},  // 161 ige
    {162, 1, 0, 2, scmIltPatch_exc, scmIlt_exc, scmIltWorker_exc, scmDx10HirPass_exc},  // 162 ilt
    {163, 1, 0, 3, scmImadPatch_exc, scmImad_exc, scmImadWorker_exc, scmDx10HirPass_exc},  // 163 imad
    {164, 1, 0, 2, scmImaxPatch_exc, scmImax_exc, scmImaxWorker_exc, scmDx10HirPass_exc},  // 164 imax
    {165, 1, 0, 2, scmIminPatch_exc, scmImin_exc, scmIminWorker_exc, scmDx10HirPass_exc},  // 165 imin
    {166, 2, 0, 2, scmImulPatch_exc, scmImul_exc, scmImulWorker_exc, scmDx10UmulHir_exc},  // 166 imul
    {167, 1, 0, 2, scmInePatch_exc, scmIne_exc, scmIneWorker_exc, scmDx10HirPass_exc},  // 167 ine
    {168, 1, 0, 1, scmInegPatch_exc, scmIneg_exc, scmInegWorker_exc, scmDx10HirPass_exc},  // 168 ineg
    {169, 1, 0, 2, scmIshlPatch_exc, scmIshl_exc, scmIshlWorker_exc, scmDx10HirPass_exc},  // 169 ishl
    {170, 1, 0, 2, scmIshrPatch_exc, scmIshr_exc, scmIshrWorker_exc, scmDx10HirPass_exc},  // 170 ishr
    {171, 1, 0, 1, scmItoFPatch_exc, scmItoF_exc, scmItoFWorker_exc, scmDx10HirPass_exc},  // 171 itof
    {172, 0, 0, 1, scmPass_exc, scmLabel_exc, scmLabelWorker_exc, scmDx10HirPass_exc},  // 172 label
    {173, 1, 0, 2, scmPass_exc, scmLd_exc, scmLdWorker_exc, scmDx10HirPass_exc},  // 173 ld
    {174, 1, 0, 3, scmSample2DMSPatch_exc, scmLd_ms_exc, scmLd_msWorker_exc, scmDx10HirPass_exc},  // 174 ld_ms
    {175, 1, 0, 1, scmPass_exc, scmLog_exc, scmLogWorker_exc, scmDx10HirPass_exc},  // 175 log
    {176, 0, 1, 0, scmPass_exc, scmDX10Loop_exc, scmDX10LoopWorker_exc, scmDx10HirPass_exc},  // 176 loop
    {177, 1, 0, 2, scmPass_exc, scmLt_exc, scmLtWorker_exc, scmDx10HirPass_exc},  // 177 lt
    {178, 1, 0, 3, scmPass_exc, scmMad_exc, scmMadWorker_exc, scmDx10HirPass_exc},  // 178 mad
    {179, 1, 0, 2, scmPass_exc, scmMin_exc, scmMinWorker_exc, scmDx10HirPass_exc},  // 179 min
    {180, 1, 0, 2, scmPass_exc, scmMax_exc, scmMaxWorker_exc, scmDx10HirPass_exc},  // 180 max
    {181, 0, 0, 0, scmPass_exc, scmCustomData_exc, scmCustomDataWorker_exc, scmDx10HirPass_exc},  // 181 customdata
    {182, 1, 0, 1, scmPass_exc, scmMov_exc, scmMovWorker_exc, scmDx10HirPass_exc},  // 182 mov
    {183, 1, 0, 3, scmPass_exc, scmMovc_exc, scmMovcWorker_exc, scmDx10HirPass_exc},  // 183 movc
    {184, 1, 0, 2, scmPass_exc, scmMul_exc, scmMulWorker_exc, scmDx10HirPass_exc},  // 184 mul
    {185, 1, 0, 2, scmPass_exc, scmNe_exc, scmNeWorker_exc, scmDx10HirPass_exc},  // 185 ne
    {186, 0, 0, 0, scmPass_exc, scmNop_exc, scmNopWorker_exc, scmDx10HirPass_exc},  // 186 nop
    {187, 1, 0, 1, scmNotPatch_exc, scmNot_exc, scmNotWorker_exc, scmDx10HirPass_exc},  // 187 not
    {188, 1, 0, 2, scmPass_exc, scmOr_exc, scmOrWorker_exc, scmDx10HirPass_exc},  // 188 or
    {189, 1, 0, 2, scmPass_exc, scmResinfo_exc, scmResinfoWorker_exc, scmDx10ResinfoHir_exc},  // 189 resinfo
    {190, 0, 1, 0, scmPass_exc, scmRet_exc, scmRetWorker_exc, scmDx10HirPass_exc},  // 190 ret
    {191, 0, 1, 1, scmPass_exc, scmRetC_exc, scmRetCWorker_exc, scmDx10HirPass_exc},  // 191 retc
    {192, 1, 0, 1, scmPass_exc, scmRoundNE_exc, scmRoundNEWorker_exc, scmDx10HirPass_exc},  // 192 round_ne
    {193, 1, 0, 1, scmPass_exc, scmRoundNI_exc, scmRoundNIWorker_exc, scmDx10HirPass_exc},  // 193 round_ni
    {194, 1, 0, 1, scmPass_exc, scmRoundPI_exc, scmRoundPIWorker_exc, scmDx10HirPass_exc},  // 194 round_pi
    {195, 1, 0, 1, scmPass_exc, scmRoundZ_exc, scmRoundZWorker_exc, scmDx10HirPass_exc},  // 195 round_z
    {196, 1, 0, 1, scmPass_exc, scmRsq_exc, scmRsqWorker_exc, scmDx10HirPass_exc},  // 196 rsq
    {197, 1, 0, 3, scmPass_exc, scmSample_exc, scmSampleWorker_exc, scmDx10HirPass_exc},  // 197 sample
    {198, 1, 0, 4, scmPass_exc, scmSample_C_exc, scmSample_CWorker_exc, scmDx10HirPass_exc},  // 198 sample_c
    {199, 1, 0, 4, scmPass_exc, scmSample_C_LZ_exc, scmSample_C_LZWorker_exc, scmDx10HirPass_exc},  // 199 sample_c_lz
    {200, 1, 0, 4, scmSampleLPatch_exc, scmSample_L_exc, scmSample_LWorker_exc, scmDx10HirPass_exc},  // 200 sample_l
    {201, 1, 0, 5, scmPass_exc, scmSample_D_exc, scmSample_DWorker_exc, scmDx10HirPass_exc},  // 201 sample_d
    {202, 1, 0, 4, scmPass_exc, scmSample_B_exc, scmSample_BWorker_exc, scmDx10HirPass_exc},  // 202 sample_b
    {203, 1, 0, 1, scmPass_exc, scmSqrt_exc, scmSqrtWorker_exc, scmDx10HirPass_exc},  // 203 sqrt
    {204, 0, 1, 1, scmPass_exc, scmSwitch_exc, scmSwitchWorker_exc, scmDx10HirPass_exc},  // 204 switch
    {205, 2, 0, 1, scmPass_exc, scmDX10SinCos_exc, scmDX10SinCosWorker_exc, scmDx10HirPass_exc},  // 205 sincos
    {206, 2, 0, 2, scmUdivPatch_exc, scmUdiv_exc, scmUdivWorker_exc, scmDx10UdivHir_exc},  // 206 udiv
    {207, 1, 0, 2, scmUltPatch_exc, scmUlt_exc, scmUltWorker_exc, scmDx10HirPass_exc},  // 207 ult
    {208, 1, 0, 2, scmUgePatch_exc, scmUge_exc, scmUgeWorker_exc, scmDx10HirPass_exc},  // 208 uge
    {209, 2, 0, 2, scmUmulPatch_exc, scmUmul_exc, scmUmulWorker_exc, scmDx10UmulHir_exc},  // 209 umul
    {210, 1, 0, 3, scmUmadPatch_exc, scmUmad_exc, scmUmadWorker_exc, scmDx10HirPass_exc},  // 210 umad
    {211, 1, 0, 2, scmUmaxPatch_exc, scmUmax_exc, scmUmaxWorker_exc, scmDx10HirPass_exc},  // 211 umax
    {212, 1, 0, 2, scmUminPatch_exc, scmUmin_exc, scmUminWorker_exc, scmDx10HirPass_exc},  // 212 umin
    {213, 1, 0, 2, scmUshrPatch_exc, scmUshr_exc, scmUshrWorker_exc, scmDx10HirPass_exc},  // 213 ushr
    {214, 1, 0, 1, scmUtoFPatch_exc, scmUtoF_exc, scmUtoFWorker_exc, scmDx10HirPass_exc},  // 214 utof
    {215, 1, 0, 2, scmPass_exc, scmXor_exc, scmXorWorker_exc, scmDx10HirPass_exc},  // 215 xor
    {216, 0, 0, 0, scmPass_exc, scmDX10Dcl_exc, scmDX10DclResourceWorker_exc, scmDx10DclResourceHir_exc},  // 216 dcl_resource
    {217, 0, 0, 0, scmPass_exc, scmDX10Dcl_exc, scmDX10DclConstantBufferWorker_exc, scmDx10DclConstantBufferHir_exc},  // 217 dcl_constantbuffer
    {218, 0, 0, 0, scmPass_exc, scmDX10Dcl_exc, scmDX10DclSamplerWorker_exc, scmDx10DclSamplerHir_exc},  // 218 dcl_sampler
    {219, 0, 0, 0, scmPass_exc, scmDX10Dcl_exc, scmDX10DclIndexRangeWorker_exc, scmDx10DclIndexRangeHir_exc},  // 219 dcl_indexrange
    {220, 0, 0, 0, scmPass_exc, scmDX10Dcl_exc, scmDX10DclGsOutPrimTopoWorker_exc, scmDx10DclGsHir_exc},  // 220 dcl_output_prim_topology
    {221, 0, 0, 0, scmPass_exc, scmDX10Dcl_exc, scmDX10DclGsInPrimWorker_exc, scmDx10DclGsHir_exc},  // 221 dcl_input_prim_type
    {222, 0, 0, 0, scmPass_exc, scmDX10Dcl_exc, scmDX10DclMaxOutVtCountWorker_exc, scmDx10DclMaxTempHir_exc},  // 222 dcl_max_output_vertices
    {223, 0, 0, 0, scmPass_exc, scmDX10Dcl_exc, scmDX10DclWorker_exc, scmDx10DclInputOutputHir_exc},  // 223 dcl_input
    {224, 0, 0, 0, scmPass_exc, scmDX10Dcl_exc, scmDX10DclWorker_exc, scmDx10DclSgvSivHir_exc},  // 224 dcl_input_sgv
    {225, 0, 0, 0, scmPass_exc, scmDX10Dcl_exc, scmDX10DclWorker_exc, scmDx10DclSgvSivHir_exc},  // 225 dcl_input_siv
    {226, 0, 0, 0, scmPass_exc, scmDX10Dcl_exc, scmDX10DclWorker_exc, scmDx10DclInputOutputHir_exc},  // 226 dcl_input_ps
    {227, 0, 0, 0, scmPass_exc, scmDX10Dcl_exc, scmDX10DclWorker_exc, scmDx10DclSgvSivHir_exc},  // 227 dcl_input_ps_sgv
    {228, 0, 0, 0, scmPass_exc, scmDX10Dcl_exc, scmDX10DclWorker_exc, scmDx10DclSgvSivHir_exc},  // 228 dcl_input_ps_siv
    {229, 0, 0, 0, scmPass_exc, scmDX10Dcl_exc, scmDX10DclWorker_exc, scmDx10DclInputOutputHir_exc},  // 229 dcl_output
    {230, 0, 0, 0, scmPass_exc, scmDX10Dcl_exc, scmDX10DclWorker_exc, scmDx10DclSgvSivHir_exc},  // 230 dcl_output_sgv
    {231, 0, 0, 0, scmPass_exc, scmDX10Dcl_exc, scmDX10DclWorker_exc, scmDx10DclSgvSivHir_exc},  // 231 dcl_output_siv
    {232, 0, 0, 0, scmPass_exc, scmDX10Dcl_exc, scmDX10DclTempsWorker_exc, scmDx10DclMaxTempHir_exc},  // 232 dcl_temps
    {233, 0, 0, 0, scmPass_exc, scmDX10Dcl_exc, scmDX10DclIndexableTempWorker_exc, scmDx10DclIndexableTempHir_exc},  // 233 dcl_indexableTemp
    {234, 0, 0, 0, scmPass_exc, scmDX10Dcl_exc, scmDX10DclWorker_exc, scmDx10HirPass_exc},  // 234 dcl_global_flags
    {235, 0, 0, 0, scmPass_exc, scmNop_exc, scmNopWorker_exc, scmDx10HirPass_exc},  // 235 reserved
    {236, 1, 0, 3, scmPass_exc, scmLod_exc, scmLodWorker_exc, scmDx10HirPass_exc},  // 236 lod
    {237, 1, 0, 3, scmPass_exc, scmSample_Ld4_exc, scmSample_Ld4Worker_exc, scmDx10HirPass_exc},  // 237 gather4
    {238, 1, 0, 2, scmPass_exc, scmSample_Pos_exc, scmSample_PosWorker_exc, scmDx10HirPass_exc},  // 238 samplepos
    {239, 1, 0, 1, scmPass_exc, scmSample_Info_exc, scmSample_InfoWorker_exc, scmDx10SampleinfoHir_exc},  // 239 sampleinfo
    {240, 1, 0, 3, scmPass_exc, scmFLT4_PO_W_exc, scmSample_FLT4_PO_WWorker_exc, scmDx10HirPass_exc},  // 240 filt4_po_w
    {241, 0, 0, 0, scmPass_exc, scmNop_exc, scmHsDclPhaseWorker_exc, scmDx11HsDclPhase_exc},  // 241 hs_decls
    {242, 0, 0, 0, scmPass_exc, scmNop_exc, scmHsCpPhaseWorker_exc, scmDx11HsCpPhase_exc},  // 242 hs_control_point_phase
    {243, 0, 0, 0, scmPass_exc, scmNop_exc, scmHsForkPhaseWorker_exc, scmDx11HsForkPhase_exc},  // 243 hs_fork_phase
    {244, 0, 0, 0, scmPass_exc, scmNop_exc, scmHsJoinPhaseWorker_exc, scmDx11HsJoinPhase_exc},  // 244 hs_join_phase
    {245, 0, 0, 1, scmPass_exc, scmNop_exc, scmEmitStreamWorker_exc, scmDx11EmitStreamHir_exc},  // 245 emit_stream
    {246, 0, 0, 1, scmPass_exc, scmNop_exc, scmCutStreamWorker_exc, scmDx10HirPass_exc},  // 246 cut_stream
    {247, 0, 0, 1, scmPass_exc, scmNop_exc, scmEmitCutStreamWorker_exc, scmDx10HirPass_exc},  // 247 emitthencut_stream
    {248, 0, 1, 1, scmPass_exc, scmFCall_exc, scmFCallWorker_exc, scmDx11FCallHir_exc},  // 248 fcall
    {249, 1, 0, 1, scmPass_exc, scmBufinfo_exc, scmBufinfoWorker_exc, scmDx10HirPass_exc},  // 249 bufinfo
    {250, 1, 0, 1, scmDsxPatch_exc, scmDsx_exc, scmDsxWorker_exc, scmDx10HirPass_exc},  // 250 rtx_coarse
    {251, 1, 0, 1, scmDsxPatch_exc, scmDsx_exc, scmDsxFineWorker_exc, scmDx10HirPass_exc},  // 251 rtx_fine
    {252, 1, 0, 1, scmDsyPatch_exc, scmDsy_exc, scmDsyWorker_exc, scmDx10HirPass_exc},  // 252 rty_coarse
    {253, 1, 0, 1, scmDsyPatch_exc, scmDsy_exc, scmDsyFineWorker_exc, scmDx10HirPass_exc},  // 253 rty_fine
    {254, 1, 0, 4, scmPass_exc, scmGather4_C_exc, scmGather4_CWorker_exc, scmDx10HirPass_exc},  // 254 gather4_c
    {255, 1, 0, 4, scmPass_exc, scmGather4_PO_exc, scmGather4_POWorker_exc, scmDx10HirPass_exc},  // 255 gather4_po
    {256, 1, 0, 5, scmPass_exc, scmGather4_PO_C_exc, scmGather4_PO_CWorker_exc, scmDx10HirPass_exc},  // 256 gather4_po_c
    {257, 1, 0, 1, scmPass_exc, scmRcp_exc, scmRcpWorker_exc, scmDx10HirPass_exc},  // 257 rcp
    {258, 1, 0, 1, scmPass_exc, scmF32to16_exc, scmF32to16Worker_exc, scmDx10HirPass_exc},  // 258 f32tof16
    {259, 1, 0, 1, scmPass_exc, scmF16to32_exc, scmF16to32Worker_exc, scmDx10HirPass_exc},  // 259 f16tof32
    {260, 2, 0, 2, scmUaddcPatch_exc, scmUaddc_exc, scmUaddcWorker_exc, scmDx10HirPass_exc},  // 260 uaddc
    {261, 2, 0, 2, scmUsubbPatch_exc, scmUsubb_exc, scmUsubbWorker_exc, scmDx10HirPass_exc},  // 261 usubb
    {262, 1, 0, 1, scmPass_exc, scmCountBits_exc, scmCountBitsWorker_exc, scmDx10HirPass_exc},  // 262 countbits
    {263, 1, 0, 1, scmPass_exc, scmFirstBitHi_exc, scmFirstBitHiWorker_exc, scmDx10HirPass_exc},  // 263 firstbit_hi
    {264, 1, 0, 1, scmPass_exc, scmFirstBitLo_exc, scmFirstBitLoWorker_exc, scmDx10HirPass_exc},  // 264 firstbit_lo
    {265, 1, 0, 1, scmPass_exc, scmFirstBitShi_exc, scmFirstBitShiWorker_exc, scmDx10HirPass_exc},  // 265 firstbit_shi
    {266, 1, 0, 3, scmPass_exc, scmUbfe_exc, scmUbfeWorker_exc, scmDx10HirPass_exc},  // 266 ubfe
    {267, 1, 0, 3, scmPass_exc, scmIbfe_exc, scmIbfeWorker_exc, scmDx10HirPass_exc},  // 267 ibfe
    {268, 1, 0, 4, scmPass_exc, scmBfi_exc, scmBfiWorker_exc, scmDx10HirPass_exc},  // 268 bfi
    {269, 1, 0, 1, scmPass_exc, scmBfrev_exc, scmBfrevWorker_exc, scmDx10HirPass_exc},  // 269 bfrev
    {270, 2, 0, 3, scmPass_exc, scmSwapc_exc, scmSwapcWorker_exc, scmDx10HirPass_exc},  // 270 swapc
    {271, 0, 0, 0, scmPass_exc, scmDX10Dcl_exc, scmDclStreamWorker_exc, scmDx11DclStreamHir_exc},  // 271 dcl_stream
    {272, 0, 0, 0, scmPass_exc, scmDX10Dcl_exc, scmDclFuncBodyWorker_exc, scmDx11DclFuncBodyHir_exc},  // 272 dcl_function_body
    {273, 0, 0, 0, scmPass_exc, scmDX10Dcl_exc, scmDclFuncTableWorker_exc, scmDx11DclFuncTableHir_exc},  // 273 dcl_function_table
    {274, 0, 0, 0, scmPass_exc, scmDX10Dcl_exc, scmDclInterfaceWorker_exc, scmDx11DclInterfaceHir_exc},  // 274 dcl_interface
    {275, 0, 0, 0, scmPass_exc, scmDX10Dcl_exc, scmDclCPCountWorker_exc, scmDx11DclCPCountHir_exc},  // 275 dcl_input_control_point_count
    {276, 0, 0, 0, scmPass_exc, scmDX10Dcl_exc, scmDclCPCountWorker_exc, scmDx11DclCPCountHir_exc},  // 276 dcl_output_control_point_count
    {277, 0, 0, 0, scmPass_exc, scmDX10Dcl_exc, scmDclTessWorker_exc, scmDx11DclTessDomainHir_exc},  // 277 dcl_tessellator_domain
    {278, 0, 0, 0, scmPass_exc, scmDX10Dcl_exc, scmDclTessWorker_exc, scmDx11DclTessPartitionHir_exc},  // 278 dcl_tessellator_partitioning
    {279, 0, 0, 0, scmPass_exc, scmDX10Dcl_exc, scmDclTessWorker_exc, scmDx11DclTessOutPrimHir_exc},  // 279 dcl_tessellator_output_primitive
    {280, 0, 0, 0, scmPass_exc, scmDX10Dcl_exc, scmDclTessWorker_exc, scmDx11DclMaxTessFactorHir_exc},  // 280 dcl_hs_max_tessfactor
    {281, 0, 0, 0, scmPass_exc, scmDX10Dcl_exc, scmDclForkInstancesWorker_exc, scmDx11ForkInstanceCountHir_exc},  // 281 dcl_hs_fork_instances
    {282, 0, 0, 0, scmPass_exc, scmDX10Dcl_exc, scmDclJoinInstancesWorker_exc, scmDx11JoinInstanceCountHir_exc},  // 282 dcl_hs_join_instances
    {283, 0, 0, 0, scmPass_exc, scmDX10Dcl_exc, scmDX11DclThreadGroupWorker_exc, scmDX11DclThreadGroupHir_exc},  // 283 dcl_thread_group
    {284, 0, 0, 0, scmPass_exc, scmDX10Dcl_exc, scmDX11DclUAVTypedWorker_exc, scmDx11DclUAVTypedHir_exc},  // 284 dcl_uav_typed
    {285, 0, 0, 0, scmPass_exc, scmDX10Dcl_exc, scmDX11DclRawUAVWorker_exc, scmDx11DclRawUAVHir_exc},  // 285 dcl_uav_raw
    {286, 0, 0, 0, scmPass_exc, scmDX10Dcl_exc, scmDX11DclUAVStructWorker_exc, scmDx11DclUAVStructHir_exc},  // 286 dcl_uav_structured
    {287, 0, 0, 0, scmPass_exc, scmDX10Dcl_exc, scmDX11DclRawSMWorker_exc, scmDx11DclRawSMHir_exc},  // 287 dcl_tgsm_raw
    {288, 0, 0, 0, scmPass_exc, scmDX10Dcl_exc, scmDX11DclSMStructWorker_exc, scmDx11DclSMStructHir_exc},  // 288 dcl_tgsm_structured
    {289, 0, 0, 0, scmPass_exc, scmDX10Dcl_exc, scmDX11DclRawResourceWorker_exc, scmDx11DclRawResourceHir_exc},  // 289 dcl_resource_raw
    {290, 0, 0, 0, scmPass_exc, scmDX10Dcl_exc, scmDX11DclStructResourceWorker_exc, scmDx11DclStructResourceHir_exc},  // 290 dcl_resource_structured
    {291, 1, 0, 2, scmLdUAVTypedPatch_exc, scmLdUAVTyped_exc, scmLdUAVTypedWorker_exc, scmDx10HirPass_exc},  // 291 ld_uav_typed
    {292, 1, 0, 2, scmStUAVTypedPatch_exc, scmStUAVTyped_exc, scmStUAVTypedWorker_exc, scmDx10HirPass_exc},  // 292 store_uav_typed
    {293, 1, 0, 2, scmLdRawPatch_exc, scmLdRaw_exc, scmLdRawWorker_exc, scmDx10HirPass_exc},  // 293 ld_raw
    {294, 1, 0, 2, scmStRawPatch_exc, scmStRaw_exc, scmStRawWorker_exc, scmDx10HirPass_exc},  // 294 store_raw
    {295, 1, 0, 3, scmLdStructPatch_exc, scmLdStruct_exc, scmLdStructWorker_exc, scmDx10HirPass_exc},  // 295 ld_structured
    {296, 1, 0, 3, scmStStructPatch_exc, scmStStruct_exc, scmStStructWorker_exc, scmDx10HirPass_exc},  // 296 store_structured
    {297, 1, 0, 2, scmAtomicOpPatch_exc, scmAtomicOp_exc, scmAtomicOpWorker_exc, scmDx10HirPass_exc},  // 297 atomic_and
    {298, 1, 0, 2, scmAtomicOpPatch_exc, scmAtomicOp_exc, scmAtomicOpWorker_exc, scmDx10HirPass_exc},  // 298 atomic_or
    {299, 1, 0, 2, scmAtomicOpPatch_exc, scmAtomicOp_exc, scmAtomicOpWorker_exc, scmDx10HirPass_exc},  // 299 atomic_xor
    {300, 1, 0, 3, scmAtomicOpPatch_exc, scmAtomicOp_exc, scmAtomicOpWorker_exc, scmDx10HirPass_exc},  // 300 atomic_cmp_store
    {301, 1, 0, 2, scmAtomicOpPatch_exc, scmAtomicOp_exc, scmAtomicOpWorker_exc, scmDx10HirPass_exc},  // 301 atomic_iadd
    {302, 1, 0, 2, scmAtomicOpPatch_exc, scmAtomicOp_exc, scmAtomicOpWorker_exc, scmDx10HirPass_exc},  // 302 atomic_imax
    {303, 1, 0, 2, scmAtomicOpPatch_exc, scmAtomicOp_exc, scmAtomicOpWorker_exc, scmDx10HirPass_exc},  // 303 atomic_imin
    {304, 1, 0, 2, scmAtomicOpPatch_exc, scmAtomicOp_exc, scmAtomicOpWorker_exc, scmDx10HirPass_exc},  // 304 atomic_umax
    {305, 1, 0, 2, scmAtomicOpPatch_exc, scmAtomicOp_exc, scmAtomicOpWorker_exc, scmDx10HirPass_exc},  // 305 atomic_umin
    {306, 2, 0, 0, scmPass_exc, scmImmAtomicOp_exc, scmImmAtomicOpWorker_exc, scmDx10HirPass_exc},  // 306 imm_atomic_alloc
    {307, 2, 0, 0, scmPass_exc, scmImmAtomicOp_exc, scmImmAtomicOpWorker_exc, scmDx10HirPass_exc},  // 307 imm_atomic_consume
    {308, 2, 0, 2, scmImmAtomicOpPatch_exc, scmImmAtomicOp_exc, scmImmAtomicOpWorker_exc, scmDx10HirPass_exc},  // 308 imm_atomic_iadd
    {309, 2, 0, 2, scmImmAtomicOpPatch_exc, scmImmAtomicOp_exc, scmImmAtomicOpWorker_exc, scmDx10HirPass_exc},  // 309 imm_atomic_and
    {310, 2, 0, 2, scmImmAtomicOpPatch_exc, scmImmAtomicOp_exc, scmImmAtomicOpWorker_exc, scmDx10HirPass_exc},  // 310 imm_atomic_or
    {311, 2, 0, 2, scmImmAtomicOpPatch_exc, scmImmAtomicOp_exc, scmImmAtomicOpWorker_exc, scmDx10HirPass_exc},  // 311 imm_atomic_xor
    {312, 2, 0, 2, scmImmAtomicOpPatch_exc, scmImmAtomicOp_exc, scmImmAtomicOpWorker_exc, scmDx10HirPass_exc},  // 312 imm_atomic_exch
    {313, 2, 0, 3, scmImmAtomicOpPatch_exc, scmImmAtomicOp_exc, scmImmAtomicOpWorker_exc, scmDx10HirPass_exc},  // 313 imm_atomic_cmp_exch
    {314, 2, 0, 2, scmImmAtomicOpPatch_exc, scmImmAtomicOp_exc, scmImmAtomicOpWorker_exc, scmDx10HirPass_exc},  // 314 imm_atomic_imax
    {315, 2, 0, 2, scmImmAtomicOpPatch_exc, scmImmAtomicOp_exc, scmImmAtomicOpWorker_exc, scmDx10HirPass_exc},  // 315 imm_atomic_imin
    {316, 2, 0, 2, scmImmAtomicOpPatch_exc, scmImmAtomicOp_exc, scmImmAtomicOpWorker_exc, scmDx10HirPass_exc},  // 316 imm_atomic_umax
    {317, 2, 0, 2, scmImmAtomicOpPatch_exc, scmImmAtomicOp_exc, scmImmAtomicOpWorker_exc, scmDx10HirPass_exc},  // 317 imm_atomic_umin
    {318, 0, 0, 0, scmPass_exc, scmNop_exc, scmSyncWorker_exc, scmSyncHirPass_exc},  // 318 sync
    {319, 1, 0, 2, scmPass_exc, scmFail_exc, scmFailWorker_exc, scmDx10HirPass_exc},  // 319 dadd
    {320, 1, 0, 2, scmPass_exc, scmFail_exc, scmFailWorker_exc, scmDx10HirPass_exc},  // 320 dmax
    {321, 1, 0, 2, scmPass_exc, scmFail_exc, scmFailWorker_exc, scmDx10HirPass_exc},  // 321 dmin
    {322, 1, 0, 2, scmPass_exc, scmFail_exc, scmFailWorker_exc, scmDx10HirPass_exc},  // 322 dmul
    {323, 1, 0, 2, scmPass_exc, scmFail_exc, scmFailWorker_exc, scmDx10HirPass_exc},  // 323 deq
    {324, 1, 0, 2, scmPass_exc, scmFail_exc, scmFailWorker_exc, scmDx10HirPass_exc},  // 324 dge
    {325, 1, 0, 2, scmPass_exc, scmFail_exc, scmFailWorker_exc, scmDx10HirPass_exc},  // 325 dlt
    {326, 1, 0, 2, scmPass_exc, scmFail_exc, scmFailWorker_exc, scmDx10HirPass_exc},  // 326 dne
    {327, 1, 0, 1, scmPass_exc, scmFail_exc, scmFailWorker_exc, scmDx10HirPass_exc},  // 327 dmov
    {328, 1, 0, 3, scmPass_exc, scmFail_exc, scmFailWorker_exc, scmDx10HirPass_exc},  // 328 dmovc
    {329, 1, 0, 1, scmPass_exc, scmFail_exc, scmFailWorker_exc, scmDx10HirPass_exc},  // 329 dtof
    {330, 1, 0, 1, scmPass_exc, scmFail_exc, scmFailWorker_exc, scmDx10HirPass_exc},  // 330 ftod
    {331, 1, 0, 2, scmPass_exc, scmNop_exc, scmEvalSnappedWorker_exc, scmDx10HirPass_exc},  // 331 eval_snapped
    {332, 1, 0, 2, scmPass_exc, scmNop_exc, scmEvalSampleIndexWorker_exc, scmDx10HirPass_exc},  // 332 eval_sample_index
    {333, 1, 0, 1, scmPass_exc, scmNop_exc, scmEvalCentroidWorker_exc, scmDx10HirPass_exc},  // 333 eval_centroid
    {334, 0, 0, 0, scmPass_exc, scmDX10Dcl_exc, scmDX11DclGsInstanceWorker_exc, scmDx11DclGsInstanceHir_exc},  // 334 dcl_gs_instance_count
    {335, 0, 0, 0, scmPass_exc, scmNop_exc, scmNopWorker_exc, scmDx10HirPass_exc},  // 335 no-op
    {336, 0, 0, 0, scmPass_exc, scmNop_exc, scmNopWorker_exc, scmDx10HirPass_exc},  // 336 no-op
    {337, 0, 0, 0, scmPass_exc, scmNop_exc, scmNopWorker_exc, scmDx10HirPass_exc},  // 337 no-op
    {338, 1, 0, 2, scmPass_exc, scmFail_exc, scmFailWorker_exc, scmDx10HirPass_exc},  // 338 ddiv
    {339, 1, 0, 3, scmPass_exc, scmFail_exc, scmFailWorker_exc, scmDx10HirPass_exc},  // 339 dfma
    {340, 1, 0, 1, scmPass_exc, scmFail_exc, scmFailWorker_exc, scmDx10HirPass_exc},  // 340 drcp
    {341, 1, 0, 3, scmPass_exc, scmNop_exc, scmMsadWorker_exc, scmDx10HirPass_exc},  // 341 msad
    {342, 1, 0, 1, scmPass_exc, scmFail_exc, scmFailWorker_exc, scmDx10HirPass_exc},  // 342 dtoi
    {343, 1, 0, 1, scmPass_exc, scmFail_exc, scmFailWorker_exc, scmDx10HirPass_exc},  // 343 dtou
    {344, 1, 0, 1, scmPass_exc, scmFail_exc, scmFailWorker_exc, scmDx10HirPass_exc},  // 344 itod
    {345, 1, 0, 1, scmPass_exc, scmFail_exc, scmFailWorker_exc, scmDx10HirPass_exc},  // 345 utod
    {346, 0, 0, 0, scmPass_exc, scmNop_exc, scmNopWorker_exc, scmDx10HirPass_exc},  // 346 no-op
    {347, 0, 0, 0, scmPass_exc, scmNop_exc, scmNopWorker_exc, scmDx10HirPass_exc},  // 347 no-op
    {678, 0, 0, 0, scmPass_exc, scmNop_exc, scmNopWorker_exc, scmDx10HirPass_exc},  // 348 no-op
    {679, 0, 0, 0, scmPass_exc, scmNop_exc, scmNopWorker_exc, scmDx10HirPass_exc},  // 349 no-op
};

// Extension rows are found by position: scmGetDecoder subtracts SCM_EXT_OPCODE_FIRST from the
// opcode and uses the result as the index. The rows must therefore stay dense and in opcode order.
// Row 0 is 640 asincos, row 2 is 642 pow and row 39 is 679, so inserting or dropping a row in the
// middle would hand every later opcode its neighbour's handlers with no error. An opcode that
// cannot be lowered keeps its place with scmFail_exc and scmFailWorker_exc, as 641 atan does, and
// its operand counts stay filled in because scmDx10HirPass_exc still decodes by them.
const DECODE_INSTR_EXC_tag decodeOglExt_EXC[SCM_DECODE_EXT_ROWS] = {
    {640, 2, 0, 1, scmPass_exc, scmNop_exc, scmNopWorker_exc, scmDx10HirPass_exc},  // 640 asincos
    {641, 1, 0, 1, scmPass_exc, scmFail_exc, scmFailWorker_exc, scmDx10HirPass_exc},  // 641 atan
    {642, 1, 0, 2, scmPass_exc, scmPow_exc, scmPowWorker_exc, scmDx10HirPass_exc},  // 642 pow
    {643, 1, 0, 1, scmPass_exc, scmExpE_exc, scmExpEWorker_exc, scmDx10HirPass_exc},  // 643 expe
    {644, 1, 0, 1, scmPass_exc, scmLogE_exc, scmLogEWorker_exc, scmDx10HirPass_exc},  // 644 loge
    {645, 1, 0, 1, scmPass_exc, scmSign_exc, scmSignWorker_exc, scmDx10HirPass_exc},  // 645 sign
    {646, 1, 0, 2, scmPass_exc, scmMod_exc, scmModWorker_exc, scmDx10HirPass_exc},  // 646 mod
    {647, 1, 0, 3, scmPass_exc, scmMix_exc, scmMixWorker_exc, scmDx10HirPass_exc},  // 647 mix
    {648, 1, 0, 2, scmPass_exc, scmStep_exc, scmStepWorker_exc, scmDx10HirPass_exc},  // 648 step
    {649, 1, 0, 3, scmPass_exc, scmSStep_exc, scmSStepWorker_exc, scmDx10HirPass_exc},  // 649 sstep
    {650, 1, 0, 2, scmPass_exc, scmCrs_exc, scmCrsWorker_exc, scmDx10HirPass_exc},  // 650 crs3
    {651, 1, 0, 1, scmPass_exc, scmNrm2_exc, scmNrm2Worker_exc, scmDx10HirPass_exc},  // 651 nrm2
    {652, 1, 0, 1, scmPass_exc, scmNrm3_exc, scmNrm3Worker_exc, scmDx10HirPass_exc},  // 652 nrm3
    {653, 1, 0, 1, scmPass_exc, scmNrm4_exc, scmNrm4Worker_exc, scmDx10HirPass_exc},  // 653 nrm4
    {654, 1, 0, 1, scmPass_exc, scmAny_exc, scmAnyWorker_exc, scmDx10HirPass_exc},  // 654 any
    {655, 1, 0, 1, scmPass_exc, scmAll_exc, scmAllWorker_exc, scmDx10HirPass_exc},  // 655 all
    {656, 1, 0, 1, scmPass_exc, scmFail_exc, scmFailWorker_exc, scmDx10HirPass_exc},  // 656 noise
    {657, 1, 0, 4, scmPass_exc, scmSample_C_L_exc, scmSample_C_LWorker_exc, scmDx10HirPass_exc},  // 657 sample_c_l
    {658, 1, 0, 4, scmPass_exc, scmSample_C_B_exc, scmSample_C_BWorker_exc, scmDx10HirPass_exc},  // 658 sample_c_b
    {659, 1, 0, 5, scmPass_exc, scmSample_C_D_exc, scmSample_C_DWorker_exc, scmDx10HirPass_exc},  // 659 sample_c_d
    {660, 1, 0, 2, scmPass_exc, scmDeal_exc, scmDealWorker_exc, scmDx10HirPass_exc},  // 660 deal
    {661, 1, 0, 2, scmPass_exc, scmFail_exc, scmFailWorker_exc, scmDx10HirPass_exc},  // 661 shuffle
    {662, 1, 0, 3, scmPass_exc, scmPack_exc, scmPackWorker_exc, scmDx10HirPass_exc},  // 662 pack
    {663, 1, 0, 2, scmPass_exc, scmUnpack_exc, scmUnpackWorker_exc, scmDx10HirPass_exc},  // 663 unpack
    {664, 1, 0, 2, scmPass_exc, scmFail_exc, scmFailWorker_exc, scmDx10HirPass_exc},  // 664 imul_pp
    {665, 1, 0, 3, scmPass_exc, scmFail_exc, scmFailWorker_exc, scmDx10HirPass_exc},  // 665 sad
    {666, 1, 0, 2, scmPass_exc, scmFail_exc, scmFailWorker_exc, scmDx10HirPass_exc},  // 666 dpn
    {667, 1, 0, 2, scmPass_exc, scmAve_exc, scmAveWorker_exc, scmDx10HirPass_exc},  // 667 ave
    {668, 1, 0, 2, scmPass_exc, scmClamp_exc, scmClampWorker_exc, scmDx10HirPass_exc},  // 668 clamp
    {669, 1, 0, 2, scmPass_exc, scmIClamp_exc, scmIClampWorker_exc, scmDx10HirPass_exc},  // 669 iclamp
    {670, 1, 0, 1, scmPass_exc, scmFail_exc, scmFailWorker_exc, scmDx10HirPass_exc},  // 670 load
    {671, 0, 0, 2, scmPass_exc, scmFail_exc, scmFailWorker_exc, scmDx10HirPass_exc},  // 671 store
    {672, 0, 0, 0, scmPass_exc, scmFail_exc, scmFailWorker_exc, scmDx10HirPass_exc},  // 672 dcl_res_addr
    {673, 1, 0, 2, scmPass_exc, scmNor_exc, scmNorWorker_exc, scmDx10HirPass_exc},  // 673 nor
    {674, 1, 0, 1, scmPass_exc, scmFail_exc, scmFailWorker_exc, scmDx10HirPass_exc},  // 674 isum
    {675, 2, 0, 3, scmIdivPatch_exc, scmIdiv_exc, scmIdivWorker_exc, scmDx10HirPass_exc},  // 675 idiv
    {676, 1, 0, 1, scmPass_exc, scmIsInf_exc, scmIsInfWorker_exc, scmDx10HirPass_exc},  // 676 isInf
    {677, 1, 0, 1, scmPass_exc, scmIsNan_exc, scmIsNanWorker_exc, scmDx10HirPass_exc},  // 677 isNan
    {678, 0, 0, 0, scmPass_exc, scmNop_exc, scmNopWorker_exc, scmDx10HirPass_exc},  // 678 reserved0
    {679, 0, 0, 0, scmPass_exc, scmNop_exc, scmNopWorker_exc, scmDx10HirPass_exc},  // 679 num_opcodes
};
// clang-format on

// Operand types: temp, input, output, indexable temp, immediate32, immediate64, sampler,
// resource, constant buffer, immediate constant buffer, label, primitive id, output depth,
// null, rasterizer, output coverage mask, stream; then the D3D11 types 17 to 39 in order.
const uint8_t scmConvertDX10TypeToStm[SCM_DX10_TYPE_COUNT] = {
    0,  1,  41, 42, 37, 0,  10, 3,  43, 44, 18, 45, 9,  46, 48, 47, 0,  64, 65, 66,
    67, 68, 69, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79, 80, 81, 82, 83, 84, 85, 86,
};

// Maps an opcode from either numbering range to its row, or to null when neither table covers it.
// It answers only whether a row exists, not whether the instruction can be lowered: opcode 49
// yields a row whose handlers fail, and opcode 116 yields a filler row that acts as a nop. The
// row's first number need not equal the opcode passed in, since those two rows hold 0 and 186, so
// a caller that needs the opcode later should keep its own copy. The pointer leads into a constant
// table, so it stays valid for the whole run and must not be freed or written through.
const DECODE_INSTR_EXC_tag* scmGetDecoder(uint32_t opcode) {
    // Both ends are inclusive, and both must be tested before the subtraction below. The opcode is
    // unsigned, so a value under SCM_EXT_OPCODE_FIRST would wrap round to a huge index instead of
    // going negative, and one past SCM_EXT_OPCODE_LAST would run off the end of the table. The
    // extension numbers cannot be left to the main table's test either: its listed rows stop at
    // index 349, far below 640, so pow or clamp would come back as null.
    if (opcode >= SCM_EXT_OPCODE_FIRST && opcode <= SCM_EXT_OPCODE_LAST) {
        // The subtraction turns the opcode into a zero-based index. With the first row at 640,
        // opcode 675 idiv gives 675 - 640 = 35, which is the row with two destinations, three
        // sources and scmIdivPatch_exc. Changing SCM_EXT_OPCODE_FIRST without moving the rows
        // would shift every extension lookup by the same amount.
        return &decodeOglExt_EXC[opcode - SCM_EXT_OPCODE_FIRST];
    }
    // The main table needs no offset, because its index is the opcode itself: 184 reads the D3D10
    // mul row and 5 the D3D9 one. This is why rows 116 to 127 are filled with nops rather than
    // left out, as they keep the D3D10 block starting at index 128. Numbers between the two
    // tables, such as 400, and numbers above the extension range fail the comparison and give
    // null, so callers of this function have to test the result before they use it.
    return opcode < SCM_DECODE_ROWS ? &decode_EXC[opcode] : nullptr;
}

// The D3D9 lookup, which reports through a status code and hands the row back through ppRow. It
// indexes the main table directly and does not go through scmGetDecoder, since D3D9 opcodes have
// no extension range. Keeping it apart from the D3D10 lookup matters because the same operation
// has a row in each block: D3D9 mul is row 5 and decodes with scmHirWithDst_exc, while D3D10 mul
// is row 184 and decodes with scmDx10HirPass_exc, although both lower through scmMul_exc and
// scmMulWorker_exc. A row from the wrong block would read the operand tokens in the wrong format.
int scmGetDecoderEntry_exc(const DECODE_INSTR_EXC_tag** ppRow, uint32_t opcode) {
    // One upper bound is enough, because the opcode is unsigned and the D3D9 block starts at index
    // 0. The bound is inclusive, so SCM_DX9_LAST_OPCODE itself is accepted, and it has to stay
    // below SCM_DECODE_ROWS, since the index that follows is not checked against the table size.
    // Raising it into the D3D10 block would let a D3D9 stream pick up rows that decode another
    // token format.
    if (opcode > SCM_DX9_LAST_OPCODE) {
        // On this path *ppRow is left as the caller had it, not set to null. The caller must look
        // at the status first, because a pointer left over from the previous instruction would
        // otherwise pass for this one's row.
        return SCM_STATUS_NO_ROW;
    }
    *ppRow = &decode_EXC[opcode];
    // Success means that the opcode lies within the D3D9 range, not that the instruction is
    // supported. Opcode 75, for example, gets here with a row whose counts are all 0 and whose
    // lowering entries are scmFail_exc and scmFailWorker_exc, so the rejection comes when those
    // handlers run. Code that treats this status as proof of a usable instruction would miss those
    // rows.
    return SCM_STATUS_SUCCESS;
}

// The lookup for D3D10 and D3D11 instructions and for the extension opcodes, which share the style
// of decoding every operand by the row's counts. The opcode must already be in this table's
// numbering, where D3D10 add is 128; a raw D3D10 token number, in which add is 0, falls in the
// D3D9 block and is refused. The caller also has to keep the opcode beside the row, because
// several rows share all their handlers: 297 atomic_and and 298 atomic_or differ in nothing but
// their first number.
int scmGetDX10DecoderEntry_exc(const DECODE_INSTR_EXC_tag** ppRow, uint32_t opcode) {
    // The lower bound is what separates this lookup from the D3D9 one. Opcode 5 has a valid row in
    // the same table, and scmGetDecoder would return it, but that is the D3D9 mul, whose decoder
    // leaves the sources to the walk. Here it gives false, while 184, the D3D10 mul, gives true.
    // SCM_DX10_LAST_OPCODE must stay below SCM_DECODE_ROWS, otherwise an opcode could pass this
    // test and still have no row.
    const bool dx10 = opcode >= SCM_DX10_OPCODE_BASE && opcode <= SCM_DX10_LAST_OPCODE;
    // This repeats the range that scmGetDecoder tests, and the two have to change together. If
    // this one accepted more than that one does, the extra opcodes would usually come back from
    // scmGetDecoder as null, and this function would store that null and still report success.
    const bool extension = opcode >= SCM_EXT_OPCODE_FIRST && opcode <= SCM_EXT_OPCODE_LAST;
    // The accepted opcodes form two separate ranges with a gap between them, so a single minimum
    // and maximum would not do. Opcode 400 lies above the D3D10 and D3D11 rows and below 640: both
    // flags are false and it is refused. Opcode 642 is outside the first range but inside the
    // second, so it goes on to the lookup.
    if (!dx10 && !extension) {
        // As in scmGetDecoderEntry_exc, a refused opcode leaves *ppRow unchanged, so the status is
        // the only sign that no row was found.
        return SCM_STATUS_NO_ROW;
    }
    *ppRow = scmGetDecoder(opcode);
    // The pointer from scmGetDecoder is not tested for null before this, because the two range
    // checks above have already limited the opcode to numbers that have rows. That holds only
    // while the range constants agree with the table sizes. As with D3D9, success can still
    // deliver a failing row: 319 dadd returns one destination and two sources, so its operands can
    // be decoded, yet its lowering entries are scmFail_exc and scmFailWorker_exc.
    return SCM_STATUS_SUCCESS;
}
