// The lowering protocol's shared pieces and the float ALU, rounding and conversion opcodes
// that lower into one EU operation per written channel.
//
// Every validator, patch and worker of compiler/lowering keeps the dispatch's protocol
// (compiler/driver/mir_dispatch.h): it works on the scratch instruction, never on the HIR
// list's; it returns non-zero for success; what it emits is appended at the cursor in the
// order of emission and stays there whatever follows. Workers that need several operations
// build derived instructions (derived_instructions.h) and call the emit helpers below or
// other workers on them. An expansion returns 1 after its last call unless its Part says
// it tests an intermediate result; a failed emission inside it is still seen by the
// compilation when the MIR pool ran out (the program record's mark).
#pragma once

#include <cstdint>

#include "compiler/driver/decode_tables.h"

// ---- emit helpers: the opcode once per written channel, with source 0, sources 0 and 1,
// or sources 0 to 2; the _Sign form sets the signed flag on the cursor first and the
// emitter carries it into every instruction. 1, or 0 when the emitter failed.
KQG_EXPORT int scmScalar_ALU_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, uint32_t opcodeWord,
                                 MIR_INST_EXC** ppCursor);
KQG_EXPORT int scm2OP_ALU_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, uint32_t opcodeWord,
                              MIR_INST_EXC** ppCursor);
KQG_EXPORT int scm3OP_ALU_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, uint32_t opcodeWord,
                              MIR_INST_EXC** ppCursor);
KQG_EXPORT int scm2OP_ALU_Sign_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, uint32_t opcodeWord,
                                   MIR_INST_EXC** ppCursor);

// ---- move workers ----------------------------------------------------------------------
// FMOV, and MOVIMM of an immediate source, per written channel.
SCM_DECLARE_WORKER(scmFMovWorker_exc)
SCM_DECLARE_WORKER(scmMovImmWorker_exc)
// The general move: FLTFX into the address register of vertex shaders up to 1.1 (and of
// every later stage's older form), MOV of the bit pattern for predicates and the
// return-address register, FMOV otherwise.
SCM_DECLARE_WORKER(scmMovWorker_exc)
// FMOV of the absolute value of source 0.
SCM_DECLARE_WORKER(scmAbsWorker_exc)

// ---- building blocks other workers call -------------------------------------------------
// The unsigned integer add: IADDI when source 1 is an immediate, else IADD.
SCM_DECLARE_WORKER(scmUaddWorker_exc)
// FMAC, the chained multiply-accumulate of the dot products.
SCM_DECLARE_WORKER(scmMacWorker_exc)

// ---- validators: one check of the operand shape each -----------------------------------
#define SCM_ALU_VALIDATORS(X)                                                                                      \
    X(scmMov_exc) X(scmMovA_exc) X(scmRcp_exc) X(scmRsq_exc) X(scmExp_exc) X(scmLog_exc) X(scmLit_exc)             \
    X(scmFrc_exc) X(scmAbs_exc) X(scmNrm_exc) X(scmExpp_exc) X(scmLogp_exc) X(scmSin_exc) X(scmCos_exc)            \
    X(scmFlr_exc) X(scmSwz_exc) X(scmArl_exc) X(scmFtoI_exc) X(scmFtoU_exc) X(scmRoundNE_exc) X(scmRoundNI_exc)    \
    X(scmRoundPI_exc) X(scmRoundZ_exc) X(scmItoF_exc) X(scmUtoF_exc) X(scmIsInf_exc) X(scmIsNan_exc)               \
    X(scmLogE_exc) X(scmExpE_exc) X(scmSign_exc) X(scmNrm2_exc) X(scmNrm3_exc) X(scmNrm4_exc) X(scmAny_exc)         \
    X(scmAll_exc) X(scmAdd_exc) X(scmSub_exc) X(scmMul_exc) X(scmDp3_exc) X(scmDp4_exc) X(scmDp2_exc)               \
    X(scmMin_exc) X(scmMax_exc) X(scmDst_exc) X(scmPow_exc) X(scmCrs_exc) X(scmSge_exc) X(scmSlt_exc)               \
    X(scmBem_exc) X(scmSetp_exc) X(scmDiv_exc) X(scmSqrt_exc) X(scmEq_exc) X(scmGe_exc) X(scmLt_exc)                \
    X(scmNe_exc) X(scmIeq_exc) X(scmIge_exc) X(scmIlt_exc) X(scmIne_exc) X(scmUge_exc) X(scmUlt_exc)                \
    X(scmMod_exc) X(scmStep_exc) X(scmUnpack_exc) X(scmAve_exc) X(scmClamp_exc) X(scmMad_exc) X(scmLrp_exc)         \
    X(scmSgn_exc) X(scmCmp_exc) X(scmCnd_exc) X(scmDp2Add_exc) X(scmMix_exc) X(scmSStep_exc) X(scmPack_exc)         \
    X(scmM4x4_exc) X(scmM4x3_exc) X(scmM3x4_exc) X(scmM3x3_exc) X(scmM3x2_exc) X(scmDX10SinCos_exc) X(scmDph_exc)   \
    X(scmSinCos_exc)
SCM_ALU_VALIDATORS(SCM_DECLARE_VALIDATOR)

// ---- patches: the modifiers an operand may keep, and the operands of the conversions ---
SCM_DECLARE_PATCH(scmLrpPatch_exc)
SCM_DECLARE_PATCH(scmSgnPatch_exc)
SCM_DECLARE_PATCH(scmSincosPatch_exc)
SCM_DECLARE_PATCH(scmDP2AddPatch_exc)
SCM_DECLARE_PATCH(scmItoFPatch_exc)
SCM_DECLARE_PATCH(scmUtoFPatch_exc)

// ---- workers of the one-to-one opcodes -------------------------------------------------
#define SCM_ALU_WORKERS(X)                                                                                          \
    X(scmAddWorker_exc) X(scmSubWorker_exc) X(scmMadWorker_exc) X(scmMulWorker_exc) X(scmRcpWorker_exc)            \
    X(scmRsqWorker_exc) X(scmMinWorker_exc) X(scmMaxWorker_exc) X(scmExpWorker_exc) X(scmLogWorker_exc)            \
    X(scmFrcWorker_exc) X(scmMovAWorker_exc) X(scmArlWorker_exc) X(scmFtoIWorker_exc) X(scmFtoUWorker_exc)         \
    X(scmItoFWorker_exc) X(scmUtoFWorker_exc) X(scmRoundNEWorker_exc) X(scmRoundNIWorker_exc)                      \
    X(scmRoundPIWorker_exc) X(scmRoundZWorker_exc) X(scmPackWorker_exc) X(scmUnpackWorker_exc)                      \
    X(scmAveWorker_exc) X(scmClampWorker_exc)
SCM_ALU_WORKERS(SCM_DECLARE_WORKER)

// The conversion unit's control words (source 1 of FLTFX and FXTFL), passed to the EU as
// they are: their bit layout is the hardware's. 0x7C0 serves mova, itof and utof, 0x47C0
// ftoi and ftou, 0xC7C0 arl and the moves into the address register.
constexpr uint32_t SCM_CONVERT_WORD_7C0 = 0x7C0;
constexpr uint32_t SCM_CONVERT_WORD_47C0 = 0x47C0;
constexpr uint32_t SCM_CONVERT_WORD_C7C0 = 0xC7C0;
