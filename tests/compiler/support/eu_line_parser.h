// A parser of the disassembler's EU lines, written for the tests from the line's column
// layout: the predicate from column 3, the operation from column 13, the operands from
// column 38, separated by commas. Registers read back as a file name and a number with
// their modifiers, so that a printed line can be compared with the word's fields.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

struct SCM_SHADER_INFO_EXC;

namespace kqgtest {

struct EuOperandText {
    std::string text;  // as printed, blanks trimmed
    bool negate = false;
    bool absolute = false;
    std::string name;  // letters before the number: "R", "P", "CR-I", "V", ...
    bool hasNumber = false;
    uint32_t number = 0;
};

struct EuLineText {
    std::string predicate;  // the predicate column, trimmed: "", "(P7)", "(!P3)"
    bool predicateNegated = false;
    uint32_t predicateReg = 0;  // 0: none
    std::string operation;      // the operation with its suffixes, " +" and " #" left out
    bool pair = false;
    bool bundle = false;
    std::vector<EuOperandText> operands;
    std::string operandText;  // everything from column 38
    bool operandsRunOn = false;  // the operation ran past column 38 into the operands
};

// False when the line does not have the layout (too short, blanks where text must be).
bool parseEuLine(const std::string& line, EuLineText* pParsed);

// The printed line of a word re-read agrees with the word's fields as the test-side reader
// gives them: the predicate, the operation (found in the opcode table, or "Error" with no
// operands), the pair and bundle marks, and the destination and source 0 of the general
// register file.
::testing::AssertionResult euLineMatchesWord(const std::string& line, uint64_t word);

// The printer round trip of a whole program: every word's opcode has a row, but for the
// opcodes of `rowless` (which a program may hold without one), and every word's printed
// line reads back to the word.
void expectEuCodeReadsBack(SCM_SHADER_INFO_EXC* pInfo, const std::vector<uint64_t>& words,
                           const std::set<uint32_t>& rowless = {});

}  // namespace kqgtest
