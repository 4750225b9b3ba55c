#include "compiler/backend/scm_resources_exc.h"

#include <cstring>
#include <initializer_list>
#include <vector>

#include "compiler/backend/scm_coloring_exc.h"
#include "compiler/backend/scm_crf_spill_exc.h"
#include "compiler/driver/compile_records.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/dataflow_opcodes.h"
#include "compiler/ir/dataflow_solvers.h"
#include "compiler/ir/def_use_chains.h"
#include "compiler/ir/definitions_and_webs.h"
#include "compiler/ir/io_maps.h"
#include "compiler/ir/live_definitions.h"
#include "compiler/ir/reader_usages.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/ir/routine_access.h"
#include "compiler/ir/webs_and_drivers.h"

namespace {

// Issue positions a long-latency result must stay reserved for its reader.
constexpr uint32_t kCheckWindow = 8;
constexpr uint32_t kCompactionMode = 4096;
constexpr uint32_t kFirstConditionPredicate = 12;  // hardware number of the first condition predicate
constexpr uint32_t kLiveLanesPredicate = 7;
constexpr uint32_t kSpareSpillPasses = 8;

const DEFINITIONS_LIST_EXC* defsOf(SCM_SHADER_INFO_EXC* pInfo) { return pInfo->programInfo->activeDefs; }
const USES_LIST_EXC* usesOf(SCM_SHADER_INFO_EXC* pInfo) { return pInfo->programInfo->activeUses; }
WEBS_LIST_EXC* websOf(SCM_SHADER_INFO_EXC* pInfo) { return pInfo->programInfo->activeWebs; }

uint32_t nodeOfDef(SCM_SHADER_INFO_EXC* pInfo, uint32_t d) {
    if (d >= defsOf(pInfo)->count) {
        return SCM_NONE;
    }
    const uint32_t web = defsOf(pInfo)->definitions[d].defWeb;
    return web < websOf(pInfo)->count ? websOf(pInfo)->webs[web].webNode : SCM_NONE;
}

// Adds the edge a-b when both name nodes of the run.
void interfere(COLORING_INFO_EXC* pColoring, uint32_t a, uint32_t b) {
    if (a < pColoring->nodeCount && b < pColoring->nodeCount) {
        scmAddInterferenceEdge(pColoring, a, b);
    }
}

uint32_t classKind(const SCM_SHADER_INFO_EXC* pInfo) {
    return pInfo->programInfo->activeClass == SCM_CLASS_PREDICATE ? SCM_KIND_PREDICATE : SCM_KIND_GENERAL;
}

// ---- opcode classes -------------------------------------------------------------------------

// Operations whose later repeats do not read their sources lane by lane.
bool repeatsReadAtOnce(const MIR_INST_EXC* pInst) {
    const uint32_t opcode = scmMirOpcode(pInst);
    if ((scmIsSampleFamily(opcode) && pInst->opcodeWord != EU_SAMP_EX) || scmIsMaskedMemoryLoad(opcode)) {
        return true;
    }
    if (pInst->opcodeWord == EU_ITML || pInst->opcodeWord == EU_LD || pInst->opcodeWord == EU_IMUL32) {
        return true;
    }
    return opcode >= 0x1001 && opcode <= 0x1440 && pInst->opcodeWord != EU_SM_RD_IND &&
           pInst->opcodeWord != EU_SM_WR_IND;
}

// Sources that the combined-group rule reads in channel 0 whatever the repeat.
bool sourcesUnrotated(const MIR_INST_EXC* pInst) {
    const uint32_t opcode = scmMirOpcode(pInst);
    return pInst->opcodeWord == EU_ITML || pInst->opcodeWord == EU_LD || pInst->opcodeWord == EU_IMUL32 ||
           (opcode >= 0x1001 && opcode <= 0x1440 && pInst->opcodeWord != EU_SM_RD_IND &&
            pInst->opcodeWord != EU_SM_WR_IND);
}

// Whether repeat r of the instruction takes place: the second repeat of IMUL32 and opcode
// 0x500 only when their second result is written.
bool repeatRuns(const MIR_INST_EXC* pInst, uint32_t r) {
    const uint32_t opcode = scmMirOpcode(pInst);
    if (r == 1 && pInst->repeatNo == 1 && (opcode == scmEUOpcode(EU_IMUL32) || opcode == 0x0500)) {
        return scmMirFlag(pInst, SCM_MIRF_SECOND_RESULT);
    }
    return true;
}

bool isInterpolation(const MIR_INST_EXC* pInst) {
    return scmOpcodeIn(scmMirOpcode(pInst), EU_INTP_CONST, EU_INTP_PROG_LINEARI);
}
bool isCld(const MIR_INST_EXC* pInst) {
    const uint32_t opcode = scmMirOpcode(pInst);
    return opcode >= 0x1000 && opcode <= 0x1007;
}

// Emits wait for their sources themselves; they take no dependency-check mark.
bool isEmit(const MIR_INST_EXC* pInst) { return scmIsEmitWord(pInst->opcodeWord); }

bool comboLinked(const MIR_INST_EXC* pInst) { return pInst != nullptr && scmMirFlag(pInst, SCM_MIRF_PAIR); }
bool groupLinked(const MIR_INST_EXC* pInst) { return pInst != nullptr && scmMirFlag(pInst, SCM_MIRF_BUNDLE); }
bool comboEnds(const MIR_INST_EXC* pInst) { return pInst != nullptr && scmMirFlag(pInst, SCM_MIRF_COMBO_END); }

// ---- operands ----------------------------------------------------------------------------

// The node of the register's definition that the instruction makes, or reads.
uint32_t madeNode(SCM_SHADER_INFO_EXC* pInfo, uint32_t reg, MIR_INST_EXC* pInst) {
    return scmFindMirRegNoNode_exc(pInfo, reg, pInst, 0);
}
uint32_t readNode(SCM_SHADER_INFO_EXC* pInfo, uint32_t reg, MIR_INST_EXC* pInst) {
    return scmFindMirRegNoNode_exc(pInfo, reg, pInst, 1);
}

bool writesLane(const MIR_INST_EXC* pInst, uint32_t r) { return r < 4 && ((scmMirWrittenChannels(pInst) >> r) & 1); }

bool isScalar(const MIR_SRC_REG& src) { return (src.chanSel & SCM_SRC_NO_REPLICATION) != 0; }

// The node of source s of X for repeat r under the combined-group filters, or SCM_NONE.
uint32_t combinedSourceNode(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pX, uint32_t s, uint32_t r, uint32_t kind) {
    const MIR_SRC_REG& src = pX->src[s];
    if (!scmMirReadsSource(pX, s) || src.regKind != kind || !((scmMirSourceReadMask(pX, s) >> r) & 1)) {
        return SCM_NONE;
    }
    const uint32_t reg = isScalar(src) || sourcesUnrotated(pX) ? src.regNo : scmRegChannelOf(src.regNo, r);
    return readNode(pInfo, reg, pX);
}

// n interferes with the sources of X for every repeat from `from` on.
void interfereWithLaterSources(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring, MIR_INST_EXC* pX,
                               uint32_t n, uint32_t kind, uint32_t from) {
    for (uint32_t r = from; r <= pX->repeatNo && r < 4; ++r) {
        if (!repeatRuns(pX, r)) {
            continue;
        }
        for (uint32_t s = 0; s < 3; ++s) {
            interfere(pColoring, n, combinedSourceNode(pInfo, pX, s, r, kind));
        }
    }
}

// ---- positions ----------------------------------------------------------------------------

// The instructions of a block in order, with a combined issue counted once.
template <typename F>
void forEachIssue(MIR_INST_EXC* pFirst, MIR_INST_EXC* pLast, F visit) {
    uint32_t position = 0;
    scmForEachInRange(pFirst, pLast, &MIR_INST_EXC::nextInst, [&](MIR_INST_EXC* pInst) {
        if (pInst != pFirst && !comboLinked(pInst->prevInst)) {
            ++position;
        }
        visit(pInst, position);
    });
}

uint32_t issuesAfter(MIR_INST_EXC* pInst, const BASIC_BLOCK& block) {
    if (pInst == block.lastMir) {
        return 0;
    }
    uint32_t last = 0;
    forEachIssue(pInst, block.lastMir, [&](MIR_INST_EXC*, uint32_t position) { last = position; });
    return last;
}

uint32_t issueCount(const BASIC_BLOCK& block) {
    return block.firstMir != nullptr ? issuesAfter(block.firstMir, block) + 1 : 0;
}

// Whether a comes before b in their block.
bool comesBefore(const MIR_INST_EXC* pA, const MIR_INST_EXC* pB) {
    for (const MIR_INST_EXC* p = pA->nextInst; p != nullptr; p = p->nextInst) {
        if (p == pB) {
            return true;
        }
        if (p->blockNo != pA->blockNo) {
            return false;
        }
    }
    return false;
}

// Calls visit(user) for every instruction that reads a lane the instruction defines.
template <typename F>
void forEachLaneUser(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pDefInst, F visit) {
    for (uint32_t r = 0; r <= pDefInst->repeatNo && r < 4; ++r) {
        const uint32_t d = scmFindDefForInst_exc(pInfo, scmRegChannelOf(pDefInst->dst.regNo, r), pDefInst, 1);
        if (d == SCM_NONE) {
            continue;
        }
        scmForEachUsage(usesOf(pInfo), defsOf(pInfo)->definitions[d].firstUse, &USAGE_EXC::nextUseOfDef,
                        [&](uint32_t u) {
                            MIR_INST_EXC* pUser = usesOf(pInfo)->usages[u].useInst;
                            if (scmIsRealMir(pUser)) {
                                visit(pUser);
                            }
                        });
    }
}

// Whether the reader counts for the block (of the defining routine); in the defining block
// only readers after the definition do.
bool readsInBlock(const MIR_INST_EXC* pUser, const MIR_INST_EXC* pDefInst, uint32_t block) {
    return pUser->routineNo == pDefInst->routineNo && pUser->blockNo == block &&
           (block != pDefInst->blockNo || comesBefore(pDefInst, pUser));
}

// The earliest instruction of the block that reads a lane the instruction defines.
MIR_INST_EXC* firstUseAmong(const std::vector<MIR_INST_EXC*>& users, MIR_INST_EXC* pDefInst, uint32_t block) {
    MIR_INST_EXC* pFirst = nullptr;
    for (MIR_INST_EXC* pUser : users) {
        if (readsInBlock(pUser, pDefInst, block) && (pFirst == nullptr || comesBefore(pUser, pFirst))) {
            pFirst = pUser;
        }
    }
    return pFirst;
}

// The readers of the lanes, in the order forEachLaneUser visits them: gathered once for a
// walk that asks block after block.
std::vector<MIR_INST_EXC*> laneUsers(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pDefInst) {
    std::vector<MIR_INST_EXC*> users;
    forEachLaneUser(pInfo, pDefInst, [&](MIR_INST_EXC* pUser) { users.push_back(pUser); });
    return users;
}

// Whether a reader of a lane the instruction defines counts for the block: the first one
// found answers, without ordering the readers or gathering them.
bool usedInBlock(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pDefInst, uint32_t block) {
    bool used = false;
    forEachLaneUser(pInfo, pDefInst,
                    [&](MIR_INST_EXC* pUser) { used = used || readsInBlock(pUser, pDefInst, block); });
    return used;
}

// The nodes of the destinations written in the code ranges long-latency results are kept
// across. A block's loads keep their results over mostly the same instructions, and every
// range asks again for each destination's node; the builder finds each one once (neither
// the webs nor their nodes change while interferences are added). Kept by the
// instruction's pool index together with the instruction, so that an index another
// instruction holds is found again rather than answered wrongly.
class WrittenNodes {
public:
    uint32_t of(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst) {
        const uint32_t index = pInst->poolIndex;
        if (index >= kIndexed) {
            return madeNode(pInfo, pInst->dst.regNo, pInst);
        }
        if (index >= entries_.size()) {
            entries_.resize(index + 1);
        }
        Entry& entry = entries_[index];
        if (entry.inst != pInst) {
            entry = {pInst, madeNode(pInfo, pInst->dst.regNo, pInst)};
        }
        return entry.node;
    }

private:
    // Pool indices from here on are asked every time.
    static constexpr uint32_t kIndexed = 1u << 20;

    struct Entry {
        const MIR_INST_EXC* inst = nullptr;
        uint32_t node = SCM_NONE;
    };
    std::vector<Entry> entries_;
};

// scmAddInterferenceForCodeRange_exc, the nodes found through the builder's memo when there
// is one.
void rangeInterference(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring, MIR_INST_EXC* pFirst,
                       MIR_INST_EXC* pLast, MIR_INST_EXC* pDefInst, uint32_t defIndex, WrittenNodes* pWritten) {
    const uint32_t n = nodeOfDef(pInfo, defIndex);
    scmForEachInRange(pFirst, pLast, &MIR_INST_EXC::nextInst, [&](MIR_INST_EXC* pInst) {
        if (scmWritesDestination(pInst) && pInst->dst.regKind == pDefInst->dst.regKind) {
            interfere(pColoring, n,
                      pWritten != nullptr ? pWritten->of(pInfo, pInst) : madeNode(pInfo, pInst->dst.regNo, pInst));
        }
    });
}

// scmPropagateUncheckWaw_exc over the readers gathered at its start: adding interferences
// edits neither the definitions nor their usages.
void propagateUncheckWaw(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring, uint32_t routine, uint32_t block,
                         MIR_INST_EXC* pDefInst, uint32_t defIndex, const std::vector<MIR_INST_EXC*>& users,
                         WrittenNodes* pWritten) {
    ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, routine);
    BASIC_BLOCK* pBlock = scmBlockAt(pRoutine, block);
    if (pBlock == nullptr) {
        return;
    }
    pBlock->visited = 1;
    for (uint32_t successor : {pBlock->succ[0], pBlock->succ[1]}) {
        BASIC_BLOCK* pNext = scmBlockAt(pRoutine, successor);
        if (pNext == nullptr || pNext->visited || pNext->firstMir == nullptr) {
            continue;
        }
        MIR_INST_EXC* pUse = firstUseAmong(users, pDefInst, successor);
        if (pUse != nullptr) {
            if (pUse != pNext->firstMir) {
                rangeInterference(pInfo, pColoring, pNext->firstMir, pUse->prevInst, pDefInst, defIndex, pWritten);
            }
            pNext->visited = 1;
        } else {
            rangeInterference(pInfo, pColoring, pNext->firstMir, pNext->lastMir, pDefInst, defIndex, pWritten);
            propagateUncheckWaw(pInfo, pColoring, routine, successor, pDefInst, defIndex, users, pWritten);
        }
    }
}

// ---- the builder --------------------------------------------------------------------------

class InterferenceBuilder {
public:
    InterferenceBuilder(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring)
        : info_(pInfo), coloring_(pColoring), rowWords_(scmColoringRowWords(pColoring)),
          defWords_(scmFlowWords(defsOf(pInfo)->count)), kind_(classKind(pInfo)),
          crf_(pInfo->programInfo->activeClass == SCM_CLASS_GENERAL), readers_(pInfo) {}

    ~InterferenceBuilder() {
        for (uint32_t* p : {live_, saved_, liveDefs_}) {
            scmFreeCompilerMemory_exc(info_->compilerInfo, p);
        }
    }

    int run() {
        clearMatrix();
        SCM_COMPILERINFO_EXC* pCompiler = info_->compilerInfo;
        live_ = scmAllocateZeroedWords(pCompiler, rowWords_ != 0 ? rowWords_ : 1);
        saved_ = live_ != nullptr ? scmAllocateZeroedWords(pCompiler, rowWords_ != 0 ? rowWords_ : 1) : nullptr;
        liveDefs_ = saved_ != nullptr ? scmAllocateZeroedWords(pCompiler, defWords_ != 0 ? defWords_ : 1) : nullptr;
        if (liveDefs_ == nullptr) {
            return SCM_STATUS_OUT_OF_MEMORY;
        }
        for (uint32_t r = 0; r < info_->routineCount; ++r) {
            ROUTINE_EXC* pRoutine = scmRoutineAt(info_, r);
            ROUTINE_FLOW_EXC* pFlow = pRoutine != nullptr ? pRoutine->flowInfo : nullptr;
            for (uint32_t k = 0; pFlow != nullptr && k < pFlow->count; ++k) {
                block(pRoutine, pFlow->records[k]);
            }
        }
        if (crf_) {
            fixedRegisters();
            if (info_->programInfo->groupCount != 0) {
                longLatencyResults();
            }
        }
        return SCM_STATUS_SUCCESS;
    }

private:
    void clearMatrix() {
        std::memset(coloring_->interference, 0, static_cast<size_t>(coloring_->capacity) * rowWords_ * sizeof(uint32_t));
        for (uint32_t n = 0; n < coloring_->capacity; ++n) {
            coloring_->nodes[n].degree = 0;
        }
    }

    bool isNode(uint32_t n) const { return n < coloring_->nodeCount; }

    void block(ROUTINE_EXC* pRoutine, const BLOCKFLOW_EXC& record) {
        BASIC_BLOCK* pBlock = scmBlockAt(pRoutine, static_cast<uint32_t>(record.blockIndex));
        if (pBlock == nullptr) {
            return;
        }
        std::memcpy(liveDefs_, record.vecC, defWords_ * sizeof(uint32_t));
        std::memset(live_, 0, rowWords_ * sizeof(uint32_t));
        scmForEachFlowBit(liveDefs_, defsOf(info_)->count, [&](uint32_t d) {
            const uint32_t n = nodeOfDef(info_, d);
            if (isNode(n)) {
                scmSetFlowBit(live_, n);
            }
        });
        std::memcpy(saved_, live_, rowWords_ * sizeof(uint32_t));
        scmForEachInRange(pBlock->lastMir, pBlock->firstMir, &MIR_INST_EXC::prevInst,
                          [&](MIR_INST_EXC* pInst) { instruction(*pBlock, pInst); });
    }

    void instruction(const BASIC_BLOCK& block, MIR_INST_EXC* pInst) {
        if (scmWritesDestination(pInst)) {
            const uint32_t kind = pInst->dst.regKind;
            if (kind == kind_) {
                classDestination(pInst);
            } else if (crf_ && kind == SCM_KIND_XSHARP_INDEXED) {
                arrayDestination(pInst);
            } else if (crf_ && kind == SCM_KIND_REG_INDEXED) {
                outputDestination(block, pInst);
            }
        }
        scmUpdateWorkingLiveVarFlow_exc(info_, pInst, live_, liveDefs_, readers_);
    }

    void withLive(MIR_INST_EXC* pInst, uint32_t n) {
        if (crf_) {
            scmAddCRFInterferences_exc(coloring_->nodes, coloring_->interference, live_, rowWords_, n);
            return;
        }
        const bool p7 = pInst->dst.regNo == SCM_PRED_LIVE_LANES;
        scmForEachFlowBit(live_, coloring_->nodeCount, [&](uint32_t m) {
            if (!p7 && coloring_->nodes[m].nodeReg != SCM_PRED_LIVE_LANES) {
                interfere(coloring_, n, m);
            }
        });
    }

    void classDestination(MIR_INST_EXC* pInst) {
        // Every lane written: a masked load writes the lanes of its mask, which reach beyond
        // its repeat count when the mask has a gap (xz).
        const uint32_t written = scmMirWrittenChannels(pInst);
        for (uint32_t r = 0; r < 4; ++r) {
            if (!((written >> r) & 1)) {
                continue;
            }
            const uint32_t n = madeNode(info_, scmRegChannelOf(pInst->dst.regNo, r), pInst);
            if (!isNode(n)) {
                continue;
            }
            scmAddReplicationInterferences_exc(info_, coloring_, pInst, n, r);
            scmAddCombinedInterferences_exc(info_, coloring_, pInst, n, kind_, r);
            withLive(pInst, n);
        }
    }

    void arrayDestination(MIR_INST_EXC* pInst) {
        const uint32_t n = madeNode(info_, scmXSharpBaseReg(info_, pInst->dst.indexReg), pInst);
        if (!isNode(n)) {
            return;
        }
        if (pInst->dst.secondaryKind != SCM_KIND_ABSOLUTE_BASE) {
            scmAddIndexReplicationInterferences_exc(info_, coloring_, pInst, n);
        }
        withLive(pInst, n);
    }

    // A ranged hull-shader patch write ties its registers to what the phase's run of
    // instructions writes; any other indexed output write ties the outputs to the live set.
    void outputDestination(const BASIC_BLOCK& block, MIR_INST_EXC* pInst) {
        if (scmIsHsInstanceOutput(info_, pInst)) {
            addPhaseRunWrites(block);
            scmForEachIndexedOutputReg(info_, pInst, [&](uint32_t reg) {
                const uint32_t n = madeNode(info_, reg, pInst);
                scmForEachFlowBit(saved_, coloring_->nodeCount, [&](uint32_t m) { interfere(coloring_, n, m); });
            });
            return;
        }
        scmForEachIndexedOutputReg(info_, pInst, [&](uint32_t reg) {
            const uint32_t n = madeNode(info_, reg, pInst);
            if (isNode(n)) {
                scmAddIndexReplicationInterferences_exc(info_, coloring_, pInst, n);
                withLive(pInst, n);
            }
        });
    }

    // The general-register lanes written by the phase's run of the block: from the loop's
    // branch target to the closing branch, or from the ENUM on in instance mode.
    void addPhaseRunWrites(const BASIC_BLOCK& block) {
        MIR_INST_EXC* pFirst = nullptr;
        MIR_INST_EXC* pEnd = nullptr;
        if (block.lastMir->branchTarget != nullptr) {
            pFirst = block.lastMir->branchTarget;
            pEnd = block.lastMir;
        } else if (scmHsFoldingMode(info_) != 0) {
            for (MIR_INST_EXC* p = block.firstMir; p != nullptr && pFirst == nullptr; p = p == block.lastMir ? nullptr : p->nextInst) {
                pFirst = p->opcodeWord == EU_ENUM ? p : nullptr;
            }
            pEnd = block.lastMir->nextInst;
        }
        for (MIR_INST_EXC* p = pFirst; p != nullptr && p != pEnd; p = p->nextInst) {
            if (!scmWritesDestination(p) || p->dst.regKind != SCM_KIND_GENERAL) {
                continue;
            }
            for (uint32_t r = 0; r <= p->repeatNo && r < 4; ++r) {
                const uint32_t n = writesLane(p, r) ? madeNode(info_, scmRegChannelOf(p->dst.regNo, r), p) : SCM_NONE;
                if (isNode(n)) {
                    scmSetFlowBit(saved_, n);
                }
            }
        }
    }

    // Indexed inputs interfere among themselves, and fixed I/O registers with every
    // register above the inputs: each such definition's node with the nodes of the later
    // definitions of its kind. Walking the definitions backwards, the later nodes of each
    // kind are a running set, and a node takes its edges to a set a word at a time. Adding
    // an edge changes no definition's node, and the graph and the degrees are the same
    // whatever order the edges go in; a definition without a node adds no edge.
    void fixedRegisters() {
        const DEFINITIONS_LIST_EXC* pDefs = defsOf(info_);
        auto isInput = [](uint32_t reg) { return reg >= SCM_REG_INPUT_SLOT_BASE && reg <= SCM_REG_INPUT_SLOT_LAST; };
        // One piece: the later inputs' nodes, then the later nodes above the inputs.
        std::vector<uint32_t> later(2 * static_cast<size_t>(rowWords_));
        uint32_t* const pLaterInputs = later.data();
        uint32_t* const pLaterAbove = pLaterInputs + rowWords_;
        for (uint32_t i = pDefs->count; i-- > 0;) {
            const DEFINITION_EXC& def = pDefs->definitions[i];
            const bool input = isInput(def.defReg);
            uint32_t* const pLater = input                                  ? pLaterInputs
                                     : def.defReg > SCM_REG_INPUT_SLOT_LAST ? pLaterAbove
                                                                            : nullptr;
            const uint32_t n = pLater != nullptr ? nodeOfDef(info_, i) : SCM_NONE;
            if (!isNode(n)) {
                continue;
            }
            if (input || (def.defFlags & SCM_DEF_IO)) {
                scmAddCRFInterferences_exc(coloring_->nodes, coloring_->interference, pLater, rowWords_, n);
            }
            scmSetFlowBit(pLater, n);
        }
    }

    void longLatencyResults() {
        const DEFINITIONS_LIST_EXC* pDefs = defsOf(info_);
        WrittenNodes written;
        for (uint32_t d = 0; d < pDefs->count; ++d) {
            MIR_INST_EXC* pDefInst = pDefs->definitions[d].defInst;
            if (!scmIsRealMir(pDefInst) || !scmIsLongLatencyProducer(pDefInst) ||
                scmDefUsedInBlock_exc(info_, pDefInst, pDefInst->blockNo)) {
                continue;
            }
            reserveUntilFirstUse(d, pDefInst, &written);
            checkWindow(d, pDefInst);
        }
    }

    // The result's register stays reserved from the load to its first use, across blocks.
    void reserveUntilFirstUse(uint32_t d, MIR_INST_EXC* pDefInst, WrittenNodes* pWritten) {
        ROUTINE_EXC* pRoutine = scmRoutineAt(info_, pDefInst->routineNo);
        const BASIC_BLOCK* pBlock = scmBlockAt(pRoutine, pDefInst->blockNo);
        if (pBlock == nullptr) {
            return;
        }
        if (pDefInst != pBlock->lastMir) {
            rangeInterference(info_, coloring_, pDefInst->nextInst, pBlock->lastMir, pDefInst, d, pWritten);
        }
        for (uint32_t b = 0; b < pRoutine->blockSlots && pRoutine->blocks[b].valid; ++b) {
            pRoutine->blocks[b].visited = 0;
        }
        propagateUncheckWaw(info_, coloring_, pDefInst->routineNo, pDefInst->blockNo, pDefInst, d,
                            laneUsers(info_, pDefInst), pWritten);
    }

    void markUses(uint32_t d) {
        scmForEachUsage(usesOf(info_), defsOf(info_)->definitions[d].firstUse, &USAGE_EXC::nextUseOfDef,
                        [&](uint32_t u) {
                            MIR_INST_EXC* pUser = usesOf(info_)->usages[u].useInst;
                            if (scmIsRealMir(pUser) && !isEmit(pUser)) {
                                scmSetMirFlag(pUser, SCM_MIRF_DEPENDENCY_CHECK, true);
                            }
                        });
    }

    // A reader far from the load waits through a dependency check; a near one keeps the
    // results of the long-latency loads issued meanwhile out of the load's register.
    void checkWindow(uint32_t d, MIR_INST_EXC* pDefInst) {
        const uint32_t firstUse = defsOf(info_)->definitions[d].firstUse;
        if (firstUse >= usesOf(info_)->count || !scmIsRealMir(usesOf(info_)->usages[firstUse].useInst)) {
            return;
        }
        MIR_INST_EXC* pUse = usesOf(info_)->usages[firstUse].useInst;
        ROUTINE_EXC* pRoutine = scmRoutineAt(info_, pUse->routineNo);
        const BASIC_BLOCK* pBlock = scmBlockAt(pRoutine, pUse->blockNo);
        if (pBlock == nullptr || pUse->routineNo != pDefInst->routineNo || pUse->blockNo != pDefInst->blockNo ||
            comesBefore(pUse, pDefInst) || pUse == pDefInst) {
            markUses(d);
            return;
        }
        const uint32_t after = issuesAfter(pUse, *pBlock);
        uint32_t window = 0;
        if (after < kCheckWindow && pBlock->succ[0] != SCM_BLOCK_EXIT) {
            window = kCheckWindow - after;
            for (uint32_t successor : pBlock->succ) {
                const BASIC_BLOCK* pNext = scmBlockAt(pRoutine, successor);
                if (pNext != nullptr && pNext->firstMir != nullptr && pNext->succ[0] != SCM_BLOCK_EXIT &&
                    issueCount(*pNext) < window) {
                    markUses(d);
                    return;
                }
            }
        }
        const uint32_t n = nodeOfDef(info_, d);
        interfereWithLoads(n, pUse->nextInst, pBlock->lastMir, after < kCheckWindow ? after : kCheckWindow, pUse == pBlock->lastMir);
        if (window == 0) {
            return;
        }
        for (uint32_t successor : pBlock->succ) {
            const BASIC_BLOCK* pNext = scmBlockAt(pRoutine, successor);
            if (pNext != nullptr && pNext->firstMir != nullptr) {
                interfereWithLoads(n, pNext->firstMir, pNext->lastMir, window, false);
            }
        }
    }

    // n interferes with the results of the long-latency loads among the first issues.
    void interfereWithLoads(uint32_t n, MIR_INST_EXC* pFirst, MIR_INST_EXC* pLast, uint32_t issues, bool empty) {
        if (empty || issues == 0) {
            return;
        }
        forEachIssue(pFirst, pLast, [&](MIR_INST_EXC* pInst, uint32_t position) {
            if (position < issues && scmIsLongLatencyProducer(pInst)) {
                interfere(coloring_, n, madeNode(info_, pInst->dst.regNo, pInst));
            }
        });
    }

    SCM_SHADER_INFO_EXC* info_;
    COLORING_INFO_EXC* coloring_;
    uint32_t rowWords_;
    uint32_t defWords_;
    uint32_t kind_;
    bool crf_;
    // The walk adds edges and moves the working vectors; it changes no definition or usage.
    const ReaderUsages readers_;
    uint32_t* live_ = nullptr;
    uint32_t* saved_ = nullptr;
    uint32_t* liveDefs_ = nullptr;
};

}  // namespace

// ---- the interference graph ---------------------------------------------------------------

int scmSetRegisterInterferences_exc(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring) {
    return InterferenceBuilder(pInfo, pColoring).run();
}

void scmAddReplicationInterferences_exc(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring,
                                        MIR_INST_EXC* pInst, uint32_t n, uint32_t lane) {
    if (repeatsReadAtOnce(pInst)) {
        return;
    }
    for (uint32_t r = lane + 1; r <= pInst->repeatNo && r < 4; ++r) {
        if (!repeatRuns(pInst, r)) {
            continue;
        }
        for (uint32_t s = 0; s < 3; ++s) {
            const MIR_SRC_REG& src = pInst->src[s];
            if (scmMirReadsSource(pInst, s) && src.regKind <= SCM_KIND_FIXED_4) {
                const uint32_t reg = isScalar(src) ? src.regNo : scmRegChannelOf(src.regNo, r);
                interfere(pColoring, n, readNode(pInfo, reg, pInst));
            }
        }
    }
}

void scmAddIndexReplicationInterferences_exc(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring,
                                             MIR_INST_EXC* pInst, uint32_t n) {
    if (repeatsReadAtOnce(pInst)) {
        return;
    }
    scmAddReplicationInterferences_exc(pInfo, pColoring, pInst, n, 0);
    interfere(pColoring, n, madeNode(pInfo, pInst->dst.regNo, pInst));
}

void scmAddCombinedInterferences_exc(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring, MIR_INST_EXC* pInst,
                                     uint32_t n, uint32_t kind, uint32_t lane) {
    const bool target17 = pInfo->compilerInfo->targetId == 17;
    MIR_INST_EXC* pPrev = pInst->prevInst;
    // An interpolation ending its combo: the combo before it reads on for later repeats.
    if (!target17 && isInterpolation(pInst) && comboEnds(pInst) && comboEnds(pPrev) && !isCld(pPrev)) {
        for (MIR_INST_EXC* p = pPrev; p != nullptr; p = comboLinked(p->prevInst) ? p->prevInst : nullptr) {
            interfereWithLaterSources(pInfo, pColoring, p, n, kind, lane + 1);
        }
    }
    if (!groupLinked(pInst) && !groupLinked(pPrev)) {
        return;
    }
    MIR_INST_EXC* pStart = pInst;
    while (comboLinked(pStart->prevInst)) {
        pStart = pStart->prevInst;
    }
    MIR_INST_EXC* pEnd = pInst;
    while (comboLinked(pEnd) && pEnd->nextInst != nullptr) {
        pEnd = pEnd->nextInst;
    }
    MIR_INST_EXC* pGroupFirst = pInst;
    while (groupLinked(pGroupFirst->prevInst)) {
        pGroupFirst = pGroupFirst->prevInst;
    }
    MIR_INST_EXC* pFrom = pStart;
    if (pGroupFirst != pStart && !target17) {
        bool forwarded = false;
        scmForEachInRange(pStart, pEnd, &MIR_INST_EXC::nextInst, [&](MIR_INST_EXC* pX) {
            for (const MIR_SRC_REG& src : pX->src) {
                forwarded = forwarded || src.regKind == SCM_KIND_OPB || src.regKind == SCM_KIND_FIXED_5;
            }
        });
        if (!forwarded) {
            pFrom = nullptr;
        } else {
            pFrom = pGroupFirst;
        }
    }
    if (pFrom != nullptr) {
        scmForEachInRange(pFrom, pEnd, &MIR_INST_EXC::nextInst, [&](MIR_INST_EXC* pX) {
            interfereWithLaterSources(pInfo, pColoring, pX, n, kind, lane + 1);
            const uint32_t written = scmMirWrittenChannels(pX);
            for (uint32_t r = lane + 1; r <= pX->repeatNo && r < 4; ++r) {
                if (repeatRuns(pX, r) && scmWritesDestination(pX) && pX->dst.regKind == kind && ((written >> r) & 1)) {
                    interfere(pColoring, n, madeNode(pInfo, scmRegChannelOf(pX->dst.regNo, r), pX));
                }
            }
        });
    }
    // An interpolation ending the combo after this one: what its partners write must not
    // land where this combo still reads.
    MIR_INST_EXC* pNext = pEnd->nextInst;
    if (target17 || !comboEnds(pEnd) || isCld(pEnd) || pNext == nullptr || !isInterpolation(pNext) ||
        !comboEnds(pNext)) {
        return;
    }
    for (MIR_INST_EXC* pX = pNext->nextInst; pX != nullptr; pX = comboLinked(pX) ? pX->nextInst : nullptr) {
        for (uint32_t m = 0; m <= pX->repeatNo && m < 4; ++m) {
            const uint32_t written = writesLane(pX, m) ? madeNode(pInfo, scmRegChannelOf(pX->dst.regNo, m), pX) : SCM_NONE;
            if (written < pColoring->nodeCount) {
                interfereWithLaterSources(pInfo, pColoring, pEnd, written, kind, m + 1);
            }
        }
    }
}

void scmAddInterferenceForCodeRange_exc(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring,
                                        MIR_INST_EXC* pFirst, MIR_INST_EXC* pLast, MIR_INST_EXC* pDefInst,
                                        uint32_t defIndex) {
    rangeInterference(pInfo, pColoring, pFirst, pLast, pDefInst, defIndex, nullptr);
}

int scmDefUsedInBlock_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pDefInst, uint32_t block) {
    return usedInBlock(pInfo, pDefInst, block) ? 1 : 0;
}

void scmPropagateUncheckWaw_exc(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring, uint32_t routine,
                                uint32_t block, MIR_INST_EXC* pDefInst, uint32_t defIndex) {
    propagateUncheckWaw(pInfo, pColoring, routine, block, pDefInst, defIndex, laneUsers(pInfo, pDefInst), nullptr);
}

// ---- CRF allocation -----------------------------------------------------------------------

namespace {

constexpr uint32_t kThreadsPerGroup = 32;
constexpr uint32_t kComputeRegisterPool = 1536;

// Four registers for every group of the first 32 slots with a used lane.
void countUsedIoRegisters(INPUT_MAPPING_EXC* pMap) {
    uint32_t count = 0;
    for (uint32_t slot = 0; slot < SCM_OUTPUT_SLOTS; ++slot) {
        count += scmIoSlotHas(pMap, slot, SCM_IO_USED) ? 4 : 0;
    }
    pMap->locationCount = count;
    pMap->locationCountAligned = (count + 3) & ~3u;
}

// In the compaction mode the low registers are the hardware's own.
void fixCompactedRegisters(SCM_SHADER_INFO_EXC* pInfo) {
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, r);
        for (uint32_t b = SCM_BLOCK_FIRST_REAL; pRoutine != nullptr && b < pRoutine->blockCount + 2; ++b) {
            const BASIC_BLOCK* pBlock = scmBlockAt(pRoutine, b);
            if (pBlock == nullptr || pBlock->removed || pBlock->firstMir == nullptr) {
                continue;
            }
            scmForEachInRange(pBlock->firstMir, pBlock->lastMir, &MIR_INST_EXC::nextInst, [](MIR_INST_EXC* pInst) {
                if (scmWritesDestination(pInst) && pInst->dst.regKind == SCM_KIND_GENERAL &&
                    pInst->dst.regNo < SCM_CRF_REGISTERS) {
                    pInst->dst.regKind = SCM_KIND_HARDWARE;
                }
                for (uint32_t s = 0; s < 3; ++s) {
                    MIR_SRC_REG& src = pInst->src[s];
                    if (scmMirReadsSource(pInst, s) && src.regKind == SCM_KIND_GENERAL && src.regNo < SCM_CRF_REGISTERS) {
                        src.regKind = SCM_KIND_HARDWARE;
                    }
                }
            });
        }
    }
}

// The definition of the web that stands for it: the largest group, the first on a tie.
uint32_t representativeDef(SCM_SHADER_INFO_EXC* pInfo, const WEB_EXC& web) {
    const DEFINITIONS_LIST_EXC* pDefs = defsOf(pInfo);
    uint32_t best = web.firstDef;
    scmForEachDefOfWeb(pDefs, web.firstDef, [&](uint32_t d) {
        if (scmDefGroupSize(pDefs->definitions[d].defFlags) > scmDefGroupSize(pDefs->definitions[best].defFlags)) {
            best = d;
        }
    });
    return best;
}

void fillNode(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring, uint32_t n) {
    const DEFINITIONS_LIST_EXC* pDefs = defsOf(pInfo);
    WEB_EXC& web = websOf(pInfo)->webs[n];
    web.webNode = n;
    ADJACENCY_INFO_EXC& node = pColoring->nodes[n];
    node = {};
    node.nodeWeb = n;
    node.nodeReg = pDefs->definitions[web.firstDef].defReg;
    node.colour = -1;
    scmForEachDefOfWeb(pDefs, web.firstDef, [&](uint32_t d) {
        const MIR_INST_EXC* pInst = pDefs->definitions[d].defInst;
        if (scmIsRealMir(pInst) && scmMirFlag(pInst, SCM_MIRF_FIRST_INPUT_LOAD)) {
            node.nodeState |= SCM_NODE_PINNED_GROUP;
        }
    });
    const DEFINITION_EXC& model = pDefs->definitions[representativeDef(pInfo, web)];
    node.defFlags = model.defFlags;
    node.groupKey = model.groupKey;
    node.defFlagByte = model.flags;
    node.nodeDefWord = static_cast<int32_t>(model.reserved2);
}

int fillNodes(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring) {
    const WEBS_LIST_EXC* pWebs = websOf(pInfo);
    pColoring->nodeCount = pWebs->count;
    pColoring->groupWebCount = pWebs->groupWebCount;
    pColoring->fixedWebCount = pWebs->fixedWebCount;
    pColoring->arrayWebCount = pWebs->arrayWebCount;
    const int status = scmAllocateNodesSpace_exc(pInfo, pColoring);
    if (status != SCM_STATUS_SUCCESS) {
        return status;
    }
    for (uint32_t n = 0; n < pColoring->nodeCount; ++n) {
        fillNode(pInfo, pColoring, n);
    }
    return SCM_STATUS_SUCCESS;
}

// Every web that was not spilled takes its node's colour; the shader's register count
// covers the highest register taken.
void assignRegisters(SCM_SHADER_INFO_EXC* pInfo, const COLORING_INFO_EXC* pColoring) {
    const uint32_t base = pInfo->labelBase == kCompactionMode ? 4 * pInfo->programInfo->compactedQuads : 0;
    for (uint32_t n = 0; n < pColoring->nodeCount; ++n) {
        const ADJACENCY_INFO_EXC& node = pColoring->nodes[n];
        if ((node.nodeState & SCM_NODE_SPILLED) || node.colour < 0) {
            continue;
        }
        const bool input = (node.defFlags & SCM_DEF_IO) && node.nodeReg >= SCM_REG_INPUT_SLOT_BASE &&
                           node.nodeReg <= SCM_REG_INPUT_SLOT_LAST;
        const uint32_t colour = static_cast<uint32_t>(node.colour) + (input ? 0 : base);
        websOf(pInfo)->webs[node.nodeWeb].webColour = colour;
        const uint32_t highest =
            (node.defFlags & SCM_DEF_ARRAY) ? colour + 4 * scmDefGroupSize(node.defFlags) - 1 : colour;
        if (highest + 1 > pInfo->crfRegCount) {
            pInfo->crfRegCount = highest + 1;
        }
    }
}

// Data flow, static I/O places, nodes, graph, costs and colours; the node space stays for
// the caller to free.
int colourCrfWebs(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring) {
    scmSetRegisterAllocType_exc(pInfo, SCM_CLASS_GENERAL);
    int status = scmDoCrfDataFlowAnalysis_exc(pInfo);
    if (status < 0) {
        return status;
    }
    scmStaticInputMapping_exc(pInfo);
    if (pInfo->outputMapFlags & SCM_OUTPUT_MAP_OUTPUTS) {
        scmStaticOutputMapping_exc(pInfo, 0);
    }
    if (pInfo->outputMapFlags & SCM_OUTPUT_MAP_PATCH) {
        scmStaticOutputMapping_exc(pInfo, 1);
    }
    if (defsOf(pInfo)->count == 0) {
        return status;
    }
    status = fillNodes(pInfo, pColoring);
    if (status == SCM_STATUS_SUCCESS) {
        status = scmSetRegisterInterferences_exc(pInfo, pColoring);
    }
    if (status != SCM_STATUS_SUCCESS) {
        return status;
    }
    for (uint32_t n = 0; n < pColoring->nodeCount; ++n) {
        pColoring->nodes[n].spillCost = 0;
    }
    scmComputeSpillCosts_exc(pInfo, pColoring);
    status = scmCrfRegisterColoring_exc(pInfo, pColoring, SCM_CRF_COLOURS);
    if (status == SCM_STATUS_OUT_OF_MEMORY) {
        return status;
    }
    assignRegisters(pInfo, pColoring);
    const uint32_t budget = scmCrfRegisterBudget_exc(pInfo);
    if (pInfo->crfRegCount > budget || status != SCM_STATUS_SUCCESS) {
        status = scmNewCrfRegisterSpill_exc(pInfo, pColoring, budget - 4);
        pInfo->crfRegCount = budget;
    }
    return status;
}

// ---- predicate allocation ----

// Hardware number of predicate colour c: p1 to p6, then p8 upward (p7 is fixed); the
// reduced set moves the numbers above p5 up by four.
uint32_t predicateNumber(const SCM_SHADER_INFO_EXC* pInfo, const ADJACENCY_INFO_EXC& node) {
    if (node.nodeReg >= SCM_PRED_FIXED_FIRST && node.nodeReg <= SCM_PRED_FIXED_LAST) {
        return static_cast<uint32_t>(node.colour);
    }
    if (node.nodeReg == SCM_PRED_LIVE_LANES) {
        return kLiveLanesPredicate;
    }
    const uint32_t c = static_cast<uint32_t>(node.colour);
    const uint32_t number = c < 6 ? c + 1 : c + 2;
    return number > 5 && (pInfo->outputFlags2 & SCM_OUTPUT2_REDUCED_PREDICATES) ? number + 4 : number;
}

uint32_t predicateColours(const SCM_SHADER_INFO_EXC* pInfo) {
    const uint32_t K = (pInfo->outputFlags2 & SCM_OUTPUT2_REDUCED_PREDICATES) ? 10 : 14;
    return (pInfo->programInfo->progFlags & SCM_PROG_SETS_CONDITION_CODES) ? K - 4 : K;
}

// Nodes as the CRF allocator makes them; the condition predicates keep their fixed numbers.
int fillPredicateNodes(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring) {
    const int status = fillNodes(pInfo, pColoring);
    for (uint32_t n = 0; status == SCM_STATUS_SUCCESS && n < pColoring->nodeCount; ++n) {
        ADJACENCY_INFO_EXC& node = pColoring->nodes[n];
        node.spillCost = 0;
        if (node.nodeReg >= SCM_PRED_FIXED_FIRST && node.nodeReg <= SCM_PRED_FIXED_LAST) {
            node.colour = static_cast<int32_t>(kFirstConditionPredicate + (node.nodeReg - SCM_PRED_FIXED_FIRST) / 4);
        }
    }
    return status;
}

void numberPredicates(SCM_SHADER_INFO_EXC* pInfo, const COLORING_INFO_EXC* pColoring) {
    for (uint32_t n = 0; n < pColoring->nodeCount; ++n) {
        const uint32_t number = predicateNumber(pInfo, pColoring->nodes[n]);
        websOf(pInfo)->webs[pColoring->nodes[n].nodeWeb].webColour = number;
        pInfo->predRegHighest = number > pInfo->predRegHighest ? number : pInfo->predRegHighest;
    }
}

// One pass of the predicate allocation over webs built afresh: 0 when every web has a
// hardware number, 0x80000001 when webs were spilled, or a failure.
int colourPredicateWebs(SCM_SHADER_INFO_EXC* pInfo, COLORING_INFO_EXC* pColoring) {
    int status = fillPredicateNodes(pInfo, pColoring);
    if (status == SCM_STATUS_SUCCESS) {
        status = scmLiveVarAnalysis_exc(pInfo);
    }
    if (status == SCM_STATUS_SUCCESS) {
        status = scmSetRegisterInterferences_exc(pInfo, pColoring);
    }
    if (status != SCM_STATUS_SUCCESS) {
        return status;
    }
    scmComputeSpillCosts_exc(pInfo, pColoring);
    const uint32_t K = predicateColours(pInfo);
    pInfo->predRegLimit = K + 1;
    status = scmPredRegisterColoring_exc(pInfo, pColoring, K);
    if (status == SCM_STATUS_SUCCESS) {
        numberPredicates(pInfo, pColoring);
    }
    return status;
}

}  // namespace

uint32_t scmCrfRegisterBudget_exc(const SCM_SHADER_INFO_EXC* pInfo) {
    if (scmShaderType(pInfo->shaderVersion) != SCM_SHADER_COMPUTE) {
        return SCM_CRF_REGISTERS;
    }
    const uint64_t threads = static_cast<uint64_t>(pInfo->threadGroupSize[0]) * pInfo->threadGroupSize[1] *
                             pInfo->threadGroupSize[2];
    // A group of no threads is budgeted as one 32-thread group.
    const uint64_t groups = threads != 0 ? (threads + kThreadsPerGroup - 1) / kThreadsPerGroup : 1;
    const uint64_t budget = kComputeRegisterPool / groups;
    return budget > SCM_CRF_REGISTERS ? SCM_CRF_REGISTERS : static_cast<uint32_t>((budget + 3) & ~3ull);
}

int scmCrfRegisterAlloc_exc(SCM_SHADER_INFO_EXC* pInfo) {
    pInfo->spillSlotCount = 0;
    countUsedIoRegisters(&pInfo->outputMap);
    const uint32_t type = scmShaderType(pInfo->shaderVersion);
    if (type == SCM_SHADER_HULL || type == SCM_SHADER_DOMAIN) {
        countUsedIoRegisters(&pInfo->patchConstMap);
    }
    if (pInfo->labelBase == kCompactionMode && pInfo->routineCount != 0) {
        fixCompactedRegisters(pInfo);
    }
    COLORING_INFO_EXC coloring{};
    const int status = colourCrfWebs(pInfo, &coloring);
    scmFreeRoutineFlowSpace(pInfo);
    scmFreeNodesSpace_exc(pInfo, &coloring);
    return status;
}

int scmPredRegisterAlloc_exc(SCM_SHADER_INFO_EXC* pInfo) {
    scmSetRegisterAllocType_exc(pInfo, SCM_CLASS_PREDICATE);
    pInfo->spillSlotCount = SCM_CRF_FIRST_SPILL_SLOT;
    scmFreeWebsDefsUsesSpace(pInfo);
    scmFreeRoutineFlowSpace(pInfo);
    COLORING_INFO_EXC coloring{};
    int status = SCM_STATUS_SUCCESS;
    uint32_t passesLeft = 0;
    for (uint32_t pass = 0;; ++pass) {
        status = scmAllocateWebsSpace_exc(pInfo);
        if (status == SCM_STATUS_SUCCESS) {
            status = scmMakeWebs_exc(pInfo);
        }
        if (status < 0 || defsOf(pInfo)->count == 0) {
            break;
        }
        // Each pass spills at least one web, whose uses become short webs of their own:
        // far fewer passes than twice the first pass's webs ever run.
        passesLeft = pass == 0 ? 2 * websOf(pInfo)->count + kSpareSpillPasses : passesLeft - 1;
        if (passesLeft == 0) {
            status = SCM_STATUS_INVALID;
            break;
        }
        status = colourPredicateWebs(pInfo, &coloring);
        if (status != static_cast<int>(0x80000001u)) {
            break;
        }
        status = scmPredRegisterSpill_exc(pInfo, &coloring);
        scmFreeRoutineFlowSpace(pInfo);
        scmFreeNodesSpace_exc(pInfo, &coloring);
        coloring = {};
        scmFreeWebsDefsUsesSpace(pInfo);
        if (status != SCM_STATUS_SUCCESS) {
            break;
        }
    }
    scmFreeRoutineFlowSpace(pInfo);
    scmFreeNodesSpace_exc(pInfo, &coloring);
    return status;
}
