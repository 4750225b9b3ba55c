/*
 * Recomputes reaching definitions and liveness with plain bit sets and compares them with the
 * compiler's usage chains and flow records; a further check tests the links of the tables
 * themselves. Program supplies blocks, call rules and the meet over neighbours, Definitions
 * indexes the active class's tables, and Reaching and Liveness iterate over both to a fixed point.
 * Bit d of a set stands for definition number d, so sets have the table's length. The definitions
 * come from the tables being checked. liveDefinitionsAgree also writes its own solution into the
 * flow records.
 */
#include "compiler/support/dataflow_reference.h"

#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/call_graph.h"
#include "compiler/ir/dataflow_opcodes.h"
#include "compiler/ir/dataflow_solvers.h"
#include "compiler/ir/definitions_and_webs.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"

namespace kqgtest {

namespace {

using Set = std::vector<bool>;
using Block = std::pair<uint32_t, uint32_t>;  // routine, block

// These two are marker values that stand in the tables where an instruction pointer is expected.
// They may be compared or used as map keys but never dereferenced.
MIR_INST_EXC* const kPseudoDefinition = reinterpret_cast<MIR_INST_EXC*>(SCM_MIR_MARKER_2);
MIR_INST_EXC* const kEndOfShader = reinterpret_cast<MIR_INST_EXC*>(SCM_MIR_MARKER_3);

std::string describe(const Set& set) {
    std::ostringstream out;
    out << "{";
    for (uint32_t d = 0; d < set.size(); ++d) {
        out << (set[d] ? " " + std::to_string(d) : "");
    }
    out << " }";
    return out.str();
}

std::string describe(const std::set<uint32_t>& items) {
    std::ostringstream out;
    out << "{";
    for (uint32_t d : items) {
        out << " " << d;
    }
    out << " }";
    return out.str();
}

// `from` must be at least as long as `into`; sets made by Definitions::empty() all have the same
// length.
void unite(Set& into, const Set& from) {
    for (size_t i = 0; i < into.size(); ++i) {
        into[i] = into[i] || from[i];
    }
}

bool isCall(const BASIC_BLOCK& block) {
    return block.flowType == SCM_FLOW_CALL || block.flowType == SCM_FLOW_COND_CALL;
}

// The program's routines and blocks, and the call rules the solvers follow.
class Program {
public:
    explicit Program(SCM_SHADER_INFO_EXC* pInfo) : info_(pInfo), reachable_(pInfo->routineCount) {
        for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
            ROUTINE_EXC& rec = routine(r);
            uint32_t slots = 0;
            // Slots count up to the first one that is not valid. A routine without blocks gets
            // zero slots, so its blocks are never visited.
            while (rec.blocks != nullptr && slots < rec.blockSlots && rec.blocks[slots].valid) {
                ++slots;
            }
            // The size must be set before mark() runs, because mark() uses it as the bound for
            // block numbers.
            reachable_[r].assign(slots, false);
            if (slots > 0) {
                mark(r, SCM_BLOCK_ENTRY);
            }
        }
    }

    SCM_SHADER_INFO_EXC* info() const { return info_; }
    uint32_t routines() const { return info_->routineCount; }
    ROUTINE_EXC& routine(uint32_t r) const { return info_->programInfo->routines[r]; }
    BASIC_BLOCK& block(uint32_t r, uint32_t b) const { return routine(r).blocks[b]; }
    uint32_t blockSlots(uint32_t r) const { return static_cast<uint32_t>(reachable_[r].size()); }
    // A block number past the slots answers false instead of indexing.
    bool reachable(uint32_t r, uint32_t b) const { return b < reachable_[r].size() && reachable_[r][b]; }

    std::vector<MIR_INST_EXC*> instructions(uint32_t r, uint32_t b) const {
        std::vector<MIR_INST_EXC*> out;
        const BASIC_BLOCK& blk = block(r, b);
        for (MIR_INST_EXC* p = blk.firstMir; p != nullptr; p = p->nextInst) {
            out.push_back(p);
            // The instruction list may run on into the next block, so lastMir ends the walk; a
            // block with no first instruction gives an empty list.
            if (p == blk.lastMir) {
                break;
            }
        }
        return out;
    }

    std::vector<uint32_t> callees(uint32_t r, uint32_t b) const {
        std::vector<uint32_t> out;
        // The call is taken from the block's first instruction, while unconditional() looks at the
        // last. Both see the same call when it is the block's one instruction.
        if (block(r, b).firstMir != nullptr) {
            scmForEachCalleeOfCall(info_, block(r, b).firstMir, [&](uint32_t callee) {
                out.push_back(callee);
                return 0;
            });
        }
        return out;
    }

    // A call that surely happens: nothing passes around it.
    bool unconditional(uint32_t r, uint32_t b) const {
        const BASIC_BLOCK& blk = block(r, b);
        const MIR_INST_EXC* pCall = blk.lastMir;
        const std::vector<uint32_t> targets = callees(r, b);
        const uint32_t* pRow = routine(r).reachRow;
        // The row holds one bit per routine: routine 37 is bit 5 of word 1. A set bit for the last
        // callee makes the call count as one that may not happen. The emptiness test guards
        // targets.back().
        const bool reachesLast = pRow != nullptr && !targets.empty() &&
                                 ((pRow[targets.back() / 32] >> (targets.back() % 32)) & 1);
        // Each condition must hold. When one fails, gather() adds the value that passes around the
        // call, which can only enlarge the set, so doubt about a call never drops a definition.
        return blk.flowType == SCM_FLOW_CALL && pCall != nullptr &&
               (!pCall->pred[3].present || pCall->pred[3].regNo == SCM_PRED_LIVE_LANES) &&
               (pCall->condCode == 0 || pCall->condCode == 7) &&
               (pCall->src[0].regKind != SCM_KIND_PREDICATE || pCall->src[0].regNo == SCM_PRED_LIVE_LANES + 4) &&
               !reachesLast;
    }

    // The calling blocks of the routine that still stand.
    std::vector<Block> callers(uint32_t r) const {
        std::vector<Block> out;
        scmForEachCallLink(info_->programInfo, routine(r).callerHead, [&](const CALL_LINK_EXC& link) {
            // The routine number is tested first because reachable() indexes by it. Links from
            // removed or unreachable blocks are dropped, since the solvers compute nothing for
            // them.
            if (link.routine < routines() && reachable(link.routine, link.block) &&
                !block(link.routine, link.block).removed) {
                out.emplace_back(link.routine, link.block);
            }
        });
        return out;
    }

    // The value that meets at a block from its neighbours, predecessors forwards and
    // successors backwards, under the solvers' call rules: the routine's first block
    // (entry forwards, exit backwards) takes `atCall` of its calling blocks; a plain
    // neighbour gives `through`, a call block the callees' `callee` values and, when the
    // call may not happen, its `around` value.
    template <typename Callee>
    Set gather(uint32_t r, uint32_t b, bool forward, Set start, const std::vector<std::vector<Set>>& atCall,
               const std::vector<std::vector<Set>>& through, const std::vector<std::vector<Set>>& around,
               Callee callee) const {
        // The boundary block takes its value from the callers and the seed alone and returns
        // before its own neighbours are looked at. A routine nobody calls keeps just the seed.
        if (b == (forward ? SCM_BLOCK_ENTRY : SCM_BLOCK_EXIT)) {
            for (const auto& [caller, callBlock] : callers(r)) {
                unite(start, atCall[caller][callBlock]);
            }
            return start;
        }
        const BASIC_BLOCK& blk = block(r, b);
        const uint32_t* pFirst = forward ? blk.preds : blk.succ;
        const uint32_t* pEnd = forward ? std::end(blk.preds) : std::end(blk.succ);
        for (const uint32_t* pNeighbour = pFirst; pNeighbour != pEnd; ++pNeighbour) {
            const uint32_t n = *pNeighbour;
            // Unused neighbour slots hold SCM_NONE. They are skipped, not taken as the end, so a
            // gap in the array does not hide the neighbours after it.
            if (n == SCM_NONE || !reachable(r, n)) {
                continue;
            }
            if (!isCall(block(r, n))) {
                unite(start, through[r][n]);
                continue;
            }
            // The values of several possible callees are united, as any one of them may run. If a
            // callee gives {2} and the around value is {0}, a call that may not happen yields {0
            // 2} and an unconditional one {2}.
            for (uint32_t target : callees(r, n)) {
                unite(start, callee(target));
            }
            if (!unconditional(r, n)) {
                unite(start, around[r][n]);
            }
        }
        return start;
    }

    template <typename F>
    void forEachBlock(F visit) const {
        // Blocks are visited in number order in both directions. The order affects how many rounds
        // a solver needs, not the fixed point it reaches.
        for (uint32_t r = 0; r < routines(); ++r) {
            for (uint32_t b = 0; b < blockSlots(r); ++b) {
                if (reachable(r, b)) {
                    visit(r, b);
                }
            }
        }
    }

private:
    void mark(uint32_t r, uint32_t b) {
        // The test for a marked block ends the recursion on loops. A removed block stops the walk,
        // so blocks reached only through it stay unmarked.
        if (b >= reachable_[r].size() || reachable_[r][b] || block(r, b).removed) {
            return;
        }
        reachable_[r][b] = true;
        for (uint32_t s : block(r, b).succ) {
            if (s != SCM_NONE) {
                mark(r, s);
            }
        }
    }

    SCM_SHADER_INFO_EXC* info_;
    std::vector<std::vector<bool>> reachable_;
};

// The definitions table as the references see it.
class Definitions {
public:
    // The two maps are a snapshot taken here. After a change to the definitions or usages a new
    // object is needed.
    explicit Definitions(SCM_SHADER_INFO_EXC* pInfo)
        : info_(pInfo), defs_(pInfo->programInfo->activeDefs), uses_(pInfo->programInfo->activeUses),
          class_(pInfo->programInfo->activeClass) {
        for (uint32_t d = 0; d < count(); ++d) {
            // The key may also be a marker value, so pseudo definitions are grouped like those of
            // real instructions.
            byInstruction_[def(d).defInst].push_back(d);
            for (uint32_t u = def(d).firstUse; u < uses_->count; u = uses_->usages[u].nextUseOfDef) {
                reads_[uses_->usages[u].useInst][def(d).defReg].insert(d);
            }
        }
    }

    uint32_t count() const { return defs_->count; }
    uint32_t registerClass() const { return class_; }
    const DEFINITION_EXC& def(uint32_t d) const { return defs_->definitions[d]; }
    Set empty() const { return Set(count(), false); }

    bool matches(uint32_t d, uint32_t reg) const {
        // An array register matches each definition of the same array, whichever element it names;
        // other registers must match exactly.
        if (scmIsXSharpReg(reg)) {
            return (def(d).defFlags & SCM_DEF_ARRAY) && def(d).groupKey == scmXSharpArrayOf(reg);
        }
        return def(d).defReg == reg;
    }

    const std::vector<uint32_t>& madeBy(const MIR_INST_EXC* pInst) const {
        // One shared empty result lets the function return a reference even for an instruction
        // without definitions.
        static const std::vector<uint32_t> kNone;
        const auto it = byInstruction_.find(pInst);
        return it != byInstruction_.end() ? it->second : kNone;
    }

    // The definitions of each register the usage table says the instruction reads.
    const std::map<uint32_t, std::set<uint32_t>>& readsOf(const MIR_INST_EXC* pInst) const {
        static const std::map<uint32_t, std::set<uint32_t>> kNone;
        const auto it = reads_.find(pInst);
        return it != reads_.end() ? it->second : kNone;
    }

    std::set<uint32_t> linkedTo(const MIR_INST_EXC* pInst, uint32_t reg) const {
        const auto& reads = readsOf(pInst);
        const auto it = reads.find(reg);
        return it != reads.end() ? it->second : std::set<uint32_t>{};
    }

    std::set<uint32_t> used(const MIR_INST_EXC* pInst) const {
        std::set<uint32_t> out;
        for (const auto& [reg, defs] : readsOf(pInst)) {
            // The register no longer matters here: liveness works on definition numbers alone.
            out.insert(defs.begin(), defs.end());
        }
        return out;
    }

    SCM_SHADER_INFO_EXC* info() const { return info_; }

private:
    SCM_SHADER_INFO_EXC* info_;
    const DEFINITIONS_LIST_EXC* defs_;
    const USES_LIST_EXC* uses_;
    uint32_t class_;
    std::map<const MIR_INST_EXC*, std::vector<uint32_t>> byInstruction_;
    std::map<const MIR_INST_EXC*, std::map<uint32_t, std::set<uint32_t>>> reads_;
};

// ---- reaching definitions -------------------------------------------------------------------

// A later write of a definition's register under a predicate, and whether it still holds.
struct Overwrite {
    // The writing instruction, kept for the predicate in its slot 3. `active` is cleared once that
    // predicate is written again, since equal predicate numbers then no longer mean equal lanes.
    const MIR_INST_EXC* inst;
    bool active;
};
using Overwrites = std::map<uint32_t, std::vector<Overwrite>>;

// Forward analysis of which definitions may reach each block. Sets start empty and grow until a
// round changes nothing; solve() must run before entryOf() or exitOf() is asked.
class Reaching {
public:
    Reaching(const Program& program, const Definitions& defs) : program_(program), defs_(defs) {}

    void solve() {
        for (uint32_t r = 0; r < program_.routines(); ++r) {
            in_.emplace_back(program_.blockSlots(r), defs_.empty());
            out_.emplace_back(program_.blockSlots(r), defs_.empty());
        }
        exit_.assign(program_.routines(), defs_.empty());
        for (bool changed = true; changed;) {
            changed = false;
            program_.forEachBlock([&](uint32_t r, uint32_t b) {
                // The entry set is gathered afresh each round and run through the block's
                // instructions. No overwrites are recorded here, as they serve only the later
                // check of single reads.
                Set in = blockEntry(r, b);
                Set out = in;
                for (MIR_INST_EXC* pInst : program_.instructions(r, b)) {
                    transfer(pInst, out, nullptr);
                }
                // The comparison must come before the moves below, which replace the previous
                // round's sets.
                changed = changed || in != in_[r][b] || out != out_[r][b];
                in_[r][b] = std::move(in);
                out_[r][b] = std::move(out);
                if (b == SCM_BLOCK_EXIT) {
                    // Callers receive what reaches the start of the exit block. If this set
                    // changed, `changed` is already true, so another round carries it to them.
                    exit_[r] = in_[r][b];
                }
            });
        }
    }

    const Set& entryOf(uint32_t r, uint32_t b) const { return in_[r][b]; }
    const Set& exitOf(uint32_t r) const { return exit_[r]; }

    // The instruction's definitions applied to the set; with `pOverwrites`, the predicated
    // writes that leave other definitions standing are recorded on them.
    void transfer(const MIR_INST_EXC* pInst, Set& set, Overwrites* pOverwrites) const {
        for (uint32_t reg : definedRegisters(pInst)) {
            // For these registers a write adds its own definition but neither ends nor hides the
            // others: array registers, and output slots when either header flag of 0x180 is set.
            const bool kept = scmIsXSharpReg(reg) || (reg >= SCM_REG_OUTPUT_SLOT_BASE && reg < SCM_REG_XSHARP_BASE &&
                                                      (program_.info()->headerFlags & 0x180));
            // The answer decides between ending the register's other definitions and leaving them
            // in the set with an overwrite noted.
            const bool unconditional = writesUnconditionally(pInst, reg);
            for (uint32_t e = 0; e < defs_.count(); ++e) {
                if (!defs_.matches(e, reg)) {
                    continue;
                }
                // The instruction's own definition starts anew, so overwrites noted on an earlier
                // pass of that value are cleared.
                if (defs_.def(e).defInst == pInst) {
                    set[e] = true;
                    if (pOverwrites != nullptr) {
                        (*pOverwrites)[e].clear();
                    }
                } else if (!kept && unconditional) {
                    set[e] = false;
                } else if (!kept && pOverwrites != nullptr && set[e]) {
                    (*pOverwrites)[e].push_back({pInst, true});
                }
            }
        }
    }

private:
    static bool writesUnconditionally(const MIR_INST_EXC* pInst, uint32_t reg) {
        const MIR_PREDICATE& pred = pInst->pred[3];
        if (!pred.present) {
            // Without a predicate a write still leaves older values standing when it is partial or
            // its destination is of kind FIXED_4.
            return !scmIsPartialWrite(pInst) && pInst->dst.regKind != SCM_KIND_FIXED_4;
        }
        // A guard by the live lanes counts as no guard. So does a predicate written under itself:
        // its earlier definitions end there.
        return pred.regNo == SCM_PRED_LIVE_LANES || (pInst->dst.regKind == SCM_KIND_PREDICATE && pred.regNo == reg);
    }

    // The registers of the instruction's definitions, and the register-0 writes that the
    // flow of classes 2 and 3 counts beside them.
    std::set<uint32_t> definedRegisters(const MIR_INST_EXC* pInst) const {
        std::set<uint32_t> regs;
        for (uint32_t d : defs_.madeBy(pInst)) {
            regs.insert(defs_.def(d).defReg);
        }
        if (defs_.registerClass() == SCM_CLASS_LINK &&
            (pInst->opcodeWord == EU_BLR || pInst->opcodeWord == EU_BL_REG || pInst->opcodeWord == EU_IBL)) {
            // These calls count as writes of register 0 even if the table gives them no
            // definition, so older definitions of it do not pass them unchanged.
            regs.insert(0);
        }
        if (defs_.registerClass() == SCM_CLASS_ADDRESS &&
            (scmIsPartialWrite(pInst) || pInst->dst.regKind == SCM_KIND_FIXED_4 ||
             pInst->src[0].regKind == SCM_KIND_FIXED_4)) {
            // repeatNo is the channel count less one, hence the inclusive bound: repeatNo 3 adds
            // registers 0 to 3.
            for (uint32_t c = 0; c <= pInst->repeatNo; ++c) {
                regs.insert(c);
            }
        }
        return regs;
    }

    Set blockEntry(uint32_t r, uint32_t b) const {
        Set seed = defs_.empty();
        // The routine and block tests stand in the loop condition, so elsewhere the seed stays
        // empty. At the program's entry only the pseudo definition of the live lanes already
        // holds.
        for (uint32_t d = 0; r == 0 && b == SCM_BLOCK_ENTRY && d < defs_.count(); ++d) {
            seed[d] = defs_.def(d).defInst == kPseudoDefinition && defs_.def(d).defReg == SCM_PRED_LIVE_LANES;
        }
        // A callee's entry sees the set after the calling block (out_), a block after a call sees
        // the callee's exit set, and the path around the call carries the set from before it
        // (in_).
        return program_.gather(r, b, true, seed, out_, out_, in_, [&](uint32_t callee) { return exit_[callee]; });
    }

    const Program& program_;
    const Definitions& defs_;
    std::vector<std::vector<Set>> in_;
    std::vector<std::vector<Set>> out_;
    std::vector<Set> exit_;
};

// Plain operations whose every source channel is a read the chains must record.
bool readsEverySource(const MIR_INST_EXC* pInst) {
    switch (pInst->opcodeWord) {
    case EU_FADD:
    case EU_FMUL:
    case EU_FMAD:
    case EU_FMOV:
    case EU_MOV:
    case EU_FCMP:
    case EU_IB:
    case EU_IBL: return true;
    // For other opcodes only the registers the usage table already names are compared.
    default: return false;
    }
}

// The registers the instruction reads in the class: those the usage table names, and each
// source channel of a plain operation.
std::set<uint32_t> readRegisters(const Definitions& defs, const MIR_INST_EXC* pInst) {
    std::set<uint32_t> regs;
    // Registers from the table are always included, so a link to a definition that does not reach
    // the read shows up as a difference.
    for (const auto& [reg, linked] : defs.readsOf(pInst)) {
        regs.insert(reg);
    }
    const uint32_t kind = defs.registerClass() == SCM_CLASS_PREDICATE ? SCM_KIND_PREDICATE : SCM_KIND_GENERAL;
    // The guard is a read of its own, whatever the opcode.
    if (defs.registerClass() == SCM_CLASS_PREDICATE && pInst->pred[3].present) {
        regs.insert(pInst->pred[3].regNo);
    }
    // Classes numbered above the predicate class have no source operands of a matching kind here,
    // so they rely on the usage table alone.
    if (!readsEverySource(pInst) || defs.registerClass() > SCM_CLASS_PREDICATE) {
        return regs;
    }
    for (uint32_t s = 0; s < 3; ++s) {
        const MIR_SRC_REG& src = pInst->src[s];
        if (!scmMirReadsSource(pInst, s) || src.regKind != kind) {
            continue;
        }
        // A replicated source is read once per repeated channel: repeatNo 3 gives four registers,
        // while SCM_SRC_NO_REPLICATION gives one.
        const uint32_t channels = (src.chanSel & SCM_SRC_NO_REPLICATION) ? 1 : pInst->repeatNo + 1;
        for (uint32_t c = 0; c < channels; ++c) {
            regs.insert(scmRegChannelOf(src.regNo, c));
        }
    }
    return regs;
}

// A definition is hidden from a reader when a later write of the register ran under the same
// predicate with the same sense. Say r0 is written plainly and then under p0: a reader under p0
// sees only the second value, while a reader under the negated p0, or under none, may see both.
bool hiddenFrom(const MIR_INST_EXC* pReader, const std::vector<Overwrite>& overwrites) {
    const MIR_PREDICATE& pred = pReader->pred[3];
    for (const Overwrite& overwrite : overwrites) {
        const MIR_PREDICATE& other = overwrite.inst->pred[3];
        if (pred.present && overwrite.active && other.present && other.regNo == pred.regNo &&
            (other.negate != 0) == (pred.negate != 0)) {
            return true;
        }
    }
    return false;
}

// ---- liveness -----------------------------------------------------------------------------

class Liveness {
public:
    // Backward analysis by definition, not by register: bit d is live where a usage linked to d
    // may still follow. The reads come from the usage table, so the result rests on the chains
    // that defUseChainsAgree checks.
    Liveness(const Program& program, const Definitions& defs) : program_(program), defs_(defs) {}

    void solve() {
        for (uint32_t r = 0; r < program_.routines(); ++r) {
            in_.emplace_back(program_.blockSlots(r), defs_.empty());
            out_.emplace_back(program_.blockSlots(r), defs_.empty());
        }
        for (bool changed = true; changed;) {
            changed = false;
            program_.forEachBlock([&](uint32_t r, uint32_t b) {
                Set out = blockExit(r, b);
                Set in = out;
                const std::vector<MIR_INST_EXC*> insts = program_.instructions(r, b);
                for (auto it = insts.rbegin(); it != insts.rend(); ++it) {
                    // Going backwards, the write is undone before the reads are added, because an
                    // instruction reads before it writes. For r0 = r0 + 1, with d0 read and d1
                    // made, the write clears both and the read sets d0 again.
                    for (uint32_t d : ended(*it)) {
                        in[d] = false;
                    }
                    for (uint32_t d : defs_.used(*it)) {
                        in[d] = true;
                    }
                }
                changed = changed || in != in_[r][b] || out != out_[r][b];
                in_[r][b] = std::move(in);
                out_[r][b] = std::move(out);
            });
        }
    }

    const Set& endOf(uint32_t r, uint32_t b) const { return out_[r][b]; }

    // The block's A (live at its start through its own reads) and B (decided by it).
    std::pair<Set, Set> decided(uint32_t r, uint32_t b) const {
        // Walking backwards, the last change made to a bit comes from the earliest instruction
        // that touches it. What is live at the start is therefore A, plus whatever is live at the
        // end and not in B. A definition first written in the block is in B but not in A.
        Set a = defs_.empty();
        Set bits = defs_.empty();
        const std::vector<MIR_INST_EXC*> insts = program_.instructions(r, b);
        for (auto it = insts.rbegin(); it != insts.rend(); ++it) {
            for (uint32_t d : ended(*it)) {
                a[d] = false;
                bits[d] = true;
            }
            for (uint32_t d : defs_.used(*it)) {
                a[d] = true;
                bits[d] = true;
            }
        }
        return {a, bits};
    }

private:
    // The definitions the instruction's write ends: its own of each register it writes and,
    // for a write every lane makes, the others of the register.
    std::set<uint32_t> ended(const MIR_INST_EXC* pInst) const {
        std::set<uint32_t> out;
        const uint32_t kind = defs_.registerClass() == SCM_CLASS_PREDICATE ? SCM_KIND_PREDICATE : SCM_KIND_GENERAL;
        const bool selfCalling = defs_.registerClass() != SCM_CLASS_PREDICATE &&
                                 (program_.routine(pInst->routineNo).flags & SCM_ROUTINE_SELF_CALL);
        // Nothing ends in a self-calling routine outside the predicate class, nor at an ITMS or an
        // opcode without a destination. Keeping a definition live too long is the cautious side.
        if (selfCalling || pInst->opcodeWord == EU_ITMS || !(pInst->opcodeWord & EU_ATTR_DST)) {
            return out;
        }
        if (pInst->dst.regKind == SCM_KIND_XSHARP_INDEXED && kind == SCM_KIND_GENERAL) {
            // A write through an index names no element: it ends only its own definition,
            // the array's other values stay.
            const std::vector<uint32_t>& own = defs_.madeBy(pInst);
            out.insert(own.begin(), own.end());
            return out;
        }
        // A write to another register file cannot touch definitions of this class.
        if (pInst->dst.regKind != kind) {
            return out;
        }
        const bool everyLane = !pInst->pred[3].present || pInst->pred[3].regNo == SCM_PRED_LIVE_LANES;
        const uint32_t channels = scmMirWrittenChannels(pInst);
        for (uint32_t c = 0; c < 4; ++c) {
            // Only written channels end anything: a mask of 5 (binary 0101) covers channels 0 and
            // 2.
            if (!((channels >> c) & 1)) {
                continue;
            }
            const uint32_t reg = scmRegChannelOf(pInst->dst.regNo, c);
            for (uint32_t d = 0; d < defs_.count(); ++d) {
                // Under a real predicate some lanes may keep the older value, so only the
                // instruction's own definition ends; a write in every lane ends all definitions of
                // the register.
                if (defs_.matches(d, reg) && (everyLane || defs_.def(d).defInst == pInst)) {
                    out.insert(d);
                }
            }
        }
        return out;
    }

    Set blockExit(uint32_t r, uint32_t b) const {
        // The mirror of Reaching::blockEntry: a callee's exit takes what is live after its calling
        // blocks, and the block before a call takes what is live at the callee's entry. The way
        // around uses the call block's own start set, which includes the call's reads.
        return program_.gather(r, b, false, defs_.empty(), out_, in_, in_,
                               [&](uint32_t callee) { return in_[callee][SCM_BLOCK_ENTRY]; });
    }

    const Program& program_;
    const Definitions& defs_;
    std::vector<std::vector<Set>> in_;
    std::vector<std::vector<Set>> out_;
};

Set vectorBits(const uint32_t* pVector, uint32_t count) {
    Set out(count, false);
    for (uint32_t d = 0; d < count; ++d) {
        // Definitions are packed 32 to a word, lowest bit first: definition 37 is bit 5 of word 1.
        out[d] = (pVector[d / 32] >> (d % 32)) & 1;
    }
    return out;
}

void storeBits(uint32_t* pVector, const Set& set) {
    for (uint32_t d = 0; d < set.size(); ++d) {
        // Bits are set or cleared one at a time, so those past the last definition in the final
        // word keep their value.
        pVector[d / 32] = set[d] ? pVector[d / 32] | (1u << (d % 32)) : pVector[d / 32] & ~(1u << (d % 32));
    }
}

std::string where(uint32_t r, uint32_t b) {
    return "routine " + std::to_string(r) + " block " + std::to_string(b);
}

}  // namespace

::testing::AssertionResult defUseChainsAgree(SCM_SHADER_INFO_EXC* pInfo) {
    const Program program(pInfo);
    const Definitions defs(pInfo);
    Reaching reaching(program, defs);
    reaching.solve();
    ::testing::AssertionResult result = ::testing::AssertionSuccess();
    program.forEachBlock([&](uint32_t r, uint32_t b) {
        // A working copy of the block's entry set, moved forward one instruction at a time so that
        // it describes the point just before each read.
        Set set = reaching.entryOf(r, b);
        // Overwrites start empty in each block, so a predicated write hides older definitions only
        // from readers in its own block.
        Overwrites overwrites;
        for (MIR_INST_EXC* pInst : program.instructions(r, b)) {
            // A new value in a predicate makes earlier overwrites under it meaningless. This
            // happens before the instruction's own reads are compared, so an instruction that
            // rewrites a predicate gets no hiding from writes under it.
            if ((pInst->opcodeWord & EU_ATTR_DST) && pInst->dst.regKind == SCM_KIND_PREDICATE) {
                for (auto& [d, list] : overwrites) {
                    for (Overwrite& overwrite : list) {
                        const MIR_PREDICATE& pred = overwrite.inst->pred[3];
                        overwrite.active = overwrite.active && !(pred.present && pred.regNo == pInst->dst.regNo);
                    }
                }
            }
            for (uint32_t reg : readRegisters(defs, pInst)) {
                std::set<uint32_t> expected;
                for (uint32_t d = 0; d < defs.count(); ++d) {
                    // Reaching the point is not enough: the definition must be of this register
                    // and not be covered by a write under the reader's own predicate.
                    if (set[d] && defs.matches(d, reg) && !hiddenFrom(pInst, overwrites[d])) {
                        expected.insert(d);
                    }
                }
                // Array reads are looked up under the register number with its low byte cleared,
                // so all elements of one array share a key.
                const std::set<uint32_t> linked = defs.linkedTo(pInst, scmIsXSharpReg(reg) ? reg & ~0xFFu : reg);
                // Only the first disagreement is reported; the walk goes on but leaves the result
                // alone.
                if (linked != expected && result) {
                    result = ::testing::AssertionFailure()
                             << where(r, b) << ", instruction " << pInst->poolIndex << " reads register " << reg
                             << ": linked to " << describe(linked) << ", reached by " << describe(expected);
                }
            }
            // Applied after the reads, so an instruction is not taken to read the value it writes
            // itself.
            reaching.transfer(pInst, set, &overwrites);
        }
    });
    // The live lanes have one more reader, the end of the shader, which is no instruction and so
    // is not met in the walk above. Its links must be the live-lanes definitions that reach the
    // exit of routine 0.
    if (result && defs.registerClass() == SCM_CLASS_PREDICATE && program.routines() > 0) {
        std::set<uint32_t> expected;
        for (uint32_t d = 0; d < defs.count(); ++d) {
            if (reaching.exitOf(0)[d] && defs.def(d).defReg == SCM_PRED_LIVE_LANES) {
                expected.insert(d);
            }
        }
        const std::set<uint32_t> linked = defs.linkedTo(kEndOfShader, SCM_PRED_LIVE_LANES);
        if (linked != expected) {
            result = ::testing::AssertionFailure() << "end of shader: live-lanes definitions linked " << describe(linked)
                                                   << ", reaching " << describe(expected);
        }
    }
    return result;
}

::testing::AssertionResult liveDefinitionsAgree(SCM_SHADER_INFO_EXC* pInfo) {
    const Program program(pInfo);
    const Definitions defs(pInfo);
    Liveness liveness(program, defs);
    liveness.solve();
    std::map<Block, Set> solved;
    ::testing::AssertionResult result = ::testing::AssertionSuccess();
    program.forEachBlock([&](uint32_t r, uint32_t b) {
        BLOCKFLOW_EXC* pRecord = scmFlowRecordOf(&program.routine(r), b);
        if (pRecord == nullptr && defs.count() == 0) {
            return;  // a class without definitions has nothing to analyse
        }
        // Once the class has definitions, each reachable block needs a record, and a missing one
        // is a failure.
        if (pRecord == nullptr) {
            result = result ? ::testing::AssertionFailure() << where(r, b) << " has no flow record" : result;
            return;
        }
        const auto [a, decided] = liveness.decided(r, b);
        // A and B depend on the block alone, so they are compared at once. C needs the trimming
        // step below before it can be compared.
        if (result && (vectorBits(pRecord->vecA, defs.count()) != a ||
                       vectorBits(pRecord->vecB, defs.count()) != decided)) {
            result = ::testing::AssertionFailure()
                     << where(r, b) << ": A " << describe(vectorBits(pRecord->vecA, defs.count())) << " B "
                     << describe(vectorBits(pRecord->vecB, defs.count())) << ", expected A " << describe(a) << " B "
                     << describe(decided);
        }
        // The compiler's C is saved and the reference's put in its place, so that the pass below
        // works on the reference solution.
        solved[{r, b}] = vectorBits(pRecord->vecC, defs.count());
        storeBits(pRecord->vecC, liveness.endOf(r, b));
    });
    // On this path the records keep the reference's untrimmed C vectors.
    if (!result) {
        return result;
    }
    // Plain liveness may hold a definition live where it cannot have been made. Running the
    // compiler's own pass over the reference solution trims both sides by the same rule, so what
    // is compared is the solver's work and not this pass.
    scmRemoveNoDefineLiveRange_exc(pInfo);
    program.forEachBlock([&](uint32_t r, uint32_t b) {
        const BLOCKFLOW_EXC* pRecord = scmFlowRecordOf(&program.routine(r), b);
        // Such a block was accepted above because the class has no definitions.
        if (pRecord == nullptr) {
            return;
        }
        const Set expected = vectorBits(pRecord->vecC, defs.count());
        // solved holds what the compiler left in C; the record now holds the trimmed reference.
        if (result && solved[{r, b}] != expected) {
            result = ::testing::AssertionFailure() << where(r, b) << ": live at the end " << describe(solved[{r, b}])
                                                   << ", expected " << describe(expected);
        }
    });
    return result;
}

::testing::AssertionResult webTablesHold(SCM_SHADER_INFO_EXC* pInfo) {
    const SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    const DEFINITIONS_LIST_EXC& defs = *pProgram->activeDefs;
    const USES_LIST_EXC& uses = *pProgram->activeUses;
    const WEBS_LIST_EXC& webs = *pProgram->activeWebs;
    // Counts how often each definition is met on the bucket chains; the right answer is exactly
    // once.
    std::vector<uint32_t> onBucket(defs.count, 0);
    for (uint32_t bucket = 0; bucket < SCM_DEF_BUCKETS; ++bucket) {
        uint32_t steps = 0;
        // The step limit ends a chain that loops. With 3 definitions and a chain 0, 1, 0 the walk
        // makes four visits, each of the two is counted twice, and the count check below reports
        // it.
        for (uint32_t d = defs.buckets[bucket]; d < defs.count && steps++ <= defs.count;
             d = defs.definitions[d].nextInBucket) {
            // The bucket is the low byte of the register number: register 0x104 belongs in bucket
            // 4.
            if ((defs.definitions[d].defReg & 0xFF) != bucket) {
                return ::testing::AssertionFailure() << "definition " << d << " in bucket " << bucket;
            }
            ++onBucket[d];
        }
    }
    std::vector<uint32_t> onChain(uses.count, 0);
    for (uint32_t d = 0; d < defs.count; ++d) {
        // Zero means a lookup through the buckets would miss the definition; more than one means
        // chains that join or loop.
        if (onBucket[d] != 1) {
            return ::testing::AssertionFailure() << "definition " << d << " on " << onBucket[d] << " bucket chains";
        }
        uint32_t steps = 0;
        for (uint32_t u = defs.definitions[d].firstUse; u < uses.count && steps++ <= uses.count;
             u = uses.usages[u].nextUseOfDef) {
            ++onChain[u];
        }
    }
    for (uint32_t u = 0; u < uses.count; ++u) {
        // Each usage belongs to one definition, so a read reached by two definitions needs two
        // usages.
        if (onChain[u] != 1) {
            return ::testing::AssertionFailure() << "usage " << u << " on " << onChain[u] << " chains";
        }
    }
    // Definitions and usages may be checked before webs are made; the checks below would then fail
    // every definition for having no web.
    if (webs.count == 0) {
        return ::testing::AssertionSuccess();
    }
    std::map<uint32_t, std::map<const MIR_INST_EXC*, uint32_t>> webOfReader;  // register -> reader -> web
    for (uint32_t w = 0; w < webs.count; ++w) {
        const WEB_EXC& web = webs.webs[w];
        std::set<const MIR_INST_EXC*> readers;
        uint32_t steps = 0;
        for (uint32_t d = web.firstDef; d < defs.count && steps++ <= defs.count; d = defs.definitions[d].nextDefInWeb) {
            const DEFINITION_EXC& def = defs.definitions[d];
            // Each member must name this web and share the register of the web's first definition.
            // The link is kept in both directions, and a change to one side must update the other.
            if (def.defWeb != w || def.defReg != defs.definitions[web.firstDef].defReg) {
                return ::testing::AssertionFailure() << "web " << w << " holds definition " << d << " of web "
                                                     << def.defWeb << ", register " << def.defReg;
            }
            // No step limit is needed: the check above has shown each usage to be on one chain
            // once, so the chain cannot loop.
            for (uint32_t u = def.firstUse; u < uses.count; u = uses.usages[u].nextUseOfDef) {
                readers.insert(uses.usages[u].useInst);
                // The first web seen for a reader of the register is kept. Meeting the same reader
                // from a second web is an error, since definitions that share a reader belong in
                // one web.
                const auto [it, fresh] = webOfReader[def.defReg].emplace(uses.usages[u].useInst, w);
                if (!fresh && it->second != w) {
                    return ::testing::AssertionFailure() << "webs " << it->second << " and " << w << " of register "
                                                         << def.defReg << " share a reader";
                }
            }
        }
        std::set<const MIR_INST_EXC*> distinct;
        for (uint32_t u = web.firstDistinctUse; u < uses.count; u = uses.usages[u].nextDistinctUse) {
            // A repeated reader fails the insertion, which also stops a list that loops.
            if (!distinct.insert(uses.usages[u].useInst).second || distinct.size() > uses.count) {
                return ::testing::AssertionFailure() << "web " << w << " lists a reader twice";
            }
        }
        // The distinct list must name exactly the instructions found on the members' chains, none
        // missing and none extra.
        if (distinct != readers) {
            return ::testing::AssertionFailure() << "web " << w << " lists " << distinct.size() << " readers of "
                                                 << readers.size();
        }
    }
    for (uint32_t d = 0; d < defs.count; ++d) {
        // SCM_NONE is not below the count, so a definition left out of the webs is caught here.
        if (defs.definitions[d].defWeb >= webs.count) {
            return ::testing::AssertionFailure() << "definition " << d << " has no web";
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace kqgtest
