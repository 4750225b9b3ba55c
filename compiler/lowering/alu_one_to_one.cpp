/*
 * Lowers D3D shader instructions, mostly float arithmetic, rounding, moves and conversions, into
 * EU operations appended at the cursor. A validator checks the operand shape, a patch marks which
 * source modifiers may stay or prepares operands, and a worker picks the opcode and hands the
 * instruction to an emit helper, which calls the decode emitter for one, two or three sources.
 * Most workers are a single helper call; the conversions, the split multiply-add, the D3D9 rsq and
 * the absolute value edit a local copy of the instruction first. Some workers and patches write
 * into the instruction they are given, so it must be the scratch one. Version tests on the owner's
 * shader version separate D3D9 behaviour from D3D10.
 */
#include "compiler/lowering/alu_one_to_one.h"

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/driver/mir_dispatch.h"
#include "compiler/driver/mir_emitters.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/operand_queries.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/lowering/derived_instructions.h"
#include "compiler/lowering/integer_operand_patches.h"

namespace {

// D3D9 source modifier of the absolute value.
constexpr uint32_t kAbsolute = 11;
// The modifiers a source may keep: all three.
constexpr uint32_t kKeepsEveryModifier = SCM_SRC_NATIVE_ABSOLUTE | SCM_SRC_NATIVE_NEGATE | SCM_SRC_NATIVE_NEG_ABSOLUTE;

// The last version word whose moves into the address register convert to fixed point:
// vertex shaders 1.1, and the stages numbered below them.
constexpr uint32_t kLastFixedPointAddressVersion = 0xFFFE0101;
// Pass-enable bit that splits a multiply-add of vertex and compute shaders.
constexpr uint64_t kSplitMadPass = 1ull << 54;

uint32_t versionOf(const INSTR_DESCRIPTOR* pInst) { return pInst->owner->shaderVersion; }
uint32_t majorOf(const INSTR_DESCRIPTOR* pInst) { return scmShaderMajor(versionOf(pInst)); }

// How a conversion treats its result: signed, and saturated.
struct Conversion {
    // EU_FLTFX for float to integer, EU_FXTFL for integer to float.
    uint32_t opcodeWord;
    // Becomes the immediate source 1 of the operation, replacing whatever the instruction held
    // there.
    uint32_t control;
    // Selects the emit helper that sets the signed flag on the cursor. Without it the integer side
    // is taken as unsigned.
    bool signedForm;
    // Adds the saturate bit to the destination modifier; bits already there are kept.
    bool saturate;
};

// mova and the 1.1 address move are both signed FLTFX without saturation and differ only in the
// control word.
constexpr Conversion kMova{EU_FLTFX, SCM_CONVERT_WORD_7C0, true, false};
constexpr Conversion kArl{EU_FLTFX, SCM_CONVERT_WORD_C7C0, false, false};
// Shares its control word with arl but is signed, so negative address offsets keep their sign.
constexpr Conversion kAddressMove{EU_FLTFX, SCM_CONVERT_WORD_C7C0, true, false};
// ftoi and ftou are the only conversions here that saturate, in line with D3D10, where a float
// outside the integer range clamps to its limit: ftou of -1.0 gives 0.
constexpr Conversion kFtoI{EU_FLTFX, SCM_CONVERT_WORD_47C0, true, true};
constexpr Conversion kFtoU{EU_FLTFX, SCM_CONVERT_WORD_47C0, false, true};
constexpr Conversion kItoF{EU_FXTFL, SCM_CONVERT_WORD_7C0, true, false};
// Differs from itof only in the missing signed flag: the bits 0xFFFFFFFF convert to about
// 4294967295.0 here and to -1.0 with itof.
constexpr Conversion kUtoF{EU_FXTFL, SCM_CONVERT_WORD_7C0, false, false};

// FLTFX or FXTFL of source 0, the control word as source 1.
int convert(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, const Conversion& c,
            MIR_INST_EXC** ppCursor) {
    // The caller's instruction is const and stays as it was; only the copy gets the control word
    // and the saturate bit.
    INSTR_DESCRIPTOR copy = *pInst;
    // The HIR conversions bring one source. The operand set is widened to two first, so that the
    // immediate set next counts as a present source 1.
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0S1);
    scmDeriveSrcImmediate(&copy, 1, c.control);
    if (c.saturate) {
        copy.dst[0].dstModifier |= SCM_RESULT_SATURATE;
    }
    return c.signedForm ? scm2OP_ALU_Sign_exc(pCompiler, &copy, c.opcodeWord, ppCursor)
                        : scm2OP_ALU_exc(pCompiler, &copy, c.opcodeWord, ppCursor);
}

// These registers hold raw bits and not a float value. scmMovWorker_exc asks this of the
// destination and of the source, so one such operand on either side is enough to avoid the float
// move.
bool movesBitPattern(uint32_t regType) { return regType == SCM_HIR_PREDICATE || regType == SCM_HIR_RETURN_ADDRESS; }

// A multiply-add split per channel: FMUL into a temporary of its own, then FADD.
int splitMad(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    // With write mask 0101 the loop runs for channels 0 and 2 and emits FMUL t0.x, FADD d.x, FMUL
    // t1.z, FADD d.z. A channel outside the mask costs neither a temporary nor an instruction.
    for (uint32_t i = 0; i < 4; ++i) {
        if (!((pInst->dst[0].writeMask >> i) & 1)) {
            continue;
        }
        const uint32_t t = scmNextTmpRegNo_exc(pInst->owner);
        // Copied afresh for each channel, because the previous round left the copy with the FADD's
        // operands: the real destination, the temporary as source 0 and the addend as source 1.
        INSTR_DESCRIPTOR copy = *pInst;
        scmDeriveOperands(&copy, SCM_OPERANDS_DS0S1);
        scmDeriveDstTemp(&copy, t, 1u << i);
        scm2OP_ALU_exc(pCompiler, &copy, EU_FMUL, ppCursor);
        // The product was written to channel i of the temporary, so channel i is selected for
        // every position and the FADD finds it whichever channel it writes.
        scmDeriveSrcTemp(&copy, 0, t, scmSelectAll(i).s);
        scmDeriveDstHir(&copy, pInst);
        // Narrowed only after the destination has been taken back from the instruction; with the
        // full mask each FADD would write all the destination's channels from one channel's
        // product.
        copy.dst[0].writeMask = 1u << i;
        // The addend is source 2 of the multiply-add, but FADD reads sources 0 and 1, so it moves
        // down to source 1.
        scmDeriveSrcHir(&copy, 1, pInst, 2);
        scm2OP_ALU_exc(pCompiler, &copy, EU_FADD, ppCursor);
    }
    return 1;
}

// The D3D9 rsq: rsq(|s0.x|) into a temporary, then moved into every written channel.
int dx9Rsq(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    const uint32_t t = scmNextTmpRegNo_exc(pInst->owner);
    INSTR_DESCRIPTOR copy = *pInst;
    // The temporary is computed without the predicate and only the final move is predicated, so
    // the temporary has a value on every path and the real destination still changes only where
    // the predicate allows.
    scmDerivePredicateCleared(&copy);
    scmDeriveDstTemp(&copy, t, 1);
    // The result modifier acts on the RSQ and is cleared again before the move, so it is applied
    // exactly once.
    copy.dst[0].dstModifier = pInst->dst[0].dstModifier;
    // Replaces the source's own modifier instead of combining with it: a negated source also ends
    // up as its absolute value.
    copy.src[0].srcModifier = kAbsolute;
    scmScalar_ALU_exc(pCompiler, &copy, EU_RSQ, ppCursor);
    scmDerivePredicateRestored(&copy, pInst);
    scmDeriveDstHir(&copy, pInst);
    copy.dst[0].dstModifier = 0;
    // The result sits in channel 0 alone, so that channel is replicated. A destination mask of
    // xyzw costs one RSQ and four moves.
    scmDeriveSrcTemp(&copy, 0, t, scmSelectAll(0).s);
    scmMovWorker_exc(pCompiler, &copy, ppCursor);
    return 1;
}

// Runs two opcodes over the same instruction, with the same sources, destination and write mask,
// in the order given. A full mask yields eight instructions, all four of the first opcode before
// those of the second. Returns 1 whatever the emit helpers report.
int twoPasses(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, uint32_t first, uint32_t second,
              MIR_INST_EXC** ppCursor) {
    scm2OP_ALU_exc(pCompiler, pInst, first, ppCursor);
    scm2OP_ALU_exc(pCompiler, pInst, second, ppCursor);
    return 1;
}

bool isTemp(const VSSOURCE_tag& src) { return src.regType == SCM_HIR_TEMP; }
// An absent source gives false, so the sincos check accepts the form that carries no constant
// operands.
bool isPresentNonConstant(const INSTR_DESCRIPTOR* pInst, uint32_t s) {
    return (pInst->instFlags & scmHirHasSrc(s)) && pInst->src[s].regType != SCM_HIR_FLOAT_CONST;
}

}  // namespace

// ---- emit helpers ------------------------------------------------------------------------

int scmScalar_ALU_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst, uint32_t opcodeWord, MIR_INST_EXC** ppCursor) {
    // Any non-zero result of the emitter becomes 1, so callers see only 0 or 1. The two helpers
    // below do the same.
    return scmDecodeHir_DS0_exc(pInst, opcodeWord, ppCursor) != 0 ? 1 : 0;
}

int scm2OP_ALU_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst, uint32_t opcodeWord, MIR_INST_EXC** ppCursor) {
    return scmDecodeHir_DS0S1_exc(pInst, opcodeWord, ppCursor) != 0 ? 1 : 0;
}

int scm3OP_ALU_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst, uint32_t opcodeWord, MIR_INST_EXC** ppCursor) {
    return scmDecodeHir_DS0S1S2_exc(pInst, opcodeWord, ppCursor) != 0 ? 1 : 0;
}

// Nothing to write leaves the cursor's flags alone: the next instruction is not signed.
int scm2OP_ALU_Sign_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, uint32_t opcodeWord,
                        MIR_INST_EXC** ppCursor) {
    // Only the low four mask bits stand for channels. With none set no instruction would take up
    // the signed flag, and it would stay on the cursor for an unrelated one.
    if ((pInst->dst[0].writeMask & 0xF) == 0) {
        return scm2OP_ALU_exc(pCompiler, pInst, opcodeWord, ppCursor);
    }
    scmSetMirFlag(*ppCursor, SCM_MIRF_SIGNED, true);
    return scm2OP_ALU_exc(pCompiler, pInst, opcodeWord, ppCursor);
}

// ---- moves -------------------------------------------------------------------------------

int scmFMovWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return scmScalar_ALU_exc(pCompiler, pInst, EU_FMOV, ppCursor);
}

int scmMovImmWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return scmScalar_ALU_exc(pCompiler, pInst, EU_MOVIMM, ppCursor);
}

int scmMovWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    // D3D9 gives the address and texture registers the same type number, so under a vertex shader
    // version this type is the address register. Version 1.1 (0xFFFE0101) passes the test, while
    // vertex 2.0 (0xFFFE0200) and pixel 1.1 (0xFFFF0101) do not. The test comes first, so a move
    // to the address register converts whatever its source type.
    if (versionOf(pInst) <= kLastFixedPointAddressVersion && pInst->dst[0].regType == SCM_HIR_TEXTURE) {
        return convert(pCompiler, pInst, kAddressMove, ppCursor);
    }
    if (movesBitPattern(pInst->dst[0].regType) || movesBitPattern(pInst->src[0].regType)) {
        return scmScalar_ALU_exc(pCompiler, pInst, EU_MOV, ppCursor);
    }
    return scmFMovWorker_exc(pCompiler, pInst, ppCursor);
}

int scmAbsWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    INSTR_DESCRIPTOR copy = *pInst;
    // Cuts the instruction to one source, so a worker may pass an instruction with more operands
    // and have only source 0 used.
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0);
    copy.src[0].srcModifier = kAbsolute;
    return scmFMovWorker_exc(pCompiler, &copy, ppCursor);
}

int scmUaddWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    // Only source 1 is examined. A caller with an immediate has to place it there to get IADDI.
    const uint32_t opcodeWord = pInst->src[1].regType == SCM_HIR_IMMEDIATE ? EU_IADDI : EU_IADD;
    return scm2OP_ALU_exc(pCompiler, pInst, opcodeWord, ppCursor);
}

int scmMacWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    // Two sources are passed and the accumulated term is not among them, so a caller building a
    // dot product depends on the order in which it emits these.
    return scm2OP_ALU_exc(pCompiler, pInst, EU_FMAC, ppCursor);
}

// ---- validators --------------------------------------------------------------------------

#define SCM_VALIDATOR_OF(name, family) \
    int name(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst) { return family(pCompiler, pInst); }
// The letters give the operand shape: D for destinations, S for sources. Each generated validator
// only forwards to the check of its shape, so opcodes listed under one macro accept exactly the
// same operands.
#define SCM_DS0_VALIDATOR(name) SCM_VALIDATOR_OF(name, scmValidate_DS0_exc)
#define SCM_DS0S1_VALIDATOR(name) SCM_VALIDATOR_OF(name, scmValidate_DS0S1_exc)
#define SCM_DS0S1S2_VALIDATOR(name) SCM_VALIDATOR_OF(name, scmValidate_DS0S1S2_exc)
#define SCM_D1S0S1_VALIDATOR(name) SCM_VALIDATOR_OF(name, scmValidate_D1S0S1_exc)

// scmSub_exc in the list below forwards to scmAdd_exc and not to the shape check itself, so a rule
// added to the add validator also binds the subtract.
SCM_DS0_VALIDATOR(scmMov_exc)
SCM_DS0_VALIDATOR(scmMovA_exc)
SCM_DS0_VALIDATOR(scmRcp_exc)
SCM_DS0_VALIDATOR(scmRsq_exc)
SCM_DS0_VALIDATOR(scmExp_exc)
SCM_DS0_VALIDATOR(scmLog_exc)
SCM_DS0_VALIDATOR(scmLit_exc)
SCM_DS0_VALIDATOR(scmFrc_exc)
SCM_DS0_VALIDATOR(scmAbs_exc)
SCM_DS0_VALIDATOR(scmNrm_exc)
SCM_DS0_VALIDATOR(scmExpp_exc)
SCM_DS0_VALIDATOR(scmLogp_exc)
SCM_DS0_VALIDATOR(scmSin_exc)
SCM_DS0_VALIDATOR(scmCos_exc)
SCM_DS0_VALIDATOR(scmFlr_exc)
SCM_DS0_VALIDATOR(scmSwz_exc)
SCM_DS0_VALIDATOR(scmArl_exc)
SCM_DS0_VALIDATOR(scmFtoI_exc)
SCM_DS0_VALIDATOR(scmFtoU_exc)
SCM_DS0_VALIDATOR(scmRoundNE_exc)
SCM_DS0_VALIDATOR(scmRoundNI_exc)
SCM_DS0_VALIDATOR(scmRoundPI_exc)
SCM_DS0_VALIDATOR(scmRoundZ_exc)
SCM_DS0_VALIDATOR(scmItoF_exc)
SCM_DS0_VALIDATOR(scmUtoF_exc)
SCM_DS0_VALIDATOR(scmIsInf_exc)
SCM_DS0_VALIDATOR(scmIsNan_exc)
SCM_DS0_VALIDATOR(scmLogE_exc)
SCM_DS0_VALIDATOR(scmExpE_exc)
SCM_DS0_VALIDATOR(scmSign_exc)
SCM_DS0_VALIDATOR(scmNrm2_exc)
SCM_DS0_VALIDATOR(scmNrm3_exc)
SCM_DS0_VALIDATOR(scmNrm4_exc)
SCM_DS0_VALIDATOR(scmAny_exc)
SCM_DS0_VALIDATOR(scmAll_exc)

SCM_DS0S1_VALIDATOR(scmAdd_exc)
SCM_VALIDATOR_OF(scmSub_exc, scmAdd_exc)
SCM_DS0S1_VALIDATOR(scmMul_exc)
SCM_DS0S1_VALIDATOR(scmDp3_exc)
SCM_DS0S1_VALIDATOR(scmDp4_exc)
SCM_DS0S1_VALIDATOR(scmDp2_exc)
SCM_DS0S1_VALIDATOR(scmMin_exc)
SCM_DS0S1_VALIDATOR(scmMax_exc)
SCM_DS0S1_VALIDATOR(scmDst_exc)
SCM_DS0S1_VALIDATOR(scmPow_exc)
SCM_DS0S1_VALIDATOR(scmCrs_exc)
SCM_DS0S1_VALIDATOR(scmSge_exc)
SCM_DS0S1_VALIDATOR(scmSlt_exc)
SCM_DS0S1_VALIDATOR(scmBem_exc)
SCM_DS0S1_VALIDATOR(scmSetp_exc)
SCM_DS0S1_VALIDATOR(scmDiv_exc)
SCM_DS0S1_VALIDATOR(scmSqrt_exc)
SCM_DS0S1_VALIDATOR(scmEq_exc)
SCM_DS0S1_VALIDATOR(scmGe_exc)
SCM_DS0S1_VALIDATOR(scmLt_exc)
SCM_DS0S1_VALIDATOR(scmNe_exc)
SCM_DS0S1_VALIDATOR(scmIeq_exc)
SCM_DS0S1_VALIDATOR(scmIge_exc)
SCM_DS0S1_VALIDATOR(scmIlt_exc)
SCM_DS0S1_VALIDATOR(scmIne_exc)
SCM_DS0S1_VALIDATOR(scmUge_exc)
SCM_DS0S1_VALIDATOR(scmUlt_exc)
SCM_DS0S1_VALIDATOR(scmMod_exc)
SCM_DS0S1_VALIDATOR(scmStep_exc)
SCM_DS0S1_VALIDATOR(scmUnpack_exc)
SCM_DS0S1_VALIDATOR(scmAve_exc)
SCM_DS0S1_VALIDATOR(scmClamp_exc)

SCM_DS0S1S2_VALIDATOR(scmMad_exc)
SCM_DS0S1S2_VALIDATOR(scmLrp_exc)
SCM_DS0S1S2_VALIDATOR(scmSgn_exc)
SCM_DS0S1S2_VALIDATOR(scmCmp_exc)
SCM_DS0S1S2_VALIDATOR(scmCnd_exc)
SCM_DS0S1S2_VALIDATOR(scmDp2Add_exc)
SCM_DS0S1S2_VALIDATOR(scmMix_exc)
SCM_DS0S1S2_VALIDATOR(scmSStep_exc)
SCM_DS0S1S2_VALIDATOR(scmPack_exc)

SCM_D1S0S1_VALIDATOR(scmM4x4_exc)
SCM_D1S0S1_VALIDATOR(scmM4x3_exc)
SCM_D1S0S1_VALIDATOR(scmM3x4_exc)
SCM_D1S0S1_VALIDATOR(scmM3x3_exc)
SCM_D1S0S1_VALIDATOR(scmM3x2_exc)

SCM_VALIDATOR_OF(scmDX10SinCos_exc, scmValidate_D1S0_exc)

int scmDph_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR*) { return 1; }

// The D3D9 sincos writes a temporary that its own source 0 must not be, and takes its two
// constant operands from constant registers.
int scmSinCos_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst) {
    const bool temporary = pInst->dst[0].regType == SCM_HIR_TEMP;
    // A missing source 1 or 2 passes; one that is present must be a float constant register.
    const bool constants = !isPresentNonConstant(pInst, 1) && !isPresentNonConstant(pInst, 2);
    // Register numbers are compared only when source 0 is a temporary, since numbers repeat
    // between register types: r3 from c3 is accepted, r3 from r3 is refused.
    const bool distinct = !isTemp(pInst->src[0]) || pInst->src[0].regNum != pInst->dst[0].regNum;
    return temporary && constants && distinct ? 1 : 0;
}

// ---- patches -----------------------------------------------------------------------------

int scmLrpPatch_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC**) {
    // Assigned, where the other patches here add bits: source 2 may keep a negation and nothing
    // else, and flags set earlier are dropped.
    pInst->src[2].immFlags = SCM_SRC_NATIVE_NEGATE;
    return 1;
}

int scmSgnPatch_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC**) {
    // Adds the absolute value to whatever modifiers source 2 may already keep.
    pInst->src[2].immFlags |= SCM_SRC_NATIVE_ABSOLUTE;
    return 1;
}

int scmSincosPatch_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC**) {
    // The validator also lets through a sincos without constants, so source 2 is touched only when
    // present.
    if (pInst->instFlags & scmHirHasSrc(2)) {
        pInst->src[2].immFlags |= SCM_SRC_NATIVE_ABSOLUTE;
    }
    return 1;
}

int scmDP2AddPatch_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC**) {
    pInst->src[2].immFlags |= kKeepsEveryModifier;
    return 1;
}

// Signed integer sources need no preparation here, so the patch just reports success.
int scmItoFPatch_exc(SCM_COMPILERINFO_EXC*, INSTR_DESCRIPTOR*, MIR_INST_EXC**) { return 1; }

int scmUtoFPatch_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    scmGeneralPatchForIntegerOperation_exc(pCompiler, pInst, ppCursor, 0, 0);
    scmGeneralPatchForIntegerOperation_exc(pCompiler, pInst, ppCursor, 1, 0);
    return 1;
}

// ---- workers -----------------------------------------------------------------------------

int scmAddWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return scm2OP_ALU_exc(pCompiler, pInst, EU_FADD, ppCursor);
}

int scmSubWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    // a - b is emitted as a + (-b). An existing modifier is taken into account, so subtracting a
    // negated source adds it. The change is made in the instruction itself, so running the worker
    // again on the same one would negate source 1 once more.
    pInst->src[1].srcModifier = scmNegateModifier_exc(pInst->src[1].srcModifier);
    return scm2OP_ALU_exc(pCompiler, pInst, EU_FADD, ppCursor);
}

int scmMadWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    const uint32_t type = scmShaderType(versionOf(pInst));
    // Both conditions are needed: a pixel shader keeps its FMAD even with the pass bit set.
    const bool split = (pInst->owner->passMask & kSplitMadPass) &&
                       (type == SCM_SHADER_VERTEX || type == SCM_SHADER_COMPUTE);
    return split ? splitMad(pCompiler, pInst, ppCursor) : scm3OP_ALU_exc(pCompiler, pInst, EU_FMAD, ppCursor);
}

int scmMulWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return scm2OP_ALU_exc(pCompiler, pInst, EU_FMUL, ppCursor);
}

// One RCP per written channel in every shader version, with the source modifier left alone, unlike
// rsq and log.
int scmRcpWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return scmScalar_ALU_exc(pCompiler, pInst, EU_RCP, ppCursor);
}

// The D3D10 rsq is one RSQ per channel; the D3D9 form takes |s0.x| once for every channel.
int scmRsqWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    // Major version 3 and below takes the D3D9 path, 4 and above the direct one, where the source
    // keeps its own modifier.
    return majorOf(pInst) >= 4 ? scmScalar_ALU_exc(pCompiler, pInst, EU_RSQ, ppCursor)
                               : dx9Rsq(pCompiler, pInst, ppCursor);
}

int scmMinWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return scm2OP_ALU_exc(pCompiler, pInst, EU_MIN, ppCursor);
}

int scmMaxWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return scm2OP_ALU_exc(pCompiler, pInst, EU_MAX, ppCursor);
}

int scmExpWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return scmScalar_ALU_exc(pCompiler, pInst, EU_EXP, ppCursor);
}

// The D3D9 log takes the logarithm of the absolute value, whatever modifier the source had.
int scmLogWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    // Covers exactly the versions that rsq sends to its D3D9 path. From major version 4 on the
    // source modifier stays, so a negative input reaches the LOG as it is.
    if (majorOf(pInst) <= 3) {
        pInst->src[0].srcModifier = kAbsolute;
    }
    return scmScalar_ALU_exc(pCompiler, pInst, EU_LOG, ppCursor);
}

int scmFrcWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return scmScalar_ALU_exc(pCompiler, pInst, EU_FRC, ppCursor);
}

int scmMovAWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return convert(pCompiler, pInst, kMova, ppCursor);
}

int scmArlWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return convert(pCompiler, pInst, kArl, ppCursor);
}

int scmFtoIWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return convert(pCompiler, pInst, kFtoI, ppCursor);
}

int scmFtoUWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return convert(pCompiler, pInst, kFtoU, ppCursor);
}

int scmItoFWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return convert(pCompiler, pInst, kItoF, ppCursor);
}

int scmUtoFWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return convert(pCompiler, pInst, kUtoF, ppCursor);
}

// Rounds to the nearest integer with ties going to the even one: 2.5 gives 2 and 3.5 gives 4.
int scmRoundNEWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return scmScalar_ALU_exc(pCompiler, pInst, EU_ROUND_NE, ppCursor);
}

int scmRoundNIWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return scmScalar_ALU_exc(pCompiler, pInst, EU_ROUND_NI, ppCursor);
}

int scmRoundPIWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return scmScalar_ALU_exc(pCompiler, pInst, EU_ROUND_PI, ppCursor);
}

// Drops the fraction. It differs from ROUND_NI only for negative values: -1.5 gives -1 here and -2
// there.
int scmRoundZWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return scmScalar_ALU_exc(pCompiler, pInst, EU_ROUND_Z, ppCursor);
}

int scmPackWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    // The low operation goes out before the high one, and both address the same destination
    // channels. Unpack below follows the same order.
    return twoPasses(pCompiler, pInst, EU_PACKL, EU_PACKH, ppCursor);
}

int scmUnpackWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return twoPasses(pCompiler, pInst, EU_UNPACKL, EU_UNPACKH, ppCursor);
}

int scmAveWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return scm2OP_ALU_exc(pCompiler, pInst, EU_AVE, ppCursor);
}

int scmClampWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return scm2OP_ALU_exc(pCompiler, pInst, EU_CLAMP, ppCursor);
}
