// D3D9 shader assembly as the corpus texts give it, read on the test side: the lines
// that parse as instructions, with their opcodes and registers in the D3D9 token
// numbering, and a normal form of a line's text for comparing it with printed HIR.
// Nothing here uses the compiler.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kqgtest {

struct AsmOperand {
    std::string text;     // as written, without blanks
    uint32_t type = 0;    // D3D9 register type
    uint32_t number = 0;  // predicate registers carry 0x1000
    uint32_t mask = 0xF;  // destination write mask
    bool relative = false;
};

struct AsmInstruction {
    std::string line;
    std::string mnemonic;  // lower case, suffixes included
    uint32_t opcode = 0;   // D3D9 opcode
    bool coissued = false;
    bool hasDestination = false;
    std::vector<AsmOperand> registers;  // the destination first, when there is one
    std::vector<double> values;         // the values of def, defi and defb
};

// The instructions of a shader's text; "phase" lines are left out, as are lines that do
// not parse as an instruction (the version line, comments, the end).
std::vector<AsmInstruction> parseD3D9Assembly(const std::string& text, bool vertexShader);

// A line of assembly in the form the printer gives it, as far as the known syntax
// differences go (each is named where it is applied); tokens separated by single blanks.
std::string printedForm(const AsmInstruction& inst, bool vertexShader);
// A printed HIR line split the same way, for comparison with printedForm.
std::string normalisedLine(const std::string& line);

// The values a def, defi or defb line gives, parsed from printed HIR text.
std::vector<double> definedValues(const std::string& line);

}  // namespace kqgtest
