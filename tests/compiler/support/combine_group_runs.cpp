/*
 * Judges instruction groups in two ways. For groups recorded in the combine-info set, the members
 * as copied before the step, the members as grouped now and optionally the members after breaking
 * are run on copies by the MIR interpreter with identical hashed inputs, and the final register
 * values are compared bit for bit. For groups standing in the blocks, links, pair bits and the
 * combiner's checks are examined without running anything. Both paths depend on a snapshot keyed
 * by instruction address and taken before combining. Faults come back as text, and an empty string
 * means none were found.
 */
#include "compiler/support/combine_group_runs.h"

#include <algorithm>
#include <set>
#include <sstream>
#include <utility>

#include "compiler/backend/combine_breaking.h"
#include "compiler/backend/combine_limit_checks.h"
#include "compiler/backend/scm_instruction_combine_exc.h"
#include "compiler/backend/scm_scheduler_IPS_exc.h"
#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/dataflow_opcodes.h"
#include "compiler/ir/dataflow_records.h"
#include "compiler/ir/definitions_and_webs.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/routine_access.h"
#include "compiler/support/mir_interpreter.h"

namespace kqgtest {
namespace {

using Location = std::pair<uint32_t, uint32_t>;
using Writes = std::map<Location, uint32_t>;

// Register types through which members of a group hand values to each other.
bool isForwardingKind(uint32_t kind) {
    // Types 36 to 40 are the ones that forwardedReadsResolved turns into reads of fixed predicate
    // registers.
    return kind == SCM_KIND_FIXED_5 || kind == SCM_KIND_BYPASS || kind == SCM_KIND_OPB || kind == SCM_KIND_SFWD ||
           (kind >= 36 && kind <= 40);
}

// Operands that name no register value of their own.
bool namesNoValue(uint32_t kind) {
    // Forwarding types belong here because their value comes from another member during the run.
    // Giving them an input value would hide a missing forwarder.
    return kind == SCM_KIND_IMMEDIATE || kind == SCM_KIND_NULL || kind == SCM_KIND_CONSTANT || isForwardingKind(kind);
}

// groupFaults does not run a group with such a member and counts it in notRun.
bool isFlow(const MIR_INST_EXC& inst) { return (inst.opcodeWord & 0x2000000) != 0; }

// Deterministic hash with arithmetic modulo 2^32. The same pair gives the same bits in every run,
// which is what makes the separate, grouped and broken runs comparable.
uint32_t mix(uint32_t a, uint32_t b) {
    uint32_t h = a * 0x9E3779B1u ^ (b + 0x7F4A7C15u);
    h ^= h >> 15;
    h *= 0x85EBCA6Bu;
    return h ^ (h >> 13);
}

// Finite non-zero floats for registers, 0 or 1 for predicates.
uint32_t inputValue(Location where) {
    const uint32_t h = mix(where.first, where.second);
    if (where.first == SCM_KIND_PREDICATE) {
        return h & 1u;
    }
    // Keeps the sign and the 23 mantissa bits of the hash and forces the exponent field to 127, so
    // the magnitude lies in [1, 2). For example, a hash of 0x80400000 becomes 0xBFC00000, which is
    // -1.5. Zeros, denormals, infinities and NaNs cannot occur.
    return 0x3F800000u | (h & 0x807FFFFFu);
}

// Collects the locations that runCopies must set before a run. A set is enough, since the value
// follows from the location alone and a repeated read adds nothing.
void addReads(const MIR_INST_EXC& inst, std::set<Location>* pReads) {
    for (const MIR_SRC_REG& src : inst.src) {
        if (namesNoValue(src.regKind)) {
            continue;
        }
        for (uint32_t c = 0; c < 4; ++c) {
            // A general register is entered with all four channels of its quad, whichever the
            // instruction uses. A predicate is a single location under its own number.
            pReads->insert({src.regKind, src.regKind == SCM_KIND_PREDICATE ? src.regNo : scmRegChannelOf(src.regNo, c)});
        }
    }
    for (const MIR_PREDICATE& p : inst.pred) {
        // Predicate operands marked absent, and the two live-lane registers, get no input value
        // from here.
        if (p.present != 0 && p.regNo != SCM_PRED_LIVE_LANES && p.regNo != SCM_PRED_LIVE_LANES + 4) {
            pReads->insert({SCM_KIND_PREDICATE, p.regNo});
        }
    }
}

// Copies of the instructions chained in the order given (next-in-group as in the chain), and
// a run of them from the inputs: the last value written to each location.
struct Run {
    // Stays false both when the interpreter refuses the code and in the default Run that
    // groupFaults uses for groups it does not try. The writes are then empty and must not be
    // compared.
    bool ran = false;
    std::string failure;
    Writes writes;
};

// The order of the vector is the order of execution. The program's own instructions are not
// touched, as the links set here lie inside the local copies.
Run runCopies(const std::vector<MIR_INST_EXC>& insts, const std::set<Location>& reads) {
    std::vector<MIR_INST_EXC> copies = insts;
    for (size_t i = 0; i < copies.size(); ++i) {
        copies[i].prevInst = i > 0 ? &copies[i - 1] : nullptr;
        copies[i].nextInst = i + 1 < copies.size() ? &copies[i + 1] : nullptr;
        // The old partner serves as a flag here: its address belongs to the program's instruction,
        // so a non-null one is redirected to the next copy. The last copy gets null even if it had
        // a partner.
        copies[i].partner = copies[i].partner != nullptr && i + 1 < copies.size() ? &copies[i + 1] : nullptr;
    }
    MirInterpreter interpreter;
    interpreter.runOpaqueOutsideSubset(true);
    // A constant's value is derived from its register number, so it needs no entry in the read set
    // and still agrees between runs.
    interpreter.readUnsetConstants([](uint32_t reg) { return inputValue({SCM_KIND_CONSTANT, reg}); });
    for (const Location& where : reads) {
        interpreter.set(where.first, where.second, inputValue(where));
    }
    Run run;
    const ::testing::AssertionResult result = interpreter.run(copies.empty() ? nullptr : &copies[0]);
    run.ran = result;
    if (!result) {
        run.failure = result.message();
        return run;
    }
    for (const MirInterpreter::TraceStep& step : interpreter.trace()) {
        // Steps are taken in trace order, so a later write replaces an earlier one. If a register
        // gets 1 and then 2, the map ends with 2.
        for (const auto& [where, bits] : step.writes) {
            run.writes[where] = bits;
        }
    }
    return run;
}

// The member with its forwarded reads turned into reads of what the forwarding member
// writes (the combiner's own rule names it): in a combo a forwarded value is the earlier
// slot's result whatever register that result also goes to. CC reads stay: the
// interpreter binds them to the load.
MIR_INST_EXC forwardedReadsResolved(COMBINE_INFO_EXC_tag* pGroup, MIR_INST_EXC* pMember) {
    // The change is made on a copy because the group lookup below still needs the member itself
    // with its forwarding types intact.
    MIR_INST_EXC copy = *pMember;
    for (uint32_t s = 0; s < 3; ++s) {
        MIR_SRC_REG& src = copy.src[s];
        // Each of these types stands for one predicate register, four numbers apart: type 38
        // becomes register 0x1410 + 4 * 2 = 0x1418. They are handled before the general test,
        // which would also accept them and send them to the forwarder lookup.
        if (src.regKind >= 36 && src.regKind <= 40) {
            src.regNo = 0x1410 + 4 * (src.regKind - 36);
            src.regKind = SCM_KIND_PREDICATE;
            continue;
        }
        if (!isForwardingKind(src.regKind) || src.regKind == SCM_KIND_BYPASS) {
            continue;
        }
        const MIR_INST_EXC* pFrom = scmGetForwardDataFrom_exc(pGroup, pMember, s);
        // Without a forwarder the operand keeps its forwarding type. Otherwise it names the
        // forwarder's destination, which an earlier copy in the run has written.
        if (pFrom != nullptr) {
            src.regKind = pFrom->dst.regKind;
            src.regNo = pFrom->dst.regNo;
        }
    }
    return copy;
}

// Whether a member other than the one right after the CC load reads CC: the interpreter
// lets only the load's own reader read it.
bool readsConditionCodeLater(const std::vector<MIR_INST_EXC*>& members) {
    // Starts at the third member because members 0 and 1 are the load and its own reader. With the
    // members load, A and B, a CC read in A is accepted and one in B makes the group count as not
    // run.
    for (size_t m = 2; m < members.size(); ++m) {
        for (const MIR_SRC_REG& src : members[m]->src) {
            if (src.regKind == SCM_KIND_BYPASS) {
                return true;
            }
        }
    }
    return false;
}

// Whether combining folded the move into its reader (it is now a NOP).
bool isFoldedMove(const MIR_INST_EXC* pInst, const MIR_INST_EXC& old) {
    // The old opcode decides: an instruction that was already a NOP before the step is no folded
    // move.
    return pInst->opcodeWord == EU_NOP && (old.opcodeWord == EU_MOV || old.opcodeWord == EU_FMOV);
}

// The moves of the snapshot that combining folded into their reader.
std::vector<MIR_INST_EXC*> foldedMoves(const InstructionSnapshot& before) {
    // The result follows the map's address order, not program order, so it suits searches but not
    // execution.
    std::vector<MIR_INST_EXC*> moves;
    for (const auto& [pInst, old] : before) {
        if (isFoldedMove(pInst, old)) {
            moves.push_back(pInst);
        }
    }
    return moves;
}

// The last instruction before the reader in its block that wrote the register, as the
// block stood before the step; null when none did.
MIR_INST_EXC* lastWriterBefore(const InstructionSnapshot& before, const MIR_INST_EXC* pReader, uint32_t kind,
                               uint32_t reg) {
    // Walks the list as it is now but tests the old copies. A folded move, now a NOP, is therefore
    // still found by its former destination, while instructions inserted since the snapshot are
    // passed over.
    for (MIR_INST_EXC* q = pReader->prevInst; q != nullptr && q->blockNo == pReader->blockNo; q = q->prevInst) {
        const auto it = before.find(q);
        if (it != before.end() && scmWritesDestination(&it->second) && it->second.dst.regKind == kind &&
            it->second.dst.regNo == reg) {
            return q;
        }
    }
    return nullptr;
}

// The moves folded into the member: a source that read a move's result now reads what the
// move read. A move may first have been folded into another move that was folded in later,
// so the member's source names the first move's source: the chain is followed back through
// the writers of what each move read.
std::vector<MIR_INST_EXC*> movesFoldedInto(const InstructionSnapshot& before, MIR_INST_EXC* pMember) {
    // The lookup throws if the member is not in the snapshot. formedGroupFaults filters out such
    // groups beforehand.
    const MIR_INST_EXC& old = before.at(pMember);
    std::vector<MIR_INST_EXC*> moves;
    for (uint32_t s = 0; s < 3; ++s) {
        const MIR_SRC_REG& now = pMember->src[s];
        std::vector<MIR_INST_EXC*> chain;
        uint32_t kind = old.src[s].regKind, reg = old.src[s].regNo;
        const MIR_INST_EXC* pReader = pMember;
        // Suppose the member read R5, with R5 moved from R3 and R3 moved from R1, and now reads
        // R1. The first pass finds the move to R5 and goes on with R3, the second finds the move
        // to R3 and reaches R1, and both moves are returned. The search restarts from the move
        // just found, so it goes strictly backwards and ends.
        while (kind != now.regKind || reg != now.regNo) {
            MIR_INST_EXC* pMove = lastWriterBefore(before, pReader, kind, reg);
            // A source can also change for another reason, such as becoming a forwarded read. The
            // trail then ends without reaching the present operand, and the moves gathered so far
            // are dropped.
            if (pMove == nullptr || !isFoldedMove(pMove, before.at(pMove))) {
                chain.clear();
                break;
            }
            chain.push_back(pMove);
            kind = before.at(pMove).src[0].regKind;
            reg = before.at(pMove).src[0].regNo;
            pReader = pMove;
        }
        // Two sources that read the same move add it twice. groupFaults removes the duplicates.
        moves.insert(moves.end(), chain.begin(), chain.end());
    }
    return moves;
}

// Position of the instruction in its block's list.
uint32_t listPosition(const MIR_INST_EXC* pInst) {
    // Counts back to the head of the linked list without stopping at a block boundary, so
    // positions compare correctly only between instructions of one list. The cost is linear for
    // each call.
    uint32_t position = 0;
    for (const MIR_INST_EXC* p = pInst->prevInst; p != nullptr; p = p->prevInst) {
        ++position;
    }
    return position;
}

// Writes the opcode in hex and the pool index in decimal: opcodes 0x10 and 0x20 at pool indices 3
// and 4 give "group of 0x10@3 0x20@4".
std::string describe(const std::vector<MIR_INST_EXC*>& members) {
    std::ostringstream text;
    text << "group of";
    for (const MIR_INST_EXC* p : members) {
        text << " " << std::hex << "0x" << p->opcodeWord << std::dec << "@" << p->poolIndex;
    }
    return text.str();
}

// Whether the group was formed by the step: a member's group links changed.
bool formedByStep(const std::vector<MIR_INST_EXC*>& members, const InstructionSnapshot& before) {
    // One changed link or bundle bit is enough, so a group that stood unaltered before the step is
    // left out. All members must be in the snapshot, as the lookup throws otherwise; callers test
    // that first. The cast only matches the map's key type.
    return std::any_of(members.begin(), members.end(), [&](const MIR_INST_EXC* p) {
        const MIR_INST_EXC& old = before.at(const_cast<MIR_INST_EXC*>(p));
        return old.partner != p->partner || scmMirFlag(&old, SCM_MIRF_BUNDLE) != scmMirFlag(p, SCM_MIRF_BUNDLE);
    });
}

// A destination the separate run writes and the group does not: the member must now write
// it to a forwarding type, and its value have no reader left.
std::string droppedWriteFault(SCM_SHADER_INFO_EXC* pInfo, const std::vector<MIR_INST_EXC*>& members,
                              const InstructionSnapshot& before, Location where) {
    // A write that vanished with a folded move is accepted. The comparison is by quad, so it
    // covers the channels of the move's destination register.
    for (MIR_INST_EXC* p : foldedMoves(before)) {
        const MIR_INST_EXC& old = before.at(p);
        if (old.dst.regKind == where.first && scmRegQuad(old.dst.regNo) == scmRegQuad(where.second)) {
            return "";
        }
    }
    for (MIR_INST_EXC* p : members) {
        const MIR_INST_EXC& old = before.at(p);
        if (old.dst.regKind != where.first || !isForwardingKind(p->dst.regKind)) {
            continue;
        }
        // The lookup works on the tables of the active class, which is state of the whole program.
        // The class of the missing register is made active for it and the previous one restored
        // afterwards. Whether the value is read has to be worked out before restoring, because it
        // goes through the active definitions.
        const uint32_t registerClass = where.first == SCM_KIND_PREDICATE ? SCM_CLASS_PREDICATE : SCM_CLASS_GENERAL;
        const uint32_t active = pInfo->programInfo->activeClass;
        scmSetRegisterAllocTypeDefUseOnly_exc(pInfo, registerClass);
        const uint32_t def = scmFindDefForInst_exc(pInfo, where.second, p, 1);
        const bool read = def != SCM_NONE && def < pInfo->programInfo->activeDefs->count &&
                          pInfo->programInfo->activeDefs->definitions[def].firstUse != SCM_NONE;
        scmSetRegisterAllocTypeDefUseOnly_exc(pInfo, active);
        // A definition without a first use means nobody needs the register any more, so forwarding
        // alone suffices. If no definition is found, the next member is tried.
        if (def != SCM_NONE && !read) {
            return "";
        }
        if (def != SCM_NONE) {
            return "the value of register " + std::to_string(where.second) + " still has readers but is forwarded only";
        }
    }
    return "register " + std::to_string(where.second) + " of type " + std::to_string(where.first) +
           " is no longer written";
}

// The two directions are treated differently. A register the group writes must hold the same bits
// in the separate run, while one that only the separate run writes may be missing if
// droppedWriteFault finds a reason. Values are compared as bits, so +0 and -0 differ.
std::string compareRuns(SCM_SHADER_INFO_EXC* pInfo, const std::vector<MIR_INST_EXC*>& members,
                        const InstructionSnapshot& before, const Run& separate, const Run& together,
                        const char* what) {
    std::ostringstream faults;
    for (const auto& [where, bits] : together.writes) {
        if (isForwardingKind(where.first)) {
            continue;
        }
        const auto it = separate.writes.find(where);
        if (it == separate.writes.end() || it->second != bits) {
            faults << describe(members) << " " << what << ": type " << where.first << " register " << where.second
                   << " holds 0x" << std::hex << bits << std::dec << " but not so separately\n";
        }
    }
    for (const auto& [where, bits] : separate.writes) {
        if (together.writes.count(where) == 0) {
            const std::string fault = droppedWriteFault(pInfo, members, before, where);
            if (!fault.empty()) {
                faults << describe(members) << " " << what << ": " << fault << "\n";
            }
        }
    }
    return faults.str();
}

// Puts the members next to each other in member order, where the first of them in the list
// stood, as the re-emission of a combined block does: breaking reads a member's forwarder
// from the instruction before it.
void makeAdjacent(SCM_SHADER_INFO_EXC* pInfo, const std::vector<MIR_INST_EXC*>& members,
                  const std::vector<MIR_INST_EXC*>& listOrder) {
    ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, members.front()->routineNo);
    BASIC_BLOCK* pBlock = scmBlockAt(pRoutine, members.front()->blockNo);
    // The instruction before the earliest member cannot itself be a member, so it keeps its place
    // while the members are unlinked. It is null when the group starts the list.
    MIR_INST_EXC* pAnchor = listOrder.front()->prevInst;
    // Each member is taken out of the list, and the block and routine ends that point at it are
    // first moved to its neighbour. Otherwise they would keep pointing at an instruction that may
    // end up elsewhere.
    for (MIR_INST_EXC* p : members) {
        if (pBlock->firstMir == p) {
            pBlock->firstMir = p->nextInst;
        }
        if (pBlock->lastMir == p) {
            pBlock->lastMir = p->prevInst;
        }
        if (pRoutine->firstMir == p) {
            pRoutine->firstMir = p->nextInst;
        }
        if (pRoutine->lastMir == p) {
            pRoutine->lastMir = p->prevInst;
        }
        if (p->prevInst != nullptr) {
            p->prevInst->nextInst = p->nextInst;
        }
        if (p->nextInst != nullptr) {
            p->nextInst->prevInst = p->prevInst;
        }
    }
    MIR_INST_EXC* pAfter = pAnchor;
    // Must be read after the unlinking, when it names the first remaining instruction after the
    // anchor. For the list P A X B Y with members A and B, the anchor is P and this is X, giving P
    // A B X Y.
    MIR_INST_EXC* pBefore = pAnchor != nullptr ? pAnchor->nextInst : pRoutine->firstMir;
    // If the group stood at the start of the block, unlinking has moved the block's first pointer
    // on to pBefore, or to null at the end of the list. Either way the first member has to become
    // the block's start again.
    const bool blockStart = pAnchor == nullptr || pBlock->firstMir == pBefore || pBlock->firstMir == nullptr;
    for (MIR_INST_EXC* p : members) {
        p->prevInst = pAfter;
        // A provisional link: the next member overwrites it through pAfter, so it remains in the
        // last member alone.
        p->nextInst = pBefore;
        if (pAfter != nullptr) {
            pAfter->nextInst = p;
        }
        pAfter = p;
    }
    if (pBefore != nullptr) {
        pBefore->prevInst = members.back();
    }
    if (blockStart) {
        pBlock->firstMir = members.front();
    }
    // The last pointer has fallen back to the anchor if no other instruction of the block followed
    // the group's start. In that case the last member closes the block again.
    if (pBlock->lastMir == nullptr || pBlock->lastMir == pAnchor) {
        pBlock->lastMir = members.back();
    }
    if (pAnchor == nullptr) {
        pRoutine->firstMir = members.front();
    }
    if (pRoutine->lastMir == nullptr || pRoutine->lastMir == pAnchor) {
        pRoutine->lastMir = members.back();
    }
}

// The broken group's code in issue order: each former member with the instructions the
// break put just before it.
std::vector<MIR_INST_EXC> brokenCode(const std::vector<MIR_INST_EXC*>& members, const InstructionSnapshot& before) {
    // Call this after the break, with the snapshot from before the step, since being absent from
    // the snapshot is what marks an instruction as inserted.
    std::vector<MIR_INST_EXC> code;
    for (MIR_INST_EXC* p : members) {
        std::vector<MIR_INST_EXC> inserted;
        for (MIR_INST_EXC* q = p->prevInst;
             q != nullptr && before.count(q) == 0 && q->routineNo == p->routineNo && q->blockNo == p->blockNo;
             q = q->prevInst) {
            // The walk goes backwards, so inserting at the front restores issue order.
            inserted.insert(inserted.begin(), *q);
        }
        code.insert(code.end(), inserted.begin(), inserted.end());
        code.push_back(*p);
        // The copy must run as a separate instruction, so a remaining group link is removed.
        code.back().partner = nullptr;
    }
    return code;
}

// Checks the group first, then runs the old and the new code, and last breaks the group and runs
// the result. The steps depend on this order: breaking changes the program's instructions, so the
// grouped copies and the list positions have to be taken before it.
std::string groupFaults(SCM_SHADER_INFO_EXC* pInfo, COMBINE_INFO_EXC_tag* pGroup, const InstructionSnapshot& before,
                        FormedGroupCounts* pCounts, bool breakGroups) {
    // The members are copied out because breaking may move the set that holds the record. pGroup
    // must not be used after scmBreakCombine_exc.
    const std::vector<MIR_INST_EXC*> members(pGroup->member, pGroup->member + pGroup->memberCount);
    std::ostringstream faults;
    uint32_t words[SCM_COMBINE_RESULT_WORDS] = {};
    // A failed check is noted but does not end the function, so the fault from the run can be
    // reported as well.
    if (scmCheckCombineLimitation_exc(pInfo, pGroup, words) != 1) {
        faults << describe(members) << " fails the checks (limits " << words[SCM_COMBINE_RESULT_LIMITS] << ", order "
               << words[SCM_COMBINE_RESULT_ORDER] << ", operands " << words[SCM_COMBINE_RESULT_OPERANDS] << ")\n";
    }
    // A move folded into a member reads for it: it runs with the members separately.
    std::vector<MIR_INST_EXC*> listOrder = members;
    std::vector<MIR_INST_EXC*> separateOrder = members;
    for (MIR_INST_EXC* pMember : members) {
        for (MIR_INST_EXC* pMove : movesFoldedInto(before, pMember)) {
            if (std::find(separateOrder.begin(), separateOrder.end(), pMove) == separateOrder.end()) {
                separateOrder.push_back(pMove);
            }
        }
    }
    // Folded moves still stand in the list as NOPs, so sorting by position puts each one ahead of
    // the member that read it.
    std::sort(separateOrder.begin(), separateOrder.end(),
              [](const MIR_INST_EXC* a, const MIR_INST_EXC* b) { return listPosition(a) < listPosition(b); });
    std::sort(listOrder.begin(), listOrder.end(),
              [](const MIR_INST_EXC* a, const MIR_INST_EXC* b) { return listPosition(a) < listPosition(b); });
    std::vector<MIR_INST_EXC> separateCode, togetherCode;
    std::set<Location> reads;
    bool flow = false;
    for (MIR_INST_EXC* p : separateOrder) {
        // The old copy supplies the instruction as it was before folding and forwarding. Reads of
        // the old and the new code go into one set, so that both runs start from the same values.
        separateCode.push_back(before.at(p));
        separateCode.back().partner = nullptr;
        addReads(separateCode.back(), &reads);
        flow = flow || isFlow(*p);
    }
    flow = flow || readsConditionCodeLater(members);
    for (MIR_INST_EXC* p : members) {
        togetherCode.push_back(forwardedReadsResolved(pGroup, p));
        // The member itself is used rather than its resolved copy. Its forwarded operands then add
        // no locations, as addReads skips those types.
        addReads(*p, &reads);
    }
    const Run separate = flow ? Run{} : runCopies(separateCode, reads);
    // If the old code cannot be run there is nothing to compare with, so the group counts as not
    // run and this is no fault. When the old code runs but the grouped code does not, that is a
    // fault.
    if (!separate.ran) {
        ++pCounts->notRun;
        return faults.str();
    }
    ++pCounts->run;
    const Run together = runCopies(togetherCode, reads);
    if (!together.ran) {
        faults << describe(members) << " does not run: " << together.failure << "\n";
        return faults.str();
    }
    faults << compareRuns(pInfo, members, before, separate, together, "together");
    if (!breakGroups) {
        return faults.str();
    }
    makeAdjacent(pInfo, members, listOrder);
    if (scmBreakCombine_exc(pInfo, members.front()) != SCM_STATUS_SUCCESS) {
        faults << describe(members) << " cannot be broken\n";
        return faults.str();
    }
    ++pCounts->broken;
    const std::vector<MIR_INST_EXC> code = brokenCode(members, before);
    // Inserted instructions may read further registers. The values already used stay the same,
    // because each is computed from its location.
    std::set<Location> brokenReads = reads;
    for (const MIR_INST_EXC& inst : code) {
        addReads(inst, &brokenReads);
    }
    const Run broken = runCopies(code, brokenReads);
    if (!broken.ran) {
        faults << describe(members) << " broken does not run: " << broken.failure << "\n";
        return faults.str();
    }
    // What the group wrote, the broken code writes alike; what both write, alike.
    for (const auto& [where, bits] : together.writes) {
        const auto it = broken.writes.find(where);
        if (!isForwardingKind(where.first) && (it == broken.writes.end() || it->second != bits)) {
            faults << describe(members) << " broken: type " << where.first << " register " << where.second
                   << " differs\n";
        }
    }
    for (const auto& [where, bits] : broken.writes) {
        // A register that only the broken code writes is accepted here, since the inserted
        // instructions may need one of their own.
        const auto it = separate.writes.find(where);
        if (it != separate.writes.end() && it->second != bits) {
            faults << describe(members) << " broken: type " << where.first << " register " << where.second
                   << " differs from the separate run\n";
        }
    }
    return faults.str();
}

void countForwardedReads(const COMBINE_INFO_EXC_tag& group, const InstructionSnapshot& before,
                         FormedGroupCounts* pCounts) {
    for (uint32_t m = 0; m < group.memberCount; ++m) {
        const MIR_INST_EXC& old = before.at(group.member[m]);
        for (uint32_t s = 0; s < 3; ++s) {
            const uint32_t kind = group.member[m]->src[s].regKind;
            // Counts a source whose type changed into a forwarding one. A source that had the same
            // type before the step adds nothing.
            if (kind == old.src[s].regKind || !isForwardingKind(kind)) {
                continue;
            }
            // The conditional expression names one of the two counters itself, so the increment
            // acts on that field.
            ++(kind == SCM_KIND_SFWD || kind >= 36 ? pCounts->staticReads : pCounts->interReads);
        }
    }
}

// A group standing in its block: linked member to member along the list, its pair bits
// as combining leaves them, and accepted by the combiner's checks as it stands.
std::string standingFaults(SCM_SHADER_INFO_EXC* pInfo, const std::vector<MIR_INST_EXC*>& members) {
    std::ostringstream faults;
    for (size_t i = 0; i + 1 < members.size(); ++i) {
        if (members[i]->partner != members[i + 1]) {
            faults << describe(members) << ": member " << i << " is linked to another than the next\n";
        }
    }
    // The caller stops collecting at the block's last instruction, so a bundle bit still set here
    // means that the group would continue beyond it. Such a group is not handed to the combiner.
    if (scmMirFlag(members.back(), SCM_MIRF_BUNDLE) || members.back()->partner != nullptr) {
        return faults.str() + describe(members) + ": runs past its block\n";
    }
    // Creating the record writes to the members' group words. The caller undoes this with its own
    // snapshot.
    COMBINE_INFO_EXC_tag* pGroup = scmInitializeCombineInfo_exc(pInfo, nullptr, members.front(), members.back(), 0);
    if (pGroup == nullptr) {
        return faults.str() + describe(members) + " is no group the combiner can read\n";
    }
    for (uint32_t c = 0; c < pGroup->comboCount; ++c) {
        const COMBO_INFO_EXC& combo = pGroup->combo[c];
        // The last member is excluded: in a combo of members 2 to 4, the pair bit must be set in 2
        // and 3.
        for (uint32_t m = combo.firstMember; m < combo.lastMember; ++m) {
            if (!scmMirFlag(pGroup->member[m], SCM_MIRF_PAIR)) {
                faults << describe(members) << ": member " << m << " inside a combo has the pair bit clear\n";
            }
        }
        const MIR_INST_EXC* pLast = pGroup->member[combo.lastMember];
        // The end of the group's final combo is not tested, and a CC load may keep its pair bit
        // although it ends its combo.
        if (c + 1 < pGroup->comboCount && combo.kind != COMBO_KIND_CCLOAD && scmMirFlag(pLast, SCM_MIRF_PAIR)) {
            faults << describe(members) << ": the last member of combo " << c << " has the pair bit set\n";
        }
    }
    uint32_t words[SCM_COMBINE_RESULT_WORDS] = {};
    if (scmCheckCombineLimitation_exc(pInfo, pGroup, words) != 1) {
        faults << describe(members) << " fails the checks (limits " << words[SCM_COMBINE_RESULT_LIMITS] << ", order "
               << words[SCM_COMBINE_RESULT_ORDER] << ", operands " << words[SCM_COMBINE_RESULT_OPERANDS] << ")\n";
    }
    return faults.str();
}

}  // namespace

// A null pLast, or one that is never reached, copies up to the end of the list, and a null pFirst
// gives an empty snapshot. The addresses serve as keys, so the instructions must stay where they
// are while the snapshot is in use.
InstructionSnapshot snapshotInstructions(MIR_INST_EXC* pFirst, MIR_INST_EXC* pLast) {
    InstructionSnapshot snapshot;
    for (MIR_INST_EXC* p = pFirst; p != nullptr; p = p->nextInst) {
        snapshot.emplace(p, *p);
        if (p == pLast) {
            break;
        }
    }
    return snapshot;
}

std::string formedGroupFaults(SCM_SHADER_INFO_EXC* pInfo, const InstructionSnapshot& before, FormedGroupCounts* pCounts,
                              bool breakGroups) {
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    // The indices are gathered before any group is broken, so records that breaking adds to the
    // set are not mistaken for groups of the step.
    std::vector<uint32_t> formed;
    for (uint32_t i = 0; i < pProgram->combineInfoUsed; ++i) {
        const COMBINE_INFO_EXC_tag& group = pProgram->combineInfo[i];
        const std::vector<MIR_INST_EXC*> members(group.member, group.member + group.memberCount);
        // The order of the tests matters: formedByStep looks the members up in the snapshot and
        // throws for one that is not there.
        if (group.isFree != 0 || group.memberCount < 2 ||
            std::any_of(members.begin(), members.end(), [&](MIR_INST_EXC* p) { return before.count(p) == 0; }) ||
            !formedByStep(members, before)) {
            continue;
        }
        formed.push_back(i);
    }
    std::string faults;
    for (uint32_t i : formed) {
        ++pCounts->groups;
        countForwardedReads(pProgram->combineInfo[i], before, pCounts);
        // Breaking may grow the set (and move it): the record is looked up each time.
        faults += groupFaults(pInfo, &pProgram->combineInfo[i], before, pCounts, breakGroups);
    }
    return faults;
}

InstructionSnapshot snapshotProgram(SCM_SHADER_INFO_EXC* pInfo) {
    InstructionSnapshot snapshot;
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        const ROUTINE_EXC& routine = pInfo->programInfo->routines[r];
        snapshot.merge(snapshotInstructions(routine.firstMir, routine.lastMir));
    }
    return snapshot;
}

std::string standingGroupFaults(SCM_SHADER_INFO_EXC* pInfo, const InstructionSnapshot& before,
                                FormedGroupCounts* pCounts) {
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    // This function needs a set of its own, which it destroys at the end. An existing set is
    // therefore refused, and the initialisation is not even called then.
    if (pProgram->combineInfo != nullptr || scmInitCombineInfoSet_exc(pInfo) != SCM_STATUS_SUCCESS) {
        return "no combine-info set for the standing groups\n";
    }
    // Taken before the checks write anything, this is the state restored at the end. It differs
    // from the snapshot passed in, which dates from before combining.
    const InstructionSnapshot now = snapshotProgram(pInfo);
    std::ostringstream faults;
    scmForEachLiveBlock(pInfo, [&](uint32_t, BASIC_BLOCK* pBlock) {
        // The next pointer leads on into the following block, so the loop has to end at the
        // block's last instruction.
        for (MIR_INST_EXC* p = pBlock->firstMir; p != nullptr; p = p == pBlock->lastMir ? nullptr : p->nextInst) {
            // A group starts where the bundle bit is set and the instruction before it in the
            // block has it clear. With the bits 1 1 0 0, the first instruction starts a group of
            // three: the second is skipped because of its predecessor, and the third has no bit
            // itself.
            if (!scmMirFlag(p, SCM_MIRF_BUNDLE) || (p != pBlock->firstMir && scmMirFlag(p->prevInst, SCM_MIRF_BUNDLE))) {
                continue;
            }
            std::vector<MIR_INST_EXC*> members{p};
            while (scmMirFlag(members.back(), SCM_MIRF_BUNDLE) && members.back() != pBlock->lastMir) {
                members.push_back(members.back()->nextInst);
            }
            if (std::any_of(members.begin(), members.end(), [&](MIR_INST_EXC* q) { return before.count(q) == 0; }) ||
                !formedByStep(members, before)) {
                continue;
            }
            ++pCounts->groups;
            faults << standingFaults(pInfo, members);
        }
    });
    // The records the checks took change the members' group words: put back.
    scmDestroyCombineInfoSet_exc(pInfo);
    // Whole records are written back, list links included. This comes after the set is destroyed,
    // so anything the destruction changes in the members is undone too.
    for (const auto& [pInst, copy] : now) {
        *pInst = copy;
    }
    return faults.str();
}

}  // namespace kqgtest
