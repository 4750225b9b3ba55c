/*
 * Turns a printed EU instruction line back into fields and checks them against the 64-bit word it
 * was printed from. The line is first cut by column into an EuLineText; the comparison then takes
 * the expected registers and flags from the test-side word reader, but the operation name and
 * operand format from the driver's opcode table. The whole-program check prints each word and
 * sends the text through the same comparison. No state is kept between lines. Operands after
 * source 0 are parsed but not compared.
 */
#include "compiler/support/eu_line_parser.h"

#include <cctype>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/driver/eu_printer.h"
#include "compiler/support/eu_word_reader.h"

namespace kqgtest {

namespace {

// Zero-based offsets into the line: the predicate has columns 3 to 12, the operation 13 to 37.
constexpr size_t kPredicateColumn = 3;
constexpr size_t kOperationColumn = 13;
constexpr size_t kOperandColumn = 38;

// Strips blanks only, not tabs. An all-blank text gives "", which the callers take as nothing
// printed there.
std::string trimmed(const std::string& s) {
    const size_t first = s.find_first_not_of(' ');
    if (first == std::string::npos) {
        return "";
    }
    return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

// Reads the prefixes in the order sign, bar, name, digits and ignores what follows the digits, so
// "-|R5|" gives negate, absolute, name "R" and number 5.
EuOperandText operandOf(const std::string& piece) {
    EuOperandText op;
    op.text = trimmed(piece);
    size_t i = 0;
    const std::string& t = op.text;
    if (i < t.size() && (t[i] == '-' || t[i] == '!')) {
        op.negate = true;
        ++i;
    }
    if (i < t.size() && t[i] == '|') {
        op.absolute = true;
        ++i;
    }
    // A '-' or '[' inside the name belongs to it, as in "CR-I"; a leading '-' was already taken as
    // the negation.
    while (i < t.size() && (std::isalpha(static_cast<unsigned char>(t[i])) || t[i] == '-' || t[i] == '[')) {
        op.name += t[i++];
    }
    size_t digits = 0;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) {
        op.number = op.number * 10 + static_cast<uint32_t>(t[i++] - '0');
        ++digits;
    }
    op.hasNumber = digits > 0;
    return op;
}

}  // namespace

bool parseEuLine(const std::string& line, EuLineText* pParsed) {
    *pParsed = EuLineText{};
    // The operation column must hold text, so a line of 13 characters or fewer has no operation to
    // read.
    if (line.size() <= kOperationColumn || line[0] != ' ' || line[kOperationColumn] == ' ') {
        return false;
    }
    pParsed->predicate = trimmed(line.substr(kPredicateColumn, kOperationColumn - kPredicateColumn));
    if (!pParsed->predicate.empty()) {
        const std::string& p = pParsed->predicate;
        pParsed->predicateNegated = p.rfind("(!P", 0) == 0;
        // The index of the first digit: "(P7)" has it at 2, "(!P3)" at 3. The size test below then
        // asks for at least one digit and the closing bracket.
        const size_t digits = pParsed->predicateNegated ? 3 : 2;
        if (p.size() < digits + 2 || p.back() != ')') {
            return false;
        }
        pParsed->predicateReg = static_cast<uint32_t>(std::stoul(p.substr(digits, p.size() - digits - 1)));
    }
    // The operation runs to its first blank; the pair and bundle marks may follow; the
    // operands start at column 38, or right after a longer operation.
    size_t at = line.find(' ', kOperationColumn);
    // A line without a blank from column 13 on comes here too; its operand list stays empty.
    if (at == std::string::npos || at > kOperandColumn) {
        // An operation longer than its column runs into the operands: they cannot be told apart.
        pParsed->operation = line.substr(kOperationColumn);
        pParsed->operandsRunOn = true;
        return true;
    }
    pParsed->operation = line.substr(kOperationColumn, at == std::string::npos ? at : at - kOperationColumn);
    // The marks are tried in this order because each one found moves the position on by two: "FMAD
    // + #" has " +" at column 17 and " #" at 19, leaving 21.
    for (const char* pMark : {" +", " #"}) {
        if (at != std::string::npos && line.compare(at, 2, pMark) == 0) {
            (pMark[1] == '#' ? pParsed->bundle : pParsed->pair) = true;
            at += 2;
        }
    }
    size_t operands = at == std::string::npos ? line.size() : at;
    if (operands < kOperandColumn) {
        // With only blanks left the search gives npos, which is not below 38, so a line without
        // operands passes.
        if (line.find_first_not_of(' ', operands) < kOperandColumn) {
            return false;
        }
        operands = kOperandColumn;
    }
    if (line.size() > operands) {
        pParsed->operandText = line.substr(operands);
        size_t start = 0;
        // The last piece has no comma after it: npos takes the rest of the text and ends the loop.
        for (size_t comma = 0; comma != std::string::npos; start = comma + 1) {
            comma = pParsed->operandText.find(',', start);
            const std::string piece = pParsed->operandText.substr(start, comma == std::string::npos ? comma : comma - start);
            if (!trimmed(piece).empty()) {
                pParsed->operands.push_back(operandOf(piece));
            }
        }
    }
    return true;
}

namespace {

// Opcodes whose source 0 prints in a form of its own: vertex inputs, loop compares, constant
// loads, and the samples, which print no modifier.
bool source0HasOwnForm(uint32_t opcode) {
    return (opcode >= 0x1100 && opcode <= 0x1107) || (opcode >= 0x1400 && opcode <= 0x1441) || opcode == 0x0894 ||
           opcode == 0x0c94 || (opcode >= 0x1000 && opcode <= 0x1003) || (opcode >= 0x0f00 && opcode <= 0x0fff);
}

}  // namespace

::testing::AssertionResult euLineMatchesWord(const std::string& line, uint64_t word) {
    EuLineText parsed;
    if (!parseEuLine(line, &parsed)) {
        return ::testing::AssertionFailure() << "no EU line: \"" << line << "\"";
    }
    const EuWord f = readEuWord(word);
    auto failure = [&](const char* what) {
        return ::testing::AssertionFailure() << what << " in \"" << line << "\" of 0x" << std::hex << word;
    };
    // An empty predicate column parses as register 0, so it matches a word whose predicate
    // register is 0, and the negate bit is not compared then.
    if (parsed.predicateReg != f.predReg || (f.predReg != 0 && parsed.predicateNegated != (f.predNegate != 0))) {
        return failure("predicate");
    }
    const uint32_t row = scmGetEUOpcodeRow_exc(f.opcode());
    if (row == EU_OPCODE_SENTINEL_ROW) {
        return parsed.operation == "Error" && parsed.operands.empty() ? ::testing::AssertionSuccess()
                                                                      : failure("unknown opcode");
    }
    const EU_DISASM_ENTRY& entry = euDisAsmEntry[row];
    // Only the start has to match, since suffixes, or the operands of a run-on line, may follow
    // the table's name.
    if (parsed.operation.rfind(entry.name, 0) != 0) {
        return failure("operation");
    }
    if (!parsed.operandsRunOn && (parsed.pair != (f.pair != 0) || parsed.bundle != (f.bundle != 0))) {
        return failure("pair or bundle mark");
    }
    if (parsed.operandsRunOn) {
        return ::testing::AssertionSuccess();
    }
    const uint32_t opcode = entry.opcodeWord & 0xFFFF;
    // The odd opcodes of this range keep an address register in the destination field, so neither
    // that field nor source 0 is compared by position.
    const bool sharedWrite = opcode >= 0x1121 && opcode <= 0x112b && (opcode & 1);
    size_t next = 0;
    if ((entry.format & EU_FMT_DST) && !sharedWrite) {
        if (f.dstFile == 0 && (parsed.operands.empty() || parsed.operands[0].name != "R" ||
                               parsed.operands[0].number != f.dstReg)) {
            return failure("destination");
        }
        // A destination takes the first operand place even when its file is not compared, so
        // source 0 is then looked for at index 1, otherwise at 0.
        ++next;
    }
    // A 32-bit immediate fills bits 0 to 31, where the source 0 fields lie, so those bits name no
    // register.
    const bool checkSource0 = (entry.format & EU_FMT_SRC0) && !(entry.format & EU_FMT_IMM32) && !sharedWrite &&
                              f.src0File == 0 && !source0HasOwnForm(opcode);
    if (checkSource0) {
        if (next >= parsed.operands.size()) {
            return failure("source 0 missing");
        }
        const EuOperandText& s0 = parsed.operands[next];
        // Modifier bit 0 is the negation and bit 1 the absolute value; modifier 3 needs both in
        // the text.
        if (s0.name != "R" || s0.number != f.src0Reg || s0.negate != ((f.src0Mod & 1) != 0) ||
            s0.absolute != ((f.src0Mod & 2) != 0)) {
            return failure("source 0");
        }
    }
    return ::testing::AssertionSuccess();
}

void expectEuCodeReadsBack(SCM_SHADER_INFO_EXC* pInfo, const std::vector<uint64_t>& words,
                           const std::set<uint32_t>& rowless) {
    for (uint32_t address = 0; address < words.size(); ++address) {
        const uint32_t opcode = readEuWord(words[address]).opcode();
        // A listed opcode is excused from having a row only; its line must still read back, as
        // "Error" if the table has none.
        if (rowless.count(opcode) == 0) {
            EXPECT_NE(scmGetEUOpcodeRow_exc(opcode), EU_OPCODE_SENTINEL_ROW) << "address " << address;
        }
        char text[SCM_EU_TEXT_MAX];
        scmPrintEUinst_exc(pInfo, words[address], text, sizeof text, address, pInfo->shaderVersion);
        EXPECT_TRUE(euLineMatchesWord(text, words[address])) << "address " << address << ": " << text;
    }
}

}  // namespace kqgtest
