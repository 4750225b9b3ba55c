#include "compiler/optimize/multi_compare.h"

#include <vector>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/optimize/mir_pattern_rules.h"

namespace {

constexpr uint32_t kEqual = 2, kNotEqual = 5, kAlways = 7;
constexpr uint32_t kAllOnes = 0xFFFFFFFF;

bool isMaskCompare(const MIR_INST_EXC* pInst) {
    return pInst->opcodeWord == EU_ICMP || pInst->opcodeWord == EU_FCMP;
}

// A test of the whole mask the compare writes: the mask read plainly at source 0 against
// the immediate 0 or all ones, for equality or inequality, over the compare's channels.
bool testsMask(const MIR_INST_EXC* pTest, const MIR_INST_EXC* pCompare) {
    const MIR_SRC_REG& mask = pTest->src[0];
    const MIR_SRC_REG& bound = pTest->src[1];
    return isMaskCompare(pTest) && pTest->repeatNo == pCompare->repeatNo &&
           (pTest->condCode == kEqual || pTest->condCode == kNotEqual) && bound.regKind == SCM_KIND_IMMEDIATE &&
           (bound.regNo == 0 || bound.regNo == kAllOnes) && bound.modifier == 0 && mask.regKind == SCM_KIND_GENERAL &&
           mask.regNo == pCompare->dst.regNo && mask.modifier == 0 && mask.indexReg == SCM_NO_INDEX_REG &&
           (pCompare->repeatNo == 0 || !scmNoRepeat(mask)) && !scmBindsNeighbours(pTest);
}

// The channels a source of the compare reads: its register advanced by 0 to the compare's
// count, or its own channel alone.
bool overwrites(const MIR_INST_EXC* pWriter, const MIR_INST_EXC* pCompare, const MIR_SRC_REG& src) {
    if (src.regKind == SCM_KIND_IMMEDIATE || pWriter->opcodeWord == EU_ITMS) {
        return false;
    }
    const uint32_t last = scmNoRepeat(src) ? 0 : pCompare->repeatNo;
    for (uint32_t m = 0; m <= last; ++m) {
        if (scmMayWriteGroup(pWriter, src.regKind, scmReadAt(src, m))) {
            return true;
        }
    }
    return false;
}

bool readsOrWrites(const MIR_INST_EXC* pInst, uint32_t kind, uint32_t reg) {
    if (scmMayWriteGroup(pInst, kind, reg)) {
        return true;
    }
    for (const MIR_SRC_REG& src : pInst->src) {
        if (src.regKind == kind && scmRegQuad(src.regNo) == scmRegQuad(reg)) {
            return true;
        }
    }
    for (const MIR_PREDICATE& pred : pInst->pred) {
        if (kind == SCM_KIND_PREDICATE && pred.present && scmRegQuad(pred.regNo) == scmRegQuad(reg)) {
            return true;
        }
    }
    return false;
}

// Whether the test may run right after the compare: nothing between reads or writes its
// result or writes a predicate it runs under.
bool mayMoveUp(const MIR_INST_EXC* pCompare, const MIR_INST_EXC* pTest) {
    return !scmAnyBetween(pCompare, pTest, [&](const MIR_INST_EXC* p) {
        if (readsOrWrites(p, pTest->dst.regKind, pTest->dst.regNo)) {
            return true;
        }
        for (const MIR_PREDICATE& pred : pTest->pred) {
            if (pred.present && scmMayWriteGroup(p, SCM_KIND_PREDICATE, pred.regNo)) {
                return true;
            }
        }
        return false;
    });
}

bool operandsOverwrittenBefore(const MIR_INST_EXC* pCompare, const MIR_INST_EXC* pTest) {
    return scmAnyBetween(pCompare, pTest, [&](const MIR_INST_EXC* p) {
        return overwrites(p, pCompare, pCompare->src[0]) || overwrites(p, pCompare, pCompare->src[1]);
    });
}

bool aloneInWeb(SCM_SHADER_INFO_EXC* pInfo, uint32_t def) {
    const DEFINITIONS_LIST_EXC* pDefs = pInfo->programInfo->activeDefs;
    const WEBS_LIST_EXC* pWebs = pInfo->programInfo->activeWebs;
    const uint32_t web = pDefs->definitions[def].defWeb;
    return web < pWebs->count && pWebs->webs[web].firstDef == def && pDefs->definitions[def].nextDefInWeb >= pDefs->count;
}

// Whether the test may take the compare's operands where it will stand: right after the
// compare when an operand is overwritten before it (and it may move up), in its place
// otherwise, where a copy of the load bound to the compare must load the same word.
bool mayTakeOperands(const MIR_INST_EXC* pCompare, const MIR_INST_EXC* pProducer, const MIR_INST_EXC* pTest) {
    if (operandsOverwrittenBefore(pCompare, pTest)) {
        return mayMoveUp(pCompare, pTest);
    }
    return pProducer == nullptr || scmLoadIndexKeptUntil(pProducer, pTest);
}

// The tests of the compare's mask, each once, when every channel's web is the compare's
// definition alone, read, and read by such tests in the block only; empty otherwise.
std::vector<MIR_INST_EXC*> maskTests(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pCompare,
                                     const MIR_INST_EXC* pProducer) {
    std::vector<MIR_INST_EXC*> tests;
    DEFINITIONS_LIST_EXC* pDefs = pInfo->programInfo->activeDefs;
    USES_LIST_EXC* pUses = pInfo->programInfo->activeUses;
    for (uint32_t i = 0; i <= pCompare->repeatNo; ++i) {
        const uint32_t reg = scmRegChannelOf(pCompare->dst.regNo, i);
        const uint32_t def = scmFindDefForInst_exc(pInfo, reg, pCompare, 1);
        if (def >= pDefs->count || !aloneInWeb(pInfo, def) || pDefs->definitions[def].firstUse >= pUses->count) {
            return {};
        }
        for (uint32_t u = pDefs->definitions[def].firstUse; u < pUses->count; u = pUses->usages[u].nextUseOfDef) {
            MIR_INST_EXC* pTest = pUses->usages[u].useInst;
            if (!scmIsRealMir(pTest) || pUses->usages[u].useSrcIndex != 0 || !testsMask(pTest, pCompare) ||
                !scmStandsAfterInBlock(pCompare, pTest) || !mayTakeOperands(pCompare, pProducer, pTest)) {
                return {};
            }
            bool known = false;
            for (const MIR_INST_EXC* pKnown : tests) {
                known = known || pKnown == pTest;
            }
            if (!known) {
                tests.push_back(pTest);
            }
        }
    }
    return tests;
}

// The test compares the compare's operands: true where the mask is all ones (NE 0, EQ
// all ones), or the negation. Moved up, the test takes the producer's copy bound to it
// along.
void foldTest(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, MIR_INST_EXC* pCompare, MIR_INST_EXC* pTest,
              bool move) {
    const bool sameSense = (pTest->condCode == kNotEqual) == (pTest->src[1].regNo == 0);
    pTest->condCode = sameSense ? pCompare->condCode : kAlways - pCompare->condCode;
    pTest->opcodeWord = pCompare->opcodeWord;
    pTest->src[0] = pCompare->src[0];
    pTest->src[1] = pCompare->src[1];
    scmSetMirFlag(pTest, SCM_MIRF_SIGNED, scmMirFlag(pCompare, SCM_MIRF_SIGNED));
    if (move) {
        scmMoveMirInstAutoUpdate_exc(pInfo, routine, pTest, pCompare, 0);
    }
}

// A compare the tests can take over: unpredicated, unindexed, bound to no next
// instruction; when it reads a word through the condition-code register, the indexed
// constant load bound before it hands it that word, and each test takes a copy of it.
bool foldable(const MIR_INST_EXC* pInst) {
    if (!isMaskCompare(pInst) || pInst->dst.regKind != SCM_KIND_GENERAL || !scmIsCandidateReadingCC(pInst)) {
        return false;
    }
    const MIR_INST_EXC* pProducer = scmCCProducerOf(pInst);
    return pProducer == nullptr || (pProducer->opcodeWord == EU_CLD_IO && !scmMirIsPredicated(pProducer) &&
                                    !scmMirIsIndexed(pProducer) && !scmMirContinuesBundle(pProducer));
}

// Each test takes a copy of the producer, bound to it in its place before anything is
// rewritten; when one cannot be made, those made go and nothing folds.
bool bindProducerCopies(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, BASIC_BLOCK* pBlock,
                        const MIR_INST_EXC* pProducer, const std::vector<MIR_INST_EXC*>& tests) {
    std::vector<MIR_INST_EXC*> copies;
    for (MIR_INST_EXC* pTest : tests) {
        MIR_INST_EXC* pCopy = scmBindProducerCopy(pInfo, pProducer, pTest);
        if (pCopy == nullptr) {
            for (MIR_INST_EXC* pMade : copies) {
                scmDeleteMirInst_exc(pInfo, routine, pBlock, pMade);
            }
            return false;
        }
        copies.push_back(pCopy);
    }
    return true;
}

}  // namespace

int scmMultiCmp_exc(SCM_SHADER_INFO_EXC* pInfo) {
    const auto starts = [](const BASIC_BLOCK*, const MIR_INST_EXC* pInst) { return foldable(pInst); };
    return scmWalkPatternBlocks(pInfo, starts, [&](uint32_t r, BASIC_BLOCK* pBlock,
                                                   MIR_INST_EXC* pInst) -> MIR_INST_EXC* {
        if (!foldable(pInst)) {
            return scmAfterInBlock(pBlock, pInst);
        }
        MIR_INST_EXC* pProducer = scmCCProducerOf(pInst);
        const std::vector<MIR_INST_EXC*> tests = maskTests(pInfo, pInst, pProducer);
        if (tests.empty()) {
            return scmAfterInBlock(pBlock, pInst);
        }
        std::vector<bool> moves;
        for (const MIR_INST_EXC* pTest : tests) {
            moves.push_back(operandsOverwrittenBefore(pInst, pTest));
        }
        if (pProducer != nullptr && !bindProducerCopies(pInfo, r, pBlock, pProducer, tests)) {
            return scmAfterInBlock(pBlock, pInst);
        }
        for (size_t i = 0; i < tests.size(); ++i) {
            foldTest(pInfo, r, pInst, tests[i], moves[i]);
        }
        MIR_INST_EXC* pNext = scmAfterInBlock(pBlock, pInst);
        if (pProducer != nullptr) {
            scmDeleteMirInst_exc(pInfo, r, pBlock, pProducer);
        }
        scmDeleteMirInst_exc(pInfo, r, pBlock, pInst);
        scmMarkWebsStale(pInfo);
        return pNext;
    });
}
