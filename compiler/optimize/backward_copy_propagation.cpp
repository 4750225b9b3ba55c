#include "compiler/optimize/backward_copy_propagation.h"

#include <bit>
#include <vector>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/basic_blocks.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/dataflow_opcodes.h"
#include "compiler/ir/def_use_chains.h"
#include "compiler/ir/definitions_and_webs.h"
#include "compiler/ir/dominators.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/operand_queries.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/routine_access.h"
#include "compiler/ir/ssa_construction.h"
#include "compiler/ir/webs_and_drivers.h"

namespace {

constexpr uint32_t kMaxChannels = 4;

// Operations that can take over a saturating copy's result modifier, and a shifting
// copy's result shift (low halves of their opcode words).
bool takesSaturation(uint32_t opcode) {
    switch (opcode) {
    case 0x0000:
    case 0x0100:
    case 0x0884:
    case 0x0886:
    case 0x0892:
    case 0x0C00:
    case 0x0C01:
    case 0x0C84:
    case 0x0C86:
    case 0x1424:
    case 0x1425:
    case 0x1440:
    case 0x1441: return true;
    default:
        return (opcode >= 0x0800 && opcode <= 0x0802) || (opcode >= 0x0C04 && opcode <= 0x0C0B) ||
               (opcode >= 0x0D00 && opcode <= 0x0D06) || (opcode >= 0x1400 && opcode <= 0x1421);
    }
}
bool takesShift(uint32_t opcode) {
    return opcode == 0x0000 || opcode == 0x0100 || (opcode >= 0x0800 && opcode <= 0x0802) || opcode == 0x0C00 ||
           opcode == 0x0C01 || opcode == 0x0C04 || (opcode >= 0x0D00 && opcode <= 0x0D06);
}
// Operations whose result changes sign with the sign of the sources named by
// negatedSources.
bool takesNegation(uint32_t word) {
    return word == EU_FMOV || word == EU_FMAD || word == EU_FADD || word == EU_FMUL;
}
uint32_t negatedSources(uint32_t word) {
    switch (word) {
    case EU_FADD: return 0b011;
    case EU_FMAD: return 0b101;
    default: return 0b001;
    }
}

bool saturates(const MIR_DST_REG& dst) { return dst.modifier != 0 && dst.modifier != 2; }

// Register r moved by k channels (k may be negative) within its register.
uint32_t advance(uint32_t reg, int32_t k) { return (reg & ~3u) | ((reg + static_cast<uint32_t>(k)) & 3u); }

uint32_t channelsBelow(uint32_t count) { return (1u << count) - 1; }

struct Tables {
    SCM_SHADER_INFO_EXC* info;
    DEFINITIONS_LIST_EXC* defs;
    USES_LIST_EXC* uses;
    WEBS_LIST_EXC* webs;

    explicit Tables(SCM_SHADER_INFO_EXC* pInfo)
        : info(pInfo), defs(pInfo->programInfo->activeDefs), uses(pInfo->programInfo->activeUses),
          webs(pInfo->programInfo->activeWebs) {}

    DEFINITION_EXC& def(uint32_t d) const { return defs->definitions[d]; }
    USAGE_EXC& use(uint32_t u) const { return uses->usages[u]; }

    template <typename F>
    void forEachUse(uint32_t d, F visit) const {
        scmForEachUsage(uses, def(d).firstUse, &USAGE_EXC::nextUseOfDef, visit);
    }
    uint32_t useCount(uint32_t d) const {
        uint32_t n = 0;
        forEachUse(d, [&](uint32_t) { ++n; });
        return n;
    }
    bool onlyUseIs(uint32_t d, const MIR_INST_EXC* pInst) const {
        return useCount(d) == 1 && use(def(d).firstUse).useInst == pInst;
    }
    uint32_t webSize(uint32_t web) const {
        uint32_t n = 0;
        if (web < webs->count) {
            scmForEachDefOfWeb(defs, webs->webs[web].firstDef, [&](uint32_t) { ++n; });
        }
        return n;
    }
    // The one definition of the register that the instruction reads; none when another
    // definition reaches it too.
    uint32_t onlyReaching(uint32_t reg, MIR_INST_EXC* pInst) const {
        const uint32_t x = scmFindMirRegNoDef_exc(info, reg, pInst, 1);
        if (x == SCM_NONE || x >= defs->count) {
            return SCM_NONE;
        }
        bool other = false;
        scmForEachDefOfReg(defs, reg, [&](uint32_t d) {
            other = other || (d != x && scmCheckCurDefReachCurInst(defs, uses, d, pInst));
        });
        return other ? SCM_NONE : x;
    }
    // The definition of channel k of the instruction's destination that it makes itself.
    uint32_t ownDef(MIR_INST_EXC* pInst, uint32_t k) const {
        const uint32_t d = scmFindDefForInst_exc(info, advance(pInst->dst.regNo, static_cast<int32_t>(k)), pInst, 1);
        return d < defs->count ? d : SCM_NONE;
    }
};

// The channels of a source the instruction reads (each as the repetition reading it).
uint32_t sourceRepetitions(const MIR_INST_EXC* pInst, uint32_t s) {
    const bool once = (pInst->src[s].chanSel & SCM_SRC_NO_REPLICATION) != 0;
    return once ? 1 : scmMirSourceChannels(pInst, scmMirChannelCount(pInst));
}

uint32_t readRegister(const MIR_SRC_REG& src, uint32_t repetition) {
    return (src.chanSel & SCM_SRC_NO_REPLICATION) ? src.regNo : advance(src.regNo, static_cast<int32_t>(repetition));
}

bool isIndexedKind(uint32_t kind) { return kind == SCM_KIND_REG_INDEXED || kind == SCM_KIND_XSHARP_INDEXED; }

// Whether the instruction writes channel register v of the general file (an indexed write
// may write anything).
bool writesChannel(const MIR_INST_EXC* pInst, uint32_t v) {
    if (!scmWritesDestination(pInst)) {
        return false;
    }
    if (isIndexedKind(pInst->dst.regKind)) {
        return true;
    }
    if (pInst->dst.regKind != SCM_KIND_GENERAL) {
        return false;
    }
    const uint32_t channels = scmMirWrittenChannels(pInst);
    const uint32_t extra = scmMirFlagField(pInst, SCM_MIRF_VLOAD_EXTRA, 2);
    for (uint32_t k = 0; k <= extra; ++k) {
        for (uint32_t c = 0; c < kMaxChannels; ++c) {
            if (((channels >> c) & 1) && advance(pInst->dst.regNo + 4 * k, static_cast<int32_t>(c)) == v) {
                return true;
            }
        }
    }
    return false;
}

// Whether the instruction reads channel register v in one of its repetitions from
// `first` on (indexed reads may read anything).
bool readsChannel(const MIR_INST_EXC* pInst, uint32_t v, uint32_t first) {
    const uint32_t count = scmMirChannelCount(pInst);
    for (uint32_t s = 0; s < 3; ++s) {
        const MIR_SRC_REG& src = pInst->src[s];
        if (!scmMirReadsSource(pInst, s)) {
            continue;
        }
        if (isIndexedKind(src.regKind)) {
            return true;
        }
        if (src.regKind != SCM_KIND_GENERAL) {
            continue;
        }
        const bool once = (src.chanSel & SCM_SRC_NO_REPLICATION) != 0;
        const uint32_t stepping = scmMirSourceChannels(pInst, count);
        for (uint32_t r = first; r < count; ++r) {
            if ((once || ((stepping >> r) & 1)) && readRegister(src, r) == v) {
                return true;
            }
        }
    }
    if (pInst->opcodeWord == EU_ITMS) {
        for (uint32_t r = first; r < count; ++r) {
            if (advance(pInst->dst.regNo, static_cast<int32_t>(r)) == v) {
                return true;
            }
        }
    }
    return false;
}

// The copy being looked at: source S, destination D, channel count, and what it does
// beside copying.
struct Copy {
    MIR_INST_EXC* inst;
    uint32_t s;
    uint32_t d;
    uint32_t count;
    bool saturating;
    bool shifting;
    bool negating;
    bool predicated;

    explicit Copy(MIR_INST_EXC* pCopy)
        : inst(pCopy), s(pCopy->src[0].regNo), d(pCopy->dst.regNo), count(scmMirChannelCount(pCopy)),
          saturating(saturates(pCopy->dst)), shifting(pCopy->dst.shift != 0), negating(pCopy->src[0].modifier == 1),
          predicated(scmMirIsPredicated(pCopy)) {}

    uint32_t all() const { return channelsBelow(count); }
    uint32_t source(uint32_t n) const { return advance(s, static_cast<int32_t>(n)); }
    uint32_t destination(uint32_t n) const { return advance(d, static_cast<int32_t>(n)); }
    bool rewritesOperation() const { return saturating || shifting || negating || predicated; }
};

bool isCopyCandidate(const MIR_INST_EXC* pInst) {
    const MIR_SRC_REG& src = pInst->src[0];
    return pInst->opcodeWord == EU_FMOV && src.regKind == SCM_KIND_GENERAL &&
           !(src.chanSel & SCM_SRC_NO_REPLICATION) && isIndexedKind(pInst->dst.regKind) == false;
}

// A copy the single-definition propagation looks at further.
bool singleDefinitionCandidate(const MIR_INST_EXC* p) {
    return isCopyCandidate(p) && p->src[0].modifier <= 1 && p->dst.regKind == SCM_KIND_GENERAL;
}

// The block lies on the chain of immediate dominators from the exit block: every run of
// the routine passes it.
bool dominatesExit(ROUTINE_EXC* pRoutine, uint32_t block) {
    uint32_t b = SCM_BLOCK_EXIT;
    for (uint32_t steps = 0; scmIsBlock(pRoutine, b) && steps <= pRoutine->blockSlots; ++steps) {
        if (b == block) {
            return true;
        }
        const uint32_t next = pRoutine->blocks[b].immediateDominator;
        if (next == b) {
            break;
        }
        b = next;
    }
    return false;
}

// One channel of a copy whose source has one reaching definition.
struct Channel {
    MIR_INST_EXC* defining = nullptr;  // I
    uint32_t repetition = 0;           // the repetition of I that writes S_n
    uint32_t newDestination = 0;       // I's destination once it writes D
};

class SingleDefinitionCopy {
public:
    SingleDefinitionCopy(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, BASIC_BLOCK* pBlock, MIR_INST_EXC* pCopy)
        : t_(pInfo), routine_(routine), block_(pBlock), c_(pCopy) {}

    // 0, or 0x80000002 when a record or an instruction could not be had.
    int run() {
        if (!candidate()) {
            return SCM_STATUS_SUCCESS;
        }
        for (uint32_t n = 0; n < c_.count; ++n) {
            const uint32_t x = t_.onlyReaching(c_.source(n), c_.inst);
            slots_[n] = x != SCM_NONE ? t_.def(x).defInst : nullptr;
            scmForEachDefOfReg(t_.defs, c_.source(n), [&](uint32_t d) {
                if (scmCheckCurDefReachCurInst(t_.defs, t_.uses, d, c_.inst)) {
                    writers_[n].push_back(t_.def(d).defInst);
                }
            });
        }
        uint32_t keep = c_.all();
        for (uint32_t n = 0; n < c_.count; ++n) {
            if (channelQualifies(n)) {
                keep &= ~(1u << n);
            }
        }
        if (!closeKeepMask(&keep)) {
            return SCM_STATUS_SUCCESS;
        }
        return rewrite(keep);
    }

private:
    bool candidate() const { return singleDefinitionCandidate(c_.inst); }

    // Whether the copy may reach across blocks.
    bool crossing(uint32_t x, uint32_t n) const {
        if (scmShaderType(t_.info->shaderVersion) == SCM_SHADER_HULL) {
            return false;
        }
        const DEFINITION_EXC& def = t_.def(x);
        if (t_.webSize(def.defWeb) != 1 || (def.defFlags & (SCM_DEF_GROUPED | SCM_DEF_IO | SCM_DEF_ARRAY)) != 0) {
            return false;
        }
        const uint32_t own = scmFindDefForInst_exc(t_.info, c_.destination(n), c_.inst, 1);
        // The destination's channel is written by the copy alone, so a reader in another
        // block that reads it instead of the source finds the value the copy made.
        return own < t_.defs->count && t_.webSize(t_.def(own).defWeb) == 1 &&
               scmIfCurRegOnlyOneDef_exc(t_.info, c_.destination(n));
    }

    // The defining instruction can take over what the copy does.
    bool compatible(const MIR_INST_EXC* pI) const {
        const uint32_t opcode = scmMirOpcode(pI);
        if (c_.saturating && (pI->dst.modifier != 0 || !takesSaturation(opcode))) {
            return false;
        }
        if (c_.shifting && (pI->dst.shift != 0 || !takesShift(opcode))) {
            return false;
        }
        return !c_.negating || (takesNegation(pI->opcodeWord) && !saturates(pI->dst));
    }

    bool predicateAllows(MIR_INST_EXC* pI) const {
        if (!c_.predicated) {
            return true;
        }
        if (scmMirIsPredicated(pI) && !scmMirSamePredicates(pI, c_.inst)) {
            return false;
        }
        for (const MIR_PREDICATE& pred : c_.inst->pred) {
            if (pred.present && scmCheckDefExistInMir(pI->nextInst, c_.inst, pred.regNo, SCM_KIND_PREDICATE)) {
                return false;
            }
        }
        return true;
    }

    // Steps 2 to 4 for channel n: true when it can leave the copy.
    bool channelQualifies(uint32_t n) {
        Channel& ch = channels_[n];
        const uint32_t x = t_.onlyReaching(c_.source(n), c_.inst);
        if (x == SCM_NONE) {
            return false;
        }
        // An input, output or patch register keeps its own value: the shader leaves with
        // it, whether or not a use records that.
        if (t_.def(x).defFlags & SCM_DEF_IO) {
            return false;
        }
        const bool cross = crossing(x, n);
        MIR_INST_EXC* pI = t_.def(x).defInst;
        if (!scmIsRealMir(pI) || pI == c_.inst || pI->dst.regKind != SCM_KIND_GENERAL ||
            scmMirFlagField(pI, SCM_MIRF_VLOAD_EXTRA, 2) != 0 || !compatible(pI)) {
            return false;
        }
        ROUTINE_EXC* pRoutine = scmRoutineAt(t_.info, routine_);
        if (scmMirFlag(pI, SCM_MIRF_NO_BLOCK_PRED) && !dominatesExit(pRoutine, pI->blockNo)) {
            return false;
        }
        if (pI->routineNo != c_.inst->routineNo || (!cross && pI->blockNo != c_.inst->blockNo) ||
            !predicateAllows(pI)) {
            return false;
        }
        ch.defining = pI;
        ch.repetition = t_.def(x).channel;
        // usesAllow has the copy read every channel I writes, so I's repetitions map into the
        // copy's channels and stay within D's register.
        const uint32_t written = scmMirWrittenChannels(pI);
        ch.newDestination = advance(c_.destination(n), -static_cast<int32_t>(ch.repetition));
        // Samples, memory loads and reductions place their results by their masks from
        // channel x of their register group: their destination keeps its channel.
        if (scmIsCheckClass(pI) && scmRegChannel(ch.newDestination) != scmRegChannel(pI->dst.regNo)) {
            return false;
        }
        if (!usesAllow(n, pI, written, cross)) {
            return false;
        }
        if (t_.useCount(x) > 1) {
            redirect_ |= 1u << n;
        }
        bool removable = true;
        if (!noInterference(ch, pI, written, &removable) || !removable) {
            return false;
        }
        return true;
    }

    // Every channel I writes is read by the copy, and its other readers can read D.
    bool usesAllow(uint32_t n, MIR_INST_EXC* pI, uint32_t written, bool cross) {
        for (uint32_t k = 0; k < kMaxChannels; ++k) {
            if (!((written >> k) & 1)) {
                continue;
            }
            const uint32_t d = t_.ownDef(pI, k);
            if (d == SCM_NONE || t_.def(d).firstUse >= t_.uses->count) {
                return false;
            }
            if (t_.useCount(d) > 1 && c_.rewritesOperation()) {
                return false;
            }
            if (!scmCheckCurDefReachCurInst(t_.defs, t_.uses, d, c_.inst) ||
                !scmCanReplaceOtherUsage_exc(t_.info, routine_, block_, c_.inst, pI, t_.def(d).firstUse, n,
                                             readers_, slots_, cross ? 1 : 0)) {
                return false;
            }
        }
        return true;
    }

    // Between I and the copy nothing writes or reads the channels of D that I will
    // write, nor does I read them in a later repetition.
    bool noInterference(const Channel& ch, MIR_INST_EXC* pI, uint32_t written, bool* pRemovable) const {
        for (uint32_t k = 0; k < kMaxChannels; ++k) {
            if (!((written >> k) & 1)) {
                continue;
            }
            const uint32_t v = advance(ch.newDestination, static_cast<int32_t>(k));
            for (MIR_INST_EXC* p = pI;; p = p->nextInst) {
                if (p == nullptr || p->routineNo != c_.inst->routineNo) {
                    return false;
                }
                if (p == c_.inst) {
                    break;
                }
                if ((p != pI && writesChannel(p, v)) || readsChannel(p, v, p == pI ? k + 1 : 0)) {
                    return false;
                }
            }
            // A channel of D that the copy's earlier repetitions still read as S.
            if (v != c_.d && (v & ~3u) == (c_.d & ~3u) && scmRegChannel(v) > scmRegChannel(c_.d)) {
                for (uint32_t j = 0; j < scmRegChannel(v) - scmRegChannel(c_.d); ++j) {
                    *pRemovable = *pRemovable && v != c_.source(j);
                }
            }
        }
        return true;
    }

    // The channels whose other readers read a kept channel are kept too, and so are the
    // channels that one instruction writes: false when the copy is to be left alone.
    bool closeKeepMask(uint32_t* pKeep) const {
        for (bool grown = true; grown;) {
            grown = false;
            for (uint32_t n = 0; n < c_.count; ++n) {
                const uint32_t readers = readers_[n];
                if (readers & ~c_.all()) {
                    return false;
                }
                uint32_t together = readers | (1u << n);
                for (uint32_t m = 0; m < c_.count; ++m) {
                    for (const MIR_INST_EXC* pWriter : writers_[n]) {
                        together |= channels_[m].defining == pWriter ? 1u << m : 0;
                    }
                }
                if ((together & *pKeep) && (together & ~*pKeep)) {
                    *pKeep |= together;
                    grown = true;
                }
            }
        }
        return *pKeep != c_.all();
    }

    // The defining instructions write D, their other readers read it, the copy loses the
    // channels that became redundant.
    int rewrite(uint32_t keep);
    int redirectReaders(MIR_INST_EXC* pI, uint32_t k, uint32_t m, const uint32_t* pDestDefs);

    Tables t_;
    uint32_t routine_;
    BASIC_BLOCK* block_;
    Copy c_;
    Channel channels_[kMaxChannels];
    MIR_INST_EXC* slots_[kMaxChannels] = {};
    uint32_t readers_[kMaxChannels] = {};  // per channel, the channels its other readers read
    std::vector<MIR_INST_EXC*> writers_[kMaxChannels];  // per channel, every writer reaching the copy
    uint32_t redirect_ = 0;
};

// Moves the copy's reads of the channel registers to another instruction.
void moveCopyUses(const Tables& t, MIR_INST_EXC* pFrom, MIR_INST_EXC* pTo, uint32_t reg) {
    scmForEachDefOfReg(t.defs, reg, [&](uint32_t d) {
        t.forEachUse(d, [&](uint32_t u) {
            USAGE_EXC& usage = t.use(u);
            if (usage.useInst == pFrom && usage.useSrcIndex == 0) {
                usage.useInst = pTo;
            }
        });
    });
}

// The copy's own definition of each channel of its destination.
void copyDefinitions(const Tables& t, const Copy& c, uint32_t* pDefs) {
    for (uint32_t n = 0; n < kMaxChannels; ++n) {
        pDefs[n] = SCM_NONE;
        if (n < c.count) {
            const uint32_t d = scmFindDefForInst_exc(t.info, c.destination(n), c.inst, 1);
            pDefs[n] = d < t.defs->count ? d : SCM_NONE;
        }
    }
}

// The channels from `first` of the run in the mask starting there.
uint32_t runFrom(uint32_t mask, uint32_t first) {
    uint32_t run = 0;
    for (uint32_t c = first; c < kMaxChannels && ((mask >> c) & 1); ++c) {
        run |= 1u << c;
    }
    return run;
}

// The copy keeps channels first .. first + count - 1: it starts there, and its definitions
// count their repetitions from there.
void shrinkCopy(const Tables& t, const Copy& c, const uint32_t* pDefs, uint32_t run) {
    const uint32_t first = static_cast<uint32_t>(std::countr_zero(run));
    c.inst->repeatNo = static_cast<uint32_t>(std::popcount(run)) - 1;
    c.inst->dst.regNo = c.destination(first);
    c.inst->src[0].regNo = c.source(first);
    for (uint32_t j = first; j < kMaxChannels; ++j) {
        if (((run >> j) & 1) && pDefs[j] != SCM_NONE) {
            t.def(pDefs[j]).channel = j - first;
        }
    }
}

// scmRemoveDeleteChannelOfInst with the instruction for a second run at hand (null when there is none);
// *ppSplit (when given) names the second copy. 0, or 0x80000002 when it cannot be linked.
int removeChannels(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, BASIC_BLOCK* pBlock, MIR_INST_EXC* pCopy,
                   uint32_t keep, MIR_INST_EXC* pSecond, MIR_INST_EXC** ppSplit) {
    const Tables t(pInfo);
    const Copy c(pCopy);
    keep &= c.all();
    if (keep == 0) {
        scmDeleteMirInst_exc(pInfo, routine, pBlock, pCopy);
        return SCM_STATUS_SUCCESS;
    }
    uint32_t defs[kMaxChannels];
    copyDefinitions(t, c, defs);
    const uint32_t firstRun = runFrom(keep, static_cast<uint32_t>(std::countr_zero(keep)));
    const uint32_t secondRun = keep & ~firstRun;
    if (secondRun != 0 && pSecond != nullptr) {
        const uint32_t i = static_cast<uint32_t>(std::countr_zero(secondRun));
        // The second copy does what the first does, on its own channels.
        scmCopyMirInst_exc(pCopy, pSecond);
        pSecond->dst.regNo = c.destination(i);
        pSecond->src[0].regNo = c.source(i);
        pSecond->repeatNo = static_cast<uint32_t>(std::popcount(secondRun)) - 1;
        scmSetMirFlag(pSecond, SCM_MIRF_SIGNED, false);
        MIR_INST_EXC* pPosition = pCopy;
        const int status = scmInsertMirInstAutoUpdate_exc(&pPosition, pInfo, pSecond, 0);
        if (status != SCM_STATUS_SUCCESS) {
            return status;
        }
        for (uint32_t j = i; j < kMaxChannels; ++j) {
            if ((secondRun >> j) & 1) {
                if (defs[j] != SCM_NONE) {
                    t.def(defs[j]).defInst = pSecond;
                    t.def(defs[j]).channel = j - i;
                }
                moveCopyUses(t, pCopy, pSecond, c.source(j));
            }
        }
    }
    shrinkCopy(t, c, defs, firstRun);
    if (ppSplit != nullptr) {
        *ppSplit = secondRun != 0 ? pSecond : nullptr;
    }
    return SCM_STATUS_SUCCESS;
}

uint32_t hasGap(uint32_t keep) {
    return keep != 0 && (keep & ~runFrom(keep, static_cast<uint32_t>(std::countr_zero(keep)))) != 0;
}

int SingleDefinitionCopy::redirectReaders(MIR_INST_EXC* pI, uint32_t k, uint32_t m, const uint32_t* pDestDefs) {
    const uint32_t d = t_.ownDef(pI, k);
    if (d == SCM_NONE) {
        return SCM_STATUS_SUCCESS;
    }
    const uint32_t oldReg = c_.source(m);
    std::vector<MIR_INST_EXC*> readers;
    t_.forEachUse(d, [&](uint32_t u) {
        MIR_INST_EXC* pU = t_.use(u).useInst;
        bool seen = pU == c_.inst || !scmIsRealMir(pU);
        for (const MIR_INST_EXC* pSeen : readers) {
            seen = seen || pSeen == pU;
        }
        if (!seen) {
            readers.push_back(pU);
        }
    });
    for (MIR_INST_EXC* pU : readers) {
        for (uint32_t s = 0; s < 3; ++s) {
            MIR_SRC_REG& src = pU->src[s];
            if (src.regKind != SCM_KIND_GENERAL || src.regNo != oldReg) {
                continue;
            }
            src.regNo = c_.destination(m);
            const uint32_t repetitions = sourceRepetitions(pU, s);
            for (uint32_t r = 0; r < kMaxChannels; ++r) {
                const uint32_t channel = m + ((src.chanSel & SCM_SRC_NO_REPLICATION) ? 0 : r);
                if (!((repetitions >> r) & 1) || channel >= c_.count || pDestDefs[channel] == SCM_NONE) {
                    continue;
                }
                const uint32_t u = scmCreateUsage_exc(t_.uses, pU, s, scmRegChannel(readRegister(src, r)));
                if (u == SCM_NONE) {
                    return SCM_STATUS_OUT_OF_MEMORY;
                }
                scmAddUsageToWeb_exc(t_.info, t_.def(pDestDefs[channel]).defWeb, pDestDefs[channel], u);
                if (scmAddUseToList_exc(t_.info) != 0) {
                    return SCM_STATUS_OUT_OF_MEMORY;
                }
            }
        }
    }
    return SCM_STATUS_SUCCESS;
}

int SingleDefinitionCopy::rewrite(uint32_t keep) {
    MIR_INST_EXC* pSecond = nullptr;
    if (hasGap(keep)) {
        // Taken before anything changes: without it the copy stays as it is.
        pSecond = scmGetMirInstFromFree_exc(t_.info);
        if (pSecond == nullptr) {
            return SCM_STATUS_OUT_OF_MEMORY;
        }
    }
    int status = SCM_STATUS_SUCCESS;
    uint32_t destDefs[kMaxChannels];
    copyDefinitions(t_, c_, destDefs);
    uint32_t done = keep;
    for (uint32_t i = 0; i < c_.count; ++i) {
        if ((done >> i) & 1) {
            continue;
        }
        const Channel& ch = channels_[i];
        MIR_INST_EXC* pI = ch.defining;
        const int32_t delta = static_cast<int32_t>(i) - static_cast<int32_t>(ch.repetition);
        const uint32_t written = scmMirWrittenChannels(pI);
        for (uint32_t l = 0; l < kMaxChannels; ++l) {
            const uint32_t m = static_cast<uint32_t>(static_cast<int32_t>(l) + delta);
            if (((written >> l) & 1) && ((redirect_ >> m) & 1) && status == SCM_STATUS_SUCCESS) {
                status = redirectReaders(pI, l, m, destDefs);
            }
        }
        pI->dst.regNo = ch.newDestination;
        pI->dst.regKind = c_.inst->dst.regKind;
        if (c_.saturating) {
            pI->dst.modifier = c_.inst->dst.modifier;
        }
        if (c_.shifting) {
            pI->dst.shift = c_.inst->dst.shift;
        }
        if (c_.negating) {
            for (uint32_t s = 0; s < 3; ++s) {
                if ((negatedSources(pI->opcodeWord) >> s) & 1) {
                    pI->src[s].modifier ^= 1;
                }
            }
        }
        if (c_.predicated && !scmMirIsPredicated(pI)) {
            std::copy(std::begin(c_.inst->pred), std::end(c_.inst->pred), std::begin(pI->pred));
        }
        for (uint32_t l = 0; l < kMaxChannels; ++l) {
            const uint32_t m = static_cast<uint32_t>(static_cast<int32_t>(l) + delta);
            if ((written >> l) & 1) {
                done |= 1u << m;
                if (destDefs[m] != SCM_NONE) {
                    t_.def(destDefs[m]).defInst = pI;
                    t_.def(destDefs[m]).channel = l;
                }
            }
        }
    }
    const int removed = removeChannels(t_.info, routine_, block_, c_.inst, keep, pSecond, nullptr);
    return status != SCM_STATUS_SUCCESS ? status : removed;
}

// A copy whose source is written in other blocks by instructions read by the copy alone.
class MultiDefinitionCopy {
public:
    MultiDefinitionCopy(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, BASIC_BLOCK* pBlock, MIR_INST_EXC* pCopy)
        : t_(pInfo), routine_(routine), block_(pBlock), c_(pCopy) {}

    // 0, or 0x80000002 when a definition record could not be had.
    int run() {
        if (!candidate()) {
            return SCM_STATUS_SUCCESS;
        }
        for (uint32_t n = 0; n < c_.count; ++n) {
            if (!channelQualifies(n)) {
                return SCM_STATUS_SUCCESS;
            }
        }
        return rewrite();
    }

private:
    bool candidate() const {
        const MIR_INST_EXC* p = c_.inst;
        return isCopyCandidate(p) && p->src[0].modifier == 0 && !scmMirFlag(p, SCM_MIRF_CHECK_READ) &&
               p->dst.regKind == SCM_KIND_GENERAL && p->dst.shift == 0 && !saturates(p->dst) && !c_.predicated;
    }

    // A definition of S that the copy may take over: its instruction writes all of S, in
    // another block of the routine, and each of its channels is read by the copy alone.
    bool definingQualifies(uint32_t d, uint32_t n) const {
        const DEFINITION_EXC& def = t_.def(d);
        MIR_INST_EXC* pU = def.defInst;
        if (def.defReg != c_.source(n) || (def.defFlags & SCM_DEF_IO) || !t_.onlyUseIs(d, c_.inst) || !scmIsRealMir(pU) ||
            pU->routineNo != c_.inst->routineNo || pU->blockNo == c_.inst->blockNo ||
            pU->repeatNo != c_.inst->repeatNo || pU->dst.regKind != SCM_KIND_GENERAL || pU->dst.regNo != c_.s ||
            scmMirWrittenChannels(pU) != c_.all() || scmMirFlagField(pU, SCM_MIRF_VLOAD_EXTRA, 2) != 0) {
            return false;
        }
        for (uint32_t k = 0; k < c_.count; ++k) {
            const uint32_t own = t_.ownDef(pU, k);
            if (own == SCM_NONE || !t_.onlyUseIs(own, c_.inst)) {
                return false;
            }
        }
        return !destinationReadOnTheWay(pU, n);
    }

    bool channelQualifies(uint32_t n) const {
        if (!scmIfCurRegOnlyOneDef_exc(t_.info, c_.destination(n))) {
            return false;
        }
        const uint32_t x = scmFindMirRegNoDef_exc(t_.info, c_.source(n), c_.inst, 1);
        if (x >= t_.defs->count || t_.def(x).defWeb >= t_.webs->count) {
            return false;
        }
        bool all = true;
        scmForEachDefOfWeb(t_.defs, t_.webs->webs[t_.def(x).defWeb].firstDef,
                           [&](uint32_t d) { all = all && definingQualifies(d, n); });
        return all;
    }

    // The blocks on a path from U's block to the copy's: reached from U's block's
    // successors and reaching the copy's block's predecessors.
    std::vector<bool> blocksBetween(uint32_t from, uint32_t to) const {
        ROUTINE_EXC* pRoutine = scmRoutineAt(t_.info, routine_);
        const uint32_t slots = pRoutine->blockSlots;
        std::vector<bool> forward(slots, false);
        std::vector<bool> backward(slots, false);
        std::vector<uint32_t> work;
        const auto push = [&](std::vector<bool>& seen, uint32_t b) {
            if (b < slots && scmIsBlock(pRoutine, b) && !seen[b]) {
                seen[b] = true;
                work.push_back(b);
            }
        };
        for (const uint32_t s : pRoutine->blocks[from].succ) {
            push(forward, s);
        }
        while (!work.empty()) {
            const uint32_t b = work.back();
            work.pop_back();
            for (const uint32_t s : pRoutine->blocks[b].succ) {
                push(forward, s);
            }
        }
        scmForEachPredecessor(pRoutine->blocks[to], [&](uint32_t p) { push(backward, p); });
        while (!work.empty()) {
            const uint32_t b = work.back();
            work.pop_back();
            scmForEachPredecessor(pRoutine->blocks[b], [&](uint32_t p) { push(backward, p); });
        }
        for (uint32_t b = 0; b < slots; ++b) {
            forward[b] = forward[b] && backward[b];
        }
        return forward;
    }

    // Whether an instruction reads D_n where, once U writes D, it would find U's value
    // instead of the copy's: after U in U's block, before the copy in its block, or in a
    // block on a path between them (the copy being D_n's only definition, such a read is
    // reached around a loop).
    bool destinationReadOnTheWay(const MIR_INST_EXC* pU, uint32_t n) const {
        const uint32_t own = scmFindDefForInst_exc(t_.info, c_.destination(n), c_.inst, 1);
        if (own >= t_.defs->count) {
            return true;
        }
        const std::vector<bool> between = blocksBetween(pU->blockNo, c_.inst->blockNo);
        bool read = false;
        t_.forEachUse(own, [&](uint32_t u) {
            const MIR_INST_EXC* pW = t_.use(u).useInst;
            if (!scmIsRealMir(pW) || pW == c_.inst || read) {
                return;
            }
            if (pW->routineNo != c_.inst->routineNo || between[pW->blockNo]) {
                read = true;
            } else if (pW->blockNo == pU->blockNo) {
                read = pW == pU || follows(pU, pW);
            } else if (pW->blockNo == c_.inst->blockNo) {
                read = follows(pW, c_.inst);
            }
        });
        return read;
    }

    // b comes after a in a's block.
    static bool follows(const MIR_INST_EXC* pA, const MIR_INST_EXC* pB) {
        for (const MIR_INST_EXC* p = pA->nextInst; p != nullptr && p->blockNo == pA->blockNo; p = p->nextInst) {
            if (p == pB) {
                return true;
            }
        }
        return false;
    }

    int rewrite() {
        uint32_t destDefs[kMaxChannels];
        copyDefinitions(t_, c_, destDefs);
        const uint32_t x = scmFindMirRegNoDef_exc(t_.info, c_.s, c_.inst, 1);
        std::vector<uint32_t> sourceDefs;
        scmForEachDefOfWeb(t_.defs, t_.webs->webs[t_.def(x).defWeb].firstDef,
                           [&](uint32_t d) { sourceDefs.push_back(d); });
        bool first = true;
        int status = SCM_STATUS_SUCCESS;
        for (const uint32_t d : sourceDefs) {
            MIR_INST_EXC* pU = t_.def(d).defInst;
            pU->dst.regNo = c_.d;
            for (uint32_t i = 0; i < c_.count; ++i) {
                if (destDefs[i] == SCM_NONE) {
                    continue;
                }
                if (first) {
                    t_.def(destDefs[i]).defInst = pU;
                    t_.def(destDefs[i]).channel = i;
                    continue;
                }
                if (!addDefinition(destDefs[i], pU, i)) {
                    status = SCM_STATUS_OUT_OF_MEMORY;
                }
            }
            first = false;
        }
        scmDeleteMirInst_exc(t_.info, routine_, block_, c_.inst);
        return status;
    }

    // A definition of D's channel by U, sharing the uses of the one recorded for it.
    bool addDefinition(uint32_t model, MIR_INST_EXC* pU, uint32_t channel) const {
        DEFINITION_EXC* pSpare = scmSpareDefinition(t_.info);
        if (pSpare == nullptr) {
            return false;
        }
        *pSpare = t_.def(model);
        pSpare->defInst = pU;
        pSpare->channel = channel;
        pSpare->nextInBucket = SCM_NONE;
        pSpare->nextDefInWeb = SCM_NONE;
        pSpare->partialOverwrites = nullptr;
        const uint32_t index = t_.defs->count;
        const uint32_t web = pSpare->defWeb;
        if (scmAddDefToList_exc(t_.info) != 0) {
            return false;
        }
        if (web < t_.webs->count) {
            scmAddDefToWeb_exc(t_.info, web, index);
        }
        return true;
    }

    Tables t_;
    uint32_t routine_;
    BASIC_BLOCK* block_;
    Copy c_;
};

// Calls visit(instruction) for the block's instructions in order; visit may delete the
// instruction it is given or insert after it (what it inserts is passed over).
template <typename F>
void forEachInBlock(BASIC_BLOCK* pBlock, F visit) {
    for (MIR_INST_EXC* p = pBlock->firstMir; p != nullptr;) {
        const bool last = p == pBlock->lastMir;
        MIR_INST_EXC* pNext = p->nextInst;
        visit(p);
        if (last) {
            break;
        }
        p = pNext;
    }
}

// Both block operations over the routine's live blocks, with the routine's dominator tree
// (the unpredicated-instruction rule walks the immediate dominators). 0, or 0x80000002.
int propagateInRoutine(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine) {
    ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, routine);
    int status = scmBuildDominatorTree_exc(pInfo, routine);
    for (uint32_t b = SCM_BLOCK_FIRST_REAL; status == SCM_STATUS_SUCCESS && scmIsBlock(pRoutine, b); ++b) {
        BASIC_BLOCK* pBlock = &pRoutine->blocks[b];
        if (!pBlock->removed && pBlock->firstMir != nullptr) {
            status = scmBackwardPropagationBlock_exc(pInfo, routine, pBlock);
            status = status == SCM_STATUS_SUCCESS ? scmBackwardPropagationBlockForMultiDef_exc(pInfo, routine, pBlock)
                                                  : status;
        }
    }
    for (uint32_t b = 0; scmIsBlock(pRoutine, b); ++b) {
        pRoutine->blocks[b].dominatorChildren = nullptr;
    }
    return status;
}

// Whether a live block holds a copy that either kind of propagation takes up (the
// multiple-definition candidates are single-definition candidates too); told from the
// instructions alone, before any table is built.
bool anyCopyCandidate(SCM_SHADER_INFO_EXC* pInfo) {
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, r);
        for (uint32_t b = SCM_BLOCK_FIRST_REAL; scmIsBlock(pRoutine, b); ++b) {
            BASIC_BLOCK* pBlock = &pRoutine->blocks[b];
            bool found = false;
            if (!pBlock->removed && pBlock->firstMir != nullptr) {
                forEachInBlock(pBlock, [&](MIR_INST_EXC* p) { found = found || singleDefinitionCandidate(p); });
            }
            if (found) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

int scmCheckCurDefReachCurInst(const DEFINITIONS_LIST_EXC* pDefs, const USES_LIST_EXC* pUses, uint32_t def,
                               const MIR_INST_EXC* pInst) {
    if (def >= pDefs->count) {
        return 0;
    }
    for (uint32_t u = pDefs->definitions[def].firstUse; u < pUses->count; u = pUses->usages[u].nextUseOfDef) {
        if (pUses->usages[u].useInst == pInst) {
            return 1;
        }
    }
    return 0;
}

int scmCanReplaceOtherUsage_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, BASIC_BLOCK*, MIR_INST_EXC* pCopy,
                                MIR_INST_EXC* pDefining, uint32_t firstUse, uint32_t channel, uint32_t* pChannelMasks,
                                MIR_INST_EXC** pSlots, int crossBlocks) {
    const Tables t(pInfo);
    const Copy c(pCopy);
    for (uint32_t u = firstUse; u < t.uses->count; u = t.use(u).nextUseOfDef) {
        const USAGE_EXC usage = t.use(u);
        MIR_INST_EXC* pU = usage.useInst;
        if (pU == pCopy) {
            continue;
        }
        if (!scmIsRealMir(pU) || pU == pDefining || usage.useSrcIndex > 2 || pU->routineNo != routine ||
            (!crossBlocks && pU->blockNo != pCopy->blockNo)) {
            return 0;
        }
        bool metDefining = false;
        bool passedCopy = false;
        for (MIR_INST_EXC* p = pU->prevInst; !metDefining; p = p->prevInst) {
            if (p == nullptr) {
                return 0;
            }
            if (p->blockNo != pU->blockNo || p->routineNo != pU->routineNo) {
                if (!crossBlocks) {
                    return 0;
                }
                break;
            }
            passedCopy = passedCopy || p == pCopy;
            metDefining = p == pDefining;
        }
        const MIR_SRC_REG& src = pU->src[usage.useSrcIndex];
        if (src.regKind != SCM_KIND_GENERAL) {
            return 0;
        }
        const uint32_t repetitions = sourceRepetitions(pU, usage.useSrcIndex);
        for (uint32_t i = 0; i < kMaxChannels; ++i) {
            if (!((repetitions >> i) & 1)) {
                continue;
            }
            const uint32_t reg = readRegister(src, i);
            const uint32_t bit = (reg - c.s) & 3u;
            const uint32_t dn = c.destination(bit);
            if ((reg & ~3u) != (c.s & ~3u)) {
                return 0;
            }
            if (passedCopy && (scmCheckDefExistInMir(pDefining->nextInst, pCopy, dn, SCM_KIND_GENERAL) ||
                               scmCheckDefExistInMir(pCopy->nextInst, pU, dn, SCM_KIND_GENERAL))) {
                return 0;
            }
            if (!passedCopy && !crossBlocks && scmCheckDefExistInMir(pDefining->nextInst, pU, dn, SCM_KIND_GENERAL)) {
                return 0;
            }
            pChannelMasks[channel] |= 1u << bit;
            const uint32_t y = t.onlyReaching(reg, pU);
            if (y == SCM_NONE || (pSlots[bit] != nullptr && pSlots[bit] != t.def(y).defInst)) {
                return 0;
            }
            pSlots[bit] = t.def(y).defInst;
        }
    }
    return 1;
}

MIR_INST_EXC* scmRemoveDeleteChannelOfInst(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, BASIC_BLOCK* pBlock,
                                           MIR_INST_EXC* pCopy, uint32_t keepMask) {
    const uint32_t keep = keepMask & channelsBelow(scmMirChannelCount(pCopy));
    MIR_INST_EXC* pSecond = nullptr;
    if (hasGap(keep)) {
        pSecond = scmGetMirInstFromFree_exc(pInfo);
        if (pSecond == nullptr) {
            return nullptr;
        }
    }
    MIR_INST_EXC* pSplit = nullptr;
    removeChannels(pInfo, routine, pBlock, pCopy, keep, pSecond, &pSplit);
    return pSplit;
}

int scmBackwardPropagationBlock_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, BASIC_BLOCK* pBlock) {
    int status = SCM_STATUS_SUCCESS;
    forEachInBlock(pBlock, [&](MIR_INST_EXC* p) {
        status = status == SCM_STATUS_SUCCESS ? SingleDefinitionCopy(pInfo, routine, pBlock, p).run() : status;
    });
    return status;
}

int scmBackwardPropagationBlockForMultiDef_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, BASIC_BLOCK* pBlock) {
    int status = SCM_STATUS_SUCCESS;
    forEachInBlock(pBlock, [&](MIR_INST_EXC* p) {
        status = status == SCM_STATUS_SUCCESS ? MultiDefinitionCopy(pInfo, routine, pBlock, p).run() : status;
    });
    return status;
}

uint32_t scmDeleteWeb_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst) {
    return scmFindMirRegNoWeb_exc(pInfo, pInst->dst.regNo, pInst, 0);
}

int scmBackwardCopyPropagation_exc(SCM_SHADER_INFO_EXC* pInfo) {
    scmSetRegisterAllocType_exc(pInfo, SCM_CLASS_GENERAL);
    int status = SCM_STATUS_SUCCESS;
    if (!anyCopyCandidate(pInfo)) {
        // Nothing to propagate: the pass ends as it would after a walk without a rewrite.
        scmFreeRoutineFlowSpace(pInfo);
        scmFreeWebsDefsUsesSpace(pInfo);
        return status;
    }
    if (!scmSharedWebsCurrent(pInfo->programInfo)) {
        status = scmAllocateWebsSpace_exc(pInfo);
        if (status < 0) {
            return status;
        }
        status = scmMakeWebs_exc(pInfo);
    }
    scmFreeRoutineFlowSpace(pInfo);
    if (status == SCM_STATUS_SUCCESS) {
        // The dominator trees' nodes come from the list the SSA construction also uses,
        // made for the pass and destroyed after it.
        LOOKASIDE_LIST_EXC_tag* pNodes = &pInfo->programInfo->lookaside[SCM_SSA_LIST_DOM_NODES];
        scmInitLookasideList_exc(pInfo, pNodes, sizeof(DOM_TREE_NODE_EXC), 32);
        for (uint32_t r = 0; r < pInfo->routineCount && status == SCM_STATUS_SUCCESS; ++r) {
            status = propagateInRoutine(pInfo, r);
        }
        scmDestroyLookasideList_exc(pInfo, pNodes);
    }
    scmFreeWebsDefsUsesSpace(pInfo);
    return status;
}
