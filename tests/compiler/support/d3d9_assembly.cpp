/*
 * Turns D3D9 shader assembly into instruction records, and brings a source line and a printed HIR
 * line to one common text so that the two can be compared. Parsing goes from parseLine through
 * findMnemonic and splitOperands to parseRegister or parseValue, and a line that fails at one of
 * these steps yields no record. printedForm takes a record but splits its stored line again, since
 * the register fields keep neither modifiers nor swizzle order. Both directions share
 * splitOperand, so a register name or suffix modifier added to its tables serves parsing and
 * printing alike. normalisedLine and definedValues handle the printed side: one gives the text
 * without the def values, the other those values as numbers.
 */
#include "compiler/support/d3d9_assembly.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>

namespace kqgtest {

namespace {

// findMnemonic matches a row by the part of the mnemonic before its first underscore, so a name
// with modifiers needs no row of its own. Several names may share an opcode, as tex, texld, texldp
// and texldb share 66.
struct Mnemonic {
    const char* name;
    uint32_t opcode;
    // Makes parseLine insist on at least one register, and printedForm print the first operand's
    // letters as a write mask instead of a swizzle.
    bool destination;
};

// D3D9 opcodes by their assembly mnemonics.
constexpr Mnemonic kMnemonics[] = {
    {"nop", 0, false},        {"mov", 1, true},          {"add", 2, true},          {"sub", 3, true},
    {"mad", 4, true},         {"mul", 5, true},          {"rcp", 6, true},          {"rsq", 7, true},
    {"dp3", 8, true},         {"dp4", 9, true},          {"min", 10, true},         {"max", 11, true},
    {"slt", 12, true},        {"sge", 13, true},         {"exp", 14, true},         {"log", 15, true},
    {"lit", 16, true},        {"dst", 17, true},         {"lrp", 18, true},         {"frc", 19, true},
    {"m4x4", 20, true},       {"m4x3", 21, true},        {"m3x4", 22, true},        {"m3x3", 23, true},
    {"m3x2", 24, true},       {"call", 25, false},       {"callnz", 26, false},     {"loop", 27, false},
    {"ret", 28, false},       {"endloop", 29, false},    {"label", 30, false},      {"dcl", 31, true},
    {"pow", 32, true},        {"crs", 33, true},         {"sgn", 34, true},         {"abs", 35, true},
    {"nrm", 36, true},        {"sincos", 37, true},      {"rep", 38, false},        {"endrep", 39, false},
    {"if", 40, false},        {"else", 42, false},       {"endif", 43, false},      {"break", 44, false},
    {"mova", 46, true},       {"defb", 47, true},        {"defi", 48, true},        {"texcoord", 64, true},
    {"texcrd", 64, true},     {"texkill", 65, true},     {"tex", 66, true},         {"texld", 66, true},
    {"texldp", 66, true},     {"texldb", 66, true},      {"texbem", 67, true},      {"texbeml", 68, true},
    {"texreg2ar", 69, true},  {"texreg2gb", 70, true},   {"texm3x2pad", 71, true},  {"texm3x2tex", 72, true},
    {"texm3x3pad", 73, true}, {"texm3x3tex", 74, true},  {"texm3x3spec", 76, true}, {"texm3x3vspec", 77, true},
    {"expp", 78, true},       {"logp", 79, true},        {"cnd", 80, true},         {"def", 81, true},
    {"texreg2rgb", 82, true}, {"texdp3tex", 83, true},   {"texm3x2depth", 84, true}, {"texdp3", 85, true},
    {"texm3x3", 86, true},    {"texdepth", 87, true},    {"cmp", 88, true},         {"bem", 89, true},
    {"dp2add", 90, true},     {"dsx", 91, true},         {"dsy", 92, true},         {"texldd", 93, true},
    {"setp", 94, true},       {"texldl", 95, true},      {"breakp", 96, false},     {"phase", 0xFFFD, false},
};

// findMnemonic compares these with the first two letters after the underscore; being in the list
// counts, not the position.
constexpr const char* kCompares[] = {"gt", "eq", "ge", "lt", "ne", "le"};

// Register types by name; names with a fixed number carry it.
struct RegisterName {
    const char* name;
    uint32_t type;
    int fixedNumber;  // -1: the number follows the name
};

// A row matches when nothing but digits is left after its name. No name contains a digit, so a
// text fits one row at most and the order of the rows is free: oc0 fails on o because c0 is not a
// number.
constexpr RegisterName kRegisterNames[] = {
    {"opos", 4, 0}, {"ofog", 4, 1}, {"opts", 4, 2}, {"odepth", 9, 0}, {"vpos", 17, 0}, {"vface", 17, 1},
    {"al", 15, 0},  {"od", 5, -1},  {"ot", 6, -1},  {"oc", 8, -1},    {"o", 6, -1},    {"r", 0, -1},
    {"v", 1, -1},   {"c", 2, -1},   {"t", 3, -1},   {"a", 3, -1},     {"i", 7, -1},    {"s", 10, -1},
    {"b", 14, -1},  {"l", 18, -1},  {"p", 19, -1},
};

// The leading underscore keeps the entries apart: r0_bx2 does not end in _x2.
constexpr const char* kSuffixModifiers[] = {"_bias", "_bx2", "_x2", "_dz", "_db", "_dw", "_da", "_abs"};

// The lambda takes unsigned char because tolower is undefined for negative values, which a plain
// char may hold.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Also removes blanks inside the text, so "c0[a0.x + 3]" becomes "c0[a0.x+3]"; parseIndex relies
// on this, as it does not skip blanks around its terms.
std::string withoutBlanks(const std::string& text) {
    std::string out;
    std::copy_if(text.begin(), text.end(), std::back_inserter(out), [](unsigned char c) { return !std::isspace(c); });
    return out;
}

// The carriage return is in the set because getline leaves it at the end of a line from a text
// with CRLF line ends. A text of blanks alone gives an empty string.
std::string trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r");
    const size_t last = text.find_last_not_of(" \t\r");
    return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

// rfind from position 0 can match at the start only, so the rest of the text is not searched.
bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Gives 0 to 3 for x y z w or r g b a, and -1 for other letters, since npos turns into -1 as an
// int. parseMask and printedSwizzle count on that negative result.
int channelOf(char letter) {
    static const std::string kXyzw = "xyzw";
    static const std::string kRgba = "rgba";
    const size_t xyzw = kXyzw.find(letter);
    return xyzw != std::string::npos ? static_cast<int>(xyzw) : static_cast<int>(kRgba.find(letter));
}

// Collects letters into channel bits: "xz" gives 1 | 4 = 5, and no letters mean all four channels.
// Order and repetition are lost, so a source swizzle cannot be rebuilt from the mask. After a
// false return the mask may be half filled.
bool parseMask(const std::string& letters, uint32_t* pMask) {
    *pMask = letters.empty() ? 0xF : 0;
    for (char letter : letters) {
        const int channel = channelOf(letter);
        if (channel < 0) {
            return false;
        }
        *pMask |= 1u << channel;
    }
    return true;
}

// An operand split into its pieces: prefix modifier, register name and number, the
// address of a relative index, suffix modifier, swizzle. "c4[2]" is c6, "c0[a0.x + 3]"
// c[a0.x + 3].
struct OperandParts {
    std::string prefix, name, address, suffix, swizzle;
    uint32_t type = 0;
    uint32_t number = 0;
};

// Adds the numeric terms to the number already in pParts, so the caller sets the register's own
// number first: c4[2] gives 4 + 2 = 6. An empty index succeeds and changes nothing. A second
// address term, or one that is neither a number nor starts with "a", fails.
bool parseIndex(const std::string& index, OperandParts* pParts) {
    std::stringstream terms(index);
    std::string term;
    while (std::getline(terms, term, '+')) {
        if (!term.empty() && std::all_of(term.begin(), term.end(), ::isdigit)) {
            pParts->number += std::atoi(term.c_str());
        } else if (startsWith(term, "a") && pParts->address.empty()) {
            // The address register and its component (x when none is named).
            const size_t dot = term.find('.');
            // "a0" is stored as "a0.x", while "al" stays bare; printedIndex tells the two forms
            // apart by the dot.
            pParts->address = term.substr(0, dot) + (term.substr(0, dot) == "al" ? "" : "." + std::string(1, dot == std::string::npos ? 'x' : term[dot + 1]));
        } else {
            return false;
        }
    }
    return true;
}

// Takes the operand apart from the outside in: prefix, swizzle, suffix modifier, index, and last
// the register name with its number. For "-c4[2].xy" that leaves prefix "-", swizzle "xy", index
// "2" and "c4", which end as type 2 and number 6. The letters of the swizzle are not checked here;
// parseRegister does that through parseMask.
bool splitOperand(const std::string& text, bool vertexShader, OperandParts* pParts) {
    std::string rest = text;
    for (const char* prefix : {"1-", "-", "!"}) {
        if (startsWith(rest, prefix)) {
            pParts->prefix = prefix;
            rest = rest.substr(std::string(prefix).size());
            break;
        }
    }
    const size_t bracket = rest.find('[');
    const size_t close = rest.find(']');
    // The search starts at the closing bracket, so the dot of an address such as a0.x is not taken
    // for the start of the swizzle.
    const size_t dot = rest.find('.', close == std::string::npos ? 0 : close);
    if (dot != std::string::npos) {
        pParts->swizzle = rest.substr(dot + 1);
        rest = rest.substr(0, dot);
    }
    for (const char* suffix : kSuffixModifiers) {
        const std::string s = suffix;
        // The suffix must be shorter than the text, so that something is left for the register
        // name.
        if (rest.size() > s.size() && rest.compare(rest.size() - s.size(), s.size(), s) == 0) {
            pParts->suffix = s;
            rest = rest.substr(0, rest.size() - s.size());
            break;
        }
    }
    std::string index;
    if (bracket != std::string::npos) {
        if (close == std::string::npos || close < bracket) {
            return false;
        }
        // The bracket positions found earlier still hold, because the swizzle and the suffix were
        // cut from the end of the text.
        index = rest.substr(bracket + 1, close - bracket - 1);
        rest = rest.substr(0, bracket);
    }
    for (const RegisterName& name : kRegisterNames) {
        const std::string n = name.name;
        // The "x" stands for a name that does not match: it is no digit, so the row fails the test
        // below. Empty digits pass that test, and the fixed number or the index then decides.
        const std::string digits = startsWith(rest, n) ? rest.substr(n.size()) : "x";
        const bool numbered = std::all_of(digits.begin(), digits.end(), ::isdigit);
        // A name with a fixed number takes no digits. Another name needs digits or an index: in
        // "c[a0.x+3]" the missing digits count as 0 and the index adds 3. The name "a" is known in
        // vertex shaders only.
        if (!numbered || (n == "a" && !vertexShader) || (name.fixedNumber >= 0 && !digits.empty()) ||
            (name.fixedNumber < 0 && digits.empty() && index.empty())) {
            continue;
        }
        pParts->name = n;
        pParts->type = name.type;
        pParts->number = name.fixedNumber >= 0 ? name.fixedNumber : std::atoi(digits.c_str());
        return parseIndex(index, pParts);
    }
    return false;
}

// Fills the record from the split operand. The mask is built for sources too, where it is just the
// set of channels named. On false the operand may be partly filled, and parseLine then drops it.
bool parseRegister(const std::string& text, bool vertexShader, AsmOperand* pOperand) {
    OperandParts parts;
    if (!splitOperand(text, vertexShader, &parts)) {
        return false;
    }
    pOperand->text = text;
    pOperand->type = parts.type;
    // 0x1000 is added here and not in splitOperand, so the printing functions, which use
    // OperandParts, still write p0 as p0.
    pOperand->number = parts.number | (parts.type == 19 ? 0x1000 : 0);
    pOperand->relative = !parts.address.empty();
    return parseMask(parts.swizzle, &pOperand->mask);
}

// Accepts true and false as 1 and 0, and a number with or without a final f, such as 0.5f. The
// whole text must be used up, so "1.0x" fails. The test for an empty text is needed because strtod
// then stops at the terminator, as it does after a complete number.
bool parseValue(const std::string& text, double* pValue) {
    if (text == "true" || text == "false") {
        *pValue = text == "true" ? 1.0 : 0.0;
        return true;
    }
    char* pEnd = nullptr;
    *pValue = std::strtod(text.c_str(), &pEnd);
    return !text.empty() && (*pEnd == '\0' || (pEnd[0] == 'f' && pEnd[1] == '\0'));
}

// Returns the row and writes the opcode, or returns null and leaves the opcode alone. "mul_sat" is
// looked up as mul. The opcode is raised by one for if and break alone: if_gt gives 41 and
// break_ne 45, while setp_gt stays 94.
const Mnemonic* findMnemonic(const std::string& mnemonic, uint32_t* pOpcode) {
    const std::string base = mnemonic.substr(0, mnemonic.find('_'));
    const std::string suffix = mnemonic.find('_') == std::string::npos ? "" : mnemonic.substr(mnemonic.find('_') + 1);
    for (const Mnemonic& m : kMnemonics) {
        if (base == m.name) {
            const bool compared = std::find(std::begin(kCompares), std::end(kCompares), suffix.substr(0, 2)) !=
                                  std::end(kCompares);
            // if_gt and break_gt are the compare forms of if and break.
            *pOpcode = compared && (m.opcode == 40 || m.opcode == 44) ? m.opcode + 1 : m.opcode;
            return &m;
        }
    }
    return nullptr;
}

// The operand texts of a line after its mnemonic. A blank or a comma ends the mnemonic;
// def may give its values after "=".
std::vector<std::string> splitOperands(const std::string& rest) {
    std::vector<std::string> operands;
    std::string text = rest;
    // With "=" turned into a comma, "c0 = 1, 2" splits into c0, 1 and 2.
    std::replace(text.begin(), text.end(), '=', ',');
    std::stringstream stream(text);
    std::string operand;
    while (std::getline(stream, operand, ',')) {
        operand = withoutBlanks(operand);
        // Skipping empty pieces lets the text begin with the comma that ended the mnemonic.
        if (!operand.empty()) {
            operands.push_back(operand);
        }
    }
    return operands;
}

// Peels off the co-issue sign, then the predicate, then the mnemonic, and parses the operands
// left. printedForm repeats these steps on the stored line, so both must change together. One
// operand that does not parse rejects the line, which also keeps out ordinary words that begin
// like a mnemonic.
bool parseLine(const std::string& rawLine, bool vertexShader, AsmInstruction* pInst) {
    std::string line = lower(trim(rawLine));
    // Keeps the sign, the predicate and the original case, because printedForm starts from this
    // text.
    pInst->line = trim(rawLine);
    if (startsWith(line, "+")) {
        pInst->coissued = true;
        line = trim(line.substr(1));
    }
    if (startsWith(line, "(")) {
        // Without a closing parenthesis, npos + 1 is 0 and the line stays whole; its mnemonic then
        // starts with "(" and is not found.
        line = trim(line.substr(line.find(')') + 1));
    }
    const size_t end = line.find_first_of(" \t,");
    pInst->mnemonic = line.substr(0, end);
    const Mnemonic* pMnemonic = findMnemonic(pInst->mnemonic, &pInst->opcode);
    if (pMnemonic == nullptr) {
        return false;
    }
    pInst->hasDestination = pMnemonic->destination;
    const std::vector<std::string> operands = splitOperands(end == std::string::npos ? "" : line.substr(end));
    // defb, defi and def: the first operand is a register, the others are numbers.
    const bool defines = pInst->opcode == 47 || pInst->opcode == 48 || pInst->opcode == 81;
    for (size_t i = 0; i < operands.size(); ++i) {
        double value = 0;
        AsmOperand operand;
        if (defines && i > 0) {
            if (!parseValue(operands[i], &value)) {
                return false;
            }
            pInst->values.push_back(value);
        } else if (parseRegister(operands[i], vertexShader, &operand)) {
            pInst->registers.push_back(operand);
        } else {
            return false;
        }
    }
    // So an accepted instruction with a destination has registers[0], while ret or else may have
    // no operands.
    return !pInst->hasDestination || !pInst->registers.empty();
}

// ---- the printer's form ----------------------------------------------------------------

// Source swizzles of fewer than four letters repeat their last letter; four equal letters
// print one, x y z w prints nothing.
std::string printedSwizzle(const std::string& letters, bool destination, bool pixel) {
    std::string canonical;
    // A write mask is printed in channel order whatever letters the source used: "rgb" becomes
    // "xyz" before the pixel step. The full mask skips the loop and prints nothing.
    if (destination) {
        uint32_t mask = 0;
        parseMask(letters, &mask);
        for (int c = 0; c < 4 && mask != 0xF; ++c) {
            // A missing channel adds a null character, which the erase below removes.
            canonical += (mask >> c) & 1 ? "xyzw"[c] : '\0';
        }
        canonical.erase(std::remove(canonical.begin(), canonical.end(), '\0'), canonical.end());
    } else if (!letters.empty()) {
        canonical = letters;
        // "xy" becomes "xyyy" and "x" becomes "xxxx", which is shortened to one letter again
        // below.
        while (canonical.size() < 4) {
            canonical += canonical.back();
        }
        for (char& letter : canonical) {
            // max keeps the index in range for a letter that names no channel; such a letter
            // becomes x.
            letter = "xyzw"[std::max(channelOf(letter), 0)];
        }
        canonical = canonical == "xyzw" ? "" : (std::count(canonical.begin(), canonical.end(), canonical[0]) == 4
                                                     ? canonical.substr(0, 1)
                                                     : canonical);
    }
    // Pixel shaders print rgba.
    for (char& letter : canonical) {
        letter = pixel ? "rgba"[channelOf(letter)] : letter;
    }
    return canonical.empty() ? "" : "." + canonical;
}

// Register names the printer gives otherwise: oG for the rasterizer outputs, vG for the
// miscellaneous inputs, t for the vertex shaders' address register.
std::string printedName(const OperandParts& parts, bool vertexShader) {
    // These names return before a number is added. That is why odepth and al are listed though
    // they stay the same: otherwise they would print as odepth0 and al0.
    static const std::pair<const char*, const char*> kRenames[] = {
        {"opos", "og0"}, {"ofog", "og1"}, {"opts", "og2"}, {"vpos", "vg0"}, {"vface", "vg1"}, {"odepth", "odepth"}, {"al", "al"}};
    for (const auto& [from, to] : kRenames) {
        if (parts.name == from) {
            return to;
        }
    }
    const std::string name = vertexShader && parts.name == "a" ? "t" : parts.name;
    // With a relative address the number belongs in the brackets, where printedIndex writes it.
    return parts.address.empty() ? name + std::to_string(parts.number) : name;
}

// Relative indices print without blanks and always with their offset: c[a0.x+0].
std::string printedIndex(const OperandParts& parts, bool pixel) {
    if (parts.address.empty()) {
        return "";
    }
    // An address without a dot, such as al, has no component to print and gives "[al+0]" when no
    // offset was written. The component of a0.x goes through printedSwizzle, so a pixel shader
    // shows r for x.
    const size_t dot = parts.address.find('.');
    const std::string address = dot == std::string::npos
                                    ? parts.address
                                    : parts.address.substr(0, dot) + printedSwizzle(parts.address.substr(dot + 1), false, pixel);
    return "[" + address + "+" + std::to_string(parts.number) + "]";
}

// Puts the pieces back in the order splitOperand took them from: a vertex shader's source
// "-c4[2].xy" gives "-c6.xyyy". A text that does not split is returned as it stands.
std::string printedOperand(const std::string& text, bool destination, bool vertexShader) {
    OperandParts parts;
    if (!splitOperand(text, vertexShader, &parts)) {
        return text;
    }
    return parts.prefix + printedName(parts, vertexShader) + printedIndex(parts, !vertexShader) + parts.suffix +
           printedSwizzle(parts.swizzle, destination, !vertexShader);
}

// Declarations always print the usage index; pixel shaders name the usage only for
// texture registers. Result modifiers (_centroid, _pp, _sat) follow the usage.
std::string printedMnemonic(const AsmInstruction& inst, bool vertexShader) {
    const std::string& mnemonic = inst.mnemonic;
    if (inst.opcode != 31 || inst.registers.empty() || inst.registers[0].type == 10) {
        return mnemonic;  // samplers print their texture types as written
    }
    std::string usage;
    std::string modifiers;
    // What follows "dcl" starts with an underscore or is empty, so the first piece is empty and
    // adds nothing.
    std::stringstream parts(mnemonic.substr(3));
    std::string part;
    while (std::getline(parts, part, '_')) {
        const bool modifier = part == "centroid" || part == "pp" || part == "sat";
        (modifier ? modifiers : usage) += part.empty() ? "" : "_" + part;
    }
    // In a pixel shader "dcl_color v0" prints plain dcl, while "dcl_texcoord_pp t0" prints
    // dcl_texcoord0_pp. A usage that already ends in a digit is left alone.
    if (!vertexShader && inst.registers[0].type != 3) {
        usage.clear();
    } else if (!usage.empty() && !std::isdigit(static_cast<unsigned char>(usage.back()))) {
        usage += "0";
    }
    return "dcl" + usage + modifiers;
}

}  // namespace

// vertexShader holds for the whole text and decides whether "a" names a register. Lines that fail
// are dropped without a report, so a caller who needs them has to compare counts.
std::vector<AsmInstruction> parseD3D9Assembly(const std::string& text, bool vertexShader) {
    std::vector<AsmInstruction> instructions;
    std::stringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        AsmInstruction inst;
        if (parseLine(line, vertexShader, &inst) && inst.opcode != 0xFFFD) {
            instructions.push_back(inst);
        }
    }
    return instructions;
}

// Expects a record that parseLine accepted: the line then starts with the record's mnemonic once
// sign and predicate are gone, and its length can be cut off below. "mov r0.xyz, c4[2]" in a
// vertex shader gives "mov r0.xyz,c6".
std::string printedForm(const AsmInstruction& inst, bool vertexShader) {
    std::string line = lower(inst.line);
    std::string prefix;
    if (startsWith(line, "+")) {
        prefix = "+";
        line = trim(line.substr(1));
    }
    if (startsWith(line, "(")) {
        const std::string predicate = withoutBlanks(line.substr(1, line.find(')') - 1));
        // The predicate is put before the co-issue sign, though the source has the sign first:
        // "(p0) +mov".
        prefix = "(" + printedOperand(predicate, false, vertexShader) + ") " + prefix;
        line = trim(line.substr(line.find(')') + 1));
    }
    std::string form = prefix + printedMnemonic(inst, vertexShader);
    const std::vector<std::string> operands = splitOperands(line.substr(inst.mnemonic.size()));
    const bool defines = !inst.values.empty();
    // For def, defi and defb just the register is printed, as in normalisedLine; definedValues
    // reads the numbers, so 1 and 1.0 do not differ as text.
    for (size_t i = 0; i < operands.size() && (!defines || i == 0); ++i) {
        form += (i == 0 ? " " : ",") + printedOperand(operands[i], i == 0 && inst.hasDestination, vertexShader);
    }
    return form;
}

// Changes case, blanks and separators but no names or swizzles, since the line is already in the
// printer's spelling: "(p0) MOV r0, r1" gives "(p0) mov r0,r1".
std::string normalisedLine(const std::string& line) {
    std::string text = lower(trim(line));
    std::string prefix;
    if (startsWith(text, "(")) {
        // The 2 takes in the parenthesis and the blank after it, matching the ") " that
        // printedForm writes.
        prefix = text.substr(0, text.find(')') + 2);
        text = text.substr(prefix.size());
    }
    const size_t blank = text.find(' ');
    if (blank == std::string::npos) {
        return prefix + text;
    }
    const bool defines = startsWith(text, "def");
    const std::vector<std::string> operands = splitOperands(text.substr(blank));
    std::string form = prefix + text.substr(0, blank);
    for (size_t i = 0; i < operands.size() && (!defines || i == 0); ++i) {
        form += (i == 0 ? " " : ",") + operands[i];
    }
    return form;
}

// Skips the first operand, which is the register, and leaves out operands that are not numbers:
// "def c0, 1, 0.5, 0, 0" gives 1, 0.5, 0 and 0. Lines that do not start with def give an empty
// list.
std::vector<double> definedValues(const std::string& line) {
    std::vector<double> values;
    const std::string text = lower(trim(line));
    const size_t blank = text.find(' ');
    if (!startsWith(text, "def") || blank == std::string::npos) {
        return values;
    }
    const std::vector<std::string> operands = splitOperands(text.substr(blank));
    for (size_t i = 1; i < operands.size(); ++i) {
        double value = 0;
        if (parseValue(operands[i], &value)) {
            values.push_back(value);
        }
    }
    return values;
}

}  // namespace kqgtest
