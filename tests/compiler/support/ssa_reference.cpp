/*
 * Works out dominators, iterated frontiers and SSA links again by slow, plain methods and compares
 * them with what the compiler left in its records. ReferenceGraph copies a routine's live edges
 * and gets dominance by taking out one block at a time and seeing what can still be reached.
 * SsaChecker first gathers the definitions by variable and version, then tests the links of
 * sources and phis against that table and the graphs. Mismatches go to a Findings object, which
 * becomes one assertion result, so a single run can report several of them.
 */
#include "compiler/support/ssa_reference.h"

#include <algorithm>
#include <deque>
#include <initializer_list>
#include <map>
#include <sstream>
#include <tuple>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/dominators.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/ssa_construction.h"

namespace kqgtest {

namespace {

// Tests the pointer and the slot bound before the block itself is read. Loops over blocks use the
// first slot that fails this as the end of the routine.
bool isValid(const ROUTINE_EXC& routine, uint32_t b) {
    return routine.blocks != nullptr && b < routine.blockSlots && routine.blocks[b].valid != 0;
}

// A removed block keeps its slot and its number, so loops step over it where an invalid slot would
// stop them.
bool isLive(const ROUTINE_EXC& routine, uint32_t b) { return isValid(routine, b) && !routine.blocks[b].removed; }

uint32_t op(const MIR_INST_EXC* pInst) { return pInst->opcodeWord & 0xFFFF; }

bool inRange(uint32_t value, uint32_t first, uint32_t last) { return value >= first && value <= last; }

// Sets the low bits, one for each channel: 3 channels give 0b111. The callers pass 1 to 4; a shift
// by 32 would be undefined.
uint32_t mask(uint32_t channels) { return (1u << channels) - 1; }

// repeatNo is one less than the number of channels, and the cap keeps the result within four: 0
// gives 1, 2 gives 3, and 3 or more gives 4.
uint32_t channelCount(const MIR_INST_EXC* pInst) { return std::min<uint32_t>(pInst->repeatNo, 3) + 1; }

// The channel mask sits above the low four bits: 0x30 gives 3, which is channels 0 and 1.
uint32_t loadStoreMask(const MIR_INST_EXC* pInst) { return pInst->flags[8] >> 4; }

// Compares low halves, so the list can hold full opcode words with their attribute bits. The
// opcode passed in must already be cut to 16 bits, as op() does.
bool isOneOf(uint32_t opcode, std::initializer_list<uint32_t> words) {
    return std::any_of(words.begin(), words.end(), [&](uint32_t w) { return (w & 0xFFFF) == opcode; });
}

// Counts sources from the front, so source j is read when j is below the result. Bits 17 and 18 of
// the word add one each and the opcode's range decides the third: opcode 0x0300 with both bits set
// reads 3.
uint32_t sourcesRead(const MIR_INST_EXC* pInst) {
    const uint32_t w = pInst->opcodeWord;
    // A branch under condition 7 reads no source, whatever its attribute bits say. These
    // comparisons take the whole word, unlike isOneOf.
    if (pInst->condCode == 7 && (w == EU_B || w == EU_B_REG || w == EU_IB)) {
        return 0;
    }
    const bool third = op(pInst) < 0x0400 || inRange(op(pInst), 0x180a, 0x180d);
    return ((w >> 17) & 1) + ((w >> 18) & 1) + (third ? 1 : 0);
}

// An indexed output needs both bits of 0x0A set; one alone does not count. Such outputs and
// destinations of kind 4 get no version, so the definition table and the nearest-definition walk
// pass over them.
bool definesVersions(const MIR_INST_EXC* pInst) {
    const bool indexedOutput = (pInst->flags[1] & 0x0A) == 0x0A;
    return (pInst->opcodeWord & EU_ATTR_DST) && pInst->dst.regKind != 4 && !indexedOutput;
}

// Here 0x02 must be set and 0x08 clear, with a source 0 of kind 4 and a destination of another
// kind. checkNearestDefinitions then expects source 0 to carry no link.
bool sourceZeroNamesNoVariable(const MIR_INST_EXC* pInst) {
    return (pInst->flags[1] & 0x0A) == 0x02 && pInst->dst.regKind != 4 && pInst->src[0].regKind == 4;
}

// Definitions are filed under the destination's kind. Reads of kinds 20 and 1 must be turned into
// kind 0 before a lookup, or they would miss the definitions recorded there.
uint32_t readKind(uint32_t kind) { return kind == 20 || kind == 1 ? 0 : kind; }

// The channels an instruction's destination defines, and those of source j it reads, by
// the SSA construction's rules written out again.
uint32_t referenceWrittenChannels(const MIR_INST_EXC* pInst) {
    if (!(pInst->opcodeWord & EU_ATTR_DST)) {
        return 0;
    }
    const uint32_t opcode = op(pInst);
    // The cases run from special to general and the first match returns, so this range takes its
    // channels from the sample mask and ignores the repeat count.
    if (inRange(opcode, 0x0f00, 0x0fff)) {
        return pInst->sampleMask & 0xF;
    }
    if (isOneOf(opcode, {EU_LDT, EU_LDT_IND, EU_LDR, EU_LDR_IND, EU_LDS, EU_LDS_IND}) ||
        inRange(opcode, 0x1880, 0x18b0)) {
        return loadStoreMask(pInst);
    }
    // These define channel 0 alone, even when repeatNo is above 0.
    if (isOneOf(opcode, {EU_FMAC, EU_IMAC24, EU_IMAC16, EU_SM_REDUI, EU_SM_REDUI_IND})) {
        return 1;
    }
    // At most two channels are written: repeatNo 3 stands for four channels, is cut to two and
    // gives the mask 0b11.
    if (opcode == 0x0400 || opcode == 0x0500) {
        return mask(std::min<uint32_t>(channelCount(pInst), 2));
    }
    return mask(channelCount(pInst));
}

// Starts from the repeat count, lets a few opcodes replace that mask, then narrows it with bit
// tests. The replacements must come first, since they would undo the narrowing. The result can be
// 0, meaning that no channel of the source is read.
uint32_t referenceReadChannels(const MIR_INST_EXC* pInst, uint32_t j) {
    const uint32_t opcode = op(pInst);
    uint32_t read = mask(channelCount(pInst));
    const bool firstOnly = isOneOf(opcode, {EU_LD, EU_ITML, EU_IMUL32}) ||
                           (inRange(opcode, 0x1001, 0x1440) && !isOneOf(opcode, {EU_SM_RD_IND, EU_SM_WR_IND}));
    if (firstOnly) {
        // With repeatNo 1 the starting mask is 3; without the flag bit it drops to 1, so just
        // channel 0 needs a definition.
        read = 1;
    } else if (opcode == 0x0500 && pInst->repeatNo == 1) {
        read = (pInst->flags[6] & 0x02) ? 3 : 1;
    }
    // Bit 0 is set in each mask that gets this far, so a source with this selector bit reads
    // exactly channel 0.
    if (pInst->src[j].chanSel & 0x20) {
        read &= 1;
    }
    // Source 0 of these opcodes is limited by a mask of its own, held in bits 13 to 16 of flag
    // word 0. EU_SAMP_EX lies in the first range but keeps the mask found so far.
    const bool maskedSource0 = (inRange(opcode, 0x0f00, 0x0fff) && opcode != (EU_SAMP_EX & 0xFFFF)) ||
                               isOneOf(opcode, {EU_EMIT, EU_EMITCUT, EU_EMITCLR}) || inRange(opcode, 0x1810, 0x18e0);
    if (j == 0 && maskedSource0) {
        read &= (scmMirFlagWord(pInst, 0) >> 13) & 0xF;
    }
    // Source 1 of these opcodes is read through the mask in flags[8]: a mask of 0b0101 leaves
    // channels 0 and 2 of a four-channel read.
    const bool storedSource1 =
        isOneOf(opcode, {EU_STT, EU_STT_IND, EU_STR, EU_STR_IND, EU_STS, EU_STS_IND}) || inRange(opcode, 0x1880, 0x18b0);
    if (j == 1 && storedSource1) {
        read &= loadStoreMask(pInst);
    }
    return read;
}

// A variable: register kind and channel register.
using Variable = std::pair<uint32_t, uint32_t>;

// A definition: the instruction or phi, and where it stands.
struct Site {
    // The address serves as the identity of a definition: the links in sources and phis are
    // compared with it directly.
    const void* node = nullptr;
    bool isPhi = false;
    uint32_t routine = 0;
    uint32_t block = 0;
    uint32_t position = 0;  // of an instruction in its block; phis stand before all
    uint32_t version = 0;
};

std::string describe(const MIR_INST_EXC* pInst) {
    std::ostringstream out;
    out << "routine " << pInst->routineNo << " block " << pInst->blockNo << " opcode 0x" << std::hex
        << pInst->opcodeWord;
    return out.str();
}

std::string describe(const Variable& v) {
    std::ostringstream out;
    out << "variable (kind " << v.first << ", register " << v.second << ")";
    return out.str();
}

// Collects failures and turns them into one assertion result.
class Findings {
public:
    // The stream for one more finding; only the first few are shown.
    std::ostream& fail() {
        // The count goes on past 20 so that the result gives the true total. The sink is emptied
        // on each call, so unwanted text does not pile up.
        if (++count_ > 20) {
            sink_.str("");
            return sink_;
        }
        // The line break goes before each finding but the first, which leaves none at the end of
        // the text.
        if (count_ > 1) {
            text_ << "\n";
        }
        return text_;
    }
    ::testing::AssertionResult result() const {
        if (count_ == 0) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << count_ << " finding(s):\n" << text_.str();
    }

private:
    uint32_t count_ = 0;
    std::ostringstream text_;
    std::ostringstream sink_;
};

// Visits the block's instructions in order, numbered from 0. It stops after lastMir even when that
// instruction has a successor in the list, so the walk does not run on beyond the block. An empty
// list gives no visit.
template <typename F>
void forEachMir(const BASIC_BLOCK& block, F visit) {
    uint32_t position = 0;
    for (MIR_INST_EXC* p = block.firstMir; p != nullptr; p = p->nextInst) {
        visit(p, position++);
        if (p == block.lastMir) {
            break;
        }
    }
}

// Visits the set channels in ascending order; bits above the fourth are ignored.
template <typename F>
void forEachChannelOf(uint32_t channels, F visit) {
    for (uint32_t c = 0; c < 4; ++c) {
        if ((channels >> c) & 1) {
            visit(c);
        }
    }
}

// ---- the SSA checks ---------------------------------------------------------------------------

class SsaChecker {
public:
    // Builds one graph for each routine in routine order, so graphs_[r] belongs to routine r. The
    // edges are copied here, so the control flow must stay as it is until the checks are done.
    SsaChecker(SCM_SHADER_INFO_EXC* pInfo, bool everyBlock) : info_(pInfo), everyBlock_(everyBlock) {
        for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
            graphs_.emplace_back(routine(r));
        }
    }

    ::testing::AssertionResult run() {
        // Must come first: the checks after it look definitions up in the tables this fills, and
        // with empty tables each link would look wrong.
        collectDefinitions();
        checkSourceChannels();
        checkPhiSources();
        // The last two checks work on routine 0 and its own dominator tree. They cannot follow a
        // definition through a call, so programs with more routines get just the checks of links
        // and versions.
        if (info_->routineCount == 1) {
            checkPlacement();
            checkNearestDefinitions();
        }
        return findings_.result();
    }

    ::testing::AssertionResult runVersions() {
        // Gathering the definitions already reports a version defined twice and a phi that names
        // the wrong place, so no further pass is needed.
        collectDefinitions();
        return findings_.result();
    }

private:
    ROUTINE_EXC& routine(uint32_t r) { return info_->programInfo->routines[r]; }

    // The blocks renaming went through: it leaves them marked visited.
    template <typename F>
    void forEachRenamedBlock(F visit) {
        for (uint32_t r = 0; r < info_->routineCount; ++r) {
            for (uint32_t b = 0; isValid(routine(r), b); ++b) {
                // With everyBlock_ set, the visited marks do not matter and each live block is
                // taken.
                if (isLive(routine(r), b) && (everyBlock_ || routine(r).blocks[b].visited)) {
                    visit(r, b, routine(r).blocks[b]);
                }
            }
        }
    }

    // Files a definition under variable and version. The first one stays in the table, and another
    // node with the same key is a finding.
    void define(const Variable& v, const Site& site) {
        const auto key = std::make_tuple(v.first, v.second, site.version);
        const auto [it, fresh] = versions_.emplace(key, site);
        if (!fresh && it->second.node != site.node) {
            findings_.fail() << describe(v) << " version " << site.version << " is defined twice (routine "
                             << site.routine << " block " << site.block << ")";
        }
        // An instruction that writes several channels comes here once for each, and the last one's
        // version stays. That does no harm, because readers of sites_ take just the block, which
        // is the same for all channels.
        sites_[site.node] = site;
    }

    // Fills versions_ and sites_. Phis get position 0 and instructions count from 1, so a phi
    // comes before each instruction of its block in dominatesUse.
    void collectDefinitions() {
        forEachRenamedBlock([&](uint32_t r, uint32_t b, const BASIC_BLOCK& block) {
            for (const tagPHI_FUNCTION_EXC* pPhi = block.phiList; pPhi != nullptr; pPhi = pPhi->nextPhi) {
                // A phi stands for a single channel, so its mask must be 1 and its version is in
                // slot 0. Its routine and block must be those of the list it hangs in.
                if (pPhi->phiRoutine != r || pPhi->phiBlock != b || pPhi->phiMask != 1) {
                    findings_.fail() << "a phi of routine " << r << " block " << b << " names routine "
                                     << pPhi->phiRoutine << " block " << pPhi->phiBlock << " mask " << pPhi->phiMask;
                }
                define({pPhi->phiKind, pPhi->phiVariable}, {pPhi, true, r, b, 0, pPhi->phiVersion[0]});
            }
            forEachMir(block, [&](MIR_INST_EXC* pInst, uint32_t position) {
                if (!definesVersions(pInst)) {
                    return;
                }
                // Each written channel is a variable of its own with its own version: an
                // instruction that writes channels 0 and 1 makes two entries.
                forEachChannelOf(referenceWrittenChannels(pInst), [&](uint32_t c) {
                    define({pInst->dst.regKind, scmRegChannelOf(pInst->dst.regNo, c)},
                           {pInst, false, r, b, position + 1, pInst->ssaVersion[c]});
                });
            });
        });
    }

    // The definition of the variable with that version, when the node is it.
    const Site* definitionOf(const Variable& v, uint32_t version, const void* pNode, bool isPhi) {
        const auto it = versions_.find(std::make_tuple(v.first, v.second, version));
        // A link holds only when the version is known, belongs to this very node and has the same
        // phi flag. A right version on the wrong node fails too.
        if (it == versions_.end() || it->second.node != pNode || it->second.isPhi != isPhi) {
            return nullptr;
        }
        return &it->second;
    }

    // Within a block the definition must stand strictly earlier. The instruction at index 2 asks
    // with position 3: a result from index 1 has position 2 and passes, while its own has position
    // 3 and fails.
    bool dominatesUse(const Site& def, uint32_t routine, uint32_t block, uint32_t position) {
        if (def.routine != routine) {
            return true;  // across calls the walk of renaming decides
        }
        if (def.block == block) {
            return def.position < position;
        }
        return graphs_[routine].dominates(def.block, block);
    }

    void checkSourceChannels() {
        forEachRenamedBlock([&](uint32_t r, uint32_t b, const BASIC_BLOCK& block) {
            forEachMir(block, [&](MIR_INST_EXC* pInst, uint32_t position) {
                // For this opcode the third source slot is left out of the link check.
                const bool arrayStore = pInst->opcodeWord == EU_ITMS;
                for (uint32_t j = 0; j < (arrayStore ? 2u : 3u); ++j) {
                    const MIR_SRC_REG& src = pInst->src[j];
                    forEachChannelOf(0xF, [&](uint32_t c) {
                        // A channel without a definition is passed over here. Whether the link
                        // ought to be there is decided by checkNearestDefinitions, for programs of
                        // one routine.
                        if (!src.ssaHasDef[c]) {
                            return;
                        }
                        const Variable v{readKind(src.regKind), scmRegChannelOf(src.regNo, c)};
                        const Site* pDef = definitionOf(v, src.ssaSrcVersion[c], src.ssaDef[c], src.ssaDefIsPhi[c]);
                        if (pDef == nullptr) {
                            findings_.fail() << describe(pInst) << " source " << j << " channel " << c << " reads "
                                             << describe(v) << " version " << src.ssaSrcVersion[c]
                                             << " from a node that does not define it";
                        } else if (!dominatesUse(*pDef, r, b, position + 1)) {
                            findings_.fail() << describe(pInst) << " source " << j << " channel " << c
                                             << ": its definition in block " << pDef->block << " does not dominate it";
                        }
                    });
                }
            });
        });
    }

    void checkPhiSources() {
        forEachRenamedBlock([&](uint32_t, uint32_t b, const BASIC_BLOCK& block) {
            for (const tagPHI_FUNCTION_EXC* pPhi = block.phiList; pPhi != nullptr; pPhi = pPhi->nextPhi) {
                for (const PHI_SOURCE_EXC* pSource = pPhi->phiSources; pSource != nullptr;
                     pSource = pSource->nextSource) {
                    if (!pSource->srcHasDef[0]) {
                        continue;
                    }
                    const Variable v{pPhi->phiKind, pPhi->phiVariable};
                    const Site* pDef =
                        definitionOf(v, pSource->srcVersion[0], pSource->srcDef[0], pSource->srcDefIsPhi[0]);
                    // predKey must be the position of the block that makes the definition, which
                    // need not be a direct predecessor of the phi's block. The null test comes
                    // first because pDef is read after it.
                    if (pDef == nullptr || scmSsaPosition(pDef->routine, pDef->block) != pSource->predKey) {
                        findings_.fail() << "the phi of " << describe(v) << " in block " << b
                                         << " has a source at 0x" << std::hex << pSource->predKey << std::dec
                                         << " that names no definition made there";
                    }
                }
            }
        });
    }

    // ---- programs of one routine ----

    const tagPHI_FUNCTION_EXC* phiOf(const BASIC_BLOCK& block, const Variable& v) {
        // Returns the first match, or null when the block has no phi of the variable.
        // checkPlacement reports a second one.
        for (const tagPHI_FUNCTION_EXC* pPhi = block.phiList; pPhi != nullptr; pPhi = pPhi->nextPhi) {
            if (pPhi->phiKind == v.first && pPhi->phiVariable == v.second) {
                return pPhi;
            }
        }
        return nullptr;
    }

    // Compares the phis with the iterated frontier of the blocks that write each variable. In a
    // diamond of 0 to 1 and 2, both to 3, writes in 1 and 2 call for one phi, in block 3.
    void checkPlacement() {
        ROUTINE_EXC& main = routine(0);
        std::map<Variable, std::set<uint32_t>> defBlocks;
        for (uint32_t b = 0; isValid(main, b); ++b) {
            forEachMir(main.blocks[b], [&](MIR_INST_EXC* pInst, uint32_t) {
                forEachChannelOf(referenceWrittenChannels(pInst), [&](uint32_t c) {
                    defBlocks[{pInst->dst.regKind, scmRegChannelOf(pInst->dst.regNo, c)}].insert(b);
                });
            });
        }
        std::map<Variable, std::set<uint32_t>> phiBlocks;
        for (uint32_t b = 0; isValid(main, b); ++b) {
            for (const tagPHI_FUNCTION_EXC* pPhi = main.blocks[b].phiList; pPhi != nullptr; pPhi = pPhi->nextPhi) {
                if (!phiBlocks[{pPhi->phiKind, pPhi->phiVariable}].insert(b).second) {
                    findings_.fail() << "block " << b << " has two phis of "
                                     << describe(Variable{pPhi->phiKind, pPhi->phiVariable});
                }
            }
        }
        for (const auto& [v, blocks] : defBlocks) {
            // Kind 4 takes no phis, nor does a variable written in a single block, even when that
            // block lies in its own frontier through a loop.
            const std::set<uint32_t> expected =
                v.first == 4 || blocks.size() < 2 ? std::set<uint32_t>{} : graphs_[0].iteratedFrontier(blocks);
            if (phiBlocks[v] != expected) {
                findings_.fail() << describe(v) << " has phis in " << phiBlocks[v].size() << " blocks, expected "
                                 << expected.size();
                // The source check below reads through phiOf without a null test. It may run only
                // when the phis stand in exactly the expected blocks.
                continue;
            }
            // One source is due for each block that writes the variable and for each phi block
            // that does not. In the diamond, the phi in block 3 needs the keys of 1, 2 and 3. A
            // multiset lets a repeated source show as a mismatch.
            std::multiset<uint32_t> wanted;
            for (uint32_t l : blocks) {
                wanted.insert(scmSsaPosition(0, l));
            }
            for (uint32_t l : expected) {
                if (!blocks.count(l)) {
                    wanted.insert(scmSsaPosition(0, l));
                }
            }
            for (uint32_t b : expected) {
                std::multiset<uint32_t> sources;
                for (const PHI_SOURCE_EXC* p = phiOf(main.blocks[b], v)->phiSources; p != nullptr; p = p->nextSource) {
                    sources.insert(p->predKey);
                }
                if (sources != wanted) {
                    findings_.fail() << "the phi of " << describe(v) << " in block " << b
                                     << " does not have one source per definition and phi block";
                }
            }
        }
    }

    // The nearest definition of the variable that dominates the point before the
    // instruction at `position` (SCM_NONE: the end) of the block.
    const void* nearest(const Variable& v, uint32_t block, uint32_t position, uint32_t* pVersion, bool* pIsPhi) {
        ROUTINE_EXC& main = routine(0);
        // Climbs the dominator tree from the given block. The position limits the first block
        // only; the dominators above are searched to their end.
        for (uint32_t b = block; b != SCM_NONE; b = graphs_[0].immediateDominator(b), position = SCM_NONE) {
            const void* pFound = nullptr;
            // Each match overwrites the one before, so the last definition ahead of the position
            // wins.
            forEachMir(main.blocks[b], [&](MIR_INST_EXC* pInst, uint32_t i) {
                if (i >= position || !definesVersions(pInst) || pInst->dst.regKind != v.first) {
                    return;
                }
                forEachChannelOf(referenceWrittenChannels(pInst), [&](uint32_t c) {
                    if (scmRegChannelOf(pInst->dst.regNo, c) == v.second) {
                        pFound = pInst;
                        *pVersion = pInst->ssaVersion[c];
                    }
                });
            });
            if (pFound != nullptr) {
                *pIsPhi = false;
                return pFound;
            }
            // Phis stand at the block's start, so they count only when no instruction of the block
            // ahead of the position defines the variable.
            if (const tagPHI_FUNCTION_EXC* pPhi = phiOf(main.blocks[b], v)) {
                *pIsPhi = true;
                *pVersion = pPhi->phiVersion[0];
                return pPhi;
            }
        }
        return nullptr;
    }

    // Demands the exact definition for each channel read, where checkSourceChannels accepts any
    // that dominates. Channels that are not read must have no link at all.
    void checkNearestDefinitions() {
        forEachRenamedBlock([&](uint32_t, uint32_t b, const BASIC_BLOCK& block) {
            forEachMir(block, [&](MIR_INST_EXC* pInst, uint32_t position) {
                if (pInst->opcodeWord == EU_ITMS) {
                    return;
                }
                for (uint32_t j = 0; j < 3; ++j) {
                    const MIR_SRC_REG& src = pInst->src[j];
                    const bool named = j < sourcesRead(pInst) && !(j == 0 && sourceZeroNamesNoVariable(pInst));
                    const uint32_t read = named ? referenceReadChannels(pInst, j) : 0;
                    forEachChannelOf(0xF, [&](uint32_t c) {
                        const Variable v{readKind(src.regKind), scmRegChannelOf(src.regNo, c)};
                        uint32_t version = 0;
                        bool isPhi = false;
                        // The position is the instruction's own index and the search stops before
                        // it, so an instruction that overwrites its own source is matched with the
                        // earlier definition.
                        const void* pDef = (read >> c) & 1 ? nearest(v, b, position, &version, &isPhi) : nullptr;
                        const bool agrees = pDef == nullptr ? !src.ssaHasDef[c]
                                                            : src.ssaHasDef[c] && src.ssaDef[c] == pDef &&
                                                                  src.ssaSrcVersion[c] == version &&
                                                                  src.ssaDefIsPhi[c] == isPhi;
                        if (!agrees) {
                            findings_.fail() << describe(pInst) << " source " << j << " channel " << c
                                             << " does not name the nearest definition of " << describe(v);
                        }
                    });
                }
            });
        });
        checkPhiSourceFills();
    }

    // Each phi source whose key belongs to a definition reaching the end of a predecessor must
    // name that definition; the others must be empty. In the diamond with writes in 1 and 2, the
    // sources for 1 and 2 are filled and the one for block 3 stays empty.
    void checkPhiSourceFills() {
        forEachRenamedBlock([&](uint32_t, uint32_t y, const BASIC_BLOCK& block) {
            for (const tagPHI_FUNCTION_EXC* pPhi = block.phiList; pPhi != nullptr; pPhi = pPhi->nextPhi) {
                const Variable v{pPhi->phiKind, pPhi->phiVariable};
                std::map<uint32_t, std::pair<const void*, uint32_t>> expected;
                for (uint32_t p : graphs_[0].predecessors(y)) {
                    uint32_t version = 0;
                    bool isPhi = false;
                    if (const void* pDef = nearest(v, p, SCM_NONE, &version, &isPhi)) {
                        // Predecessors reached by the same definition share one entry. Two
                        // definitions cannot meet under one key, since each search takes whole
                        // blocks and so finds the same one in a given block.
                        expected[scmSsaPosition(0, sites_[pDef].block)] = {pDef, version};
                    }
                }
                for (const PHI_SOURCE_EXC* pSource = pPhi->phiSources; pSource != nullptr;
                     pSource = pSource->nextSource) {
                    const auto it = expected.find(pSource->predKey);
                    const bool agrees = it == expected.end() ? !pSource->srcHasDef[0]
                                                             : pSource->srcHasDef[0] &&
                                                                   pSource->srcDef[0] == it->second.first &&
                                                                   pSource->srcVersion[0] == it->second.second;
                    if (!agrees) {
                        findings_.fail() << "the phi of " << describe(v) << " in block " << y << " source 0x"
                                         << std::hex << pSource->predKey << std::dec
                                         << " does not name the definition that reaches its predecessor";
                    }
                }
            }
        });
    }

    SCM_SHADER_INFO_EXC* info_;
    bool everyBlock_;  // not only the blocks renaming marked
    std::vector<ReferenceGraph> graphs_;
    // Keyed by register kind, channel register and version.
    std::map<std::tuple<uint32_t, uint32_t, uint32_t>, Site> versions_;
    std::map<const void*, Site> sites_;
    Findings findings_;
};

}  // namespace

// ---- the reference graph ------------------------------------------------------------------------

ReferenceGraph::ReferenceGraph(const ROUTINE_EXC& routine) : n_(0) {
    // Removed blocks are counted too, which keeps the graph's indexes equal to the block numbers.
    while (isValid(routine, n_)) {
        ++n_;
    }
    succs_.resize(n_);
    preds_.resize(n_);
    for (uint32_t b = 0; b < n_; ++b) {
        for (uint32_t s : routine.blocks[b].succ) {
            // An edge is kept only when both ends are live and the target is within the routine,
            // so unused successor entries and removed blocks leave no trace.
            if (isLive(routine, b) && s < n_ && isLive(routine, s)) {
                succs_[b].push_back(s);
                preds_[s].push_back(b);
            }
        }
    }
    // Taking out SCM_NONE removes no block, so this is plain reachability from the entry.
    const std::vector<bool> all = reachableWithout(SCM_NONE);
    dominates_.assign(n_, std::vector<bool>(n_, false));
    for (uint32_t d = 0; d < n_; ++d) {
        if (!all[d]) {
            continue;
        }
        const std::vector<bool> without = reachableWithout(d);
        for (uint32_t x = 0; x < n_; ++x) {
            // A block d dominates x when x is reached, but no longer once d is taken out. In the
            // diamond, block 3 is still reached through 2 without 1, so 1 does not dominate it.
            // Unreached blocks dominate nothing and have no dominators.
            dominates_[d][x] = all[x] && (x == d || !without[x]);
        }
    }
    // Of the strict dominators of a block, the immediate one has the most dominators.
    std::vector<uint32_t> dominatorCount(n_, 0);
    for (uint32_t d = 0; d < n_; ++d) {
        for (uint32_t x = 0; x < n_; ++x) {
            dominatorCount[x] += dominates_[d][x];
        }
    }
    idom_.assign(n_, SCM_NONE);
    // Starts at 1 because the entry has no immediate dominator. In a chain 0, 1, 2 the dominator
    // counts are 1, 2 and 3, so for block 2 the candidate 1 beats 0. Unreached blocks keep
    // SCM_NONE.
    for (uint32_t x = 1; x < n_; ++x) {
        for (uint32_t d = 0; d < n_ && all[x]; ++d) {
            if (d != x && dominates_[d][x] && (idom_[x] == SCM_NONE || dominatorCount[d] > dominatorCount[idom_[x]])) {
                idom_[x] = d;
            }
        }
    }
    std::vector<std::set<uint32_t>> frontier(n_);
    for (uint32_t x = 0; x < n_; ++x) {
        for (uint32_t y = 0; y < n_; ++y) {
            const bool strictlyDominated = x != y && dominates_[x][y];
            for (uint32_t p : preds_[y]) {
                // A block y is in the frontier of x when x dominates a predecessor of y but not y
                // strictly. A loop header can therefore be in its own frontier.
                if (dominates_[x][p] && !strictlyDominated) {
                    frontier[x].insert(y);
                }
            }
        }
    }
    iterated_ = frontier;
    // Repeats until a full round adds nothing. It must end, as the sets only grow and hold no more
    // than n_ blocks.
    for (bool grew = true; grew;) {
        grew = false;
        for (uint32_t x = 0; x < n_; ++x) {
            const std::set<uint32_t> current = iterated_[x];
            for (uint32_t y : current) {
                for (uint32_t z : frontier[y]) {
                    // The insertion stands before the || so that it still runs once grew is true.
                    grew = iterated_[x].insert(z).second || grew;
                }
            }
        }
    }
}

std::vector<bool> ReferenceGraph::reachableWithout(uint32_t removed) const {
    std::vector<bool> seen(n_, false);
    // Without the entry nothing can be reached, which makes block 0 the dominator of each reached
    // block.
    if (n_ == 0 || removed == 0) {
        return seen;
    }
    std::deque<uint32_t> work{0};
    seen[0] = true;
    while (!work.empty()) {
        const uint32_t b = work.front();
        work.pop_front();
        for (uint32_t s : succs_[b]) {
            if (s != removed && !seen[s]) {
                // Marked when queued, not when taken out, so a block enters the queue once even in
                // a loop.
                seen[s] = true;
                work.push_back(s);
            }
        }
    }
    return seen;
}

// The iterated frontier of a set is the union of those of its members, so the sets built in the
// constructor are enough.
std::set<uint32_t> ReferenceGraph::iteratedFrontier(const std::set<uint32_t>& blocks) const {
    std::set<uint32_t> out;
    for (uint32_t b : blocks) {
        out.insert(iterated_[b].begin(), iterated_[b].end());
    }
    return out;
}

// ---- the checks ------------------------------------------------------------------------------------

::testing::AssertionResult dominatorsMatchReference(SCM_SHADER_INFO_EXC* pInfo) {
    Findings findings;
    scmInitSSAGraph_exc(pInfo);
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        const int tree = scmBuildDominatorTree_exc(pInfo, r);
        // The frontiers are computed only when the tree succeeded; otherwise the tree's status is
        // carried on and reported.
        const int frontiers = tree == 0 ? scmComputeDomFrontSet_exc(pInfo, r) : tree;
        if (frontiers != 0) {
            findings.fail() << "routine " << r << ": status 0x" << std::hex << frontiers;
        }
    }
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        const ROUTINE_EXC& routine = pInfo->programInfo->routines[r];
        const ReferenceGraph graph(routine);
        for (uint32_t b = 0; b < graph.blocks(); ++b) {
            const BASIC_BLOCK& block = routine.blocks[b];
            // The entry and unreached blocks have no immediate dominator to compare, so they are
            // left out here.
            if (graph.reached(b) && b != 0 && block.immediateDominator != graph.immediateDominator(b)) {
                findings.fail() << "routine " << r << " block " << b << ": immediate dominator "
                                << block.immediateDominator << ", expected " << graph.immediateDominator(b);
            }
            std::vector<uint32_t> children;
            for (const DOM_TREE_NODE_EXC* p = block.dominatorChildren; p != nullptr; p = p->next) {
                children.push_back(p->block);
            }
            std::vector<uint32_t> expected;
            // Counts down because the order of the child list is checked as well: children 1, 2
            // and 3 must be listed as 3, 2, 1. An unreached block must have none.
            for (uint32_t x = graph.blocks(); x-- > 0;) {
                if (graph.reached(b) && graph.immediateDominator(x) == b) {
                    expected.push_back(x);
                }
            }
            if (children != expected) {
                findings.fail() << "routine " << r << " block " << b << ": " << children.size()
                                << " children, expected " << expected.size() << " in descending order";
            }
            std::set<uint32_t> frontier;
            for (uint32_t i = 0; block.dominanceFrontier != nullptr && i < routine.blockCount + 2; ++i) {
                // The frontier is a bit set in words of 32: block 35 is bit 3 of word 1.
                if ((block.dominanceFrontier[i / 32] >> (i % 32)) & 1) {
                    frontier.insert(i);
                }
            }
            const std::set<uint32_t> wanted = graph.reached(b) ? graph.iteratedFrontier(b) : std::set<uint32_t>{};
            // A missing bit set is a finding even when the expected frontier is empty.
            if (block.dominanceFrontier == nullptr || frontier != wanted) {
                findings.fail() << "routine " << r << " block " << b << ": iterated frontier of " << frontier.size()
                                << " blocks, expected " << wanted.size();
            }
        }
    }
    // Comes after the last read of the trees and frontiers, and is reached even when there were
    // findings.
    scmConvertFromSsaGraph_exc(pInfo);
    return findings.result();
}

::testing::AssertionResult ssaFormHolds(SCM_SHADER_INFO_EXC* pInfo) { return SsaChecker(pInfo, false).run(); }

::testing::AssertionResult ssaVersionsDefinedOnce(SCM_SHADER_INFO_EXC* pInfo) {
    // Takes all live blocks, so the result does not depend on the visited marks, and checks the
    // definitions without looking at the links of instruction sources.
    return SsaChecker(pInfo, true).runVersions();
}

}  // namespace kqgtest
