/*
 * Emits the arithmetic that prepares a cube-map read, then points the texture request at the
 * results. scmCalcTexCubeMajor_exc runs first: it finds the largest coordinate magnitude, scales
 * the coordinates by its reciprocal and returns the temporary holding both values.
 * scmCalcTexCubeDeriv_exc takes that temporary, stores the major axis's derivatives in its free z
 * and w channels, and applies the quotient rule to ddx and ddy. The helpers build scratch
 * instructions from the request and pass them to the ordinary arithmetic workers, which emit at
 * the shared cursor.
 */
#include "compiler/lowering/cube_coordinates.h"

#include <initializer_list>

#include "compiler/driver/compile_records.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/lowering/alu_one_to_one.h"
#include "compiler/lowering/comparisons.h"
#include "compiler/lowering/derived_instructions.h"
#include "compiler/lowering/sample_construction.h"

namespace {

constexpr uint32_t kNegate = 1;
constexpr uint32_t kAbsolute = 11;
constexpr uint32_t kProjected = 1;
// Predicate register 1, the scratch of the axis selection.
constexpr uint32_t kAxisPredicate = SCM_HIR_PREDICATE_BIT | 1;

uint32_t major(const INSTR_DESCRIPTOR* pInst) { return scmShaderMajor(pInst->owner->shaderVersion); }

// A plain cube resource counts only above major version 3. In version 3 the sampler's type
// decides, and the range test must come before the lookup in samplerTypes.
bool isCubeRead(const INSTR_DESCRIPTOR* pRequest) {
    const uint32_t kind = scmTextureResourceKind_exc(pRequest);
    const uint32_t m = major(pRequest);
    const uint32_t sampler = pRequest->src[2].regNum;
    const bool d3d9Cube = m == 3 && sampler < 32 && pRequest->owner->samplerTypes[sampler] == SCM_SAMPLER_CUBE;
    return (kind == SCM_RES_CUBE && m > 3) || kind == SCM_RES_CUBE_ARRAY || d3d9Cube;
}

// A scratch arithmetic instruction on the request's shader: unpredicated, the operands
// given.
INSTR_DESCRIPTOR scratch(const INSTR_DESCRIPTOR* pBase, uint32_t operands) {
    // Starting from a copy keeps the owner and other context of the request; the opcode, predicate
    // and operands of the texture read must then be replaced before an arithmetic worker sees
    // them.
    INSTR_DESCRIPTOR copy = *pBase;
    copy.opcode = SCM_OP_MOV;
    copy.replicationCount = 0;
    copy.srcChannelMask = 0;
    scmDerivePredicateCleared(&copy);
    scmDeriveOperands(&copy, operands);
    return copy;
}

// Selects through the existing swizzle: with .zxyw and c = 0 all four channels read z. The given
// modifier replaces the source's own, so callers that want to keep it pass it in.
void lane(VSSOURCE_tag& src, const VSSOURCE_tag& from, uint32_t c, uint32_t modifier) {
    src = from;
    const uint32_t component = from.swizzle[c];
    for (uint32_t& s : src.swizzle) {
        s = component;
    }
    src.srcModifier = modifier;
}

void temp(VSSOURCE_tag& src, uint32_t t, uint32_t c) {
    src = VSSOURCE_tag{};
    src.regType = SCM_HIR_TEMP;
    src.regNum = t;
    for (uint32_t& s : src.swizzle) {
        s = c;
    }
}

void tempXyzw(VSSOURCE_tag& src, uint32_t t) {
    temp(src, t, 0);
    for (uint32_t c = 0; c < 4; ++c) {
        src.swizzle[c] = c;
    }
}

// Makes the instruction take effect where p1.x is true, or where it is false with `negated`. The
// predicate must already have been written by equal.
void predicated(INSTR_DESCRIPTOR* pCopy, bool negated) {
    pCopy->pred.flags = SCM_PRED_PRESENT | (negated ? SCM_PRED_NEGATED : 0);
    pCopy->pred.regNum = kAxisPredicate;
    pCopy->pred.swizzle = 0;
}

void toPredicate(INSTR_DESCRIPTOR* pCopy) {
    scmDeriveDstTemp(pCopy, kAxisPredicate, 0x1);
    // The type is changed after the temporary destination is set up, which leaves the register
    // number and the x mask in place.
    pCopy->dst[0].regType = SCM_HIR_PREDICATE;
}

// p1.x = (a == b), unpredicated.
void equal(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pBase, const VSSOURCE_tag& a,
           const VSSOURCE_tag& b, MIR_INST_EXC** ppCursor) {
    INSTR_DESCRIPTOR eq = scratch(pBase, SCM_OPERANDS_DS0S1);
    toPredicate(&eq);
    eq.src[0] = a;
    eq.src[1] = b;
    scmEqWorker_exc(pCompiler, &eq, ppCursor);
}

// `predicate` is -1 for an unconditional move, 1 to move where p1.x is true and 0 where it is
// false.
void move(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pBase, uint32_t dstType, uint32_t dstNum,
          uint32_t mask, const VSSOURCE_tag& src, MIR_INST_EXC** ppCursor, int predicate = -1) {
    INSTR_DESCRIPTOR mov = scratch(pBase, SCM_OPERANDS_DS0);
    scmDeriveDstTemp(&mov, dstNum, mask);
    mov.dst[0].regType = dstType;
    mov.src[0] = src;
    if (predicate >= 0) {
        predicated(&mov, predicate == 0);
    }
    scmMovWorker_exc(pCompiler, &mov, ppCursor);
}

// u.xyz = (±d − c′ · m.k) × m.y, the sign by p1.
uint32_t derivative(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pRequest, const VSSOURCE_tag& d,
                    uint32_t m, uint32_t k, MIR_INST_EXC** ppCursor) {
    SCM_SHADER_INFO_EXC* pInfo = pRequest->owner;
    const uint32_t u = scmNextTmpRegNo_exc(pInfo);
    // Two multiply-adds with opposite predicates write the same u, so just one of them takes
    // effect for each shader invocation. Source 0 of the request must already be the normalised
    // c′.
    for (const bool positive : {true, false}) {
        INSTR_DESCRIPTOR mad = scratch(pRequest, SCM_OPERANDS_DS0S1S2);
        scmDeriveDstTemp(&mad, u, 0x7);
        mad.src[0] = pRequest->src[0];
        temp(mad.src[1], m, k);
        mad.src[1].srcModifier = kNegate;
        mad.src[2] = d;
        if (!positive) {
            mad.src[2].srcModifier = kNegate;
        }
        predicated(&mad, !positive);
        scmMadWorker_exc(pCompiler, &mad, ppCursor);
    }
    // The division by M is shared by both signs and so runs unpredicated. With c = (2, 4, 1) and d
    // = (1, 2, 0), M is 4, c′ is (0.5, 1, 0.25) and m.k is 2: the multiply-add gives (0, 0, -0.5)
    // and the scaling by 0.25 gives (0, 0, -0.125).
    INSTR_DESCRIPTOR mul = scratch(pRequest, SCM_OPERANDS_DS0S1);
    scmDeriveDstTemp(&mul, u, 0x7);
    tempXyzw(mul.src[0], u);
    temp(mul.src[1], m, 1);
    scmMulWorker_exc(pCompiler, &mul, ppCursor);
    return u;
}

}  // namespace

uint32_t scmCalcTexCubeMajor_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pRequest, INSTR_DESCRIPTOR*,
                                 MIR_INST_EXC** ppCursor) {
    if (!isCubeRead(pRequest)) {
        return SCM_NONE;
    }
    SCM_SHADER_INFO_EXC* pInfo = pRequest->owner;
    // Copied, because source 0 of the request is overwritten at the end.
    const VSSOURCE_tag c = pRequest->src[0];
    const uint32_t m = scmNextTmpRegNo_exc(pInfo);
    const bool unpredicated = (c.addrFlags & SCM_SRC_LOADED) != 0;
    INSTR_DESCRIPTOR max = scratch(pRequest, SCM_OPERANDS_DS0S1);
    scmDeriveDstTemp(&max, m, 0x1);
    // Two steps give the maximum of three: for (2, -4, 1), max(2, 4) = 4 goes to m.x, then max(1,
    // 4) keeps 4. The reciprocal 0.25 goes to m.y, and t.xyz becomes (0.5, -1, 0.25).
    lane(max.src[0], c, 0, kAbsolute);
    lane(max.src[1], c, 1, kAbsolute);
    scmSetMirFlag(*ppCursor, SCM_MIRF_NO_BLOCK_PRED, unpredicated);
    scmMaxWorker_exc(pCompiler, &max, ppCursor);
    lane(max.src[0], c, 2, kAbsolute);
    temp(max.src[1], m, 0);
    // Set again because the first max takes the cursor by pointer and can move it.
    scmSetMirFlag(*ppCursor, SCM_MIRF_NO_BLOCK_PRED, unpredicated);
    scmMaxWorker_exc(pCompiler, &max, ppCursor);
    INSTR_DESCRIPTOR rcp = scratch(pRequest, SCM_OPERANDS_DS0);
    scmDeriveDstTemp(&rcp, m, 0x2);
    temp(rcp.src[0], m, 0);
    scmRcpWorker_exc(pCompiler, &rcp, ppCursor);
    // The coordinates keep their modifier: the magnitudes above are of the values read.
    const uint32_t t = scmNextTmpRegNo_exc(pInfo);
    INSTR_DESCRIPTOR mul = scratch(pRequest, SCM_OPERANDS_DS0S1);
    scmDeriveDstTemp(&mul, t, 0x7);
    mul.src[0] = c;
    temp(mul.src[1], m, 1);
    scmMulWorker_exc(pCompiler, &mul, ppCursor);
    const bool arrayed = major(pRequest) > 3 && scmTextureResourceKind_exc(pRequest) == SCM_RES_CUBE_ARRAY;
    // The multiply writes only xyz of the fresh temporary, so w has to be copied separately, and
    // unscaled.
    if (arrayed || pRequest->controls == kProjected) {
        VSSOURCE_tag w;
        lane(w, c, 3, 0);
        move(pCompiler, pRequest, SCM_HIR_TEMP, t, 0x8, w, ppCursor);
    }
    tempXyzw(pRequest->src[0], t);
    return m;
}

void scmCalcTexCubeDeriv_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pRequest, INSTR_DESCRIPTOR* pInst,
                             MIR_INST_EXC** ppCursor, uint32_t m) {
    const uint32_t kind = scmTextureResourceKind_exc(pRequest);
    if ((kind != SCM_RES_CUBE && kind != SCM_RES_CUBE_ARRAY) || m == SCM_NONE) {
        return;
    }
    SCM_SHADER_INFO_EXC* pInfo = pRequest->owner;
    // These are the coordinates before normalisation, taken from the instruction because the
    // request's source 0 now holds c′. Only they can be compared with M.
    const VSSOURCE_tag& c = pInst->src[0];
    const VSSOURCE_tag ddx = pRequest->src[3];
    const VSSOURCE_tag ddy = pRequest->src[4];
    // s.x keeps the caller's p1.x, which the first comparison below would destroy; s.y receives
    // the signed major coordinate.
    const uint32_t s = scmNextTmpRegNo_exc(pInfo);
    VSSOURCE_tag p1;
    temp(p1, kAxisPredicate, 0);
    p1.regType = SCM_HIR_PREDICATE;
    move(pCompiler, pRequest, SCM_HIR_TEMP, s, 0x1, p1, ppCursor);
    VSSOURCE_tag mx;
    temp(mx, m, 0);
    // Each axis whose magnitude equals M writes its ddx to m.z, its ddy to m.w and its signed
    // coordinate to s.y. On a tie the later axis overwrites all three, so they stay consistent:
    // (3, -3, 1) ends with y and s.y = -3.
    for (uint32_t k = 0; k < 3; ++k) {
        VSSOURCE_tag axis;
        lane(axis, c, k, kAbsolute);
        equal(pCompiler, pRequest, mx, axis, ppCursor);
        VSSOURCE_tag from;
        lane(from, ddx, k, ddx.srcModifier);
        move(pCompiler, pRequest, SCM_HIR_TEMP, m, 0x4, from, ppCursor, 1);
        lane(from, ddy, k, ddy.srcModifier);
        move(pCompiler, pRequest, SCM_HIR_TEMP, m, 0x8, from, ppCursor, 1);
        lane(from, c, k, c.srcModifier);
        move(pCompiler, pRequest, SCM_HIR_TEMP, s, 0x2, from, ppCursor, 1);
    }
    VSSOURCE_tag signedMajor;
    temp(signedMajor, s, 1);
    // M equals the signed coordinate just when the major axis is not negative, so p1.x now holds
    // the sign that derivative selects by.
    equal(pCompiler, pRequest, mx, signedMajor, ppCursor);
    const uint32_t u = derivative(pCompiler, pRequest, ddx, m, 2, ppCursor);
    const uint32_t v = derivative(pCompiler, pRequest, ddy, m, 3, ppCursor);
    VSSOURCE_tag saved;
    temp(saved, s, 0);
    // Restoring must wait until both derivatives are emitted, since their multiply-adds are
    // predicated on p1.x.
    move(pCompiler, pRequest, SCM_HIR_PREDICATE, kAxisPredicate, 0x1, saved, ppCursor);
    if (pRequest->opcode == SCM_EU_SAMP_C_D) {
        // derivative fills only xyz of v, so for this opcode the w channel of ddy is carried over
        // before v replaces source 4.
        move(pCompiler, pRequest, SCM_HIR_TEMP, v, 0x8, ddy, ppCursor);
    }
    tempXyzw(pRequest->src[3], u);
    tempXyzw(pRequest->src[4], v);
}
