/*
 * Looks up, iterates and relinks the definitions, usages and webs of the active register class,
 * and strips from the block flow vectors the definitions that are live at the shader's entry
 * without being made there. Records refer to each other by table index, and an index not below the
 * table's count ends a chain. Lookups start from a register's hash bucket and go on through the
 * definitions' use chains; the web functions edit the lists of definitions and distinct usages
 * hung on a web. The removal starts at routine 0's entry block and is then carried from
 * predecessor to successor in each routine until a call block stops it.
 */
#include "compiler/ir/definitions_and_webs.h"

#include "compiler/ir/basic_blocks.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/dataflow_opcodes.h"
#include "compiler/ir/dataflow_solvers.h"
#include "compiler/ir/routine_access.h"

namespace {

// The three accessors read the active pointers at each call, so an index obtained under one
// register class means nothing after the active class changes.
DEFINITIONS_LIST_EXC* defsOf(SCM_SHADER_INFO_EXC* pInfo) { return pInfo->programInfo->activeDefs; }
USES_LIST_EXC* usesOf(SCM_SHADER_INFO_EXC* pInfo) { return pInfo->programInfo->activeUses; }
WEBS_LIST_EXC* websOf(SCM_SHADER_INFO_EXC* pInfo) { return pInfo->programInfo->activeWebs; }

// The first (definition, usage) pair by which the instruction reads the register, from
// usage u of definition d on: along d's chain, then through the following definitions of
// the register in the bucket, those for which defines(definition) holds.
template <typename Defines>
int findUsagePair(const DEFINITIONS_LIST_EXC* pDefs, const USES_LIST_EXC* pUses, const MIR_INST_EXC* pInst,
                  uint32_t d, uint32_t u, Defines defines, uint32_t* pDef, uint32_t* pUsage) {
    const uint32_t defCount = pDefs->count;
    const uint32_t useCount = pUses->count;
    while (d < defCount) {
        const DEFINITION_EXC& def = pDefs->definitions[d];
        // A bucket also holds definitions of other registers; those are stepped over with their
        // usages unread.
        if (defines(def)) {
            for (; u < useCount; u = pUses->usages[u].nextUseOfDef) {
                if (pUses->usages[u].useInst == pInst) {
                    *pDef = d;
                    *pUsage = u;
                    return 1;
                }
            }
        }
        // The caller's u belongs to the first definition only; from here each definition is
        // searched from the head of its own chain.
        d = def.nextInBucket;
        u = d < defCount ? pDefs->definitions[d].firstUse : SCM_NONE;
    }
    // On failure *pDef and *pUsage are left as they were, so callers must test the result before
    // using them.
    return 0;
}

// findUsagePair with the register's own test chosen once by its kind, so the walk over the
// bucket does not ask it again for every definition.
int findUsagePairOf(SCM_SHADER_INFO_EXC* pInfo, uint32_t reg, const MIR_INST_EXC* pInst, uint32_t d, uint32_t u,
                    uint32_t* pDef, uint32_t* pUsage) {
    const DEFINITIONS_LIST_EXC* pDefs = defsOf(pInfo);
    const USES_LIST_EXC* pUses = usesOf(pInfo);
    // For an x# register a plain comparison with defReg is not enough, since a definition can
    // cover it under another number; scmDefinesReg decides.
    if (scmIsXSharpReg(reg)) {
        return findUsagePair(
            pDefs, pUses, pInst, d, u, [reg](const DEFINITION_EXC& def) { return scmDefinesReg(def, reg); }, pDef,
            pUsage);
    }
    return findUsagePair(
        pDefs, pUses, pInst, d, u, [reg](const DEFINITION_EXC& def) { return def.defReg == reg; }, pDef, pUsage);
}

// The first definition of the key's bucket that matches, SCM_NONE when none.
template <typename Match>
uint32_t firstDefInBucket(const DEFINITIONS_LIST_EXC* pDefs, uint32_t key, Match match) {
    // The low eight bits of the key pick the bucket, so keys 0x1800 and 0x1900 both land in bucket
    // 0 and the match has to compare the register itself.
    for (uint32_t d = pDefs->buckets[key & 0xFF]; d < pDefs->count; d = pDefs->definitions[d].nextInBucket) {
        if (match(pDefs->definitions[d])) {
            return d;
        }
    }
    return SCM_NONE;
}

// Takes a register and forms its key here, whereas firstDefInBucket expects the key already
// formed.
uint32_t bucketHead(const DEFINITIONS_LIST_EXC* pDefs, uint32_t reg) { return pDefs->buckets[scmDefKey(reg) & 0xFF]; }

// The first pair of all, from the head of the register's bucket: the body of
// scmFindFirstDefForUsage_exc, which the file's own lookups call without going through the
// exported entry.
int firstUsagePair(SCM_SHADER_INFO_EXC* pInfo, uint32_t reg, const MIR_INST_EXC* pInst, uint32_t* pDef,
                   uint32_t* pUsage) {
    const DEFINITIONS_LIST_EXC* pDefs = defsOf(pInfo);
    const uint32_t d = bucketHead(pDefs, reg);
    // An empty bucket yields a head outside the table, which must not be used as an index; the
    // search then returns 0 at once.
    const uint32_t u = d < pDefs->count ? pDefs->definitions[d].firstUse : SCM_NONE;
    return findUsagePairOf(pInfo, reg, pInst, d, u, pDef, pUsage);
}

// The index link that leads to the tail of a chain (the head word itself when empty).
template <typename T>
uint32_t* tailLink(uint32_t* pHead, T* pRecords, uint32_t count, uint32_t T::*next) {
    // Returning the address of the link lets callers append to empty and filled chains with the
    // same store. It points into the head or a record, so it must be used before the table's
    // storage can move.
    uint32_t* pLink = pHead;
    while (*pLink < count) {
        pLink = &(pRecords[*pLink].*next);
    }
    return pLink;
}

// Unlinks, from a usage list threaded through `next`, the entries of the instruction up to
// and including `last` (all of them when `last` is not on the list); entries of other
// instructions keep their places.
void unlinkInstructionUsages(USES_LIST_EXC* pUses, uint32_t* pHead, uint32_t USAGE_EXC::*next,
                             const MIR_INST_EXC* pInst, uint32_t last) {
    // pLink is the word that leads to the current entry. After an unlink it stays put and already
    // names the next entry, so neighbouring entries of the instruction are caught too. With chain
    // 5, 7, 9, where 5 and 9 belong to the instruction, last = 9 leaves 7, and last = 5 leaves 7,
    // 9.
    for (uint32_t* pLink = pHead; *pLink < pUses->count;) {
        const uint32_t u = *pLink;
        USAGE_EXC& usage = pUses->usages[u];
        if (usage.useInst != pInst) {
            pLink = &(usage.*next);
            continue;
        }
        *pLink = usage.*next;
        if (u == last) {
            return;
        }
    }
}

// Compares instructions, not usage indices: two usages of one instruction count as the same entry.
bool distinctListHas(const USES_LIST_EXC* pUses, uint32_t head, const MIR_INST_EXC* pInst) {
    for (uint32_t u = head; u < pUses->count; u = pUses->usages[u].nextDistinctUse) {
        if (pUses->usages[u].useInst == pInst) {
            return true;
        }
    }
    return false;
}

uint32_t flowWords(const DEFINITIONS_LIST_EXC* pDefs) { return scmFlowWords(pDefs->count); }

// Per bit, vecB says whether the block settles it: if so vecA gives the value, otherwise vecC
// passes through. With B = 0110, A = 0010 and C = 1100 the result is 1010. The removal compares
// this result for a successor with the vecC of its predecessor, so vecC stands for a block's end
// and the result for its start.
uint32_t transferWord(const BLOCKFLOW_EXC* pRecord, uint32_t i) {
    return (pRecord->vecB[i] & pRecord->vecA[i]) | (~pRecord->vecB[i] & pRecord->vecC[i]);
}

// Calls visit(item) for every bit of the mask words.
template <typename Word, typename F>
void forEachBit(uint32_t words, Word word, F visit) {
    for (uint32_t i = 0; i < words; ++i) {
        // The word is fetched once before its bits are visited, so a visitor may change the vector
        // the word came from. Bit 3 of word 2 is reported as item 67.
        for (uint32_t bits = word(i); bits != 0; bits &= bits - 1) {
            visit(32 * i + static_cast<uint32_t>(__builtin_ctz(bits)));
        }
    }
}

// An x# array write: its definition stays live at the entry, where the array's other
// elements come from.
bool writesArrayDirectly(const MIR_INST_EXC* pInst) {
    // The scmIsRealMir test must come first: a definition's instruction can be a marker value
    // instead of a record, and the other tests read the record.
    return scmIsRealMir(pInst) && (scmWritesDestination(pInst) || pInst->opcodeWord == EU_ITMS) &&
           pInst->dst.regKind == SCM_KIND_XSHARP_INDEXED && pInst->dst.indexBase == 0;
}

bool isCallBlock(const BASIC_BLOCK& block) {
    return block.flowType == SCM_FLOW_CALL || block.flowType == SCM_FLOW_COND_CALL;
}

// The record of a block in its routine's order, found through the position the removal
// stores in the block.
BLOCKFLOW_EXC* orderedRecord(ROUTINE_EXC* pRoutine, uint32_t block) {
    const BASIC_BLOCK* pBlock = scmBlockAt(pRoutine, block);
    ROUTINE_FLOW_EXC* pFlow = pRoutine->flowInfo;
    // predicateNumber is a position only after the numbering loop of carryRemovalThrough has run.
    // A block outside the order may hold any number, hence the range test here and the comparison
    // of blockIndex below.
    if (pBlock == nullptr || pBlock->predicateNumber >= pFlow->count) {
        return nullptr;
    }
    BLOCKFLOW_EXC* pRecord = &pFlow->records[pBlock->predicateNumber];
    return static_cast<uint32_t>(pRecord->blockIndex) == block ? pRecord : nullptr;
}

// The carrying of the removal through one routine's blocks; false when a call block stops
// the whole removal.
bool carryRemovalThrough(ROUTINE_EXC* pRoutine, DEFINITIONS_LIST_EXC* pDefs) {
    ROUTINE_FLOW_EXC* pFlow = pRoutine->flowInfo;
    // A routine without flow records does not stop the removal. The test also protects the
    // unsigned count - 1 below from wrapping.
    if (pFlow == nullptr || pFlow->count == 0) {
        return true;
    }
    // All positions are stored before the walk begins, because a successor may sit anywhere in the
    // order. The numbering overwrites predicateNumber.
    for (uint32_t k = 0; k < pFlow->count; ++k) {
        if (BASIC_BLOCK* pBlock = scmBlockAt(pRoutine, static_cast<uint32_t>(pFlow->records[k].blockIndex))) {
            pBlock->predicateNumber = k;
            pBlock->visited = 0;
        }
    }
    // The entry block has the last record, so counting down moves away from the entry. With four
    // records the blocks at 3, 2 and 1 hand on to their successors; record 0 is only reached as a
    // successor.
    for (uint32_t position = pFlow->count - 1; position >= 1; --position) {
        BLOCKFLOW_EXC* pCur = &pFlow->records[position];
        const auto b = static_cast<uint32_t>(pCur->blockIndex);
        for (uint32_t s : pRoutine->blocks[b].succ) {
            BLOCKFLOW_EXC* pSucc = orderedRecord(pRoutine, s);
            // Successors without a record in this order are skipped before the block array is
            // indexed with them.
            if (pSucc == nullptr) {
                continue;
            }
            BASIC_BLOCK& succ = pRoutine->blocks[s];
            if (isCallBlock(succ)) {
                // Bits cleared up to this point stay cleared; the caller also leaves the remaining
                // routines untouched.
                return false;
            }
            // Clearing comes before recovering: first the successor loses what this block's end
            // lacks, then bits that this block still has can be put back.
            scmFindClearNoDefineLiveForSuccBlock_exc(pCur, pSucc, pDefs);
            if (s >= b) {
                // On the first visit there is nothing to restore. Once another predecessor has
                // been through, its clearing may have dropped bits that this predecessor still
                // carries, and those are set again.
                if (succ.visited) {
                    scmRecoverRemovedDefineInSmallPrevBlock_exc(pCur, pSucc, pDefs);
                }
            } else {
                // For an edge to a lower block index the bits go to the target's other successors,
                // not to the target. With b = 5, s = 2 and successors 3 and 5 of block 2, only
                // block 3 is considered.
                for (uint32_t t : succ.succ) {
                    BLOCKFLOW_EXC* pAfter = t != b ? orderedRecord(pRoutine, t) : nullptr;
                    if (pAfter != nullptr) {
                        scmRecoverRemovedDefineInSmallPrevBlock_exc(pCur, pAfter, pDefs);
                    }
                }
            }
            // Set after the test above, so that the first predecessor to arrive still finds the
            // mark clear.
            succ.visited = 1;
        }
    }
    return true;
}

}  // namespace

uint32_t scmFindDefForInst_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t reg, MIR_INST_EXC* pInst, int exact) {
    const DEFINITIONS_LIST_EXC* pDefs = defsOf(pInfo);
    const uint32_t key = scmDefKey(reg);
    // The register's kind and `exact` pick one of three walks, so the tests that cannot hold
    // are not repeated for every definition of the bucket.
    if (scmIsXSharpReg(reg)) {
        // Accepts a definition under the key itself, tied to the instruction only when `exact` is
        // set, or one of the instruction's own definitions that covers the register under another
        // number.
        return firstDefInBucket(pDefs, key, [&](const DEFINITION_EXC& def) {
            return (def.defReg == key && (!exact || def.defInst == pInst)) ||
                   (def.defInst == pInst && scmDefinesReg(def, reg));
        });
    }
    if (exact) {
        return firstDefInBucket(pDefs, key,
                                [&](const DEFINITION_EXC& def) { return def.defReg == key && def.defInst == pInst; });
    }
    // Without `exact` the instruction plays no part: the first definition of the register in
    // bucket order is returned.
    return firstDefInBucket(pDefs, key, [&](const DEFINITION_EXC& def) { return def.defReg == key; });
}

// Begins an iteration over the pairs by which an instruction reads a register;
// scmFindNextDefForUsage_exc continues it from the same pDef and pUsage.
int scmFindFirstDefForUsage_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t reg, MIR_INST_EXC* pInst, uint32_t* pDef,
                                uint32_t* pUsage) {
    return firstUsagePair(pInfo, reg, pInst, pDef, pUsage);
}

int scmFindNextDefForUsage_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t reg, MIR_INST_EXC* pInst, uint32_t* pDef,
                               uint32_t* pUsage) {
    const USES_LIST_EXC* pUses = usesOf(pInfo);
    // Steps past the pair last returned but stays on its definition, so further reads by the
    // instruction through that definition are found before the bucket moves on. The links of the
    // current usage must therefore be intact between calls.
    const uint32_t u = *pUsage < pUses->count ? pUses->usages[*pUsage].nextUseOfDef : SCM_NONE;
    return findUsagePairOf(pInfo, reg, pInst, *pDef, u, pDef, pUsage);
}

uint32_t scmFindNextDefForReg_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t reg, uint32_t* pCursor) {
    const DEFINITIONS_LIST_EXC* pDefs = defsOf(pInfo);
    // A cursor of SCM_NONE starts at the bucket's head, and the end of the walk stores SCM_NONE
    // again. A caller must stop at that result, as another call would start over.
    uint32_t d = *pCursor == SCM_NONE       ? bucketHead(pDefs, reg)
                 : *pCursor < pDefs->count ? pDefs->definitions[*pCursor].nextInBucket
                                           : SCM_NONE;
    while (d < pDefs->count && !scmDefinesReg(pDefs->definitions[d], reg)) {
        d = pDefs->definitions[d].nextInBucket;
    }
    *pCursor = d < pDefs->count ? d : SCM_NONE;
    return *pCursor;
}

uint32_t scmFindMirRegNoDef_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t reg, MIR_INST_EXC* pInst, int isUse) {
    const DEFINITIONS_LIST_EXC* pDefs = defsOf(pInfo);
    if (isUse) {
        uint32_t def = SCM_NONE;
        uint32_t usage = SCM_NONE;
        return firstUsagePair(pInfo, reg, pInst, &def, &usage) ? def : SCM_NONE;
    }
    // For a definition the register only selects the bucket; the instruction alone is compared,
    // and its first definition there is returned.
    for (uint32_t d = bucketHead(pDefs, reg); d < pDefs->count; d = pDefs->definitions[d].nextInBucket) {
        if (pDefs->definitions[d].defInst == pInst) {
            return d;
        }
    }
    return SCM_NONE;
}

uint32_t scmFindMirRegNoWeb_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t reg, MIR_INST_EXC* pInst, int isUse) {
    const uint32_t d = scmFindMirRegNoDef_exc(pInfo, reg, pInst, isUse);
    return d != SCM_NONE ? defsOf(pInfo)->definitions[d].defWeb : SCM_NONE;
}

// Takes the lowest usage index among the chain heads of the destination's four channels. Heads 12,
// none, 7 and 30 give the instruction of usage 7. Without a usage on any channel the result is
// null.
MIR_INST_EXC* scmFindFirstUsageForFullMask_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst) {
    const DEFINITIONS_LIST_EXC* pDefs = defsOf(pInfo);
    const USES_LIST_EXC* pUses = usesOf(pInfo);
    uint32_t earliest = SCM_NONE;
    for (uint32_t c = 0; c < 4; ++c) {
        const uint32_t d = scmFindDefForInst_exc(pInfo, scmRegChannelOf(pInst->dst.regNo, c), pInst, 1);
        if (d != SCM_NONE && pDefs->definitions[d].firstUse < earliest) {
            earliest = pDefs->definitions[d].firstUse;
        }
    }
    return earliest < pUses->count ? pUses->usages[earliest].useInst : nullptr;
}

void scmAddDefToWeb_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t web, uint32_t def) {
    // The functions here that relink definitions, usages or webs make this call before touching a
    // link, and new ones should do the same.
    scmWebsOutdated(pInfo);
    DEFINITIONS_LIST_EXC* pDefs = defsOf(pInfo);
    WEB_EXC& record = websOf(pInfo)->webs[web];
    uint32_t* pTail = tailLink(&record.firstDef, pDefs->definitions, pDefs->count, &DEFINITION_EXC::nextDefInWeb);
    *pTail = def;
    // The definition becomes the new tail, so its old link is lost. It must be off any web list
    // beforehand, or the entries after it would be cut from that list.
    pDefs->definitions[def].nextDefInWeb = SCM_NONE;
    pDefs->definitions[def].defWeb = web;
}

// The usage is appended to the definition's chain, and the web argument is ignored. The web's list
// of distinct usages is not updated here; scmAddNonDupUsageToWeb_exc or scmLinkAllUsesOfWeb_exc
// does that.
void scmAddUsageToWeb_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t, uint32_t def, uint32_t usage) {
    scmWebsOutdated(pInfo);
    USES_LIST_EXC* pUses = usesOf(pInfo);
    DEFINITION_EXC& definition = defsOf(pInfo)->definitions[def];
    *tailLink(&definition.firstUse, pUses->usages, pUses->count, &USAGE_EXC::nextUseOfDef) = usage;
    pUses->usages[usage].nextUseOfDef = SCM_NONE;
}

void scmAddNonDupUsageToWeb_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t web, uint32_t usage) {
    scmWebsOutdated(pInfo);
    WEB_EXC& record = websOf(pInfo)->webs[web];
    // Pushes at the head without looking for a duplicate; the caller must know that the
    // instruction is not on the list yet.
    usesOf(pInfo)->usages[usage].nextDistinctUse = record.firstDistinctUse;
    record.firstDistinctUse = usage;
}

int scmRemoveUsageFromWeb_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t web, uint32_t def, uint32_t usage) {
    scmWebsOutdated(pInfo);
    USES_LIST_EXC* pUses = usesOf(pInfo);
    const MIR_INST_EXC* pInst = pUses->usages[usage].useInst;
    unlinkInstructionUsages(pUses, &defsOf(pInfo)->definitions[def].firstUse, &USAGE_EXC::nextUseOfDef, pInst, usage);
    // The distinct list may represent the instruction by a different usage. `last` is then never
    // met, and every entry of the instruction leaves this list.
    unlinkInstructionUsages(pUses, &websOf(pInfo)->webs[web].firstDistinctUse, &USAGE_EXC::nextDistinctUse, pInst,
                            usage);
    return 1;
}

void scmRemoveNonDupUsageFromWeb_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t web, MIR_INST_EXC* pInst) {
    scmWebsOutdated(pInfo);
    USES_LIST_EXC* pUses = usesOf(pInfo);
    for (uint32_t* pLink = &websOf(pInfo)->webs[web].firstDistinctUse; *pLink < pUses->count;
         pLink = &pUses->usages[*pLink].nextDistinctUse) {
        // Unlinks the first entry of the instruction only, and leaves the definitions' use chains
        // alone.
        if (pUses->usages[*pLink].useInst == pInst) {
            *pLink = pUses->usages[*pLink].nextDistinctUse;
            return;
        }
    }
}

void scmLinkAllUsesOfWeb_exc(SCM_SHADER_INFO_EXC* pInfo, WEB_EXC* pWeb) {
    scmWebsOutdated(pInfo);
    const DEFINITIONS_LIST_EXC* pDefs = defsOf(pInfo);
    USES_LIST_EXC* pUses = usesOf(pInfo);
    // The list is rebuilt from nothing out of the definitions' use chains, so those must be
    // complete. The first usage met stands for its instruction and each new one goes to the head:
    // usages 3 and 8 of one instruction and 5 of another, met as 3, 5, 8, give the list 5, 3.
    pWeb->firstDistinctUse = SCM_NONE;
    scmForEachDefOfWeb(pDefs, pWeb->firstDef, [&](uint32_t d) {
        scmForEachUsage(pUses, pDefs->definitions[d].firstUse, &USAGE_EXC::nextUseOfDef, [&](uint32_t u) {
            if (!distinctListHas(pUses, pWeb->firstDistinctUse, pUses->usages[u].useInst)) {
                pUses->usages[u].nextDistinctUse = pWeb->firstDistinctUse;
                pWeb->firstDistinctUse = u;
            }
        });
    });
}

// Carries the alpha mark from a reader back to the instruction that made the value, one step per
// call. EU_EMITALPHA is where the mark originates, so a longer chain needs the calls to run from
// readers towards definitions.
void scmSetAlphaCalculation_dst(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, uint32_t def, uint32_t, uint32_t) {
    scmWebsOutdated(pInfo);
    const uint32_t activeClass = pInfo->programInfo->activeClass;
    if (pInfo->shaderVersion < 0xFFFF0000u || activeClass > SCM_CLASS_PREDICATE) {
        return;
    }
    if (pInst->opcodeWord == EU_EMITALPHA) {
        scmSetMirFlag(pInst, SCM_MIRF_ALPHA_CALC, true);
    }
    const DEFINITIONS_LIST_EXC* pDefs = defsOf(pInfo);
    // The definition's instruction may be a marker rather than a record, and a flag must not be
    // written through it.
    if (scmMirFlag(pInst, SCM_MIRF_ALPHA_CALC) && def < pDefs->count &&
        scmIsRealMir(pDefs->definitions[def].defInst)) {
        scmSetMirFlag(pDefs->definitions[def].defInst, SCM_MIRF_ALPHA_CALC, true);
    }
}

int scmGetNextUsageInWeb_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t web, uint32_t* pDef, uint32_t* pUsage) {
    const DEFINITIONS_LIST_EXC* pDefs = defsOf(pInfo);
    const USES_LIST_EXC* pUses = usesOf(pInfo);
    // *pUsage equal to SCM_NONE starts the iteration and *pDef is then ignored. Any other value
    // must be a valid usage index, as it is not checked.
    uint32_t d = *pUsage == SCM_NONE ? websOf(pInfo)->webs[web].firstDef : *pDef;
    uint32_t u = *pUsage == SCM_NONE ? (d < pDefs->count ? pDefs->definitions[d].firstUse : SCM_NONE)
                                     : pUses->usages[*pUsage].nextUseOfDef;
    // Passes over definitions that have no usages left. An instruction that reads several
    // definitions of the web is returned once per usage, unlike on the distinct list.
    while (d < pDefs->count && u >= pUses->count) {
        d = pDefs->definitions[d].nextDefInWeb;
        u = d < pDefs->count ? pDefs->definitions[d].firstUse : SCM_NONE;
    }
    if (d >= pDefs->count) {
        *pDef = SCM_NONE;
        *pUsage = SCM_NONE;
        return 0;
    }
    *pDef = d;
    *pUsage = u;
    return 1;
}

void scmRemoveDefFromWeb_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t web, uint32_t def) {
    scmWebsOutdated(pInfo);
    DEFINITIONS_LIST_EXC* pDefs = defsOf(pInfo);
    for (uint32_t* pLink = &websOf(pInfo)->webs[web].firstDef; *pLink < pDefs->count;
         pLink = &pDefs->definitions[*pLink].nextDefInWeb) {
        // The removed definition keeps its defWeb until scmAddDefToWeb_exc gives it another; a
        // definition that is not on the list changes nothing.
        if (*pLink == def) {
            *pLink = pDefs->definitions[def].nextDefInWeb;
            return;
        }
    }
}

void scmDumpDuChains_exc(SCM_SHADER_INFO_EXC*) {}

void scmDumpWebs_exc(SCM_SHADER_INFO_EXC*) {}

// Prints nothing; its one effect is to reset the visited mark of the blocks that have a flow
// record.
void scmDumpInAndOut_exc(SCM_SHADER_INFO_EXC* pInfo) {
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, r);
        const ROUTINE_FLOW_EXC* pFlow = pRoutine->flowInfo;
        for (uint32_t k = 0; pFlow != nullptr && k < pFlow->count; ++k) {
            if (BASIC_BLOCK* pBlock = scmBlockAt(pRoutine, static_cast<uint32_t>(pFlow->records[k].blockIndex))) {
                pBlock->visited = 0;
            }
        }
    }
}

void scmRemoveNoDefineLiveRange_exc(SCM_SHADER_INFO_EXC* pInfo) {
    DEFINITIONS_LIST_EXC* pDefs = defsOf(pInfo);
    ROUTINE_EXC* pMain = scmRoutineAt(pInfo, 0);
    // An empty flow must be ruled out before the entry helper runs, since that reads the record at
    // count - 1. When the helper clears nothing there is nothing to carry further.
    if (pDefs == nullptr || pMain == nullptr || pMain->flowInfo == nullptr || pMain->flowInfo->count == 0 ||
        !scmFindAndClearNoDefineLiveForEntryBlock_exc(pMain, pDefs)) {
        return;
    }
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        if (!carryRemovalThrough(scmRoutineAt(pInfo, r), pDefs)) {
            return;
        }
    }
}

int scmFindAndClearNoDefineLiveForEntryBlock_exc(ROUTINE_EXC* pRoutine, DEFINITIONS_LIST_EXC* pDefs) {
    const ROUTINE_FLOW_EXC* pFlow = pRoutine->flowInfo;
    const BLOCKFLOW_EXC& entry = pFlow->records[pFlow->count - 1];
    int cleared = 0;
    // Selects definitions live at the end of the entry block that the block does not settle
    // itself, so they are live at its start too.
    forEachBit(
        flowWords(pDefs), [&](uint32_t i) { return entry.vecC[i] & ~entry.vecB[i]; },
        [&](uint32_t d) {
            const MIR_INST_EXC* pInst = pDefs->definitions[d].defInst;
            // Definitions held by this marker keep their bit, as do direct array writes. The
            // marker is compared as a pointer value and not dereferenced.
            if (pInst != reinterpret_cast<MIR_INST_EXC*>(SCM_MIR_MARKER_2) && !writesArrayDirectly(pInst)) {
                scmClearFlowBit(entry.vecC, d);
                cleared = 1;
            }
        });
    return cleared;
}

void scmFindClearNoDefineLiveForSuccBlock_exc(BLOCKFLOW_EXC* pCur, BLOCKFLOW_EXC* pSucc, DEFINITIONS_LIST_EXC* pDefs) {
    // Selects what is live at the successor's start but no longer at the end of the current block.
    forEachBit(
        flowWords(pDefs), [&](uint32_t i) { return transferWord(pSucc, i) & ~pCur->vecC[i]; },
        [&](uint32_t d) {
            // If the successor merely passes the bit through, it is cleared at the successor's
            // end, and the walk can carry that on. If the successor settles the bit itself, the
            // vectors stay and the definition loses SCM_DEFF_FIRST instead.
            if (!scmFlowBit(pSucc->vecB, d) && scmFlowBit(pSucc->vecC, d)) {
                scmClearFlowBit(pSucc->vecC, d);
            } else {
                pDefs->definitions[d].flags &= static_cast<uint8_t>(~SCM_DEFF_FIRST);
            }
        });
}

void scmRecoverRemovedDefineInSmallPrevBlock_exc(BLOCKFLOW_EXC* pFrom, BLOCKFLOW_EXC* pTo,
                                                 DEFINITIONS_LIST_EXC* pDefs) {
    // Selects bits present at the end of pFrom but absent from the start of pTo. Bits are only
    // added to pTo, so what other predecessors left there is kept.
    forEachBit(
        flowWords(pDefs), [&](uint32_t i) { return pFrom->vecC[i] & ~transferWord(pTo, i); },
        [&](uint32_t d) { scmSetFlowBit(pTo->vecC, d); });
}
