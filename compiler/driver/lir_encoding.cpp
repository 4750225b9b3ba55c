/*
 * Turns a shader's MIR instruction list into 64-bit EU words, kept in the instructions themselves
 * together with their addresses. scmCodeGenLirFromMir_exc drives one Encoder in a fixed order:
 * drop empty instructions, encode along the nextInst chain while counting addresses, then resolve
 * branches, routine entry addresses and the vertex pass-through flag from those addresses.
 * Encoding also rewrites the MIR: operands move, index loaders get a base added, and sample
 * helpers are removed or inserted. The branch list belongs to the shader info record and is
 * started afresh whenever branches are resolved. A failed allocation stops the run, and its status
 * is handed back to the caller.
 */
#include "compiler/driver/lir_encoding.h"

#include <cstring>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/driver/eu_word.h"
#include "compiler/ir/call_graph.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/operand_queries.h"
#include "compiler/ir/register_mapping.h"
#include "compiler/ir/scratch_memory.h"

namespace {

constexpr uint32_t kTarget17 = 17;
constexpr uint32_t kFileOne = 1;
constexpr uint32_t kFileThree = 3;
// Preset for both 12-bit source fields, with the register in the low eight bits and the file from
// bit 8. An operand that no later step writes thus reads as unused rather than as register 0.
constexpr uint32_t kUnusedSource = EU_REG_UNUSED | EU_FILE_UNUSED << 8;
constexpr uint32_t kRoundBase = 0x2F0;  // an unused source 1 beside the rounding mode
constexpr uint32_t kBrSource1 = 0x60;
constexpr uint32_t kPredicateAlways = 7;

// The MIR fields the encoder reads beside operands and predicate.
uint32_t sampleWord(const MIR_INST_EXC* p) { return p->sampleResource; }
uint32_t offsetWord(const MIR_INST_EXC* p) { return p->sampleOffsets; }
uint32_t flagWord(const MIR_INST_EXC* p, uint32_t w) { return scmMirFlagWord(p, w); }
// flag2 and flag3 count bits from the start of flag words 1 and 2. A flag numbered across the
// whole record must lose 32 before it goes to flag2, as mapSource does with SCM_MIRF_SRC0_FILE1.
bool flag2(const MIR_INST_EXC* p, uint32_t bit) { return (flagWord(p, 1) >> bit) & 1; }
bool flag3(const MIR_INST_EXC* p, uint32_t bit) { return (flagWord(p, 2) >> bit) & 1; }

// The range tests below work on the low half of the opcode word. Attribute bits such as 19, 20, 22
// and 23 lie above it and are tested on the full word.
constexpr uint32_t low(uint32_t opcodeWord) { return opcodeWord & 0xFFFF; }
bool in(uint32_t l, uint32_t first, uint32_t last) { return l >= first && l <= last; }

// SAMP_EX is carved out because it carries texel offsets for the sample before it and has no
// address operand to rebase.
bool isSample(uint32_t l) { return in(l, 0x0f00, 0x0fff) && l != low(EU_SAMP_EX); }
bool isMemory(uint32_t l) { return in(l, 0x1810, 0x18e0); }
bool isIld(uint32_t l) { return in(l, 0x1100, 0x1107); }
bool isIntp(uint32_t l) { return in(l, 0x1400, 0x1441); }
bool isEmitIo(uint32_t l) { return in(l, low(EU_EMIT_IOL), low(EU_EMITCUT_IO)); }
// Odd opcodes from 0x1121 to 0x113f. reshape replaces only the upper half of their opcode word, so
// this test still holds when putDestination asks it again.
bool isSharedWrite(uint32_t l) { return in(l, 0x1120, 0x113f) && (l & 1); }
bool isCompare(uint32_t l) {
    return l == low(EU_FCMP) || l == low(EU_ICMP) || l == low(EU_LPCMP) || l == low(EU_ICMPI) || l == low(EU_LPCMPI);
}
bool isImul32Pair(uint32_t l) { return l == low(EU_IMUL32) || l == 0x500; }
bool isLateKill(uint32_t l) {
    return l == low(EU_CULLKILL) || l == low(EU_EMITMSK) || l == low(EU_GBCSTAT) || l == low(EU_TRIVKILL);
}
bool isJump(uint32_t l) { return l == low(EU_JUMP); }
bool isIldWithSource2Word(uint32_t l) {
    return l == low(EU_CLD_IC) || l == low(EU_CLD_ICO) || l == low(EU_ILD_IV) || l == low(EU_ILD_IVO) ||
           l == low(EU_ILD_IVL) || l == low(EU_ILD_IVOL);
}

bool signedOpcode(uint32_t l) {
    return in(l, 0x400, 0x88b) || l == 0x88d || l == 0x892 || in(l, 0xc07, 0xc8b) || l == 0xc8d || l == 0xca1 ||
           l == 0xca2 || l == 0xca4 || in(l, 0xca9, 0xcab) || in(l, 0x1180, 0x11c0) || in(l, 0x1880, 0x18b0);
}
bool setsConditionCodes(uint32_t l) {
    return isImul32Pair(l) || in(l, 0x800, 0x802) || in(l, 0x880, 0x887) || l == 0x88c || l == 0x88d || l == 0x892 ||
           in(l, 0xc00, 0xc0b) || in(l, 0xc80, 0xc87) || l == 0xc8c || l == 0xc8d;
}
// The opcode tests below are asked for every instruction encoded: each is one switch
// rather than a walk over its list.
bool isReduction(uint32_t l) {
    switch (l) {
    case low(EU_SM_REDU):
    case low(EU_SM_REDU_IND):
    case low(EU_SM_REDUI):
    case low(EU_SM_REDUI_IND):
    case low(EU_GM_REDU):
    case low(EU_GM_REDU_IND):
    case low(EU_GM_REDUI):
    case low(EU_GM_REDUI_IND):
        return true;
    default:
        return false;
    }
}
// Takes precedence over the destination attribute: encode leaves the preset unused destination in
// place for these opcodes.
bool withoutDestination(uint32_t l) {
    switch (l) {
    case low(EU_EMIT):
    case low(EU_EMITCUT):
    case low(EU_CUT):
    case low(EU_EMITMSK):
    case low(EU_EMITZ):
    case low(EU_EMITALPHA):
    case low(EU_EMITCLR):
    case low(EU_EMIT_IOL):
    case low(EU_EMITCUT_IOL):
    case low(EU_EMIT_IO):
    case low(EU_EMITCUT_IO):
        return true;
    default:
        return false;
    }
}
// For these opcodes the source 0 field must hold the register where channel 0 of the address or
// data would lie, even if the first channel in use is a later one. mapSource computes that start
// from the channel mask.
bool rebasesSource0(uint32_t l) {
    return l == low(EU_EMIT) || l == low(EU_EMITCUT) || l == low(EU_EMITCLR) || isSample(l) || isMemory(l);
}
bool hasDestinationScale(uint32_t l) {
    return in(l, 0xc00, 0xc06) || l < 0x806 || l == 0xc08 || in(l, 0xd00, 0xd05);
}
// encode applies this after the sources and fields are written, so it overrides what they left in
// source 1's file and in the upper four bits of its register.
bool source1ForcedUnused(uint32_t l) {
    if (in(l, 0xc00, 0xc06) || in(l, low(EU_RCP), low(EU_COS))) {
        return true;
    }
    switch (l) {
    case low(EU_UNPACKL):
    case low(EU_UNPACKH):
    case low(EU_REPL):
    case low(EU_BLR):
    case low(EU_MOV):
    case low(EU_BFREV):
    case low(EU_BFE):
    case low(EU_CBS):
    case low(EU_FFB):
    case low(EU_INTP_CONST):
    case low(EU_INTP_LINEAR):
    case low(EU_INTP_CENTROID):
    case low(EU_INTP_MOVMSK):
    case low(EU_INTP_MOVIDX):
    case low(EU_GBCSTAT):
    case low(EU_SYNC):
    case low(EU_FORK):
        return true;
    default:
        return false;
    }
}

// Coordinate counts of UAV and resource dimension codes 1-13; 0 for any other code.
uint32_t coordinateCount(uint32_t dimension) {
    static const uint8_t kCounts[14] = {0, 1, 1, 2, 1, 3, 1, 2, 3, 1, 1, 1, 1, 2};
    return dimension < 14 ? kCounts[dimension] : 0;
}
// The repeat field holds the count less one: dimension code 5 has 3 coordinates and gives 2. An
// unknown code has count 0 and must yield 0, since subtracting would wrap to 0xFFFFFFFF.
uint32_t repeatOfDimension(uint32_t dimension) {
    const uint32_t count = coordinateCount(dimension);
    return count == 0 ? 0 : count - 1;
}

// Adds the base to the index loader's immediate (its source 1 word and bits 12-27 of its
// word, 16-bit wrap), or writes it as the loader's 32-bit immediate when the index is absolute.
void foldIndexBase(MIR_INST_EXC* pLoader, uint32_t base, bool absolute) {
    if (pLoader == nullptr) {
        return;
    }
    if (absolute) {
        pLoader->src[0].regNo = base;
        pLoader->euWord = scmPutEUField(pLoader->euWord, EU_W_IMM32, base);
        return;
    }
    // Both the operand and the encoded word are changed. A loader that is already encoded is not
    // built again from its operand, while one still to come would overwrite its word. A word
    // 0x0001FFFE with base 3 becomes 0x00010001: the upper half stays and no carry enters it. The
    // addition is not idempotent, so folding the same use twice would shift the index twice.
    const uint32_t word = pLoader->src[1].regNo;
    pLoader->src[1].regNo = (word & 0xFFFF0000u) | ((word + base) & 0xFFFF);
    const uint32_t field = scmGetEUField(pLoader->euWord, EU_W_IMM16);
    pLoader->euWord = scmPutEUField(pLoader->euWord, EU_W_IMM16, (field + base) & 0xFFFF);
}

// An operand in the terms of the EU word: a two-bit file and an eight-bit register number.
// EU_FILE_UNUSED with EU_REG_UNUSED stands for no register.
typedef struct LIR_OPERAND {
    uint32_t file;
    uint32_t reg;
} LIR_OPERAND;

// Holds the state of one encoding run over one shader. The private put methods receive the word
// under construction by reference, and later writes override earlier ones, so their order in
// encode is part of the result. Several of them also change the MIR instruction itself.
class Encoder {
public:
    Encoder(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo)
        : compiler_(pCompiler), info_(pInfo), type_(scmShaderType(pInfo->shaderVersion)),
          target17_(pCompiler->targetId == kTarget17) {}

    // The public methods are to be called in the order declared. Deleting first keeps addresses
    // free of gaps, and the methods after encodeAll read the addresses and the instruction count
    // it leaves.
    void deleteNopsAndEmptyCompares();
    int encodeAll();
    int resolveBranches();
    void fillRoutineEntries();
    void setPassThrough();

private:
    int encode(MIR_INST_EXC* p);
    int addOutputWrite(MIR_INST_EXC* p);
    void reshape(MIR_INST_EXC* p, uint64_t& w);
    void putDestination(MIR_INST_EXC* p, uint64_t& w, uint32_t l);
    LIR_OPERAND mapSource(MIR_INST_EXC* p, uint32_t s, uint32_t l, bool rebase);
    void putSources(MIR_INST_EXC* p, uint64_t& w, uint32_t l);
    void putFields(MIR_INST_EXC* p, uint64_t& w, uint32_t l);
    void putRepeat(MIR_INST_EXC* p, uint64_t& w, uint32_t l);
    int putSample(MIR_INST_EXC* p, uint64_t& w, uint32_t l);
    void foldDynamicSlots(MIR_INST_EXC* p, uint64_t& w);
    int insertSampEx(MIR_INST_EXC* p, uint64_t w);
    void putSampEx(MIR_INST_EXC* p, uint64_t& w);
    int putBranch(MIR_INST_EXC* p);
    uint32_t routineStart(const MIR_INST_EXC* p) const;
    LIR_OPERAND map(uint32_t kind, uint32_t reg, MIR_INST_EXC* p, bool isUse);
    bool targets17() const { return target17_; }

    SCM_COMPILERINFO_EXC* compiler_;
    SCM_SHADER_INFO_EXC* info_;
    uint32_t type_;
    bool target17_;
    // Address of the next instruction to take one. When encodeAll ends it equals the number of EU
    // instructions.
    uint32_t counter_ = 0;
    // Set at the first sample with a dynamic resource. By then the usage masks are all ones, so
    // later dynamic samples need not fill them again.
    bool dynamicResourceSeen_ = false;
};

// Asks the register mapping for the hardware register of a MIR register, whose low two bits are
// its channel. isUse tells whether the value is read or written at p. A register without a mapping
// comes back as the unused pair, which callers can write into the word as it is.
LIR_OPERAND Encoder::map(uint32_t kind, uint32_t reg, MIR_INST_EXC* p, bool isUse) {
    RESOURCE_REQ_EXC request = {kind, 0, reg, 0, reg & 3};
    RESOURCE_EXC result = {};
    // A constant starts out as file 1 with its own number, and this answer stands unless the
    // resolver writes another.
    if (kind == SCM_KIND_CONSTANT) {
        result.kind = kFileOne;
        result.regNo = reg;
    }
    if (!scmResolveMirToLirMapping_exc(info_, &request, p, isUse ? 1 : 0, &result)) {
        return {EU_FILE_UNUSED, EU_REG_UNUSED};
    }
    return {result.kind & 3, result.regNo & 0xFF};
}

uint32_t xSharpBase(SCM_SHADER_INFO_EXC* pInfo, uint32_t reg) {
    const XSHARP_INFO_EXC* pArray = scmGetXSharpInfo_exc(pInfo, scmXSharpArrayOf(reg));
    return pArray != nullptr ? pArray->colourBase : 0;
}

// The location given to channel 0 of the first slot in the map's indexed range. A rangeLow outside
// the slot table means there is no such range, and the base is then 0.
uint32_t rangeBase(const INPUT_MAPPING_EXC& map) {
    return map.rangeLow < SCM_IO_SLOTS ? map.entries[map.rangeLow][0].location : 0;
}

// An interpolated input is read from its location's register from its location's channel
// on: the register mapping names the register alone, and the front face, placed in the
// fourth channel of a group of its own, would else be read from the first.
uint32_t locationChannel(const SCM_SHADER_INFO_EXC* pInfo, const MIR_SRC_REG& src) {
    if (src.regKind != SCM_KIND_IO_SLOT || src.regNo >= SCM_IO_SLOTS) {
        return 0;
    }
    // The low two bits of a location are its channel: location 7 is channel 3 of its register.
    // Without a location nothing is added.
    const uint32_t location = pInfo->inputMap.entries[src.regNo][0].location;
    return location != SCM_IO_NO_LOCATION ? location & 3 : 0;
}

// Step 3: ROUND modes and the re-shaped shared-memory writes; step 4: SET forms.
void Encoder::reshape(MIR_INST_EXC* p, uint64_t& w) {
    const uint32_t l = low(p->opcodeWord);
    // The rounding opcodes are consecutive, so the distance from ROUND_NE is the mode. Mode 1
    // makes the source 1 word 1 << 14 | 0x2F0, which is 0x42F0. The opcode word changes here, so
    // encode takes its own low half only after this method returns.
    if (in(l, low(EU_ROUND_NE), low(EU_ROUND_NI))) {
        const uint32_t mode = l - low(EU_ROUND_NE);
        p->opcodeWord = EU_ROUND;
        p->src[1].regNo = mode << 14 | kRoundBase;
    } else if (isSharedWrite(l)) {
        // The stored value moves into the destination operand and source 2 moves down to source 1.
        // The value is still read there, which is why putDestination maps the operand of a shared
        // write as a use.
        p->opcodeWord = l | 0x80130000u;
        const MIR_SRC_REG value = p->src[1];
        p->dst.regNo = value.regNo;
        p->dst.regKind = value.regKind;
        p->dst.secondaryKind = value.secondaryKind;
        p->dst.indexLoader = value.indexLoader;
        p->src[1] = p->src[2];
    } else if (l == low(EU_SETOWI)) {
        // The two six-bit numbers fill bits 12-23, where a register source 1 would sit. Source 0
        // is then made null, so that its number is not mapped as a register afterwards.
        w = scmPutEUField(w, {12, 6}, p->src[0].regNo);
        w = scmPutEUField(w, {18, 6}, p->src[1].regNo);
        p->src[0].regKind = SCM_KIND_NULL;
        p->src[0].regNo = 0;
    } else if (l == low(EU_SETWI)) {
        // The immediate has to be taken before source 1, the register operand, slides over it into
        // source 0.
        w = scmPutEUField(w, {12, 6}, p->src[0].regNo);
        p->src[0] = p->src[1];
    } else if (l == low(EU_SETOI)) {
        w = scmPutEUField(w, {12, 6}, p->src[1].regNo);
    }
}

// Step 8: the destination, indexed forms folded into their index loader.
void Encoder::putDestination(MIR_INST_EXC* p, uint64_t& w, uint32_t l) {
    MIR_DST_REG& d = p->dst;
    const bool absolute = d.secondaryKind == SCM_KIND_ABSOLUTE_BASE;
    const bool indexed = d.regKind == SCM_KIND_XSHARP_INDEXED || d.regKind == SCM_KIND_REG_INDEXED;
    if (d.regKind == SCM_KIND_XSHARP_INDEXED) {
        foldIndexBase(d.indexLoader, xSharpBase(info_, d.regNo), absolute);
    } else if (d.regKind == SCM_KIND_REG_INDEXED) {
        // Bit 3 of dstMode selects the input map's range as the base instead of the output map's.
        const bool controlPoint = d.dstMode & 0x08;
        foldIndexBase(d.indexLoader, rangeBase(controlPoint ? info_->inputMap : info_->outputMap), absolute);
    }
    // Once the base is folded into the loader, the operand's register number stands for the index
    // register itself, so it is mapped as a general register or as an absolute base.
    const uint32_t kind = indexed ? (absolute ? SCM_KIND_ABSOLUTE_BASE : SCM_KIND_GENERAL) : d.regKind;
    // An operand in the destination field can still be a read: the index register of an indexed
    // write, the value of a shared write, and the operand of ITMS. Mapped as a definition, it
    // would be looked up for a write at this instruction.
    const bool read = isSharedWrite(l) || l == low(EU_ITMS) || indexed;
    LIR_OPERAND dst = map(kind, d.regNo, p, read);
    if ((indexed && !absolute) || (isSample(l) && absolute)) {
        dst.file = kFileOne;
    }
    w = scmPutEUField(w, EU_W_DST_REG, dst.reg);
    w = scmPutEUField(w, EU_W_DST_FILE, dst.file);
    if (isImul32Pair(l)) {
        // The second result lies in the next MIR register and only its number is stored, as the
        // word has one destination file. If the first result is unused, the second is marked
        // unused too.
        const uint32_t second = dst.file == EU_FILE_UNUSED ? EU_REG_UNUSED : map(kind, d.regNo + 1, p, read).reg;
        w = scmPutEUField(w, EU_W_SECOND_DST, second);
    }
    w = scmPutEUField(w, EU_W_SATURATE, d.modifier & 1);
}

// Steps 12, 13 and 17: one source mapped, indexed forms folded, the file rules applied.
LIR_OPERAND Encoder::mapSource(MIR_INST_EXC* p, uint32_t s, uint32_t l, bool rebase) {
    MIR_SRC_REG& src = p->src[s];
    const bool indexed = src.regKind == SCM_KIND_XSHARP_INDEXED || src.regKind == SCM_KIND_REG_INDEXED;
    const bool absolute = src.secondaryKind == SCM_KIND_ABSOLUTE_BASE;
    LIR_OPERAND op;
    if (rebase) {
        // Finds the lowest channel in the mask; an empty mask ends at 3. That channel is mapped,
        // then the register is moved back by as many channels within its group of four. With mask
        // 1100, c is 2, and if that channel sits in register 14 the operand becomes 12.
        const uint32_t mask = scmMirFlagField(p, SCM_MIRF_CHANNEL_MASK, 4);
        uint32_t c = 0;
        while (c < 3 && !(mask & (1u << c))) {
            ++c;
        }
        op = map(src.regKind, scmRegChannelOf(src.regNo, c), p, true);
        // The unused pair must stay intact, since the channel arithmetic would turn its register
        // number into another one.
        if (op.file != EU_FILE_UNUSED || op.reg != EU_REG_UNUSED) {
            op.reg = (op.reg & ~3u) | ((op.reg - c) & 3);
        }
    } else {
        if (indexed && !absolute) {
            scmPutCrfIndexBaseinSrc_exc(info_, p, s);
        }
        const uint32_t kind = indexed ? (absolute ? SCM_KIND_ABSOLUTE_BASE : SCM_KIND_GENERAL) : src.regKind;
        op = map(kind, src.regNo, p, true);
    }
    // The order of these file rules matters because later ones override earlier ones. CLD_IO
    // forces file 0 on source 0 even after a rule chose file 1, and it is exempt from the last
    // rule so that this 0 is not turned into 3.
    if (s == 0 && flag2(p, SCM_MIRF_SRC0_FILE1 - 32)) {
        op.file = kFileOne;
    }
    if (indexed && !absolute) {
        op.file = kFileOne;
    }
    if (s == 0 && l == low(EU_CLD_IO)) {
        op.file = 0;
    }
    if ((src.chanSel & SCM_SRC_NO_REPLICATION) && op.file == 0 && l != low(EU_CLD_IO)) {
        op.file = kFileThree;
    }
    return op;
}

void Encoder::putSources(MIR_INST_EXC* p, uint64_t& w, uint32_t l) {
    const uint32_t f = p->opcodeWord;
    if ((f & EU_ATTR_SRC0) && l != low(EU_CLD_IC)) {
        const LIR_OPERAND s0 = mapSource(p, 0, l, rebasesSource0(l));
        w = scmPutEUField(w, EU_W_SRC0_REG, s0.reg);
        w = scmPutEUField(w, EU_W_SRC0_FILE, s0.file);
        w = scmPutEUField(w, EU_W_SRC0_MOD, p->src[0].modifier);
    }
    if (f & EU_ATTR_SRC1) {
        const LIR_OPERAND s1 = mapSource(p, 1, l, false);
        w = scmPutEUField(w, EU_W_SRC1_REG, s1.reg);
        w = scmPutEUField(w, EU_W_SRC1_FILE, s1.file);
        // Opcodes with attribute bit 19 carry immShift, and the listed loads have a source 2 word
        // of their own. For both, the source 1 modifier field is left unwritten.
        const bool keepsModifierBits = isIldWithSource2Word(l) || l == 0x1006 || l == 0x1007;
        if (!(f & (1u << 19)) && !keepsModifierBits) {
            w = scmPutEUField(w, EU_W_SRC1_MOD, p->src[1].modifier);
        }
    }
    // The immediate covers bits 12-27 and so the register field of source 1. It is written after
    // the mapped operand in order to win. Opcodes with bit 19 but without this bit get their shift
    // in putFields.
    if (f & (1u << 23)) {
        w = scmPutEUField(w, EU_W_IMM16, p->src[1].regNo & 0xFFFF);
        if (f & (1u << 19)) {
            w = scmPutEUField(w, EU_W_IMM_SHIFT, p->immShift);
        }
    }
    if (f & (1u << 20)) {
        // Source 2's word is split: its low bits go to one field and the bits from 9 up to
        // another, so 0x600 puts 3 into the high field.
        if (l == low(EU_CLD_ICO)) {
            w = scmPutEUField(w, EU_W_CLD_ICO_LOW, p->src[2].regNo);
            w = scmPutEUField(w, EU_W_CLD_ICO_HIGH, p->src[2].regNo >> 9);
        } else if (isEmitIo(l)) {
            w = scmPutEUField(w, EU_W_IO_WORD, p->src[1].regNo);
            w = scmPutEUField(w, EU_W_IO_SRC2_REG, mapSource(p, 2, l, false).reg);
        } else {
            w = scmPutEUField(w, EU_W_FIELD20, p->src[1].regNo);
            if (isIld(l)) {
                w = scmPutEUField(w, EU_W_ILD_ELEMENTS, scmMirFlagField(p, SCM_MIRF_VLOAD_EXTRA, 2));
            }
        }
        if (l == low(EU_CLD_IO)) {
            // The buffer number is read back from the word, so source 1 must already be encoded.
            // The mark is set only for buffers 16-19 whose declaration has its used bit set.
            const uint32_t buffer = scmGetEUField(w, EU_W_SRC1_REG);
            if (buffer >= 16 && buffer <= 19 && (info_->resourceDecls[buffer].used & 1)) {
                w = scmPutEUField(w, EU_W_CLD_IO_MARK, 1);
            }
        }
    }
    if (isIntp(l) && l != low(EU_INTP_MOVPOS)) {
        // The start channel within the operand adds to the channel where the input itself is
        // placed. A start of 0 on an input at location 7 gives 3. Zero is not written, which
        // leaves the word's bits as they were.
        const uint32_t start = scmMirFlagField(p, SCM_MIRF_INTERP_START, 2) + locationChannel(info_, p->src[0]);
        if (start != 0) {
            w = scmPutEUField(w, EU_W_INTP_START, start);
        }
    }
    const uint32_t opcode = f & 0x1FFF;
    // Opcodes below 0x400 take three sources. No attribute bit announces the third one, so the
    // opcode range decides.
    if (opcode < 0x400) {
        const LIR_OPERAND s2 = mapSource(p, 2, l, false);
        w = scmPutEUField(w, EU_W_SRC2_REG, s2.reg);
        w = scmPutEUField(w, EU_W_SRC2_FILE, s2.file);
        w = scmPutEUField(w, EU_W_SRC2_MOD, p->src[2].modifier);
    } else if (isIldWithSource2Word(l) && l != low(EU_CLD_ICO)) {
        // CLD_ICO keeps the split form of its source 2 word written with the 20-bit field.
        w = scmPutEUField(w, EU_W_CLD_IC_SRC2, p->src[2].regNo);
    }
}

// Steps 6, 9, 10, 19 and 20: the flag bits and the class fields.
void Encoder::putFields(MIR_INST_EXC* p, uint64_t& w, uint32_t l) {
    const uint32_t third = flagWord(p, 2);
    if (signedOpcode(l)) {
        w = scmPutEUField(w, EU_W_SIGNED, scmMirFlag(p, SCM_MIRF_SIGNED));
    }
    if (scmMirFlag(p, SCM_MIRF_PARTIAL_WRITE)) {
        w = scmPutEUField(w, {28, 1}, 1);
    }
    if (p->opcodeWord == EU_NOP) {
        w = scmPutEUField(w, EU_W_NOP_SPILL, scmMirFlag(p, SCM_MIRF_NOP_SPILL));
    }
    if (isJump(l) && scmMirFlag(p, SCM_MIRF_JUMP_FROM_BRANCH)) {
        w = scmPutEUField(w, EU_W_JUMP_FROM_BRANCH, 1);
    }
    if ((l == low(EU_ITML) || l == low(EU_ITMS)) && scmMirFlag(p, SCM_MIRF_RC)) {
        w = scmPutEUField(w, EU_W_RC, 1);
    }
    w = scmPutEUField(w, EU_W_BUNDLE, scmMirFlag(p, SCM_MIRF_BUNDLE));
    w = scmPutEUField(w, EU_W_PAIR, scmMirFlag(p, SCM_MIRF_PAIR));
    // The opcode test keeps a flag left on some other instruction from setting a bit in a word
    // that has no condition code output.
    if (setsConditionCodes(l) && scmMirFlag(p, SCM_MIRF_SETS_CC)) {
        w = scmPutEUField(w, EU_W_SET_CC, 1);
    }
    if (isIntp(l) && scmMirFlag(p, SCM_MIRF_INTERP_Z)) {
        w = scmPutEUField(w, EU_W_INTP_Z, 1);
    }
    if (isReduction(l)) {
        w = scmPutEUField(w, EU_W_REDUCTION, scmMirFlagField(p, SCM_MIRF_REDUCTION, 4));
    }
    if (isMemory(l)) {
        w = scmPutEUField(w, EU_W_MEMORY_FIELD, third & 7);
        w = scmPutEUField(w, EU_W_MEMORY_MASK, (third >> 4) & 15);
    }
    // The end bit is withheld when a jump follows directly, so such an instruction does not end
    // the program ahead of the jump.
    const bool nextIsJump = p->nextInst != nullptr && isJump(low(p->nextInst->opcodeWord));
    if ((isLateKill(l) || l == low(EU_EMITCLR)) && (third >> 14 & 1) && !nextIsJump) {
        w = scmPutEUField(w, EU_W_END, 1);
    }
    if (!targets17() && (third >> 25 & 1)) {
        w = scmPutEUField(w, {31, 1}, 1);
        w = scmPutEUField(w, {17, 1}, 1);
    }
    if ((p->opcodeWord & (1u << 19)) && !(p->opcodeWord & (1u << 23))) {
        w = scmPutEUField(w, EU_W_IMM_SHIFT, p->immShift);
    }
    if (isCompare(l)) {
        w = scmPutEUField(w, EU_W_COMPARE, p->condCode);
    }
    if (l == low(EU_LPCMP) || l == low(EU_LPCMPI)) {
        // The comparison value is split at bit 6: 0x45 leaves 5 for the low field and puts 1 in
        // the high one.
        w = scmPutEUField(w, EU_W_LPCMP_LOW, p->loopCompare);
        w = scmPutEUField(w, EU_W_LPCMP_HIGH, p->loopCompare >> 6);
    }
    if (l == low(EU_EMITCLR)) {
        w = scmPutEUField(w, EU_W_RENDER_TARGET, p->renderTarget);
    }
    if (hasDestinationScale(l)) {
        w = scmPutEUField(w, EU_W_DST_SCALE, p->dst.shift);
    }
    if (isIld(l)) {
        w = scmPutEUField(w, EU_W_ILD_ONE, 1);
        // Clears the source 0 file bits that encode preset or putSources wrote, so this has to run
        // after the sources.
        w = scmPutEUField(w, {8, 4}, 0);
        w = scmPutEUField(w, EU_W_ILD_END, third >> 19 & 1);
    } else if (l == low(EU_CULLKILL)) {
        w = scmPutEUField(w, EU_W_CULLKILL_ZERO, 0);
    } else if (l == low(EU_ENUM)) {
        // Folding mode 1 decides first and on every target. Only without it does the target
        // matter, and target 17 then gets neither bit.
        if (scmHsFoldingMode(info_) == 1) {
            w = scmPutEUField(w, EU_W_ENUM_INSTANCE, 1);
        } else if (!targets17()) {
            w = scmPutEUField(w, EU_W_ENUM_OTHER, 1);
        }
    }
    if (l == low(EU_FLTFX) && (p->src[1].regNo >> 16) != 0) {
        w = scmPutEUField(w, EU_W_FLTFX_PACK, 1);
    }
}

// Step 21 for everything but samples.
void Encoder::putRepeat(MIR_INST_EXC* p, uint64_t& w, uint32_t l) {
    uint32_t repeat = p->repeatNo;
    // An IMUL32 repeats only if its second result is wanted. Memory opcodes up to 0x18b0 ignore
    // repeatNo altogether: the indexed UAV forms take their repeat from the dimension of the
    // declared UAV, for instance 2 for three coordinates, and a slot beyond the table gives 0. The
    // same branch records in the shader info that memory is accessed.
    if (isImul32Pair(l)) {
        repeat = scmMirFlag(p, SCM_MIRF_SECOND_RESULT) ? p->repeatNo : 0;
    } else if (in(l, 0x1810, 0x18b0)) {
        repeat = 0;
        if (l == low(EU_LDT_IND) || l == low(EU_STT_IND) || l == low(EU_GM_REDU_IND) || l == low(EU_GM_REDUI_IND)) {
            const uint32_t uav = scmMirFlagField(p, SCM_MIRF_UAV_SLOT, 4);
            repeat = uav < SCM_UDECLS ? repeatOfDimension(info_->uDecls[uav].dimension) : 0;
        } else if (l == low(EU_LDS_IND) || l == low(EU_STS_IND)) {
            repeat = 1;
        }
        info_->memoryAccess = 1;
    }
    w = scmPutEUField(w, EU_W_REPEAT, repeat);
}

void Encoder::putSampEx(MIR_INST_EXC* p, uint64_t& w) {
    const uint32_t offsets = offsetWord(p);
    // The shifted values still carry the higher bits of the offsets word, so the field writer has
    // to cut each one to its field's width.
    w = scmPutEUField(w, EU_W_SAMP_EX_U, offsets >> 10);
    w = scmPutEUField(w, EU_W_SAMP_EX_V, offsets >> 14);
    w = scmPutEUField(w, EU_W_SAMP_EX_W, offsets >> 18);
    w = scmPutEUField(w, EU_W_SAMP_EX_FLAG, offsets >> 22);
    w = scmPutEUField(w, EU_W_REPEAT, p->repeatNo);
}

// The copies that computed a sample's dynamic slots, paired behind it: the last of the
// chain gives the slot registers and is removed.
void Encoder::foldDynamicSlots(MIR_INST_EXC* p, uint64_t& w) {
    // Follows the pair flags from the sample to the last instruction tied to it. If the sample is
    // not paired there is nothing to fold, and the static slots already in the word remain.
    MIR_INST_EXC* pLast = p;
    while (scmMirFlag(pLast, SCM_MIRF_PAIR) && pLast->nextInst != nullptr) {
        pLast = pLast->nextInst;
    }
    if (pLast == p) {
        return;
    }
    // The slot registers must be read before the last instruction is deleted below. Each one
    // replaces the static slot number written by putSample, and the matching dynamic bit tells the
    // hardware to read a register.
    if (flag3(p, 26)) {
        w = scmPutEUField(w, EU_W_SAMPLE_RESOURCE, map(pLast->src[0].regKind, pLast->src[0].regNo, pLast, true).reg);
        w = scmPutEUField(w, EU_W_SAMPLE_DYN_RESOURCE, 1);
    }
    if (flag3(p, 27)) {
        w = scmPutEUField(w, EU_W_SAMPLE_SAMPLER, map(pLast->src[1].regKind, pLast->src[1].regNo, pLast, true).reg);
        w = scmPutEUField(w, EU_W_SAMPLE_DYN_SAMPLER, 1);
    }
    MIR_INST_EXC* pBefore = pLast->prevInst;
    ROUTINE_EXC& routine = info_->programInfo->routines[pLast->routineNo];
    scmDeleteMirInst_exc(info_, pLast->routineNo, &routine.blocks[pLast->blockNo], pLast);
    // The predecessor is now the end of the chain. Left set, its flags would tie it to whatever
    // instruction follows the deleted one.
    scmSetMirFlag(pBefore, SCM_MIRF_BUNDLE, false);
    scmSetMirFlag(pBefore, SCM_MIRF_PAIR, false);
    pBefore->partner = nullptr;
    // The sample's own pair and bundle bits were put into w by putFields before this call, so
    // clearing the MIR flags is not enough. Any other predecessor is still to be encoded and will
    // pick up its cleared flags then.
    if (pBefore == p) {
        w = scmPutEUField(w, EU_W_PAIR, 0);
        w = scmPutEUField(w, EU_W_BUNDLE, 0);
    }
}

// A SAMP_EX carrying the sample's texel offsets, inserted behind it; the branch whose delay
// slots hold the sample covers one more slot.
int Encoder::insertSampEx(MIR_INST_EXC* p, uint64_t w) {
    MIR_INST_EXC* pPosition = p;
    MIR_INST_EXC* pEx = scmGetMirInstFromFree_exc(info_);
    if (pEx == nullptr) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    scmInitMirInst_exc(pEx);
    if (scmInsertMirInst_exc(&pPosition, info_, pEx, 0) != 0) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    ROUTINE_EXC& routine = info_->programInfo->routines[p->routineNo];
    BASIC_BLOCK& block = routine.blocks[p->blockNo];
    // If the sample ended its block or routine, the new instruction becomes the end. Walks that
    // stop at lastMir, such as the one in resolveBranches, would otherwise leave it out.
    block.lastMir = block.lastMir == p ? pEx : block.lastMir;
    routine.lastMir = routine.lastMir == p ? pEx : routine.lastMir;
    pEx->opcodeWord = EU_SAMP_EX;
    pEx->dst.regKind = SCM_KIND_NULL;
    pEx->dst.regNo = 0;
    for (uint32_t s = 0; s < 2; ++s) {
        pEx->src[s].regKind = SCM_KIND_NULL;
        pEx->src[s].regNo = 0;
    }
    // Keeps bits 10-22, the part putSampEx unpacks: three offsets from bits 10, 14 and 18, and a
    // flag at bit 22.
    pEx->sampleOffsets = offsetWord(p) & (0x1FFFu << 10);
    // Taken from the encoded word and not from the MIR, because putSample may have derived another
    // repeat. The caller must therefore write the repeat before it calls this method.
    pEx->repeatNo = scmGetEUField(w, EU_W_REPEAT);
    pEx->pred[3] = p->pred[3];
    // Looks back for a branch whose delay slots include the sample. A branch at address 10 with 2
    // slots covers a sample at 12, so it grows to 3 slots and also covers the SAMP_EX at 13. That
    // branch is already encoded, so its word is patched along with the MIR field. The search gives
    // up once the distance exceeds 31.
    for (MIR_INST_EXC* pBranch = p->prevInst; pBranch != nullptr; pBranch = pBranch->prevInst) {
        const uint32_t distance = p->euAddress - pBranch->euAddress;
        if ((pBranch->opcodeWord & 0x1F00) == 0x1900 && distance <= pBranch->delaySlots) {
            ++pBranch->delaySlots;
            pBranch->euWord = scmPutEUField(pBranch->euWord, EU_W_DELAY_SLOTS, pBranch->delaySlots);
            break;
        }
        if (distance > 31) {
            break;
        }
    }
    return SCM_STATUS_SUCCESS;
}

// Step 23: sample operations.
int Encoder::putSample(MIR_INST_EXC* p, uint64_t& w, uint32_t l) {
    if (l == low(EU_SAMP_EX)) {
        putSampEx(p, w);
        return SCM_STATUS_SUCCESS;
    }
    const uint32_t sample = sampleWord(p);
    const uint32_t resource = sample >> 4 & 0xFF;
    const bool dynamicResource = flag3(p, 26);
    // A static resource marks its own bit in both masks: resource 37 sets bit 5 of word 1. Numbers
    // from 128 up have no bit there.
    if (!dynamicResource && resource < 128) {
        info_->usedTSharpMask[resource / 32] |= 1u << (resource % 32);
        info_->usedResourceMask2[resource / 32] |= 1u << (resource % 32);
    } else if (dynamicResource && !dynamicResourceSeen_) {
        // The slot is known only at run time, so every resource has to count as used.
        dynamicResourceSeen_ = true;
        std::memset(info_->usedTSharpMask, 0xFF, sizeof info_->usedTSharpMask);
        std::memset(info_->usedResourceMask2, 0xFF, sizeof info_->usedResourceMask2);
    }
    w = scmPutEUField(w, EU_W_SAMPLE_RESOURCE, resource);
    w = scmPutEUField(w, EU_W_SAMPLE_SAMPLER, sample >> 12);
    if (dynamicResource || flag3(p, 27)) {
        foldDynamicSlots(p, w);
    }
    w = scmPutEUField(w, EU_W_SAMPLE_MASK, sample);
    // Bits 24-25 of the sample word give the repeat unless the opcode fixes it: SAMP_2C uses 1,
    // and SAMP_LDS derives it from the dimension of the declared resource.
    uint32_t repeat = sample >> 24 & 3;
    if (in(l, 0x0f80, 0x0fe0)) {
        w = scmPutEUField(w, EU_W_GATHER, sample >> 22);
    } else if (l == low(EU_SAMP_2C)) {
        repeat = 1;
    } else if (l == low(EU_SAMP_LDS)) {
        repeat = resource < SCM_TDECLS ? repeatOfDimension(info_->tDecls[resource].dimension) : 0;
    }
    w = scmPutEUField(w, EU_W_REPEAT, repeat);
    // Checked after foldDynamicSlots, which may have removed the old successor. An offset
    // instruction that is already there must not be doubled.
    const bool nextIsEx = p->nextInst != nullptr && p->nextInst->opcodeWord == EU_SAMP_EX;
    if ((offsetWord(p) & (0x1FFFu << 9)) && !nextIsEx) {
        w = scmPutEUField(w, EU_W_PAIR, 1);
        w = scmPutEUField(w, EU_W_BUNDLE, 1);
        p->euWord = w;
        return insertSampEx(p, w);
    }
    return SCM_STATUS_SUCCESS;
}

int Encoder::addOutputWrite(MIR_INST_EXC* p) {
    // Instructions that write no output slot, or name one outside the map, leave no record; this
    // is not an error.
    if (p->outSlot == SCM_NONE || p->outChannel == SCM_NONE || p->outSlot >= SCM_IO_SLOTS || p->outChannel > 3) {
        return SCM_STATUS_SUCCESS;
    }
    void* pMemory = nullptr;
    if (scmAllocMem_exc(compiler_, sizeof(SCM_OUTPUT_WRITE_EXC), &pMemory) != 0) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    auto* pNode = static_cast<SCM_OUTPUT_WRITE_EXC*>(pMemory);
    // Bit 24 of flag word 1 chooses between two lists for the channel. New nodes go to the front,
    // so a list runs from the latest write back to the earliest. The address is stored in the
    // node, so euAddress must be set before this method is called.
    void*& head = info_->outputMap.entries[p->outSlot][p->outChannel].nodeLists[flag2(p, 24) ? 1 : 0];
    pNode->address = p->euAddress & 0xFFFF;
    pNode->next = static_cast<SCM_OUTPUT_WRITE_EXC*>(head);
    head = pNode;
    return SCM_STATUS_SUCCESS;
}

// Builds the word from unused presets, then lets each step overwrite its fields. reshape must come
// first because it can change the opcode and move operands; the repeat, branch and sample steps
// come late because they replace bits written earlier. The address is set before anything that
// records it.
int Encoder::encode(MIR_INST_EXC* p) {
    uint64_t w = 0;
    w = scmPutEUField(w, {0, 12}, kUnusedSource);
    w = scmPutEUField(w, {12, 12}, kUnusedSource);
    w = scmPutEUField(w, EU_W_DST_REG, EU_REG_UNUSED);
    w = scmPutEUField(w, EU_W_DST_FILE, EU_FILE_UNUSED);
    p->euAddress = counter_;
    if (addOutputWrite(p) != SCM_STATUS_SUCCESS) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    reshape(p, w);
    const uint32_t l = low(p->opcodeWord);
    const bool blr = l == low(EU_BLR);
    // BLR is encoded with BR's opcode bits, while l keeps the BLR value so that the tests below
    // can still tell the two apart.
    const uint32_t opcode = blr ? (EU_BR & 0x1FFF) : (p->opcodeWord & 0x1FFF);
    w = scmPutEUField(w, EU_W_OPCODE_LOW, opcode);
    w = scmPutEUField(w, EU_W_OPCODE_CLASS, opcode >> 8);
    if (!withoutDestination(l) && ((p->opcodeWord & EU_ATTR_DST) || l == low(EU_ITMS))) {
        putDestination(p, w, l);
    }
    if (p->opcodeWord & (1u << 22)) {
        w = scmPutEUField(w, EU_W_IMM32, p->src[0].regNo);
        // A jump whose immediate is 0 marks the end of the main program. If there are several, the
        // last one encoded sets the address.
        if (isJump(l) && p->src[0].regNo == 0) {
            info_->mainEndAddress = counter_;
        }
    }
    putSources(p, w, l);
    putFields(p, w, l);
    // Neither opcode keeps a register in source 1, and BLR has none in source 0 either. These
    // writes replace what putSources left there.
    if (blr || l == low(EU_BR)) {
        if (blr) {
            w = scmPutEUField(w, {0, 12}, EU_FILE_UNUSED << 8);
        }
        w = scmPutEUField(w, {12, 12}, kBrSource1 | EU_FILE_UNUSED << 8);
    }
    if (p->pred[3].present) {
        const LIR_OPERAND pred = map(SCM_KIND_PREDICATE, p->pred[3].regNo, p, true);
        w = scmPutEUField(w, EU_W_PRED_REG, pred.reg);
        w = scmPutEUField(w, EU_W_PRED_NEGATE, p->pred[3].negate);
    } else if (isJump(l) && type_ != SCM_SHADER_PIXEL) {
        w = scmPutEUField(w, EU_W_PRED_REG, kPredicateAlways);
    }
    putRepeat(p, w, l);
    // These opcodes have no destination, and the delay slot count and branch fields are written
    // instead. Late kills belong to the class only off target 17.
    const bool branchClass = (opcode & 0x1F00) == 0x1900 || blr || (!targets17() && isLateKill(l));
    if (branchClass) {
        w = scmPutEUField(w, EU_W_DST_FILE, 0);
        w = scmPutEUField(w, EU_W_DELAY_SLOTS, p->delaySlots);
        w = scmPutEUField(w, EU_W_BRANCH_FIELD, p->branchFields);
    }
    if (source1ForcedUnused(l)) {
        w = scmPutEUField(w, {16, 4}, 0xF);
        w = scmPutEUField(w, EU_W_SRC1_FILE, EU_FILE_UNUSED);
    }
    int status = SCM_STATUS_SUCCESS;
    if (p->opcodeWord & EU_ATTR_SAMPLE) {
        status = putSample(p, w, l);
    }
    // Off target 17 a vertex shader's plain input fetch takes no address: the next
    // instruction shares it, and the hand-over leaves the fetch out. The other loads of the
    // family (an indexed fetch, a system value) run where they stand.
    if (type_ == SCM_SHADER_VERTEX && l == low(EU_ILD) && !targets17()) {
        p->euWord = w;
        return status;
    }
    if (type_ == SCM_SHADER_VERTEX && isIld(l) && targets17() && compiler_->drControl != 0) {
        // The end bit goes on the last load of an unbroken run, so a load followed directly by
        // another one of the family leaves it clear.
        const bool nextIsIld = p->nextInst != nullptr && isIld(low(p->nextInst->opcodeWord));
        w = scmPutEUField(w, EU_W_ILD_PREFETCH, 1);
        info_->prefetchUsed = 1;
        w = scmPutEUField(w, EU_W_ILD_PREFETCH_END, nextIsIld ? 0 : 1);
    }
    p->euWord = w;
    ++counter_;
    return status;
}

// The pre-pass: NOPs and IBs without a comparison go; an emptied block is removed.
void Encoder::deleteNopsAndEmptyCompares() {
    SCM_PROGRAM_INFO_EXC* pProgram = info_->programInfo;
    for (uint32_t r = 0; r < info_->routineCount; ++r) {
        ROUTINE_EXC& routine = pProgram->routines[r];
        for (uint32_t b = SCM_BLOCK_FIRST_REAL; b < routine.blockSlots && routine.blocks[b].valid; ++b) {
            BASIC_BLOCK& block = routine.blocks[b];
            MIR_INST_EXC* p = block.firstMir;
            while (p != nullptr && block.firstMir != nullptr) {
                // Both the end test and the successor are read before the deletion, because
                // afterwards p can no longer be relied on for either.
                const bool last = p == block.lastMir;
                MIR_INST_EXC* pNext = p->nextInst;
                if (p->opcodeWord == EU_NOP || (p->opcodeWord == EU_IB && p->condCode == 0)) {
                    scmDeleteMirInst_exc(info_, r, &block, p);
                }
                if (block.firstMir == nullptr) {
                    block.removed = 1;
                    break;
                }
                if (last) {
                    break;
                }
                p = pNext;
            }
        }
    }
}

// Starts at routine 0 and follows nextInst to the end of the list, so later routines are reached
// through those links. The successor is read only after encode returns, as encode may delete the
// next instruction or insert a SAMP_EX that must be encoded next. Entries with opcode word 0 take
// no address.
int Encoder::encodeAll() {
    counter_ = 0;
    for (MIR_INST_EXC* p = info_->programInfo->routines[0].firstMir; p != nullptr; p = p->nextInst) {
        if (p->opcodeWord == 0) {
            continue;
        }
        const int status = encode(p);
        if (status != SCM_STATUS_SUCCESS) {
            return status;
        }
    }
    info_->euInstCount = counter_;
    return SCM_STATUS_SUCCESS;
}

// The first instruction of the routine a call reaches through its two keys, or SCM_NONE.
uint32_t Encoder::routineStart(const MIR_INST_EXC* p) const {
    uint32_t cursor = SCM_NONE;
    uint32_t routine = SCM_NONE;
    if (!scmFindNextRoutineIndex_exc(info_, p->callKeys[0], &cursor, p->callKeys[1], &routine) ||
        routine >= info_->routineCount) {
        return SCM_NONE;
    }
    const MIR_INST_EXC* pFirst = info_->programInfo->routines[routine].firstMir;
    return pFirst != nullptr ? pFirst->euAddress : SCM_NONE;
}

// The branch's target address into its word and a branch record: 0, or 0x80000002.
int Encoder::putBranch(MIR_INST_EXC* p) {
    const bool call = p->flowKind == SCM_FLOW_CALL || p->flowKind == SCM_FLOW_COND_CALL;
    const bool bli = p->opcodeWord == EU_BLI;
    uint32_t target = SCM_NONE;
    if (p->targetBlock != SCM_NONE) {
        if (call) {
            target = routineStart(p);
        } else {
            const ROUTINE_EXC& routine = info_->programInfo->routines[p->routineNo];
            const MIR_INST_EXC* pFirst =
                p->targetBlock < routine.blockSlots ? routine.blocks[p->targetBlock].firstMir : nullptr;
            target = pFirst != nullptr ? pFirst->euAddress : SCM_NONE;
        }
    } else if (call && !bli) {
        target = routineStart(p);
    } else if (p->branchTarget != nullptr) {
        target = p->branchTarget->euAddress;
    } else if (bli) {
        // A BLI without a target depends on the instruction two places before it, whose 32-bit
        // immediate receives the BLI's own address. That instruction is already encoded, so both
        // its operand and its word are updated.
        MIR_INST_EXC* pMove = p->prevInst != nullptr ? p->prevInst->prevInst : nullptr;
        if (pMove != nullptr) {
            pMove->src[0].regNo = p->euAddress;
            pMove->euWord = scmPutEUField(pMove->euWord, EU_W_IMM32, p->euAddress);
        }
    }
    if (target == SCM_NONE) {
        return SCM_STATUS_SUCCESS;
    }
    BRANCH_ENTRY_EXC* pEntry = scmGetNewBranch(info_);
    if (pEntry == nullptr) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    const bool jump = isJump(low(p->opcodeWord));
    *pEntry = {p->euAddress, target, p->euAddress, p->euAddress + p->delaySlots, {0, 0, 0}, jump ? 1u : 0u};
    // The displacement counts from the branch itself. Unsigned subtraction wraps for a backward
    // branch: from 9 to 5 it gives 0xFFFFFFFC, which is -4 in two's complement.
    const uint32_t displacement = target - p->euAddress;
    p->euWord = scmPutEUField(p->euWord, jump ? EU_W_JUMP_DISP : EU_W_BRANCH_DISP, displacement);
    return SCM_STATUS_SUCCESS;
}

// Runs as a second pass because a forward branch needs an address that does not exist while the
// branch is being encoded.
int Encoder::resolveBranches() {
    if (scmInitBranchList(info_) != SCM_STATUS_SUCCESS) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    for (uint32_t r = 0; r < info_->routineCount; ++r) {
        ROUTINE_EXC& routine = info_->programInfo->routines[r];
        for (uint32_t b = SCM_BLOCK_FIRST_REAL; b < routine.blockSlots && routine.blocks[b].valid; ++b) {
            const BASIC_BLOCK& block = routine.blocks[b];
            for (MIR_INST_EXC* p = block.firstMir; p != nullptr; p = p->nextInst) {
                if (putBranch(p) != SCM_STATUS_SUCCESS) {
                    return SCM_STATUS_OUT_OF_MEMORY;
                }
                // nextInst runs on past the block, so without this stop the following blocks would
                // be visited again and get duplicate branch records.
                if (p == block.lastMir) {
                    break;
                }
            }
        }
    }
    return SCM_STATUS_SUCCESS;
}

void Encoder::fillRoutineEntries() {
    for (uint32_t e = 0; info_->routineEntries != nullptr && e < info_->routineEntryCount; ++e) {
        SCM_ROUTINE_ENTRY_EXC& entry = info_->routineEntries[e];
        const MIR_INST_EXC* pFirst =
            entry.routine < info_->routineCount ? info_->programInfo->routines[entry.routine].firstMir : nullptr;
        // An entry whose routine is out of range or empty keeps the address it had.
        entry.address = pFirst != nullptr ? pFirst->euAddress : entry.address;
    }
}

// A vertex shader of one instruction passes its inputs through when every channel mapped on
// both sides lands in the same register.
void Encoder::setPassThrough() {
    if (type_ != SCM_SHADER_VERTEX || info_->euInstCount != 1) {
        return;
    }
    // Channels without a location on either side do not count, so a shader with no channel mapped
    // on both sides also passes. Input and output both at location 13 agree, while 13 against 14
    // clears the flag. For other shaders the earlier return leaves the field untouched.
    bool same = true;
    for (uint32_t slot = 0; slot < SCM_IO_SLOTS; ++slot) {
        for (uint32_t c = 0; c < 4; ++c) {
            const IO_MAP_ENTRY_EXC& in = info_->inputMap.entries[slot][c];
            const IO_MAP_ENTRY_EXC& out = info_->outputMap.entries[slot][c];
            if (in.location != SCM_IO_NO_LOCATION && out.location != SCM_IO_NO_LOCATION && in.location != out.location) {
                same = false;
            }
        }
    }
    info_->vsPassThrough = same ? 1 : 0;
}

}  // namespace

// Drops any earlier list first, so it can be called again for the same shader. If the allocation
// fails, the list stays null with count and capacity 0, and scmGetNewBranch then returns null.
int scmInitBranchList(SCM_SHADER_INFO_EXC* pInfo) {
    scmFreeBranchList(pInfo);
    void* pMemory = nullptr;
    if (scmAllocateCompilerMemory_exc(pInfo->compilerInfo, SCM_BRANCH_LIST_GROWTH * sizeof(BRANCH_ENTRY_EXC),
                                      &pMemory) != 0) {
        return SCM_STATUS_OUT_OF_MEMORY;
    }
    pInfo->branchList = pMemory;
    pInfo->branchCount = 0;
    pInfo->branchCapacity = SCM_BRANCH_LIST_GROWTH;
    return SCM_STATUS_SUCCESS;
}

// Returns a zeroed entry at the end of the list, or null. The pointer holds only until the next
// call, because growing may move the array.
BRANCH_ENTRY_EXC* scmGetNewBranch(SCM_SHADER_INFO_EXC* pInfo) {
    if (pInfo->branchList == nullptr || pInfo->branchCount >= pInfo->branchCapacity) {
        return nullptr;
    }
    BRANCH_ENTRY_EXC* pEntry = static_cast<BRANCH_ENTRY_EXC*>(pInfo->branchList) + pInfo->branchCount;
    std::memset(pEntry, 0, sizeof *pEntry);
    // The array grows as soon as its last slot is taken, so the next call finds room. If it cannot
    // grow, the count is taken back and the entry is not handed out. Otherwise the entry's address
    // is computed again from the new array.
    if (++pInfo->branchCount == pInfo->branchCapacity) {
        void* pArray = pInfo->branchList;
        if (scmReallocateCompilerMemory_exc(pInfo->compilerInfo, &pArray, &pInfo->branchCapacity,
                                            SCM_BRANCH_LIST_GROWTH, sizeof(BRANCH_ENTRY_EXC)) != 0) {
            --pInfo->branchCount;
            return nullptr;
        }
        pInfo->branchList = pArray;
        pEntry = static_cast<BRANCH_ENTRY_EXC*>(pArray) + pInfo->branchCount - 1;
    }
    return pEntry;
}

void scmFreeBranchList(SCM_SHADER_INFO_EXC* pInfo) {
    scmFreeCompilerMemory_exc(pInfo->compilerInfo, pInfo->branchList);
    pInfo->branchList = nullptr;
    pInfo->branchCount = 0;
    pInfo->branchCapacity = 0;
}

// Adds the start of the source's indexable range to its index loader: a loader immediate of 2 with
// base 8 becomes 10. A register-indexed source qualifies only when bit 0 of srcChanFlags is set,
// and its base comes from the input map. An absolute base needs no addition, and without a loader
// there is nothing to change.
void scmPutCrfIndexBaseinSrc_exc(SCM_SHADER_INFO_EXC* pInfo, MIR_INST_EXC* pInst, uint32_t source) {
    MIR_SRC_REG& src = pInst->src[source];
    if (src.secondaryKind == SCM_KIND_ABSOLUTE_BASE || src.indexLoader == nullptr) {
        return;
    }
    uint32_t base = 0;
    if (src.regKind == SCM_KIND_XSHARP_INDEXED) {
        base = xSharpBase(pInfo, src.regNo);
    } else if (src.regKind == SCM_KIND_REG_INDEXED && (src.srcChanFlags & 1)) {
        base = rangeBase(pInfo->inputMap);
    } else {
        return;
    }
    foldIndexBase(src.indexLoader, base, false);
}

// Meant to run once per MIR: a second run would add the index bases again and reshape operands
// that have already moved. On failure the MIR stays partly encoded, and the routine entries and
// pass-through flag are not updated.
int scmCodeGenLirFromMir_exc(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo) {
    Encoder encoder(pCompiler, pInfo);
    encoder.deleteNopsAndEmptyCompares();
    int status = encoder.encodeAll();
    if (status == SCM_STATUS_SUCCESS) {
        status = encoder.resolveBranches();
    }
    if (status != SCM_STATUS_SUCCESS) {
        return status;
    }
    encoder.fillRoutineEntries();
    encoder.setPassThrough();
    return SCM_STATUS_SUCCESS;
}
