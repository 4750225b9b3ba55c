/*
 * Rewrites and surveys the HIR list before lowering. The pre-process step runs the optimizer
 * passes that apply, estimates register use, then walks the list once: it folds short if/else
 * blocks and movc/and pairs in place, and collects declaration masks, addressing flags and
 * constant usage in the program and shader records. Two follow-up steps read the header flags
 * gathered by that walk, so they must come after it. A separate entry point turns predicate ifs of
 * shader models 2 and 3 into predicated instructions, using a stack of open ifs.
 */
#include "compiler/driver/hir_preprocess.h"

#include <bit>
#include <cstring>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/hir_editing.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/operand_queries.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/optimize/scm_hir_optimize_exc.h"

namespace {

// These two bits of the pass mask switch the optional passes, constant propagation and loop
// unfolding. Condition propagation has no bit and runs for every D3D10/D3D11 stream.
constexpr uint64_t kConstantPropagationBit = 1ull << 37;
constexpr uint64_t kLoopUnfoldingBit = 1ull << 38;
constexpr uint32_t kVideoDevice = 0x40000;
constexpr uint32_t kDeclaredRegisterLimit = 64;  // bits of the declaration masks

// The control bits of a D3D10 if: bit 7 tests for non-zero, bits 8 and 9 other tests.
constexpr uint32_t kTestNonZero = 1u << 7;
// An if with either of these bits set is not turned into a movc, because a movc can express just
// the zero and non-zero tests.
constexpr uint32_t kTestOther = 3u << 8;

// The operand decoder sets the index bit whichever dimension is relative and adds the first-index
// bit for the outer one, so testing against this mask finds both kinds.
constexpr uint8_t kRelative = SCM_SRC_REL_INDEX | SCM_SRC_REL_FIRST;

bool hasDestination(const INSTR_DESCRIPTOR* p) { return (p->instFlags & SCM_HIR_HAS_DST) != 0; }

// Visits the ordinary sources whose presence bit is set. The index slots behind relative operands
// are not visited, so a register used purely as an address goes unseen by the callers.
template <typename F>
void forEachSource(const INSTR_DESCRIPTOR* p, F visit) {
    for (uint32_t i = 0; i < SCM_HIR_SRC_COUNT; ++i) {
        if (p->instFlags & scmHirHasSrc(i)) {
            visit(p->src[i], i);
        }
    }
}

// Compares register identity alone. Swizzle, modifier and relative addressing are ignored, so a
// caller that depends on them has to check them itself.
bool sameRegister(const VSSOURCE_tag& a, const VSSOURCE_tag& b) {
    return a.regType == b.regType && a.regNum == b.regNum && a.index0 == b.index0;
}

// Channels are not compared: a write to r0.x counts as writing the register of a source that reads
// r0.y, which errs towards refusing a rewrite.
bool writesRegisterOf(const VSDESTINATION_tag& dst, const VSSOURCE_tag& src) {
    return dst.regType == src.regType && dst.regNum == src.regNum && dst.index0 == src.index0;
}

// ---- if c / A / else / B / endif into a movc -------------------------------------------------

bool hasTwoResults(uint32_t opcode) {
    switch (opcode) {
    case SCM_OP_SINCOS:
    case SCM_OP_DX10_IMUL:
    case SCM_OP_DX10_SINCOS:
    case SCM_OP_DX10_UDIV:
    case SCM_OP_DX10_UMUL:
    case SCM_OP_DX10_SWAPC:
    case SCM_OP_EXT_ASINCOS:
    case SCM_OP_EXT_IDIV:
        return true;
    default:
        // Immediate atomics change memory besides returning a value, so running both branches
        // unconditionally would alter behaviour.
        return opcode >= SCM_OP_DX11_IMM_ATOMIC_FIRST && opcode <= SCM_OP_DX11_IMM_ATOMIC_LAST;
    }
}

// A and B may both run and leave their results in temporaries for a select.
bool areSelectable(const INSTR_DESCRIPTOR* a, const INSTR_DESCRIPTOR* b) {
    // A movc selects a single value, so instructions with two results are refused, and both sides
    // need a destination before dst[0] may be compared.
    if (a->opcode != b->opcode || hasTwoResults(a->opcode) || scmIsSampleInstruction_exc(a) || !hasDestination(a) ||
        !hasDestination(b)) {
        return false;
    }
    const VSDESTINATION_tag& x = a->dst[0];
    const VSDESTINATION_tag& y = b->dst[0];
    // Mask and modifiers must match because one movc, built from A's destination, stands for both
    // writes. The temporary requirement also keeps out instructions that write outputs or memory,
    // whose effect could not be undone by a later select.
    return x.regType == SCM_HIR_TEMP && y.regType == SCM_HIR_TEMP && x.regNum == y.regNum && x.index0 == y.index0 &&
           x.writeMask == y.writeMask && x.dstModifier == y.dstModifier && x.shiftScale == y.shiftScale &&
           !x.relative && !y.relative;
}

// Fills the source with the identity swizzle but leaves the instruction's presence flags alone;
// callers set those themselves.
void readTemporary(VSSOURCE_tag& src, uint32_t regType, uint32_t regNum, uint32_t index0) {
    std::memset(&src, 0, sizeof src);
    src.regType = regType;
    src.regNum = regNum;
    src.index0 = index0;
    for (uint32_t c = 0; c < 4; ++c) {
        src.swizzle[c] = c;
    }
}

// Matches exactly five consecutive instructions: if, A, else, B, endif. A and B stay in the list
// and run unconditionally into fresh temporaries, and the endif record is reused as the movc. On a
// mismatch it returns false before anything has been changed or a temporary number taken.
bool rewriteIfElseToMovc(SCM_SHADER_INFO_EXC* pInfo, INSTR_DESCRIPTOR* pIf) {
    INSTR_DESCRIPTOR* a = pIf->next;
    INSTR_DESCRIPTOR* pElse = a != nullptr ? a->next : nullptr;
    INSTR_DESCRIPTOR* b = pElse != nullptr ? pElse->next : nullptr;
    INSTR_DESCRIPTOR* pEndif = b != nullptr ? b->next : nullptr;
    if ((pIf->controls & kTestOther) != 0 || pEndif == nullptr || pElse->opcode != SCM_OP_DX10_ELSE ||
        pEndif->opcode != SCM_OP_DX10_ENDIF || !areSelectable(a, b)) {
        return false;
    }
    const VSDESTINATION_tag target = a->dst[0];
    const uint32_t tempA = scmNextTmpRegNo_exc(pInfo);
    const uint32_t tempB = scmNextTmpRegNo_exc(pInfo);
    // Separate temporaries keep B from seeing A's result and keep the condition intact until the
    // movc reads it. For if c / add r0, r0, 1 / else / add r0, r0, 2, both adds still read the old
    // r0, and the movc alone writes r0.
    a->dst[0].regNum = tempA;
    b->dst[0].regNum = tempB;
    const bool nonZero = (pIf->controls & kTestNonZero) != 0;
    pEndif->opcode = SCM_OP_DX10_MOVC;
    pEndif->controls = 0;
    pEndif->instFlags = SCM_HIR_HAS_DST | scmHirHasSrc(0) | scmHirHasSrc(1) | scmHirHasSrc(2);
    pEndif->dst[0] = target;
    pEndif->src[0] = pIf->src[0];
    // movc takes source 1 where the condition is non-zero. An if that tests for zero runs A on
    // zero, so its two temporaries are swapped.
    readTemporary(pEndif->src[1], SCM_HIR_TEMP, nonZero ? tempA : tempB, 0);
    readTemporary(pEndif->src[2], SCM_HIR_TEMP, nonZero ? tempB : tempA, 0);
    // The condition has to be copied out of the if before this point. The caller's saved next
    // pointer is A, which survives, so its walk can continue there.
    scmDeleteHirInstNoRoutine_exc(pInfo, pIf);
    scmDeleteHirInstNoRoutine_exc(pInfo, pElse);
    return true;
}

// ---- movc t.c, x, 0, v / and r, x, w into movc r, t.c, 0, w --------------------------------------

bool isImmediateLane(const VSSOURCE_tag& src, uint32_t channel, bool zero) {
    // Looks up the immediate through the swizzle for one lane and compares bit patterns, so a
    // float -0.0 (0x80000000) counts as non-zero.
    return src.regType == SCM_HIR_IMMEDIATE && (src.srcValue[src.swizzle[channel] & 3] == 0) == zero;
}

// The and reads, in every channel it writes, the channel the movc tested.
bool readsTestedChannel(const INSTR_DESCRIPTOR* pAnd, const VSSOURCE_tag& tested, uint32_t testedChannel) {
    const VSSOURCE_tag& src = pAnd->src[0];
    if (!sameRegister(src, tested) || src.srcModifier != tested.srcModifier || (src.addrFlags & kRelative) ||
        (tested.addrFlags & kRelative)) {
        return false;
    }
    for (uint32_t c = 0; c < 4; ++c) {
        // Channels the and does not write are skipped, since what their swizzle selects has no
        // influence on the result.
        if ((pAnd->dst[0].writeMask >> c) & 1 && src.swizzle[c] != testedChannel) {
            return false;
        }
    }
    return true;
}

// The result t is 0 exactly where the tested mask is set only when v is not 0; and the
// movc must not overwrite what the and tests.
void rewriteMovcAnd(INSTR_DESCRIPTOR* pMovc) {
    // Looks at the directly following instruction alone, so nothing can change x or t between the
    // pair.
    INSTR_DESCRIPTOR* pAnd = pMovc->next;
    const VSDESTINATION_tag& t = pMovc->dst[0];
    // The and will read t as one replicated channel, so the movc must write exactly one. A mask of
    // 4, for example, gives channel 2 below.
    if (pAnd == nullptr || pAnd->opcode != SCM_OP_DX10_AND || t.regType != SCM_HIR_TEMP || t.relative ||
        std::popcount(t.writeMask & 0xF) != 1) {
        return;
    }
    const auto channel = static_cast<uint32_t>(std::countr_zero(t.writeMask));
    const VSSOURCE_tag& tested = pMovc->src[0];
    if (!isImmediateLane(pMovc->src[1], channel, true) || !isImmediateLane(pMovc->src[2], channel, false) ||
        writesRegisterOf(t, tested) || !readsTestedChannel(pAnd, tested, tested.swizzle[channel] & 3)) {
        return;
    }
    // The movc stays and the and becomes a second movc testing t. With x = 0xFFFFFFFF, t is 0 and
    // r gets w, as x & w would give; with x = 0, t is the non-zero v and r gets 0.
    pAnd->opcode = SCM_OP_DX10_MOVC;
    // w has to move to source 2 before source 1 is overwritten with the movc's zero.
    pAnd->src[2] = pAnd->src[1];
    pAnd->src[1] = pMovc->src[1];
    readTemporary(pAnd->src[0], t.regType, t.regNum, t.index0);
    for (uint32_t c = 0; c < 4; ++c) {
        pAnd->src[0].swizzle[c] = channel;
    }
    pAnd->instFlags |= scmHirHasSrc(0) | scmHirHasSrc(1) | scmHirHasSrc(2);
}

// ---- what the walk collects ------------------------------------------------------------------

bool isRelative(const VSSOURCE_tag& src) { return (src.addrFlags & kRelative) != 0; }

// Arrays are looked up by their number plus the program's key base; an array without a record is
// passed over.
void markRelativeXSharp(SCM_SHADER_INFO_EXC* pInfo, uint32_t array) {
    if (XSHARP_INFO_EXC* pRecord = scmGetXSharpInfo_exc(pInfo, array + pInfo->programInfo->xSharpKeyBase)) {
        pRecord->flags |= SCM_XSHARP_RELATIVE;
    }
}

// Records what later stages must know about indexed registers. For an indexable temporary the
// array number is in index0, while regNum is the element, so the mark goes to the array as a
// whole.
void noteAddressing(SCM_SHADER_INFO_EXC* pInfo, const INSTR_DESCRIPTOR* p) {
    if (hasDestination(p) && p->dst[0].relative) {
        if (p->dst[0].regType == SCM_HIR_INDEXABLE_TEMP) {
            markRelativeXSharp(pInfo, p->dst[0].index0);
        } else if (scmShaderType(pInfo->shaderVersion) != SCM_SHADER_HULL) {
            pInfo->headerFlags |= SCM_HEADER_INDEXED_OUTPUTS;
        }
    }
    forEachSource(p, [&](const VSSOURCE_tag& src, uint32_t i) {
        if (src.regType == SCM_HIR_INDEXABLE_TEMP && isRelative(src)) {
            markRelativeXSharp(pInfo, src.index0);
        } else if (src.regType == SCM_HIR_INPUT && isRelative(src)) {
            pInfo->headerFlags |= SCM_HEADER_INDEXED_INPUTS;
            // A relative first index on an input means the vertex itself is chosen at run time,
            // which is flagged in addition to the general input flag.
            if (src.addrFlags & SCM_SRC_REL_FIRST) {
                pInfo->headerFlags |= SCM_HEADER_INDEXED_INPUT_VERTEX;
            }
        } else if (src.regType == SCM_HIR_FLOAT_CONST) {
            if (isRelative(src)) {
                pInfo->headerFlags |= SCM_HEADER_INDEXED_CONSTANTS;
            } else {
                // The source slot is passed on because a matrix instruction reads several
                // consecutive constants through source 1.
                scmSetConstantUsemask_exc(pInfo, src.regNum, p->opcode, i);
            }
        }
    });
}

void noteDeclaration(SCM_PROGRAM_INFO_EXC* pProgram, const INSTR_DESCRIPTOR* p) {
    const uint32_t reg = p->dst[0].regNum;
    if (p->opcode == SCM_OP_DX10_DCL_TEMPS) {
        pProgram->declaredTemps = p->src[0].srcValue[0];
    } else if (p->opcode >= SCM_OP_DX10_DCL_INPUT && p->opcode <= SCM_OP_DX10_DCL_INPUT_SIV &&
               reg < kDeclaredRegisterLimit) {
        // The limit test above matters here: shifting a 64-bit value by 64 or more is undefined.
        // Registers from 64 up leave no trace in the mask.
        pProgram->inputDeclMask |= 1ull << reg;
    } else if (p->opcode >= SCM_OP_DX10_DCL_OUTPUT && p->opcode <= SCM_OP_DX10_DCL_OUTPUT_SIV &&
               reg < kDeclaredRegisterLimit) {
        pProgram->outputDeclMask |= 1ull << reg;
    }
}

// Relatively addressed constants may read any of the first 256.
void useAllConstants(SCM_SHADER_INFO_EXC* pInfo) {
    // Each group covers 16 registers at four bits each, eight registers per mask word, so 16
    // groups with both words full make 256 registers.
    for (uint32_t g = 0; g < 16; ++g) {
        pInfo->constGroups[g].masks[0] = 0xFFFFFFFF;
        pInfo->constGroups[g].masks[1] = 0xFFFFFFFF;
    }
    pInfo->constReferenced = 1;
    // Replaces the count gathered during the walk instead of adding to it, so this must run after
    // the last direct constant read has been noted.
    pInfo->constUsedCount = 256;
}

// A D3D10 vertex shader that indexes both ends of its declared range 0 to 31: does one
// loop write an output relatively and read an input relatively?
void noteIndexedLoopOverlap(SCM_SHADER_INFO_EXC* pInfo) {
    // Depends on the header flags and declaration masks the walk has filled. These cheap tests
    // come first, so most shaders avoid the second pass over the list.
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    constexpr uint64_t ends = 1ull | 1ull << 31;
    constexpr uint32_t indexed = SCM_HEADER_INDEXED_INPUTS | SCM_HEADER_INDEXED_OUTPUTS;
    if (!scmIsDx10Hir(pInfo) || scmShaderType(pInfo->shaderVersion) != SCM_SHADER_VERTEX ||
        (pInfo->headerFlags & indexed) != indexed || (pProgram->inputDeclMask & ends) != ends ||
        (pProgram->outputDeclMask & ends) != ends) {
        return;
    }
    uint32_t depth = 0;
    bool relativeWrite = false;
    bool relativeRead = false;
    for (const INSTR_DESCRIPTOR* p = pInfo->hirHead; p != nullptr; p = p->next) {
        if (p->opcode == SCM_OP_DX10_LOOP) {
            ++depth;
        } else if (p->opcode == SCM_OP_DX10_ENDLOOP && depth > 0 && --depth == 0) {
            // The findings are dropped when the outermost loop closes. A write in an outer loop
            // and a read in a loop nested within it therefore count as the same loop, while two
            // loops in sequence do not.
            relativeWrite = relativeRead = false;
        }
        if (depth == 0) {
            continue;
        }
        relativeWrite = relativeWrite || (hasDestination(p) && p->dst[0].relative && p->dst[0].regType != SCM_HIR_INDEXABLE_TEMP);
        forEachSource(p, [&](const VSSOURCE_tag& src, uint32_t) {
            relativeRead = relativeRead || (src.regType == SCM_HIR_INPUT && isRelative(src));
        });
        if (relativeWrite && relativeRead) {
            pProgram->progFlags2 |= SCM_PROG2_INDEXED_LOOP_OVERLAP;
            return;
        }
    }
}

// ---- CRF estimate ----------------------------------------------------------------------------

constexpr uint32_t kEstimatedTemps = 16;

// Counts 4 for each declared input or texture register and 2 for each channel of r0 to r15 when it
// is first written. Writing r1.xy sets bits 0x30 and adds 4; writing r1.xyz later adds 2, since
// just z is new.
uint32_t estimateDx9(const SCM_SHADER_INFO_EXC* pInfo) {
    uint32_t count = 0;
    uint64_t written = 0;  // 4 bits per temporary
    for (const INSTR_DESCRIPTOR* p = pInfo->hirHead; p != nullptr; p = p->next) {
        const VSDESTINATION_tag& dst = p->dst[0];
        if (!hasDestination(p)) {
            continue;
        }
        if (p->opcode == SCM_OP_DCL && (dst.regType == SCM_HIR_INPUT || dst.regType == SCM_HIR_TEXTURE)) {
            count += 4;
        } else if (dst.regType == SCM_HIR_TEMP && dst.regNum < kEstimatedTemps) {
            const uint64_t channels = static_cast<uint64_t>(dst.writeMask & 0xF) << (4 * dst.regNum);
            count += 2 * std::popcount(channels & ~written);
            written |= channels;
        }
    }
    return count;
}

// Takes the size from the declarations without looking at register writes. For a non-video device
// it is 4 per declared temporary, and *pXSharp keeps the value the caller gave it.
uint32_t estimateDx10(const SCM_SHADER_INFO_EXC* pInfo, bool video, uint32_t* pXSharp) {
    uint32_t count = 0;
    for (const INSTR_DESCRIPTOR* p = pInfo->hirHead; p != nullptr; p = p->next) {
        if (p->opcode == SCM_OP_DX10_DCL_TEMPS) {
            count += video ? 16 : 4 * p->src[0].srcValue[0];
        } else if (video && p->opcode == SCM_OP_DX10_DCL_INDEXABLE_TEMP) {
            *pXSharp += 4 * p->dst[0].regNum;
            count += *pXSharp;
        }
    }
    return count;
}

// ---- predicate if -------------------------------------------------------------------------------

constexpr uint32_t kIdentitySwizzle = 0xE4;  // x, y, z, w in two bits each

bool isIf(uint32_t opcode) { return opcode == SCM_OP_IF || opcode == SCM_OP_IFC; }

// Counts both if forms, so the result is never below the number of predicate ifs open at once,
// which is what the translator's stack has to hold. An endif without an open if is ignored.
uint32_t deepestIfNesting(const SCM_SHADER_INFO_EXC* pInfo) {
    uint32_t depth = 0;
    uint32_t deepest = 0;
    for (const INSTR_DESCRIPTOR* p = pInfo->hirHead; p != nullptr; p = p->next) {
        if (isIf(p->opcode)) {
            deepest = ++depth > deepest ? depth : deepest;
        } else if (p->opcode == SCM_OP_ENDIF && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

// These opcodes receive no predicate. An else that gets as far as this test belongs to an ordinary
// if nested in the block, because the block's own else is handled earlier.
bool keepsItsFlow(uint32_t opcode) {
    return opcode == SCM_OP_ENDLOOP || opcode == SCM_OP_RET || opcode == SCM_OP_LABEL || opcode == SCM_OP_REP ||
           opcode == SCM_OP_ENDREP || opcode == SCM_OP_ELSE;
}

// Rewrites records in place in one forward pass, without inserting or removing any, so following
// next stays valid throughout. The stack has no bounds check: the caller must have verified the
// nesting depth.
class IfPredicateTranslator {
public:
    void run(SCM_SHADER_INFO_EXC* pInfo) {
        for (INSTR_DESCRIPTOR* p = pInfo->hirHead; p != nullptr; p = p->next) {
            if (p->opcode == SCM_OP_IF && p->src[0].regType == SCM_HIR_PREDICATE) {
                open(p);
            } else if (depth_ > 0) {
                inside(p);
            }
        }
    }

private:
    // One open predicate if. The negated flag can become true for the outermost entry alone, since
    // a nested else recomputes its register instead.
    struct Entry {
        INSTR_DESCRIPTOR* pIf;
        bool negated;
        uint32_t reg;
        uint32_t nested;  // ordinary ifs open inside
    };

    Entry& top() { return stack_[depth_ - 1]; }

    // The if computes its predicate into its own register: a copy of the condition when
    // outermost, else the condition and the enclosing predicate.
    void open(INSTR_DESCRIPTOR* p) {
        // The register follows from the depth, so ifs in sequence at one level reuse it, while an
        // enclosing if's register stays untouched for as long as its block is open.
        const uint32_t reg = SCM_IF_PRED_REG_FIRST + depth_;
        p->dst[0] = {};
        p->dst[0].regType = SCM_HIR_PREDICATE;
        p->dst[0].regNum = reg;
        p->dst[0].writeMask = 0xF;
        p->instFlags |= SCM_HIR_HAS_DST;
        if (depth_ == 0) {
            p->opcode = SCM_OP_MOV;
        } else {
            p->opcode = SCM_OP_AND;
            scmSetHirSourceReg(p, 1, SCM_HIR_PREDICATE, top().reg);
            // Must follow the call above, which zeroes the whole source, modifier included. The
            // negation applies when this if stands in the else branch of the outermost one.
            p->src[1].srcModifier = top().negated ? SCM_SRC_MOD_NOT : 0;
        }
        stack_[depth_++] = {p, false, reg, 0};
    }

    // Called with at least one entry open. The nested count decides who owns an else or endif:
    // while it is above zero they belong to an ordinary if, which is left as flow control.
    void inside(INSTR_DESCRIPTOR* p) {
        Entry& entry = top();
        if (isIf(p->opcode)) {
            ++entry.nested;
        } else if (p->opcode == SCM_OP_ENDIF && entry.nested > 0) {
            --entry.nested;
        } else if (p->opcode == SCM_OP_ELSE && entry.nested == 0) {
            otherBranch(p, entry);
        } else if (p->opcode == SCM_OP_ENDIF) {
            // The record stays in the list as a nop, and popping the entry makes the enclosing
            // if's predicate current again.
            p->opcode = SCM_OP_NOP;
            --depth_;
        } else if (!keepsItsFlow(p->opcode)) {
            // An instruction that already carries its own predicate keeps it and receives the
            // block's in the second predicate field, so neither condition is lost.
            const bool negated = depth_ == 1 && entry.negated;
            const VSPREDICATE_tag predicate{SCM_PRED_PRESENT | (negated ? SCM_PRED_NEGATED : 0u), entry.reg,
                                            kIdentitySwizzle};
            (p->pred.flags & SCM_PRED_PRESENT ? p->pred2 : p->pred) = predicate;
        }
    }

    // The else branch runs where the enclosing predicate holds and this one did not: the
    // outermost flips its negation; a nested one recomputes its register from the value it
    // holds, which the then-branch cannot have changed.
    void otherBranch(INSTR_DESCRIPTOR* p, Entry& entry) {
        if (depth_ == 1) {
            p->opcode = SCM_OP_NOP;
            entry.negated = !entry.negated;
            return;
        }
        // With enclosing predicate P and condition c, the register holds c AND P. Negating it and
        // combining with P again gives P AND NOT c, exactly the else case; without P the branch
        // would also run where the outer block is off.
        p->opcode = SCM_OP_AND;
        p->instFlags = entry.pIf->instFlags;
        p->dst[0] = entry.pIf->dst[0];
        scmSetHirSourceReg(p, 0, SCM_HIR_PREDICATE, entry.reg);
        p->src[0].srcModifier = SCM_SRC_MOD_NOT;
        // Taken from the if, so it carries the same negation of the enclosing predicate. That
        // cannot have flipped meanwhile, as an if and its else lie in the same branch of the outer
        // block.
        p->src[1] = entry.pIf->src[1];
    }

    Entry stack_[SCM_MAX_IF_NESTING] = {};
    uint32_t depth_ = 0;
};

}  // namespace

// The routine count is the number of labels plus one for the main program, and it is written on
// success alone. Any non-zero result from an optimizer pass ends the work with the out-of-memory
// status, possibly with the list already partly rewritten by earlier passes.
int scmPreProcessHirCode_exc(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo, uint32_t* pRoutineCount) {
    const bool dx10 = scmIsDx10Hir(pInfo);
    if ((dx10 && scmHIRConditionPropagation_exc(pInfo) != 0) ||
        ((pInfo->passMask & kLoopUnfoldingBit) && scmHIRLoopUnfolding_exc(pInfo) != 0) ||
        (dx10 && (pInfo->passMask & kConstantPropagationBit) && scmHIRConstantPropagation_exc(pInfo) != 0)) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    // Runs after the optimizer passes so that it measures the list they leave, and before the walk
    // below adds its own temporaries. It reads the temporary declarations directly and so does not
    // need the walk's results.
    scmEstimateCRFs_exc(pCompiler, pInfo);
    const uint32_t labelOpcode = dx10 ? SCM_OP_DX10_LABEL : SCM_OP_LABEL;
    uint32_t labels = 0;
    for (INSTR_DESCRIPTOR* p = pInfo->hirHead; p != nullptr;) {
        // Saved before the rewrite, which deletes the current instruction.
        INSTR_DESCRIPTOR* pNext = p->next;
        if (p->opcode == SCM_OP_DX10_IF && rewriteIfElseToMovc(pInfo, p)) {
            // Continues at A, so both branch instructions and the new movc still have their
            // declarations and addressing noted.
            p = pNext;
            continue;
        }
        if (p->opcode == SCM_OP_DX10_MOVC) {
            rewriteMovcAnd(p);
        }
        labels += p->opcode == labelOpcode;
        noteDeclaration(pInfo->programInfo, p);
        noteAddressing(pInfo, p);
        p = pNext;
    }
    if (pInfo->headerFlags & SCM_HEADER_INDEXED_CONSTANTS) {
        useAllConstants(pInfo);
    }
    noteIndexedLoopOverlap(pInfo);
    *pRoutineCount = labels + 1;
    return SCM_STATUS_SUCCESS;
}

// Stores the estimate and the budget left over. On a non-video device, 20 declared temporaries
// give an estimate of 80, which sets the high-pressure flag, and a budget of (320 - 80) / 4 = 60.
int scmEstimateCRFs_exc(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo) {
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    const bool video = pCompiler->contextKind == kVideoDevice;
    const uint32_t capacity = video ? 256 : 320;
    uint32_t xSharp = 0;
    const uint32_t estimate = scmIsDx10Hir(pInfo) ? estimateDx10(pInfo, video, &xSharp) : estimateDx9(pInfo);
    pProgram->crfEstimate = estimate;
    if (estimate >= 64) {
        pProgram->progFlags |= SCM_PROG_HIGH_PRESSURE;
    }
    // Testing this first keeps the unsigned subtraction below from wrapping; an estimate equal to
    // the capacity also ends with a budget of 0 on a non-video device.
    if (estimate > capacity) {
        pProgram->crfBudget = 0;
    } else {
        pProgram->crfBudget = video ? (xSharp < 256 ? xSharp : 256) / 4 : (capacity - estimate) / 4;
    }
    return SCM_STATUS_SUCCESS;
}

// Marks all four channels of each constant read, whatever the swizzle. An m4x3 with c14 as source
// 1 marks c14 and c15 in group 0, second word, and c16 in group 1, first word; for c14 the bits
// are 0x0F000000.
void scmSetConstantUsemask_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t reg, uint32_t opcode, uint32_t source) {
    uint32_t rows = 1;
    if (source == 1) {
        rows = opcode == SCM_OP_M4X4 || opcode == SCM_OP_M3X4   ? 4
               : opcode == SCM_OP_M4X3 || opcode == SCM_OP_M3X3 ? 3
               : opcode == SCM_OP_M3X2                          ? 2
                                                                : 1;
    }
    // The group bound stops a matrix that starts near the last constant from running past the
    // group array.
    for (uint32_t r = reg; r < reg + rows && r / 16 < SCM_CONST_GROUPS; ++r) {
        uint32_t& mask = pInfo->constGroups[r / 16].masks[(r % 16) / 8];
        const uint32_t channels = 0xFu << (4 * (r % 8));
        // Counts a register when its four bits are still clear, so repeated reads add nothing. The
        // test must precede the update of the mask.
        pInfo->constUsedCount += (mask & channels) == 0;
        mask |= channels;
    }
}

// Applies to pixel and vertex shaders of major version 2 or 3. A shader whose ifs nest deeper than
// the translator's stack keeps all its ifs as flow control; no partial translation takes place.
void scmTranslateIfPred_exc(SCM_COMPILERINFO_EXC*, SCM_SHADER_INFO_EXC* pInfo) {
    const uint32_t type = scmShaderType(pInfo->shaderVersion);
    const uint32_t major = scmShaderMajor(pInfo->shaderVersion);
    if ((type != SCM_SHADER_PIXEL && type != SCM_SHADER_VERTEX) || major < 2 || major > 3 ||
        deepestIfNesting(pInfo) > SCM_MAX_IF_NESTING) {
        return;
    }
    IfPredicateTranslator().run(pInfo);
}

int scmPostProcessHirCode_exc(SCM_COMPILERINFO_EXC*, SCM_SHADER_INFO_EXC*) { return SCM_STATUS_SUCCESS; }
