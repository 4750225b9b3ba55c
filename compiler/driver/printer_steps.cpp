/*
 * Appends the pieces of a MIR or EU instruction line to a ScmTextLine: the predicate, the opcode
 * with its suffixes, the destinations and the sources. An operand takes one of two paths by its
 * euFile flag, since the same kind field holds an EU register file in one case and a MIR register
 * kind in the other. Opcode suffixes depend on the row found in euDisAsmEntry and on two tables of
 * opcode ranges. The steps keep no state of their own, so the caller's order of calls is the order
 * of the text.
 */
#include "compiler/driver/printer_steps.h"

#include <cstddef>

#include "compiler/driver/eu_word.h"
#include "compiler/driver/printer_names.h"
#include "compiler/ir/register_numbers.h"

namespace {

// Opcode ranges (inclusive) whose operations may saturate.
struct OpcodeRange {
    uint32_t first;
    uint32_t last;
};

// Scanned from start to end with both bounds included, so the order is free and a lone opcode is
// written with equal bounds, as 0x0ca4.
constexpr OpcodeRange kSaturating[] = {{0x0000, 0x0805}, {0x0880, 0x0887}, {0x0c00, 0x0c87}, {0x0ca4, 0x0ca4},
                                       {0x0ca6, 0x0ca6}, {0x0d00, 0x0d05}, {0x1400, 0x1440}};

template <size_t N>
bool inRanges(const OpcodeRange (&ranges)[N], uint32_t opcode) {
    for (const OpcodeRange& r : ranges) {
        if (opcode >= r.first && opcode <= r.last) {
            return true;
        }
    }
    return false;
}

bool saturates(uint32_t opcode) { return inRanges(kSaturating, opcode); }

constexpr uint32_t kJumpOpcode = 0x1f08;

// The fixed predicates that mirror the condition codes are hardware predicates 12 upward.
constexpr uint32_t kFirstHardwareConditionPredicate = 12;
constexpr uint32_t kModifierNegate = 1;
constexpr uint32_t kModifierAbsolute = 2;

// A MIR predicate register: the fixed ones that mirror the condition codes by their
// hardware number and flag, the others in the MIR's own numbering.
void putMirPredicate(const SCM_OPERAND_TEXT_EXC& operand, ScmTextLine& text) {
    if (operand.reg >= SCM_PRED_FIXED_FIRST && operand.reg <= SCM_PRED_FIXED_LAST) {
        // Four consecutive register numbers share a flag: an offset of 4 to 7 gives flag 1,
        // printed as "(P13)SvccZ_".
        const uint32_t flag = (operand.reg - SCM_PRED_FIXED_FIRST) >> 2;
        text.format("(P%d)", flag + kFirstHardwareConditionPredicate);
        text.put(scmPrinterName(SVCC, flag));
        return;
    }
    text.format("P%d(%d)", operand.reg, operand.version);
}

void putMirSource(const SCM_OPERAND_TEXT_EXC& operand, ScmTextLine& text) {
    switch (operand.kind) {
    case SCM_KIND_PREDICATE: putMirPredicate(operand, text); break;
    case SCM_KIND_IMMEDIATE: text.format("0x%x", operand.reg); break;
    // The number counts single components: 14 prints as c3[2], since 14 >> 2 is 3 and 14 & 3 is 2.
    case SCM_KIND_CONSTANT: text.format("c%d[%d]", operand.reg >> 2, operand.reg & 3); break;
    case SCM_KIND_PREDEFINED: text.put(scmPrinterName(PDC_name, operand.reg & 15)); break;
    case SCM_KIND_XSHARP_INDEXED:
        text.format(operand.secondaryKind == SCM_KIND_INDEX_COUNTER ? "R[ILPC%d]" : "R[R%d]", operand.reg);
        break;
    case SCM_KIND_LOOP_COUNTER: text.put(LPC_name[operand.reg & 3]); break;
    case SCM_KIND_INDEX_COUNTER: text.put(ILPC_name[operand.reg & 1]); break;
    default:
        text.put(scmPrinterName(Src1, operand.kind));
        text.format("%d(%d)", operand.reg, operand.version);
        break;
    }
}

constexpr OpcodeRange kSettingConditionCodes[] = {{0x0400, 0x0400}, {0x0500, 0x0500}, {0x0800, 0x0802},
                                                  {0x0880, 0x0887}, {0x088c, 0x088d}, {0x0892, 0x0892},
                                                  {0x0c00, 0x0c0b}, {0x0c80, 0x0c87}, {0x0c8c, 0x0c8d}};

bool setsConditionCodes(uint32_t opcode) { return inRanges(kSettingConditionCodes, opcode); }

// Special registers of the EU's file 2 by number.
void putEuSpecial(uint32_t reg, ScmTextLine& text) {
    static const struct {
        uint32_t reg;
        const char* name;
    } kNamed[] = {{16, "CCR_N"}, {17, "CCR_Z"}, {18, "CCR_V"}, {19, "CCR_C"}, {20, "CCR_NAN"}, {32, "IFWD"},
                  {36, "CC"},    {37, "OPB"},   {47, "SFWD"},  {64, "[ADR]"}, {80, "BFR"},     {96, "LINK"},
                  {240, "VOID"}};
    // Numbers below 16 are predicates and are settled first; then come the exact names, and last
    // the blocks of numbers.
    if (reg < 16) {
        text.format("P%d", reg);
        return;
    }
    for (const auto& named : kNamed) {
        if (named.reg == reg) {
            text.put(named.name);
            return;
        }
    }
    if (reg >= 0x80 && reg <= 0x87) {
        text.put(PDC_name[reg - 0x80]);
    } else if (reg >= 112 && reg <= 119) {
        // The eight numbers alternate between the two counters: 112 is ILPC0, 113 is ILPC1, 114 is
        // ILPC0 again. The loop counters below repeat in fours.
        text.put(ILPC_name[reg & 1]);
    } else if (reg >= 120 && reg <= 127) {
        text.put(LPC_name[reg & 3]);
    } else {
        text.put("??");
    }
}

void putEuRegister(const SCM_OPERAND_TEXT_EXC& operand, const char* const (&files)[4], ScmTextLine& text) {
    if (operand.kind == EU_FILE_SPECIAL) {
        putEuSpecial(operand.reg, text);
        return;
    }
    text.put(scmPrinterName(files, operand.kind));
    text.format("%d", operand.reg);
}

}  // namespace

uint32_t PadString(ScmTextLine& text, uint32_t n) { return text.padTo(n); }

void OutputPredicate_exc(uint32_t negate, uint32_t reg, ScmTextLine& text) {
    if (reg != 0) {
        text.format(negate ? "(!P%d)" : "(P%d)", reg);
    }
}

const EU_DISASM_ENTRY* OutputOpcode_exc(const SCM_OPCODE_TEXT_EXC& opcode, ScmTextLine& text) {
    const EU_DISASM_ENTRY* pRow = &euDisAsmEntry[scmGetEUOpcodeRow_exc(opcode.opcode)];
    // An unknown opcode ends here without suffixes; the caller can recognise it by comparing the
    // returned pointer with the sentinel row.
    if (pRow == &euDisAsmEntry[EU_OPCODE_SENTINEL_ROW]) {
        text.put("Error");
        return pRow;
    }
    text.put(pRow->name);
    if (pRow->format & EU_FMT_COMPARE) {
        text.put(scmPrinterName(CmpOp, opcode.compare));
    }
    if (opcode.repeat > 0) {
        // The field counts the extra runs while the text shows the total: 3 prints ".4".
        text.format(".%d", opcode.repeat + 1);
    }
    const bool saturating = saturates(opcode.opcode);
    // The suffix needs the request, a destination in the row's format and an opcode from the
    // saturating ranges; otherwise the request is dropped silently.
    if (opcode.saturate && (pRow->format & EU_FMT_DST) && saturating) {
        text.put("_sat");
    }
    if (opcode.indexed) {
        text.put((pRow->format & EU_FMT_INDEXED) && saturating ? "_??_idx" : "_idx");
    }
    // Tested on the opcode stored in the row, not on the one passed in, so opcodes that share a
    // row get the same answer.
    if (opcode.setConditionCodes && setsConditionCodes(scmEUOpcode(pRow->opcodeWord))) {
        text.put("_svcc");
    }
    if (opcode.opcode == kJumpOpcode && opcode.backPatched) {
        text.put("R");
    }
    return pRow;
}

void OutputDest_exc(const SCM_OPERAND_TEXT_EXC& operand, ScmTextLine& text) {
    if (operand.euFile) {
        putEuRegister(operand, Dst, text);
        if (operand.scale != 0) {
            text.format("_x%d", 1u << operand.scale);
        }
    } else if (operand.kind == SCM_KIND_XSHARP_INDEXED) {
        text.format(operand.secondaryKind == SCM_KIND_INDEX_COUNTER ? "R_ILPC%d" : "R_I%d", operand.reg);
    } else if (operand.kind == SCM_KIND_LOOP_COUNTER || operand.kind == SCM_KIND_INDEX_COUNTER) {
        text.format(operand.kind == SCM_KIND_LOOP_COUNTER ? "LPC%d" : "ILPC%d", operand.reg);
    } else if (operand.kind == SCM_KIND_PREDICATE) {
        putMirPredicate(operand, text);
    } else {
        text.put(scmPrinterName(Dst1, operand.kind));
        // A pair shows both numbers and no version: register 6 prints "6-7", while a single
        // register prints number and version, as "6(2)".
        text.format(operand.registerPair ? "%d-%d" : "%d(%d)", operand.reg,
                    operand.registerPair ? operand.reg + 1 : operand.version);
    }
    text.put(",");
}

void OutputSrc_exc(const SCM_OPERAND_TEXT_EXC& operand, bool followed, ScmTextLine& text) {
    // The modifier is two independent bits, so 3 prints both signs with the minus outside the
    // bars, as "-|R4(1)|".
    const bool negated = operand.modifier & kModifierNegate;
    const bool absolute = operand.modifier & kModifierAbsolute;
    if (negated) {
        text.put(operand.predicateSource ? "!" : "-");
    }
    if (absolute) {
        text.put("|");
    }
    if (operand.euFile) {
        putEuRegister(operand, Src, text);
    } else {
        putMirSource(operand, text);
    }
    if (absolute) {
        text.put("|");
    }
    if (followed) {
        text.put(",");
    }
}
