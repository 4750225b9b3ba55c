#include "compiler/optimize/loop_split.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "compiler/backend/scm_scheduler_IPS_exc.h"
#include "compiler/backend/scm_scheduler_exc.h"
#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/basic_blocks.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/dataflow_opcodes.h"
#include "compiler/ir/dataflow_records.h"
#include "compiler/ir/definitions_and_webs.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/routine_access.h"
#include "compiler/ir/webs_and_drivers.h"
#include "compiler/optimize/induction_variables.h"
#include "compiler/optimize/loop_unrolling.h"
#include "compiler/optimize/lpc_loops.h"
#include "compiler/optimize/one_block_loop.h"
#include "compiler/optimize/scm_algebraic_optimize_exc.h"

namespace {

// FXTFL's control word: a signed integer to float.
constexpr uint32_t kIntegerToFloatWord = 0x7C0;
constexpr uint32_t kNegate = 1, kAbsolute = 2;

bool namesDestination(const MIR_SRC_REG& src, const MIR_INST_EXC* pWriter) {
    return src.regKind == pWriter->dst.regKind && src.regNo == pWriter->dst.regNo;
}

void readImmediate(MIR_SRC_REG* pSrc, uint32_t bits) {
    *pSrc = MIR_SRC_REG{};
    pSrc->regKind = SCM_KIND_IMMEDIATE;
    pSrc->regNo = bits;
    pSrc->indexReg = SCM_NO_INDEX_REG;
    for (uint32_t c = 0; c < 4; ++c) {
        pSrc->swizzle[c] = c;
    }
}

// The bits of a constant operand, or false when it names no value of its own (a
// predefined constant outside the table).
bool constantBits(const MIR_SRC_REG& src, uint32_t* pBits) {
    if (src.regKind == SCM_KIND_IMMEDIATE) {
        *pBits = src.regNo;
        return true;
    }
    if (src.regKind == SCM_KIND_PREDEFINED && src.regNo < std::size(preDefineConstTable)) {
        *pBits = preDefineConstTable[src.regNo];
        return true;
    }
    return false;
}

// The float the constant operand reads, its modifier applied.
uint32_t floatValue(const MIR_SRC_REG& src, uint32_t bits, bool isInteger) {
    float value = isInteger ? static_cast<float>(static_cast<int32_t>(bits)) : std::bit_cast<float>(bits);
    if (src.modifier & kAbsolute) {
        value = std::fabs(value);
    }
    if (src.modifier & kNegate) {
        value = -value;
    }
    return std::bit_cast<uint32_t>(value);
}

// Whether one definition of the variable, besides its update around the back branch,
// reaches the update. With several (a start set on each of two paths into the loop), the
// first one found is no start of the loop: it starts only the runs that took its path.
bool oneStartReaches(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pUpdate) {
    if (pUpdate->dst.regKind != SCM_KIND_GENERAL) {
        return true;
    }
    scmSetRegisterAllocTypeDefUseOnly_exc(pInfo, SCM_CLASS_GENERAL);
    const DEFINITIONS_LIST_EXC* pDefs = pInfo->programInfo->activeDefs;
    uint32_t start = SCM_NONE;
    uint32_t d = SCM_NONE, u = SCM_NONE;
    for (int found = scmFindFirstDefForUsage_exc(pInfo, pUpdate->dst.regNo, pUpdate, &d, &u); found;
         found = scmFindNextDefForUsage_exc(pInfo, pUpdate->dst.regNo, pUpdate, &d, &u)) {
        if (pDefs->definitions[d].defInst == pUpdate) {
            continue;
        }
        if (start != SCM_NONE && start != d) {
            return false;
        }
        start = d;
    }
    return true;
}

// Whether the instruction is one of the cone's: the DAG node holding it has its bit set.
bool inCone(const DAG_tag* pDag, const SAMPLE_NODE_tag* pSample, const MIR_INST_EXC* pInst) {
    for (uint32_t n = 0; n < pDag->nodeCount; ++n) {
        const DAG_NODE_EXC_tag& node = pDag->nodes[n];
        for (uint32_t i = 0; i < node.instCount; ++i) {
            if (node.insts[i] == pInst) {
                return ((pSample->cone[n / 32] >> (n % 32)) & 1) != 0;
            }
        }
    }
    return false;
}

// ---- the loop the split rewrites ------------------------------------------------------

using one_block_loop::kConditionAlways;
// FLTFX's control word: a float to a signed integer, saturating.
constexpr uint32_t kFloatToIntegerWord = 0x47C0;
// The prefetch covers four iterations, one array element of four channels each: the loop
// counter runs 0, 4, 8, 12 below 16 and indexes the element's first channel.
constexpr uint32_t kPrefetchIterations = 4;
constexpr uint32_t kElementChannels = 4;
constexpr uint32_t kPrefetchLimit = kPrefetchIterations * kElementChannels;
// Whole numbers up to this size, and as many trips as they allow, stay exact in float
// through the recomputation of a variable from the reference counter.
constexpr float kExactBound = 1024;

bool isConstantKind(uint32_t kind) { return kind == SCM_KIND_IMMEDIATE || kind == SCM_KIND_PREDEFINED; }

bool names(const MIR_SRC_REG& src, uint32_t kind, uint32_t reg) { return src.regKind == kind && src.regNo == reg; }

// A register channel (general file) or predicate, by kind and number.
using RegisterKey = std::pair<uint32_t, uint32_t>;

// Calls visit(key) for each general channel and predicate the instruction writes; false
// when it writes anything else (an array, an indexed or fixed register, the flags).
template <typename F>
bool forEachWrite(const MIR_INST_EXC* pInst, F visit) {
    if (scmMirFlag(pInst, SCM_MIRF_SETS_CC)) {
        return false;
    }
    if (!scmWritesDestination(pInst) || pInst->dst.regKind == SCM_KIND_NULL) {
        return true;
    }
    const MIR_DST_REG& dst = pInst->dst;
    if (dst.regKind == SCM_KIND_PREDICATE) {
        visit(RegisterKey{SCM_KIND_PREDICATE, dst.regNo});
        return true;
    }
    if (dst.regKind != SCM_KIND_GENERAL || dst.indexReg != SCM_NO_INDEX_REG) {
        return false;
    }
    const uint32_t channels = scmMirWrittenChannels(pInst);
    const uint32_t extra = scmMirFlagField(pInst, SCM_MIRF_VLOAD_EXTRA, 2);
    for (uint32_t k = 0; k <= extra; ++k) {
        for (uint32_t c = 0; c < 4; ++c) {
            if ((channels >> c) & 1) {
                visit(RegisterKey{SCM_KIND_GENERAL, scmRegChannelOf(dst.regNo + 4 * k, c)});
            }
        }
    }
    return true;
}

// Calls visit(key) for each general channel and predicate the instruction reads (its
// predicates included); false when it reads through an index.
template <typename F>
bool forEachRead(const MIR_INST_EXC* pInst, F visit) {
    for (const MIR_PREDICATE& pred : pInst->pred) {
        if (pred.present) {
            visit(RegisterKey{SCM_KIND_PREDICATE, pred.regNo});
        }
    }
    for (uint32_t s = 0; s < 3; ++s) {
        const MIR_SRC_REG& src = pInst->src[s];
        if (!scmMirReadsSource(pInst, s)) {
            continue;
        }
        if (scmIsRelativeKind(src.regKind) || src.indexReg != SCM_NO_INDEX_REG) {
            return false;
        }
        if (src.regKind == SCM_KIND_PREDICATE) {
            visit(RegisterKey{SCM_KIND_PREDICATE, src.regNo});
        } else if (src.regKind == SCM_KIND_GENERAL) {
            const uint32_t channels = scmMirReadChannels(pInst, s);
            for (uint32_t c = 0; c < 4; ++c) {
                if ((channels >> c) & 1) {
                    visit(RegisterKey{SCM_KIND_GENERAL, scmRegChannelOf(src.regNo, c)});
                }
            }
        }
    }
    return true;
}

// Whether the source reads exactly the scalar register `reg` and nothing beside it.
bool readsExactly(const MIR_INST_EXC* pInst, uint32_t s, uint32_t reg) {
    return names(pInst->src[s], SCM_KIND_GENERAL, reg) && scmMirReadChannels(pInst, s) == 1;
}

// Whether the source reads any channel of the scalar register `reg`.
bool readsRegister(const MIR_INST_EXC* pInst, uint32_t s, uint32_t reg) {
    const MIR_SRC_REG& src = pInst->src[s];
    if (!scmMirReadsSource(pInst, s) || src.regKind != SCM_KIND_GENERAL) {
        return false;
    }
    const uint32_t channels = scmMirReadChannels(pInst, s);
    for (uint32_t c = 0; c < 4; ++c) {
        if (((channels >> c) & 1) && scmRegChannelOf(src.regNo, c) == reg) {
            return true;
        }
    }
    return false;
}

bool writesRegister(const MIR_INST_EXC* pInst, const RegisterKey& key) {
    bool found = false;
    const bool known = forEachWrite(pInst, [&](const RegisterKey& written) { found = found || written == key; });
    return found || !known;
}

// The instructions of the body block from its first up to (not including) `pEnd`.
std::vector<MIR_INST_EXC*> bodyRun(const BASIC_BLOCK& body, const MIR_INST_EXC* pEnd) {
    std::vector<MIR_INST_EXC*> run;
    for (MIR_INST_EXC* p = body.firstMir; p != nullptr && p != pEnd; p = p->nextInst) {
        run.push_back(p);
    }
    return run;
}

// A value that stays the same through the loop: a constant, or a register the body does
// not write.
bool loopInvariant(const BASIC_BLOCK& body, const MIR_INST_EXC* pBack, const MIR_SRC_REG& src) {
    if (isConstantKind(src.regKind) || src.regKind == SCM_KIND_CONSTANT) {
        return src.indexReg == SCM_NO_INDEX_REG;
    }
    if (src.regKind != SCM_KIND_GENERAL || src.indexReg != SCM_NO_INDEX_REG) {
        return false;
    }
    const RegisterKey key{SCM_KIND_GENERAL, src.regNo};
    for (const MIR_INST_EXC* p : bodyRun(body, pBack)) {
        if (writesRegister(p, key)) {
            return false;
        }
    }
    return true;
}

bool inCombineGroup(const MIR_INST_EXC* pInst) {
    return scmMirFlag(pInst, SCM_MIRF_BUNDLE) || scmMirContinuesBundle(pInst);
}

// One counted loop of one body block: the head H in the loop-start block, the counter's
// update U right before the unconditional back branch, the body's one long-latency
// instruction.
struct SplitLoop {
    ROUTINE_EXC* routine;
    uint32_t routineNo;
    uint32_t bodyBlock;
    MIR_INST_EXC* head;
    MIR_INST_EXC* update;
    MIR_INST_EXC* back;
    MIR_INST_EXC* sample;
    uint32_t counter;
    uint32_t counterSource;  // the head's source that reads the counter
    uint32_t updateSource;   // the update's source that reads the counter
};

// The counter's update: a scalar add of a loop-invariant step to the counter, an integer
// one under an integer compare, a float one under a float compare; nothing else in the
// body writes the counter.
bool findUpdate(const BASIC_BLOCK& body, SplitLoop* pLoop) {
    MIR_INST_EXC* pUpdate = pLoop->back->prevInst;
    const bool floatHead = pLoop->head->opcodeWord == EU_B_REG;
    const uint32_t word = pUpdate->opcodeWord;
    if ((floatHead ? word != EU_FADD : (word != EU_IADD && word != EU_IADDI)) || pUpdate->repeatNo != 0 ||
        scmMirIsPredicated(pUpdate) || pUpdate->dst.regKind != SCM_KIND_GENERAL ||
        pUpdate->dst.indexReg != SCM_NO_INDEX_REG || pUpdate->dst.modifier != 0 || pUpdate->dst.shift != 0 ||
        pUpdate->immShift != 0 || scmMirFlag(pUpdate, SCM_MIRF_SETS_CC)) {
        return false;
    }
    const uint32_t counter = pUpdate->dst.regNo;
    const uint32_t self = readsExactly(pUpdate, 0, counter) ? 0 : 1;
    if (!readsExactly(pUpdate, self, counter) || pUpdate->src[self].modifier != 0 ||
        readsRegister(pUpdate, 1 - self, counter) || !loopInvariant(body, pLoop->back, pUpdate->src[1 - self])) {
        return false;
    }
    const RegisterKey key{SCM_KIND_GENERAL, counter};
    for (const MIR_INST_EXC* p : bodyRun(body, pUpdate)) {
        if (writesRegister(p, key)) {
            return false;
        }
    }
    pLoop->update = pUpdate;
    pLoop->counter = counter;
    pLoop->updateSource = self;
    return true;
}

// A one-block loop of a D3D10-or-later shader whose body waits on exactly one long-latency
// instruction outside any combine group; when `counted`, its counter's update stands
// right in front of the back branch and the head compares the counter with a
// loop-invariant limit.
bool findSplitLoop(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block, bool counted, SplitLoop* pLoop) {
    MIR_INST_EXC* pHead = nullptr;
    MIR_INST_EXC* pBack = nullptr;
    if (!one_block_loop::findOneBlockLoop(pInfo, routine, block, &pHead, &pBack)) {
        return false;
    }
    ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, routine);
    const BASIC_BLOCK& body = pRoutine->blocks[block + 1];
    if (pBack->prevInst == body.firstMir) {
        return false;
    }
    *pLoop = SplitLoop{pRoutine, routine, block + 1, pHead, nullptr, pBack, nullptr, 0, 0, 0};
    if (counted) {
        if (!findUpdate(body, pLoop)) {
            return false;
        }
        const uint32_t counterSource = readsExactly(pHead, 0, pLoop->counter) ? 0 : 1;
        if (!readsExactly(pHead, counterSource, pLoop->counter) || pHead->src[counterSource].modifier != 0 ||
            readsRegister(pHead, 1 - counterSource, pLoop->counter) ||
            !loopInvariant(body, pBack, pHead->src[1 - counterSource])) {
            return false;
        }
        pLoop->counterSource = counterSource;
    }
    for (MIR_INST_EXC* p : bodyRun(body, pBack)) {
        if (!INST_CAUSES_DEPENDENCY(p->opcodeWord) || inCombineGroup(p)) {
            continue;
        }
        if (pLoop->sample != nullptr) {
            return false;
        }
        pLoop->sample = p;
    }
    return pLoop->sample != nullptr;
}

// ---- the induction variables recomputed from one counter ------------------------------

// The constant operand's value as a whole number of at most the exact bound in size.
bool smallWhole(const MIR_SRC_REG& src, bool isInteger, float* pValue) {
    uint32_t bits = 0;
    if (!isConstantKind(src.regKind) || !constantBits(src, &bits)) {
        return false;
    }
    const float value = std::bit_cast<float>(floatValue(src, bits, isInteger));
    if (!(std::fabs(value) <= kExactBound) || value != std::trunc(value)) {
        return false;
    }
    *pValue = value;
    return true;
}

bool isPowerOfTwo(float value) {
    const int32_t whole = std::abs(static_cast<int32_t>(value));
    return whole != 0 && (whole & (whole - 1)) == 0;
}

// A basic variable with its start and step as whole numbers.
struct Variable {
    IV_NODE iv;
    MIR_SRC_REG start;
    MIR_SRC_REG step;
    float startValue;
    float stepValue;
};

// The basic induction variables that the body block updates, in body order.
int bodyVariables(SCM_SHADER_INFO_EXC* pInfo, const BASIC_BLOCK& body, const MIR_INST_EXC* pBack,
                  std::vector<IV_NODE>* pIvs) {
    int status = scmInitIVList_exc(pInfo);
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    for (MIR_INST_EXC* p : bodyRun(body, pBack)) {
        if (status == SCM_STATUS_SUCCESS) {
            status = scmBasicIVPattern_exc(pInfo, p);
        }
    }
    for (uint32_t i = 0; status == SCM_STATUS_SUCCESS && i < pProgram->ivCount; ++i) {
        const IV_NODE& iv = pProgram->ivList[i];
        if (iv.isBasic && iv.defInst->blockNo == pBack->blockNo && iv.defInst->routineNo == pBack->routineNo) {
            pIvs->push_back(iv);
        }
    }
    scmFreeCompilerMemory_exc(pInfo->compilerInfo, pProgram->ivList);
    pProgram->ivList = nullptr;
    pProgram->ivCount = 0;
    pProgram->ivCapacity = 0;
    return status;
}

// The variable's start and step, when both are whole numbers small enough to stay exact.
bool exactVariable(SCM_SHADER_INFO_EXC* pInfo, const IV_NODE& iv, Variable* pVariable) {
    pVariable->iv = iv;
    const bool isInteger = iv.isInteger != 0;
    return iv.defInst->repeatNo == 0 &&
           scmGetBIVFinalSource(pInfo, &iv, &pVariable->start, &pVariable->step) != 0 &&
           smallWhole(pVariable->start, isInteger, &pVariable->startValue) &&
           smallWhole(pVariable->step, isInteger, &pVariable->stepValue);
}

// The readers of the reference between its update and the back branch, which read a copy
// of the updated value once the update moves behind them; false when one reads it other
// than as exactly its scalar register.
bool readersBehindUpdate(const MIR_INST_EXC* pUpdate, const MIR_INST_EXC* pBack,
                         std::vector<std::pair<MIR_INST_EXC*, uint32_t>>* pReaders) {
    const uint32_t reg = pUpdate->dst.regNo;
    for (MIR_INST_EXC* p = pUpdate->nextInst; p != pBack; p = p->nextInst) {
        for (uint32_t s = 0; s < 3; ++s) {
            if (!readsRegister(p, s, reg)) {
                continue;
            }
            if (!readsExactly(p, s, reg) || p->pred[0].present || p->pred[1].present || p->pred[2].present) {
                return false;
            }
            pReaders->emplace_back(p, s);
        }
        for (const MIR_PREDICATE& pred : p->pred) {
            if (pred.present && pred.regNo == reg) {
                return false;
            }
        }
    }
    return true;
}

MIR_INST_EXC* insertAfter(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC** ppPosition, int* pStatus) {
    if (*pStatus != SCM_STATUS_SUCCESS) {
        return nullptr;
    }
    *pStatus = scmInsertMirInst_exc(ppPosition, pInfo, nullptr, 0);
    return *pStatus == SCM_STATUS_SUCCESS ? *ppPosition : nullptr;
}

void writeScalar(MIR_INST_EXC* pInst, uint32_t word, uint32_t reg) {
    pInst->opcodeWord = word;
    pInst->dst.regKind = SCM_KIND_GENERAL;
    pInst->dst.regNo = reg;
    pInst->dst.indexReg = SCM_NO_INDEX_REG;
    pInst->dst.writeMask = 1;
}

void readRegister(MIR_SRC_REG* pSrc, uint32_t reg, uint32_t modifier = 0) {
    readImmediate(pSrc, 0);
    pSrc->regKind = SCM_KIND_GENERAL;
    pSrc->regNo = reg;
    pSrc->modifier = modifier;
}

// A float operation of two registers into `into` after the position.
void floatOperation(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC** ppPosition, uint32_t word, uint32_t into,
                    uint32_t a, uint32_t b, uint32_t bModifier, int* pStatus) {
    if (MIR_INST_EXC* pInst = insertAfter(pInfo, ppPosition, pStatus)) {
        writeScalar(pInst, word, into);
        readRegister(&pInst->src[0], a);
        readRegister(&pInst->src[1], b, bModifier);
    }
}

// Every way into the loop but its back branch enters at `pEntry` in front of the head.
void enterThrough(ROUTINE_EXC* pRoutine, MIR_INST_EXC* pHead, MIR_INST_EXC* pBack, MIR_INST_EXC* pEntry) {
    for (MIR_INST_EXC* p = pRoutine->firstMir; p != nullptr; p = p->nextInst) {
        if (p->branchTarget == pHead && p != pBack) {
            p->branchTarget = pEntry;
            scmSetMirFlag(pEntry, SCM_MIRF_BLOCK_START, true);
        }
        if (p == pRoutine->lastMir) {
            break;
        }
    }
}

// The set-up in front of the loop: the reference's start (ref0), and the variable's step
// per step of the reference (q = step × RCP(reference step)) and start (v0), as floats;
// SCM_NONE for the ones a shortcut leaves out.
struct Recomputation {
    uint32_t ref0 = SCM_NONE;
    uint32_t q = SCM_NONE;
    uint32_t v0 = SCM_NONE;
};

int setUpRecomputation(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC** ppPosition, const Variable& ref,
                       const Variable& v, Recomputation* pOut) {
    int status = SCM_STATUS_SUCCESS;
    const bool refInteger = ref.iv.isInteger != 0, vInteger = v.iv.isInteger != 0;
    if (ref.startValue != 0) {
        status = scmConvertToFloat(pInfo, ppPosition, &ref.start, &pOut->ref0, refInteger);
    }
    if (status == SCM_STATUS_SUCCESS && v.stepValue != ref.stepValue) {
        uint32_t refStep = 0, vStep = 0;
        status = scmConvertToFloat(pInfo, ppPosition, &ref.step, &refStep, refInteger);
        if (status == SCM_STATUS_SUCCESS) {
            status = scmConvertToFloat(pInfo, ppPosition, &v.step, &vStep, vInteger);
        }
        if (MIR_INST_EXC* pRcp = insertAfter(pInfo, ppPosition, &status)) {
            writeScalar(pRcp, EU_RCP, scmRegNo(scmNextTmpRegNo_exc(pInfo), 0));
            readRegister(&pRcp->src[0], refStep);
            pOut->q = scmRegNo(scmNextTmpRegNo_exc(pInfo), 0);
            floatOperation(pInfo, ppPosition, EU_FMUL, pOut->q, vStep, pRcp->dst.regNo, 0, &status);
        }
    }
    if (status == SCM_STATUS_SUCCESS && v.startValue != 0) {
        status = scmConvertToFloat(pInfo, ppPosition, &v.start, &pOut->v0, vInteger);
    }
    return status;
}

// At the top of the body, the variable := v0 + (reference - ref0) × q, converted back to
// an integer for an integer variable.
int recompute(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC** ppPosition, const Variable& ref, const Variable& v,
              const Recomputation& r) {
    MIR_SRC_REG counter{};
    readRegister(&counter, ref.iv.defInst->dst.regNo);
    uint32_t value = 0;
    int status = scmConvertToFloat(pInfo, ppPosition, &counter, &value, ref.iv.isInteger);
    const auto step = [&](uint32_t word, uint32_t other, uint32_t modifier) {
        const uint32_t into = scmRegNo(scmNextTmpRegNo_exc(pInfo), 0);
        floatOperation(pInfo, ppPosition, word, into, value, other, modifier, &status);
        value = into;
    };
    if (r.ref0 != SCM_NONE) {
        step(EU_FADD, r.ref0, kNegate);
    }
    if (r.q != SCM_NONE) {
        step(EU_FMUL, r.q, 0);
    }
    if (r.v0 != SCM_NONE) {
        step(EU_FADD, r.v0, 0);
    }
    const uint32_t variable = v.iv.defInst->dst.regNo;
    if (MIR_INST_EXC* pLast = status == SCM_STATUS_SUCCESS ? *ppPosition : nullptr) {
        if (v.iv.isInteger) {
            if (MIR_INST_EXC* pConvert = insertAfter(pInfo, ppPosition, &status)) {
                writeScalar(pConvert, EU_FLTFX, variable);
                readRegister(&pConvert->src[0], value);
                readImmediate(&pConvert->src[1], kFloatToIntegerWord);
                scmSetMirFlag(pConvert, SCM_MIRF_SIGNED, true);
            }
        } else {
            pLast->dst.regNo = variable;
        }
    }
    return status;
}

// The reference's update moves right in front of the back branch; the readers behind its
// old place read a copy of the updated value made there.
int moveReferenceUpdate(SCM_SHADER_INFO_EXC* pInfo, const SplitLoop& loop, MIR_INST_EXC* pUpdate,
                        const std::vector<std::pair<MIR_INST_EXC*, uint32_t>>& readers) {
    MIR_INST_EXC* pCopy = pUpdate;
    const int status = scmCopyLoopInstruction_exc(pInfo, &pCopy, pUpdate, SCM_COPY_AFTER);
    if (status != SCM_STATUS_SUCCESS) {
        return status;
    }
    pCopy->dst.regNo = scmRegNo(scmNextTmpRegNo_exc(pInfo), 0);
    scmSetMirFlag(pCopy, SCM_MIRF_INDUCTION_VARIABLE, false);
    scmSetMirFlag(pCopy, SCM_MIRF_BLOCK_START, false);
    for (MIR_INST_EXC*& pLink : pCopy->treeLinks) {
        pLink = nullptr;
    }
    pCopy->exitLink = nullptr;
    for (const auto& [pReader, s] : readers) {
        pReader->src[s].regNo = pCopy->dst.regNo;
    }
    BASIC_BLOCK* pBody = &loop.routine->blocks[loop.bodyBlock];
    scmMoveMirInst_exc(pInfo, loop.routineNo, pBody, pUpdate, pBody, loop.back->prevInst);
    return SCM_STATUS_SUCCESS;
}

// The blocks, flow graph and data flow of the routine made again after a rewrite. The
// call graph stays: the data flow carries values across calls through it.
int rebuildRoutine(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine) {
    scmFreeWebsDefsUsesSpace(pInfo);
    int status = scmBuildBasicBlocks_exc(pInfo, routine, 1);
    if (status >= 0) {
        status = scmBuildFlowGraph_exc(pInfo, routine);
    }
    return status < 0 ? status : scmDoALLDataFlowAnalysis_exc(pInfo);
}

// ---- the split ------------------------------------------------------------------------

bool testBit(const uint32_t* pBits, uint32_t n) { return ((pBits[n / 32] >> (n % 32)) & 1) != 0; }
void setBit(uint32_t* pBits, uint32_t n) { pBits[n / 32] |= 1u << (n % 32); }

uint32_t nodeOf(const DAG_tag* pDag, const MIR_INST_EXC* pInst) {
    for (uint32_t n = 0; n < pDag->nodeCount; ++n) {
        for (uint32_t i = 0; i < pDag->nodes[n].instCount; ++i) {
            if (pDag->nodes[n].insts[i] == pInst) {
                return n;
            }
        }
    }
    return SCM_NONE;
}

// The sample nodes of the body's DAG, each with its cone (the node and everything it
// reaches backwards through read-after-write edges; a sample's extension and what it
// reads belong to the sample's cone) and the sample nodes inside it.
struct SampleSets {
    std::vector<SAMPLE_NODE_tag> samples;
    std::vector<uint32_t> bits;  // per sample: cone words, then dependence words
};

void collectCone(const DAG_tag* pDag, SAMPLE_NODE_tag* pSample) {
    std::vector<uint32_t> work{pSample->node};
    setBit(pSample->cone, pSample->node);
    const MIR_INST_EXC* pExtension = pDag->nodes[pSample->node].insts[0]->nextInst;
    if (pExtension != nullptr && pExtension->opcodeWord == EU_SAMP_EX) {
        const uint32_t n = nodeOf(pDag, pExtension);
        if (n != SCM_NONE) {
            setBit(pSample->cone, n);
            work.push_back(n);
        }
    }
    while (!work.empty()) {
        const uint32_t n = work.back();
        work.pop_back();
        for (const DAG_EDGE_EXC_tag* e = pDag->nodes[n].predEdges; e != nullptr; e = e->nextPred) {
            if (e->kind == SCM_CONFLICT_RAW && !testBit(pSample->cone, e->fromNode)) {
                setBit(pSample->cone, e->fromNode);
                work.push_back(e->fromNode);
            }
        }
    }
}

void collectSamples(const DAG_tag* pDag, SampleSets* pSets) {
    for (uint32_t n = 0; n < pDag->nodeCount; ++n) {
        const DAG_NODE_EXC_tag& node = pDag->nodes[n];
        if (node.instCount != 0 && INST_CAUSES_DEPENDENCY(node.insts[0]->opcodeWord)) {
            pSets->samples.push_back(SAMPLE_NODE_tag{n, nullptr, nullptr, 0, 0});
        }
    }
    const size_t coneWords = (pDag->nodeCount + 31) / 32;
    const size_t sampleWords = (pSets->samples.size() + 31) / 32;
    pSets->bits.assign(pSets->samples.size() * (coneWords + sampleWords), 0u);
    for (size_t s = 0; s < pSets->samples.size(); ++s) {
        SAMPLE_NODE_tag& sample = pSets->samples[s];
        sample.cone = pSets->bits.data() + s * (coneWords + sampleWords);
        sample.dependsOn = sample.cone + coneWords;
        collectCone(pDag, &sample);
    }
    for (size_t s = 0; s < pSets->samples.size(); ++s) {
        SAMPLE_NODE_tag& sample = pSets->samples[s];
        for (size_t o = 0; o < pSets->samples.size(); ++o) {
            if (o != s && testBit(sample.cone, pSets->samples[o].node)) {
                setBit(sample.dependsOn, static_cast<uint32_t>(o));
            }
        }
    }
}

// Whether everything the cone reads in the body it computes itself (the counter's update
// excluded), so that the cone can run ahead for later iterations.
bool coneRunsAhead(SCM_SHADER_INFO_EXC* pInfo, const DAG_tag* pDag, const SAMPLE_NODE_tag& sample,
                   MIR_INST_EXC* pUpdate) {
    for (uint32_t n = 0; n < pDag->nodeCount; ++n) {
        if (!testBit(sample.cone, n)) {
            continue;
        }
        for (uint32_t i = 0; i < pDag->nodes[n].instCount; ++i) {
            MIR_INST_EXC* pInst = pDag->nodes[n].insts[i];
            for (const MIR_PREDICATE& pred : pInst->pred) {
                if (pred.present &&
                    !scmInstIsDependsOnNextLoop(pInfo, &sample, pInst, pred.regNo, SCM_KIND_PREDICATE, pUpdate)) {
                    return false;
                }
            }
            for (uint32_t s = 0; s < std::size(pInst->src); ++s) {
                const MIR_SRC_REG& src = pInst->src[s];
                if (scmMirReadsSource(pInst, s) && !isConstantKind(src.regKind) &&
                    !scmInstIsDependsOnNextLoop(pInfo, &sample, pInst, src.regNo, src.regKind, pUpdate)) {
                    return false;
                }
            }
        }
    }
    return true;
}

// The first sample node that qualifies (the sample nodes it depends on qualify, and its
// cone runs ahead); SCM_NONE when none does, or when a second one qualifies as well.
uint32_t chooseSample(SCM_SHADER_INFO_EXC* pInfo, const DAG_tag* pDag, SampleSets* pSets, MIR_INST_EXC* pUpdate) {
    uint32_t chosen = SCM_NONE;
    for (size_t s = 0; s < pSets->samples.size(); ++s) {
        SAMPLE_NODE_tag& sample = pSets->samples[s];
        bool ready = true;
        for (size_t o = 0; o < pSets->samples.size() && ready; ++o) {
            ready = !testBit(sample.dependsOn, static_cast<uint32_t>(o)) || pSets->samples[o].qualifies;
        }
        sample.qualifies = ready && coneRunsAhead(pInfo, pDag, sample, pUpdate) ? 1 : 0;
        if (sample.qualifies) {
            if (chosen != SCM_NONE) {
                break;
            }
            chosen = static_cast<uint32_t>(s);
        }
    }
    return chosen;
}

// The cone's instructions in body order.
std::vector<MIR_INST_EXC*> coneInstructions(const DAG_tag* pDag, const SAMPLE_NODE_tag& sample,
                                            const BASIC_BLOCK& body, const MIR_INST_EXC* pBack) {
    std::vector<MIR_INST_EXC*> cone;
    for (MIR_INST_EXC* p : bodyRun(body, pBack)) {
        const uint32_t n = nodeOf(pDag, p);
        if (n != SCM_NONE && testBit(sample.cone, n)) {
            cone.push_back(p);
        }
    }
    return cone;
}

// An operation on registers without side effects: arithmetic, moves, constant and input
// loads.
bool onRegistersOnly(const MIR_INST_EXC* pInst) {
    const uint32_t opcode = scmMirOpcode(pInst);
    const bool pure = opcode < 0x0E00 || pInst->opcodeWord == EU_MOVIMM || (opcode >= 0x1000 && opcode <= 0x1107);
    return pure && pInst->flowKind == SCM_FLOW_NONE && scmWritesDestination(pInst) &&
           !INST_CAUSES_DEPENDENCY(pInst->opcodeWord);
}

bool isSampleOrExtension(const MIR_INST_EXC* pInst, const SplitLoop& loop) {
    return pInst == loop.sample || (pInst->opcodeWord == EU_SAMP_EX && pInst->prevInst == loop.sample);
}

// An instruction the prefetch may run again ahead of its iteration: an operation on
// registers alone outside any combine group, or the long-latency instruction with its
// extension.
bool repeatable(const MIR_INST_EXC* pInst, const SplitLoop& loop) {
    return isSampleOrExtension(pInst, loop) || (onRegistersOnly(pInst) && !inCombineGroup(pInst));
}

// Whether the instruction reads or writes a loop or index counter, which the inner loops
// take over.
bool namesLoopCounter(const MIR_INST_EXC* pInst) {
    const auto counterKind = [](uint32_t kind) {
        return kind == SCM_KIND_LOOP_COUNTER || kind == SCM_KIND_INDEX_COUNTER;
    };
    return counterKind(pInst->dst.regKind) || counterKind(pInst->dst.secondaryKind) ||
           std::any_of(std::begin(pInst->src), std::end(pInst->src), [&](const MIR_SRC_REG& src) {
               return counterKind(src.regKind) || counterKind(src.secondaryKind);
           });
}

// Whether the instruction writes whenever it runs: no predicate but the live lanes'.
bool writesAlways(const MIR_INST_EXC* pInst) {
    return std::all_of(std::begin(pInst->pred), std::end(pInst->pred), [](const MIR_PREDICATE& pred) {
        return !pred.present || (pred.regNo == SCM_PRED_LIVE_LANES && pred.negate == 0);
    });
}

// Whether the cone can be copied into the prefetch as it stands, the counter read as a
// running copy: the body acts on registers alone (but for its long-latency instruction)
// and leaves the loop counters alone,
// the cone holds no combine group, reads the counter as its exact scalar register and
// carries no value from one iteration to the next, and no reader in the body sees what the
// prefetch leaves in the cone's registers (behind the loop the body's last iteration has
// written them again). The sample writes a general register without modifiers.
bool coneCopyable(const SplitLoop& loop, const std::vector<MIR_INST_EXC*>& cone) {
    const BASIC_BLOCK& body = loop.routine->blocks[loop.bodyBlock];
    const MIR_INST_EXC* pSample = loop.sample;
    if (pSample->dst.regKind != SCM_KIND_GENERAL || pSample->dst.indexReg != SCM_NO_INDEX_REG ||
        pSample->dst.modifier != 0 || pSample->dst.shift != 0 ||
        std::find(cone.begin(), cone.end(), loop.update) != cone.end()) {
        return false;
    }
    // The loads of later iterations move ahead of this iteration's body: a body that
    // stores, emits or otherwise acts beyond its registers might change what they load.
    for (const MIR_INST_EXC* p : bodyRun(body, loop.update)) {
        if ((!isSampleOrExtension(p, loop) && !onRegistersOnly(p)) || namesLoopCounter(p)) {
            return false;
        }
    }
    std::set<RegisterKey> coneWrites;
    for (const MIR_INST_EXC* p : cone) {
        if (!repeatable(p, loop)) {
            return false;
        }
        for (uint32_t s = 0; s < 3; ++s) {
            if (readsRegister(p, s, loop.counter) && !readsExactly(p, s, loop.counter)) {
                return false;
            }
        }
        if (!forEachWrite(p, [&](const RegisterKey& key) { coneWrites.insert(key); })) {
            return false;
        }
    }
    // Every read of a register the cone writes, and every read by the cone of a register
    // the body writes, follows an unconditional write of it in the same iteration.
    std::set<RegisterKey> bodyWrites;
    for (const MIR_INST_EXC* p : bodyRun(body, loop.back)) {
        if (!forEachWrite(p, [&](const RegisterKey& key) { bodyWrites.insert(key); })) {
            return false;
        }
    }
    std::set<RegisterKey> written;
    for (const MIR_INST_EXC* p : bodyRun(body, loop.back)) {
        const bool inCone = std::find(cone.begin(), cone.end(), p) != cone.end();
        bool fresh = true;
        const bool known = forEachRead(p, [&](const RegisterKey& key) {
            const bool counter = key == RegisterKey{SCM_KIND_GENERAL, loop.counter};
            const bool watched = coneWrites.count(key) != 0 || (inCone && !counter && bodyWrites.count(key) != 0);
            fresh = fresh && (!watched || written.count(key) != 0);
        });
        if (!known || !fresh) {
            return false;
        }
        if (writesAlways(p)) {
            forEachWrite(p, [&](const RegisterKey& key) { written.insert(key); });
        }
    }
    return true;
}

// The key of a new indexable temporary array: one past every array's.
uint32_t newArrayKey(const SCM_PROGRAM_INFO_EXC* pProgram) {
    uint32_t key = pProgram->xSharpKeyBase;
    for (uint32_t i = 0; i < pProgram->xSharpCount; ++i) {
        key = std::max(key, pProgram->xSharp[i].key + 1);
    }
    return key;
}

// An operand naming channel `channel` of the array element the index counter selects.
template <typename Operand>
void nameElement(Operand* pOperand, uint32_t key, uint32_t channel) {
    pOperand->regKind = SCM_KIND_XSHARP_INDEXED;
    pOperand->secondaryKind = SCM_KIND_INDEX_COUNTER;
    pOperand->regNo = 0;
    pOperand->indexReg = static_cast<uint16_t>(key);
    pOperand->indexBase = static_cast<uint16_t>(channel);
}

void setLoopCounter(MIR_INST_EXC* pInst, uint32_t value) {
    pInst->opcodeWord = EU_MOVIMM;
    pInst->dst.regKind = SCM_KIND_LOOP_COUNTER;
    pInst->dst.regNo = 0;
    pInst->dst.indexReg = SCM_NO_INDEX_REG;
    pInst->dst.writeMask = 1;
    readImmediate(&pInst->src[0], value);
}

// An IBLPC on loop counter 0 against the prefetch's limit: the head, or the back branch
// that steps the counter to the next element.
void counterBranch(MIR_INST_EXC* pBranch, bool head, MIR_INST_EXC* pTarget) {
    pBranch->opcodeWord = EU_IBLPC;
    pBranch->condCode = head ? 3 : kConditionAlways;
    pBranch->loopCompare = head ? SCM_LPC_HEAD : SCM_LPC_INCREMENT | kElementChannels;
    scmSetMirFlag(pBranch, SCM_MIRF_SIGNED, true);
    pBranch->dst.regKind = SCM_KIND_NULL;
    pBranch->dst.regNo = 0;
    readImmediate(&pBranch->src[0], 0);
    pBranch->src[0].regKind = SCM_KIND_LOOP_COUNTER;
    readImmediate(&pBranch->src[1], kPrefetchLimit);
    pBranch->flowKind = head ? SCM_FLOW_LOOP : SCM_FLOW_LOOP_END;
    pBranch->branchTarget = pTarget;
    scmSetMirFlag(pTarget, SCM_MIRF_BLOCK_START, true);
}

// A copy of the loop head's compare that leaves when the counter (read from `counter`)
// has reached the limit: a break out of the inner loop to `pTarget`.
void limitGuard(MIR_INST_EXC* pGuard, const SplitLoop& loop, uint32_t counter, MIR_INST_EXC* pTarget) {
    const MIR_INST_EXC* pHead = loop.head;
    pGuard->opcodeWord = pHead->opcodeWord;
    pGuard->condCode = pHead->condCode;
    scmSetMirFlag(pGuard, SCM_MIRF_SIGNED, scmMirFlag(pHead, SCM_MIRF_SIGNED));
    pGuard->dst = pHead->dst;
    pGuard->src[0] = pHead->src[0];
    pGuard->src[1] = pHead->src[1];
    pGuard->src[loop.counterSource].regNo = counter;
    pGuard->flowKind = SCM_FLOW_IF_COMPARE;
    pGuard->branchTarget = pTarget;
    scmSetMirFlag(pTarget, SCM_MIRF_BLOCK_START, true);
}

// A copy of a body instruction after the position, the counter read as `counter`.
int copyForPrefetch(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC** ppPosition, const MIR_INST_EXC* pModel,
                    uint32_t from, uint32_t to) {
    const int status = scmCopyLoopInstruction_exc(pInfo, ppPosition, pModel, SCM_COPY_AFTER);
    if (status != SCM_STATUS_SUCCESS) {
        return status;
    }
    MIR_INST_EXC* pCopy = *ppPosition;
    for (MIR_INST_EXC*& pLink : pCopy->treeLinks) {
        pLink = nullptr;
    }
    pCopy->exitLink = nullptr;
    scmSetMirFlag(pCopy, SCM_MIRF_BLOCK_START, false);
    scmSetMirFlag(pCopy, SCM_MIRF_INDUCTION_VARIABLE, false);
    for (uint32_t s = 0; s < 3; ++s) {
        if (readsExactly(pCopy, s, from)) {
            pCopy->src[s].regNo = to;
        }
    }
    return SCM_STATUS_SUCCESS;
}

// A new indexable temporary array of one element per prefetched iteration: its key.
int declareArray(SCM_SHADER_INFO_EXC* pInfo, uint32_t* pKey) {
    SCM_PROGRAM_INFO_EXC* pProgram = pInfo->programInfo;
    *pKey = newArrayKey(pProgram);
    const int status = scmAddXSharpInfo_exc(pInfo);
    if (status == SCM_STATUS_SUCCESS) {
        XSHARP_INFO_EXC& array = pProgram->xSharp[pProgram->xSharpCount - 1];
        array = XSHARP_INFO_EXC{};
        array.key = *pKey;
        array.elementCount = kPrefetchIterations;
    }
    return status;
}

// The cone's copies after the position, reading the running copy of the counter, linked to
// each other where the originals were; the sample's copy writes the array element.
int copyCone(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC** ppPosition, const SplitLoop& loop,
             const std::vector<MIR_INST_EXC*>& cone, uint32_t running, uint32_t key) {
    std::map<const MIR_INST_EXC*, MIR_INST_EXC*> copies;
    for (const MIR_INST_EXC* pModel : cone) {
        const int status = copyForPrefetch(pInfo, ppPosition, pModel, loop.counter, running);
        if (status != SCM_STATUS_SUCCESS) {
            return status;
        }
        copies[pModel] = *ppPosition;
    }
    for (const auto& [pModel, pCopy] : copies) {
        for (MIR_INST_EXC** ppLink : {&pCopy->partner, &pCopy->sampleExLink, &pCopy->sampleBackLink}) {
            const auto found = copies.find(*ppLink);
            *ppLink = found != copies.end() ? found->second : *ppLink;
        }
    }
    nameElement(&copies[loop.sample]->dst, key, 0);
    return SCM_STATUS_SUCCESS;
}

// The inner loops are the loop head's children, the prefetch first.
void linkInnerLoops(MIR_INST_EXC* pHead, MIR_INST_EXC* pPrefetchHead, MIR_INST_EXC* pBodyHead) {
    pHead->treeLinks[SCM_LOOP_FIRST_CHILD] = pPrefetchHead;
    pPrefetchHead->treeLinks[SCM_LOOP_PARENT] = pHead;
    pPrefetchHead->treeLinks[SCM_LOOP_NEXT_SIBLING] = pBodyHead;
    pBodyHead->treeLinks[SCM_LOOP_PARENT] = pHead;
    pBodyHead->treeLinks[SCM_LOOP_PREV_SIBLING] = pPrefetchHead;
}

// The body's long-latency instruction becomes moves from the array element, channel by
// channel under its predicates; it and its extension go.
int readParkedValue(SCM_SHADER_INFO_EXC* pInfo, const SplitLoop& loop, uint32_t key) {
    MIR_INST_EXC* pSample = loop.sample;
    MIR_INST_EXC* pExtension = pSample->nextInst->opcodeWord == EU_SAMP_EX ? pSample->nextInst : nullptr;
    MIR_INST_EXC* pMove = pSample;
    int status = SCM_STATUS_SUCCESS;
    for (uint32_t c = 0; c < 4; ++c) {
        if (((pSample->sampleMask >> c) & 1) == 0) {
            continue;
        }
        MIR_INST_EXC* pInst = insertAfter(pInfo, &pMove, &status);
        if (pInst == nullptr) {
            return status;
        }
        writeScalar(pInst, EU_FMOV, scmRegChannelOf(pSample->dst.regNo, c));
        readImmediate(&pInst->src[0], 0);
        nameElement(&pInst->src[0], key, c);
        std::copy(std::begin(pSample->pred), std::end(pSample->pred), std::begin(pInst->pred));
    }
    BASIC_BLOCK* pBody = &loop.routine->blocks[loop.bodyBlock];
    if (pExtension != nullptr) {
        scmDeleteMirInst_exc(pInfo, loop.routineNo, pBody, pExtension);
    }
    scmDeleteMirInst_exc(pInfo, loop.routineNo, pBody, pSample);
    return SCM_STATUS_SUCCESS;
}

// The split for the chosen cone. In front of the body, a running copy t of the counter and
// an inner loop on loop counter 0 of four trips: each trip leaves when t has reached the
// limit (so nothing loads for an iteration the loop does not run), runs the cone for t
// with the long-latency instruction writing its result into element k of a new array, and
// steps t as the update steps the counter. The body then runs in a second inner loop of
// four trips, each leaving when the counter has reached the limit: one body per original
// iteration, its long-latency instruction a move from element k.
//
//   H:   head (leaves the loop)           BH:  IBLPC head -> BK
//        t := counter                          IB/B counter reached the limit -> BK
//        LPC0 := 0                             body (the sample a move from the element)
//   PH:  IBLPC head -> PEND                    update
//        IB/B t reached the limit -> PEND      IBLPC step 4 below 16 -> BH
//        cone for t into element k        BK:  back branch -> H
//        t := t + step
//        IBLPC step 4 below 16 -> PH
//   PEND: LPC0 := 0
int splitLoop(SCM_SHADER_INFO_EXC* pInfo, const SplitLoop& loop, const std::vector<MIR_INST_EXC*>& cone) {
    uint32_t key = 0;
    int status = declareArray(pInfo, &key);
    const uint32_t running = scmRegNo(scmNextTmpRegNo_exc(pInfo), 0);
    MIR_INST_EXC* pPosition = loop.head;
    if (MIR_INST_EXC* pCopy = insertAfter(pInfo, &pPosition, &status)) {
        writeScalar(pCopy, EU_FMOV, running);
        readRegister(&pCopy->src[0], loop.counter);
    }
    MIR_INST_EXC* pPrefetchStart = insertAfter(pInfo, &pPosition, &status);
    MIR_INST_EXC* pPrefetchHead = insertAfter(pInfo, &pPosition, &status);
    MIR_INST_EXC* pPrefetchGuard = insertAfter(pInfo, &pPosition, &status);
    status = status == SCM_STATUS_SUCCESS ? copyCone(pInfo, &pPosition, loop, cone, running, key) : status;
    status = status == SCM_STATUS_SUCCESS ? copyForPrefetch(pInfo, &pPosition, loop.update, loop.counter, running)
                                          : status;
    if (status == SCM_STATUS_SUCCESS) {
        pPosition->dst.regNo = running;
    }
    MIR_INST_EXC* pPrefetchBack = insertAfter(pInfo, &pPosition, &status);
    MIR_INST_EXC* pBodyStart = insertAfter(pInfo, &pPosition, &status);
    MIR_INST_EXC* pBodyHead = insertAfter(pInfo, &pPosition, &status);
    MIR_INST_EXC* pBodyGuard = insertAfter(pInfo, &pPosition, &status);
    MIR_INST_EXC* pBodyBack = loop.update;
    insertAfter(pInfo, &pBodyBack, &status);
    if (status != SCM_STATUS_SUCCESS) {
        return status;
    }
    setLoopCounter(pPrefetchStart, 0);
    setLoopCounter(pBodyStart, 0);
    counterBranch(pPrefetchHead, true, pBodyStart);
    limitGuard(pPrefetchGuard, loop, running, pBodyStart);
    counterBranch(pPrefetchBack, false, pPrefetchHead);
    counterBranch(pBodyHead, true, loop.back);
    limitGuard(pBodyGuard, loop, loop.counter, loop.back);
    counterBranch(pBodyBack, false, pBodyHead);
    linkInnerLoops(loop.head, pPrefetchHead, pBodyHead);
    return readParkedValue(pInfo, loop, key);
}

}  // namespace

int scmInstIsDependsOnNextLoop(SCM_SHADER_INFO_EXC* pInfo, const SAMPLE_NODE_tag* pSample, MIR_INST_EXC* pInst,
                               uint32_t reg, uint32_t kind, MIR_INST_EXC* pExcluded) {
    if (kind != SCM_KIND_GENERAL && kind != SCM_KIND_PREDICATE) {
        return 1;
    }
    scmSetRegisterAllocTypeDefUseOnly_exc(pInfo, kind == SCM_KIND_GENERAL ? SCM_CLASS_GENERAL : SCM_CLASS_PREDICATE);
    const DEFINITIONS_LIST_EXC* pDefs = pInfo->programInfo->activeDefs;
    const DAG_tag* pDag = pInfo->programInfo->dag;
    uint32_t d = SCM_NONE, u = SCM_NONE;
    for (int found = scmFindFirstDefForUsage_exc(pInfo, reg, pInst, &d, &u); found;
         found = scmFindNextDefForUsage_exc(pInfo, reg, pInst, &d, &u)) {
        const MIR_INST_EXC* pDef = pDefs->definitions[d].defInst;
        if (!scmIsRealMir(pDef) || pDef == pInst || pDef == pExcluded || pDef->routineNo != pInst->routineNo ||
            pDef->blockNo != pInst->blockNo) {
            continue;
        }
        if (!inCone(pDag, pSample, pDef)) {
            return 0;
        }
    }
    return 1;
}

int scmGetBIVFinalSource(SCM_SHADER_INFO_EXC* pInfo, const IV_NODE* pIv, MIR_SRC_REG* pStart, MIR_SRC_REG* pStep) {
    MIR_INST_EXC* pUpdate = pIv->defInst;
    const uint32_t self = namesDestination(pUpdate->src[1], pUpdate) ? 1 : 0;
    const uint32_t other = 1 - self;
    *pStart = pUpdate->src[self];
    *pStep = pUpdate->src[other];
    if (!namesDestination(pUpdate->src[self], pUpdate) || !oneStartReaches(pInfo, pUpdate)) {
        return 0;
    }
    const int start = scmGetFinalSource(pInfo, pUpdate, &pUpdate->src[self], pStart, 1);
    const int step = scmGetFinalSource(pInfo, pUpdate, &pUpdate->src[other], pStep, 0);
    return start != 0 && step != 0 ? 1 : 0;
}

int scmConvertToFloat(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC** ppPosition, const MIR_SRC_REG* pSrc, uint32_t* pReg,
                      int isInteger) {
    const int status = scmInsertMirInst_exc(ppPosition, pInfo, nullptr, 0);
    if (status != SCM_STATUS_SUCCESS) {
        return status;
    }
    MIR_INST_EXC* pInst = *ppPosition;
    *pReg = scmRegNo(scmNextTmpRegNo_exc(pInfo), 0);
    pInst->dst.regKind = SCM_KIND_GENERAL;
    pInst->dst.regNo = *pReg;
    pInst->dst.indexReg = SCM_NO_INDEX_REG;
    pInst->dst.writeMask = 1;
    uint32_t bits = 0;
    if (constantBits(*pSrc, &bits)) {
        pInst->opcodeWord = EU_MOVIMM;
        readImmediate(&pInst->src[0], floatValue(*pSrc, bits, isInteger != 0));
        return SCM_STATUS_SUCCESS;
    }
    pInst->src[0] = *pSrc;
    if (!isInteger) {
        pInst->opcodeWord = EU_FMOV;
        return SCM_STATUS_SUCCESS;
    }
    pInst->opcodeWord = EU_FXTFL;
    readImmediate(&pInst->src[1], kIntegerToFloatWord);
    scmSetMirFlag(pInst, SCM_MIRF_SIGNED, true);
    return SCM_STATUS_SUCCESS;
}

int scmTransformBIV2DIV(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block, int* pChanged) {
    *pChanged = 0;
    ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, routine);
    if (pRoutine == nullptr || !scmIsBlock(pRoutine, block)) {
        return 0;
    }
    const BASIC_BLOCK& body = pRoutine->blocks[block];
    MIR_INST_EXC* pBack = body.lastMir;
    if (pBack == nullptr || pBack->opcodeWord != EU_IB || pBack->condCode != kConditionAlways ||
        pBack->branchTarget == nullptr || pBack == body.firstMir) {
        return 0;
    }
    MIR_INST_EXC* pHead = pBack->branchTarget;
    std::vector<IV_NODE> ivs;
    if (bodyVariables(pInfo, body, pBack, &ivs) != SCM_STATUS_SUCCESS || ivs.empty()) {
        return 0;
    }
    for (const IV_NODE& iv : ivs) {
        if (iv.defInst->repeatNo != 0) {
            return 0;
        }
    }
    // The reference is the variable the head compares (the last one when it compares
    // none); the others are recomputed from it only where float arithmetic gives exactly
    // what their own steps give: whole starts and steps and a limit of at most the exact
    // bound, the reference stepping by a power of two.
    const auto tested = std::find_if(ivs.begin(), ivs.end(), [&](const IV_NODE& iv) {
        return readsExactly(pHead, 0, iv.defInst->dst.regNo) || readsExactly(pHead, 1, iv.defInst->dst.regNo);
    });
    if (tested != ivs.end()) {
        std::rotate(tested, tested + 1, ivs.end());
    }
    Variable ref{};
    std::vector<Variable> others;
    if (ivs.size() > 1) {
        const uint32_t refReg = ivs.back().defInst->dst.regNo;
        const uint32_t counterSource = readsExactly(pHead, 0, refReg) ? 0 : 1;
        float limit = 0;
        if (!exactVariable(pInfo, ivs.back(), &ref) || !isPowerOfTwo(ref.stepValue) ||
            !readsExactly(pHead, counterSource, refReg) ||
            !smallWhole(pHead->src[1 - counterSource], pHead->opcodeWord != EU_B_REG, &limit)) {
            return 0;
        }
        for (size_t i = 0; i + 1 < ivs.size(); ++i) {
            Variable v{};
            if (!exactVariable(pInfo, ivs[i], &v)) {
                return 0;
            }
            others.push_back(v);
        }
    } else {
        ref.iv = ivs.back();
    }
    MIR_INST_EXC* pRefUpdate = ref.iv.defInst;
    std::vector<std::pair<MIR_INST_EXC*, uint32_t>> readers;
    if (pRefUpdate != pBack->prevInst && !readersBehindUpdate(pRefUpdate, pBack, &readers)) {
        return 0;
    }
    // The set-up goes in front of the head, entered by every way into the loop.
    MIR_INST_EXC* pSetUp = pHead->prevInst;
    if (!others.empty() && (pSetUp == nullptr || pSetUp->routineNo != pHead->routineNo)) {
        return 0;
    }
    int status = SCM_STATUS_SUCCESS;
    MIR_INST_EXC* pTop = pHead;
    for (size_t i = 0; i < others.size() && status == SCM_STATUS_SUCCESS; ++i) {
        Recomputation r;
        MIR_INST_EXC* pBefore = pSetUp;
        status = setUpRecomputation(pInfo, &pSetUp, ref, others[i], &r);
        if (status == SCM_STATUS_SUCCESS && pSetUp != pBefore) {
            enterThrough(pRoutine, pHead, pBack, pBefore->nextInst);
        }
        status = status == SCM_STATUS_SUCCESS ? recompute(pInfo, &pTop, ref, others[i], r) : status;
    }
    const bool moved = pRefUpdate != pBack->prevInst;
    if (moved && status == SCM_STATUS_SUCCESS) {
        const SplitLoop loop{pRoutine, routine, block, pHead, pRefUpdate, pBack, nullptr, 0, 0, 0};
        status = moveReferenceUpdate(pInfo, loop, pRefUpdate, readers);
    }
    // A pool that ran dry half-way still leaves the blocks describing the instructions.
    *pChanged = moved || !others.empty() ? 1 : 0;
    if (*pChanged && rebuildRoutine(pInfo, routine) != SCM_STATUS_SUCCESS) {
        return 0;
    }
    return status == SCM_STATUS_SUCCESS ? 1 : 0;
}

int scmDoLoopSplitOpt_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block) {
    SplitLoop loop{};
    if (!findSplitLoop(pInfo, routine, block, false, &loop)) {
        return 1;
    }
    int changed = 0;
    scmTransformBIV2DIV(pInfo, routine, block + 1, &changed);
    if (!findSplitLoop(pInfo, routine, block, true, &loop)) {
        return 0;
    }
    if (scmAllocateDag_exc(pInfo) != SCM_STATUS_SUCCESS) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    DAG_tag* pDag = pInfo->programInfo->dag;
    std::vector<MIR_INST_EXC*> cone;
    if (scmBuildDag_exc(routine, loop.bodyBlock, pDag) == SCM_STATUS_SUCCESS) {
        SampleSets sets;
        collectSamples(pDag, &sets);
        const uint32_t chosen = chooseSample(pInfo, pDag, &sets, loop.update);
        if (chosen != SCM_NONE && pDag->nodes[sets.samples[chosen].node].insts[0] == loop.sample) {
            cone = coneInstructions(pDag, sets.samples[chosen], loop.routine->blocks[loop.bodyBlock], loop.back);
        }
    }
    scmFreeCompilerMemory_exc(pInfo->compilerInfo, pDag->passPlainNodes);
    scmFreeCompilerMemory_exc(pInfo->compilerInfo, pDag->passWaitingNodes);
    pDag->passPlainNodes = nullptr;
    pDag->passWaitingNodes = nullptr;
    scmDeallocateDag_exc(pDag);
    if (cone.empty() || !coneCopyable(loop, cone) || newArrayKey(pInfo->programInfo) >= SCM_NO_INDEX_REG) {
        return 0;
    }
    const int status = splitLoop(pInfo, loop, cone);
    return status != SCM_STATUS_SUCCESS ? status : rebuildRoutine(pInfo, routine);
}
