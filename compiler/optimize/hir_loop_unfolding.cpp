/*
 * Turns counted loops into copies of their bodies, with the counter's value for a trip set as a
 * constant ahead of the copy and folded into it. One forward walk keeps a stack of open loops and
 * switches; at a loop's end the shape is matched, the trips are simulated from constant start,
 * step and bound, and the copies are linked in beside the loop before it is unlinked. Inner loops
 * end first, so an outer body is measured with the inner copies already in it. A D3D10 loop too
 * long for the budget can instead stay a loop with several bodies per test. The unfolding step
 * finds the loop's head and increment by position, so it must directly follow a successful check,
 * which may also split the increment.
 */
#include "compiler/optimize/hir_loop_unfolding.h"

#include <algorithm>
#include <cstring>

#include "compiler/driver/compile_records.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/constant_folding.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/operand_queries.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/lowering/transcendentals.h"
#include "compiler/optimize/hir_constant_propagation.h"
#include "compiler/optimize/hir_usage_and_conditions.h"
#include "compiler/optimize/scm_hir_optimize_exc.h"

namespace {

// Also the size of the walk's level stack and of the switch stack in copyRun; a program nested
// deeper is left as it is, so neither stack needs to grow.
constexpr uint32_t kMaxNesting = 192;
// The simulation gives up past this count, which also ends it for a loop whose exit test never
// fires.
constexpr uint32_t kMaxTrips = 1024;
// A body of more than this many instructions is unfolded only when it runs at least kFewTrips
// times.
constexpr uint32_t kLargeBody = 40;
constexpr uint32_t kFewTrips = 10;
// Half of a smaller count is below 2, so partialFactor could find no factor for it.
constexpr uint32_t kFewestPartialTrips = 4;
// With any of these control bits set, a breakc or if is taken to act on a nonzero value; with all
// of them clear, on zero.
constexpr uint32_t kNonZeroTest = 0x380;
constexpr uint32_t kMovFlags = SCM_HIR_HAS_DST | 0x8;  // destination and source 0

constexpr uint32_t kGe = 157, kIge = 161, kUge = 208, kIlt = 162, kLt = 177, kUlt = 207;
constexpr uint32_t kItof = 171, kFtoi = 155, kIadd = 158;
constexpr uint32_t kContinue = 135, kContinueC = 136;
constexpr uint32_t kEndrep = SCM_OP_ENDREP, kDx9Endif = SCM_OP_ENDIF;
constexpr uint32_t kDx10Calls[] = {SCM_OP_DX10_CALL, SCM_OP_DX10_CALLC, SCM_OP_DX11_FCALL};

// Openers and closers move the depth counters of the walks below. Else, case and default are in
// neither list because they switch paths inside a region without changing its depth.
bool isOpener(uint32_t opcode) {
    static constexpr uint32_t kOpeners[] = {SCM_OP_LOOP,     SCM_OP_REP,         SCM_OP_IF,
                                            SCM_OP_IFC,      SCM_OP_DX10_LOOP,   SCM_OP_DX10_IF,
                                            SCM_OP_DX10_SWITCH};
    return scmIsOneOf(opcode, kOpeners);
}
bool isCloser(uint32_t opcode) {
    static constexpr uint32_t kClosers[] = {SCM_OP_ENDLOOP,        kEndrep,           kDx9Endif,
                                            SCM_OP_DX10_ENDLOOP,   SCM_OP_DX10_ENDIF, SCM_OP_DX10_ENDSWITCH};
    return scmIsOneOf(opcode, kClosers);
}
// The constructs that take a level on the walk's stack and that a break can leave; an if is not
// one of them.
bool isLoopOrSwitch(uint32_t opcode) {
    return opcode == SCM_OP_LOOP || opcode == SCM_OP_REP || opcode == SCM_OP_DX10_LOOP || opcode == SCM_OP_DX10_SWITCH;
}

// The deepest nesting of loops and switches; the count stops one past kMaxNesting.
uint32_t deepestNesting(const SCM_SHADER_INFO_EXC* pInfo) {
    uint32_t depth = 0;
    uint32_t deepest = 0;
    for (const INSTR_DESCRIPTOR* p = pInfo->hirHead; p != nullptr; p = p->next) {
        if (isLoopOrSwitch(p->opcode)) {
            deepest = std::max(deepest, ++depth);
            if (deepest > kMaxNesting) {
                return deepest;
            }
        }
        const bool closer = p->opcode == SCM_OP_ENDLOOP || p->opcode == kEndrep || p->opcode == SCM_OP_DX10_ENDLOOP ||
                            p->opcode == SCM_OP_DX10_ENDSWITCH;
        // A closer with no opener before it is ignored, which keeps the unsigned depth from
        // wrapping.
        if (closer && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

// Passing the same instruction as both ends of the range narrows the query to that one
// instruction; reads does the same.
bool writes(SCM_SHADER_INFO_EXC* pInfo, const INSTR_DESCRIPTOR* p, uint32_t regNum, uint32_t mask) {
    return scmCheckDefExistBetween_exc(pInfo, p, p, regNum, SCM_HIR_TEMP, mask) != 0;
}
bool reads(SCM_SHADER_INFO_EXC* pInfo, const INSTR_DESCRIPTOR* p, uint32_t regNum, uint32_t mask) {
    return scmCheckUsageExistBetween_exc(pInfo, p, p, regNum, SCM_HIR_TEMP, mask) == 1;
}

// Tells mayReadBeforeWrite whether a return may go back to a caller, whose code could still read
// the register.
bool programCalls(const SCM_SHADER_INFO_EXC* pInfo) {
    for (const INSTR_DESCRIPTOR* p = pInfo->hirHead; p != nullptr; p = p->next) {
        if (scmIsOneOf(p->opcode, kDx10Calls)) {
            return true;
        }
    }
    return false;
}

// The nearest instruction before pFrom writing one of the temporary's lanes, when it runs
// on every path that reaches pFrom and nothing between may write them: null when the walk
// meets such a write inside an if, loop or switch it steps over, crosses the start of a
// branch, a case or an enclosing loop (whose later iterations come from below), or a call.
const INSTR_DESCRIPTOR* dominatingDefinition(SCM_SHADER_INFO_EXC* pInfo, const INSTR_DESCRIPTOR* pFrom,
                                             uint32_t regNum, uint32_t mask) {
    // Going backwards, a closer enters a region and its opener leaves it, so a depth above 0 means
    // the instruction lies in a region that pFrom is outside of.
    uint32_t depth = 0;
    for (const INSTR_DESCRIPTOR* p = pFrom->prev; p != nullptr; p = p->prev) {
        const uint32_t op = p->opcode;
        if (isCloser(op)) {
            ++depth;
            continue;
        }
        if (isOpener(op)) {
            // An opener met at depth 0 encloses pFrom. Walking out of an if is fine, because what
            // stands before the if has run whichever branch was taken; any other opener ends the
            // search.
            if (depth == 0 && op != SCM_OP_DX10_IF && op != SCM_OP_IF && op != SCM_OP_IFC) {
                return nullptr;
            }
            depth -= depth > 0 ? 1 : 0;
            continue;
        }
        const bool branchStart = op == SCM_OP_DX10_ELSE || op == SCM_OP_DX10_CASE || op == SCM_OP_DX10_DEFAULT;
        // At depth 0 an else or a case means pFrom is in that branch, and the code above it
        // belongs to a sibling that did not run. A label can be reached from a call elsewhere, so
        // the code listed above it need not have run before it.
        if ((branchStart && depth == 0) || scmIsOneOf(op, kDx10Calls) || op == SCM_OP_DX10_LABEL) {
            return nullptr;
        }
        if (writes(pInfo, p, regNum, mask)) {
            return depth == 0 ? p : nullptr;
        }
    }
    return nullptr;
}

// Whether some path from pFirst may read one of the temporary's lanes before writing it,
// up to pEnd (not included; null: the program's end). Writes count only outside the ifs,
// loops and switches the walk enters; leaving a region the walk cannot follow (an
// enclosing loop's end, a branch or case start, a jump out, a call) counts as a read.
bool mayReadBeforeWrite(SCM_SHADER_INFO_EXC* pInfo, const INSTR_DESCRIPTOR* pFirst, const INSTR_DESCRIPTOR* pEnd,
                        uint32_t regNum, uint32_t mask, bool calls) {
    // The three counters cover regions opened since pFirst: depth every kind, loops the D3D10
    // loops, breakable loops and switches. They decide whether a jump lands in code the walk still
    // visits.
    uint32_t depth = 0, loops = 0, breakable = 0;
    for (const INSTR_DESCRIPTOR* p = pFirst; p != pEnd && p != nullptr; p = p->next) {
        // Reads are tested before writes because an instruction reads its sources first: an add of
        // r0 to itself counts as a read of r0, not as a fresh definition.
        if (reads(pInfo, p, regNum, mask)) {
            return true;
        }
        const uint32_t op = p->opcode;
        if (isOpener(op)) {
            ++depth;
            loops += op == SCM_OP_DX10_LOOP ? 1 : 0;
            breakable += isLoopOrSwitch(op) ? 1 : 0;
            continue;
        }
        if (isCloser(op)) {
            if (depth == 0) {
                // A D3D10 loop that was open before pFirst goes back to code above it, which this
                // walk does not visit. For other closers the walk goes on with the code below.
                if (op == SCM_OP_DX10_ENDLOOP) {
                    return true;
                }
                continue;
            }
            --depth;
            loops -= op == SCM_OP_DX10_ENDLOOP ? 1 : 0;
            breakable -= op == SCM_OP_DX10_ENDLOOP || op == SCM_OP_DX10_ENDSWITCH ? 1 : 0;
            continue;
        }
        switch (op) {
        case SCM_OP_DX10_ELSE:
        case SCM_OP_DX10_CASE:
        case SCM_OP_DX10_DEFAULT:
            // The path from pFirst would jump past the sibling branch that starts here; the walk
            // does not search for that target and gives the cautious answer.
            if (depth == 0) {
                return true;
            }
            continue;
        case SCM_OP_DX10_BREAK:
        case SCM_OP_DX10_BREAKC:
            // A break out of a loop or switch entered since pFirst lands further down in the
            // range, so it needs no special treatment; one that leaves an outer region does.
            if (breakable == 0) {
                return true;
            }
            continue;
        case kContinue:
        case kContinueC:
            // Tested against loops and not breakable, because a continue inside a switch goes
            // through it to the loop around it.
            if (loops == 0) {
                return true;
            }
            continue;
        case SCM_OP_DX10_RET:
            // Without calls a return ends the program. At depth 0 every path still followed ends
            // there, so nothing later can read the value; deeper down other paths may go around
            // it.
            if (calls) {
                return true;
            }
            if (depth == 0) {
                return false;
            }
            continue;
        case SCM_OP_DX10_RETC:
            if (calls) {
                return true;
            }
            continue;
        case SCM_OP_DX10_LABEL:
        case SCM_OP_DX10_CALL:
        case SCM_OP_DX10_CALLC:
        case SCM_OP_DX11_FCALL: return true;
        default: break;
        }
        // Lanes drop out of the mask as they are overwritten: with mask 0x3, a write of x leaves
        // 0x2 and a later write of y leaves 0, which ends the walk. A write at greater depth may
        // be skipped at run time and so removes nothing.
        if (depth == 0) {
            uint32_t written = 0;
            for (uint32_t lane = 0; lane < 4; ++lane) {
                written |= writes(pInfo, p, regNum, 1u << lane) ? 1u << lane : 0;
            }
            mask &= ~written;
            if (mask == 0) {
                return false;
            }
        }
    }
    // The end of the range was reached with no read, even if some lanes were not overwritten. A
    // caller that cares about code beyond pEnd has to ask about it separately.
    return false;
}

// ---- copies -----------------------------------------------------------------------------

// A copy of what the instruction computes, linked before pPosition; null when the pool is
// exhausted.
INSTR_DESCRIPTOR* insertCopy(SCM_SHADER_INFO_EXC* pInfo, const INSTR_DESCRIPTOR* pSource, INSTR_DESCRIPTOR* pPosition) {
    // The copy comes from the instruction pool and is linked directly before pPosition, so
    // repeated calls with one position give copies in call order. scmGenLoopBodyAtIndex_exc relies
    // on this when it takes pPosition->prev as the move it has just inserted.
    INSTR_DESCRIPTOR* pCopy = scmGetHirInstFromFree_exc(pInfo);
    if (pCopy == nullptr) {
        return nullptr;
    }
    scmCopyHirInst_exc(pSource, pCopy);
    // The unfolded mark speaks of one particular loop instruction, so a copy starts without it.
    pCopy->hirFlags = pSource->hirFlags & ~SCM_HIRF_UNFOLDED_LOOP;
    pCopy->hirWord = pSource->hirWord;
    pCopy->returnType = pSource->returnType;
    pCopy->resourceDimension = pSource->resourceDimension;
    pCopy->returnTypes = pSource->returnTypes;
    // These links would point into the original code, which may be unlinked later. copyRun builds
    // the case links again among the copies.
    pCopy->firstCase = nullptr;
    pCopy->nextCase = nullptr;
    pCopy->rhwPartner = nullptr;
    // The insert call takes the address of a position, so it gets a local one and the caller's
    // pointer stays as it was.
    INSTR_DESCRIPTOR* pAt = pPosition;
    return scmInsertHirInst_exc(&pAt, pInfo, pCopy, 1) == SCM_STATUS_SUCCESS ? pCopy : nullptr;
}

// The same word goes in all four components under an identity swizzle, so any destination lane
// reads the value. Clearing the source first drops old modifiers and relative-index flags.
void setImmediate(VSSOURCE_tag* pSrc, uint32_t value) {
    std::memset(pSrc, 0, sizeof *pSrc);
    pSrc->regType = SCM_HIR_IMMEDIATE;
    for (uint32_t c = 0; c < 4; ++c) {
        pSrc->swizzle[c] = c;
        pSrc->srcValue[c] = value;
    }
}

// Copies pFirst to pLast before pPosition, marked as copies with the number; each copied
// case joins the list of the copied switch around it. `edit` sees each copy.
template <typename Edit>
int copyRun(SCM_SHADER_INFO_EXC* pInfo, INSTR_DESCRIPTOR* pPosition, INSTR_DESCRIPTOR* pFirst,
            const INSTR_DESCRIPTOR* pLast, uint32_t copyNumber, Edit edit) {
    // A switch already copied but not yet closed, with the last case linked to it, so that the
    // next case can be appended without walking the list.
    struct OpenSwitch {
        INSTR_DESCRIPTOR* copy;
        INSTR_DESCRIPTOR* lastCase;
    };
    OpenSwitch switches[kMaxNesting];
    uint32_t open = 0;
    // The loop has no null test: pLast must be reachable from pFirst through next. Both are
    // originals fixed by the caller, so copies linked in after pLast are not copied again.
    for (INSTR_DESCRIPTOR* p = pFirst;; p = p->next) {
        INSTR_DESCRIPTOR* pCopy = insertCopy(pInfo, p, pPosition);
        if (pCopy == nullptr) {
            return SCM_STATUS_OUT_OF_MEMORY;
        }
        pCopy->hirFlags |= SCM_HIRF_UNROLLED_COPY;
        pCopy->unfoldIteration = copyNumber;
        // Where the original body stays in the loop it counts as body 0, and the copies carry the
        // numbers from 1 up.
        p->unfoldIteration = 0;
        // The edit comes after the marks are set and may change operands; the switch handling
        // below looks at the original's opcode, so an edit cannot disturb it.
        edit(pCopy);
        if (p->opcode == SCM_OP_DX10_SWITCH && open < kMaxNesting) {
            switches[open++] = {pCopy, nullptr};
        } else if (p->opcode == SCM_OP_DX10_ENDSWITCH && open > 0) {
            --open;
        } else if (p->opcode == SCM_OP_DX10_CASE && open > 0) {
            // The top of the stack is the innermost open switch. Its first case goes into
            // firstCase, and a later one into nextCase of the case before it, in program order.
            OpenSwitch& s = switches[open - 1];
            (s.lastCase == nullptr ? s.copy->firstCase : s.lastCase->nextCase) = pCopy;
            s.lastCase = pCopy;
        }
        if (p == pLast) {
            return SCM_STATUS_SUCCESS;
        }
    }
}

// Unlinks pFirst to pLast from the list.
void unlinkRun(SCM_SHADER_INFO_EXC* pInfo, INSTR_DESCRIPTOR* pFirst, const INSTR_DESCRIPTOR* pLast) {
    for (INSTR_DESCRIPTOR* p = pFirst;;) {
        // The link is read before the instruction is deleted, since it cannot be relied on
        // afterwards.
        INSTR_DESCRIPTOR* pNext = p->next;
        scmDeleteHirInstNoRoutine_exc(pInfo, p);
        if (p == pLast) {
            return;
        }
        p = pNext;
    }
}

// The counter template turned into a move of the value, before pPosition.
int insertCounterMove(SCM_SHADER_INFO_EXC* pInfo, INSTR_DESCRIPTOR* pPosition, const INSTR_DESCRIPTOR* pTemplate,
                      uint32_t value) {
    // Copying the template keeps its destination, so the move writes the same register and lanes
    // as the increment. The check has already cut the increment down to the counter's lane, so no
    // other lane is overwritten.
    INSTR_DESCRIPTOR* pMov = insertCopy(pInfo, pTemplate, pPosition);
    if (pMov == nullptr) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    pMov->opcode = SCM_OP_DX10_MOV;
    pMov->instFlags = kMovFlags;
    pMov->dst[0].dstModifier = 0;
    setImmediate(&pMov->src[0], value);
    // The template is an add with two sources; the new flags declare just the first, and the
    // second is cleared to match.
    std::memset(&pMov->src[1], 0, sizeof pMov->src[1]);
    pMov->hirFlags |= SCM_HIRF_UNROLLED_COPY;
    return SCM_STATUS_SUCCESS;
}

// ---- D3D10 loop shapes ------------------------------------------------------------------

bool isCompare(uint32_t opcode) {
    static constexpr uint32_t kCompares[] = {kGe, kIge, kUge, kIlt, kLt, kUlt};
    return scmIsOneOf(opcode, kCompares);
}

// A source read as it stands, with no modifier and no relative index, so its register number and
// swizzle alone say what it reads.
bool plainSource(const VSSOURCE_tag& src) {
    return src.srcModifier == 0 && (src.addrFlags & (SCM_SRC_REL_INDEX | SCM_SRC_REL_FIRST | SCM_SRC_REL_COMPANION)) == 0;
}

// The value a plain immediate or immediate-constant-buffer source gives in the lane.
bool knownLane(const SCM_SHADER_INFO_EXC* pInfo, const VSSOURCE_tag& src, uint32_t lane, uint32_t* pValue) {
    if (!plainSource(src)) {
        return false;
    }
    // The lane is a position in the operand; the swizzle turns it into the component that is
    // really read.
    const uint32_t c = src.swizzle[lane] & 3;
    if (src.regType == SCM_HIR_IMMEDIATE) {
        *pValue = src.srcValue[c];
        return true;
    }
    // The buffer holds four words per entry: register 3 read at component 2 is word 14. An entry
    // past the end gives no known value, so the loop is refused and the table is not read out of
    // range.
    if (src.regType == SCM_HIR_IMM_CONST_BUFFER && pInfo->icbData != nullptr && src.regNum < pInfo->icbEntries) {
        *pValue = pInfo->icbData[4 * src.regNum + c];
        return true;
    }
    return false;
}

// selectorLane is the operand position and lane the register component it must select. The
// increment passes the same number for both, so its counter lane has to be computed from itself.
bool readsTempLane(const VSSOURCE_tag& src, uint32_t regNum, uint32_t lane, uint32_t selectorLane) {
    return plainSource(src) && src.regType == SCM_HIR_TEMP && src.index0 == 0 && src.regNum == regNum &&
           (src.swizzle[selectorLane] & 3) == lane;
}

// Copying the bytes reinterprets the bits without converting the value and without breaking the
// aliasing rules; asBits is the reverse.
float asFloat(uint32_t bits) {
    float f = 0;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}
uint32_t asBits(float f) {
    uint32_t bits = 0;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}
// Compares and float counter steps both take their operands through this, so the simulation treats
// a value the same way in either place.
float flushed(uint32_t bits) { return asFloat(scmFlush_exc(bits)); }

// What scmCanLoopUnfold_exc finds of a counted loop.
struct CountedLoop {
    INSTR_DESCRIPTOR* conversion;  // itof or ftoi of shape B, else null
    INSTR_DESCRIPTOR* compare;
    INSTR_DESCRIPTOR* breakc;
    INSTR_DESCRIPTOR* increment;
    uint32_t counterSlot;  // the compare's source holding the counter
    uint32_t counterReg;   // the temporary the increment writes
    uint32_t counterLane;
    // Bound, init and step are raw 32-bit words; the compare's opcode and the increment's opcode
    // decide whether they are read as float or integer.
    uint32_t bound;
    uint32_t init;
    uint32_t step;
    // Set from the increment's opcode, not from the compare: a counter stepped by iadd and
    // converted by itof is integer although the compare is a float one.
    bool integer;
};

// The last case stands for kUlt, so the opcode must have passed isCompare first. A NaN operand
// makes both float compares false, as C++ comparisons do.
bool compareHolds(uint32_t opcode, uint32_t a, uint32_t b) {
    switch (opcode) {
    case kGe: return flushed(a) >= flushed(b);
    case kLt: return flushed(a) < flushed(b);
    case kIge: return static_cast<int32_t>(a) >= static_cast<int32_t>(b);
    case kIlt: return static_cast<int32_t>(a) < static_cast<int32_t>(b);
    case kUge: return a >= b;
    default: return a < b;
    }
}

// Used by the simulation and again when the constants are generated, so the values put into the
// copies are the ones the trip count was based on. Integer steps wrap modulo 2^32, which lets a
// negative step work as an unsigned add.
uint32_t advance(const CountedLoop& loop, uint32_t counter) {
    return loop.integer ? counter + loop.step : scmFlush_exc(asBits(flushed(counter) + flushed(loop.step)));
}

// Runs the loop's head as it runs: the trip count, or more than kMaxTrips.
uint32_t runTrips(const CountedLoop& loop) {
    // With init 0, step 1, bound 4 and an ige that breaks on nonzero, the counters 0 to 3 fail the
    // compare and 4 passes it, so the result is 4. A loop that leaves at its first test gives 0.
    const bool exitOnNonZero = (loop.breakc->controls & kNonZeroTest) != 0;
    uint32_t counter = loop.init;
    for (uint32_t n = 0; n <= kMaxTrips; ++n) {
        uint32_t tested = counter;
        // The conversion affects just the value being compared; the counter itself goes on in its
        // own type, as it does in the loop.
        if (loop.conversion != nullptr) {
            tested = loop.conversion->opcode == kItof ? asBits(static_cast<float>(static_cast<int32_t>(counter)))
                                                      : scmCpuFtoi_exc(flushed(counter));
        }
        // The operands go back into the compare's own order, because the compares are not
        // symmetric.
        const uint32_t a = loop.counterSlot == 0 ? tested : loop.bound;
        const uint32_t b = loop.counterSlot == 0 ? loop.bound : tested;
        // The loop is left when the compare's outcome matches what the breakc reacts to, so one
        // equality covers both kinds of breakc.
        if (compareHolds(loop.compare->opcode, a, b) == exitOnNonZero) {
            return n;
        }
        counter = advance(loop, counter);
    }
    return kMaxTrips + 1;
}

// The count an integer loop of the first shape has when its counter runs toward its bound:
// the distance over the step, one more when the bound is reached exactly and the compare
// includes it.
uint32_t integerTrips(const CountedLoop& loop) {
    // A cross-check on runTrips that uses no simulation. Distance 10 with step 3 gives (3 + 10 -
    // 1) / 3 = 4 trips; distance 4 with step 1 gives 4, or 5 when the loop still runs with the
    // counter equal to the bound.
    const bool exitOnNonZero = (loop.breakc->controls & kNonZeroTest) != 0;
    const uint32_t op = loop.compare->opcode;
    const bool inclusive = ((op == kIge || op == kUge) && !exitOnNonZero) || ((op == kIlt || op == kUlt) && exitOnNonZero);
    // The difference wraps in 32 bits and is then read as signed. Widening it to 64 bits lets the
    // most negative value be negated without overflow.
    const int64_t d = static_cast<int64_t>(static_cast<int32_t>(loop.bound - loop.init));
    const int64_t s = static_cast<int64_t>(static_cast<int32_t>(loop.step));
    const int64_t distance = d < 0 ? -d : d, size = s < 0 ? -s : s;
    // A step of zero would divide by zero below. The caller has already refused 0 trips, so this
    // result cannot match an accepted count.
    if (size == 0) {
        return 0;
    }
    int64_t n = (size + distance - 1) / size;
    if (distance % size == 0 && inclusive) {
        ++n;
    }
    // The cap is the same value runTrips gives for a loop that runs too long.
    return n > kMaxTrips ? kMaxTrips + 1 : static_cast<uint32_t>(n);
}

// The bound's value: a plain immediate or buffer element, or a temporary whose definition
// before the loop converts one with itof, and which the loop does not write.
bool boundValue(SCM_SHADER_INFO_EXC* pInfo, const INSTR_DESCRIPTOR* pLoop, const INSTR_DESCRIPTOR* pEndloop,
                const VSSOURCE_tag& bound, uint32_t lane, uint32_t* pValue) {
    if (knownLane(pInfo, bound, lane, pValue)) {
        return true;
    }
    if (bound.regType != SCM_HIR_TEMP || !plainSource(bound)) {
        return false;
    }
    const uint32_t boundLane = bound.swizzle[lane] & 3;
    // The definition is looked for backwards from the loop itself, so it must have run on every
    // way into the loop.
    const INSTR_DESCRIPTOR* pDef = dominatingDefinition(pInfo, pLoop, bound.regNum, 1u << boundLane);
    uint32_t integer = 0;
    if (pDef == nullptr || pDef->opcode != kItof || pDef->dst[0].relative ||
        !knownLane(pInfo, pDef->src[0], boundLane, &integer) ||
        scmCheckDefExistBetween_exc(pInfo, pLoop, pEndloop, bound.regNum, SCM_HIR_TEMP, 1u << boundLane)) {
        return false;
    }
    *pValue = asBits(static_cast<float>(static_cast<int32_t>(integer)));
    return true;
}

// The loop's shape with the counter in source `counterSlot` of the compare.
bool recognise(SCM_SHADER_INFO_EXC* pInfo, INSTR_DESCRIPTOR* pLoop, INSTR_DESCRIPTOR* pEndloop, uint32_t counterSlot,
               CountedLoop* pOut) {
    // Bound and step are stored while the shape is still being checked, so a failed attempt leaves
    // values behind. The second attempt from findShape sets them again before it can succeed.
    CountedLoop& loop = *pOut;
    const INSTR_DESCRIPTOR* pCompare = loop.compare;
    // The compare works lane by lane, so the component the breakc tests also picks the operand
    // position. If the breakc reads y and the counter operand's swizzle has z in second place, the
    // counter is lane z.
    const uint32_t testLane = loop.breakc->src[0].swizzle[0] & 3;
    const VSSOURCE_tag& counter = pCompare->src[counterSlot];
    uint32_t lane = counter.swizzle[testLane] & 3;
    if (!plainSource(counter) || counter.regType != SCM_HIR_TEMP || counter.index0 != 0 ||
        !boundValue(pInfo, pLoop, pEndloop, pCompare->src[1 - counterSlot], testLane, &loop.bound)) {
        return false;
    }
    uint32_t counterReg = counter.regNum;
    // The compare sees the converted value, so the search steps back through the conversion:
    // register and lane now become those of its source, which is what the increment has to update.
    if (loop.conversion != nullptr) {
        const INSTR_DESCRIPTOR* pConv = loop.conversion;
        if (pConv->dst[0].regType != SCM_HIR_TEMP || pConv->dst[0].regNum != counterReg || pConv->dst[0].relative ||
            pConv->dst[0].dstModifier != 0 || !(pConv->dst[0].writeMask & (1u << lane)) ||
            !plainSource(pConv->src[0]) || pConv->src[0].regType != SCM_HIR_TEMP || pConv->src[0].index0 != 0) {
            return false;
        }
        counterReg = pConv->src[0].regNum;
        lane = pConv->src[0].swizzle[lane] & 3;
    }
    // The increment must be the last instruction before the loop's end. scmDoLoopUnfold_exc finds
    // it again by that position.
    INSTR_DESCRIPTOR* pInc = pEndloop->prev;
    const VSDESTINATION_tag& dst = pInc->dst[0];
    // The add must read the counter lane as source 0 and write it back to the same register, with
    // a known constant as source 1. An add with its sources swapped does not match.
    if ((pInc->opcode != kIadd && pInc->opcode != SCM_OP_DX10_ADD) || dst.regType != SCM_HIR_TEMP ||
        dst.regNum != counterReg || dst.index0 != 0 || dst.relative || dst.dstModifier != 0 ||
        !(dst.writeMask & (1u << lane)) || !readsTempLane(pInc->src[0], counterReg, lane, lane) ||
        !knownLane(pInfo, pInc->src[1], lane, &loop.step)) {
        return false;
    }
    // The start value must come from a plain move of a known constant; a counter computed in any
    // other way leaves the loop alone.
    const INSTR_DESCRIPTOR* pInit = dominatingDefinition(pInfo, pLoop, counterReg, 1u << lane);
    if (pInit == nullptr || pInit->opcode != SCM_OP_DX10_MOV || pInit->dst[0].relative ||
        pInit->dst[0].dstModifier != 0 || !knownLane(pInfo, pInit->src[0], lane, &loop.init)) {
        return false;
    }
    loop.increment = pInc;
    loop.counterSlot = counterSlot;
    loop.counterReg = counterReg;
    loop.counterLane = lane;
    loop.integer = pInc->opcode == kIadd;
    return true;
}

// The compare's first choice of counter: source 0 when it exits once the counter passes
// the bound going up.
uint32_t firstCounterSlot(const INSTR_DESCRIPTOR* pCompare, const INSTR_DESCRIPTOR* pBreakc) {
    // An ige of the counter and 4 that leaves on nonzero gives slot 0, and so does an ilt of the
    // counter and 4 that leaves on zero. An ilt of 4 and the counter that leaves on nonzero gives
    // slot 1.
    const bool exitOnNonZero = (pBreakc->controls & kNonZeroTest) != 0;
    const uint32_t op = pCompare->opcode;
    const bool greater = op == kGe || op == kIge || op == kUge;
    return greater == exitOnNonZero ? 0 : 1;
}

// Matches the order loop, optional itof or ftoi, compare, breakc, body, increment, endloop. The
// head must be exactly this, since the unfolding step later finds the breakc by counting
// instructions from the loop.
bool findShape(SCM_SHADER_INFO_EXC* pInfo, INSTR_DESCRIPTOR* pLoop, INSTR_DESCRIPTOR* pEndloop, CountedLoop* pOut) {
    CountedLoop& loop = *pOut;
    loop = {};
    INSTR_DESCRIPTOR* p = pLoop->next;
    if (p != nullptr && (p->opcode == kItof || p->opcode == kFtoi)) {
        loop.conversion = p;
        p = p->next;
    }
    // After a conversion just kGe and kLt are accepted; without one, any of the six compares is.
    if (p == nullptr || !isCompare(p->opcode) || (loop.conversion != nullptr && p->opcode != kGe && p->opcode != kLt)) {
        return false;
    }
    loop.compare = p;
    loop.breakc = p->next;
    const INSTR_DESCRIPTOR* pB = loop.breakc;
    const VSDESTINATION_tag& result = p->dst[0];
    // The breakc must test a lane this compare writes, and at least one instruction must stand
    // between it and the loop's end. Something must also follow the loop, because the copies are
    // inserted before that instruction.
    if (pB == nullptr || pB->opcode != SCM_OP_DX10_BREAKC || result.regType != SCM_HIR_TEMP || result.relative ||
        !readsTempLane(pB->src[0], result.regNum, pB->src[0].swizzle[0] & 3, 0) ||
        !(result.writeMask & (1u << (pB->src[0].swizzle[0] & 3))) || pB == pEndloop || pB->next == pEndloop ||
        pEndloop->next == nullptr) {
        return false;
    }
    // Both operand slots are tried, so the slot guessed first affects the order of the attempts
    // and not which loops can match.
    const uint32_t first = firstCounterSlot(p, pB);
    return recognise(pInfo, pLoop, pEndloop, first, &loop) || recognise(pInfo, pLoop, pEndloop, 1 - first, &loop);
}

// What the unfolded code no longer computes or keeps must not be needed: the compare's
// result (and the converted counter after the loop) read later, the counter or the bound
// written in the body, or a call that might write them.
bool unfoldingKeepsValues(SCM_SHADER_INFO_EXC* pInfo, const CountedLoop& loop, const INSTR_DESCRIPTOR* pEndloop) {
    const bool calls = programCalls(pInfo);
    // A called routine could write the counter or other registers the constants depend on, and its
    // code is not looked into.
    for (const INSTR_DESCRIPTOR* p = loop.breakc->next; p != pEndloop; p = p->next) {
        if (scmIsOneOf(p->opcode, kDx10Calls)) {
            return false;
        }
    }
    const VSDESTINATION_tag& result = loop.compare->dst[0];
    // The body is checked up to the loop's end, because the head writes the result anew before the
    // next trip; code after the loop is checked on its own up to the end of the program.
    if (mayReadBeforeWrite(pInfo, loop.breakc->next, pEndloop, result.regNum, result.writeMask, calls) ||
        mayReadBeforeWrite(pInfo, pEndloop->next, nullptr, result.regNum, result.writeMask, calls)) {
        return false;
    }
    // Just the code after the loop matters here. A body that reads the converted counter is served
    // by scmDoLoopUnfold_exc, which puts a copy of the conversion into it.
    if (loop.conversion != nullptr &&
        mayReadBeforeWrite(pInfo, pEndloop->next, nullptr, loop.conversion->dst[0].regNum,
                           loop.conversion->dst[0].writeMask, calls)) {
        return false;
    }
    // When the increment is the whole body, the range would end before it starts, so that case is
    // answered first.
    return loop.breakc->next == loop.increment ||
           !scmCheckDefExistBetween_exc(pInfo, loop.breakc->next, loop.increment->prev, loop.counterReg, SCM_HIR_TEMP,
                                        1u << loop.counterLane);
}

// The copy factor k of a partial unfolding: the largest divisor of the count up to half of
// it whose k bodies fit the budget; 0 when none does.
uint32_t partialFactor(uint32_t count, uint32_t body, uint32_t budget) {
    // With 12 trips, a body of 10 and a budget of 45, the candidates are 2, 3, 4 and 6; 4 bodies
    // take 40 and fit, 6 take 60 and do not, so the result is 4. A divisor is needed because the
    // exit test then runs only before every k-th body and must still meet the last count.
    uint32_t best = 0;
    for (uint32_t k = 2; k <= count / 2; ++k) {
        if (count % k == 0 && k * body <= budget) {
            best = k;
        }
    }
    return best;
}

// The increment keeps the compared lane; its other lanes move to a copy before it, which
// the body copies then carry.
int splitIncrement(SCM_SHADER_INFO_EXC* pInfo, const CountedLoop& loop) {
    // For a mask of 0x3 with the counter in x, the new copy writes y and the original keeps x. The
    // copy stands first, so if its lanes read the counter they still see the value from before the
    // step.
    INSTR_DESCRIPTOR* pInc = loop.increment;
    const uint32_t keep = 1u << loop.counterLane;
    const uint32_t others = pInc->dst[0].writeMask & ~keep;
    if (others == 0) {
        return SCM_STATUS_SUCCESS;
    }
    INSTR_DESCRIPTOR* pOthers = insertCopy(pInfo, pInc, pInc);
    if (pOthers == nullptr) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    pOthers->dst[0].writeMask = others;
    pInc->dst[0].writeMask = keep;
    return SCM_STATUS_SUCCESS;
}

// A constant-buffer source whose element index is the counter's lane, as the adjusted
// partial unfolding moves it.
bool indexedByCounter(const INSTR_DESCRIPTOR* p, uint32_t s, const INSTR_DESCRIPTOR* pIncrement) {
    const VSSOURCE_tag& src = p->src[s];
    const VSSOURCE_tag& index = p->src[scmHirIndexSlot(s)];
    const VSDESTINATION_tag& counter = pIncrement->dst[0];
    // Every lane the index swizzle selects must be one the increment writes, and the index must be
    // that very register. A source that also has the first-index flag does not qualify.
    return src.regType == SCM_HIR_CONST_BUFFER && (src.addrFlags & SCM_SRC_REL_INDEX) &&
           !(src.addrFlags & SCM_SRC_REL_FIRST) && index.regType == SCM_HIR_TEMP && index.regNum == counter.regNum &&
           index.index0 == 0 && (scmSwizzleToWriteMask_exc(index.swizzle) & ~counter.writeMask) == 0;
}

// No body instruction reads the counter other than as the element index of a constant
// buffer.
bool counterOnlyIndexesBuffers(SCM_SHADER_INFO_EXC* pInfo, const INSTR_DESCRIPTOR* pFirst,
                               const INSTR_DESCRIPTOR* pIncrement) {
    const VSDESTINATION_tag& counter = pIncrement->dst[0];
    for (const INSTR_DESCRIPTOR* p = pFirst; p != pIncrement; p = p->next) {
        // The uses that can be adjusted are hidden in a scratch copy by clearing their relative
        // flags. A read still found in the copy is one that a shifted register number could not
        // make up for, so the plain copying is used instead.
        INSTR_DESCRIPTOR probe = *p;
        for (uint32_t s = 0; s < SCM_HIR_SRC_COUNT; ++s) {
            if ((p->instFlags & scmHirHasSrc(s)) && indexedByCounter(p, s, pIncrement)) {
                probe.src[s].addrFlags = 0;
            }
        }
        if (reads(pInfo, &probe, counter.regNum, counter.writeMask)) {
            return false;
        }
    }
    return true;
}

// ---- D3D9 -------------------------------------------------------------------------------

void useTemporaryFor(VSSOURCE_tag* pSrc, uint32_t temp) {
    pSrc->regType = SCM_HIR_TEMP;
    pSrc->regNum = temp;
    pSrc->index0 = 0;
    // The temporary has a value in x alone, so every position of the operand must select x.
    for (uint32_t& c : pSrc->swizzle) {
        c = 0;
    }
}

// Every use of aL in the copy reads the temporary's x instead.
void replaceLoopCounter(INSTR_DESCRIPTOR* p, uint32_t temp) {
    for (uint32_t s = 0; s < SCM_HIR_SRC_COUNT; ++s) {
        if (!(p->instFlags & scmHirHasSrc(s))) {
            continue;
        }
        // A source can name the loop counter directly or through its two index slots. The index
        // slots are looked at only when a relative flag says they are in use, so leftover contents
        // are not rewritten.
        for (uint32_t slot : {s, scmHirIndexSlot(s), scmHirFirstIndexSlot(s)}) {
            const bool used = slot == s || (p->src[s].addrFlags & (SCM_SRC_REL_INDEX | SCM_SRC_REL_FIRST |
                                                                    SCM_SRC_REL_COMPANION));
            if (used && p->src[slot].regType == SCM_HIR_LOOP_COUNTER) {
                useTemporaryFor(&p->src[slot], temp);
            }
        }
    }
    // A relative destination has its index in a source slot of its own, which the loop over the
    // sources does not reach.
    if ((p->instFlags & SCM_HIR_HAS_DST) && p->dst[0].relative &&
        p->src[SCM_HIR_DST_INDEX_SLOT].regType == SCM_HIR_LOOP_COUNTER) {
        useTemporaryFor(&p->src[SCM_HIR_DST_INDEX_SLOT], temp);
    }
}

// ---- the walk ---------------------------------------------------------------------------

struct NestLevel {
    INSTR_DESCRIPTOR* opener;
    // Breaks whose nearest enclosing loop or switch is this level. The head's breakc must be the
    // single one in a D3D10 loop, and a D3D9 loop must have none.
    uint32_t breaks;
    // Set when a continue aims at this level, or passes through a switch at this level to the loop
    // outside.
    bool continued;
};

// An if testing an ilt of two immediates that is false, with no else: the whole if goes.
INSTR_DESCRIPTOR* constantFalseIfEnd(INSTR_DESCRIPTOR* pIf) {
    const INSTR_DESCRIPTOR* pIlt = pIf->prev;
    // The ilt must directly precede the if, so nothing can change its result in between, and the
    // if must be one that enters on nonzero.
    if (!(pIf->controls & kNonZeroTest) || pIlt == nullptr || pIlt->opcode != kIlt) {
        return nullptr;
    }
    const uint32_t lane = pIf->src[0].swizzle[0] & 3;
    const VSDESTINATION_tag& result = pIlt->dst[0];
    if (result.regType != SCM_HIR_TEMP || result.relative || !(result.writeMask & (1u << lane)) ||
        !readsTempLane(pIf->src[0], result.regNum, lane, 0)) {
        return nullptr;
    }
    const VSSOURCE_tag &a = pIlt->src[0], &b = pIlt->src[1];
    // The signed compare must be false: 5 against 3 lets the if go, while 3 against 5 keeps it.
    // The ilt stays in place, since its result may be read elsewhere.
    if (a.regType != SCM_HIR_IMMEDIATE || b.regType != SCM_HIR_IMMEDIATE || a.srcModifier != 0 ||
        b.srcModifier != 0 ||
        static_cast<int32_t>(a.srcValue[a.swizzle[lane] & 3]) < static_cast<int32_t>(b.srcValue[b.swizzle[lane] & 3])) {
        return nullptr;
    }
    uint32_t depth = 0;
    for (INSTR_DESCRIPTOR* p = pIf->next; p != nullptr; p = p->next) {
        if (p->opcode == SCM_OP_DX10_IF) {
            // Nested ifs are counted so that the matching end is found: an inner if raises the
            // depth to 1, its end brings it back to 0, and the next end is the one returned. An
            // else at depth 0 means there is code to keep.
            ++depth;
        } else if (p->opcode == SCM_OP_DX10_ENDIF && depth-- == 0) {
            return p;
        } else if (p->opcode == SCM_OP_DX10_ELSE && depth == 0) {
            return nullptr;
        }
    }
    return nullptr;
}

// The walk over the whole program with its stack of open loops and switches. The stack memory
// belongs to the caller and must hold kMaxNesting levels; it may be null only for a program with
// no loop or switch.
class UnfoldingWalk {
public:
    UnfoldingWalk(SCM_SHADER_INFO_EXC* pInfo, NestLevel* pLevels) : info_(pInfo), levels_(pLevels) {}

    int run() {
        for (INSTR_DESCRIPTOR* p = info_->hirHead; p != nullptr;) {
            // The next instruction is saved before the step, which may unlink the current one.
            // After a loop's end it is the instruction behind the loop, so fresh copies are not
            // walked themselves, though they count in the body of an outer loop.
            INSTR_DESCRIPTOR* pNext = p->next;
            const int status = step(p, &pNext);
            if (status != SCM_STATUS_SUCCESS) {
                return status;
            }
            p = pNext;
        }
        return SCM_STATUS_SUCCESS;
    }

private:
    NestLevel* top() { return depth_ > 0 ? &levels_[depth_ - 1] : nullptr; }

    int step(INSTR_DESCRIPTOR* p, INSTR_DESCRIPTOR** ppNext) {
        switch (p->opcode) {
        case SCM_OP_LOOP:
        case SCM_OP_REP:
        case SCM_OP_DX10_LOOP:
        // There is no bounds test here because scmHIRLoopUnfolding_exc has measured the nesting by
        // the same openers and closers.
        case SCM_OP_DX10_SWITCH: levels_[depth_++] = {p, 0, false}; break;
        case SCM_OP_BREAK:
        case SCM_OP_BREAKC:
        case SCM_OP_BREAKP:
        case SCM_OP_DX10_BREAK:
        case SCM_OP_DX10_BREAKC:
            // A break counts for the innermost level, so one that leaves a switch is not mistaken
            // for an extra exit of the loop around it.
            if (NestLevel* pTop = top()) {
                ++pTop->breaks;
            }
            break;
        case kContinue:
        case kContinueC:
            if (NestLevel* pTop = top()) {
                pTop->continued = true;
            }
            break;
        case SCM_OP_DX10_ENDSWITCH:
            // A continue inside a switch belongs to the enclosing loop, so the mark moves outward
            // when the switch closes. The popped entry can still be read, as nothing has been
            // pushed over it.
            if (depth_ > 0 && levels_[--depth_].continued && depth_ > 0) {
                levels_[depth_ - 1].continued = true;
            }
            break;
        // Rep loops are followed only to keep the levels right; they are not unfolded.
        case kEndrep: depth_ -= depth_ > 0 ? 1 : 0; break;
        case SCM_OP_ENDLOOP:
        case SCM_OP_DX10_ENDLOOP: return endLoop(p);
        case SCM_OP_DX10_IF:
            if (INSTR_DESCRIPTOR* pEndif = constantFalseIfEnd(p)) {
                *ppNext = pEndif->next;
                // The walk's next position has been moved past the end of the if, since the
                // default one lies in the run being unlinked. Loops inside the if have not been
                // entered yet, so the stack is unaffected.
                unlinkRun(info_, p, pEndif);
            }
            break;
        default: break;
        }
        return SCM_STATUS_SUCCESS;
    }

    int endLoop(INSTR_DESCRIPTOR* pEndloop) {
        if (depth_ == 0) {
            return SCM_STATUS_SUCCESS;
        }
        const NestLevel level = levels_[--depth_];
        INSTR_DESCRIPTOR* pLoop = level.opener;
        // A continue jumps back to the loop's head, and a straight run of copies has no such
        // place.
        if (level.continued) {
            return SCM_STATUS_SUCCESS;
        }
        if (pEndloop->opcode == SCM_OP_ENDLOOP && pLoop->opcode == SCM_OP_LOOP && level.breaks == 0) {
            uint32_t init = 0, step = 0, count = 0;
            if (!scmCanDx9LoopUnfold_exc(info_, pLoop, pEndloop, &init, &step, &count)) {
                return SCM_STATUS_SUCCESS;
            }
            pLoop->hirFlags |= SCM_HIRF_UNFOLDED_LOOP;
            return scmDoDx9LoopUnfold_exc(info_, pLoop, pEndloop, init, step, count);
        }
        // The single break allowed is the head's breakc. Another exit in the body would need a
        // jump past the remaining copies.
        if (pEndloop->opcode != SCM_OP_DX10_ENDLOOP || pLoop->opcode != SCM_OP_DX10_LOOP || level.breaks != 1) {
            return SCM_STATUS_SUCCESS;
        }
        uint32_t init = 0, step = 0, count = 0, partial = 0;
        int isInteger = 0, converted = 0;
        const int can = scmCanLoopUnfold_exc(info_, pLoop, pEndloop, &init, &step, &count, &isInteger, &converted,
                                             &partial);
        // The check answers 1, 0 or the out-of-memory status. The last is also nonzero, so it is
        // sorted out before the answer is taken as a yes.
        if (can == SCM_STATUS_OUT_OF_MEMORY || can == 0) {
            return can == 0 ? SCM_STATUS_SUCCESS : can;
        }
        pLoop->hirFlags |= SCM_HIRF_UNFOLDED_LOOP;
        return scmDoLoopUnfold_exc(info_, pLoop, pEndloop, init, step, count, isInteger, converted, partial);
    }

    SCM_SHADER_INFO_EXC* info_;
    NestLevel* levels_;
    uint32_t depth_ = 0;
};

}  // namespace

int scmCanLoopUnfold_exc(SCM_SHADER_INFO_EXC* pInfo, INSTR_DESCRIPTOR* pLoop, INSTR_DESCRIPTOR* pEndloop,
                         uint32_t* pInit, uint32_t* pStep, uint32_t* pCount, int* pIsInteger, int* pConverted,
                         uint32_t* pPartial) {
    CountedLoop loop{};
    // The shape comes first, as it fills in the registers and instructions that the value checks
    // ask about.
    if (!findShape(pInfo, pLoop, pEndloop, &loop) || !unfoldingKeepsValues(pInfo, loop, pEndloop)) {
        return 0;
    }
    const uint32_t trips = runTrips(loop);
    // An integer counter must run toward its bound and pass the first test: the count is
    // then the distance over the step.
    if (trips == 0 || trips > kMaxTrips || (loop.integer && loop.conversion == nullptr && trips != integerTrips(loop))) {
        return 0;
    }
    // Counts from behind the breakc through the increment, so the head's compare and breakc are
    // not part of the cost.
    uint32_t body = 0;
    for (const INSTR_DESCRIPTOR* p = loop.breakc->next; p != pEndloop; p = p->next) {
        ++body;
    }
    const uint32_t budget = scmHirUnfoldBudget(pInfo);
    // A body of 41 instructions with 9 trips is refused here even if the 369 instructions would
    // fit the budget.
    if (body > kLargeBody && trips < kFewTrips) {
        return 0;
    }
    uint32_t partial = 0;
    // The product is formed in 64 bits so that a large body cannot wrap it to a small number and
    // slip under the budget.
    if (static_cast<uint64_t>(trips) * body > budget) {
        // The head's conversion is not repeated for the copies inside the loop.
        const uint32_t k = trips < kFewestPartialTrips || loop.conversion != nullptr ? 0 : partialFactor(trips, body, budget);
        if (k == 0) {
            return 0;
        }
        // The number of extra bodies beside the original one. A factor is at least 2, so 0 is free
        // to mean a full unfolding.
        partial = k - 1;
    }
    // The only change this check makes to the program, held back until nothing can refuse the loop
    // any more. The results are written after it, so they are set just when the answer is 1.
    if (splitIncrement(pInfo, loop) != SCM_STATUS_SUCCESS) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    *pInit = loop.init;
    *pStep = loop.step;
    *pCount = trips;
    *pIsInteger = loop.integer ? 1 : 0;
    *pConverted = loop.conversion != nullptr ? 1 : 0;
    *pPartial = partial;
    return 1;
}

int scmGenLoopBodyAtIndex_exc(SCM_SHADER_INFO_EXC* pInfo, INSTR_DESCRIPTOR* pPosition, INSTR_DESCRIPTOR* pFirst,
                              INSTR_DESCRIPTOR* pEnd, const INSTR_DESCRIPTOR* pCounterTemplate, uint32_t value,
                              uint32_t iteration) {
    // Makes one trip: the counter's constant, then the body up to but not including pEnd. The
    // increment is left out, because the next trip gets a constant of its own.
    int status = insertCounterMove(pInfo, pPosition, pCounterTemplate, value);
    INSTR_DESCRIPTOR* pMov = pPosition->prev;
    // With pFirst equal to pEnd there is no body beyond the increment, and pEnd->prev would lie
    // before pFirst.
    if (status == SCM_STATUS_SUCCESS && pFirst != pEnd) {
        status = copyRun(pInfo, pPosition, pFirst, pEnd->prev, iteration, [](INSTR_DESCRIPTOR*) {});
    }
    // The counter's value folds into the copy, which then reads no counter register.
    return status == SCM_STATUS_SUCCESS ? scmHIRConstantPropagationForCodeRange_exc(pInfo, pMov, pPosition) : status;
}

int scmCopyLoopBody_exc(SCM_SHADER_INFO_EXC* pInfo, INSTR_DESCRIPTOR* pPosition, INSTR_DESCRIPTOR* pFirst,
                        INSTR_DESCRIPTOR* pLast, const INSTR_DESCRIPTOR* pIncrement, uint32_t copyNumber, int adjust) {
    return copyRun(pInfo, pPosition, pFirst, pLast, copyNumber, [&](INSTR_DESCRIPTOR* pCopy) {
        for (uint32_t s = 0; adjust && s < SCM_HIR_SRC_COUNT; ++s) {
            if ((pCopy->instFlags & scmHirHasSrc(s)) && indexedByCounter(pCopy, s, pIncrement)) {
                // With a step of 1, body number c sees the counter c higher. A source at register
                // 5 plus the counter becomes 7 plus the counter in copy 2, and the counter need
                // not change between the bodies.
                pCopy->src[s].regNum += copyNumber;
            }
        }
    });
}

int scmDoLoopUnfold_exc(SCM_SHADER_INFO_EXC* pInfo, INSTR_DESCRIPTOR* pLoop, INSTR_DESCRIPTOR* pEndloop,
                        uint32_t init, uint32_t step, uint32_t count, int isInteger, int converted,
                        uint32_t partial) {
    INSTR_DESCRIPTOR* pIncrement = pEndloop->prev;
    // The head is compare then breakc, with a conversion possibly ahead of them; these positions
    // hold because findShape has just matched them.
    INSTR_DESCRIPTOR* pBreakc = pLoop->next->next;
    INSTR_DESCRIPTOR* pConversion = nullptr;
    if (converted) {
        pConversion = pLoop->next;
        pBreakc = pBreakc->next;
    }
    INSTR_DESCRIPTOR* pBodyStart = pBreakc->next;
    if (partial != 0) {
        const uint32_t k = partial + 1;
        // When the counter does nothing but index constant buffers, the copies can share one
        // increment. An integer step of exactly 1 is required, since the register numbers are
        // shifted by the plain copy number.
        if (isInteger && step == 1 && counterOnlyIndexesBuffers(pInfo, pBodyStart, pIncrement)) {
            // This loop stays a loop with a single larger step, and its mark is taken off again.
            pLoop->hirFlags &= ~SCM_HIRF_UNFOLDED_LOOP;
            // Taken before any copy is linked in, so each round copies the original body and not
            // the copies that now stand between it and the increment.
            INSTR_DESCRIPTOR* pBodyEnd = pIncrement->prev;
            for (uint32_t c = 1; c < k; ++c) {
                const int status = scmCopyLoopBody_exc(pInfo, pIncrement, pBodyStart, pBodyEnd, pIncrement, c, 1);
                if (status != SCM_STATUS_SUCCESS) {
                    return status;
                }
            }
            // One increment now covers k bodies. With 12 trips from 0 and k of 4, the counter runs
            // 0, 4, 8 and the head's test leaves at 12.
            setImmediate(&pIncrement->src[1], k * step);
            return SCM_STATUS_SUCCESS;
        }
        // In the general case the increment is copied along with the body, so every body sees its
        // own counter value and the head tests it once per k bodies.
        for (uint32_t c = 1; c < k; ++c) {
            const int status = scmCopyLoopBody_exc(pInfo, pEndloop, pBodyStart, pIncrement, pIncrement, c, 0);
            if (status != SCM_STATUS_SUCCESS) {
                return status;
            }
        }
        return SCM_STATUS_SUCCESS;
    }
    // Shape B: the body reads the converted counter, which the head no longer computes.
    if (pConversion != nullptr &&
        mayReadBeforeWrite(pInfo, pBodyStart, pIncrement, pConversion->dst[0].regNum,
                           pConversion->dst[0].writeMask, true)) {
        // The copy stands in front of the old body start and becomes the new start, so every
        // generated trip converts its own constant counter.
        pBodyStart = insertCopy(pInfo, pConversion, pBodyStart);
        if (pBodyStart == nullptr) {
            return SCM_STATUS_OUT_OF_MEMORY;
        }
    }
    // All trips go in before this same instruction, so they stand in the order they are made, trip
    // 0 first.
    INSTR_DESCRIPTOR* pPosition = pEndloop->next;
    // Only start, step and type are filled in, as advance uses nothing else but the step and the
    // type.
    const CountedLoop arithmetic{nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, init, step, isInteger != 0};
    uint32_t value = init;
    for (uint32_t i = 0; i < count; ++i) {
        const int status = scmGenLoopBodyAtIndex_exc(pInfo, pPosition, pBodyStart, pIncrement, pIncrement, value, i);
        if (status != SCM_STATUS_SUCCESS) {
            return status;
        }
        value = advance(arithmetic, value);
    }
    unlinkRun(pInfo, pLoop, pEndloop);
    return insertCounterMove(pInfo, pPosition, pIncrement, value);
}

int scmGenDx9LoopBodyAtIndex_exc(SCM_SHADER_INFO_EXC* pInfo, INSTR_DESCRIPTOR* pLoop, INSTR_DESCRIPTOR* pFirst,
                                 INSTR_DESCRIPTOR* pEndloop, uint32_t value) {
    // Every trip gets a fresh temporary for its counter, so the register a copy reads is written
    // by one move.
    const uint32_t temp = scmNextTmpRegNo_exc(pInfo);
    INSTR_DESCRIPTOR* pMov = insertCopy(pInfo, pLoop, pLoop);
    if (pMov == nullptr) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    // The copied loop instruction is turned into an unconditional move: its controls, both
    // predicates and all its operands are cleared before the new ones are set.
    pMov->opcode = SCM_OP_MOV;
    pMov->instFlags = kMovFlags;
    pMov->controls = 0;
    pMov->pred = {};
    pMov->pred2 = {};
    std::memset(pMov->dst, 0, sizeof pMov->dst);
    std::memset(pMov->src, 0, sizeof pMov->src);
    pMov->dst[0].regType = SCM_HIR_TEMP;
    pMov->dst[0].regNum = temp;
    pMov->dst[0].writeMask = 0x1;
    setImmediate(&pMov->src[0], value);
    pMov->hirFlags |= SCM_HIRF_UNROLLED_COPY;
    // An empty body needs no copying, and pEndloop->prev would then be the loop instruction
    // itself. The copies go before the loop, so they do not disturb the run being read.
    const int status = pFirst == pEndloop
                           ? SCM_STATUS_SUCCESS
                           : copyRun(pInfo, pLoop, pFirst, pEndloop->prev, SCM_NONE,
                                     [temp](INSTR_DESCRIPTOR* pCopy) { replaceLoopCounter(pCopy, temp); });
    return status == SCM_STATUS_SUCCESS ? scmHIRConstantPropagationForCodeRange_exc(pInfo, pMov, pLoop) : status;
}

int scmDoDx9LoopUnfold_exc(SCM_SHADER_INFO_EXC* pInfo, INSTR_DESCRIPTOR* pLoop, INSTR_DESCRIPTOR* pEndloop,
                           uint32_t init, uint32_t step, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        // Start 3, step 2 and three trips give 3, 5 and 7. The unsigned arithmetic wraps, so a
        // negative step counts down. With a count of 0 nothing is generated and the loop just
        // disappears.
        const int status = scmGenDx9LoopBodyAtIndex_exc(pInfo, pLoop, pLoop->next, pEndloop, init + i * step);
        if (status != SCM_STATUS_SUCCESS) {
            return status;
        }
    }
    // The originals serve as the source for every trip, so they are unlinked after the last one.
    // If a trip fails earlier, the loop is still in the list behind the copies already made.
    unlinkRun(pInfo, pLoop, pEndloop);
    return SCM_STATUS_SUCCESS;
}

int scmHIRLoopUnfolding_exc(SCM_SHADER_INFO_EXC* pInfo) {
    const uint32_t nesting = deepestNesting(pInfo);
    // Too deep a nesting is not an error; the program simply keeps its loops.
    if (nesting > kMaxNesting) {
        return SCM_STATUS_SUCCESS;
    }
    // The walk is still worth running without loops, because it also removes ifs whose test is a
    // constant false.
    if (nesting == 0) {
        // Only a loop or switch opens a level, and the walk makes none where there is none.
        return UnfoldingWalk(pInfo, nullptr).run();
    }
    // The memory is not cleared, which is fine because a level is filled in when it is pushed,
    // before anything reads it.
    void* pMemory = nullptr;
    if (scmAllocateCompilerMemory_exc(pInfo->compilerInfo, kMaxNesting * sizeof(NestLevel), &pMemory) !=
        SCM_STATUS_SUCCESS) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    // The status is held back so that the stack is freed on failure as well.
    const int status = UnfoldingWalk(pInfo, static_cast<NestLevel*>(pMemory)).run();
    scmFreeCompilerMemory_exc(pInfo->compilerInfo, pMemory);
    return status;
}
