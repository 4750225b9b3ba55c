#include "compiler/optimize/copy_propagation.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <numeric>
#include <tuple>
#include <utility>
#include <vector>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/driver/input_patches.h"
#include "compiler/ir/basic_blocks.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/dataflow_opcodes.h"
#include "compiler/ir/dataflow_solvers.h"
#include "compiler/ir/definitions_and_webs.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/ir/routine_access.h"
#include "compiler/lowering/sample_construction.h"
#include "compiler/optimize/partial_redundancy_elimination.h"
#include "compiler/optimize/plain_copies.h"
#include "compiler/optimize/scm_optimize_exc.h"
#include "compiler/optimize/scm_partial_redundancy_exc.h"

namespace {

// The sample immediate word: the immediate is present, and its 13-bit field.
constexpr uint32_t kImmediatePresent = 1u << 9;
constexpr uint32_t kImmediateShift = 10;
constexpr uint32_t kImmediateBits = 0x1FFF;
// The sample word's operand count less one.
constexpr uint32_t kOperandCountShift = 24;
// The resource dimension of a buffer.
constexpr uint8_t kBufferDimension = 1;
// The largest level SAMP_LD_IMM holds.
constexpr uint32_t kLargestLoadLevel = 8191;

ACP_SET_EXC& setOf(SCM_SHADER_INFO_EXC* pInfo, int local) {
    return local != 0 ? pInfo->programInfo->localCopies : pInfo->programInfo->globalCopies;
}

uint32_t chainOf(uint32_t reg) { return reg & (SCM_ACP_CHAINS - 1); }

// The source an entry of channel k of the copy records: the channel of a register or
// constant that repeats, else the operand itself (an immediate, a no-repeat source).
uint32_t copiedSource(const MIR_INST_EXC* pCopy, uint32_t k) {
    const MIR_SRC_REG& src = pCopy->src[0];
    const bool repeats = (src.regKind == SCM_KIND_GENERAL || src.regKind == SCM_KIND_CONSTANT) &&
                         !(src.chanSel & SCM_SRC_NO_REPLICATION);
    return repeats ? scmRegChannelOf(src.regNo, k) : src.regNo;
}

// A copy the block walk records: a plain copy that is not predicated, not indexed and
// between registers that are not relatively indexed. Copies out of indexable-temporary
// storage are not recorded either: an indexed store changes an element without naming it.
bool isWalkCopy(const MIR_INST_EXC* pInst) {
    const MIR_SRC_REG& src = pInst->src[0];
    return scmPlainCopy(pInst) && !scmMirIsPredicated(pInst) && !scmMirFlag(pInst, SCM_MIRF_INDEXED) &&
           !scmIsRelativeKind(pInst->dst.regKind) && !scmIsRelativeKind(src.regKind) &&
           !(src.regKind == SCM_KIND_GENERAL && scmIsXSharpReg(src.regNo)) &&
           !(pInst->dst.regKind == SCM_KIND_GENERAL && scmIsXSharpReg(pInst->dst.regNo));
}

bool isCatalogueCopy(const MIR_INST_EXC* pInst) { return scmRecordableCopy(pInst) && isWalkCopy(pInst); }

// Calls visit(entry index) along one chain for its valid entries, in chain order, until
// visit returns false. A removed entry never becomes valid again and no walk looks at it:
// it leaves the chain when met, so the chains of a long block stay as short as what holds.
template <typename F>
void walkChain(ACP_SET_EXC& set, uint32_t* pHead, uint32_t ACP_EXC::*next, F visit) {
    for (uint32_t* pLink = pHead; *pLink != SCM_NONE;) {
        ACP_EXC& entry = set.entries[*pLink];
        if (!entry.valid) {
            *pLink = entry.*next;
            continue;
        }
        if (!visit(*pLink)) {
            return;
        }
        pLink = &(entry.*next);
    }
}

// The link at the end of one chain, past the removed entries it drops.
uint32_t* chainEnd(ACP_SET_EXC& set, uint32_t* pHead, uint32_t ACP_EXC::*next) {
    uint32_t* pEnd = pHead;
    walkChain(set, pHead, next, [&](uint32_t e) {
        pEnd = &(set.entries[e].*next);
        return true;
    });
    return pEnd;
}

void emptyHeads(ACP_SET_EXC& set) {
    std::memset(set.srcHeads, 0xFF, sizeof set.srcHeads);
    std::memset(set.dstHeads, 0xFF, sizeof set.dstHeads);
}

// Writes the entry after the last one, at the end of no chain yet; the set has room.
uint32_t placeEntry(ACP_SET_EXC& set, const ACP_EXC& entry) {
    const uint32_t e = set.count++;
    set.entries[e] = entry;
    set.entries[e].nextSrc = SCM_NONE;
    set.entries[e].nextDst = SCM_NONE;
    return e;
}

// The array grows by 32 entries once the count reaches the capacity.
int growWhenFull(SCM_SHADER_INFO_EXC* pInfo, ACP_SET_EXC& set) {
    if (set.count < set.capacity) {
        return SCM_STATUS_SUCCESS;
    }
    void* pEntries = set.entries;
    const int status = scmReallocateCompilerMemory_exc(pInfo->compilerInfo, &pEntries, &set.capacity, SCM_ACP_GROWTH,
                                                       static_cast<uint32_t>(sizeof(ACP_EXC)));
    set.entries = static_cast<ACP_EXC*>(pEntries);
    return status == 0 ? SCM_STATUS_SUCCESS : SCM_STATUS_OUT_OF_MEMORY;
}

// Appends an entry at the tail of both its chains, the source chain's end link being
// given; the array grows by 32 once full.
int appendEntry(SCM_SHADER_INFO_EXC* pInfo, ACP_SET_EXC& set, const ACP_EXC& entry, uint32_t* pSrcEnd) {
    if (set.count >= set.capacity) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    const uint32_t e = placeEntry(set, entry);
    *pSrcEnd = e;
    *chainEnd(set, &set.dstHeads[chainOf(entry.dst)], &ACP_EXC::nextDst) = e;
    return growWhenFull(pInfo, set);
}

bool sameCopy(const ACP_EXC& a, const ACP_EXC& b) {
    return a.dst == b.dst && a.dstKind == b.dstKind && a.src == b.src && a.srcKind == b.srcKind;
}

// Adds one channel unless an equal valid entry holds it already. Every valid entry lies
// on its source's chain, so one walk along that chain both looks for the equal entry
// and, when there is none, reaches the link the new entry goes to.
int insertChannel(SCM_SHADER_INFO_EXC* pInfo, int local, const ACP_EXC& entry) {
    ACP_SET_EXC& set = setOf(pInfo, local);
    if (set.entries == nullptr) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    uint32_t* pSrcEnd = &set.srcHeads[chainOf(entry.src)];
    bool found = false;
    walkChain(set, pSrcEnd, &ACP_EXC::nextSrc, [&](uint32_t e) {
        found = sameCopy(set.entries[e], entry);
        pSrcEnd = &set.entries[e].nextSrc;
        return !found;
    });
    return found ? SCM_STATUS_SUCCESS : appendEntry(pInfo, set, entry, pSrcEnd);
}

ACP_EXC channelEntry(MIR_INST_EXC* pCopy, uint32_t k, int cseFlag) {
    ACP_EXC entry{};
    entry.dst = scmRegChannelOf(pCopy->dst.regNo, k);
    entry.src = copiedSource(pCopy, k);
    entry.dstKind = pCopy->dst.regKind;
    entry.srcKind = pCopy->src[0].regKind;
    entry.valid = 1;
    entry.cse = cseFlag != 0 ? 1 : 0;
    entry.inst = pCopy;
    return entry;
}

// Calls visit(entry index) for the valid entries that name the register of the kind, as
// destination or source.
template <typename F>
void forEachEntryNaming(ACP_SET_EXC& set, uint32_t reg, uint32_t kind, F visit) {
    if (set.entries == nullptr) {
        return;
    }
    walkChain(set, &set.srcHeads[chainOf(reg)], &ACP_EXC::nextSrc, [&](uint32_t e) {
        if (set.entries[e].src == reg && set.entries[e].srcKind == kind) {
            visit(e);
        }
        return true;
    });
    walkChain(set, &set.dstHeads[chainOf(reg)], &ACP_EXC::nextDst, [&](uint32_t e) {
        if (set.entries[e].dst == reg && set.entries[e].dstKind == kind) {
            visit(e);
        }
        return true;
    });
}

// scmCopyValue, for the propagation's own look-ups: the exported function can be replaced
// at link time, so calls of it are not inlined.
uint32_t copyValue(SCM_SHADER_INFO_EXC* pInfo, uint32_t reg, uint32_t kind) {
    ACP_SET_EXC& set = pInfo->programInfo->localCopies;
    if (set.entries == nullptr) {
        return SCM_NONE;
    }
    uint32_t found = SCM_NONE;
    walkChain(set, &set.dstHeads[chainOf(reg)], &ACP_EXC::nextDst, [&](uint32_t e) {
        found = set.entries[e].dst == reg && set.entries[e].dstKind == kind ? e : SCM_NONE;
        return found == SCM_NONE;
    });
    return found;
}

// What an instruction's write removes from the available copies: each written channel of
// its destination; with an indexed destination every copy of a common register (the
// registers it writes are known only when it runs); the condition-flag predicates that a
// flag-setting instruction writes beside its destination; the link register of a call.
// `naming(reg, kind, kill)` calls kill for the valid entries that name the register.
template <typename N, typename F>
void forEachKilledCopy(ACP_SET_EXC& set, const MIR_INST_EXC* pInst, N naming, F kill) {
    const MIR_DST_REG& dst = pInst->dst;
    if (scmWritesDestination(pInst) && scmIsRelativeKind(dst.regKind)) {
        for (uint32_t e = 0; e < set.count; ++e) {
            const ACP_EXC& entry = set.entries[e];
            if (entry.valid && (entry.dstKind == SCM_KIND_GENERAL || entry.srcKind == SCM_KIND_GENERAL)) {
                kill(e);
            }
        }
    } else if (scmWritesDestination(pInst)) {
        const uint32_t written = scmMirWrittenChannels(pInst);
        for (uint32_t k = 0; k < 4; ++k) {
            if ((written >> k) & 1) {
                naming(scmRegChannelOf(dst.regNo, k), dst.regKind, kill);
            }
        }
    }
    if (scmMirFlag(pInst, SCM_MIRF_SETS_CC)) {
        for (uint32_t reg = SCM_PRED_FIXED_FIRST; reg <= SCM_PRED_FIXED_LAST; reg += 4) {
            naming(reg, SCM_KIND_PREDICATE, kill);
        }
    }
    if (pInst->opcodeWord == EU_BL_REG || pInst->opcodeWord == EU_IBL) {
        naming(0, SCM_KIND_LINK, kill);
    }
}

// ---- Propagation into one instruction -------------------------------------------------

bool isEmission(uint32_t opcode) {
    return scmOpcodeIn(opcode, EU_EMIT, EU_CUT) || scmOpcodeIn(opcode, EU_EMITMSK, EU_EMITCLR) ||
           scmOpcodeIn(opcode, EU_EMIT_IOL, EU_EMITCUT_IO);
}

bool isInterpolation(uint32_t opcode) { return scmOpcodeIn(opcode, EU_INTP_CONST, EU_INTP_PROG_LINEARI); }

// Operations that take no link register or predicate as operand.
bool refusesPredicateOperands(uint32_t word) {
    static constexpr uint32_t kWords[] = {EU_CLAMP, EU_MAX,   EU_MIN,     EU_FCMP,  EU_IMAX,  EU_IMIN,  EU_ICMP,
                                          EU_ICLAMP, EU_IMAXI, EU_IMINI,  EU_ICMPI, EU_ICLAMPI, EU_LPCMP, EU_LPCMPI,
                                          EU_PACKL, EU_PACKH, EU_UNPACKL, EU_UNPACKH, EU_BFI, EU_SEEDC};
    for (const uint32_t w : kWords) {
        if (word == w) {
            return true;
        }
    }
    return false;
}

// The source-channel mask: four flag bits that straddle two flag bytes.
uint32_t sourceChannelMask(const MIR_INST_EXC* pInst) {
    uint32_t mask = 0;
    for (uint32_t c = 0; c < 4; ++c) {
        mask |= scmMirFlag(pInst, SCM_MIRF_CHANNEL_MASK + c) ? 1u << c : 0u;
    }
    return mask;
}

// The channels 1 to c that the instruction reads from source s (bit j: channel j).
uint32_t channelsRead(const MIR_INST_EXC* pInst, uint32_t s) {
    const uint32_t c = pInst->repeatNo & 3;
    const uint32_t all = ((1u << (c + 1)) - 1) & ~1u;
    const uint32_t opcode = scmMirOpcode(pInst);
    const uint32_t word = pInst->opcodeWord;
    if (pInst->src[s].chanSel & SCM_SRC_NO_REPLICATION) {
        return 0;
    }
    if (s == 0 && ((scmIsSampleFamily(opcode) && word != EU_SAMP_EX) || word == EU_EMIT || word == EU_EMITCUT ||
                   word == EU_EMITCLR || scmOpcodeIn(opcode, EU_LDT, EU_GM_EX))) {
        // The channel mask says what is read, whatever the replication count: an emit
        // reads its channels without one.
        return sourceChannelMask(pInst) & ~1u;
    }
    if (s == 1 && (scmOpcodeIn(opcode, EU_STT, EU_STS_IND) || scmIsGmReduce(opcode))) {
        return all & scmMirFlagField(pInst, SCM_MIRF_MEMORY_MASK, 4);
    }
    const bool channel0Only = word == EU_ITML || word == EU_LD || word == EU_IMUL32 ||
                              (scmOpcodeIn(opcode, EU_CLD_IO, EU_INTP_PROG_LINEAR) && word != EU_SM_RD_IND &&
                               word != EU_SM_WR_IND);
    return channel0Only ? 0 : all;
}

// Where one immediate may not stand for every channel.
bool refusesBroadcastImmediate(uint32_t opcode) {
    return scmIsSampleFamily(opcode) || scmOpcodeIn(opcode, EU_LDT, EU_GM_EX) ||
           scmOpcodeIn(opcode, EU_SM_RD_CONT, EU_SM_REDUI_IND);
}

enum class Pattern { Single, Broadcast, Contiguous, Refused };

// Steps 7 and 8 for a source slot of a repeated instruction: every channel read has a copy
// that agrees with channel 0's, all of one pattern.
Pattern sourcePattern(SCM_SHADER_INFO_EXC* pInfo, const MIR_INST_EXC* pInst, uint32_t s, const ACP_EXC& first) {
    const uint32_t read = channelsRead(pInst, s);
    if (read == 0) {
        return Pattern::Single;
    }
    const MIR_SRC_REG& src = pInst->src[s];
    const ACP_SET_EXC& set = pInfo->programInfo->localCopies;
    bool broadcast = true;
    bool contiguous = true;
    for (uint32_t j = 1; j < 4; ++j) {
        if (!((read >> j) & 1)) {
            continue;
        }
        const uint32_t e = copyValue(pInfo, scmRegChannelOf(src.regNo, j), src.regKind);
        if (e == SCM_NONE) {
            return Pattern::Refused;
        }
        const ACP_EXC& entry = set.entries[e];
        const uint32_t shifted = scmRegChannelOf(first.src, j);
        if (entry.srcKind != first.srcKind || (entry.inst != first.inst && entry.src != shifted)) {
            return Pattern::Refused;
        }
        broadcast = broadcast && entry.src == first.src;
        contiguous = contiguous && entry.src == shifted;
    }
    if (first.srcKind == SCM_KIND_IMMEDIATE) {
        return broadcast && !refusesBroadcastImmediate(scmMirOpcode(pInst)) ? Pattern::Broadcast : Pattern::Refused;
    }
    if (first.srcKind == SCM_KIND_GENERAL) {
        return contiguous ? Pattern::Contiguous : broadcast ? Pattern::Broadcast : Pattern::Refused;
    }
    return contiguous ? Pattern::Contiguous : Pattern::Refused;
}

// EMITCLR takes its four channels from one register group: each channel of the slot's group
// must copy the same channel of the source's group.
enum class EmitClear { Propagate, Skip, Stop };

EmitClear emitClearCopies(SCM_SHADER_INFO_EXC* pInfo, const MIR_SRC_REG& src, const ACP_EXC& first) {
    if (first.srcKind == SCM_KIND_CONSTANT || scmRegChannel(first.src) != scmRegChannel(src.regNo)) {
        return EmitClear::Stop;
    }
    const ACP_SET_EXC& set = pInfo->programInfo->localCopies;
    for (uint32_t l = 0; l < 4; ++l) {
        const uint32_t reg = (src.regNo & ~3u) | l;
        const uint32_t e = copyValue(pInfo, reg, src.regKind);
        if (e == SCM_NONE || set.entries[e].src != ((first.src & ~3u) | l) || set.entries[e].srcKind != src.regKind) {
            return EmitClear::Skip;
        }
    }
    return EmitClear::Propagate;
}

// SAMP_L, SAMP_LD and SAMP_LD2DMS whose last operand is a copied immediate take it into
// the sample immediate word, one operand fewer. Not when a SAMP_EX extends the sample or it
// is the last instruction, nor for a buffer's load, whose last operand is a coordinate.
void foldSampleImmediate(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst) {
    const uint32_t word = pInst->opcodeWord;
    if (word != EU_SAMP_L && word != EU_SAMP_LD && word != EU_SAMP_LD2DMS) {
        return;
    }
    const uint32_t f = (pInst->sampleResource >> kOperandCountShift) & 3;
    if (f == 0 || f == 3 || (pInst->sampleOffsets & kImmediatePresent) || pInst->nextInst == nullptr ||
        pInst->nextInst->opcodeWord == EU_SAMP_EX || scmMirFlag(pInst, SCM_MIRF_INDEXED_RESOURCE)) {
        return;
    }
    const uint32_t e = copyValue(pInfo, scmRegChannelOf(pInst->src[0].regNo, f), pInst->src[0].regKind);
    if (e == SCM_NONE || pInst->src[0].regKind != SCM_KIND_GENERAL ||
        (pInst->src[0].chanSel & SCM_SRC_NO_REPLICATION)) {
        return;
    }
    const ACP_EXC& entry = pInfo->programInfo->localCopies.entries[e];
    if (entry.srcKind != SCM_KIND_IMMEDIATE) {
        return;
    }
    const uint32_t m = entry.src;
    const uint32_t resource = (pInst->sampleResource >> 4) & 0xFF;
    uint32_t value = 0;
    if (word == EU_SAMP_L) {
        pInst->opcodeWord = EU_SAMP_L_IMM;
        value = static_cast<uint32_t>(scmTexture2CfloatTo5Dot8_exc(std::bit_cast<float>(m)));
    } else if (word == EU_SAMP_LD) {
        if (m > kLargestLoadLevel || (resource < SCM_TDECLS && pInfo->tDecls[resource].dimension == kBufferDimension)) {
            return;
        }
        pInst->opcodeWord = EU_SAMP_LD_IMM;
        value = m;
    } else {
        pInst->opcodeWord = EU_SAMP_LD2DMS_IMM;
        value = m;
    }
    scmWebsOutdated(pInfo);
    pInst->sampleOffsets = (pInst->sampleOffsets & ~(kImmediateBits << kImmediateShift)) | kImmediatePresent |
                           (value & kImmediateBits) << kImmediateShift;
    pInst->sampleResource = (pInst->sampleResource & ~(3u << kOperandCountShift)) | (f - 1) << kOperandCountShift;
    for (uint32_t c = 0; c < 4; ++c) {
        scmSetMirFlag(pInst, SCM_MIRF_CHANNEL_MASK + c, c <= f - 1);
    }
}

// The input operations whose operand s takes a copied immediate: the index register of
// ILD_IO and ILD_IVO and the vertex register of ILD_IV and ILD_IVO, which the input patch
// made to count input entries and vertices, and an interpolation's index register. Their
// other register operands have no immediate form.
bool takesImmediateIndex(const MIR_INST_EXC* pInst, uint32_t s) {
    const uint32_t word = pInst->opcodeWord;
    if (isInterpolation(scmMirOpcode(pInst))) {
        return s == 0;
    }
    return (s == 0 && (word == EU_ILD_IO || word == EU_ILD_IVO)) ||
           (s == 1 && (word == EU_ILD_IV || word == EU_ILD_IVO));
}

bool readsInputs(uint32_t opcode) { return scmOpcodeIn(opcode, EU_ILD, EU_ILD_IVOL) || isInterpolation(opcode); }

// A copied input entry v in the index register: the operation reads that entry as a
// constant input slot, as a load of a named input does; no longer through an index.
void foldInputEntry(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, uint32_t v) {
    if (pInst->opcodeWord == EU_ILD_IO) {
        pInst->opcodeWord = EU_ILD;
    } else if (pInst->opcodeWord == EU_ILD_IVO) {
        pInst->opcodeWord = EU_ILD_IV;
    }
    MIR_SRC_REG& src = pInst->src[0];
    src.regNo = v;
    src.regKind = SCM_KIND_IO_SLOT;
    src.chanSel = static_cast<uint8_t>(src.chanSel & ~SCM_SRC_NO_REPLICATION);
    pInst->outSlot = v;
    scmSetMirFlag(pInst, SCM_MIRF_INDEXED_INPUT, false);
    scmSetMirFlag(pInst, SCM_MIRF_SRC0_FILE1, false);
    scmPatchOutOfRangeAccess_exc(pInfo, pInst, 0);
}

// A copied vertex v in the vertex register: ILD_IV becomes ILD and ILD_IVO becomes ILD_IO,
// the vertex going into the load word beside the input group, as for a load of a vertex
// the shader names.
void foldInputVertex(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, uint32_t v) {
    pInst->opcodeWord = pInst->opcodeWord == EU_ILD_IV ? EU_ILD : EU_ILD_IO;
    MIR_SRC_REG& src = pInst->src[1];
    src.regNo = v;
    src.regKind = SCM_KIND_IMMEDIATE;
    src.chanSel = 0;
    scmPatchOutOfRangeAccess_exc(pInfo, pInst, 1);
    if (pInst->opcodeWord != EU_FMOV) {
        src.regNo = scmInputLoadWord(v, scmMirFlagField(pInst, SCM_MIRF_INPUT_GROUP, 2));
    }
}

// Step 9's rewrites of a copied immediate: ITML takes it into its offset; the input
// operations read the entry or vertex it names.
void applyImmediate(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, uint32_t s, uint32_t v) {
    const uint32_t word = pInst->opcodeWord;
    if (word == EU_ITML && s == 0) {
        pInst->src[0].regNo = 0;
        pInst->src[0].regKind = SCM_KIND_NULL;
        pInst->src[1].regNo += v * 4;
        scmSetMirFlag(pInst, SCM_MIRF_OUT_OF_RANGE, false);
    } else if (readsInputs(scmMirOpcode(pInst))) {
        if (s == 0) {
            foldInputEntry(pInfo, pInst, v);
        } else {
            foldInputVertex(pInfo, pInst, v);
        }
    }
}

enum class Slot { Unchanged, Changed, Stop };

// One source slot (steps 1 to 9).
Slot propagateSource(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, uint32_t s) {
    MIR_SRC_REG& src = pInst->src[s];
    if (src.regKind == SCM_KIND_IMMEDIATE || (src.regKind == SCM_KIND_GENERAL && scmIsXSharpReg(src.regNo))) {
        return Slot::Unchanged;
    }
    const uint32_t opcode = scmMirOpcode(pInst);
    if (s == 0) {
        foldSampleImmediate(pInfo, pInst);
    }
    // An emission names the live lanes and the output registers it sends: those stay, in
    // every kind of shader (vertex outputs leave through EMIT of the output register too).
    if (isEmission(opcode) && ((src.regKind == SCM_KIND_PREDICATE && src.regNo == SCM_PRED_LIVE_LANES) ||
                               (src.regKind == SCM_KIND_GENERAL && src.regNo > SCM_REG_INPUT_SLOT_LAST))) {
        return Slot::Unchanged;
    }
    const uint32_t e = copyValue(pInfo, src.regNo, src.regKind);
    if (e == SCM_NONE) {
        return Slot::Unchanged;
    }
    const ACP_EXC first = pInfo->programInfo->localCopies.entries[e];
    if (refusesPredicateOperands(pInst->opcodeWord) &&
        (first.srcKind == SCM_KIND_LINK || first.srcKind == SCM_KIND_PREDICATE)) {
        return Slot::Unchanged;
    }
    if (pInst->opcodeWord == EU_EMITCLR) {
        switch (emitClearCopies(pInfo, src, first)) {
        case EmitClear::Stop: return Slot::Stop;
        case EmitClear::Skip: return Slot::Unchanged;
        case EmitClear::Propagate: break;
        }
    }
    if (first.srcKind == SCM_KIND_IMMEDIATE && readsInputs(opcode) && !takesImmediateIndex(pInst, s)) {
        return Slot::Unchanged;
    }
    const Pattern pattern = sourcePattern(pInfo, pInst, s, first);
    if (pattern == Pattern::Refused) {
        return Slot::Unchanged;
    }
    scmWebsOutdated(pInfo);
    src.regNo = first.src;
    src.regKind = first.srcKind;
    if (pattern == Pattern::Broadcast && first.srcKind != SCM_KIND_IMMEDIATE) {
        src.chanSel |= SCM_SRC_NO_REPLICATION;
    }
    if (first.srcKind == SCM_KIND_IMMEDIATE) {
        applyImmediate(pInfo, pInst, s, first.src);
    }
    return Slot::Changed;
}

// The address operand of ITMS, in its destination field.
bool propagateStoreAddress(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst) {
    MIR_DST_REG& dst = pInst->dst;
    if (dst.regKind == SCM_KIND_IMMEDIATE || dst.regKind == SCM_KIND_NULL) {
        return false;
    }
    const uint32_t e = copyValue(pInfo, dst.regNo, dst.regKind);
    if (e == SCM_NONE) {
        return false;
    }
    const ACP_EXC& entry = pInfo->programInfo->localCopies.entries[e];
    scmWebsOutdated(pInfo);
    if (entry.srcKind == SCM_KIND_IMMEDIATE) {
        dst.regNo = 0;
        dst.regKind = SCM_KIND_NULL;
        pInst->src[1].regNo += entry.src * 4;
        scmSetMirFlag(pInst, SCM_MIRF_OUT_OF_RANGE, false);
    } else {
        dst.regNo = entry.src;
        dst.regKind = entry.srcKind;
    }
    return true;
}

enum class Predicate { Unchanged, Changed, Dead };

// The execution predicate: a copied predicate takes its place; a copied constant makes the
// instruction unconditional or dead.
Predicate propagatePredicate(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst) {
    MIR_PREDICATE& pred = pInst->pred[3];
    const uint32_t e = copyValue(pInfo, pred.regNo, SCM_KIND_PREDICATE);
    if (e == SCM_NONE) {
        return Predicate::Unchanged;
    }
    const ACP_EXC& entry = pInfo->programInfo->localCopies.entries[e];
    const uint32_t old = pred.regNo;
    if (entry.srcKind == SCM_KIND_PREDICATE) {
        scmWebsOutdated(pInfo);
        for (MIR_PREDICATE& other : pInst->pred) {
            if (other.present && other.regNo == old) {
                other.regNo = entry.src;
            }
        }
        return Predicate::Changed;
    }
    if (entry.srcKind != SCM_KIND_IMMEDIATE || (entry.src != 0 && entry.src != SCM_NONE)) {
        return Predicate::Unchanged;
    }
    const bool holds = (entry.src == SCM_NONE) != (pred.negate != 0);
    if (!holds) {
        return Predicate::Dead;
    }
    scmWebsOutdated(pInfo);
    for (MIR_PREDICATE& other : pInst->pred) {
        if (other.present && other.regNo == old) {
            other = MIR_PREDICATE{};
        }
    }
    return Predicate::Changed;
}

// ---- Out-of-range input reads -----------------------------------------------------------

// The geometry-shader input primitives: the vertex count of points, lines, triangles and
// their adjacency forms; the patches (codes 8 to 39) have p - 7 control points.
constexpr uint32_t kFirstPatchPrimitive = 8;
constexpr uint32_t kLastPatchPrimitive = 39;
constexpr uint32_t kInputPrimitiveShift = 6;
constexpr uint32_t kOtherPrimitiveLimit = 6;

uint32_t geometryVertexLimit(const SCM_SHADER_INFO_EXC* pInfo) {
    const uint32_t p = (pInfo->gsInputPrimitive >> kInputPrimitiveShift) & 0x3F;
    switch (p) {
    case 1: return 0;
    case 2: return 1;
    case 3: return 2;
    case 6: return 3;
    case 7: return 5;
    default: return p >= kFirstPatchPrimitive && p <= kLastPatchPrimitive ? p - kFirstPatchPrimitive : kOtherPrimitiveLimit;
    }
}

// The map the instruction reads by its input class, and the last vertex it may name.
const INPUT_MAPPING_EXC* inputMapOf(const SCM_SHADER_INFO_EXC* pInfo, const MIR_INST_EXC* pInst, uint32_t* pLimit) {
    const uint32_t inputClass = scmMirFlagField(pInst, SCM_MIRF_INPUT_GROUP, 2);
    const uint32_t controlPoints = pInfo->hsWord & 0x3F;
    const uint32_t outputControlPoints = (pInfo->hsWord >> 6) & 0x3F;
    *pLimit = 0;
    switch (scmShaderType(pInfo->shaderVersion)) {
    case SCM_SHADER_HULL:
        if (inputClass == 1) {
            *pLimit = outputControlPoints - 1;
            return &pInfo->outputMap;
        }
        if (inputClass == 2) {
            return &pInfo->patchConstMap;
        }
        *pLimit = controlPoints - 1;
        return &pInfo->inputMap;
    case SCM_SHADER_DOMAIN:
        if (inputClass == 1) {
            return &pInfo->patchConstMap;
        }
        *pLimit = controlPoints - 1;
        return &pInfo->inputMap;
    case SCM_SHADER_GEOMETRY: *pLimit = geometryVertexLimit(pInfo); return &pInfo->inputMap;
    default: return &pInfo->inputMap;
    }
}

// ---- The block walk and the global pass --------------------------------------------------

ROUTINE_EXC* routineOf(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine) { return scmRoutineAt(pInfo, routine); }

// The cheap register comparison comes first: most instructions fail it.
bool isSelfCopy(const MIR_INST_EXC* pInst) {
    return pInst->dst.regNo == pInst->src[0].regNo && pInst->dst.regKind == pInst->src[0].regKind &&
           !(pInst->src[0].chanSel & SCM_SRC_NO_REPLICATION) && isWalkCopy(pInst);
}

uint32_t* vectorOf(BASIC_BLOCK* pBlock, uint32_t which) { return static_cast<uint32_t*>(pBlock->optimiserVectors[which]); }

uint32_t vectorWords(SCM_SHADER_INFO_EXC* pInfo) { return (pInfo->programInfo->globalCopies.count + 31) / 32 + 1; }

void freeBlockVectors(SCM_SHADER_INFO_EXC* pInfo) {
    for (uint32_t r = 0; r < pInfo->routineCount; ++r) {
        ROUTINE_EXC* pRoutine = scmRoutineAt(pInfo, r);
        for (uint32_t b = 0; scmIsBlock(pRoutine, b); ++b) {
            for (void*& pVector : pRoutine->blocks[b].optimiserVectors) {
                scmFreeCompilerMemory_exc(pInfo->compilerInfo, pVector);
                pVector = nullptr;
            }
        }
    }
}

// The complete catalogue's entries by each register they name (source and destination),
// as the vector words and bits they occupy, and sorted by their four fields. Every entry of
// the catalogue is valid and no two are equal, so a lookup finds what a walk along the
// chains finds, and the block vectors need not walk chains that all the copies of a
// register share.
class CatalogueIndex {
public:
    explicit CatalogueIndex(const ACP_SET_EXC& set) {
        std::vector<std::pair<uint64_t, uint32_t>> naming;
        for (uint32_t e = 0; e < set.count; ++e) {
            const ACP_EXC& entry = set.entries[e];
            naming.push_back({key(entry.src, entry.srcKind), e});
            naming.push_back({key(entry.dst, entry.dstKind), e});
            fields_.push_back({{key(entry.dst, entry.dstKind), key(entry.src, entry.srcKind)}, e});
        }
        std::sort(naming.begin(), naming.end());
        std::sort(fields_.begin(), fields_.end());
        for (const auto& [k, e] : naming) {
            if (registers_.empty() || registers_.back().key != k) {
                registers_.push_back({k, static_cast<uint32_t>(words_.size())});
            }
            if (words_.size() == registers_.back().firstWord || words_.back().word != e / 32) {
                words_.push_back({e / 32, 0});
            }
            words_.back().bits |= 1u << (e % 32);
        }
    }

    // Sets in KILL and clears in COPY the bits of the entries that name the register of the
    // kind, a vector word at a time (a register may be named by dozens of entries).
    void killNaming(uint32_t reg, uint32_t kind, uint32_t* pKill, uint32_t* pCopy) const {
        const uint64_t k = key(reg, kind);
        const auto it = std::lower_bound(registers_.begin(), registers_.end(), k,
                                         [](const NamedRegister& r, uint64_t wanted) { return r.key < wanted; });
        if (it == registers_.end() || it->key != k) {
            return;
        }
        const uint32_t end = it + 1 != registers_.end() ? (it + 1)->firstWord : static_cast<uint32_t>(words_.size());
        for (uint32_t w = it->firstWord; w < end; ++w) {
            pKill[words_[w].word] |= words_[w].bits;
            pCopy[words_[w].word] &= ~words_[w].bits;
        }
    }
    // scmIsExistInACP in the catalogue.
    uint32_t find(const ACP_EXC& entry) const {
        const Fields wanted{key(entry.dst, entry.dstKind), key(entry.src, entry.srcKind)};
        auto it = std::lower_bound(fields_.begin(), fields_.end(), std::pair<Fields, uint32_t>{wanted, 0});
        return it != fields_.end() && it->first == wanted ? it->second : SCM_NONE;
    }

private:
    using Fields = std::pair<uint64_t, uint64_t>;  // destination, source
    // A register some entries name, and where its words start.
    struct NamedRegister {
        uint64_t key;
        uint32_t firstWord;
    };
    // The bits of one vector word that a register's entries occupy.
    struct WordBits {
        uint32_t word;
        uint32_t bits;
    };
    static uint64_t key(uint32_t reg, uint32_t kind) { return uint64_t{kind} << 32 | reg; }

    std::vector<NamedRegister> registers_;
    std::vector<WordBits> words_;
    std::vector<std::pair<Fields, uint32_t>> fields_;
};

// Steps 2 and 3 of the catalogue for one block: its COPY and KILL vectors.
void fillBlockVectors(const CatalogueIndex& catalogue, BASIC_BLOCK* pBlock, ACP_SET_EXC& set) {
    uint32_t* pCopy = vectorOf(pBlock, SCM_CP_COPY);
    uint32_t* pKill = vectorOf(pBlock, SCM_CP_KILL);
    const auto naming = [&](uint32_t reg, uint32_t kind, auto) { catalogue.killNaming(reg, kind, pKill, pCopy); };
    scmForEachInRange(pBlock->firstMir, pBlock->lastMir, &MIR_INST_EXC::nextInst, [&](MIR_INST_EXC* pInst) {
        forEachKilledCopy(set, pInst, naming, [&](uint32_t e) {
            scmSetFlowBit(pKill, e);
            scmClearFlowBit(pCopy, e);
        });
        if (!isCatalogueCopy(pInst)) {
            return;
        }
        for (uint32_t k = 0; k <= (pInst->repeatNo & 3); ++k) {
            const uint32_t e = catalogue.find(channelEntry(pInst, k, 0));
            if (e != SCM_NONE) {
                scmSetFlowBit(pCopy, e);
                scmClearFlowBit(pKill, e);
            }
        }
    });
}

// Two copies of one immediate that both hold at the block's end make each destination a
// copy of the other. Only copies of one value pair up, so the holding copies of immediates
// are sorted by their value (and entry) and each run of one value is paired within itself.
// The copies paired read registers, so a pairing never changes which copies of immediates
// hold, and the bits it sets and clears are the same in any order. `held` is the caller's,
// reused from block to block.
void addEqualImmediates(const CatalogueIndex& catalogue, BASIC_BLOCK* pBlock, const ACP_SET_EXC& set,
                        std::vector<std::pair<uint32_t, uint32_t>>& held) {
    uint32_t* pCopy = vectorOf(pBlock, SCM_CP_COPY);
    uint32_t* pKill = vectorOf(pBlock, SCM_CP_KILL);
    const auto add = [&](const ACP_EXC& to, const ACP_EXC& from) {
        ACP_EXC copy{};
        copy.dst = to.dst;
        copy.src = from.dst;
        copy.dstKind = to.dstKind;
        copy.srcKind = from.dstKind;
        const uint32_t e = catalogue.find(copy);
        if (e != SCM_NONE) {
            scmSetFlowBit(pCopy, e);
            scmClearFlowBit(pKill, e);
        }
    };
    held.clear();
    for (uint32_t word = 0; word < (set.count + 31) / 32; ++word) {
        for (uint32_t bits = pCopy[word] & ~pKill[word]; bits != 0; bits &= bits - 1) {
            const uint32_t u = word * 32 + static_cast<uint32_t>(std::countr_zero(bits));
            if (u < set.count && set.entries[u].srcKind == SCM_KIND_IMMEDIATE) {
                held.push_back({set.entries[u].src, u});
            }
        }
    }
    std::sort(held.begin(), held.end());
    for (size_t i = 0; i < held.size(); ++i) {
        for (size_t j = i + 1; j < held.size() && held[j].first == held[i].first; ++j) {
            const ACP_EXC& a = set.entries[held[i].second];
            const ACP_EXC& b = set.entries[held[j].second];
            add(a, b);
            add(b, a);
        }
    }
}

// The channels of every recordable copy of the live blocks, as scmInsertACP makes them, in
// program order.
std::vector<ACP_EXC> catalogueChannels(SCM_SHADER_INFO_EXC* pInfo) {
    std::vector<ACP_EXC> channels;
    scmForEachBlockInstruction(pInfo, [&](ROUTINE_EXC*, MIR_INST_EXC* pInst) {
        if (!isCatalogueCopy(pInst)) {
            return;
        }
        for (uint32_t k = 0; k <= (pInst->repeatNo & 3); ++k) {
            channels.push_back(channelEntry(pInst, k, 0));
        }
    });
    return channels;
}

// Which channels repeat an earlier one (the same four fields): those scmInsertACP skips.
std::vector<bool> repeatedChannels(const std::vector<ACP_EXC>& channels) {
    std::vector<uint32_t> order(channels.size());
    std::iota(order.begin(), order.end(), 0u);
    const auto fields = [&](uint32_t i) {
        const ACP_EXC& c = channels[i];
        return std::tuple(c.dst, c.dstKind, c.src, c.srcKind);
    };
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return fields(a) < fields(b); });
    std::vector<bool> repeated(channels.size(), false);
    for (size_t i = 1; i < order.size(); ++i) {
        repeated[order[i]] = fields(order[i]) == fields(order[i - 1]);
    }
    return repeated;
}

// Step 1 of the catalogue into the empty global set: what scmInsertACP gives copy by copy.
// No entry of the catalogue is ever removed, so a channel is skipped exactly when an earlier
// one has its four fields, and each chain holds its entries in the order they were added:
// the build links each entry after the last one of its chains instead of walking them.
int buildCatalogue(SCM_SHADER_INFO_EXC* pInfo) {
    ACP_SET_EXC& set = pInfo->programInfo->globalCopies;
    const std::vector<ACP_EXC> channels = catalogueChannels(pInfo);
    const std::vector<bool> repeated = repeatedChannels(channels);
    uint32_t lastBySrc[SCM_ACP_CHAINS];
    uint32_t lastByDst[SCM_ACP_CHAINS];
    std::fill(std::begin(lastBySrc), std::end(lastBySrc), SCM_NONE);
    std::fill(std::begin(lastByDst), std::end(lastByDst), SCM_NONE);
    const auto link = [&](uint32_t& head, uint32_t& last, uint32_t ACP_EXC::*next, uint32_t e) {
        (last == SCM_NONE ? head : set.entries[last].*next) = e;
        last = e;
    };
    // The set has room for one more entry after each growth, as after its start.
    int status = SCM_STATUS_SUCCESS;
    for (size_t i = 0; i < channels.size() && status == SCM_STATUS_SUCCESS; ++i) {
        if (repeated[i]) {
            continue;
        }
        const uint32_t e = placeEntry(set, channels[i]);
        const uint32_t src = chainOf(channels[i].src);
        const uint32_t dst = chainOf(channels[i].dst);
        link(set.srcHeads[src], lastBySrc[src], &ACP_EXC::nextSrc, e);
        link(set.dstHeads[dst], lastByDst[dst], &ACP_EXC::nextDst, e);
        status = growWhenFull(pInfo, set);
    }
    return status;
}

// One real block in the one routine: no flow to solve.
bool isSingleBlockProgram(SCM_SHADER_INFO_EXC* pInfo, uint32_t* pBlock) {
    if (pInfo->routineCount != 1) {
        return false;
    }
    uint32_t blocks = 0;
    scmForEachLiveBlock(pInfo, [&](uint32_t, BASIC_BLOCK* pBlockRecord) {
        ++blocks;
        *pBlock = static_cast<uint32_t>(pBlockRecord - routineOf(pInfo, 0)->blocks);
    });
    return blocks == 1;
}

// The block walk over every live block, or-ing the change flags.
int walkEveryBlock(SCM_SHADER_INFO_EXC* pInfo, int seed, uint32_t* pChanged) {
    int status = SCM_STATUS_SUCCESS;
    for (uint32_t r = 0; status == SCM_STATUS_SUCCESS && r < pInfo->routineCount; ++r) {
        ROUTINE_EXC* pRoutine = routineOf(pInfo, r);
        for (uint32_t b = SCM_BLOCK_FIRST_REAL; status == SCM_STATUS_SUCCESS && scmIsBlock(pRoutine, b); ++b) {
            if (pRoutine->blocks[b].removed || pRoutine->blocks[b].firstMir == nullptr) {
                continue;
            }
            int changed = 0;
            status = scmLocalCopyPropBasicBlock_exc(pInfo, r, b, seed, &changed);
            *pChanged |= changed != 0 ? 1u : 0u;
        }
    }
    return status;
}

// Empties the set with room for SCM_ACP_GROWTH entries. An array of just that room is
// kept, which spares the block walks an allocation each (no entry at or past the count
// is ever read); a grown one is given back for a fresh one.
int emptySet(SCM_SHADER_INFO_EXC* pInfo, int local) {
    ACP_SET_EXC& set = setOf(pInfo, local);
    if (set.entries != nullptr && set.capacity == SCM_ACP_GROWTH) {
        set.count = 0;
        emptyHeads(set);
        return SCM_STATUS_SUCCESS;
    }
    scmFreeACPSet(pInfo, local);
    void* pEntries = nullptr;
    if (scmAllocateCompilerMemory_exc(pInfo->compilerInfo, SCM_ACP_GROWTH * sizeof(ACP_EXC), &pEntries) != 0) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    set.entries = static_cast<ACP_EXC*>(pEntries);
    set.capacity = SCM_ACP_GROWTH;
    return SCM_STATUS_SUCCESS;
}

}  // namespace

void scmPatchOutOfRangeAccess_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, uint32_t slot) {
    const uint32_t opcode = scmMirOpcode(pInst);
    const bool load = scmOpcodeIn(opcode, EU_ILD, EU_ILD_IVOL);
    if ((!load && !isInterpolation(opcode)) || slot > 2) {
        return;
    }
    uint32_t limit = 0;
    const INPUT_MAPPING_EXC* pMap = inputMapOf(pInfo, pInst, &limit);
    const uint32_t reg = pInst->src[slot].regNo;
    const bool outOfRange = !load || slot == 0 ? reg > pMap->rangeHigh : reg > limit;
    if (!outOfRange) {
        return;
    }
    // The move reads the constant, through no index.
    pInst->opcodeWord = EU_FMOV;
    pInst->src[0].regNo = 0;
    pInst->src[0].regKind = SCM_KIND_PREDEFINED;
    pInst->src[0].modifier = 0;
    scmSetMirFlag(pInst, SCM_MIRF_INDEXED_INPUT, false);
    scmSetMirFlag(pInst, SCM_MIRF_SRC0_FILE1, false);
}

void scmRemoveCopiesWrittenBy(SCM_SHADER_INFO_EXC* pInfo, const MIR_INST_EXC* pInst) {
    ACP_SET_EXC& set = pInfo->programInfo->localCopies;
    if (set.count == 0) {
        return;  // no entry, and every chain empty
    }
    const auto naming = [&](uint32_t reg, uint32_t kind, auto kill) { forEachEntryNaming(set, reg, kind, kill); };
    forEachKilledCopy(set, pInst, naming, [&](uint32_t e) { set.entries[e].valid = 0; });
}

void scmFreeACPSet(SCM_SHADER_INFO_EXC* pInfo, int local) {
    ACP_SET_EXC& set = setOf(pInfo, local);
    scmFreeCompilerMemory_exc(pInfo->compilerInfo, set.entries);
    set.entries = nullptr;
    set.count = 0;
    set.capacity = 0;
    emptyHeads(set);
}

int scmInitACPSet(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block, int local, int seed) {
    if (emptySet(pInfo, local) != SCM_STATUS_SUCCESS) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    BASIC_BLOCK* pBlock = scmBlockAt(routineOf(pInfo, routine), block);
    if (seed != 1 || pBlock == nullptr || vectorOf(pBlock, SCM_CP_IN) == nullptr) {
        return SCM_STATUS_SUCCESS;
    }
    // Only the channels whose copies reach the block seed it: a copy of several channels
    // may have lost some on the way.
    const ACP_SET_EXC& catalogue = pInfo->programInfo->globalCopies;
    int status = SCM_STATUS_SUCCESS;
    scmForEachFlowBit(vectorOf(pBlock, SCM_CP_IN), catalogue.count, [&](uint32_t i) {
        const ACP_EXC& e = catalogue.entries[i];
        const MIR_INST_EXC* pCopy = e.inst;
        const uint32_t k = (e.dst - pCopy->dst.regNo) & 3;
        const bool unchanged = pCopy->src[0].regKind == e.srcKind && copiedSource(pCopy, k) == e.src &&
                               !scmIsRelativeKind(pCopy->src[0].regKind) && !scmIsRelativeKind(pCopy->dst.regKind);
        if (status == SCM_STATUS_SUCCESS && unchanged) {
            ACP_EXC entry = e;
            entry.valid = 1;
            entry.cse = 0;
            status = insertChannel(pInfo, 1, entry);
        }
    });
    return status;
}

int scmInsertACP(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pCopy, uint32_t, int local, int cseFlag) {
    for (uint32_t k = 0; k <= (pCopy->repeatNo & 3); ++k) {
        const int status = insertChannel(pInfo, local, channelEntry(pCopy, k, cseFlag));
        if (status != SCM_STATUS_SUCCESS) {
            return status;
        }
    }
    return SCM_STATUS_SUCCESS;
}

void scmRemoveFromACP(SCM_SHADER_INFO_EXC* pInfo, uint32_t reg, uint32_t, uint32_t kind, uint32_t* pKillVector,
                      int collect, int local) {
    ACP_SET_EXC& set = setOf(pInfo, local);
    forEachEntryNaming(set, reg, kind, [&](uint32_t e) {
        if (collect == 1) {
            scmSetFlowBit(pKillVector, e);
        } else {
            set.entries[e].valid = 0;
        }
    });
}

uint32_t scmIsExistInACP(SCM_SHADER_INFO_EXC* pInfo, uint32_t dest, uint32_t destKind, uint32_t src, uint32_t srcKind,
                         uint32_t, uint32_t, int local) {
    ACP_SET_EXC& set = setOf(pInfo, local);
    if (set.entries == nullptr) {
        return SCM_NONE;
    }
    // Every valid entry lies on the chain of its source (an entry is linked into both its
    // chains when added, and only removed entries leave a chain), so the source's chain
    // alone holds every match: the destination's chain would only meet the same entries.
    uint32_t found = SCM_NONE;
    ACP_EXC wanted{};
    wanted.dst = dest;
    wanted.src = src;
    wanted.dstKind = destKind;
    wanted.srcKind = srcKind;
    walkChain(set, &set.srcHeads[chainOf(src)], &ACP_EXC::nextSrc, [&](uint32_t e) {
        found = sameCopy(set.entries[e], wanted) ? e : SCM_NONE;
        return found == SCM_NONE;
    });
    return found;
}

uint32_t scmCopyValue(SCM_SHADER_INFO_EXC* pInfo, uint32_t reg, uint32_t, uint32_t kind) {
    return copyValue(pInfo, reg, kind);
}

int scmFindACP(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, int* pRemove) {
    // A sample extension reads the register group the sample lowering packed for it right
    // before the sample; read from elsewhere, its operand's write could be placed between
    // the sample and the extension, where the sample's own operands are still being read.
    if (pInst->opcodeWord == EU_BLI || pInst->opcodeWord == EU_SAMP_EX) {
        return 0;
    }
    // Without an entry every look-up below finds no copy, and nothing is touched before one.
    if (pInfo->programInfo->localCopies.count == 0) {
        return 0;
    }
    bool changed = false;
    for (uint32_t s = 0; s < 3; ++s) {
        if (!scmMirReadsSource(pInst, s)) {
            continue;
        }
        const Slot slot = propagateSource(pInfo, pInst, s);
        if (slot == Slot::Stop) {
            return changed ? 1 : 0;
        }
        changed = changed || slot == Slot::Changed;
    }
    if (pInst->pred[3].present) {
        switch (propagatePredicate(pInfo, pInst)) {
        case Predicate::Dead: *pRemove = 1; return changed ? 1 : 0;
        case Predicate::Changed: changed = true; break;
        case Predicate::Unchanged: break;
        }
    }
    if (pInst->opcodeWord == EU_ITMS) {
        changed = propagateStoreAddress(pInfo, pInst) || changed;
    }
    return changed ? 1 : 0;
}

int scmLocalCopyPropBasicBlock_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine, uint32_t block, int seed,
                                   int* pChanged) {
    if (pChanged != nullptr) {
        *pChanged = 0;
    }
    int status = scmInitACPSet(pInfo, routine, block, 1, seed);
    if (status != SCM_STATUS_SUCCESS) {
        return status;
    }
    BASIC_BLOCK* pBlock = scmBlockAt(routineOf(pInfo, routine), block);
    if (pBlock == nullptr || pBlock->firstMir == nullptr) {
        return SCM_STATUS_SUCCESS;
    }
    MIR_INST_EXC* pLast = pBlock->lastMir;
    for (MIR_INST_EXC* pInst = pBlock->firstMir; pInst != nullptr && status == SCM_STATUS_SUCCESS;) {
        MIR_INST_EXC* pNext = pInst == pLast ? nullptr : pInst->nextInst;
        int remove = 0;
        if (isSelfCopy(pInst)) {
            remove = 1;
        } else if (scmFindACP(pInfo, pInst, &remove) != 0 && pChanged != nullptr) {
            *pChanged = 1;
        }
        if (remove != 0) {
            scmDeleteMirInst_exc(pInfo, routine, pBlock, pInst);
            pInfo->compileFlags |= SCM_COMPILE_CODE_CHANGED;
            if (pChanged != nullptr) {
                *pChanged = 1;
            }
            if (pBlock->firstMir == nullptr) {
                break;
            }
            pInst = pNext;
            continue;
        }
        scmRemoveCopiesWrittenBy(pInfo, pInst);
        if (isWalkCopy(pInst)) {
            status = scmInsertACP(pInfo, pInst, 0, 1, 0);
        }
        pInst = pNext;
    }
    return status;
}

int scmSetInitialCPVec(SCM_SHADER_INFO_EXC* pInfo) {
    int status = scmInitACPSet(pInfo, 0, 0, 0, 0);
    if (status == SCM_STATUS_SUCCESS) {
        status = buildCatalogue(pInfo);
    }
    const uint32_t words = vectorWords(pInfo);
    const CatalogueIndex catalogue(pInfo->programInfo->globalCopies);
    std::vector<std::pair<uint32_t, uint32_t>> held;
    scmForEachLiveBlock(pInfo, [&](uint32_t, BASIC_BLOCK* pBlock) {
        for (void*& pVector : pBlock->optimiserVectors) {
            if (status == SCM_STATUS_SUCCESS) {
                pVector = scmAllocateZeroedWords(pInfo->compilerInfo, words);
                status = pVector != nullptr ? SCM_STATUS_SUCCESS : SCM_STATUS_OUT_OF_MEMORY;
            }
        }
        if (status == SCM_STATUS_SUCCESS) {
            fillBlockVectors(catalogue, pBlock, pInfo->programInfo->globalCopies);
            addEqualImmediates(catalogue, pBlock, pInfo->programInfo->globalCopies, held);
        }
    });
    return status;
}

int scmLocalCopyProp_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t routine) {
    int status = SCM_STATUS_SUCCESS;
    ROUTINE_EXC* pRoutine = routineOf(pInfo, routine);
    for (uint32_t b = SCM_BLOCK_FIRST_REAL; status == SCM_STATUS_SUCCESS && scmIsBlock(pRoutine, b); ++b) {
        if (!pRoutine->blocks[b].removed && pRoutine->blocks[b].firstMir != nullptr) {
            status = scmLocalCopyPropBasicBlock_exc(pInfo, routine, b, 0, nullptr);
        }
    }
    scmFreeACPSet(pInfo, 1);
    return status;
}

int scmGlobalCopyProp_exc(SCM_SHADER_INFO_EXC* pInfo, uint32_t* pChanged) {
    uint32_t changed = 0;
    uint32_t single = 0;
    int status = SCM_STATUS_SUCCESS;
    if (isSingleBlockProgram(pInfo, &single)) {
        int blockChanged = 0;
        status = scmLocalCopyPropBasicBlock_exc(pInfo, 0, single, 0, &blockChanged);
        changed = blockChanged != 0 ? 1 : 0;
    } else {
        status = walkEveryBlock(pInfo, 0, &changed);
        if (status == SCM_STATUS_SUCCESS) {
            status = scmSetInitialCPVec(pInfo);
        }
        if (status == SCM_STATUS_SUCCESS) {
            status = scmLazyForwardAnalysis(pInfo, SCM_FORMULA_COPIES);
        }
        if (status == SCM_STATUS_SUCCESS) {
            status = walkEveryBlock(pInfo, 1, &changed);
        }
    }
    scmFreeACPSet(pInfo, 1);
    freeBlockVectors(pInfo);
    scmFreeRoutineFlowSpace(pInfo);
    scmFreeACPSet(pInfo, 0);
    if (pChanged != nullptr) {
        *pChanged = changed;
    }
    return status;
}
