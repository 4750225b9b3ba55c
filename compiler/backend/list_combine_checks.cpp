// The older list scheduler's combiner asks two questions before an instruction joins a
// combination: does the merged word have the resources (members, predicates, stage order,
// register ports), and can every stage encode its operands once the forwarded values take
// their forwarding types. The second question is answered per combo by the slot-pattern
// check of the combo's stage sequence.
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "compiler/backend/list_combiner.h"
#include "compiler/backend/scm_instruction_combine_exc.h"
#include "compiler/backend/scm_scheduler_IPS_exc.h"
#include "compiler/backend/scm_scheduler_exc.h"
#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/dataflow_opcodes.h"
#include "compiler/ir/dataflow_records.h"
#include "compiler/ir/definitions_and_webs.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"

namespace {

// The opcode word's bit for operations whose source 0 passes a shifter.
constexpr uint32_t kAttrSourceShift = 0x80000;

// Sets of register types, bit t for type t.
using TypeSet = uint64_t;
// Sets one bit per listed type, so types 2 and 5 give 0x24. The function is constexpr, so the sets
// below are built at compile time. A listed type must be below 64 to have a bit in the mask.
constexpr TypeSet types(std::initializer_list<uint32_t> list) {
    TypeSet set = 0;
    for (uint32_t t : list) {
        set |= TypeSet{1} << t;
    }
    return set;
}
// The range test has to stay in front of the shift, because shifting a 64-bit value by 64 or more
// is undefined. A type of 64 or above is therefore in no set.
inline bool inSet(uint32_t type, TypeSet set) { return type < 64 && ((set >> type) & 1) != 0; }

// sourceAccepted uses this set for whatever stage it judges. Immediates and stage-forwarded values
// are left out because they pass only under a condition: the first in source 1, the second when
// the stage before produces them.
constexpr TypeSet kSourceTypes = types({SCM_KIND_GENERAL, SCM_KIND_FIXED_5, SCM_KIND_BYPASS, SCM_KIND_PREDEFINED});
constexpr TypeSet kDestinationTypes =
    types({SCM_KIND_GENERAL, SCM_KIND_PREDICATE, SCM_KIND_FIXED_5, SCM_KIND_OPB, SCM_KIND_LOOP_COUNTER});
constexpr TypeSet kRegisterWrites = types({SCM_KIND_GENERAL, SCM_KIND_PREDICATE, SCM_KIND_FIXED_5, SCM_KIND_OPB});
// Tells whether a source would occupy a register port. Predicates, constants and stage-forwarded
// values are outside the set, so they pass the port tests built on it.
constexpr TypeSet kRegisterReads = types({SCM_KIND_GENERAL, SCM_KIND_FIXED_5, SCM_KIND_BYPASS});
constexpr TypeSet kPredicateOrConstants = types({SCM_KIND_PREDICATE, SCM_KIND_LOOP_COUNTER});
// Holds no register type: checkPostExchange first tries to move a register read from source 0 to
// source 1, and refuses the POST if source 0 still reads a register afterwards.
constexpr TypeSet kPostSource0 = types({SCM_KIND_PREDICATE, SCM_KIND_PREDEFINED, SCM_KIND_LOOP_COUNTER});
constexpr TypeSet kPostSource1 = types({SCM_KIND_GENERAL, SCM_KIND_PREDICATE, SCM_KIND_IMMEDIATE, SCM_KIND_FIXED_5,
                                        SCM_KIND_BYPASS, SCM_KIND_PREDEFINED, SCM_KIND_LOOP_COUNTER});
constexpr TypeSet kSelSource0 = types({SCM_KIND_PREDICATE, SCM_KIND_PREDEFINED});
constexpr TypeSet kSelSource1 = types({SCM_KIND_GENERAL, SCM_KIND_PREDICATE, SCM_KIND_IMMEDIATE, SCM_KIND_FIXED_5,
                                       SCM_KIND_BYPASS, SCM_KIND_PREDEFINED});
constexpr TypeSet kSelWideSources =
    types({SCM_KIND_GENERAL, SCM_KIND_PREDICATE, SCM_KIND_FIXED_5, SCM_KIND_BYPASS, SCM_KIND_PREDEFINED});
constexpr TypeSet kSelDestination = kRegisterWrites;
// The stage-forwarding type is included so that checkSelSharedRead also compares a forwarded SEL
// source with the POST operand at the same position.
constexpr TypeSet kSharedPortTypes = types({SCM_KIND_GENERAL, SCM_KIND_FIXED_5, SCM_KIND_BYPASS, SCM_KIND_SFWD});
constexpr TypeSet kBranchSource0AfterEntry =
    types({SCM_KIND_GENERAL, SCM_KIND_PREDICATE, SCM_KIND_FIXED_5, SCM_KIND_BYPASS});
// This is the destination rule of a BYPBIT stage, for which checkStage skips destinationAccepted.
// Compared with kDestinationTypes it takes a stage-forwarded result without asking who reads it,
// and it refuses a loop counter.
constexpr TypeSet kBypbitDestination =
    types({SCM_KIND_GENERAL, SCM_KIND_PREDICATE, SCM_KIND_FIXED_5, SCM_KIND_OPB, SCM_KIND_SFWD});

constexpr uint32_t kDst = SCM_TYPE_CHK_DST;
constexpr uint32_t kSelOpcode = 0x200;

// The three classes share the first stage of a combo. They get the same rank in stageRank, so one
// of them can never follow another.
bool isEntryClass(uint32_t slotClass) {
    return slotClass == SCM_SLOT_BYPMOV || slotClass == SCM_SLOT_BYPBIT || slotClass == SCM_SLOT_PREALU;
}
bool isBypassLoad(uint32_t opcodeWord) { return scmOpcodeIn(scmEUOpcode(opcodeWord), EU_CLD, 0x1007); }
// stagesMayFollow keeps an FMT stage from standing right after one of these opcodes.
bool isRoundForm(uint32_t opcodeWord) {
    const uint32_t opcode = scmEUOpcode(opcodeWord);
    return opcode == 0xC01 || (opcode >= 0xC10 && opcode <= 0xC13);
}
// Both checkPostExchange and apply ask this question, and they must get the same answer. An opcode
// let through by the first but not mirrored by the second would keep its old condition on
// exchanged operands and give a different result.
bool isCompare(uint32_t opcodeWord) {
    switch (scmEUOpcode(opcodeWord)) {
    case 0x806:
    case 0x88A:
    case 0x894:
    case 0xC8A:
    case 0xC94: return true;
    default: return false;
    }
}
// POST operations whose result does not depend on the order of sources 0 and 1.
bool isCommutativePost(uint32_t opcodeWord) {
    const uint32_t opcode = scmEUOpcode(opcodeWord);
    return opcode == 0x804 || opcode == 0x805 || opcode == 0x888 || opcode == 0x889 || (opcode >= 0x88E && opcode <= 0x891);
}
// The compare of the exchanged operands: greater and less, greater-or-equal and
// less-or-equal trade places.
uint32_t mirroredCondition(uint32_t condCode) {
    // Codes 1 and 4 trade places, as do 3 and 6; every other code comes back unchanged, as it
    // should when the comparison is symmetric. Applying the function twice gives the first code
    // again.
    switch (condCode) {
    case 1: return 4;
    case 4: return 1;
    case 3: return 6;
    case 6: return 3;
    default: return condCode;
    }
}

// One member's description inside an array of TYPE_CHK_EXC records. Operand words: the
// destination at kDst, source s at scmTypeChkSrc(s); each holds register, type, and the
// register and type as they will be in the combination.
class Desc {
public:
    // A Desc is only a view: a pointer and a word offset. Copies of it refer to the same words,
    // and its const methods can still change them, which is how an exchange made through one copy
    // is seen by the checks that run later.
    Desc(TYPE_CHK_EXC* pChecks, uint32_t index) : pChecks_(pChecks), base_(index * SCM_TYPE_CHK_WORDS) {}

    uint32_t& word(uint32_t w) const {
        // Descriptions lie end to end across four-word records and need not be addressed by
        // record. Word 6 of description 0, for example, is value[2] of pChecks[1].
        const uint32_t k = base_ + w;
        return pChecks_[k / 4].value[k % 4];
    }
    uint32_t opcodeWord() const { return word(SCM_TYPE_CHK_OPCODE); }
    uint32_t slotClass() const { return scmStaticCombineType_exc(opcodeWord()); }
    bool isSel() const { return scmEUOpcode(opcodeWord()) == kSelOpcode; }
    uint32_t flags() const { return word(SCM_TYPE_CHK_FLAGS); }

    // Inside an operand, offset 1 is the type before combining, and offsets 2 and 3 are the
    // register and type it will have in the combination. The stage rules judge the latter two;
    // offset 1 serves to match a forwarded value with its producer.
    uint32_t origType(uint32_t operand) const { return word(operand + 1); }
    uint32_t reg(uint32_t operand) const { return word(operand + 2); }
    uint32_t type(uint32_t operand) const { return word(operand + 3); }
    bool used(uint32_t operand) const { return type(operand) != SCM_TYPE_CHK_UNUSED; }
    static uint32_t src(uint32_t s) { return scmTypeChkSrc(s); }

    // The source takes x's result from the stage before: forwarded, naming x's destination
    // as it will be and the register it stood for.
    bool forwardedFrom(uint32_t operand, const Desc* pX) const {
        // The register number alone is not enough, since the same number can occur with different
        // register types, so the original types must agree too. A null pX gives false, which lets
        // callers pass a neighbour that does not exist.
        return pX != nullptr && type(operand) == SCM_KIND_SFWD && pX->used(kDst) && reg(operand) == pX->reg(kDst) &&
               origType(operand) == pX->origType(kDst);
    }
    bool takesResultOf(const Desc& x) const {
        return forwardedFrom(src(0), &x) || forwardedFrom(src(1), &x) || forwardedFrom(src(2), &x);
    }
    bool writesRegister() const { return inSet(type(kDst), kRegisterWrites); }

    void exchangeSources() const {
        // All four words move together, so the original type stays with its operand. The flag is
        // toggled and not set, so a second exchange restores the description completely. Only the
        // description changes here; the instruction follows in PieceCheck::apply.
        for (uint32_t w = 0; w < 4; ++w) {
            std::swap(word(src(0) + w), word(src(1) + w));
        }
        word(SCM_TYPE_CHK_FLAGS) ^= SCM_TYPE_CHK_EXCHANGED;
    }

private:
    TYPE_CHK_EXC* pChecks_;
    uint32_t base_;
};

// A source any stage may read: a register, a forwarding type, a predefined constant, a
// constant in source 1, the value of the stage before, or the extra types given.
bool sourceAccepted(const Desc& d, uint32_t s, const Desc* pPrev, TypeSet extra = 0) {
    const uint32_t operand = Desc::src(s);
    const uint32_t type = d.type(operand);
    // An unused operand passes whatever its register words hold, so `used` has to be asked before
    // the type is judged.
    if (!d.used(operand) || inSet(type, kSourceTypes | extra)) {
        return true;
    }
    // An immediate is decided here and never reaches the forwarding test: it passes as source 1
    // and is refused as source 0 or 2, unless `extra` names the type.
    if (type == SCM_KIND_IMMEDIATE) {
        return s == 1;
    }
    return d.forwardedFrom(operand, pPrev);
}
bool sourcesAccepted(const Desc& d, const Desc* pPrev, TypeSet extra = 0) {
    return sourceAccepted(d, 0, pPrev, extra) && sourceAccepted(d, 1, pPrev, extra) &&
           sourceAccepted(d, 2, pPrev, extra);
}
// A destination: a register file, a forwarding type, or the stage-forwarding type when
// the next stage takes the value.
bool destinationAccepted(const Desc& d, const Desc* pNext) {
    if (!d.used(kDst) || inSet(d.type(kDst), kDestinationTypes)) {
        return true;
    }
    // A stage-forwarded value exists only for the neighbouring stage. If the next member does not
    // take it, or there is no next member, nobody would receive the result, and the destination is
    // refused.
    return d.type(kDst) == SCM_KIND_SFWD && pNext != nullptr && pNext->takesResultOf(d);
}

// How an FMT stage right after the ALU stage must read the ALU's value.
enum class FmtRead { kFree, kSource0WhenRead, kSource0 };

// A rewrite of a member that a check makes only when it accepts.
struct Rewrite {
    uint32_t desc;
    enum Kind { kExchange, kSharedRead } kind;
    uint32_t source;
};

// One slot-pattern check on a stage sequence of up to three descriptions. The rules of
// each stage follow from the classes of the sequence; the checks of the table differ only
// in how an FMT stage reads the ALU stage before it.
class PieceCheck {
public:
    PieceCheck(TYPE_CHK_EXC* pChecks, uint32_t count, COMBINE_EXC* pTarget, COMBINE_EXC* pCandidate)
        : pChecks_(pChecks), count_(count), pTarget_(pTarget), pCandidate_(pCandidate) {}

    // Returns 1 when the sequence can be encoded, else 0. The checks may exchange words in pChecks
    // as they go, but the instructions change only in apply, once every stage has passed. A
    // refusal therefore leaves the instructions as they were, while the descriptions may already
    // be altered.
    int run(FmtRead fmtRead) {
        if (pChecks_ == nullptr || count_ == 0 || count_ > 3) {
            return 0;
        }
        for (uint32_t i = 0; i < count_; ++i) {
            if (member(i).slotClass() == SCM_SLOT_NONE) {
                return 0;
            }
        }
        // POST stages go first because the later SEL check compares SEL and POST operands position
        // by position. It has to see the POST's sources where they will finally stand, after a
        // possible exchange.
        for (uint32_t i = 0; i < count_; ++i) {
            if (member(i).slotClass() == SCM_SLOT_POST && !checkPost(i)) {
                return 0;
            }
        }
        // The count test keeps member(r - 1) inside checkBr in range; a BR on its own has no stage
        // before it and gets no check here.
        if (member(count_ - 1).slotClass() == SCM_SLOT_BR && count_ > 1 && !checkBr(count_ - 1)) {
            return 0;
        }
        for (uint32_t i = 0; i < count_; ++i) {
            const uint32_t slotClass = member(i).slotClass();
            if (slotClass == SCM_SLOT_FMT && i > 0 && member(i - 1).slotClass() == SCM_SLOT_ALU &&
                !checkFmtAfterAlu(i, fmtRead)) {
                return 0;
            }
            // POST and BR were judged above by their own rules, which differ from those of
            // checkStage, so they are left out here.
            if (slotClass != SCM_SLOT_POST && slotClass != SCM_SLOT_BR && !checkStage(i)) {
                return 0;
            }
        }
        apply();
        return 1;
    }

private:
    Desc member(uint32_t i) const { return Desc(pChecks_, i); }
    // The views are made on demand, so the caller supplies the storage and the returned pointer is
    // good only as long as that storage lives. Null stands for no earlier stage.
    const Desc* prev(uint32_t i, Desc& storage) const {
        if (i == 0) {
            return nullptr;
        }
        storage = member(i - 1);
        return &storage;
    }
    const Desc* next(uint32_t i, Desc& storage) const {
        if (i + 1 >= count_) {
            return nullptr;
        }
        storage = member(i + 1);
        return &storage;
    }
    // The entry stage (PREALU, BYPMOV or BYPBIT) the sequence starts with, before stage i.
    const Desc* entry(uint32_t i, Desc& storage) const {
        // Stage 0 gets null, so an entry stage is never counted as the one in front of itself.
        if (i == 0 || !isEntryClass(member(0).slotClass())) {
            return nullptr;
        }
        storage = member(0);
        return &storage;
    }
    // The first stage, when it is not the stage right before stage i.
    const Desc* first(uint32_t i, Desc& storage) const {
        // For stage 1 the first stage is also the previous one and is reached through prev, so
        // only stage 2 gets an answer here. Checks that pass the result to forwardedFrom see false
        // for shorter sequences.
        if (i < 2) {
            return nullptr;
        }
        storage = member(0);
        return &storage;
    }

    // The instruction a description stands for, found through its flag word.
    MIR_INST_EXC* instructionOf(const Desc& d) const {
        const COMBINE_EXC* pSide = (d.flags() & SCM_TYPE_CHK_FROM_CANDIDATE) ? pCandidate_ : pTarget_;
        // The position is the member's place in its own side, not in the merged order, and it fits
        // in two bits. A missing side or a position past the count gives null; the callers then
        // assume no shift, or skip the rewrite.
        const uint32_t position = (d.flags() >> SCM_TYPE_CHK_POSITION_SHIFT) & 3;
        return pSide != nullptr && position < pSide->count ? pSide->insts[position] : nullptr;
    }

    // Entry, BYPBIT, ALU and FMT stages.
    bool checkStage(uint32_t i) const {
        // The two views are placeholders that prev and next overwrite before handing out a
        // pointer, so their null base is never read through.
        Desc a(nullptr, 0), b(nullptr, 0);
        const Desc d = member(i);
        if (i == 0 && d.slotClass() == SCM_SLOT_BYPBIT &&
            scmCheckCombineBypassbit_exc(pChecks_, 0) == 0) {
            return false;
        }
        if (!sourcesAccepted(d, prev(i, a))) {
            return false;
        }
        return d.slotClass() == SCM_SLOT_BYPBIT || destinationAccepted(d, next(i, b));
    }

    bool checkFmtAfterAlu(uint32_t i, FmtRead fmtRead) const {
        const Desc fmt = member(i);
        const Desc alu = member(i - 1);
        switch (fmtRead) {
        case FmtRead::kFree: return true;
        // The ALU's result must be stage-forwarded even when the FMT reads no source 0; only the
        // demand on the FMT's own operand is dropped in that case.
        case FmtRead::kSource0WhenRead:
            return (!fmt.used(Desc::src(0)) || fmt.forwardedFrom(Desc::src(0), &alu)) &&
                   alu.type(kDst) == SCM_KIND_SFWD;
        case FmtRead::kSource0: return fmt.forwardedFrom(Desc::src(0), &alu);
        }
        return false;
    }

    // POST: first or right after PREALU or BYPMOV, its sources may also be predicates and
    // loop counters; after an ALU, FMT or BYPBIT stage that stage's value goes to source 0
    // and a register or the first stage's value to source 1.
    bool checkPost(uint32_t q) {
        Desc s1(nullptr, 0), s2(nullptr, 0), s3(nullptr, 0), s4(nullptr, 0);
        const Desc post = member(q);
        const Desc* pPrev = prev(q, s1);
        const Desc* pNext = next(q, s2);
        const Desc* pEntry = entry(q, s3);
        // Here no exchange is needed: sourcesAccepted lets the value of the stage before stand in
        // whichever source reads it, and it also admits predicates and loop counters.
        if (pPrev == nullptr || pPrev->slotClass() == SCM_SLOT_PREALU || pPrev->slotClass() == SCM_SLOT_BYPMOV) {
            return sourcesAccepted(post, pPrev, kPredicateOrConstants) && destinationAccepted(post, pNext) &&
                   !entryTakesRegisterPort(pEntry, post);
        }
        return checkPostExchange(q, *pPrev, first(q, s4), pEntry, pNext);
    }

    // A register-writing entry stage leaves no port for a register in the POST's source 1.
    static bool entryTakesRegisterPort(const Desc* pEntry, const Desc& post) {
        return pEntry != nullptr && pEntry->writesRegister() && inSet(post.type(Desc::src(1)), kRegisterReads);
    }

    bool checkPostExchange(uint32_t q, const Desc& x, const Desc* pFirst, const Desc* pEntry, const Desc* pNext) {
        const Desc post = member(q);
        const uint32_t src0 = Desc::src(0);
        const uint32_t src1 = Desc::src(1);
        // Three layouts call for an exchange: the first stage's value in source 0, the previous
        // stage's value in source 1, or a register in source 0. With ALU then POST, a POST reading
        // r3 in source 0 and the ALU's value in source 1 ends with the ALU's value in source 0 and
        // r3 in source 1.
        if (post.forwardedFrom(src0, pFirst) || post.forwardedFrom(src1, &x) || inSet(post.type(src0), kRegisterReads)) {
            // Only an exchange that keeps the result: compares mirror their condition,
            // commutative operations need nothing, and a source-0 shift must be 0.
            const MIR_INST_EXC* pInst = instructionOf(post);
            const bool shifted = (post.opcodeWord() & kAttrSourceShift) && pInst != nullptr && pInst->immShift != 0;
            if (shifted || !(isCompare(post.opcodeWord()) || isCommutativePost(post.opcodeWord()))) {
                return false;
            }
            post.exchangeSources();
            // The words are already exchanged, so the tests below see the new positions, while the
            // instruction waits for apply. A member records at most one exchange, and a SEL at
            // most two shared reads, so three members cannot fill the six entries.
            rewrites_[rewriteCount_++] = {q, Rewrite::kExchange, 0};
        }
        const MIR_INST_EXC* pInst = instructionOf(post);
        // The opcode bit alone does no harm; a non-zero shift amount combined with a forwarded
        // source 0 does. It is asked again after the exchange because a different operand may now
        // stand in source 0.
        if ((post.opcodeWord() & kAttrSourceShift) && pInst != nullptr && pInst->immShift != 0 &&
            scmIsForwardedKind(post.type(src0))) {
            return false;
        }
        // A POST that reads registers in both sources ends here: the exchange only brought the
        // other register into source 0, which is no more acceptable than the first.
        if (post.used(src0) && !post.forwardedFrom(src0, &x) && !inSet(post.type(src0), kPostSource0)) {
            return false;
        }
        if (post.used(src1) && !post.forwardedFrom(src1, pFirst) && !inSet(post.type(src1), kPostSource1)) {
            return false;
        }
        if (post.used(Desc::src(2)) && !sourceAccepted(post, 2, &x)) {
            return false;
        }
        return destinationAccepted(post, pNext) && !entryTakesRegisterPort(pEntry, post);
    }

    // BR stages do not pass through checkStage, so the function chosen here has to judge their
    // sources itself. The class of the stage before picks the rule, because it determines which
    // source the forwarded value may arrive in. Requires r to be at least 1.
    bool checkBr(uint32_t r) {
        Desc s1(nullptr, 0);
        const Desc br = member(r);
        const Desc x = member(r - 1);
        const Desc* pFirst = first(r, s1);
        const uint32_t before = x.slotClass();
        if (!br.isSel()) {
            return isEntryClass(before) ? checkBranchAfterEntry(br, x) : checkBranchAfterStage(br, x, pFirst);
        }
        if (br.used(kDst) && !inSet(br.type(kDst), kSelDestination)) {
            return false;
        }
        switch (before) {
        case SCM_SLOT_ALU:
        case SCM_SLOT_FMT: return checkSelExchange(r, x, pFirst);
        case SCM_SLOT_POST: return checkSelSharedRead(r, x);
        case SCM_SLOT_BYPBIT: return checkSelAfterBypbit(br, x);
        default: return checkSelAfterEntry(br, x);
        }
    }

    static bool checkBranchAfterEntry(const Desc& br, const Desc& x) {
        const uint32_t src1 = Desc::src(1);
        if (br.used(Desc::src(0)) && !inSet(br.type(Desc::src(0)), kBranchSource0AfterEntry)) {
            return false;
        }
        // A source 1 that does not take the entry stage's value must be a plain or bypass
        // register, and only behind a PREALU or BYPMOV that writes no register itself. Behind a
        // BYPBIT, source 1 has to be unused or take the BYPBIT's value.
        if (!br.used(src1) || br.forwardedFrom(src1, &x)) {
            return true;
        }
        const bool quietPrealu = x.slotClass() != SCM_SLOT_BYPBIT && !x.writesRegister();
        return quietPrealu && (br.type(src1) == SCM_KIND_GENERAL || br.type(src1) == SCM_KIND_BYPASS);
    }

    static bool checkBranchAfterStage(const Desc& br, const Desc& x, const Desc* pFirst) {
        const uint32_t src0 = Desc::src(0);
        const uint32_t src1 = Desc::src(1);
        // Source 0 is the place for a predicate or for the value of the stage just before; a
        // general register there is refused. Source 1 takes a register, or the first stage's value
        // when the sequence has three stages.
        if (br.used(src0) && br.type(src0) != SCM_KIND_PREDICATE && !br.forwardedFrom(src0, &x)) {
            return false;
        }
        return !br.used(src1) || inSet(br.type(src1), kRegisterReads) || br.forwardedFrom(src1, pFirst);
    }

    // SEL behind an ALU or FMT stage: that stage's value goes to source 0; the exchange
    // negates the predicate that chooses between them.
    bool checkSelExchange(uint32_t r, const Desc& x, const Desc* pFirst) {
        const Desc sel = member(r);
        const uint32_t src0 = Desc::src(0);
        const uint32_t src1 = Desc::src(1);
        // After the exchange the stage's value should be in source 0. If the SEL reads registers
        // in both sources, source 0 still holds a register and the next test refuses it. There is
        // no opcode condition as there is for a POST, because apply can keep the result by
        // flipping the predicate.
        if (sel.forwardedFrom(src1, &x) || inSet(sel.type(src0), kRegisterReads)) {
            sel.exchangeSources();
            rewrites_[rewriteCount_++] = {r, Rewrite::kExchange, 0};
        }
        if (sel.used(src0) && !sel.forwardedFrom(src0, &x) && !inSet(sel.type(src0), kSelSource0)) {
            return false;
        }
        if (sel.used(src1) && !sel.forwardedFrom(src1, pFirst) && !inSet(sel.type(src1), kSelSource1)) {
            return false;
        }
        return sel.type(Desc::src(2)) == SCM_KIND_PREDICATE;
    }

    // SEL behind a POST stage: the two share the register ports, so a SEL source that
    // reads a register where the POST reads one must read the same value, which it then
    // takes from the POST's port.
    bool checkSelSharedRead(uint32_t r, const Desc& post) {
        const Desc sel = member(r);
        for (uint32_t s = 0; s < 2; ++s) {
            const uint32_t operand = Desc::src(s);
            const uint32_t selType = sel.type(operand);
            const uint32_t postType = post.type(operand);
            // If POST and SEL both read general register 5 in source 0, the SEL's type becomes the
            // stage-forwarding type and a shared read is recorded. If the SEL read register 6
            // there, the pair would be refused. Two operands that are already stage-forwarded pass
            // without a rewrite.
            if (inSet(selType, kSharedPortTypes) && inSet(postType, kSharedPortTypes)) {
                const bool same = selType == postType && sel.reg(operand) == post.reg(operand);
                const bool bothForwarded = selType == SCM_KIND_SFWD && postType == SCM_KIND_SFWD;
                if (!same && !bothForwarded) {
                    return false;
                }
                if (selType != SCM_KIND_SFWD) {
                    sel.word(operand + 3) = SCM_KIND_SFWD;
                    rewrites_[rewriteCount_++] = {r, Rewrite::kSharedRead, s};
                }
            } else if (selType == SCM_KIND_SFWD ? !sel.forwardedFrom(operand, &post)
                                                 : !sourceAccepted(sel, s, nullptr, types({SCM_KIND_PREDICATE}))) {
                return false;
            }
        }
        // Behind a POST the value that chooses between the SEL's sources may be the POST's own
        // forwarded result. The other SEL checks insist on a predicate in source 2.
        return sel.type(Desc::src(2)) == SCM_KIND_PREDICATE || sel.forwardedFrom(Desc::src(2), &post);
    }

    static bool checkSelAfterBypbit(const Desc& sel, const Desc& bypbit) {
        // The BYPBIT's value has to be in source 1 already, since no exchange is tried here.
        // Source 0 may be unused or read a register, a predicate or a predefined constant, but not
        // an immediate.
        return sel.forwardedFrom(Desc::src(1), &bypbit) &&
               (!sel.used(Desc::src(0)) || inSet(sel.type(Desc::src(0)), kSelWideSources)) &&
               sel.type(Desc::src(2)) == SCM_KIND_PREDICATE;
    }

    static bool checkSelAfterEntry(const Desc& sel, const Desc& entryStage) {
        // Either source may take the entry stage's value where it stands, so nothing has to be
        // exchanged. Immediates are refused in both positions.
        for (uint32_t s = 0; s < 2; ++s) {
            const uint32_t operand = Desc::src(s);
            if (sel.used(operand) && !inSet(sel.type(operand), kSelWideSources) &&
                !sel.forwardedFrom(operand, &entryStage)) {
                return false;
            }
        }
        return sel.type(Desc::src(2)) == SCM_KIND_PREDICATE;
    }

    // The accepted rewrites, made on the members.
    void apply() const {
        // Called only after all stages were accepted. An instruction that cannot be found is
        // passed over, so its description would change without it.
        for (uint32_t k = 0; k < rewriteCount_; ++k) {
            const Rewrite& rewrite = rewrites_[k];
            const Desc d = member(rewrite.desc);
            MIR_INST_EXC* pInst = instructionOf(d);
            if (pInst == nullptr) {
                continue;
            }
            if (rewrite.kind == Rewrite::kSharedRead) {
                MIR_SRC_REG& source = pInst->src[rewrite.source];
                // The register's type has to be saved before regKind is overwritten.
                // scmSetTypeCheckValue_exc reads savedRegType as the operand's original type when
                // it describes a stage-forwarded source.
                source.savedRegType = source.regKind;
                source.regKind = SCM_KIND_SFWD;
                continue;
            }
            std::swap(pInst->src[0], pInst->src[1]);
            if (d.isSel()) {
                // SEL picks one of its two sources by the predicate in source 2, so swapping them
                // keeps the result only if the predicate's sense is flipped as well. A compare
                // mirrors its condition instead, and a commutative operation needs just the swap.
                pInst->src[2].modifier ^= 1;
            } else if (isCompare(pInst->opcodeWord)) {
                pInst->condCode = mirroredCondition(pInst->condCode);
            }
        }
    }

    TYPE_CHK_EXC* pChecks_;
    uint32_t count_;
    COMBINE_EXC* pTarget_;
    COMBINE_EXC* pCandidate_;
    Rewrite rewrites_[6]{};
    uint32_t rewriteCount_ = 0;
};

// Shared body of the pattern functions below. They differ in the FMT rule they pass; everything
// else follows from the classes found in the descriptions.
int checkPiece(TYPE_CHK_EXC* pChecks, uint32_t count, COMBINE_EXC* pTarget, COMBINE_EXC* pCandidate,
               FmtRead fmtRead = FmtRead::kFree) {
    return PieceCheck(pChecks, count, pTarget, pCandidate).run(fmtRead);
}

}  // namespace

// Accepts without looking, since a combo of one has no neighbour to exchange values with. Even an
// instruction of class SCM_SLOT_NONE passes here, though PieceCheck would refuse it.
int scmCheckCombineSingle_exc(TYPE_CHK_EXC*, uint32_t, COMBINE_EXC*, COMBINE_EXC*) { return 1; }
int scmCheckCombinePrealuAluorFmt_exc(TYPE_CHK_EXC* pChecks, uint32_t count, COMBINE_EXC* pTarget,
                                      COMBINE_EXC* pCandidate) {
    return checkPiece(pChecks, count, pTarget, pCandidate);
}
// An FMT behind PREALU and ALU may leave source 0 unused, but if it reads source 0 it must get the
// ALU's value there.
int scmCheckCombinePrealuAluFmt_exc(TYPE_CHK_EXC* pChecks, uint32_t count, COMBINE_EXC* pTarget,
                                    COMBINE_EXC* pCandidate) {
    return checkPiece(pChecks, count, pTarget, pCandidate, FmtRead::kSource0WhenRead);
}
int scmCheckCombinePrealuAluorFmtPost_exc(TYPE_CHK_EXC* pChecks, uint32_t count, COMBINE_EXC* pTarget,
                                          COMBINE_EXC* pCandidate) {
    return checkPiece(pChecks, count, pTarget, pCandidate);
}
int scmCheckCombinePrealuAluorFmtBr_exc(TYPE_CHK_EXC* pChecks, uint32_t count, COMBINE_EXC* pTarget,
                                        COMBINE_EXC* pCandidate) {
    return checkPiece(pChecks, count, pTarget, pCandidate);
}
int scmCheckCombinePrealuPost_exc(TYPE_CHK_EXC* pChecks, uint32_t count, COMBINE_EXC* pTarget,
                                  COMBINE_EXC* pCandidate) {
    return checkPiece(pChecks, count, pTarget, pCandidate);
}
int scmCheckCombinePrealuPostBr_exc(TYPE_CHK_EXC* pChecks, uint32_t count, COMBINE_EXC* pTarget,
                                    COMBINE_EXC* pCandidate) {
    return checkPiece(pChecks, count, pTarget, pCandidate);
}
int scmCheckCombinePrealuBr_exc(TYPE_CHK_EXC* pChecks, uint32_t count, COMBINE_EXC* pTarget, COMBINE_EXC* pCandidate) {
    return checkPiece(pChecks, count, pTarget, pCandidate);
}
// Stricter than the variant with a PREALU in front: an FMT that leaves source 0 unused fails,
// because forwardedFrom needs a stage-forwarded operand.
int scmCheckCombineAluFmt_exc(TYPE_CHK_EXC* pChecks, uint32_t count, COMBINE_EXC* pTarget, COMBINE_EXC* pCandidate) {
    return checkPiece(pChecks, count, pTarget, pCandidate, FmtRead::kSource0);
}
int scmCheckCombineAluFmtPost_exc(TYPE_CHK_EXC* pChecks, uint32_t count, COMBINE_EXC* pTarget,
                                  COMBINE_EXC* pCandidate) {
    return checkPiece(pChecks, count, pTarget, pCandidate, FmtRead::kSource0);
}
// With a BR at the end the FMT's source 0 is left free, unlike in the ALU and FMT patterns that
// end in the FMT or in a POST.
int scmCheckCombineAluFmtBr_exc(TYPE_CHK_EXC* pChecks, uint32_t count, COMBINE_EXC* pTarget, COMBINE_EXC* pCandidate) {
    return checkPiece(pChecks, count, pTarget, pCandidate);
}
int scmCheckCombineAluorFmtPost_exc(TYPE_CHK_EXC* pChecks, uint32_t count, COMBINE_EXC* pTarget,
                                    COMBINE_EXC* pCandidate) {
    return checkPiece(pChecks, count, pTarget, pCandidate);
}
int scmCheckCombineAluorFmtPostBr_exc(TYPE_CHK_EXC* pChecks, uint32_t count, COMBINE_EXC* pTarget,
                                      COMBINE_EXC* pCandidate) {
    return checkPiece(pChecks, count, pTarget, pCandidate);
}
int scmCheckCombineAluorFmtBr_exc(TYPE_CHK_EXC* pChecks, uint32_t count, COMBINE_EXC* pTarget,
                                  COMBINE_EXC* pCandidate) {
    return checkPiece(pChecks, count, pTarget, pCandidate);
}
int scmCheckCombinePostBr_exc(TYPE_CHK_EXC* pChecks, uint32_t count, COMBINE_EXC* pTarget, COMBINE_EXC* pCandidate) {
    return checkPiece(pChecks, count, pTarget, pCandidate);
}
int scmCheckCombineBypassbitPost_exc(TYPE_CHK_EXC* pChecks, uint32_t count, COMBINE_EXC* pTarget,
                                     COMBINE_EXC* pCandidate) {
    return checkPiece(pChecks, count, pTarget, pCandidate);
}
int scmCheckCombineBypassbitPostBr_exc(TYPE_CHK_EXC* pChecks, uint32_t count, COMBINE_EXC* pTarget,
                                       COMBINE_EXC* pCandidate) {
    return checkPiece(pChecks, count, pTarget, pCandidate);
}
int scmCheckCombineBypassbitBr_exc(TYPE_CHK_EXC* pChecks, uint32_t count, COMBINE_EXC* pTarget,
                                   COMBINE_EXC* pCandidate) {
    return checkPiece(pChecks, count, pTarget, pCandidate);
}
// A sample and the SAMP_EX that extends it issue apart.
int scmCheckCombineSpecial_exc(TYPE_CHK_EXC*, uint32_t, COMBINE_EXC*, COMBINE_EXC*) { return 0; }

int scmCheckCombineBypassbit_exc(TYPE_CHK_EXC* pChecks, uint32_t description) {
    // Looks at source 0 and the destination only. checkStage calls it directly for a leading
    // BYPBIT and then judges all sources itself, so sources 1 and 2 are covered there.
    const Desc d(pChecks, description);
    const uint32_t src0 = Desc::src(0);
    return (!d.used(src0) || inSet(d.type(src0), kSourceTypes)) &&
           (!d.used(kDst) || inSet(d.type(kDst), kBypbitDestination));
}

// Indexed directly with the number from scmStaticCombineList_exc, so entry n must stay the check
// for sequence n; changing the order means changing kSequences as well. Entry 0 has no function,
// which the caller takes as a refusal. Patterns 6 to 8 and 18 to 20 put an FMT where 2, 4, 5 and
// 15 to 17 have an ALU, and share their functions.
const CHECK_COMBINE_SRC_TYPE_EXC checkCombineSrcType[SCM_COMBINE_PATTERNS] = {
    {0, nullptr},
    {1, scmCheckCombineSingle_exc},
    {2, scmCheckCombinePrealuAluorFmt_exc},
    {3, scmCheckCombinePrealuAluFmt_exc},
    {4, scmCheckCombinePrealuAluorFmtPost_exc},
    {5, scmCheckCombinePrealuAluorFmtBr_exc},
    {6, scmCheckCombinePrealuAluorFmt_exc},
    {7, scmCheckCombinePrealuAluorFmtPost_exc},
    {8, scmCheckCombinePrealuAluorFmtBr_exc},
    {9, scmCheckCombinePrealuPost_exc},
    {10, scmCheckCombinePrealuPostBr_exc},
    {11, scmCheckCombinePrealuBr_exc},
    {12, scmCheckCombineAluFmt_exc},
    {13, scmCheckCombineAluFmtPost_exc},
    {14, scmCheckCombineAluFmtBr_exc},
    {15, scmCheckCombineAluorFmtPost_exc},
    {16, scmCheckCombineAluorFmtPostBr_exc},
    {17, scmCheckCombineAluorFmtBr_exc},
    {18, scmCheckCombineAluorFmtPost_exc},
    {19, scmCheckCombineAluorFmtPostBr_exc},
    {20, scmCheckCombineAluorFmtBr_exc},
    {21, scmCheckCombinePostBr_exc},
    {22, scmCheckCombineBypassbitPost_exc},
    {23, scmCheckCombineBypassbitPostBr_exc},
    {24, scmCheckCombineBypassbitBr_exc},
    {25, scmCheckCombineSpecial_exc},
};

void scmSetTypeCheckValue_exc(TYPE_CHK_EXC* pChecks, uint32_t description, MIR_INST_EXC* pInst,
                              uint32_t fromCandidate, uint32_t position) {
    const Desc d(pChecks, description);
    // An operand as it is; a forwarded one keeps the type of the register it stood for.
    const auto describe = [&](uint32_t operand, bool used, uint32_t regNo, uint32_t kind, uint32_t savedType) {
        // An unread operand still gets its register number, but its type becomes
        // SCM_TYPE_CHK_UNUSED, which makes Desc::used false. Both register words start out equal;
        // the caller then edits the second type word to try a forwarding type.
        const uint32_t type = used ? kind : SCM_TYPE_CHK_UNUSED;
        d.word(operand) = regNo;
        d.word(operand + 1) = used && kind == SCM_KIND_SFWD ? savedType : type;
        d.word(operand + 2) = regNo;
        d.word(operand + 3) = type;
    };
    d.word(SCM_TYPE_CHK_OPCODE) = pInst->opcodeWord;
    // EU_ITMS is counted as writing its destination whatever scmWritesDestination says.
    // writesForwardedRegister and countMember make the same exception, and the three have to agree
    // or a writer would be found in one place and missed in another.
    describe(kDst, scmWritesDestination(pInst) || pInst->opcodeWord == EU_ITMS, pInst->dst.regNo, pInst->dst.regKind,
             pInst->dst.savedRegType);
    for (uint32_t s = 0; s < 3; ++s) {
        describe(Desc::src(s), scmMirReadsSource(pInst, s), pInst->src[s].regNo, pInst->src[s].regKind,
                 pInst->src[s].savedRegType);
    }
    // The side bit and the position are what instructionOf later uses to get back from a
    // description to its instruction, so they must refer to the same two combinations that are
    // handed to the pattern check.
    uint32_t flags = (fromCandidate ? SCM_TYPE_CHK_FROM_CANDIDATE : 0) | (position & 3) << SCM_TYPE_CHK_POSITION_SHIFT;
    if (scmMirFlag(pInst, SCM_MIRF_PAIR)) {
        flags |= SCM_TYPE_CHK_FIXED_GROUP;
    }
    if (scmMirFlag(pInst, SCM_MIRF_COMBO_END)) {
        flags |= SCM_TYPE_CHK_FORWARDED;
    }
    d.word(SCM_TYPE_CHK_FLAGS) = flags;
}

uint32_t scmStaticCombineList_exc(COMBINE_SET_EXC*, uint32_t, MIR_INST_EXC*, TYPE_CHK_EXC* pChecks, uint32_t count) {
    // A single member gets pattern 1 whatever its class is, before any sequence is spelt. More
    // than three members give 0, the entry without a check, so a combo of four stages is refused.
    if (count == 1) {
        return 1;
    }
    if (count < 2 || count > 3) {
        return 0;
    }
    // Neither instruction needs a stage class for this test, so it comes before the letters. The
    // pair gets a number of its own, whose check refuses it.
    const uint32_t firstWord = Desc(pChecks, 0).opcodeWord();
    if (count == 2 && scmIsSampleFamily(scmEUOpcode(firstWord)) && firstWord != EU_SAMP_EX &&
        Desc(pChecks, 1).opcodeWord() == EU_SAMP_EX) {
        return 25;
    }
    // The stage sequence spelt with one letter per class: E PREALU or BYPMOV, B BYPBIT,
    // A ALU, F FMT, Q POST, R BR.
    static const char* const kSequences[SCM_COMBINE_PATTERNS] = {
        "",   "",    "EA",  "EAF", "EAQ", "EAR", "EF",  "EFQ", "EFR", "EQ",  "EQR", "ER", "AF",
        "AFQ", "AFR", "AQ", "AQR", "AR",  "FQ",  "FQR", "FR",  "QR",  "BQ",  "BQR", "BR", ""};
    static const char kLetters[] = {'-', 'E', 'B', 'E', 'A', 'F', 'Q', 'R'};
    // Three letters and the terminating zero fit exactly. kLetters is indexed by slot class, so
    // its order must follow the class values. An ALU followed by a POST spells AQ and yields 15;
    // two ALU members spell AA, match nothing and yield 0.
    char sequence[4] = {};
    for (uint32_t i = 0; i < count; ++i) {
        sequence[i] = kLetters[Desc(pChecks, i).slotClass() & 7];
    }
    for (uint32_t id = 2; id < SCM_COMBINE_PATTERNS; ++id) {
        if (std::strcmp(kSequences[id], sequence) == 0) {
            return id;
        }
    }
    return 0;
}

namespace {

// The candidate's side of a merge: the live combination of the set that holds it, else
// the instruction alone in `lone`.
const COMBINE_EXC* candidateSide(const COMBINE_SET_EXC* pSet, MIR_INST_EXC* pCandidate, COMBINE_EXC& lone) {
    // The index kept in the instruction is not enough by itself: the combination must be within
    // the used range, not freed, and really list the instruction among its members. If any of
    // these fails, the instruction is treated as standing alone.
    const uint32_t index = pCandidate->sched[SCM_SCHED_COMBINE_INDEX];
    if (pSet != nullptr && index < pSet->combosUsed && pSet->combos[index].free == 0) {
        const COMBINE_EXC& combine = pSet->combos[index];
        const uint32_t count = std::min(combine.count, SCM_TYPE_CHK_MEMBERS);
        if (std::find(combine.insts, combine.insts + count, pCandidate) != combine.insts + count) {
            return &combine;
        }
    }
    // The returned pointer may refer to `lone`, so the caller has to keep it alive as long as the
    // side is used. The index SCM_NONE is how callers recognise an instruction that belongs to no
    // combination.
    lone = {};
    lone.count = 1;
    lone.insts[0] = pCandidate;
    lone.index = SCM_NONE;
    return &lone;
}

bool writesForwardedRegister(const MIR_INST_EXC* pInst, uint32_t regType, uint32_t fwdReg) {
    return (scmWritesDestination(pInst) || pInst->opcodeWord == EU_ITMS) && pInst->dst.regNo == fwdReg &&
           pInst->dst.regKind == regType;
}

// The last member before `end` that writes the forwarded register, SCM_NONE when none.
uint32_t writerOf(const COMBINE_EXC& combine, uint32_t end, uint32_t regType, uint32_t fwdReg) {
    // Searching backwards finds the latest write, which is the one a following reader would see if
    // the register is written twice. The decrement inside the condition lets the unsigned counter
    // stop at 0 without the body seeing a wrapped value.
    for (uint32_t m = std::min(end, combine.count); m-- > 0;) {
        if (writesForwardedRegister(combine.insts[m], regType, fwdReg)) {
            return m;
        }
    }
    return SCM_NONE;
}

// The stage code of a member: 1 a bypass load that forwards its result, 2 a member of an
// ALU combo, 3 a transcendental, 4 a sample, memory or emission operation, 5 an
// interpolation, 0 none of these.
uint32_t stageCode(const MIR_INST_EXC* pInst) {
    const uint32_t opcode = scmMirOpcode(pInst);
    // The tests are ordered and the first match wins. A bypass load gets code 1 only with a bypass
    // destination; otherwise it goes on through the class and opcode tests like the rest.
    if (isBypassLoad(pInst->opcodeWord) && pInst->dst.regKind == SCM_KIND_BYPASS) {
        return 1;
    }
    if (scmStaticCombineType_exc(pInst->opcodeWord) != SCM_SLOT_NONE) {
        return 2;
    }
    if (opcode >= 0xD00 && opcode <= 0xD06) {
        return 3;
    }
    const bool emission = opcode == 0x1800 || opcode == 0x1801 || (opcode >= 0x1805 && opcode <= 0x1808) ||
                          (opcode >= 0x180A && opcode <= 0x180D);
    if (scmIsSampleFamily(opcode) || (opcode >= 0x1120 && opcode <= 0x11B0) || emission ||
        (opcode >= 0x1810 && opcode <= 0x18E0)) {
        return 4;
    }
    return opcode >= 0x1400 && opcode <= 0x1441 ? 5 : 0;
}

// The type a forwarded read takes when the caller names none.
uint32_t chosenForwardingType(const COMBINE_EXC& target, bool forward) {
    if (forward) {
        return SCM_KIND_SFWD;
    }
    // The target's last member decides here, not the member that writes the forwarded register.
    // The bypass type is left to a load that is alone in its combination; a load with company
    // falls through to SCM_KIND_FIXED_5.
    if (stageCode(target.insts[target.count - 1]) == 4) {
        return SCM_KIND_OPB;
    }
    if (target.count == 1 && isBypassLoad(target.insts[0]->opcodeWord)) {
        return SCM_KIND_BYPASS;
    }
    return SCM_KIND_FIXED_5;
}

void copyDescription(TYPE_CHK_EXC* pTo, uint32_t to, TYPE_CHK_EXC* pFrom, uint32_t from) {
    const Desc source(pFrom, from);
    const Desc target(pTo, to);
    for (uint32_t w = 0; w < SCM_TYPE_CHK_WORDS; ++w) {
        target.word(w) = source.word(w);
    }
}

// Register traffic of members.
struct Traffic {
    uint32_t reads = 0;
    uint32_t writes = 0;
    uint32_t predWrites = 0;
    uint32_t specialWrites = 0;
    uint32_t bypassWrites = 0;
};

void countMember(const MIR_INST_EXC* pInst, Traffic& traffic) {
    for (uint32_t s = 0; s < 3; ++s) {
        // The comparison relies on the order of the kind values: everything up to
        // SCM_KIND_REG_INDEXED counts as a register read. A register read by two sources counts
        // twice.
        if (scmMirReadsSource(pInst, s) && pInst->src[s].regKind <= SCM_KIND_REG_INDEXED) {
            ++traffic.reads;
        }
    }
    if (!scmWritesDestination(pInst) && pInst->opcodeWord != EU_ITMS) {
        return;
    }
    switch (pInst->dst.regKind) {
    case SCM_KIND_GENERAL:
    case SCM_KIND_REG_INDEXED: {
        ++traffic.writes;
        const uint32_t slotClass = scmStaticCombineType_exc(pInst->opcodeWord);
        // bypassWrites counts a part of `writes` and does not add to it, so the two must not be
        // summed. writesFit uses it to recognise a register write that comes from an entry stage.
        if (slotClass == SCM_SLOT_BYPMOV || slotClass == SCM_SLOT_BYPBIT) {
            ++traffic.bypassWrites;
        }
        break;
    }
    case SCM_KIND_PREDICATE: ++traffic.predWrites; break;
    case SCM_KIND_FIXED_5:
    case SCM_KIND_OPB: ++traffic.specialWrites; break;
    default: break;
    }
}

Traffic countMembers(const COMBINE_EXC& combine, uint32_t first, uint32_t last) {
    Traffic traffic;
    // `last` is inclusive, and the second condition clips the range to the members that exist.
    for (uint32_t m = first; m <= last && m < combine.count; ++m) {
        countMember(combine.insts[m], traffic);
    }
    return traffic;
}

// Index-register uses: indexed operands and the loads that index by themselves.
uint32_t indexUses(const COMBINE_EXC& combine) {
    uint32_t uses = 0;
    // One member can add several uses: one for its destination, one per indexed source, and one or
    // two more for its opcode.
    for (uint32_t m = 0; m < combine.count; ++m) {
        const MIR_INST_EXC* pInst = combine.insts[m];
        if (scmWritesDestination(pInst) && pInst->dst.regKind == SCM_KIND_REG_INDEXED) {
            ++uses;
        }
        for (uint32_t s = 0; s < 3; ++s) {
            if (scmMirReadsSource(pInst, s) && pInst->src[s].regKind == SCM_KIND_REG_INDEXED) {
                ++uses;
            }
        }
        switch (scmMirOpcode(pInst)) {
        case 0x1001:
        case 0x1002:
        case 0x1421:
        case 0x1425:
        case 0x1441: ++uses; break;
        case 0x1003: uses += 2; break;
        default: break;
        }
    }
    return uses;
}

bool isFlowInst(const MIR_INST_EXC* pInst) {
    return (pInst->opcodeWord & EU_ATTR_BRANCH) != 0 || pInst->flowKind != SCM_FLOW_NONE;
}

// The predicate of the first predicated member.
bool predicateOf(const COMBINE_EXC& combine, const MIR_PREDICATE** ppPred) {
    for (uint32_t m = 0; m < combine.count; ++m) {
        if (combine.insts[m]->pred[3].present) {
            *ppPred = &combine.insts[m]->pred[3];
            return true;
        }
    }
    return false;
}

bool predicatesAgree(const COMBINE_EXC& target, const COMBINE_EXC& side, bool dependent) {
    const MIR_PREDICATE* pTarget = nullptr;
    const MIR_PREDICATE* pSide = nullptr;
    const bool targetPredicated = predicateOf(target, &pTarget);
    const bool sidePredicated = predicateOf(side, &pSide);
    // Two predicated sides must use the same predicate in the same sense. When only one is
    // predicated, the merge is refused only if the target is the predicated one and the side
    // depends on it, as a reader that runs unconditionally would then rely on a write that may not
    // happen.
    if (targetPredicated && sidePredicated) {
        return pTarget->regNo == pSide->regNo && pTarget->negate == pSide->negate;
    }
    return !(dependent && targetPredicated);
}

// Multiply-accumulate members read their destination: they must repeat alike.
bool macRepeatsAgree(const COMBINE_EXC& target, const COMBINE_EXC& side) {
    // The first multiply-accumulate found sets the repeat and later ones are compared with it,
    // across both sides. With none or just one there is nothing to disagree.
    uint32_t repeat = SCM_NONE;
    for (const COMBINE_EXC* pCombine : {&target, &side}) {
        for (uint32_t m = 0; m < pCombine->count; ++m) {
            const MIR_INST_EXC* pInst = pCombine->insts[m];
            if (!INST_IS_MAC(pInst->opcodeWord)) {
                continue;
            }
            if (repeat != SCM_NONE && pInst->repeatNo != repeat) {
                return false;
            }
            repeat = pInst->repeatNo;
        }
    }
    return true;
}

bool hasStageCode(const COMBINE_EXC& combine, uint32_t code) {
    for (uint32_t m = 0; m < combine.count; ++m) {
        if (stageCode(combine.insts[m]) == code) {
            return true;
        }
    }
    return false;
}

bool hasOpcodeWord(const COMBINE_EXC& combine, uint32_t opcodeWord) {
    for (uint32_t m = 0; m < combine.count; ++m) {
        if (combine.insts[m]->opcodeWord == opcodeWord) {
            return true;
        }
    }
    return false;
}

// The first member of the combo that holds member m: the one after the last earlier
// member whose result goes on to the next combo.
uint32_t comboStartOf(const COMBINE_EXC& combine, uint32_t m) {
    // With members 0 to 2 and the combo-end flag on member 0, member 2 belongs to the combo that
    // starts at 1. Member m's own flag is not looked at, since it ends the combo that m is in.
    uint32_t start = m;
    while (start > 0 && !scmMirFlag(combine.insts[start - 1], SCM_MIRF_COMBO_END)) {
        --start;
    }
    return start;
}

// The member where an ALU combo's stages begin: the one after a leading bypass load.
uint32_t firstStageMember(const COMBINE_EXC& combine) {
    // A bypass load on its own gives 0, as there is no member behind it to begin with.
    return combine.count > 1 && isBypassLoad(combine.insts[0]->opcodeWord) ? 1 : 0;
}

// Float conversions take a float result of the ALU stage, conversions to float an
// integer one.
bool isFloatAlu(uint32_t opcodeWord) {
    switch (scmEUOpcode(opcodeWord)) {
    case 0x000:
    case 0x100:
    case 0x800:
    case 0x801:
    case 0x802:
    case 0xC00:
    case 0xC04: return true;
    default: return false;
    }
}
bool isIntegerAlu(uint32_t opcodeWord) {
    const uint32_t opcode = scmEUOpcode(opcodeWord);
    return opcode == 0x400 || opcode == 0x500 || (opcode >= 0x880 && opcode <= 0x887) || opcode == 0x88C ||
           opcode == 0x88D || opcode == 0x892 || (opcode >= 0xC80 && opcode <= 0xC87) || opcode == 0xC8C ||
           opcode == 0xC8D || opcode == 0x1F20;
}
bool conversionFollows(uint32_t aluWord, uint32_t fmtWord) {
    // EU_FLTFX may follow opcode 0x800 but not 0x880, and EU_FXTFL the other way round. FMT words
    // not named here may follow any ALU operation.
    switch (fmtWord) {
    case EU_FLTFX:
    case EU_FLTFX_CC: return isFloatAlu(aluWord);
    case EU_FXTFL:
    case EU_FPTF: return isIntegerAlu(aluWord);
    default: return true;
    }
}

// The stage order of one ALU combo: one entry stage (PREALU, BYPMOV or BYPBIT), then
// ALU, FMT, POST and BR.
uint32_t stageRank(uint32_t slotClass) { return isEntryClass(slotClass) ? 1 : slotClass - SCM_SLOT_PREALU + 1; }

// Y may stand right after X in one ALU combo.
bool stagesMayFollow(const MIR_INST_EXC* pX, uint32_t classX, const MIR_INST_EXC* pY, uint32_t classY) {
    // Ranks must rise strictly: entry 1, ALU 2, FMT 3, POST 4, BR 5. This rules out two stages of
    // the same kind as well as a step backwards, while stages may be skipped, as from ALU to BR.
    if (classX == SCM_SLOT_NONE || classY == SCM_SLOT_NONE || stageRank(classX) >= stageRank(classY)) {
        return false;
    }
    // The ranks alone would allow this step, but no sequence in scmStaticCombineList_exc has an
    // ALU or FMT behind a BYPBIT, so such a pair would fail later anyway.
    if (classX == SCM_SLOT_BYPBIT && (classY == SCM_SLOT_ALU || classY == SCM_SLOT_FMT)) {
        return false;
    }
    if (classY == SCM_SLOT_FMT && isRoundForm(pX->opcodeWord)) {
        return false;
    }
    return !(classY == SCM_SLOT_FMT && classX == SCM_SLOT_ALU && !conversionFollows(pX->opcodeWord, pY->opcodeWord));
}

bool instsMayFollow(const MIR_INST_EXC* pX, const MIR_INST_EXC* pY) {
    return stagesMayFollow(pX, scmStaticCombineType_exc(pX->opcodeWord), pY, scmStaticCombineType_exc(pY->opcodeWord));
}

// Register writes of two pieces, the first placed before the second: one register write
// in all; with a write of a forwarding type on one side, the other writes no register and
// the forwarding side at most one, unless the second side's one write comes from a bypass
// stage and the first side writes none.
bool writesFit(const Traffic& first, const Traffic& second) {
    if (first.specialWrites != 0 && second.specialWrites != 0) {
        return false;
    }
    // Without forwarding-type writes, one register write on one side fits and one on each side
    // does not.
    if (first.specialWrites == 0 && second.specialWrites == 0) {
        return first.writes + second.writes <= 1;
    }
    const Traffic& special = first.specialWrites != 0 ? first : second;
    const Traffic& other = first.specialWrites != 0 ? second : first;
    if (other.writes == 0 && special.writes <= 1) {
        return true;
    }
    // Comparing addresses tells which piece `other` refers to. The case that passes here is a
    // first side with only forwarding-type writes and a second side whose single register write
    // comes from a BYPMOV or BYPBIT; with the two sides in the opposite order it is refused.
    return &other == &second && other.writes == 1 && other.bypassWrites == 1 && first.writes == 0;
}

// Operands of the merge that the forwarding takes off the register ports: the reads of
// the forwarded register, and the writer's write when it is dropped.
uint32_t forwardedOperands(const COMBINE_EXC& side, uint32_t regType, uint32_t fwdReg, bool soleReader) {
    // Only register kinds are counted by countMember, so only for them may something be taken off
    // again. Any other forwarded type saves no port.
    if (regType > SCM_KIND_REG_INDEXED) {
        return 0;
    }
    uint32_t operands = soleReader ? 1 : 0;
    for (uint32_t m = 0; m < side.count; ++m) {
        const MIR_INST_EXC* pInst = side.insts[m];
        for (uint32_t s = 0; s < 3; ++s) {
            if (scmMirReadsSource(pInst, s) && pInst->src[s].regNo == fwdReg && pInst->src[s].regKind == regType) {
                ++operands;
            }
        }
    }
    return operands;
}

// Whether the members, placed in this order, can issue in a row: none stands before a
// member it must follow, and no instruction outside must come between two of them (the
// combination, made one unit of the DAG, would wait for itself). Without reachability
// nothing can be told and nothing is refused.
bool issuesInARow(const DAG_tag* pDag, MIR_INST_EXC* const* ppMembers, uint32_t count) {
    if (pDag == nullptr || pDag->reachMatrix == nullptr) {
        return true;
    }
    uint32_t nodes[SCM_TYPE_CHK_MEMBERS];
    for (uint32_t m = 0; m < count; ++m) {
        nodes[m] = ppMembers[m]->sched[SCM_SCHED_DAG_NODE_NO];
        // Each member has to be the first instruction of the node it names. Otherwise the
        // reachability bits would describe some other instruction, and the merge is refused.
        if (nodes[m] >= pDag->nodeCount || pDag->nodes[nodes[m]].insts[0] != ppMembers[m]) {
            return false;
        }
    }
    const auto reaches = [&](uint32_t from, uint32_t to) {
        // Each node has one bit per node in 32-bit words; node 37 is bit 5 of word 1.
        return ((pDag->nodes[from].reach[to / 32] >> (to % 32)) & 1) != 0;
    };
    const auto isMember = [&](uint32_t n) { return std::find(nodes, nodes + count, n) != nodes + count; };
    for (uint32_t i = 0; i < count; ++i) {
        for (uint32_t j = 0; j < count; ++j) {
            if (i == j || !reaches(nodes[i], nodes[j])) {
                continue;
            }
            // Member i must come before member j in the DAG, yet j is placed first, so this order
            // cannot be issued.
            if (j < i) {
                return false;
            }
            // The scan over all nodes runs only for pairs that depend on each other. An outside
            // node that is reachable from the first and reaches the second has to issue between
            // them, and the members could not stay together.
            for (uint32_t x = 0; x < pDag->nodeCount; ++x) {
                if (!isMember(x) && reaches(nodes[i], x) && reaches(x, nodes[j])) {
                    return false;
                }
            }
        }
    }
    return true;
}

// Whether a record can hold the members: each opens a stage or joins the ALU word's (an
// EMITCLR of one channel neither), and the stages are at most three.
bool fitsRecord(MIR_INST_EXC* const* ppMembers, uint32_t count) {
    uint32_t stages = 0;
    uint32_t previous = 0;
    for (uint32_t m = 0; m < count; ++m) {
        const uint32_t code = stageCode(ppMembers[m]);
        if (code == 0 || (ppMembers[m]->opcodeWord == EU_EMITCLR && ppMembers[m]->repeatNo == 0)) {
            return false;
        }
        // Neighbouring ALU-combo members share one stage, while every other member opens its own.
        // The codes 1, 2, 2, 4 make three stages and fit; 2, 4, 2, 4 make four and are refused.
        stages += code != 2 || previous != 2 ? 1 : 0;
        previous = code;
    }
    return stages <= 3;
}

// The instruction of a node of the DAG, null when the node is out of range or empty.
MIR_INST_EXC* nodeInst(const DAG_tag* pDag, uint32_t node) {
    return node < pDag->nodeCount ? pDag->nodes[node].insts[0] : nullptr;
}

bool excludedFromCensus(const MIR_INST_EXC* pInst) {
    return (pInst->schedMore[SCM_SCHED_FLAGS] & (SCM_SCHED_FLAG_NO_CENSUS | SCM_SCHED_FLAG_NO_CENSUS_2)) != 0;
}

// Branches that may read a result of another block: calls and returns.
bool isCallOrReturnBranch(const MIR_INST_EXC* pInst) {
    switch (pInst->opcodeWord) {
    case EU_BLR:
    case EU_BL:
    case EU_BR:
    case EU_BRL:
    case EU_BLI: return true;
    default: return false;
    }
}

// The one instruction that reads every written channel, each through one use and all
// through the same source; null when there is none.
MIR_INST_EXC* soleReaderOf(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst) {
    const DEFINITIONS_LIST_EXC* pDefs = pInfo->programInfo->activeDefs;
    const USES_LIST_EXC* pUses = pInfo->programInfo->activeUses;
    // A multiply-accumulate is followed through its first channel only; other instructions are
    // checked for each channel they write.
    const uint32_t channels = INST_IS_MAC(pInst->opcodeWord) ? 1 : scmMirChannelCount(pInst);
    MIR_INST_EXC* pReader = nullptr;
    uint32_t slot = SCM_NONE;
    for (uint32_t c = 0; c < channels; ++c) {
        const uint32_t d = scmFindDefForInst_exc(pInfo, scmRegChannelOf(pInst->dst.regNo, c), pInst, 1);
        if (d == SCM_NONE || d >= pDefs->count) {
            return nullptr;
        }
        const uint32_t u = pDefs->definitions[d].firstUse;
        if (u >= pUses->count || pUses->usages[u].nextUseOfDef < pUses->count) {
            return nullptr;  // no use, or more than one
        }
        const USAGE_EXC& usage = pUses->usages[u];
        // The reader must be a real instruction that uses the value in one of its three sources.
        // From the second channel on, it must also be the same instruction and the same source as
        // before; otherwise one operand could not be switched over to the forwarded value.
        if (!scmIsRealMir(usage.useInst) || usage.useSrcIndex >= 3 || (pReader != nullptr && usage.useInst != pReader) ||
            (slot != SCM_NONE && usage.useSrcIndex != slot)) {
            return nullptr;
        }
        pReader = usage.useInst;
        slot = usage.useSrcIndex;
    }
    // A relative source is refused because its register number does not name the value read by
    // itself.
    if (pReader == nullptr || scmIsRelativeKind(pReader->src[slot].regKind)) {
        return nullptr;
    }
    // A reader in another block lies outside the range being combined, so only the listed call and
    // return branches are returned from there.
    const bool sameBlock = pReader->routineNo == pInst->routineNo && pReader->blockNo == pInst->blockNo;
    return sameBlock || isCallOrReturnBranch(pReader) ? pReader : nullptr;
}

}  // namespace

int scmCheckSourceTypeLimitation_exc(SCM_SHADER_INFO_EXC*, DAG_tag*, COMBINE_SET_EXC* pSet, uint32_t target,
                                     MIR_INST_EXC* pCandidate, uint32_t regType, uint32_t fwdReg, uint32_t fwdType,
                                     uint32_t forward, uint32_t soleReader, uint32_t insertAt) {
    // Answers whether every combo of the merged order can be encoded, and on success leaves the
    // accepted operand exchanges in the real instructions. With fwdReg SCM_NONE the sides are
    // independent; otherwise the target must hold a writer of that register. Returns 1 or 0, and 0
    // leaves the instructions unchanged.
    if (pSet == nullptr || pCandidate == nullptr || target >= pSet->combosUsed || pSet->combos[target].free != 0 ||
        pSet->combos[target].count == 0) {
        return 0;
    }
    COMBINE_EXC& targetCombine = pSet->combos[target];
    COMBINE_EXC lone;
    const COMBINE_EXC* pSide = candidateSide(pSet, pCandidate, lone);
    const uint32_t total = targetCombine.count + pSide->count;
    if (pSide == &targetCombine || total > SCM_TYPE_CHK_MEMBERS) {
        return 0;
    }
    const bool dependent = fwdReg != SCM_NONE;
    const uint32_t writer = dependent ? writerOf(targetCombine, targetCombine.count, regType, fwdReg) : SCM_NONE;
    if (dependent && writer == SCM_NONE) {
        return 0;
    }
    // With no place given, a dependent candidate goes right behind its writer and an independent
    // one to the end.
    if (insertAt == SCM_NONE) {
        insertAt = dependent ? writer + 1 : targetCombine.count;
    }
    insertAt = std::min(insertAt, targetCombine.count);
    if (dependent && writer >= insertAt) {
        return 0;  // the reader would stand before its writer
    }

    // The checks rewrite scratch copies; the members change only when every combo passes.
    MIR_INST_EXC copies[SCM_TYPE_CHK_MEMBERS];
    // The combination records are copied too and pointed at the instruction copies. The pattern
    // checks reach instructions through these records, so their rewrites land in the copies.
    COMBINE_EXC scratchTarget = targetCombine;
    COMBINE_EXC scratchSide = *pSide;
    for (uint32_t m = 0; m < targetCombine.count; ++m) {
        std::memcpy(&copies[m], targetCombine.insts[m], sizeof(MIR_INST_EXC));
        scratchTarget.insts[m] = &copies[m];
    }
    for (uint32_t m = 0; m < pSide->count; ++m) {
        std::memcpy(&copies[targetCombine.count + m], pSide->insts[m], sizeof(MIR_INST_EXC));
        scratchSide.insts[m] = &copies[targetCombine.count + m];
    }

    // The members in the order they will have.
    TYPE_CHK_EXC checks[SCM_TYPE_CHK_RECORDS] = {};
    uint32_t writerDesc = SCM_NONE;
    uint32_t k = 0;
    const auto describe = [&](bool fromCandidate, uint32_t m) {
        // `m` counts within the member's own side while `k` counts in merged order. The
        // description is stored at k but carries m, and the writer's place in the merged order is
        // noted on the way because later steps address it by description.
        MIR_INST_EXC* pInst = (fromCandidate ? scratchSide : scratchTarget).insts[m];
        scmSetTypeCheckValue_exc(checks, k, pInst, fromCandidate ? 1 : 0, m);
        if (!fromCandidate && m == writer) {
            writerDesc = k;
        }
        ++k;
    };
    for (uint32_t m = 0; m < insertAt; ++m) {
        describe(false, m);
    }
    for (uint32_t m = 0; m < pSide->count; ++m) {
        describe(true, m);
    }
    for (uint32_t m = insertAt; m < targetCombine.count; ++m) {
        describe(false, m);
    }

    // The candidate's reads of the forwarded register take the forwarding type; the
    // writer's result goes on to the next combo unless the next stage takes it.
    if (dependent) {
        const uint32_t type = fwdType != 0 ? fwdType : chosenForwardingType(targetCombine, forward != 0);
        for (uint32_t d = 0; d < total; ++d) {
            const Desc reader(checks, d);
            if ((reader.flags() & SCM_TYPE_CHK_FROM_CANDIDATE) == 0) {
                continue;
            }
            for (uint32_t s = 0; s < 3; ++s) {
                const uint32_t operand = Desc::src(s);
                // Only reads by the candidate's side change; a target member that reads the same
                // register keeps reading it. The forwarding type goes into the last operand word,
                // while the original type stays for matching the producer.
                if (reader.used(operand) && reader.reg(operand) == fwdReg && reader.type(operand) == regType) {
                    reader.word(operand + 3) = type;
                }
            }
        }
        const Desc writerDescription(checks, writerDesc);
        // With no other reader left, the writer's destination takes the forwarding type and gives
        // up its register write. When others still read the value, the register type stays and the
        // register is written as before.
        if (soleReader) {
            writerDescription.word(kDst + 3) = type;
        }
        // A stage-forwarded value stays within one combo, so the writer must not end it. With any
        // other forwarding type the flag makes the loop below cut the sequence behind the writer.
        if (type != SCM_KIND_SFWD) {
            writerDescription.word(SCM_TYPE_CHK_FLAGS) |= SCM_TYPE_CHK_FORWARDED;
        }
    }

    // Each combo (the members up to one whose result goes on to the next) by its pattern.
    uint32_t start = 0;
    for (uint32_t d = 0; d < total; ++d) {
        // A combo is closed by a forwarding flag or by the last member. With four members and the
        // flag on member 1, the pieces are members 0 and 1, then 2 and 3, and each piece has to
        // pass on its own.
        if (d + 1 < total && (Desc(checks, d).flags() & SCM_TYPE_CHK_FORWARDED) == 0) {
            continue;
        }
        const uint32_t count = d - start + 1;
        TYPE_CHK_EXC piece[SCM_TYPE_CHK_RECORDS] = {};
        for (uint32_t i = 0; i < count; ++i) {
            // Each check gets a fresh copy that starts at description 0, as the pattern functions
            // expect. An exchange changes that copy and the instruction copies, not `checks`.
            copyDescription(piece, i, checks, start + i);
        }
        const uint32_t id = scmStaticCombineList_exc(pSet, target, pCandidate, piece, count);
        // An unknown sequence gives number 0, whose missing check counts as a refusal. Rewrites
        // made for earlier pieces are dropped along with the copies.
        if (checkCombineSrcType[id].check == nullptr ||
            checkCombineSrcType[id].check(piece, count, &scratchTarget, &scratchSide) == 0) {
            return 0;
        }
        start = d + 1;
    }

    // The copies are stored target first and then side, not in merged order, so this loop must not
    // use insertAt.
    for (uint32_t m = 0; m < total; ++m) {
        MIR_INST_EXC* pInst = m < targetCombine.count ? targetCombine.insts[m] : pSide->insts[m - targetCombine.count];
        // Sources and condition code are all that PieceCheck::apply can change, so nothing else is
        // copied back. The forwarding types tried for the reader and writer lived only in the
        // descriptions; the instructions do not receive them here.
        std::memcpy(pInst->src, copies[m].src, sizeof(pInst->src));
        pInst->condCode = copies[m].condCode;
    }
    return 1;
}

int scmCombineCheckLimitation_exc(SCM_SHADER_INFO_EXC*, DAG_tag* pDag, COMBINE_SET_EXC* pSet, COMBINE_EXC* pTarget,
                                  MIR_INST_EXC* pCandidate, uint32_t regType, uint32_t fwdReg, uint32_t mode,
                                  uint32_t soleReader, uint32_t* pInsertAt, uint32_t* pFirst, uint32_t* pLast,
                                  uint32_t* pFwdType) {
    // Decides on resources, predicates and issue order, without changing an instruction. `mode` 1
    // asks for forwarding between neighbouring stages. The place to insert and the forwarding type
    // go to the caller, which can pass insertAt on to scmCheckSourceTypeLimitation_exc.
    if (pTarget == nullptr || pCandidate == nullptr || pTarget->free != 0 || pTarget->count == 0) {
        return 0;
    }
    COMBINE_EXC lone;
    const COMBINE_EXC* pSide = candidateSide(pSet, pCandidate, lone);
    if (pSide == pTarget || pTarget->count > 3 || pTarget->count + pSide->count > SCM_TYPE_CHK_MEMBERS) {
        return 0;
    }
    const bool dependent = fwdReg != SCM_NONE;
    if (!predicatesAgree(*pTarget, *pSide, dependent)) {
        return 0;
    }
    // Defaults for an independent candidate: it goes behind the last member, and the limits apply
    // to the target's last combo.
    uint32_t insertAt = pTarget->count;
    uint32_t last = pTarget->count - 1;
    uint32_t first = comboStartOf(*pTarget, last);
    uint32_t fwdType = 0;
    if (dependent) {
        const uint32_t writer = writerOf(*pTarget, pTarget->count, regType, fwdReg);
        if (writer == SCM_NONE) {
            return 0;
        }
        // The side goes directly behind the writer even when the target has later members. Those
        // move back, and `first` and `last` now mark the writer's combo up to the writer.
        insertAt = writer + 1;
        last = writer;
        first = comboStartOf(*pTarget, writer);
        fwdType = chosenForwardingType(*pTarget, mode == 1);
        // Stage forwarding puts the side inside the writer's combo, so the stage order must hold
        // at both seams: from the writer to the side's first member, and from its last member to
        // the target member that follows, if there is one.
        if (mode == 1 && !(instsMayFollow(pTarget->insts[writer], pSide->insts[0]) &&
                           (insertAt == pTarget->count ||
                            instsMayFollow(pSide->insts[pSide->count - 1], pTarget->insts[insertAt])))) {
            return 0;
        }
        if (!macRepeatsAgree(*pTarget, *pSide)) {
            return 0;
        }
        // An EU_EMITCLR is kept out of a target that holds a sample, memory or emission operation
        // when it depends on that target.
        if (hasOpcodeWord(*pSide, EU_EMITCLR) && hasStageCode(*pTarget, 4)) {
            return 0;
        }
    }
    const Traffic targetTraffic = countMembers(*pTarget, 0, pTarget->count - 1);
    const Traffic sideTraffic = countMembers(*pSide, 0, pSide->count - 1);
    uint32_t traffic = targetTraffic.reads + targetTraffic.writes + sideTraffic.reads + sideTraffic.writes;
    if (dependent) {
        // Forwarded operands no longer use a register port. If both sides have two reads and one
        // write, the sum is 6 and too much; when the side reads the forwarded register once and is
        // its sole reader, one read and one write fall away and 4 remains. The min keeps the
        // unsigned value from wrapping.
        traffic -= std::min(traffic, forwardedOperands(*pSide, regType, fwdReg, soleReader != 0));
    }
    if (traffic >= 6) {
        return 0;
    }
    // A dependent pair had its order settled by the writer above, so only independent sides need
    // the combo limits. The const_cast is needed for the signature alone; the called function
    // reads both combinations and changes neither.
    if (!dependent) {
        const uint32_t classA = scmStaticCombineType_exc(pTarget->insts[last]->opcodeWord);
        const uint32_t classB = scmStaticCombineType_exc(pSide->insts[firstStageMember(*pSide)]->opcodeWord);
        if (!scmCheckIndepedentStaticLimitation_exc(pTarget, const_cast<COMBINE_EXC*>(pSide), first, last, classA,
                                                    classB, 0)) {
            return 0;
        }
    }
    MIR_INST_EXC* merged[SCM_TYPE_CHK_MEMBERS];
    // Builds the final order: the target up to the insertion place, the whole side, then the rest
    // of the target. Both tests below depend on this order. The array is large enough because the
    // member total was limited at the top.
    std::copy(pTarget->insts, pTarget->insts + insertAt, merged);
    std::copy(pSide->insts, pSide->insts + pSide->count, merged + insertAt);
    std::copy(pTarget->insts + insertAt, pTarget->insts + pTarget->count, merged + insertAt + pSide->count);
    if (!fitsRecord(merged, pTarget->count + pSide->count) ||
        !issuesInARow(pDag, merged, pTarget->count + pSide->count)) {
        return 0;
    }
    // The results are written only on success, and a caller may pass null for those it does not
    // need, as scmFindInstructionToCombine_exc does for all four.
    for (const auto& out : {std::make_pair(pInsertAt, insertAt), std::make_pair(pFirst, first),
                            std::make_pair(pLast, last), std::make_pair(pFwdType, fwdType)}) {
        if (out.first != nullptr) {
            *out.first = out.second;
        }
    }
    return 1;
}

int scmCheckIndepedentStaticLimitation_exc(COMBINE_EXC* pA, COMBINE_EXC* pB, uint32_t first, uint32_t last,
                                           uint32_t classA, uint32_t classB, uint32_t direction) {
    // Checks whether combo first..last of A and the members of B could form one combo. Direction 0
    // places A in front, any other value places B in front. The range must lie inside A, and B
    // must have a member.
    if (pA == nullptr || pB == nullptr || first > last || last >= pA->count || pB->count == 0) {
        return 0;
    }
    const uint32_t bStart = firstStageMember(*pB);
    // A combo that already has three members is full. Otherwise both parts together may reach
    // three: two members of A and a B made of a bypass load and one ALU operation fit, because the
    // load is not counted.
    if (last - first == 2 || (last - first + 1) + (pB->count - bStart) > 3) {
        return 0;
    }
    const bool aFirst = direction == 0;
    // Only the seam between the two parts is tested; the order inside each part is taken as given.
    // With B in front, the seam lies between B's last member and A's first.
    const bool ordered = aFirst ? stagesMayFollow(pA->insts[last], classA, pB->insts[bStart], classB)
                                : stagesMayFollow(pB->insts[pB->count - 1], classB, pA->insts[first], classA);
    if (!ordered) {
        return 0;
    }
    const Traffic a = countMembers(*pA, first, last);
    const Traffic b = countMembers(*pB, 0, pB->count - 1);
    // The combined combo may read two registers and write one predicate. Reads by a bypass load at
    // the head of B count here, although the load was left out of the member count.
    if (a.reads + b.reads > 2 || a.predWrites + b.predWrites > 1) {
        return 0;
    }
    if (!writesFit(aFirst ? a : b, aFirst ? b : a)) {
        return 0;
    }
    // The instruction that would stand last in the chosen order. If it is a flow instruction,
    // neither side may use the index register, counting also the uses noted in otherUses.
    const MIR_INST_EXC* pEnd = aFirst ? pB->insts[pB->count - 1] : pA->insts[last];
    if (isFlowInst(pEnd) && indexUses(*pA) + pA->otherUses + indexUses(*pB) + pB->otherUses != 0) {
        return 0;
    }
    // The combo limits looked at A's range only. The total of reads and writes covers all of A, so
    // a combo in front of the range uses up part of the budget of five.
    const Traffic wholeA = countMembers(*pA, 0, pA->count - 1);
    return wholeA.reads + wholeA.writes + b.reads + b.writes < 6 ? 1 : 0;
}

void scmGetReadWriteCountForCombo_exc(MIR_INST_EXC* pFirst, MIR_INST_EXC* pLast, uint32_t* pReads, uint32_t* pWrites,
                                      uint32_t* pPredWrites, uint32_t* pSpecialWrites, uint32_t* pBypassWrites) {
    Traffic traffic;
    // Walks the group from pFirst up to and including pLast; if pLast is not met, the walk ends
    // with the group. A null pFirst gives zero for every count.
    for (const MIR_INST_EXC* pInst = pFirst; pInst != nullptr; pInst = pInst == pLast ? nullptr : scmMirNextInGroup(pInst)) {
        countMember(pInst, traffic);
    }
    for (const auto& out : {std::make_pair(pReads, traffic.reads), std::make_pair(pWrites, traffic.writes),
                            std::make_pair(pPredWrites, traffic.predWrites),
                            std::make_pair(pSpecialWrites, traffic.specialWrites),
                            std::make_pair(pBypassWrites, traffic.bypassWrites)}) {
        if (out.first != nullptr) {
            *out.first = out.second;
        }
    }
}

int scmFindInstructionToCombine_exc(SCM_SHADER_INFO_EXC* pInfo, DAG_tag* pDag, COMBINE_SET_EXC* pSet,
                                    COMBINE_EXC* pCombine, DAG_NODE_EXC_tag* pNode, uint32_t node, uint32_t* pCandidate,
                                    uint32_t* pReg, uint32_t* pClass, uint32_t mode) {
    *pCandidate = SCM_NONE;
    // Looks for a reader of the node's result that may join pCombine. Returns 1 when *pCandidate
    // is the sole reader, whose writer can drop its register write. A 0 does not mean failure:
    // *pCandidate may still name a reader that shares the value with others, and only SCM_NONE
    // there means none was found.
    MIR_INST_EXC* pInst = pNode->insts[0];
    if (pInst == nullptr || pCombine == nullptr || !scmWritesDestination(pInst) ||
        scmIsRelativeKind(pInst->dst.regKind)) {
        return 0;
    }
    // From here on *pReg and *pClass are set whether or not a candidate is found; the early return
    // above leaves them untouched.
    const uint32_t regType = pInst->dst.regKind;
    *pReg = pInst->dst.regNo;
    *pClass = mode == 1 && regType == SCM_KIND_PREDICATE ? CONFLICT_REG_PRED : CONFLICT_REG_CRF;
    // A candidate joins when the limits allow it and no two paths lead to it, which would
    // leave an instruction between the two members.
    const auto joins = [&](MIR_INST_EXC* pReader, uint32_t readerNode, bool soleReader) {
        // The reader's node number indexes the bit array unchecked, so it must be a valid node of
        // this DAG before `joins` is called.
        const bool twoPaths =
            pNode->reachAgain != nullptr && ((pNode->reachAgain[readerNode / 32] >> (readerNode % 32)) & 1) != 0;
        return !twoPaths && scmCombineCheckLimitation_exc(pInfo, pDag, pSet, pCombine, pReader, regType, *pReg, mode,
                                                          soleReader ? 1 : 0, nullptr, nullptr, nullptr, nullptr) != 0;
    };

    MIR_INST_EXC* pReader = soleReaderOf(pInfo, pInst);
    if (pReader != nullptr && !excludedFromCensus(pReader)) {
        const uint32_t readerNode = pReader->sched[SCM_SCHED_DAG_NODE_NO];
        // In mode 0 a sole reader is passed over when bit 0 of its node's succFlags is set and it
        // is not itself an EU_FMAD operation. It can still be found by the edge walk below, which
        // does not ask this.
        const bool feedsFmad = readerNode < pDag->nodeCount && (pDag->nodes[readerNode].succFlags & 0x01) != 0 &&
                               scmEUOpcode(pReader->opcodeWord) != scmEUOpcode(EU_FMAD);
        // Comparing the node's instruction with the reader also proves that the node number is in
        // range, so this test must come before `joins`. A reader in another block fails here,
        // since its number refers to a different instruction or to none.
        if (nodeInst(pDag, readerNode) == pReader && !(mode == 0 && feedsFmad) && joins(pReader, readerNode, true)) {
            *pCandidate = readerNode;
            return 1;
        }
    }
    // SCM_NONE is the largest unsigned value, so the first suitable successor always beats it. Of
    // all read-after-write successors that may join, the one with the lowest node number is kept.
    // Nodes above the current best are skipped before the costly limit check.
    uint32_t lowest = SCM_NONE;
    for (const DAG_EDGE_EXC_tag* pEdge = pNode->succEdges; pEdge != nullptr; pEdge = pEdge->nextSucc) {
        MIR_INST_EXC* pSucc = nodeInst(pDag, pEdge->toNode);
        if (pEdge->fromNode == node && pEdge->kind == SCM_CONFLICT_RAW && pEdge->regType == *pClass &&
            pEdge->toNode < lowest && pSucc != nullptr && !excludedFromCensus(pSucc) &&
            joins(pSucc, pEdge->toNode, false)) {
            lowest = pEdge->toNode;
        }
    }
    *pCandidate = lowest;
    return 0;
}

namespace {

// The independent combining runs when either of these pass-mask bits is set.
constexpr uint64_t kCombiningPasses = (1ull << 40) | (1ull << 49);

bool hasMac(const COMBINE_EXC& combine) {
    for (uint32_t m = 0; m < combine.count; ++m) {
        if (INST_IS_MAC(combine.insts[m]->opcodeWord)) {
            return true;
        }
    }
    return false;
}

// A flow instruction joins a combination only alone, and takes nobody into its own.
bool flowAlone(const COMBINE_EXC& combine) {
    // A single flow instruction is fine; one that shares its combination with another member
    // closes it to further merges.
    for (uint32_t m = 0; m < combine.count; ++m) {
        if (isFlowInst(combine.insts[m]) && combine.count > 1) {
            return false;
        }
    }
    return true;
}

// A member of a group fixed before that did not become a combination stays where it is.
bool inUncombinedGroup(const COMBINE_EXC& side, const MIR_INST_EXC* pInst) {
    // Recognises a group member by its own flags or, for one that carries neither, by being the
    // partner of the instruction before it. An instruction that does belong to a live combination
    // is not held back.
    const bool grouped = scmMirFlag(pInst, SCM_MIRF_BUNDLE) || scmMirFlag(pInst, SCM_MIRF_PAIR) ||
                         (scmMirContinuesBundle(pInst) && pInst->prevInst->partner == pInst);
    return side.index == SCM_NONE && grouped;
}

// The DR pass the census counts an instruction in: a long-latency one a pass below.
uint32_t censusPassOf(const MIR_INST_EXC* pInst) {
    // A long-latency instruction in pass 3 counts as pass 2. One in pass 0 stays there, since the
    // subtraction would wrap the unsigned value.
    const uint32_t pass = pInst->sched[SCM_SCHED_DR_PASS];
    return INST_CAUSES_DEPENDENCY(pInst->opcodeWord) != 0 && pass != 0 ? pass - 1 : pass;
}

bool listed(const uint32_t* pList, int32_t count, uint32_t node) {
    // The count is signed and may be zero or negative; such a list contains nothing and is not
    // read.
    return count > 0 && std::find(pList, pList + count, node) != pList + count;
}

// The block's closing flow instruction not issued yet, SCM_NONE when the block ends
// otherwise.
uint32_t closingFlowNode(const DAG_tag* pDag) {
    // With no nodes this wraps to a huge number, but pInst is then null and the value is not used.
    const uint32_t last = pDag->nodeCount - 1;
    const MIR_INST_EXC* pInst = pDag->nodeCount != 0 ? nodeInst(pDag, last) : nullptr;
    return pInst != nullptr && isFlowInst(pInst) ? last : SCM_NONE;
}

}  // namespace

int scmCheckIndependentInstructionToCombine_exc(SCM_SHADER_INFO_EXC* pInfo, DAG_tag* pDag, COMBINE_SET_EXC* pSet,
                                                uint32_t a, uint32_t b, uint32_t cycle, uint32_t allowMac) {
    // Tries to put b's side behind a's side. Returns 1 when they were joined, 0 when the pair does
    // not fit, and an error status otherwise. The order matters: the caller has to try b with a
    // separately.
    MIR_INST_EXC* pA = nodeInst(pDag, a);
    MIR_INST_EXC* pB = nodeInst(pDag, b);
    if (pA == nullptr || pB == nullptr || a == b) {
        return 0;
    }
    COMBINE_EXC loneA;
    COMBINE_EXC loneB;
    const COMBINE_EXC* pSideA = candidateSide(pSet, pA, loneA);
    const COMBINE_EXC* pSideB = candidateSide(pSet, pB, loneB);
    // The cheap tests come first and the readiness of both nodes in this cycle last. Equal side
    // pointers mean that both nodes are already in one combination; two lone instructions never
    // compare equal, as each has its own record.
    if (pSideA == pSideB || inUncombinedGroup(*pSideA, pA) || inUncombinedGroup(*pSideB, pB) ||
        (allowMac == 0 && (hasMac(*pSideA) || hasMac(*pSideB))) || !flowAlone(*pSideA) || !flowAlone(*pSideB) ||
        scmCheckComboReadyForSchedule_exc(pDag, a, pSet, cycle) == 0 ||
        scmCheckComboReadyForSchedule_exc(pDag, b, pSet, cycle) == 0) {
        return 0;
    }
    // When a has no combination yet, one is opened for it alone. `opened` remembers this, because
    // every later failure must free that combination again, while one that existed before has to
    // survive.
    const bool opened = pSideA->index == SCM_NONE;
    uint32_t target = pSideA->index;
    if (opened) {
        target = scmGetNewCombine_exc(pInfo, pSet);
        if (target == SCM_NONE) {
            return SCM_STATUS_OUT_OF_MEMORY;
        }
        if (scmInitCombo_exc(pInfo, pSet, target, pA) == 0) {
            scmFreeCombine_exc(&pSet->combos[target]);
            return 0;
        }
    }
    uint32_t insertAt = SCM_NONE;
    uint32_t first = 0;
    uint32_t last = 0;
    uint32_t fwdType = 0;
    // The order of the three calls is fixed by their short-circuit: the limits provide insertAt,
    // the source check uses it and may exchange operands in the real instructions, and only then
    // is b added. SCM_NONE as register marks the pair as independent in all three.
    const bool joined =
        scmCombineCheckLimitation_exc(pInfo, pDag, pSet, &pSet->combos[target], pB, SCM_KIND_GENERAL, SCM_NONE, 0, 0,
                                      &insertAt, &first, &last, &fwdType) != 0 &&
        scmCheckSourceTypeLimitation_exc(pInfo, pDag, pSet, target, pB, SCM_KIND_GENERAL, SCM_NONE, 0, 0, 0,
                                         insertAt) != 0 &&
        scmCombineAddInst_exc(pInfo, pDag, pSet, target, pB, SCM_NONE, 0, 0, 0, insertAt, nullptr, nullptr) != nullptr;
    if (!joined) {
        if (opened) {
            scmFreeCombine_exc(&pSet->combos[target]);
        }
        return 0;
    }
    // Reachability of the merged members has to be brought up to date, because later limit checks
    // read it through issuesInARow. The join has already been made at this point, so a failure
    // here is reported as a status and not as 0.
    const int status = scmUpdateNodeTransitive(pInfo, pDag, &pSet->combos[target]);
    return status == SCM_STATUS_SUCCESS ? 1 : status;
}

int scmFindIndependentInstructionToCombine_exc(SCM_SHADER_INFO_EXC* pInfo, DAG_tag* pDag, COMBINE_SET_EXC* pSet,
                                               uint32_t cycle) {
    // Combines ready nodes that do not depend on each other. Only pairs with at least one node new
    // since the saved root list are tried; pairs of two saved nodes are left alone. Returns
    // success also when nothing was joined.
    if ((pInfo->passMask & kCombiningPasses) == 0) {
        return SCM_STATUS_SUCCESS;
    }
    pDag->candidateNodeCount = 0;
    for (uint32_t i = 0; i < pDag->noStallRootCount; ++i) {
        const uint32_t node = pDag->noStallRoots[i];
        if (listed(pDag->savedNoStallRoots, pDag->savedNoStallRootCount, node)) {
            continue;
        }
        // The node is stored before scmAddOneToDagSet_exc is called, so the list must already have
        // room for one entry on arrival. An error from that call ends the search.
        pDag->candidateNodes[pDag->candidateNodeCount] = node;
        const int status = scmAddOneToDagSet_exc(pDag, SCM_DAG_POOL_CANDIDATE_NODES);
        if (status != SCM_STATUS_SUCCESS) {
            return status;
        }
    }
    const uint32_t flow = closingFlowNode(pDag);
    // Tries the pair in both orders, first without multiply-accumulate forms: 1 joined, 0
    // not, or a status.
    const auto tryPair = [&](uint32_t x, uint32_t y) {
        // Both orders are tried without multiply-accumulate before either order is tried with it,
        // so a pair that fits without the permission is joined in the first round. Any result
        // other than 0 stops the search, errors included.
        for (uint32_t allowMac = 0; allowMac < 2; ++allowMac) {
            for (const auto& [first, second] : {std::make_pair(x, y), std::make_pair(y, x)}) {
                const int result = scmCheckIndependentInstructionToCombine_exc(pInfo, pDag, pSet, first, second, cycle,
                                                                               allowMac);
                if (result != 0) {
                    return result;
                }
            }
        }
        return 0;
    };
    // The number is fixed before any pair is tried, so the loops cover just the nodes gathered
    // above.
    const uint32_t newCount = static_cast<uint32_t>(pDag->candidateNodeCount);
    for (uint32_t k = 0; k < newCount; ++k) {
        const uint32_t node = pDag->candidateNodes[k];
        const auto withSamePass = [&](uint32_t other) {
            const MIR_INST_EXC* pInst = nodeInst(pDag, node);
            const MIR_INST_EXC* pOther = nodeInst(pDag, other);
            // The census pass is compared, so a long-latency instruction in pass 3 can be paired
            // with an ordinary one in pass 2.
            const bool samePass =
                other != node && pInst != nullptr && pOther != nullptr && censusPassOf(pInst) == censusPassOf(pOther);
            return samePass ? tryPair(node, other) : 0;
        };
        for (int32_t i = 0; i < pDag->savedNoStallRootCount; ++i) {
            const int result = withSamePass(pDag->savedNoStallRoots[i]);
            // Only errors end the loop. After a successful join the same node is offered to the
            // next partner too, now with its whole combination, so a combination can grow beyond
            // two members in one call.
            if (result < 0) {
                return result;
            }
        }
        // Starting at k + 1 visits each pair of new nodes once, which is enough because tryPair
        // covers both orders.
        for (uint32_t later = k + 1; later < newCount; ++later) {
            const int result = withSamePass(pDag->candidateNodes[later]);
            if (result < 0) {
                return result;
            }
        }
        const MIR_INST_EXC* pInst = nodeInst(pDag, node);
        // The closing flow instruction is tried last, after the node has had its chance with
        // ordinary partners, because flowAlone shuts a combination once a flow instruction has
        // joined. Here the DR passes are compared as stored, without the census adjustment.
        if (flow != SCM_NONE && flow != node && pInst != nullptr &&
            nodeInst(pDag, flow)->sched[SCM_SCHED_DR_PASS] == pInst->sched[SCM_SCHED_DR_PASS]) {
            const int result = tryPair(node, flow);
            if (result < 0) {
                return result;
            }
        }
    }
    return SCM_STATUS_SUCCESS;
}
