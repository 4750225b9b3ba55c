/*
 * Turns one decoded HIR instruction into a line of assembly-like text. The entry points at the end
 * choose between two printers by the major shader version: above 3 the `dx10` one runs, otherwise
 * the `dx9` one. Both append to a text line in a fixed order: predicate, mnemonic, suffixes,
 * destination, declared values, sources. Operands take a detour through the public operand
 * printers, which write into a buffer of their own that is then appended, so a single operand
 * printed from outside reads the same as inside an instruction. The code keeps no state between
 * calls; it works from constant tables and the instruction record.
 */
#include "compiler/driver/hir_printer.h"

#include <iterator>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/printer_line.h"
#include "compiler/driver/printer_names.h"
#include "compiler/ir/hir_records.h"

namespace {

using Line = ScmTextLine;

// ---- shared operand pieces -------------------------------------------------------------

struct Letters {
    // References to whole arrays, so the sizes 16 and 4 stay part of the type. The mask table is
    // indexed by the four-bit write mask itself, the letter table by the component number 0 to 3.
    const char* const (&masks)[16];
    const char* const (&letters)[4];
};

// Pixel shaders name their channels r g b a, the other shader types x y z w; the same masks and
// swizzles serve both.
Letters lettersFor(bool pixel) {
    return pixel ? Letters{rgba_writemask, rgba} : Letters{xyzw_writemask, xyzw};
}

bool isPixel(uint32_t version) { return scmShaderType(version) == SCM_SHADER_PIXEL; }

// A swizzle: one letter when replicated, nothing for x y z w, else four letters.
void putSwizzle(Line& line, const uint32_t (&swizzle)[4], const Letters& letters) {
    // With x y z w letters, {1,1,1,1} gives ".y", {0,1,2,3} gives nothing and {0,1,2,2} gives
    // ".xyzz". A replicated x, {0,0,0,0}, still prints ".x", so it can't be mistaken for the
    // identity swizzle.
    if (swizzle[0] == swizzle[1] && swizzle[1] == swizzle[2] && swizzle[2] == swizzle[3]) {
        line.put(".");
        line.put(scmPrinterName(letters.letters, swizzle[0]));
        return;
    }
    if (swizzle[0] == 0 && swizzle[1] == 1 && swizzle[2] == 2 && swizzle[3] == 3) {
        return;
    }
    line.put(".");
    for (uint32_t c : swizzle) {
        line.put(scmPrinterName(letters.letters, c));
    }
}

// Two bits per component, the first in the lowest bits: 0xE4 unpacks to {0,1,2,3} and prints
// nothing, 0x55 to {1,1,1,1} and prints ".y".
void putPackedSwizzle(Line& line, uint32_t packed, const Letters& letters) {
    const uint32_t swizzle[4] = {packed & 3, (packed >> 2) & 3, (packed >> 4) & 3, (packed >> 6) & 3};
    putSwizzle(line, swizzle, letters);
}

// A write mask; all four channels print nothing.
void putWriteMask(Line& line, uint32_t mask, const Letters& letters) {
    // Bits above the low four are ignored, so they can neither hide a partial mask nor index
    // outside the 16 names. An empty mask is not skipped: it prints entry 0 of the table.
    if ((mask & 0xF) != 0xF) {
        line.put(scmPrinterName(letters.masks, mask & 0xF));
    }
}

// "(p0.x) ", "(!p0) ": the instruction's predicate.
void putPredicate(Line& line, const INSTR_DESCRIPTOR* pInst, const Letters& letters) {
    if (!(pInst->pred.flags & SCM_PRED_PRESENT)) {
        return;
    }
    line.put(pInst->pred.flags & SCM_PRED_NEGATED ? "(!" : "(");
    // The register number is stored with SCM_HIR_PREDICATE_BIT set, and the subtraction brings it
    // back to the number from 0 that is printed. It relies on the bit being there.
    line.format("p%d", static_cast<int>(pInst->pred.regNum - SCM_HIR_PREDICATE_BIT));
    putPackedSwizzle(line, pInst->pred.swizzle, letters);
    // The trailing blank separates the predicate from the mnemonic, which adds none of its own in
    // front.
    line.put(") ");
}

// The four words are printed as raw hexadecimal bits, because the operand alone doesn't tell
// whether they hold floats or integers: 1.0f appears as 0x3f800000.
void putImmediate(Line& line, const VSSOURCE_tag& src) {
    line.format("vec4(0x%x, 0x%x, 0x%x, 0x%x)", src.srcValue[0], src.srcValue[1], src.srcValue[2], src.srcValue[3]);
}

// Presence is a flag bit per source in instFlags, not a count, so sources may have gaps and
// callers have to test each slot.
bool hasSource(const INSTR_DESCRIPTOR* pInst, uint32_t source) {
    return (pInst->instFlags & scmHirHasSrc(source)) != 0;
}

// ", " before every source, or a blank before the first one when nothing precedes it.
template <typename PrintOperand>
void putSources(Line& line, const INSTR_DESCRIPTOR* pInst, bool afterDestination, PrintOperand print) {
    // Tracks the first source actually printed, not slot 0. With sources 0 and 2 present and no
    // destination the text is " a, b"; after a destination it is ", a, b".
    bool first = true;
    for (uint32_t source = 0; source < SCM_HIR_SRC_COUNT; ++source) {
        if (hasSource(pInst, source)) {
            line.put(first && !afterDestination ? " " : ", ");
            print(source);
            first = false;
        }
    }
}

// An operand as the form's operand printer writes it.
void putOperand(Line& line, void (*print)(char*, const INSTR_DESCRIPTOR*, int32_t, uint32_t),
                const INSTR_DESCRIPTOR* pInst, int32_t operand, uint32_t version) {
    // The operand printers take no size and assume SCM_HIR_TEXT_MAX characters, so this buffer
    // must not be made smaller than that.
    char text[SCM_HIR_TEXT_MAX];
    print(text, pInst, operand, version);
    line.put(text);
}

// Result modifiers: saturate, partial precision, centroid.
void putResultModifiers(Line& line, uint32_t modifier) {
    // Independent bits, so several suffixes can follow one another: 3 prints "_sat_pp".
    line.put(modifier & 1 ? "_sat" : "");
    line.put(modifier & 2 ? "_pp" : "");
    line.put(modifier & 4 ? "_centroid" : "");
}

// ---- D3D9-style ------------------------------------------------------------------------

constexpr uint32_t kDx9Phase = 0xFFFD;

// Published mnemonics by opcode; null where the opcode has none.
constexpr const char* kDx9Mnemonics[] = {
    "nop",      "mov",        "add",        "sub",        "mad",         "mul",          "rcp",       "rsq",
    "dp3",      "dp4",        "min",        "max",        "slt",         "sge",          "exp",       "log",
    "lit",      "dst",        "lrp",        "frc",        "m4x4",        "m4x3",         "m3x4",      "m3x3",
    "m3x2",     "call",       "callnz",     "loop",       "ret",         "endloop",      "label",     "dcl",
    "pow",      "crs",        "sgn",        "abs",        "nrm",         "sincos",       "rep",       "endrep",
    "if",       "if",         "else",       "endif",      "break",       "break",        "mova",      "defb",
    "defi",     nullptr,      nullptr,      nullptr,      nullptr,       nullptr,        nullptr,     nullptr,
    nullptr,    nullptr,      nullptr,      nullptr,      nullptr,       nullptr,        nullptr,     nullptr,
    "texcoord", "texkill",    "tex",        "texbem",     "texbeml",     "texreg2ar",    "texreg2gb", "texm3x2pad",
    "texm3x2tex", "texm3x3pad", "texm3x3tex", nullptr,    "texm3x3spec", "texm3x3vspec", "expp",      "logp",
    "cnd",      "def",        "texreg2rgb", "texdp3tex",  "texm3x2depth", "texdp3",      "texm3x3",   "texdepth",
    "cmp",      "bem",        "dp2add",     "dsx",        "dsy",         "texldd",       "setp",      "texldl",
    "breakp",   nullptr,      nullptr,      nullptr,      nullptr,       "arl",          "dph",       "flr",
    "swz",      "sin",        "cos",        nullptr,      "sample_c",    "lit",          nullptr,     "and",
    "continue", "tex_c",      "texldl_c",   "tex_flt4_po_w",
};

// Indexed by the low three bits of the instruction's controls; 0 and 7 add no suffix.
constexpr const char* kCompareSuffixes[] = {"", "_gt", "_eq", "_ge", "_lt", "_ne", "_le", ""};
// The index is a four-bit shift in two's complement: 1 to 3 multiply by 2, 4 and 8, while 13, 14
// and 15 stand for -3, -2 and -1 and divide by 8, 4 and 2. The values between print nothing.
constexpr const char* kShiftSuffixes[] = {"",    "_x2", "_x4", "_x8", "", "", "", "",
                                          "",    "",    "",    "",    "", "_d8", "_d4", "_d2"};

namespace dx9 {

// Opcodes that need more than their table name. 41 and 45 share the names "if" and "break" with 40
// and 44; the compare suffix is what tells them apart in the text.
constexpr uint32_t kIfc = 41, kBreakc = 45, kSetp = 94, kTexcoord = 64, kTex = 66, kTexc = 113, kDcl = 31,
                   kDefb = 47, kDefi = 48, kDef = 81;

// Counts the destination once and adds each source present. The mnemonic needs it because the
// texture opcodes have a short and a long form under one number, told apart by their operands.
uint32_t operandCount(const INSTR_DESCRIPTOR* pInst) {
    uint32_t count = pInst->instFlags & SCM_HIR_HAS_DST ? 1 : 0;
    for (uint32_t source = 0; source < SCM_HIR_SRC_COUNT; ++source) {
        count += hasSource(pInst, source) ? 1 : 0;
    }
    return count;
}

void putMnemonic(Line& line, const INSTR_DESCRIPTOR* pInst) {
    const uint32_t opcode = pInst->opcode;
    const bool twoOperands = operandCount(pInst) >= 2;
    // Control value 1 asks for a projected lookup and 2 for a biased one. It is printed for the
    // long texture forms alone, so tex with a destination, two sources and controls 1 becomes
    // "texldp".
    const char* pProjection = pInst->controls == 1 ? "p" : (pInst->controls == 2 ? "b" : "");
    if (opcode == kDx9Phase) {
        line.put("phase");
    } else if (opcode == kTexcoord) {
        // The same opcode reads "texcoord" with one operand and "texcrd" once a source is given.
        line.put(twoOperands ? "texcrd" : "texcoord");
    } else if (opcode == kTex || opcode == kTexc) {
        line.put(opcode == kTex ? (twoOperands ? "texld" : "tex") : (twoOperands ? "tex_c_" : "tex_c"));
        line.put(twoOperands ? pProjection : "");
    } else {
        const char* pName = opcode < std::size(kDx9Mnemonics) ? kDx9Mnemonics[opcode] : nullptr;
        line.put(pName != nullptr ? pName : "???");
    }
    // These three opcodes keep their comparison in the low three bits of controls; 1 turns "setp"
    // into "setp_gt" and "if" into "if_gt".
    if (opcode == kIfc || opcode == kBreakc || opcode == kSetp) {
        line.put(scmPrinterName(kCompareSuffixes, pInst->controls & 7));
    }
}

// The usage of a declaration: vertex shaders and pixel-shader texture registers name
// their usage and index; samplers their texture type.
void putDeclaration(Line& line, const INSTR_DESCRIPTOR* pInst, uint32_t version) {
    // Indexed by four bits of the declaration word starting at bit 27. For 0x90000000 the shift
    // gives 18, the mask leaves 2, and the sampler prints "_2d".
    static constexpr const char* kTextureTypes[] = {"", "", "_2d", "_cube", "_volume", "_rect"};
    // A declaration stores its usage word as the first value of source 0. That is data rather than
    // an operand, which is why hasSources excludes dcl.
    const uint32_t usage = pInst->src[0].srcValue[0];
    const VSDESTINATION_tag& dst = pInst->dst[0];
    if (dst.regType == SCM_HIR_SAMPLER) {
        line.put(scmPrinterName(kTextureTypes, (usage >> 27) & 0xF));
    } else if (!isPixel(version) || (dst.regType == SCM_HIR_TEXTURE && (usage & 0xF) != 0)) {
        line.put("_");
        line.put(scmPrinterName(szDCLUsage, usage & 0xF));
        line.format("%d", static_cast<int>((usage >> 16) & 0xF));
    }
}

// The opcode overrules the flag. Flow control such as call, loop, rep, if, else and break, along
// with nop, continue and phase, prints no destination even when the record is flagged as having
// one.
bool hasDestination(const INSTR_DESCRIPTOR* pInst) {
    const uint32_t opcode = pInst->opcode;
    const bool none = opcode == 0 || (opcode >= 0x19 && opcode <= 0x1E) || (opcode >= 0x26 && opcode <= 0x2D) ||
                      opcode == 0x60 || opcode == 0x70 || opcode == kDx9Phase;
    return !none && (pInst->instFlags & SCM_HIR_HAS_DST);
}

// Opcodes whose sources are not printed as operands. For dcl, def, defi and defb source 0 carries
// the declared values, which putDeclaration and putDefinedValues write; removing them from the
// list could print that data a second time as an operand.
bool hasSources(uint32_t opcode) {
    static constexpr uint32_t kWithout[] = {0x00, 0x1C, 0x1D, 0x1F, 0x27, 0x2A, 0x2B, 0x2C,
                                            0x2F, 0x30, 0x41, 0x51, 0x70, kDx9Phase};
    for (uint32_t without : kWithout) {
        if (opcode == without) {
            return false;
        }
    }
    return true;
}

// Register names by type; null for types printed another way.
void putRegisterName(Line& line, uint32_t type, uint32_t regNum, uint32_t version) {
    // Vertex shaders from 3.0 on have a single kind of output register, so what older versions
    // print as "oT1" becomes "o1".
    const bool vs3 = scmIsShaderAtLeast(version, SCM_SHADER_VERTEX, 0x300);
    const int n = static_cast<int>(regNum);
    switch (type) {
    case SCM_HIR_TEMP: line.format("r%d", n); return;
    case SCM_HIR_INPUT: line.format("v%d", n); return;
    case SCM_HIR_FLOAT_CONST: line.format("c%d", n); return;
    case SCM_HIR_TEXTURE: line.format("t%d", n); return;
    case SCM_HIR_RASTER_OUTPUT: line.format("oG%d", n); return;
    case SCM_HIR_ATTRIBUTE_OUTPUT: line.format("oD%d", n); return;
    case SCM_HIR_TEXCOORD_OUTPUT: line.format(vs3 ? "o%d" : "oT%d", n); return;
    case SCM_HIR_INT_CONST: line.format("i%d", n); return;
    case SCM_HIR_COLOR_OUTPUT: line.format("oC%d", n); return;
    case SCM_HIR_DEPTH_OUTPUT: line.put("oDepth"); return;
    case SCM_HIR_SAMPLER: line.format("s%d", n); return;
    case SCM_HIR_CONST2:
    case SCM_HIR_CONST2 + 1:
    // Float constants beyond the first 2048 are spread over further register types, and the type
    // is folded back into one running number: register 5 of SCM_HIR_CONST2 prints "c2053", and of
    // the next type "c4101".
    case SCM_HIR_CONST4: line.format("c%d", n + static_cast<int>(2048 * (type - SCM_HIR_CONST2 + 1))); return;
    case SCM_HIR_BOOL_CONST: line.format("b%d", n); return;
    case SCM_HIR_LOOP_COUNTER: line.put("aL"); return;
    case SCM_HIR_MISC_INPUT: line.format("vG%d", n); return;
    case SCM_HIR_LABEL: line.format("l%d", n); return;
    // Predicate numbers carry a marker bit, which is masked out here to print p0, p1 and so on.
    case SCM_HIR_PREDICATE: line.format("p%d", static_cast<int>(regNum & ~SCM_HIR_PREDICATE_BIT)); return;
    default: line.put("???"); return;
    }
}

// The register before its index: "c", "v", "o".
void putRegisterStem(Line& line, uint32_t type, uint32_t version) {
    // Indexed directly by the register type number, so the order of the entries must follow the
    // types 0 to 8. These are the names without a number, for use in front of a bracketed index.
    const char* const kStems[] = {"r", "v", "c", "t", "oG", "oD", "oT", "i", "oC"};
    const bool vs3 = scmIsShaderAtLeast(version, SCM_SHADER_VERTEX, 0x300);
    line.put(type == SCM_HIR_TEXCOORD_OUTPUT && vs3 ? "o" : scmPrinterName(kStems, type));
}

// The address register inside an index: a0 with its component, aL.
void putAddress(Line& line, const VSSOURCE_tag& address, uint32_t version, const Letters& letters) {
    // D3D9 uses one type number for both texture and address registers. Inside an index it means
    // the address register, so it must be caught here; putRegisterName would print it as "t0". One
    // component is enough, since an index is a single value.
    if (address.regType == SCM_HIR_TEXTURE) {
        line.format("a%d.", static_cast<int>(address.regNum));
        line.put(scmPrinterName(letters.letters, address.swizzle[0]));
    } else {
        putRegisterName(line, address.regType, address.regNum, version);
    }
}

// A null pAddress means a plain register such as "c5". With an address the register number becomes
// the offset, as in "c[a0.x+5]", and it is printed even when it is 0.
void putRegister(Line& line, uint32_t type, uint32_t regNum, const VSSOURCE_tag* pAddress, uint32_t version,
                 const Letters& letters) {
    if (pAddress == nullptr) {
        putRegisterName(line, type, regNum, version);
        return;
    }
    putRegisterStem(line, type, version);
    line.put("[");
    putAddress(line, *pAddress, version, letters);
    line.format("+%d]", static_cast<int>(regNum));
}

// Prefix and suffix come from the same modifier number and enclose the register name: 12 on r1
// with a replicated x gives "-r1_abs.x" in a vertex shader, 6 gives "1-r1". The two tables must
// stay aligned; modifiers past their ends print nothing. An immediate returns early, without
// modifier or swizzle.
void putSource(Line& line, const INSTR_DESCRIPTOR* pInst, uint32_t slot, uint32_t version, const Letters& letters) {
    static constexpr const char* kPrefixes[] = {"", "-", "", "-", "", "-", "1-", "", "-", "", "", "", "-", "!"};
    static constexpr const char* kSuffixes[] = {"",    "",    "_bias", "_bias", "_bx2", "_bx2", "",
                                                "_x2", "_x2", "_dz",   "_dw",   "_abs", "_abs", ""};
    const VSSOURCE_tag& src = pInst->src[slot];
    if (src.regType == SCM_HIR_IMMEDIATE) {
        putImmediate(line, src);
        return;
    }
    // Slots from SCM_HIR_SRC_COUNT on hold index operands themselves and have no index slot of
    // their own. The bound keeps scmHirIndexSlot from being asked about one of them.
    const bool relative = (src.addrFlags & SCM_SRC_REL_INDEX) && slot < SCM_HIR_SRC_COUNT;
    line.put(src.srcModifier < std::size(kPrefixes) ? kPrefixes[src.srcModifier] : "");
    putRegister(line, src.regType, src.regNum, relative ? &pInst->src[scmHirIndexSlot(slot)] : nullptr, version,
                letters);
    line.put(src.srcModifier < std::size(kSuffixes) ? kSuffixes[src.srcModifier] : "");
    putSwizzle(line, src.swizzle, letters);
}

// The record has one index slot for destinations, and it belongs to destination 0, so the relative
// flag is ignored on the other one.
void putDestination(Line& line, const INSTR_DESCRIPTOR* pInst, uint32_t d, uint32_t version, const Letters& letters) {
    const VSDESTINATION_tag& dst = pInst->dst[d];
    const bool relative = d == 0 && dst.relative;
    putRegister(line, dst.regType, dst.regNum, relative ? &pInst->src[SCM_HIR_DST_INDEX_SLOT] : nullptr, version,
                letters);
    putWriteMask(line, dst.writeMask, letters);
}

// The values of def, defi and defb after their destination.
void putDefinedValues(Line& line, const INSTR_DESCRIPTOR* pInst) {
    // Called after every printed destination, so the opcode tests are what keep ordinary
    // instructions from printing source 0 as values. def shows its four words as floats, defi as
    // signed integers, and defb reduces the first word to true or false.
    const uint32_t(&values)[4] = pInst->src[0].srcValue;
    for (uint32_t i = 0; i < 4 && (pInst->opcode == kDef || pInst->opcode == kDefi); ++i) {
        line.put(", ");
        if (pInst->opcode == kDef) {
            line.putFloat(values[i]);
        } else {
            line.format("%d", static_cast<int>(values[i]));
        }
    }
    if (pInst->opcode == kDefb) {
        line.put(values[0] != 0 ? ", true" : ", false");
    }
}

// The order of the calls is the order of the text, and each piece brings its own leading
// separator. A pixel-shader mul with shift 1 and saturate prints as "mul_x2_sat r0, v1, c2". Any
// new suffix has to go in before the blank that precedes the destination.
void print(Line& line, const INSTR_DESCRIPTOR* pInst, uint32_t version) {
    const Letters letters = lettersFor(isPixel(version));
    putPredicate(line, pInst, letters);
    line.put(pInst->hirFlags & SCM_HIRF_COISSUE ? "+" : "");
    putMnemonic(line, pInst);
    if (pInst->opcode == kDcl) {
        putDeclaration(line, pInst, version);
    }
    const bool destination = hasDestination(pInst);
    if (destination) {
        line.put(scmPrinterName(kShiftSuffixes, pInst->dst[0].shiftScale));
        putResultModifiers(line, pInst->dst[0].dstModifier);
        line.put(" ");
        // Operand -1 selects destination 0 in the operand printer; numbers from 0 up select source
        // slots.
        putOperand(line, PrintHIRDx9Reg, pInst, -1, version);
        putDefinedValues(line, pInst);
    }
    // The destination result is passed on because it decides the first separator: a comma after a
    // destination, a blank directly after the mnemonic.
    if (hasSources(pInst->opcode)) {
        putSources(line, pInst, destination,
                   [&](uint32_t source) {
                       putOperand(line, PrintHIRDx9Reg, pInst, static_cast<int32_t>(source), version);
                   });
    }
}

}  // namespace dx9

// ---- D3D10/D3D11 -----------------------------------------------------------------------

namespace dx10 {

// Published mnemonics of the token opcodes 0 to 217 (HIR opcodes 128 to 345); null
// prints nothing.
constexpr const char* kMnemonics[] = {
    "add", "and", "break", "breakc", "call", "callc", "case", "continue", "continuec", "cut", "default",
    "deriv_rtx", "deriv_rty", "discard", "div", "dp2", "dp3", "dp4", "else", "emit", "emit_then_cut", "endif",
    "endloop", "endswitch", "eq", "exp", "frc", "ftoi", "ftou", "ge", "iadd", "if", "ieq", "ige", "ilt", "imad",
    "imax", "imin", "imul", "ine", "ineg", "ishl", "ishr", "itof", "label", "ld", "ld_ms", "log", "loop", "lt",
    "mad", "min", "max", "dcl_immediateConstantBuffer", "mov", "movc", "mul", "ne", "nop", "not", "or",
    "resinfo", "ret", "retc", "round_ne", "round_ni", "round_pi", "round_z", "rsq", "sample", "sample_c",
    "sample_c_lz", "sample_l", "sample_d", "sample_b", "sqrt", "switch", "sincos", "udiv", "ult", "uge", "umul",
    "umad", "umax", "umin", "ushr", "utof", "xor", "dcl_resource", "dcl_constantbuffer", "dcl_sampler",
    "dcl_indexrange", "dcl_outputtopology", "dcl_inputprimitive", "dcl_maxout", "dcl_input", "dcl_input_sgv",
    "dcl_input_siv", "dcl_input_ps", "dcl_input_ps_sgv", "dcl_input_ps_siv", "dcl_output", "dcl_output_sgv",
    "dcl_output_siv", "dcl_temps", "dcl_indexableTemp", "dcl_globalFlags", "reserved1", "lod", "gather4",
    "samplepos", "sampleinfo", "filt4_po_w", "hs_decls", "hs_control_point_phase", "hs_fork_phase",
    "hs_join_phase", "emit_stream", "cut_stream", "emit_then_cut_stream", "fcall", "bufinfo", "deriv_rtx_coarse",
    "deriv_rtx_fine", "deriv_rty_coarse", "deriv_rty_fine", "gather4_c", "gather4_po", "gather4_po_c", "rcp",
    "f32tof16", "f16tof32", "uaddc", "usubb", "countbits", "firstbit_hi", "firstbit_lo", "firstbit_shi", "ubfe",
    "ibfe", "bfi", "bfrev", "swapc", "dcl_stream", "dcl_function_body", "dcl_function_table", "dcl_interface",
    "dcl_input_control_point_count", "dcl_output_control_point_count", "dcl_tessellator_domain",
    "dcl_tessellator_partitioning", "dcl_tessellator_output_primitive", "dcl_hs_max_tessfactor",
    "dcl_hs_fork_phase_instance_count", "dcl_hs_join_phase_instance_count", "dcl_thread_group", "dcl_uav_typed",
    "dcl_uav_raw", "dcl_uav_structured", "dcl_tgsm_raw", "dcl_tgsm_structured", "dcl_resource_raw",
    "dcl_resource_structured", "ld_uav_typed", "store_uav_typed", "ld_raw", "store_raw", "ld_structured",
    "store_structured", "atomic_and", "atomic_or", "atomic_xor", "atomic_cmp_store", "atomic_iadd", "atomic_imax",
    "atomic_imin", "atomic_umax", "atomic_umin", "imm_atomic_alloc", "imm_atomic_consume", "imm_atomic_iadd",
    "imm_atomic_and", "imm_atomic_or", "imm_atomic_xor", "imm_atomic_exch", "imm_atomic_cmp_exch",
    "imm_atomic_imax", "imm_atomic_imin", "imm_atomic_umax", "imm_atomic_umin", "sync", "dadd", "dmax", "dmin",
    "dmul", "deq", "dge", "dlt", "dne", "dmov", "dmovc", "dtof", "ftod", "eval_snapped", "eval_sample_index",
    "eval_centroid", "dcl_input vGSInstanceID", nullptr, nullptr, nullptr, "ddiv", "dfma", "drcp", "msad",
    "dtoi", "dtou", "itod", "utod",
};

// Indexed by the opcode less SCM_EXT_OPCODE_FIRST. putMnemonic checks the opcode range but not the
// table size, so the table needs an entry for each opcode up to SCM_EXT_OPCODE_LAST.
constexpr const char* kExtensionMnemonics[] = {
    "asincos", "atan", "pow", "expe", "loge", "sign", "mod", "mix", "step", "sstep", "crs3", "nrm2", "nrm3",
    "nrm4", "any", "all", "noise", "sample_c_l", "sample_c_b", "sample_c_d", "deal", "shuffle", "pack", "unpack",
    "imul_pp", "sad", "dpn", "ave", "clamp", "iclamp", "load", "store", "dcl_res_addr", "nor", "isum", "idiv",
    "isInf", "isNan", "reserved0", "num_opcodes",
};

// Internal opcodes the printer tells apart.
enum : uint32_t {
    // Each value is the token opcode plus the base of 128 and must match the position in
    // kMnemonics: "if" is entry 31, hence 159. If the numbering moves, the table and these values
    // have to move together.
    kBreakc = 131, kCallc = 133, kContinuec = 136, kCustomData = 181, kDiscard = 141, kIf = 159, kResinfo = 189,
    kRetc = 191, kDclResource = 216, kDclConstantBuffer = 217, kDclSampler = 218, kDclIndexRange = 219,
    kDclTopology = 220, kDclPrimitive = 221, kDclMaxOut = 222, kDclInputSgv = 224, kDclInputSiv = 225,
    kDclInputPs = 226, kDclInputPsSgv = 227, kDclInputPsSiv = 228, kDclOutputSgv = 230, kDclOutputSiv = 231,
    kDclTemps = 232, kSampleinfo = 239, kDclInputControlPoints = 275, kDclOutputControlPoints = 276,
    kDclTessDomain = 277, kDclTessPartitioning = 278, kDclTessOutput = 279, kDclMaxTessFactor = 280,
    kDclForkInstances = 281, kDclJoinInstances = 282, kDclThreadGroup = 283, kDclUavTyped = 284,
    kDclUavStructured = 286, kDclTgsmRaw = 287, kDclTgsmStructured = 288, kDclResourceStructured = 290,
    kSync = 318, kDclGsInstances = 334, kLastMnemonic = 345,
};

void putMnemonic(Line& line, const INSTR_DESCRIPTOR* pInst) {
    const uint32_t opcode = pInst->opcode;
    if (opcode >= SCM_DX10_OPCODE_BASE && opcode <= kLastMnemonic) {
        const char* pName = kMnemonics[opcode - SCM_DX10_OPCODE_BASE];
        line.put(pName != nullptr ? pName : "");
    } else if (opcode >= SCM_EXT_OPCODE_FIRST && opcode <= SCM_EXT_OPCODE_LAST) {
        line.put(kExtensionMnemonics[opcode - SCM_EXT_OPCODE_FIRST]);
    } else {
        line.put("???");
    }
}

// Suffixes of the mnemonic: the tested condition, the return type of the queries, the
// synchronisation scopes and the texel offsets.
void putSuffixes(Line& line, const INSTR_DESCRIPTOR* pInst) {
    // Indexed by bits 7 and 8 of controls, so controls of 0x80 turns "if" into "if_nz". The table
    // has four entries because the two bits can take four values.
    static constexpr const char* kConditions[] = {"_z", "_nz", "_na", "_na"};
    static constexpr const char* kResinfoTypes[] = {"", "_rcpFloat", "_uint", ""};
    const uint32_t opcode = pInst->opcode;
    if (opcode == kBreakc || opcode == kCallc || opcode == kContinuec || opcode == kDiscard || opcode == kIf ||
        opcode == kRetc) {
        line.put(scmPrinterName(kConditions, (pInst->controls >> 7) & 3));
    }
    if (opcode == kResinfo) {
        line.put(scmPrinterName(kResinfoTypes, pInst->returnType));
    }
    // Of the two queries, sampleinfo names its return type for the value 1 alone, while resinfo
    // looks its type up in a table.
    if (opcode == kSampleinfo && pInst->returnType == 1) {
        line.put("_uint");
    }
    // This word has two meanings: scope flags for sync and packed texel offsets for the rest. The
    // sync test therefore comes first, or its flags would be printed as offsets. For sync, 11
    // gives "_uglobal_g_t".
    const uint32_t aux = pInst->dst[0].auxWord;
    if (opcode == kSync) {
        line.put(aux & 8 ? "_uglobal" : "");
        line.put(aux & 4 ? "_ugroup" : "");
        line.put(aux & 2 ? "_g" : "");
        line.put(aux & 1 ? "_t" : "");
    } else if (aux != 0) {
        // Three signed 4-bit texel offsets u, v, w.
        auto offset = [aux](uint32_t i) { return static_cast<int>((aux >> (4 * i)) & 0xF) - ((aux >> (4 * i + 3)) & 1) * 16; };
        // Bit 3 of each nibble is its sign: 0xF1 holds 1 and 15, the 15 becomes 15 - 16 = -1, and
        // the text is "_aoffimmi(1,-1,0)". A word of 0 means no offsets and never gets here.
        line.format("_aoffimmi(%d,%d,%d)", offset(0), offset(1), offset(2));
    }
}

// Names of the register types; the index count they print with.
struct RegisterName {
    uint32_t type;
    const char* pName;
    // 0 prints the name alone ("oDepth"), 1 appends the register number ("r3"), and 2 puts the
    // first index before a bracketed second one ("cb1[4]").
    uint32_t indices;
};

constexpr RegisterName kRegisterNames[] = {
    {SCM_HIR_TEMP, "r", 1},
    {SCM_HIR_INPUT, "v", 1},
    {39, "v", 1},
    {SCM_HIR_TEXTURE, "t", 1},
    {SCM_HIR_DEPTH_OUTPUT, "oDepth", 0},
    {SCM_HIR_SAMPLER, "s", 1},
    {SCM_HIR_LABEL, "l", 1},
    {SCM_HIR_OUTPUT, "o", 1},
    {SCM_HIR_INDEXABLE_TEMP, "x", 2},
    {SCM_HIR_CONST_BUFFER, "cb", 2},
    {SCM_HIR_IMM_CONST_BUFFER, "imm_cb", 1},
    {SCM_HIR_PRIMITIVE_ID, "vPrim", 0},
    {SCM_HIR_NULL, "NULL", 0},
    {SCM_HIR_COVERAGE_OUTPUT, "oMask", 0},
    {SCM_HIR_RASTERIZER, "rasterizer", 0},
    {SCM_HIR_FUNCTION_BODY, "functionBody", 1},
    {SCM_HIR_FUNCTION_TABLE, "functionTable", 1},
    {SCM_HIR_INTERFACE, "Interface", 2},
    {67, "functionInput", 1},
    {68, "functionOutput", 1},
    {69, "vOutputControlPointID", 0},
    {70, "vForkInstanceID", 0},
    {71, "vJoinInstanceID", 0},
    {SCM_HIR_INPUT_CONTROL_POINT, "vcp", 2},
    {SCM_HIR_OUTPUT_CONTROL_POINT, "vocp", 2},
    {SCM_HIR_PATCH_CONSTANT, "vpc", 1},
    {75, "vDomain", 0},
    {76, "this", 1},
    {SCM_HIR_UAV, "u", 1},
    {SCM_HIR_SHARED_MEMORY, "g", 1},
    {79, "threadID", 0},
    {80, "threadGrpID", 0},
    {81, "threadIDinGrp", 0},
    {82, "vMask", 0},
    {83, "threadIDinGrp_flat", 0},
    {84, "vGSInstanceID", 0},
    {85, "oDepth_Greater_Equal", 0},
    {86, "oDepth_Less_Equal", 0},
};

// Searches by type because the table is sparse and not sorted for lookup. Null means the type has
// no name; the caller must test for it.
const RegisterName* registerName(uint32_t type) {
    for (const RegisterName& name : kRegisterNames) {
        if (name.type == type) {
            return &name;
        }
    }
    return nullptr;
}

// Declared ahead because the functions are mutually recursive: an operand prints its register, the
// register its indices, and a relative index is an operand again. The recursion ends after one
// level, since index slots are given no index slots of their own.
void putSourceSlot(Line& line, const INSTR_DESCRIPTOR* pInst, uint32_t slot, uint32_t version);

// One index: the number, or "[" the index operand and " + offset" "]".
void putIndex(Line& line, const INSTR_DESCRIPTOR* pInst, uint32_t value, uint32_t relativeSlot, bool bracket,
              uint32_t version) {
    // UINT32_MAX marks an index that is a plain number. `bracket` matters in this case alone; a
    // relative index is bracketed regardless, so with value 4 it reads "[r0.x + 4]" and with value
    // 0 "[r0.x]".
    if (relativeSlot == UINT32_MAX) {
        line.format(bracket ? "[%d]" : "%d", static_cast<int>(value));
        return;
    }
    line.put("[");
    putSourceSlot(line, pInst, relativeSlot, version);
    line.format(value != 0 ? " + %d]" : "]", static_cast<int>(value));
}

// A register with its indices; the slots of relative indices, or UINT32_MAX.
void putRegister(Line& line, const INSTR_DESCRIPTOR* pInst, uint32_t type, uint32_t firstIndex, uint32_t regNum,
                 uint32_t firstSlot, uint32_t lastSlot, uint32_t version) {
    const RegisterName* pName = registerName(type);
    // For an unknown type neither the indices nor their slots are looked at, because the number of
    // indices comes from the table entry.
    if (pName == nullptr) {
        line.put("???");
        return;
    }
    line.put(pName->pName);
    // Geometry-shader inputs are indexed by vertex first: v[vertex][register].
    const bool vertexIndexed = type == SCM_HIR_INPUT && scmShaderType(version) == SCM_SHADER_GEOMETRY;
    // With two plain indices a constant buffer prints "cb1[4]": the first number follows the name
    // directly. Geometry-shader inputs take this path although the table gives them one index, and
    // bracket both, as in "v[2][5]".
    if (pName->indices == 2 || vertexIndexed) {
        putIndex(line, pInst, firstIndex, firstSlot, vertexIndexed, version);
        putIndex(line, pInst, regNum, lastSlot, true, version);
    } else if (pName->indices == 1) {
        putIndex(line, pInst, regNum, lastSlot, false, version);
    }
}

// Prints a source or an index operand, depending on the slot. An immediate ends early, without
// modifiers or swizzle.
void putSourceSlot(Line& line, const INSTR_DESCRIPTOR* pInst, uint32_t slot, uint32_t version) {
    const VSSOURCE_tag& src = pInst->src[slot];
    if (src.regType == SCM_HIR_IMMEDIATE) {
        putImmediate(line, src);
        return;
    }
    // Three modifier values show in this form: 1 negates, 11 takes the absolute value, 12 does
    // both. Since the sign goes outside and the swizzle inside the parentheses, 12 reads
    // "-abs(r1.x)" outside pixel shaders.
    const bool negated = src.srcModifier == 1 || src.srcModifier == 12;
    const bool absolute = src.srcModifier == 11 || src.srcModifier == 12;
    line.put(negated ? "-" : "");
    line.put(absolute ? "abs(" : "");
    // Index slots have no index of their own. Without this bound a flag set in an index operand
    // would lead to a further slot and could keep the recursion going.
    const bool indexable = slot < SCM_HIR_SRC_COUNT;
    // Each of the two indices can be relative on its own, with a separate flag and slot.
    // SCM_SRC_REL_COMPANION belongs to the last index, the offset in regNum, and SCM_SRC_REL_FIRST
    // to index0.
    const uint32_t lastSlot = indexable && (src.addrFlags & SCM_SRC_REL_COMPANION) ? scmHirIndexSlot(slot) : UINT32_MAX;
    const uint32_t firstSlot = indexable && (src.addrFlags & SCM_SRC_REL_FIRST) ? scmHirFirstIndexSlot(slot) : UINT32_MAX;
    putRegister(line, pInst, src.regType, src.index0, src.regNum, firstSlot, lastSlot, version);
    putSwizzle(line, src.swizzle, lettersFor(isPixel(version)));
    line.put(absolute ? ")" : "");
}

void putDestination(Line& line, const INSTR_DESCRIPTOR* pInst, uint32_t d, uint32_t version) {
    const VSDESTINATION_tag& dst = pInst->dst[d];
    // A destination can be relative in its last index alone, and only destination 0 has a slot for
    // it. The first index is printed as a number, hence the fixed UINT32_MAX in the call below.
    const uint32_t lastSlot = d == 0 && dst.relative ? SCM_HIR_DST_INDEX_SLOT : UINT32_MAX;
    putRegister(line, pInst, dst.regType, dst.index0, dst.regNum, UINT32_MAX, lastSlot, version);
    putWriteMask(line, dst.writeMask, lettersFor(isPixel(version)));
}

// Four return types, one nibble each from x up.
void putReturnTypes(Line& line, uint32_t word) {
    // The lowest nibble is x. For 0x4321 the entries 1, 2, 3 and 4 of the return type names
    // follow, each after a comma.
    for (uint32_t c = 0; c < 4; ++c) {
        line.put(", ");
        line.put(scmPrinterName(dx10ReturnType, (word >> (4 * c)) & 0xF));
    }
}

void putImmediateConstantBuffer(Line& line, const INSTR_DESCRIPTOR* pInst) {
    line.put(" {");
    // Every fourth word closes one vector and opens the next, so eight words read " {{a, b, c, d},
    // {e, f, g, h}}". With no words the loop doesn't touch customDataPtr and the result is " {}".
    for (uint32_t word = 0; word < pInst->customDataWords; ++word) {
        line.put(word % 4 == 0 ? (word == 0 ? "{" : "}, {") : ", ");
        line.format("0x%x", pInst->customDataPtr[word]);
    }
    line.put(pInst->customDataWords != 0 ? "}}" : "}");
}

// Names from SCM_GL_NAME_FIRST up live in a table of their own that starts at 0, hence the
// subtraction; smaller numbers index the D3D name table directly.
void putSystemValue(Line& line, uint32_t name) {
    line.put(name >= SCM_GL_NAME_FIRST ? scmPrinterName(OGLNameToken, name - SCM_GL_NAME_FIRST)
                                       : scmPrinterName(dx10NameToken, name));
}

// The declared values after a declaration's operand.
void putDeclaration(Line& line, const INSTR_DESCRIPTOR* pInst) {
    // Declarations keep their values in the immediate words of source 0, and what x and y mean
    // depends on the opcode. This runs for every instruction, so opcodes without declared values
    // must fall through to the empty default.
    const uint32_t x = pInst->src[0].srcValue[0];
    const uint32_t y = pInst->src[0].srcValue[1];
    switch (pInst->opcode) {
    case kCustomData:
        putImmediateConstantBuffer(line, pInst);
        break;
    case kDclResource:
    case kDclUavTyped:
        line.put(", ");
        line.put(scmPrinterName(dx10ResourceDim, x));
        // x was the resource dimension; y packs the return types of the four components.
        putReturnTypes(line, y);
        break;
    case kDclConstantBuffer:
        line.put(", ");
        line.put(scmPrinterName(dx10AccessPattern, x));
        break;
    case kDclSampler:
        // Mode 0 prints nothing at all, not even the comma.
        line.put(x != 0 ? ", " : "");
        line.put(x != 0 ? scmPrinterName(dx10SamplerMode, x) : "");
        break;
    case kDclIndexRange:
    case kDclUavStructured:
    case kDclResourceStructured:
    case kDclTgsmRaw:
        line.format(", %d", static_cast<int>(x));
        break;
    case kDclTgsmStructured:
        // The second number comes from the first word of source 1, not from y.
        line.format(", %d, %d", static_cast<int>(x), static_cast<int>(pInst->src[1].srcValue[0]));
        break;
    case kDclTopology:
        line.put(" ");
        line.put(scmPrinterName(dx10PrimTopology, x));
        break;
    case kDclPrimitive:
        // Values beyond the named primitives are patches, numbered so that the control point count
        // is the value less 7: 10 prints " 3_control_point_patch".
        if (x < std::size(dx10Primitive)) {
            line.put(" ");
            line.put(dx10Primitive[x]);
        } else {
            line.format(" %d_control_point_patch", static_cast<int>(x - 7));
        }
        break;
    case kDclMaxOut:
    case kDclTemps:
    case kDclInputControlPoints:
    case kDclOutputControlPoints:
    case kDclForkInstances:
    case kDclJoinInstances:
    case kDclGsInstances:
        line.format(" %d", static_cast<int>(x));
        break;
    case kDclInputSgv:
    case kDclInputSiv:
    case kDclOutputSgv:
    case kDclOutputSiv:
        line.put(", ");
        // For system values the name is in y. The pixel-shader forms also use x, for the
        // interpolation mode, and print it first.
        putSystemValue(line, y);
        break;
    case kDclInputPs:
        line.put(", ");
        line.put(scmPrinterName(dx10InterpolationMode, x));
        break;
    case kDclInputPsSgv:
    case kDclInputPsSiv:
        line.put(", ");
        line.put(scmPrinterName(dx10InterpolationMode, x));
        line.put(", ");
        putSystemValue(line, y);
        break;
    case kDclTessDomain:
        line.put(" ");
        line.put(scmPrinterName(dx11TessDomain, x));
        break;
    case kDclTessPartitioning:
        line.put(" ");
        line.put(scmPrinterName(dx11TessPartition, x));
        break;
    case kDclTessOutput:
        line.put(" ");
        line.put(scmPrinterName(dx11TessOutPrim, x));
        break;
    case kDclMaxTessFactor:
        line.put(" ");
        // The factor is stored as the bits of a float, so printing it as an integer like its
        // neighbours would show a meaningless number.
        line.putFloat(x);
        break;
    case kDclThreadGroup:
        // The three group dimensions are spread over the first words of sources 0, 1 and 2.
        line.format(" %d, %d, %d", static_cast<int>(x), static_cast<int>(pInst->src[1].srcValue[0]),
                    static_cast<int>(pInst->src[2].srcValue[0]));
        break;
    default:
        break;
    }
}

// Works like its D3D9 counterpart, but the flags alone decide which destinations and sources
// appear. Predicate letters are chosen by a different test than operand letters: a geometry shader
// prints rgba in its predicate and xyzw in its operands.
void print(Line& line, const INSTR_DESCRIPTOR* pInst, uint32_t version) {
    // The predicate's mask is xyzw in vertex shaders only.
    putPredicate(line, pInst, lettersFor(scmShaderType(version) != SCM_SHADER_VERTEX));
    putMnemonic(line, pInst);
    putSuffixes(line, pInst);
    const bool destination = (pInst->instFlags & SCM_HIR_HAS_DST) != 0;
    if (destination) {
        putResultModifiers(line, pInst->dst[0].dstModifier);
        line.put(" ");
        putOperand(line, PrintHIRDx10Reg, pInst, -1, version);
    }
    // Operand -2 selects destination 1. Its comma is unconditional, so it expects a first
    // destination to have been printed.
    if (pInst->instFlags & SCM_HIR_HAS_DST1) {
        line.put(", ");
        putOperand(line, PrintHIRDx10Reg, pInst, -2, version);
    }
    // Has to come after the destination and before the sources, because the declared values
    // continue the operand text, with the separators that putDeclaration supplies.
    putDeclaration(line, pInst);
    putSources(line, pInst, destination, [&](uint32_t source) {
        putOperand(line, PrintHIRDx10Reg, pInst, static_cast<int32_t>(source), version);
    });
}

}  // namespace dx10

// The major version decides how opcodes and operands are read: up to 3 they follow the D3D9
// numbering, from 4 on the D3D10 one.
bool isDx10Version(uint32_t version) { return scmShaderMajor(version) > 3; }

// One operand into a text of its own: -1 and -2 the destinations, 0 to 15 the operand
// slots (sources, then their index operands and the destination's); others print "???".
template <typename PutDestination, typename PutSlot>
void printOperand(char* pText, int32_t operand, PutDestination putDestination, PutSlot putSlot) {
    // No size is passed in, so the caller's buffer must hold SCM_HIR_TEXT_MAX characters.
    Line line(pText, SCM_HIR_TEXT_MAX);
    if (operand == -1 || operand == -2) {
        // Maps -1 to destination 0 and -2 to destination 1.
        putDestination(line, static_cast<uint32_t>(-1 - operand));
    } else if (operand >= 0 && static_cast<uint32_t>(operand) < SCM_HIR_SLOT_COUNT) {
        putSlot(line, static_cast<uint32_t>(operand));
    } else {
        line.put("???");
    }
    line.finish();
}

}  // namespace

// The version picks the channel letters and decides whether inputs are printed with a vertex
// index. pText must have room for SCM_HIR_TEXT_MAX characters.
void PrintHIRDx10Reg(char* pText, const INSTR_DESCRIPTOR* pInst, int32_t operand, uint32_t version) {
    printOperand(
        pText, operand, [&](Line& line, uint32_t d) { dx10::putDestination(line, pInst, d, version); },
        [&](Line& line, uint32_t slot) { dx10::putSourceSlot(line, pInst, slot, version); });
}

// The D3D9 operand functions take their letters as an argument, so they are chosen once here for
// whichever operand is asked for. The buffer needs the same room as in the D3D10 form.
void PrintHIRDx9Reg(char* pText, const INSTR_DESCRIPTOR* pInst, int32_t operand, uint32_t version) {
    const Letters letters = lettersFor(isPixel(version));
    printOperand(
        pText, operand, [&](Line& line, uint32_t d) { dx9::putDestination(line, pInst, d, version, letters); },
        [&](Line& line, uint32_t slot) { dx9::putSource(line, pInst, slot, version, letters); });
}

// The form with an explicit size, which is handed to the text line as its capacity. The result is
// whatever finishing the line returns.
uint32_t scmPrintHIRinst_exc(const INSTR_DESCRIPTOR* pInst, char* pText, uint32_t size, uint32_t version) {
    Line line(pText, size);
    if (isDx10Version(version)) {
        dx10::print(line, pInst, version);
    } else {
        dx9::print(line, pInst, version);
    }
    return line.finish();
}

// Has no way to learn the buffer size, so the caller must provide SCM_HIR_TEXT_MAX characters. The
// result of the sized form is dropped.
void scmPrintHIRinst_exc(const INSTR_DESCRIPTOR* pInst, char* pText, uint32_t version) {
    scmPrintHIRinst_exc(pInst, pText, SCM_HIR_TEXT_MAX, version);
}

// Prints in the D3D10 form whatever the version says; the version still selects the channel
// letters and the vertex index of geometry inputs. An instruction with D3D9 opcodes would be
// looked up in the wrong table.
void scmPrintHIRDX10Inst_exc(const INSTR_DESCRIPTOR* pInst, char* pText, uint32_t version) {
    Line line(pText, SCM_HIR_TEXT_MAX);
    dx10::print(line, pInst, version);
    line.finish();
}

// The D3D9 counterpart, likewise without a check of the major version. Here the version affects
// the channel letters, the output register names and how declarations print their usage.
void scmPrintHIRDx9Inst_exc(const INSTR_DESCRIPTOR* pInst, char* pText, uint32_t version) {
    Line line(pText, SCM_HIR_TEXT_MAX);
    dx9::print(line, pInst, version);
    line.finish();
}
