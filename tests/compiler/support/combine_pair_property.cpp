/*
 * Offers random pairs of instructions to the pair check and tests every candidate that can be run
 * by interpreting it beside the two groups it came from. combinePairFaults builds the DAG of a
 * block and hands it to BlockPairs, whose run indexes the block and then repeats attempt, which
 * leads to check and compare. The separate run comes before the pair check, because that check may
 * change the instructions it is given. All blocks share one random generator and one set of
 * figures, so the draws in a block depend on those before it. Faults are gathered as text, and an
 * empty string means none was found.
 */
#include "compiler/support/combine_pair_property.h"

#include <algorithm>
#include <map>
#include <random>
#include <sstream>
#include <utility>
#include <vector>

#include "compiler/backend/combine_layouts.h"
#include "compiler/backend/combine_limit_checks.h"
#include "compiler/backend/ips_reachability.h"
#include "compiler/backend/scm_instruction_combine_exc.h"
#include "compiler/backend/scm_scheduler_IPS_exc.h"
#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/basic_blocks.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/support/ips_block_walk.h"
#include "compiler/support/mir_interpreter.h"

namespace kqgtest {
namespace combine_pair_property {
namespace {

using Writes = std::vector<std::pair<MirInterpreter::Location, uint32_t>>;

// The counted sources, as the checks count them.
bool readsSource(const MIR_INST_EXC* pInst, uint32_t s) {
    // The low 16 bits are the opcode. Sources 0 and 1 are announced by attribute bits of the same
    // word, while the third source is inferred from the opcode: 0x03FF has one, 0x0400 has not,
    // and 0x180A to 0x180D have one again.
    const uint32_t opcode = pInst->opcodeWord & 0xFFFF;
    switch (s) {
    case 0: return (pInst->opcodeWord & EU_ATTR_SRC0) != 0;
    case 1: return (pInst->opcodeWord & EU_ATTR_SRC1) != 0;
    default: return opcode < 0x0400 || (opcode >= 0x180A && opcode <= 0x180D);
    }
}

bool writesDestination(const MIR_INST_EXC* pInst) { return (pInst->opcodeWord & EU_ATTR_DST) != 0; }

// Registers go in fours that share a number once the low two bits are cleared. For reg 13 the four
// is 12 to 15, so a write to 14 matches although the channel differs.
bool writesQuad(const MIR_INST_EXC* pInst, uint32_t kind, uint32_t reg) {
    return writesDestination(pInst) && pInst->dst.regKind == kind && (pInst->dst.regNo & ~3u) == (reg & ~3u);
}

uint32_t nodeOf(const MIR_INST_EXC* pInst) { return pInst->sched[SCM_SCHED_DAG_NODE_NO]; }

// The sources of the reader that read the writer's destination as it is written.
uint32_t readMask(const MIR_INST_EXC* pReader, const MIR_INST_EXC* pWriter) {
    uint32_t mask = 0;
    for (uint32_t s = 0; s < 3; ++s) {
        // The full register number must match, so a read of a neighbouring channel sets no bit. A
        // reader that takes the value through sources 0 and 2 yields 1 | 4 = 5.
        if (readsSource(pReader, s) && pReader->src[s].regKind == pWriter->dst.regKind &&
            pReader->src[s].regNo == pWriter->dst.regNo) {
            mask |= 1u << s;
        }
    }
    return mask;
}

// Whether the reader reads another channel of the writer's register, or through an
// uncounted source: then the writer's register must stay written.
bool readsQuadOtherwise(const MIR_INST_EXC* pReader, const MIR_INST_EXC* pWriter, uint32_t mask) {
    for (uint32_t s = 0; s < 3; ++s) {
        // readsSource is left out on purpose of this test, so that an operand the instruction does
        // not count still matches. With a writer of 13 and a reader of 13 and 14, the mask is 1
        // and the second source makes the answer true.
        if ((mask >> s & 1u) == 0 && pReader->src[s].regKind == pWriter->dst.regKind &&
            (pReader->src[s].regNo & ~3u) == (pWriter->dst.regNo & ~3u)) {
            return true;
        }
    }
    return false;
}

// A finite, normal, non-zero float of moderate size.
uint32_t randomFloat(std::mt19937& rng) {
    // The biased exponent lies in 124 to 130, that is 2^-3 to 2^3, so magnitudes run from 0.125 to
    // just under 16. Neither 0 nor 255 can occur, which excludes zeros, denormals, infinities and
    // NaN whatever the mantissa bits are.
    const uint32_t exponent = 124 + rng() % 7;
    return (rng() & 1u) << 31 | exponent << 23 | (rng() & 0x7FFFFFu);
}

// The registers a group reads, given values: every channel of a read register's four, a
// predicate 0 or 1, a predicate slot mostly true.
std::vector<std::pair<MirInterpreter::Location, uint32_t>> inputsOf(const std::vector<MIR_INST_EXC*>& members,
                                                                    std::mt19937& rng) {
    // emplace keeps the first value given to a location, so a register read by several members has
    // one value for all of them. The generator advances even for a location already present.
    std::map<MirInterpreter::Location, uint32_t> values;
    for (const MIR_INST_EXC* pInst : members) {
        for (const MIR_SRC_REG& src : pInst->src) {
            const uint32_t kind = src.regKind;
            if (kind == SCM_KIND_PREDICATE) {
                values.emplace(MirInterpreter::Location{kind, src.regNo}, rng() & 1u);
            } else if (kind == SCM_KIND_GENERAL || kind == SCM_KIND_HARDWARE || kind == SCM_KIND_CONSTANT ||
                       kind == SCM_KIND_IO_SLOT || kind == SCM_KIND_SYSTEM_VALUE) {
                for (uint32_t c = 0; c < 4; ++c) {
                    values.emplace(MirInterpreter::Location{kind, (src.regNo & ~3u) + c}, randomFloat(rng));
                }
            }
        }
        for (const MIR_PREDICATE& pred : pInst->pred) {
            if (pred.present != 0) {
                // A predicate already met as a source keeps its even chance of 0 or 1; the
                // three-in-four chance of 1 applies only to a register first met in a slot.
                values.emplace(MirInterpreter::Location{SCM_KIND_PREDICATE, pred.regNo}, rng() % 4 != 0 ? 1u : 0u);
            }
        }
    }
    return {values.begin(), values.end()};
}

// Both interpreters must be set up through this function with the same inputs, or a difference in
// their writes would say nothing about the candidate.
void prepare(MirInterpreter* pRun, const std::vector<std::pair<MirInterpreter::Location, uint32_t>>& inputs) {
    for (const auto& [where, bits] : inputs) {
        pRun->set(where.first, where.second, bits);
    }
    pRun->runOpaqueOutsideSubset(true);
    // The value depends on the register number alone, so both runs read the same constant.
    // Register 0 gives 1.0 and register 3 gives 0x3F803000, slightly more.
    pRun->readUnsetConstants([](uint32_t reg) { return 0x3F800000u + reg * 0x1000u; });
}

std::string hex(uint32_t bits) {
    std::ostringstream text;
    text << "0x" << std::hex << bits;
    return text.str();
}

// The instructions' operands: opcode, destination and sources as (kind, number), predicate.
std::string describeInsts(const std::vector<const MIR_INST_EXC*>& insts) {
    std::ostringstream text;
    for (const MIR_INST_EXC* pInst : insts) {
        text << "\n    " << hex(pInst->opcodeWord) << " (" << pInst->dst.regKind << "," << pInst->dst.regNo << ") <-";
        for (const MIR_SRC_REG& src : pInst->src) {
            text << " (" << src.regKind << "," << src.regNo << ")";
        }
        if (pInst->pred[3].present != 0) {
            text << " if " << (pInst->pred[3].negate != 0 ? "!" : "") << pInst->pred[3].regNo;
        }
    }
    return text.str();
}

std::string describeWrites(const Writes& writes) {
    std::ostringstream text;
    for (const auto& [where, bits] : writes) {
        text << " (" << where.first << "," << where.second << ")=" << hex(bits);
    }
    return writes.empty() ? " nothing" : text.str();
}

// One block's DAG, groups and draws.
class BlockPairs {
public:
    // The generator and the figures are held by reference, so draws continue and counts add up
    // from block to block. Neither pointer may be null, and both must outlive the object.
    BlockPairs(SCM_SHADER_INFO_EXC* pInfo, DAG_tag* pDag, uint32_t routine, uint32_t block, std::mt19937* pRng,
               CombinePairFigures* pFigures)
        : pInfo_(pInfo), pDag_(pDag), routine_(routine), block_(block), rng_(*pRng), figures_(*pFigures) {}

    // The faults of `draws` attempts.
    std::string run(uint32_t draws) {
        BASIC_BLOCK& block = pInfo_->programInfo->routines[routine_].blocks[block_];
        for (MIR_INST_EXC* p = block.firstMir; p != nullptr; p = p->nextInst) {
            insts_.push_back(p);
            // The block ends at lastMir even when the list goes on after it; an empty block ends
            // at the null test instead.
            if (p == block.lastMir) {
                break;
            }
        }
        for (uint32_t n = 0; n < pDag_->nodeCount; ++n) {
            if (pDag_->nodes[n].instCount != 0) {
                // The returned index is not used here. groupOf reads the index from the
                // instruction's scheduling words later, and attempt drops a pair in which either
                // side still has none.
                scmGetCombineInfoIndexForInst_exc(pInfo_, pDag_->nodes[n].insts[0]);
            }
        }
        for (uint32_t i = 0; i < insts_.size(); ++i) {
            position_[insts_[i]] = i;
        }
        // Draws are attempts, not pairs: one that finds no partner is used up without being
        // counted as drawn. A block with fewer than two instructions is left alone.
        for (uint32_t t = 0; t < draws && insts_.size() > 1; ++t) {
            attempt();
        }
        return faults_.str();
    }

private:
    // The group an instruction belongs to; null when it has none.
    COMBINE_INFO_EXC_tag* groupOf(const MIR_INST_EXC* pInst) const {
        const uint32_t index = pInst->sched[SCM_SCHED_COMBINE_INDEX];
        return index == SCM_NONE ? nullptr : &pInfo_->programInfo->combineInfo[index];
    }

    std::vector<MIR_INST_EXC*> membersOf(const MIR_INST_EXC* pInst) const {
        // The instruction must have a group; attempt makes sure of that before check is reached.
        const COMBINE_INFO_EXC_tag* pGroup = groupOf(pInst);
        return {pGroup->member, pGroup->member + pGroup->memberCount};
    }

    // Later instructions of other nodes that read x's destination through a counted
    // source while it still holds x's value.
    std::vector<MIR_INST_EXC*> consumersOf(uint32_t i) const {
        const MIR_INST_EXC* pX = insts_[i];
        std::vector<MIR_INST_EXC*> out;
        if (!writesDestination(pX) || (pX->dst.regKind != SCM_KIND_GENERAL && pX->dst.regKind != SCM_KIND_HARDWARE)) {
            return out;
        }
        for (uint32_t j = i + 1; j < insts_.size(); ++j) {
            MIR_INST_EXC* pY = insts_[j];
            // The read is tested before the write below, so an instruction that reads the value
            // and overwrites its register still counts, as the last possible consumer.
            if (nodeOf(pY) != nodeOf(pX) && readMask(pY, pX) != 0) {
                out.push_back(pY);
            }
            // A write to any channel of the four ends the search. If x writes 4 and a later
            // instruction writes 6, readers of 4 after that one are no longer offered.
            if (writesQuad(pY, pX->dst.regKind, pX->dst.regNo)) {
                break;
            }
        }
        return out;
    }

    // The first instruction of a random node that neither reaches x's node nor is reached.
    MIR_INST_EXC* independentOf(const MIR_INST_EXC* pX) {
        std::vector<MIR_INST_EXC*> out;
        const uint32_t x = nodeOf(pX);
        for (uint32_t n = 0; n < pDag_->nodeCount; ++n) {
            // Reachability is asked in both directions, since a path either way would make one
            // node depend on the other. Empty nodes are skipped because they have no first
            // instruction to offer.
            if (n != x && pDag_->nodes[n].instCount != 0 && !scmDagNodeReaches(pDag_, n, x) &&
                !scmDagNodeReaches(pDag_, x, n)) {
                out.push_back(pDag_->nodes[n].insts[0]);
            }
        }
        // The emptiness test also keeps the remainder from being taken by zero.
        return out.empty() ? nullptr : out[rng_() % out.size()];
    }

    void attempt() {
        const uint32_t i = rng_() % static_cast<uint32_t>(insts_.size());
        // The node number indexes the DAG's node array below, so an instruction whose number is
        // out of range is given up first.
        if (nodeOf(insts_[i]) >= pDag_->nodeCount) {
            return;
        }
        COMBINE_CREATE_PARAM_tag param{};
        // SCM_NONE marks a pair that forwards nothing; compare and describePair tell independent
        // pairs from dependent ones by it.
        param.fwdRegNo = SCM_NONE;
        param.fwdRegType = -1;
        param.isStatic = rng_() & 1u;
        // An instruction without consumers falls through to the independent case, so at most about
        // half of the attempts are dependent.
        const std::vector<MIR_INST_EXC*> consumers = (rng_() & 1u) != 0 ? consumersOf(i) : std::vector<MIR_INST_EXC*>{};
        if (!consumers.empty()) {
            MIR_INST_EXC* pX = insts_[i];
            MIR_INST_EXC* pY = consumers[rng_() % consumers.size()];
            if (pX->dst.regKind != SCM_KIND_GENERAL) {
                param.isStatic = 1;  // an inter attempt forwards general registers only
            }
            param.mode = param.isStatic != 0 ? pX->dst.regKind : SCM_KIND_GENERAL;
            param.fwdRegNo = pX->dst.regNo;
            param.useSrcMask = readMask(pY, pX);
            // Single use is claimed only if the consumer touches the register's four through the
            // masked sources alone. With a writer of 8, a consumer reading 8 and 9 always gets 0;
            // otherwise a coin decides.
            param.singleUse = (rng_() & 1u) != 0 && !readsQuadOtherwise(pY, pX, param.useSrcMask) ? 1 : 0;
            param.producer = pX;
            param.consumer = pY;
        } else {
            // The drawn instruction only selects a node here. Its first instruction stands for it,
            // as independentOf does for the other side.
            MIR_INST_EXC* pX = pDag_->nodes[nodeOf(insts_[i])].insts[0];
            MIR_INST_EXC* pY = independentOf(pX);
            if (pY == nullptr) {
                return;
            }
            param.producer = pX;
            param.consumer = pY;
        }
        // The two instructions may already belong to one group, and then there is nothing to
        // combine.
        if (groupOf(param.producer) == nullptr || groupOf(param.consumer) == nullptr ||
            groupOf(param.producer) == groupOf(param.consumer)) {
            return;
        }
        check(param);
    }

    // The attempt's pair check and, when it accepts, the run of its candidate.
    void check(COMBINE_CREATE_PARAM_tag param) {
        ++figures_.drawn;
        std::vector<MIR_INST_EXC*> first = membersOf(param.producer);
        std::vector<MIR_INST_EXC*> second = membersOf(param.consumer);
        // The producer of an independent pair can stand later in the block than the consumer. With
        // the producer's group at position 9 and the consumer's at 4, the two are swapped so that
        // the separate run follows block order.
        if (position_[first.front()] > position_[second.front()]) {
            std::swap(first, second);
        }
        std::vector<MIR_INST_EXC*> all = first;
        all.insert(all.end(), second.begin(), second.end());
        std::vector<std::pair<MIR_INST_EXC*, MIR_INST_EXC>> kept;
        bool unrunnable = false;  // a branch, or a sample (it reads the extension word after it)
        for (MIR_INST_EXC* pInst : all) {
            // Whole instructions are copied before anything can change them, and the loop at the
            // end writes them back whether or not the pair was accepted.
            kept.emplace_back(pInst, *pInst);
            unrunnable = unrunnable || (pInst->opcodeWord & (EU_ATTR_BRANCH | EU_ATTR_SAMPLE)) != 0;
        }
        // The two groups run separately, in their order in the block, before the check
        // may change an instruction.
        const auto inputs = inputsOf(all, rng_);
        MirInterpreter separate;
        prepare(&separate, inputs);
        // The end of a range is exclusive, so each run covers a group up to its last member, which
        // relies on the members standing next to each other in the list. The second group runs on
        // the state the first one left and therefore sees its results.
        const bool runs = !unrunnable && separate.run(first.front(), first.back()->nextInst) &&
                          separate.run(second.front(), second.back()->nextInst);
        const int accepted = scmCheckCombineLimitation_exc(pInfo_, &param);
        if (accepted != 0) {
            ++figures_.accepted;
            bool repaired = false;
            // One non-zero code among the recorded source operations is enough to count the
            // acceptance as repaired.
            for (int32_t code : param.srcOperation) {
                repaired = repaired || code != 0;
            }
            figures_.repaired += repaired ? 1 : 0;
            if (runs) {
                ++figures_.run;
                figures_.runRepaired += repaired ? 1 : 0;
                compare(param, inputs, separate, all);
            }
        }
        // This must stay after compare, which works on the instructions as the check left them.
        // Later draws then start from the unchanged block.
        for (auto& [pInst, copy] : kept) {
            *pInst = copy;
        }
    }

    // Builds the accepted candidate again, runs it and compares every member's writes with
    // those of its instruction run separately.
    void compare(COMBINE_CREATE_PARAM_tag param, const std::vector<std::pair<MirInterpreter::Location, uint32_t>>& inputs,
                 const MirInterpreter& separate, const std::vector<MIR_INST_EXC*>& all) {
        const uint32_t producerGroup = param.producer->sched[SCM_SCHED_COMBINE_INDEX];
        const uint32_t consumerGroup = param.consumer->sched[SCM_SCHED_COMBINE_INDEX];
        const int32_t scratchIndex = scmBeginFindValidComboAndInstructionSequence_exc(pInfo_);
        // Without a scratch entry there is nothing to build in or to release, so the comparison
        // ends without a fault.
        if (scratchIndex < 0) {
            return;
        }
        COMBINE_INFO_EXC_tag* pSet = pInfo_->programInfo->combineInfo;
        COMBINE_INFO_EXC_tag* pScratch = &pSet[scratchIndex];
        const bool built =
            scmGenerateCheckingCombine_exc(pInfo_, &pSet[producerGroup], &pSet[consumerGroup], pScratch, &param) != 0;
        // Copies of the candidate's members, chained among themselves, and the instruction
        // each was copied from (a copy keeps its instruction's list neighbours).
        std::vector<MIR_INST_EXC> copies;
        std::vector<const MIR_INST_EXC*> origins;
        for (uint32_t m = 0; built && m < pScratch->memberCount; ++m) {
            // Members are copied by value, because the scratch entry is given back below and the
            // comparison goes on after that.
            copies.push_back(*pScratch->member[m]);
            const MIR_INST_EXC* pOrigin = nullptr;
            for (const MIR_INST_EXC* pInst : all) {
                // Two instructions of one list cannot have the same neighbours on both sides, so
                // the pair of links identifies the origin. In a list P, A, B, N, a copy of A
                // carries P and B, and a copy of B carries A and N.
                if (pInst->nextInst == copies.back().nextInst && pInst->prevInst == copies.back().prevInst) {
                    pOrigin = pInst;
                }
            }
            origins.push_back(pOrigin);
        }
        scmEndFindValidComboAndInstructionSequence_exc(pInfo_, scratchIndex);
        std::vector<const MIR_INST_EXC*> shown(all.begin(), all.end());
        for (const MIR_INST_EXC& copy : copies) {
            shown.push_back(&copy);
        }
        const std::string pair = describePair(param) + "; the groups and the candidate:" + describeInsts(shown) + "\n ";
        // Past this point every origin is non-null and there is at least one copy, which the
        // partner lookup and the use of the first copy's address below depend on.
        if (!built || copies.size() != all.size() || std::count(origins.begin(), origins.end(), nullptr) != 0) {
            faults_ << pair << ": the accepted candidate is not built again with every member\n";
            return;
        }
        // Returns null for a null argument and for an instruction outside the two groups, so a
        // partner can be passed in without a test.
        const auto copyOf = [&](const MIR_INST_EXC* pOrigin) -> MIR_INST_EXC* {
            for (size_t m = 0; m < copies.size(); ++m) {
                if (pOrigin != nullptr && origins[m] == pOrigin) {
                    return &copies[m];
                }
            }
            return nullptr;
        };
        MIR_INST_EXC* pProducerCopy = copyOf(param.producer);
        MIR_INST_EXC* pConsumerCopy = copyOf(param.consumer);
        // The kind is read after the pair check has had the parameters. If it is still -1 it
        // becomes 0xFFFFFFFF, and an independent pair never uses it for remapping.
        const uint32_t forwardKind = static_cast<uint32_t>(param.fwdRegType);
        // Chained among themselves; a condition-code load stays bound to the reader it was
        // loaded for (its partner), or to the consumer it now forwards to.
        for (size_t m = 0; m < copies.size(); ++m) {
            // The links point into the vector, so it must not grow from here on. The last copy
            // links to null, which is where the combined run stops.
            copies[m].nextInst = m + 1 < copies.size() ? &copies[m + 1] : nullptr;
            copies[m].prevInst = m > 0 ? &copies[m - 1] : nullptr;
            MIR_INST_EXC* pBound = &copies[m] == pProducerCopy && forwardKind == SCM_KIND_BYPASS
                                       ? pConsumerCopy
                                       : copyOf(origins[m]->partner);
            // A partner outside the group has no copy; the next copy takes its place, and the last
            // copy gets null.
            copies[m].partner = pBound != nullptr ? pBound : copies[m].nextInst;
        }
        // A forwarded value whose producer keeps its register is read from that register.
        const bool dependent = param.fwdRegNo != SCM_NONE;
        const uint32_t producerKind = param.producer->dst.regKind;
        MirInterpreter combined;
        prepare(&combined, inputs);
        if (dependent && pProducerCopy != nullptr && pProducerCopy->dst.regKind != forwardKind) {
            // Only the consumer's reads of the forwarding kind are redirected. If the producer
            // still writes general register 5 and the consumer reads bypass 5, the read goes to
            // general 5, where the value is.
            combined.mapRegisters([=](const MIR_INST_EXC* pInst, uint32_t kind, uint32_t reg, bool read) {
                return read && pInst == pConsumerCopy && kind == forwardKind ? MirInterpreter::Location{producerKind, reg}
                                                                               : MirInterpreter::Location{kind, reg};
            });
        }
        const ::testing::AssertionResult ran = combined.run(&copies[0], nullptr);
        if (!ran) {
            faults_ << pair << ": the candidate does not run: " << ran.message() << "\n";
            return;
        }
        std::map<const MIR_INST_EXC*, Writes> apart;
        // The separate trace names the original instructions, so the origin of a copy is the key
        // to its expected writes. An instruction absent from that trace is expected to write
        // nothing.
        for (const MirInterpreter::TraceStep& step : separate.trace()) {
            apart[step.pInst] = step.writes;
        }
        for (const MirInterpreter::TraceStep& step : combined.trace()) {
            // The steps of the combined trace point into the vector of copies, so the distance
            // from its start is the member's index.
            const size_t m = static_cast<size_t>(step.pInst - &copies[0]);
            const Writes& expected = apart[origins[m]];
            bool same = expected.size() == step.writes.size();
            for (size_t w = 0; same && w < expected.size(); ++w) {
                const auto& [where, bits] = step.writes[w];
                const bool forwarded = step.pInst == pProducerCopy && where.first == forwardKind &&
                                       expected[w].first.first == producerKind;
                // Writes are compared in order, and bits and register number must agree exactly.
                // The kind may differ only where the producer now writes the forwarding kind:
                // general 5 may become bypass 5 with the same bits, but not bypass 6.
                same = bits == expected[w].second && where.second == expected[w].first.second &&
                       (where.first == expected[w].first.first || forwarded);
            }
            if (!same) {
                faults_ << pair << ": member " << m << " (opcode " << hex(step.pInst->opcodeWord)
                        << ") wrote" << describeWrites(step.writes) << ", separately" << describeWrites(expected)
                        << "\n";
            }
        }
    }

    std::string describePair(const COMBINE_CREATE_PARAM_tag& param) const {
        std::ostringstream text;
        text << "routine " << routine_ << " block " << block_ << ": "
             << (param.fwdRegNo != SCM_NONE ? "dependent " : "independent ") << (param.isStatic ? "static" : "inter")
             << " pair " << hex(param.producer->opcodeWord) << " -> " << hex(param.consumer->opcodeWord)
             << " (instructions " << position_.at(param.producer) << " and " << position_.at(param.consumer)
             << "), single use " << param.singleUse << ", forwarding kind " << param.fwdRegType << ", operations";
        for (int32_t code : param.srcOperation) {
            text << " " << code;
        }
        return text.str();
    }

    SCM_SHADER_INFO_EXC* pInfo_;
    DAG_tag* pDag_;
    uint32_t routine_;
    uint32_t block_;
    std::mt19937& rng_;
    CombinePairFigures& figures_;
    // For every instruction of the block, position_ gives its index in insts_. run fills both
    // before the first attempt, and nothing changes them afterwards.
    std::vector<MIR_INST_EXC*> insts_;
    std::map<const MIR_INST_EXC*, uint32_t> position_;
    std::ostringstream faults_;
};

}  // namespace
}  // namespace combine_pair_property

std::string combinePairFaults(SCM_SHADER_INFO_EXC* pInfo, uint32_t seed, uint32_t perBlock,
                              CombinePairFigures* pFigures) {
    std::mt19937 rng(seed);
    std::ostringstream faults;
    const bool walked = forEachBlockIpsDag(pInfo, 0, [&](uint32_t r, uint32_t b, DAG_tag* pDag) {
        scmSetStaticType_exc(pInfo, r, b);
        // The steps run in this order and the first failure skips the rest. Such a block adds one
        // fault line and draws no pairs.
        if (scmBuildDagIPS_exc(r, b, pDag) != SCM_STATUS_SUCCESS || scmDagPostOrderTraversalIPS_exc(pDag) != 0 ||
            scmDagComputeNodeTransitiveIPS_exc(r, b, pDag) != 0) {
            faults << "routine " << r << " block " << b << ": the combiner's DAG cannot be built\n";
        } else {
            combine_pair_property::BlockPairs pairs(pInfo, pDag, r, b, &rng, pFigures);
            faults << pairs.run(perBlock);
        }
    });
    // If the walk itself fails, its message replaces whatever lines were gathered before.
    return walked ? faults.str() : "no memory for the combiner's DAG\n";
}

}  // namespace kqgtest
