#include "compiler/backend/ips_sequencing_edges.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "compiler/backend/ips_dr_passes.h"
#include "compiler/backend/ips_reachability.h"
#include "compiler/backend/ips_scratch_array.h"
#include "compiler/backend/scm_scheduler_exc.h"
#include "compiler/driver/compile_records.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/dataflow_opcodes.h"
#include "compiler/ir/dataflow_records.h"
#include "compiler/ir/dataflow_solvers.h"
#include "compiler/ir/long_latency_definitions.h"
#include "compiler/ir/mir_records.h"

namespace {

uint32_t flowWords(uint32_t bits) { return (bits + 31) / 32; }

const USES_LIST_EXC* usesOf(const DAG_tag* pDag) { return pDag->shaderInfo->programInfo->activeUses; }
WEBS_LIST_EXC* websOf(const DAG_tag* pDag) { return pDag->shaderInfo->programInfo->activeWebs; }

bool holdsCheck(const DAG_NODE_EXC_tag& node) { return (node.drFlags & SCM_NODE_DR_HOLDS_CHECK) != 0; }

// The node holding the instruction when it lies in the routine's block and in a node of the
// DAG; SCM_NONE otherwise.
uint32_t nodeInBlock(const DAG_tag* pDag, uint32_t routine, uint32_t block, const MIR_INST_EXC* pInst) {
    if (!scmIsRealMir(pInst) || pInst->routineNo != routine || pInst->blockNo != block) {
        return SCM_NONE;
    }
    const uint32_t node = pInst->sched[SCM_SCHED_DAG_NODE_NO];
    const uint32_t slot = pInst->sched[SCM_SCHED_DAG_NODE_SLOT];
    if (node >= pDag->nodeCount || slot >= 4 || pDag->nodes[node].insts[slot] != pInst) {
        return SCM_NONE;
    }
    return node;
}

// Calls visit(usage, instruction, node) for every use of the web in the routine's block,
// in the order of the web's list of using instructions.
template <typename F>
void forEachUseInBlock(const DAG_tag* pDag, uint32_t routine, uint32_t block, uint32_t web, F visit) {
    const USES_LIST_EXC* pUses = usesOf(pDag);
    const WEBS_LIST_EXC* pWebs = websOf(pDag);
    if (pUses == nullptr || pWebs == nullptr || web >= pWebs->count) {
        return;
    }
    for (uint32_t u = pWebs->webs[web].firstDistinctUse; u < pUses->count; u = pUses->usages[u].nextDistinctUse) {
        MIR_INST_EXC* pInst = pUses->usages[u].useInst;
        const uint32_t node = nodeInBlock(pDag, routine, block, pInst);
        if (node != SCM_NONE) {
            visit(u, pInst, node);
        }
    }
}

bool ordered(const DAG_tag* pDag, uint32_t a, uint32_t b) {
    return scmDagNodeReaches(pDag, a, b) || scmDagNodeReaches(pDag, b, a);
}

// The sequencing edge from's last instruction -> to's first, as every sequencing edge is.
int insertSequencingEdge(DAG_tag* pDag, uint32_t from, uint32_t to, int* pDrChanged) {
    const uint32_t fromSlot = pDag->nodes[from].instCount != 0 ? pDag->nodes[from].instCount - 1u : 0u;
    const DAG_CONFLICT_EXC_tag conflict{from, fromSlot, to, 0, SCM_CONFLICT_SEQUENCING, 0, CONFLICT_REG_ORDER};
    EDGE_OPTION_CODE_tag option = EDGE_OPTION_NONE;
    return scmAddEdgeToDAGIPS_exc(pDag, from, to, &conflict, pDrChanged, 1, &option);
}

// ---- augmentation ------------------------------------------------------------------------------

// Sets the bit; true when it was clear (the item is met for the first time).
bool firstTime(uint32_t* pSet, uint32_t item) {
    if (scmFlowBit(pSet, item)) {
        return false;
    }
    scmSetFlowBit(pSet, item);
    return true;
}

// The words of the augmentation's bit sets held in its scratch object (a program of up to
// about two thousand definitions and webs); larger programs take them from the heap.
constexpr uint32_t kScratchWords = 256;

class Augmentation {
public:
    Augmentation(uint32_t routine, uint32_t block, DAG_tag* pDag)
        : routine_(routine), block_(block), dag_(pDag), program_(pDag->shaderInfo->programInfo),
          defs_(program_->activeDefs), webs_(program_->activeWebs) {}

    int run(const BLOCKFLOW_EXC& flow) {
        SCM_COMPILERINFO_EXC* pCompiler = dag_->shaderInfo->compilerInfo;
        const uint32_t words = flowWords(defs_->count);
        const uint32_t webWords = flowWords(webs_->count);
        // One scratch array for the dying definitions and the two sets of webs met.
        const IpsScratchArray<uint32_t, kScratchWords> scratch(pCompiler, words + 2 * webWords);
        scmFreeCompilerMemory_exc(pCompiler, dag_->liveInDefs);
        dag_->liveInDefs = scmAllocateZeroedWords(pCompiler, words);
        if (scratch.data() == nullptr || dag_->liveInDefs == nullptr) {
            return SCM_STATUS_OUT_OF_MEMORY;
        }
        uint32_t* pDying = scratch.data();
        uint32_t* pSeenA = pDying + words;
        uint32_t* pSeenB = pSeenA + webWords;
        bool toggle = false;
        for (uint32_t i = 0; i < words; ++i) {
            const uint32_t v1 = flow.vecA[i];
            const uint32_t v2 = flow.vecB[i];
            const uint32_t v3 = flow.vecC[i];
            const uint32_t liveIn = (v3 & ~v2) | (v1 & v2);
            pDying[i] = (liveIn | ~v3) & v2;
            // One walk for both: the live-in bits are among the others, and the two halves
            // touch disjoint state (the entry count, set A and liveInDefs; the grouped webs
            // and set B). liveInDefs keeps the first live-in definition of each web: every
            // definition of a web marks the same entry bit, and the live-in definitions of
            // a block whose sets span the whole program are many more than its webs.
            forEachDefinition(v3 | v2 | liveIn, i, [&](uint32_t d) {
                const uint32_t web = defs_->definitions[d].defWeb;
                if (((liveIn >> (d % 32)) & 1u) != 0 && firstTime(pSeenA, web)) {
                    ++program_->entryLiveWebs;
                    dag_->liveInDefs[i] |= 1u << (d % 32);
                }
                toggle = placeGroupedWeb(web, pSeenB) || toggle;
            });
        }
        if (toggle) {
            dag_->rescheduleToggle = dag_->rescheduleToggle != 0 ? 0 : 1;
        }
        std::memset(pSeenA, 0, webWords * sizeof(uint32_t));
        std::memset(pSeenB, 0, webWords * sizeof(uint32_t));
        for (uint32_t i = 0; i < words; ++i) {
            int status = SCM_STATUS_SUCCESS;
            forEachDefinition(pDying[i], i, [&](uint32_t d) {
                const uint32_t web = defs_->definitions[d].defWeb;
                if (status == SCM_STATUS_SUCCESS && (defs_->definitions[d].defFlags & SCM_DEF_ARRAY) == 0 &&
                    firstTime(pSeenA, web)) {
                    status = orderUsesBeforeLast(web);
                }
            });
            if (status != SCM_STATUS_SUCCESS) {
                return status;
            }
        }
        for (uint32_t i = 0; i < words; ++i) {
            forEachBit(flow.vecB[i] & ~(flow.vecA[i] & ~flow.vecC[i]), i, [&](uint32_t web) {
                if (firstTime(pSeenB, web)) {
                    markFirstDefinition(web);
                }
            });
        }
        return SCM_STATUS_SUCCESS;
    }

private:
    // Calls visit(definition) for every definition of the word's set bits that has a web, in
    // ascending order. The sets span the whole program and are walked for every block, so
    // only the set bits are visited.
    template <typename F>
    void forEachDefinition(uint32_t bits, uint32_t word, F visit) {
        for (; bits != 0; bits &= bits - 1) {
            const uint32_t d = 32 * word + static_cast<uint32_t>(std::countr_zero(bits));
            if (d < defs_->count && defs_->definitions[d].defWeb < webs_->count &&
                webs_->webs[defs_->definitions[d].defWeb].firstDef < defs_->count) {
                visit(d);
            }
        }
    }
    // Calls visit(web) for the web of every such definition.
    template <typename F>
    void forEachBit(uint32_t bits, uint32_t word, F visit) {
        forEachDefinition(bits, word, [&](uint32_t d) { visit(defs_->definitions[d].defWeb); });
    }

    // A web met for the first time takes its group's register when it is grouped; true
    // then. Every web met is noted, grouped or not: its other definitions, met later in the
    // walk, skip the look at its first definition.
    bool placeGroupedWeb(uint32_t web, uint32_t* pSeen) {
        if (!firstTime(pSeen, web)) {
            return false;
        }
        const DEFINITION_EXC& first = defs_->definitions[webs_->webs[web].firstDef];
        if ((first.defFlags & SCM_DEF_GROUPED) == 0) {
            return false;
        }
        webs_->webs[web].webNode = first.groupKey;
        dag_->regCount = std::max<uint32_t>(dag_->regCount, first.groupKey + 1u);
        return true;
    }

    // The value dies at its chosen last use: every other use of the block comes first.
    int orderUsesBeforeLast(uint32_t web) {
        uint32_t usage = SCM_NONE;
        MIR_INST_EXC* pLast = nullptr;
        uint32_t last = SCM_NONE;
        scmSelectTheBestLastUsageIPS_exc(routine_, block_, dag_, web, &usage, &pLast, &last);
        if (last == SCM_NONE) {
            return SCM_STATUS_SUCCESS;
        }
        int status = SCM_STATUS_SUCCESS;
        forEachUseInBlock(dag_, routine_, block_, web, [&](uint32_t, MIR_INST_EXC*, uint32_t node) {
            if (status == SCM_STATUS_SUCCESS && node != last) {
                const int result = insertSequencingEdge(dag_, node, last, nullptr);
                status = result < 0 ? result : SCM_STATUS_SUCCESS;
            }
        });
        const USAGE_EXC& chosen = usesOf(dag_)->usages[usage];
        if (chosen.useSrcIndex < 8) {
            pLast->sched[SCM_SCHED_LAST_USE_MASK] |= (1u << chosen.useSrcIndex) << (8 * (chosen.useLane & 3));
        }
        return status;
    }

    // The first definition of the web made in this block starts its value here.
    void markFirstDefinition(uint32_t web) {
        for (uint32_t d = webs_->webs[web].firstDef; d < defs_->count; d = defs_->definitions[d].nextDefInWeb) {
            const DEFINITION_EXC& def = defs_->definitions[d];
            MIR_INST_EXC* pInst = def.defInst;
            if (scmIsRealMir(pInst) && pInst->routineNo == routine_ && pInst->blockNo == block_) {
                pInst->sched[SCM_SCHED_FIRST_DEF_MASK] |= 1u << (def.channel & 3);
                return;
            }
        }
    }

    uint32_t routine_;
    uint32_t block_;
    DAG_tag* dag_;
    SCM_PROGRAM_INFO_EXC* program_;
    const DEFINITIONS_LIST_EXC* defs_;
    WEBS_LIST_EXC* webs_;
};

// ---- pressure edges ----------------------------------------------------------------------------

// Appends the pair to the list, which is taken on first use and grows by its step.
int appendPair(DAG_tag* pDag, NODE_INST_INDEX_tag*& pList, uint32_t& capacity, uint32_t& count, uint32_t from,
               uint32_t to) {
    SCM_COMPILERINFO_EXC* pCompiler = pDag->shaderInfo->compilerInfo;
    if (pList == nullptr && !scmAllocateDagArray(pCompiler, pList, capacity, SCM_EDGE_CANDIDATE_STEP)) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    pList[count] = NODE_INST_INDEX_tag{from, to};
    return scmCountAndGrowDagArray(pCompiler, pList, count, capacity, SCM_EDGE_CANDIDATE_STEP);
}

bool registerLive(const DAG_tag* pDag, uint32_t reg) {
    return ((pDag->liveBits[reg / 8] >> (4 * (reg % 8))) & 0xF) != 0;
}

// Adds the pair when the DAG orders its nodes neither way.
int offer(DAG_tag* pDag, uint32_t from, uint32_t to) {
    if (to >= pDag->nodeCount || ordered(pDag, from, to)) {
        return SCM_STATUS_SUCCESS;
    }
    return scmAddLegalEdgeToCandidateListIPS_exc(pDag, from, to);
}

// The register form: the last definers of the registers still live.
int offerToLastDefiners(DAG_tag* pDag, uint32_t from) {
    for (uint32_t reg = 0; pDag->liveBits != nullptr && reg < pDag->regCount; ++reg) {
        if (registerLive(pDag, reg) && pDag->regLastDef[reg].node != SCM_NONE) {
            const int status = offer(pDag, from, pDag->regLastDef[reg].node);
            if (status != SCM_STATUS_SUCCESS) {
                return status;
            }
        }
    }
    return SCM_STATUS_SUCCESS;
}

// The buckets a search looks at. A node is listed only in the bucket of its index (modulo the
// bucket count), and every walk stops at an index past the last node: a bucket whose number
// is not below the node count holds no node a walk would take, and is left alone.
uint32_t bucketsInUse(const DAG_tag* pDag) { return std::min(pDag->nodeCount, SCM_DAG_BUCKETS); }

// The heads of the live definers' non-empty buckets, in bucket order. A search walks the
// lists once per pending shrinker and changes neither them nor the node count, so the empty
// buckets are skipped once for the whole search.
struct DefinerHeads {
    uint32_t heads[SCM_DAG_BUCKETS];
    uint32_t count;
};

DefinerHeads liveDefinerHeads(const DAG_tag* pDag) {
    DefinerHeads found;
    found.count = 0;
    for (uint32_t bucket = 0; bucket < bucketsInUse(pDag); ++bucket) {
        if (pDag->liveDefiners[bucket] < pDag->nodeCount) {
            found.heads[found.count++] = pDag->liveDefiners[bucket];
        }
    }
    return found;
}

// The node form: every node defining a live value, unless the shrinker was sequenced before.
int offerToLiveDefiners(DAG_tag* pDag, uint32_t from, const DefinerHeads& definers) {
    if (pDag->nodes[from].sequencedCount != 0) {
        return SCM_STATUS_SUCCESS;
    }
    for (uint32_t i = 0; i < definers.count; ++i) {
        for (uint32_t to = definers.heads[i]; to < pDag->nodeCount; to = pDag->nodes[to].nextLiveDefiner) {
            const int status = offer(pDag, from, to);
            if (status != SCM_STATUS_SUCCESS) {
                return status;
            }
        }
    }
    return SCM_STATUS_SUCCESS;
}

bool hasRepeatedInstruction(const DAG_NODE_EXC_tag& node) {
    for (uint32_t i = 0; i < node.instCount; ++i) {
        if (node.insts[i] != nullptr && node.insts[i]->repeatNo != 0) {
            return true;
        }
    }
    return false;
}

// Judges the list's pairs in order; the last winner, or (SCM_NONE, SCM_NONE).
NODE_INST_INDEX_tag judgeList(DAG_tag* pDag, const NODE_INST_INDEX_tag* pList, uint32_t count,
                              SELECT_BEST_EDGE_tag* pBest, int cheapOnly, int hardLimit) {
    NODE_INST_INDEX_tag chosen{SCM_NONE, SCM_NONE};
    for (uint32_t i = 0; pList != nullptr && i < count; ++i) {
        if (scmAdjudgeAnEdgeIPS_exc(pDag, pBest, pList[i].node, pList[i].slot, cheapOnly, hardLimit) != 0) {
            chosen = pList[i];
        }
    }
    return chosen;
}

}  // namespace

int scmAugmentDAGIPS_exc(uint32_t routine, uint32_t block, DAG_tag* pDag) {
    SCM_PROGRAM_INFO_EXC* pProgram = pDag->shaderInfo->programInfo;
    pProgram->entryLiveWebs = 0;
    pDag->regCount = 0;
    const DEFINITIONS_LIST_EXC* pDefs = pProgram->activeDefs;
    if (pDefs == nullptr || pDefs->count == 0 || pProgram->activeWebs == nullptr) {
        return SCM_STATUS_SUCCESS;
    }
    // A block the live-variable problem has no record for has nothing to say about lives.
    const BLOCKFLOW_EXC* pFlow = scmGetBlockFlowIndex(pDag->shaderInfo, routine, block);
    if (pFlow == nullptr || pFlow->vecA == nullptr || pFlow->vecB == nullptr || pFlow->vecC == nullptr) {
        return SCM_STATUS_SUCCESS;
    }
    return Augmentation(routine, block, pDag).run(*pFlow);
}

uint32_t scmSelectTheBestLastUsageIPS_exc(uint32_t routine, uint32_t block, DAG_tag* pDag, uint32_t web,
                                          uint32_t* pUsage, MIR_INST_EXC** ppInst, uint32_t* pNode) {
    uint32_t bestPass = 0;
    uint32_t best = SCM_NONE;
    uint32_t bestDelay = UINT32_MAX;
    uint32_t bestUsage = SCM_NONE;
    MIR_INST_EXC* pBestInst = nullptr;
    forEachUseInBlock(pDag, routine, block, web, [&](uint32_t usage, MIR_INST_EXC* pInst, uint32_t node) {
        const DAG_NODE_EXC_tag& n = pDag->nodes[node];
        const uint32_t pass = scmNodeIssuePass(n);
        bool take = false;
        if (pass > bestPass) {
            take = true;
        } else if (pass == bestPass && n.maxDelay < bestDelay) {
            if (best == SCM_NONE) {
                take = true;
            } else if (scmMirFlag(pInst, SCM_MIRF_CHECK_READ) && !holdsCheck(n) && holdsCheck(pDag->nodes[best])) {
                take = false;
            } else {
                take = scmEdgeCauseCycle(routine, block, pDag, web, node) == 0;
            }
        } else if (pass == bestPass && n.maxDelay == bestDelay && node != best) {
            take = scmDagNodeReaches(pDag, best, node);
        } else if (pass == bestPass && best != SCM_NONE) {
            take = scmCausesDependency(pInst->opcodeWord) &&
                   (pDag->nodes[best].drFlags & (SCM_NODE_DR_WAITS | SCM_NODE_DR_HOLDS_CHECK)) == SCM_NODE_DR_WAITS &&
                   scmEdgeCauseCycle(routine, block, pDag, web, node) == 0;
        }
        if (take) {
            bestPass = pass;
            best = node;
            bestDelay = n.maxDelay;
            bestUsage = usage;
            pBestInst = pInst;
        }
    });
    *pUsage = bestUsage;
    *ppInst = pBestInst;
    *pNode = best;
    return best;
}

int scmEdgeCauseCycle(uint32_t routine, uint32_t block, DAG_tag* pDag, uint32_t web, uint32_t node) {
    // The node itself is left out: it reaches itself, and its own uses get no edge.
    bool cycle = false;
    forEachUseInBlock(pDag, routine, block, web, [&](uint32_t, MIR_INST_EXC*, uint32_t use) {
        cycle = cycle || (use != node && scmDagNodeReaches(pDag, node, use));
    });
    return cycle ? 1 : 0;
}

int scmSearchLegalSequencingEdgesIPS_exc(DAG_tag* pDag, int registerForm) {
    SCM_COMPILERINFO_EXC* pCompiler = pDag->shaderInfo->compilerInfo;
    if (pDag->edgeCandidates == nullptr &&
        !scmAllocateDagArray(pCompiler, pDag->edgeCandidates, pDag->edgeCandidateCapacity, SCM_EDGE_CANDIDATE_STEP)) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    if (pDag->costlyEdgeCandidates == nullptr && pDag->drPassCount != 0 &&
        !scmAllocateDagArray(pCompiler, pDag->costlyEdgeCandidates, pDag->costlyEdgeCapacity,
                             SCM_EDGE_CANDIDATE_STEP)) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    pDag->edgeCandidateCount = 0;
    pDag->costlyEdgeCount = 0;
    const DefinerHeads definers = registerForm == 0 ? liveDefinerHeads(pDag) : DefinerHeads{};
    for (uint32_t bucket = 0; bucket < bucketsInUse(pDag); ++bucket) {
        for (uint32_t from = pDag->pendingShrinkers[bucket]; from < pDag->nodeCount;
             from = pDag->nodes[from].nextPendingShrinker) {
            const int status =
                registerForm != 0 ? offerToLastDefiners(pDag, from) : offerToLiveDefiners(pDag, from, definers);
            if (status != SCM_STATUS_SUCCESS) {
                return status;
            }
        }
    }
    return SCM_STATUS_SUCCESS;
}

int scmAddLegalEdgeToCandidateListIPS_exc(DAG_tag* pDag, uint32_t fromNode, uint32_t toNode) {
    const DAG_NODE_EXC_tag& from = pDag->nodes[fromNode];
    const DAG_NODE_EXC_tag& to = pDag->nodes[toNode];
    const int64_t b = from.drPassOut;
    const int64_t c = scmNodeIssuePass(to);
    const int64_t d = to.maxDRPassInPath;
    const int64_t f = to.checkDepth;
    const int64_t n = pDag->drPassCount;
    const int64_t bf = b + f;
    const bool endsInCheck = (to.drFlags & SCM_NODE_DR_PATH_ENDS_IN_CHECK) != 0;
    const bool costly = c < b && n < b + d - c &&
                        ((f > 0 && (endsInCheck || d < bf) && bf >= n) || (f == 0 && d < b && b >= n));
    if (costly) {
        return appendPair(pDag, pDag->costlyEdgeCandidates, pDag->costlyEdgeCapacity, pDag->costlyEdgeCount,
                          fromNode, toNode);
    }
    return appendPair(pDag, pDag->edgeCandidates, pDag->edgeCandidateCapacity, pDag->edgeCandidateCount, fromNode,
                      toNode);
}

NODE_INST_INDEX_tag scmSelectTheBestSequenceEdgeIPS_exc(DAG_tag* pDag, int cheapOnly, int hardLimit) {
    SELECT_BEST_EDGE_tag best;
    const NODE_INST_INDEX_tag chosen =
        judgeList(pDag, pDag->edgeCandidates, pDag->edgeCandidateCount, &best, cheapOnly, hardLimit);
    if (chosen.node != SCM_NONE || cheapOnly != 0) {
        return chosen;
    }
    return judgeList(pDag, pDag->costlyEdgeCandidates, pDag->costlyEdgeCount, &best, cheapOnly, hardLimit);
}

int scmAdjudgeAnEdgeIPS_exc(DAG_tag* pDag, SELECT_BEST_EDGE_tag* pBest, uint32_t fromNode, uint32_t toNode,
                            int cheapOnly, int hardLimit) {
    const DAG_NODE_EXC_tag& from = pDag->nodes[fromNode];
    const DAG_NODE_EXC_tag& to = pDag->nodes[toNode];
    if (cheapOnly != 0 && to.drFlags >= SCM_NODE_DR_ALPHA) {
        return 0;
    }
    const bool startsWithCheck = to.instCount != 0 && scmCausesDependency(to.insts[0]->opcodeWord);
    if (hardLimit != 0 && (startsWithCheck || holdsCheck(to))) {
        return 0;
    }
    const int32_t net = from.netLiveChange + to.netLiveChange;
    const int32_t slack = static_cast<int32_t>(to.maxDelay - from.maxDelay);
    const bool tieWins = slack <= 0 && net == pBest->bestNetChange &&
                         (pBest->bestSlack > 0 || !hasRepeatedInstruction(to));
    const bool wins = net < pBest->bestNetChange || tieWins;
    if (!wins) {
        return 0;
    }
    pBest->bestNetChange = net;
    pBest->bestSlack = slack;
    return 1;
}
