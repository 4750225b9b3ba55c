// A compile record with MIR programs for the data-flow tables: instructions with
// registers in a few lines, flow graphs of every routine, a register class selected with
// empty tables. Teardown releases the partial-overwrite free list that the tables use.
//
//   IrProgram ir(info(), 1);
//   MIR_INST_EXC* def = emit(ir, EU_FMOV, gpr(0), {imm(1)});
//   MIR_INST_EXC* use = emit(ir, EU_FADD, gpr(4), {gpr(0), gpr(0)});
//   ir.finish();
//   buildFlow();
//   selectClass(SCM_CLASS_GENERAL);
//   ASSERT_EQ(scmMakeWebs_exc(info()), 0);
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "compiler/driver/compile_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/support/compiler_fixture.h"
#include "compiler/support/ir_builder.h"

namespace kqgtest {

// One operand of an emitted instruction.
struct MirOperand {
    uint32_t kind;
    uint32_t reg;
    bool noReplication = false;
};

// Registers of the tests: channel x of general registers 0 to 4 and 8, an if-conversion
// predicate.
namespace regs {
constexpr uint32_t r0 = scmRegNo(0, 0);
constexpr uint32_t r1 = scmRegNo(1, 0);
constexpr uint32_t r2 = scmRegNo(2, 0);
constexpr uint32_t r3 = scmRegNo(3, 0);
constexpr uint32_t r4 = scmRegNo(4, 0);
constexpr uint32_t r8 = scmRegNo(8, 0);
constexpr uint32_t p0 = SCM_PRED_IFCONV_BASE;
}  // namespace regs

// Compare kinds of branches and compares, and the LIR file of general registers.
namespace compares {
constexpr uint32_t kNever = 0, kEqual = 2, kLess = 4, kNotEqual = 5, kAlways = 7;
}  // namespace compares
constexpr uint32_t kLirGeneral = 16;

inline MirOperand gpr(uint32_t reg) { return {SCM_KIND_GENERAL, reg}; }
inline MirOperand pred(uint32_t reg) { return {SCM_KIND_PREDICATE, reg}; }
inline MirOperand imm(uint32_t value) { return {SCM_KIND_IMMEDIATE, value}; }
// A general register given by its hardware (LIR) number, as after allocation.
inline MirOperand lirReg(uint32_t number) { return {16, number}; }

class DataflowTablesTest : public CompilerTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Appends an instruction with the destination and sources (identity swizzles) to the
    // current block of the routine; `repeat` is the channel count less one.
    MIR_INST_EXC* emit(IrProgram& ir, uint32_t opcodeWord, MirOperand dst, std::initializer_list<MirOperand> srcs,
                       uint32_t repeat = 0, uint32_t routine = 0);
    // The instruction executes under the predicate register.
    static void predicate(MIR_INST_EXC* pInst, uint32_t reg, bool negate = false);
    // Blocks and flow graphs of every routine.
    void buildFlow();
    // The routine's MIR as printed, one line per instruction with the columns' spaces
    // squeezed to one.
    std::string printedMir(uint32_t routine = 0);
    // The opcode words of the routine's instructions in list order.
    std::vector<uint32_t> opcodes(uint32_t routine = 0);
    // Makes the class active with empty tables.
    void selectClass(uint32_t registerClass);
    // Finishes the program, builds its flow graphs and the class's webs; the tables must
    // hold together.
    void buildTables(IrProgram& ir, uint32_t registerClass = SCM_CLASS_GENERAL);

    // Hand-made tables of the active class: a definition appended to its bucket, a usage
    // at the tail of the definition's chain, a web of the definitions given.
    MIR_INST_EXC* looseInst(uint32_t opcodeWord);
    uint32_t addDefinition(uint32_t reg, MIR_INST_EXC* pInst, uint32_t attributes = 0, uint16_t key = 0);
    uint32_t addUsage(uint32_t def, MIR_INST_EXC* pInst, uint32_t source = 0);
    uint32_t addWeb(std::initializer_list<uint32_t> members);

    DEFINITIONS_LIST_EXC& defs() { return *program()->activeDefs; }
    USES_LIST_EXC& uses() { return *program()->activeUses; }
    WEBS_LIST_EXC& webs() { return *program()->activeWebs; }
    DEFINITION_EXC& def(uint32_t d) { return defs().definitions[d]; }
    // The definitions of the register made by the instruction (any when null).
    std::set<uint32_t> defsOf(uint32_t reg, const MIR_INST_EXC* pInst = nullptr);
    // The definitions on whose chain the instruction reads the register.
    std::set<uint32_t> readBy(const MIR_INST_EXC* pInst, uint32_t reg);
    uint32_t webOf(const MIR_INST_EXC* pInst, uint32_t reg);
};

// A case table's test name from its description: the words run together, each capitalised
// ("empty then" gives "EmptyThen").
template <typename Case>
std::string nameOfWhat(const ::testing::TestParamInfo<Case>& info) {
    std::string name;
    bool wordStart = true;
    for (const char c : std::string(info.param.what)) {
        const bool letterOrDigit = std::isalnum(static_cast<unsigned char>(c)) != 0;
        if (letterOrDigit) {
            name += wordStart ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        }
        wordStart = !letterOrDigit;
    }
    return name;
}

}  // namespace kqgtest
