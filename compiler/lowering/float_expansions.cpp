/*
 * Expands float instructions that take several operations: dot products, dp2add, lrp, dph,
 * normalisation and matrix products. A dot product goes through dotProductOf, which runs the
 * immediate patch on its sources, and then scmDp3Dp4Dp2Add_exc, which moves swizzled sources into
 * temporaries, chooses where the sum is built, emits the products and copies the sum to the other
 * written channels. The dph, normalise and matrix workers are built on that path. A result
 * modifier or shift is held back until the operation that completes the value, since applying it
 * to a partial result would change the outcome.
 */
#include "compiler/lowering/float_expansions.h"

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/driver/source_patches.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/operand_queries.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/lowering/alu_one_to_one.h"
#include "compiler/lowering/derived_instructions.h"
#include "compiler/lowering/flow_control.h"

namespace {

// Source opcodes the expansions hand on as their kind.
constexpr uint32_t kAdd = 2, kDp3 = 8, kDp4 = 9, kDp2Add = 90, kDp2 = 143;
// Pass-enable bit that builds a dot product as one chained FMAC.
constexpr uint64_t kChainedDotProduct = 1ull << 33;

struct DotKind {
    uint32_t count;  // components multiplied
    uint32_t mask;   // and their channels
};

DotKind dotKind(uint32_t kind) {
    switch (kind) {
    case kDp4: return {4, 0xF};
    case kDp3: return {3, 0x7};
    // kDp2 and kDp2Add both land here; the added term of dp2add is not a product and is handled
    // after the sum.
    default: return {2, 0x3};
    }
}

bool written(uint32_t mask, uint32_t j) { return (mask >> j) & 1; }

bool sameRegister(const VSDESTINATION_tag& dst, const VSSOURCE_tag& src) {
    // Selectors are not compared, so reads of different channels of one register still count as a
    // match.
    return dst.regType == src.regType && dst.regNum == src.regNum;
}

// The selectors are not x, y, z, w over the first count components.
bool needsMove(const VSSOURCE_tag& src, uint32_t count) {
    for (uint32_t c = 0; c < count; ++c) {
        // multiplyAndSum overwrites the selectors and takes component k from channel k, so any
        // other order has to be moved first. A dp2 on r0.zw is moved because selector 0 is 2; one
        // on r0.xyww is not, since only the first two selectors count.
        if (src.swizzle[c] != c) {
            return true;
        }
    }
    return false;
}

// Sources 0 and 1 read the same components of one register the same way.
bool sameOperand(const VSSOURCE_tag& a, const VSSOURCE_tag& b, uint32_t count) {
    // The modifier has to agree as well: for dot(a, -a) a single moved temporary could hold only
    // one of the two signs.
    if (a.regType != b.regType || a.regNum != b.regNum || a.srcModifier != b.srcModifier) {
        return false;
    }
    for (uint32_t c = 0; c < count; ++c) {
        if (a.swizzle[c] != b.swizzle[c]) {
            return false;
        }
    }
    return true;
}

// A FMOV of HIR source `source` into a fresh temporary, the given channels: its number.
uint32_t moveIntoTemp(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, uint32_t source, uint32_t mask,
                      MIR_INST_EXC** ppCursor) {
    const uint32_t t = scmNextTmpRegNo_exc(pInst->owner);
    INSTR_DESCRIPTOR copy = *pInst;
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0);
    scmDeriveDstTemp(&copy, t, mask);
    // The source is taken whole, so its swizzle and modifier are applied by this move and readers
    // of t use plain selectors without a modifier.
    scmDeriveSrcHir(&copy, 0, pInst, source);
    scmMovWorker_exc(pCompiler, &copy, ppCursor);
    return t;
}

// Where the sum of a dot product is built: a register and its channel, and whether it is
// the destination itself.
struct Sum {
    uint32_t regType;
    uint32_t regNum;
    uint32_t channel;
    // When set, broadcast leaves out the channel above, which already holds the result.
    bool inDestination;
};

void setAllSelectors(VSSOURCE_tag& src, uint32_t c) {
    for (uint32_t& s : src.swizzle) {
        s = c;
    }
}

// The HIR result modifier and shift, on the operation that completes the sum (the moves of
// the broadcast carry none).
void restoreResult(INSTR_DESCRIPTOR* pCopy, const INSTR_DESCRIPTOR* pInst) {
    pCopy->dst[0].dstModifier = pInst->dst[0].dstModifier;
    pCopy->dst[0].shiftScale = pInst->dst[0].shiftScale;
}

// The products and their sum, one FMAC under the chained form, else FMUL and FMADs.
void multiplyAndSum(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, INSTR_DESCRIPTOR* pCopy,
                    const Sum& sum, uint32_t kind, MIR_INST_EXC** ppCursor) {
    const uint32_t count = dotKind(kind).count;
    // The products do not complete a dp2add, so its modifier waits for the add that follows.
    const bool last = kind != kDp2Add;
    if (pInst->owner->passMask & kChainedDotProduct) {
        if (last) {
            restoreResult(pCopy, pInst);
        }
        // The number of components after the first: 3 for dp4, 2 for dp3, 1 for dp2 and dp2add.
        pCopy->replicationCount = count - 1;
        scmSetVertReplFromSwizzle_exc(&pCopy->src[0], &pCopy->src[0], 0);
        scmSetVertReplFromSwizzle_exc(&pCopy->src[1], &pCopy->src[1], 0);
        scmDeriveOperands(pCopy, SCM_OPERANDS_DS0S1);
        scmMacWorker_exc(pCompiler, pCopy, ppCursor);
        return;
    }
    scmDeriveOperands(pCopy, SCM_OPERANDS_DS0S1);
    // A dp3 becomes sum = x * x, then sum = y * y + sum, then sum = z * z + sum. Replacing all
    // selectors is valid only because needsMove has already put component k in channel k.
    setAllSelectors(pCopy->src[0], 0);
    setAllSelectors(pCopy->src[1], 0);
    scmMulWorker_exc(pCompiler, pCopy, ppCursor);
    for (uint32_t k = 1; k < count; ++k) {
        setAllSelectors(pCopy->src[0], k);
        setAllSelectors(pCopy->src[1], k);
        scmDeriveSrcRegister(pCopy, 2, sum.regType, sum.regNum, scmSelectAll(sum.channel).s);
        scmDeriveOperands(pCopy, SCM_OPERANDS_DS0S1S2);
        // With products 0.8, 0.8 and -0.9, saturating only here gives 0.7; saturating after the
        // second product as well would give 1 - 0.9 = 0.1.
        if (last && k == count - 1) {
            restoreResult(pCopy, pInst);
        }
        scmMadWorker_exc(pCompiler, pCopy, ppCursor);
    }
}

// The sum in a temporary's x, unpredicated, or in the destination's lowest written channel.
Sum placeSum(const INSTR_DESCRIPTOR* pInst, INSTR_DESCRIPTOR* pCopy, uint32_t kind) {
    const VSDESTINATION_tag& dst = pInst->dst[0];
    const uint32_t m = dotKind(kind).mask;
    const bool overlaps = (dst.writeMask & m) != 0;
    // Building in place would overwrite a component that is still to be read: in dp3 r0.y, r0, r1
    // the first FMUL would write r0.y before the second step reads it. With dp3 r0.w, r0, r1 the
    // written channel is not among those multiplied, so the sum can stay in r0.w. The sources are
    // looked at in pCopy because one already moved to a temporary no longer conflicts.
    const bool aliased = overlaps && (sameRegister(dst, pCopy->src[0]) || sameRegister(dst, pCopy->src[1]) ||
                                      (kind == kDp2Add && sameRegister(dst, pInst->src[2])));
    const bool predicated = (pInst->pred.flags & SCM_PRED_PRESENT) != 0;
    // Under a predicate the sum is computed in full in a temporary, and only the moves of the
    // broadcast are predicated. A dp2add that does not write x also uses a temporary, so its sum
    // is in channel x in either case and the add works there.
    if (aliased || predicated || (kind == kDp2Add && !written(dst.writeMask, 0))) {
        const uint32_t r = scmNextTmpRegNo_exc(pInst->owner);
        scmDerivePredicateCleared(pCopy);
        scmDeriveDstTemp(pCopy, r, 1);
        return {SCM_HIR_TEMP, r, 0, false};
    }
    uint32_t n = 0;
    while (n < 4 && !written(dst.writeMask, n)) {
        ++n;
    }
    // An empty write mask runs n up to 4; this brings it back to 0, and the mask set below stays
    // empty.
    n &= 3;
    // For a mask of 0xC, n is 2 and the sum is built in z alone; broadcast later fills w.
    pCopy->dst[0].writeMask = dst.writeMask & (1u << n);
    pCopy->dst[0].dstModifier = 0;
    pCopy->dst[0].shiftScale = 0;
    return {dst.regType, dst.regNum, n, true};
}

// FMOV of the sum into every written channel that does not hold it.
void broadcast(SCM_COMPILERINFO_EXC* pCompiler, const INSTR_DESCRIPTOR* pInst, const Sum& sum,
               MIR_INST_EXC** ppCursor) {
    INSTR_DESCRIPTOR copy = *pInst;
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0);
    // The sum already carries the modifier and shift; repeating them would, for instance, scale it
    // twice.
    copy.dst[0].dstModifier = 0;
    copy.dst[0].shiftScale = 0;
    scmDeriveSrcRegister(&copy, 0, sum.regType, sum.regNum, scmSelectAll(sum.channel).s);
    for (uint32_t l = 0; l < 4; ++l) {
        // A sum in the destination's x with mask xyz needs two moves, y and z; a sum in a
        // temporary needs one for each written channel.
        if (!written(pInst->dst[0].writeMask, l) || (sum.inDestination && l == sum.channel)) {
            continue;
        }
        copy.dst[0].writeMask = 1u << l;
        scmFMovWorker_exc(pCompiler, &copy, ppCursor);
    }
}

int dotProductOf(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, uint32_t sources, uint32_t kind,
                 MIR_INST_EXC** ppCursor) {
    for (uint32_t s = 0; s < sources; ++s) {
        // The patch works on pInst itself, so any change it makes stays in the caller's descriptor
        // for the steps that follow.
        scmMirGenericImmPatch_exc(pCompiler, pInst, s, ppCursor);
    }
    return scmDp3Dp4Dp2Add_exc(pCompiler, pInst, ppCursor, kind);
}

// dst = s0 * rsq(dot(s0, s0)) over the channels of `mask`, the dot product of its kind.
int normalise(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, uint32_t kind, uint32_t mask,
              MIR_INST_EXC** ppCursor) {
    const uint32_t a = scmNextTmpRegNo_exc(pInst->owner);
    INSTR_DESCRIPTOR copy = *pInst;
    scmDerivePredicateCleared(&copy);
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0S1);
    scmDeriveDstTemp(&copy, a, 1);
    // With source 0 in both places the operands compare as the same, so a swizzled source is moved
    // only once.
    scmDeriveSrcHir(&copy, 1, pInst, 0);
    // The dot product gets its own copy, so edits made by the immediate patch do not reach the
    // copy used for the later steps.
    INSTR_DESCRIPTOR dot = copy;
    dotProductOf(pCompiler, &dot, 2, kind, ppCursor);
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0);
    scmDeriveSrcTemp(&copy, 0, a, scmSelectAll(0).s);
    // The squared length in a.x is replaced by its reciprocal square root in the same channel.
    scmRsqWorker_exc(pCompiler, &copy, ppCursor);
    scmDerivePredicateRestored(&copy, pInst);
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0S1);
    // The destination is first written by this last multiply, so it may be the same register as
    // source 0. The predicate and result modifier also return only here.
    scmDeriveDstHir(&copy, pInst);
    copy.dst[0].writeMask &= mask;
    scmDeriveSrcHir(&copy, 0, pInst, 0);
    scmDeriveSrcTemp(&copy, 1, a, scmSelectAll(0).s);
    return scmMulWorker_exc(pCompiler, &copy, ppCursor);
}

// One dot product per row into its own channel, the rows of source 1 following one
// another; built in a temporary and moved when the destination is also read.
int matrix(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, uint32_t rows, uint32_t kind, uint32_t moveMask,
           MIR_INST_EXC** ppCursor) {
    INSTR_DESCRIPTOR copy = *pInst;
    const VSDESTINATION_tag& dst = pInst->dst[0];
    const bool aliased = sameRegister(dst, pInst->src[0]) || sameRegister(dst, pInst->src[1]);
    uint32_t c = 0;
    if (aliased) {
        // Otherwise row 0 would store its result in the destination's x, and row 1 would read that
        // as the x of its vector.
        c = scmNextTmpRegNo_exc(pInst->owner);
        scmDeriveDstTemp(&copy, c, dst.writeMask);
    }
    for (uint32_t k = 0; k < rows; ++k) {
        // Each row starts from the unpatched copy, so nothing the patches change for one row
        // carries over to the next.
        INSTR_DESCRIPTOR row = copy;
        row.opcode = kind;
        scmDeriveOperands(&row, SCM_OPERANDS_DS0S1);
        row.dst[0].writeMask = 1u << k;
        // With c4 as source 1, four rows read c4, c5, c6 and c7 and write x, y, z and w in that
        // order. The channel follows from the row alone, not from the destination's write mask.
        row.src[1].regNum = pInst->src[1].regNum + k;
        if (row.src[1].regType != SCM_HIR_TEMP) {
            scmMirSourcePatch_exc(pCompiler, &row, ppCursor);
        }
        dotProductOf(pCompiler, &row, 2, kind, ppCursor);
    }
    if (aliased) {
        // Starting again from pInst brings back the real destination with its modifier, which the
        // rows built in the temporary did not carry.
        copy = *pInst;
        scmDeriveOperands(&copy, SCM_OPERANDS_DS0);
        copy.dst[0].writeMask = moveMask;
        scmDeriveSrcTemp(&copy, 0, c, SCM_SELECT_XYZW);
        scmMovWorker_exc(pCompiler, &copy, ppCursor);
    }
    return 1;
}

}  // namespace

int scmDp3Dp4Dp2Add_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor,
                        uint32_t kind) {
    const DotKind dk = dotKind(kind);
    const bool move0 = needsMove(pInst->src[0], dk.count);
    const bool shared = sameOperand(pInst->src[0], pInst->src[1], dk.count);
    const bool move1 = needsMove(pInst->src[1], dk.count) && !shared;
    // The 0 stands for no move; g and h are read below only when their move was made.
    const uint32_t g = move0 ? moveIntoTemp(pCompiler, pInst, 0, dk.mask, ppCursor) : 0;
    const uint32_t h = move1 ? moveIntoTemp(pCompiler, pInst, 1, dk.mask, ppCursor) : 0;

    INSTR_DESCRIPTOR copy = *pInst;
    copy.opcode = kind;
    if (move0) {
        scmDeriveSrcTemp(&copy, 0, g, SCM_SELECT_XYZW);
    }
    // A shared operand reuses the temporary of source 0, so a swizzled dot(a, a) costs one move
    // rather than two.
    if (move1 || (move0 && shared)) {
        scmDeriveSrcTemp(&copy, 1, move1 ? h : g, SCM_SELECT_XYZW);
    }
    // This has to follow the source replacements above, since the aliasing test looks at the
    // copy's sources.
    const Sum sum = placeSum(pInst, &copy, kind);
    multiplyAndSum(pCompiler, pInst, &copy, sum, kind, ppCursor);
    if (kind == kDp2Add) {
        // The add writes over the sum in the same register and channel. The modifier is now due,
        // and the replication count is reset because the chained form may have changed it.
        restoreResult(&copy, pInst);
        copy.replicationCount = pInst->replicationCount;
        scmDeriveOperands(&copy, SCM_OPERANDS_DS0S1);
        scmDeriveSrcRegister(&copy, 0, sum.regType, sum.regNum, scmSelectAll(sum.channel).s);
        scmDeriveSrcHir(&copy, 1, pInst, 2);
        scmAddWorker_exc(pCompiler, &copy, ppCursor);
    }
    broadcast(pCompiler, pInst, sum, ppCursor);
    return 1;
}

// dst = s0 * (s1 - s2) + s2.
int scmLrpWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    // The difference goes to a temporary, so the destination stays untouched until the FMAD and
    // may share a register with a source. With s0 = 0.25, s1 = 8 and s2 = 4, t is 4 and the result
    // is 0.25 * 4 + 4 = 5.
    const uint32_t t = scmNextTmpRegNo_exc(pInst->owner);
    INSTR_DESCRIPTOR copy = *pInst;
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0S1);
    scmDeriveDstTemp(&copy, t, pInst->dst[0].writeMask);
    scmDeriveSrcHir(&copy, 0, pInst, 2);
    copy.src[0].srcModifier = scmNegateModifier_exc(copy.src[0].srcModifier);
    scmDeriveSrcHir(&copy, 1, pInst, 1);
    scmAddWorker_exc(pCompiler, &copy, ppCursor);
    scmDeriveOperands(&copy, SCM_OPERANDS_DS0S1S2);
    scmDeriveSrcTemp(&copy, 0, t, SCM_SELECT_XYZW);
    scmDeriveDstHir(&copy, pInst);
    scmDeriveSrcHir(&copy, 1, pInst, 0);
    scmDeriveSrcHir(&copy, 2, pInst, 2);
    return scmMadWorker_exc(pCompiler, &copy, ppCursor);
}

int scmDp2Worker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return dotProductOf(pCompiler, pInst, 2, kDp2, ppCursor);
}

int scmDp3Worker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return dotProductOf(pCompiler, pInst, 2, kDp3, ppCursor);
}

int scmDp4Worker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return dotProductOf(pCompiler, pInst, 2, kDp4, ppCursor);
}

int scmDp2AddWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return dotProductOf(pCompiler, pInst, 3, kDp2Add, ppCursor);
}

// dst = dot3(s0, s1) + s1.w.
int scmDphWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    const uint32_t t = scmNextTmpRegNo_exc(pInst->owner);
    INSTR_DESCRIPTOR copy = *pInst;
    copy.opcode = kDp3;
    // The sum goes to all four channels, so the add can read it with plain selectors whatever the
    // destination's mask is.
    scmDeriveDstTemp(&copy, t, SCM_WRITE_XYZW);
    if (!scmDp3Worker_exc(pCompiler, &copy, ppCursor)) {
        return 0;
    }
    copy.opcode = kAdd;
    copy.src[0].addrFlags = static_cast<uint8_t>(copy.src[0].addrFlags & ~SCM_SRC_REL_INDEX);
    scmDeriveSrcTemp(&copy, 0, t, SCM_SELECT_XYZW);
    for (uint32_t c = 0; c < 3; ++c) {
        // Copying the fourth selector rather than writing 3 respects a swizzle: for s1.wzyx the
        // added component is x.
        copy.src[1].swizzle[c] = copy.src[1].swizzle[3];
    }
    scmDeriveDstHir(&copy, pInst);
    return scmAddWorker_exc(pCompiler, &copy, ppCursor);
}

int scmNrmWorker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    // The length comes from x, y and z alone, but the full mask lets w be scaled by it too if the
    // destination writes w.
    normalise(pCompiler, pInst, kDp3, SCM_WRITE_XYZW, ppCursor);
    return 1;
}

int scmNrm2Worker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    normalise(pCompiler, pInst, kDp2, 0x3, ppCursor);
    return 1;
}

int scmNrm3Worker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    // Same length as nrm, but w is masked off and keeps its old value in the destination.
    normalise(pCompiler, pInst, kDp3, 0x7, ppCursor);
    return 1;
}

int scmNrm4Worker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    normalise(pCompiler, pInst, kDp4, 0xF, ppCursor);
    return 1;
}

int scmM4x4Worker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    // The mask passed on matters only when the result is built in a temporary; it then limits the
    // closing move.
    return matrix(pCompiler, pInst, 4, kDp4, pInst->dst[0].writeMask, ppCursor);
}

int scmM4x3Worker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    // Three rows fill only x, y and z of the temporary, so the closing move is fixed to those
    // channels and w is not copied.
    return matrix(pCompiler, pInst, 3, kDp4, 0x7, ppCursor);
}

int scmM3x4Worker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return matrix(pCompiler, pInst, 4, kDp3, pInst->dst[0].writeMask, ppCursor);
}

int scmM3x3Worker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    return matrix(pCompiler, pInst, 3, kDp3, 0x7, ppCursor);
}

int scmM3x2Worker_exc(SCM_COMPILERINFO_EXC* pCompiler, INSTR_DESCRIPTOR* pInst, MIR_INST_EXC** ppCursor) {
    // With c2 as source 1, x is the three-component dot product with c2 and y the one with c3.
    return matrix(pCompiler, pInst, 2, kDp3, 0x3, ppCursor);
}
