// The integer operand patches and the integer and bit instructions, against the MIR the
// lowering of small D3D10 programs writes out as text; the patches' marks on the HIR.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "compiler/driver/decode_tables.h"

#include "compiler/ir/compiler_status.h"
#include "compiler/ir/hir_records.h"
#include "compiler/lowering/integer_arithmetic.h"
#include "compiler/lowering/derived_instructions.h"
#include "compiler/lowering/integer_operand_patches.h"
#include "compiler/support/ir_builder.h"
#include "compiler/support/lowering_fixture.h"
#include "compiler/support/shader_versions.h"
#include "compiler/support/token_builder.h"

// This file's own names, kept apart from the other sources of its unity batch.
namespace integer_arithmetic_test {

namespace {

using kqgtest::dx10Dst;
using kqgtest::dx10Immediate;
using kqgtest::dx10Operand;
using kqgtest::dx10Src;
using kqgtest::Lines;
using kqgtest::ProgramCase;
using kqgtest::Words;

// D3D10 operand types.
using kqgtest::d3d10::kTemp;
using kqgtest::d3d10::kImm;
using kqgtest::d3d10::kCb;
using kqgtest::d3d10::kNull;
using kqgtest::d3d10::kX;
using kqgtest::d3d10::kY;

// Token opcodes.
enum : uint32_t {
    // These numbers go into the token stream that program() builds. The patch tests at the end
    // index decode_EXC with a different numbering: iadd is 30 here but 158 there, imax 36 but 164,
    // ishl 41 but 169, umin 84 but 212. A value from one set must not be used in the other.
    kAnd = 1, kIadd = 30, kImad = 35, kImax = 36, kImin = 37, kImul = 38, kIneg = 40, kIshl = 41, kIshr = 42,
    kMovc = 55, kNot = 59, kOr = 60, kUmad = 82, kUmax = 83, kUmin = 84, kUmul = 81, kUshr = 85, kXor = 87,
    kF32to16 = 130, kF16to32 = 131, kUaddc = 132, kUsubb = 133, kCountBits = 134, kFirstBitHi = 135,
    kFirstBitLo = 136, kFirstBitShi = 137, kUbfe = 138, kIbfe = 139, kBfi = 140, kBfrev = 141, kSwapc = 142,
};

// An immediate has no index, so the last argument of dx10Operand is 0 and the four values follow
// the operand token directly, one per channel. The rows use it where channels must differ, as in
// l(0, 0, 5, 0).
Words imm4(uint32_t x, uint32_t y, uint32_t z, uint32_t w) { return {dx10Operand(kImm, 2, 0, 0, 0), x, y, z, w}; }
// A null operand is one token with nothing after it. It still has to be passed, because it takes
// the place of a destination: umul and imul expect the high word's destination first and the low
// word's second.
Words null() { return {dx10Operand(kNull, 0, 0, 0, 0)}; }
// A source with a modifier (1 negate, 2 absolute, 3 both) in an extended operand token.
Words modified(uint32_t type, uint32_t n, uint32_t swizzle, uint32_t modifier) {
    // The extended token stands between the operand token and the register index n. Its low bits
    // hold 1, which says that it carries a modifier, and the modifier itself starts at bit 6:
    // negate gives 0x41, absolute 0x81, both 0xC1. The operand token must have kDx10Extended set,
    // or the extra word would be read as the index.
    return {dx10Operand(type, 2, 1, swizzle, 1) | kqgtest::kDx10Extended, 1 | modifier << 6, n};
}
// -cb0[3] read with the swizzle.
Words negatedCb(uint32_t swizzle) {
    // The same extended token as modified() builds for a negate, 0x41, but a constant buffer
    // operand has two indices. The last argument is therefore 2, and the words 0 and 3 after it
    // name the buffer and the element.
    return {dx10Operand(kCb, 2, 1, swizzle, 2) | kqgtest::kDx10Extended, 1 | 1 << 6, 0, 3};
}

// Builds a new program around the one instruction under test. Operands are appended in the order
// given, so callers list the destinations first and then the sources, as the token format wants.
// As no program is shared, the expected temporaries start again at R16396 in each case that needs
// them.
Words program(uint32_t opcode, std::initializer_list<Words> operands) {
    kqgtest::Dx10Program p(0, 0x40);
    p.add(opcode, operands);
    return p.tokens();
}

// Adds nothing to its base. It gives the two instantiations below, Patches and Rows, a suite of
// their own to attach to, so both run the same test body and a new case needs only a new table
// entry.
class IntegerLoweringTest : public kqgtest::GoldenLoweringTest {};

TEST_P(IntegerLoweringTest, LowersAsGiven) { expectGolden(); }

// The operand patches: modifiers computed into temporaries, small immediates kept.
INSTANTIATE_TEST_SUITE_P(
    Patches, IntegerLoweringTest,
    ::testing::Values(
        // iadd r0.xy, r1.xy, -r2.xy: 0 - r2 on all four channels first, then the add of it.
        ProgramCase{"NegatedSourceIsSubtractedFromZeroFirst",
                    program(kIadd, {dx10Dst(kTemp, 0, 0x3), dx10Src(kTemp, 1), modified(kTemp, 2, 0xE4, 1)}),
                    {"ISUB_Sign R16396(0), 0x00000000, R8(0)", "ISUB_Sign R16397(0), 0x00000000, R9(0)",
                     "ISUB_Sign R16398(0), 0x00000000, R10(0)", "ISUB_Sign R16399(0), 0x00000000, R11(0)",
                     "IADD_Sign R0(0), R4(0), R16396(0)", "IADD_Sign R1(0), R5(0), R16397(0)"}},
        // iadd r0.x, l(5), r1.x: the immediate moves into source 1 and stays there.
        ProgramCase{"SmallImmediateOfSourceZeroIsExchanged",
                    program(kIadd, {dx10Dst(kTemp, 0, 0x1), dx10Immediate(5), dx10Src(kTemp, 1)}), {"IADDI_Sign R0(0), R4(0), 0x00000005"}},
        // ishl r0.x, r1.x, l(33): the count is taken modulo 32.
        ProgramCase{"ShiftCountIsMasked",
                    program(kIshl, {dx10Dst(kTemp, 0, 0x1), dx10Src(kTemp, 1), dx10Immediate(33)}), {"SHLI R0(0), R4(0), 0x00000001"}},
        // iadd r0.x, r1.x, -cb0[3].y: the element moved whole, then negated.
        ProgramCase{"NegatedConstantBufferSourceIsMovedFirst",
                    program(kIadd, {dx10Dst(kTemp, 0, 0x1), dx10Src(kTemp, 1), negatedCb(kY)}), {"FMOV R16396(0), c3[0]",
                        "FMOV R16397(0), c3[1]", "FMOV R16398(0), c3[2]", "FMOV R16399(0), c3[3]",
                        "ISUB_Sign R16400(0), 0x00000000, R16397(0)", "ISUB_Sign R16401(0), 0x00000000, R16397(0)",
                        "ISUB_Sign R16402(0), 0x00000000, R16397(0)", "ISUB_Sign R16403(0), 0x00000000, R16397(0)",
                        "IADD_Sign R0(0), R4(0), R16400(0)"}},
        // imax r0.x, r1.x, |r2.x|: per channel, the sign into the select predicate, then
        // 0 - r2 where negative and r2 elsewhere.
        ProgramCase{"AbsoluteSourceIsComputedPerChannel",
                    program(kImax, {dx10Dst(kTemp, 0, 0x1), dx10Src(kTemp, 1), modified(kTemp, 2, kX, 2)}),
                    {"ICMP_LT_Sign P3076(0), R8(0), 0x00000000", "(P3076) ISUB_Sign R16396(0), 0x00000000, R8(0)",
                     "(!P3076) FMOV R16396(0), R8(0)", "ICMP_LT_Sign P3077(0), R8(0), 0x00000000",
                     "(P3077) ISUB_Sign R16397(0), 0x00000000, R8(0)", "(!P3077) FMOV R16397(0), R8(0)",
                     "ICMP_LT_Sign P3078(0), R8(0), 0x00000000", "(P3078) ISUB_Sign R16398(0), 0x00000000, R8(0)",
                     "(!P3078) FMOV R16398(0), R8(0)", "ICMP_LT_Sign P3079(0), R8(0), 0x00000000",
                     "(P3079) ISUB_Sign R16399(0), 0x00000000, R8(0)", "(!P3079) FMOV R16399(0), R8(0)",
                     "IMAX_Sign R0(0), R4(0), R16396(0)"}},
        ProgramCase{"NegatedAbsoluteSourceIsNegatedAfterwards",
                    program(kImax, {dx10Dst(kTemp, 0, 0x1), dx10Src(kTemp, 1), modified(kTemp, 2, kX, 3)}),
                    {"ICMP_LT_Sign P3076(0), R8(0), 0x00000000", "(P3076) ISUB_Sign R16396(0), 0x00000000, R8(0)",
                     "(!P3076) FMOV R16396(0), R8(0)", "ICMP_LT_Sign P3077(0), R8(0), 0x00000000",
                     "(P3077) ISUB_Sign R16397(0), 0x00000000, R8(0)", "(!P3077) FMOV R16397(0), R8(0)",
                     "ICMP_LT_Sign P3078(0), R8(0), 0x00000000", "(P3078) ISUB_Sign R16398(0), 0x00000000, R8(0)",
                     "(!P3078) FMOV R16398(0), R8(0)", "ICMP_LT_Sign P3079(0), R8(0), 0x00000000",
                     "(P3079) ISUB_Sign R16399(0), 0x00000000, R8(0)", "(!P3079) FMOV R16399(0), R8(0)",
                     "ISUB_Sign R16396(0), 0x00000000, R16396(0)", "ISUB_Sign R16397(0), 0x00000000, R16397(0)",
                     "ISUB_Sign R16398(0), 0x00000000, R16398(0)", "ISUB_Sign R16399(0), 0x00000000, R16399(0)",
                     "IMAX_Sign R0(0), R4(0), R16396(0)"}}),
    kqgtest::caseName);

// Some results need a second look. NOT has no line of its own here: NOR of a value with itself
// gives its complement. The _Sign suffix separates imin from umax, and ishr from ushr. In the
// IMUL32.2 pair the first register is the low word, so umad adds R16396. When the high destination
// is null, the product is written out for all four channels, each high word goes to VOID0, and
// only the masked channel moves its low word. In the swapc case r0 is also a source, and the
// second choice still reads R0; writing r0 earlier would hand r1 the wrong value.
INSTANTIATE_TEST_SUITE_P(
    Rows, IntegerLoweringTest,
    ::testing::Values(
        ProgramCase{"And", program(kAnd, {dx10Dst(kTemp, 0, 0x1), dx10Src(kTemp, 1), dx10Src(kTemp, 2)}), {"AND R0(0), R4(0), R8(0)"}},
        ProgramCase{"Or", program(kOr, {dx10Dst(kTemp, 0, 0x1), dx10Src(kTemp, 1), dx10Src(kTemp, 2)}), {"OR R0(0), R4(0), R8(0)"}},
        ProgramCase{"Xor", program(kXor, {dx10Dst(kTemp, 0, 0x1), dx10Src(kTemp, 1), dx10Src(kTemp, 2)}), {"XOR R0(0), R4(0), R8(0)"}},
        ProgramCase{"Not", program(kNot, {dx10Dst(kTemp, 0, 0x1), dx10Src(kTemp, 1)}), {"NOR R0(0), R4(0), R4(0)"}},
        ProgramCase{"Ishr", program(kIshr, {dx10Dst(kTemp, 0, 0x1), dx10Src(kTemp, 1), dx10Src(kTemp, 2)}), {"SHR_Sign R0(0), R4(0), R8(0)"}},
        ProgramCase{"Ushr", program(kUshr, {dx10Dst(kTemp, 0, 0x1), dx10Src(kTemp, 1), dx10Immediate(4)}), {"SHRI R0(0), R4(0), 0x00000004"}},
        ProgramCase{"Imin", program(kImin, {dx10Dst(kTemp, 0, 0x1), dx10Src(kTemp, 1), dx10Src(kTemp, 2)}), {"IMIN_Sign R0(0), R4(0), R8(0)"}},
        ProgramCase{"Umax", program(kUmax, {dx10Dst(kTemp, 0, 0x1), dx10Src(kTemp, 1), dx10Src(kTemp, 2)}), {"IMAX R0(0), R4(0), R8(0)"}},
        ProgramCase{"Ineg", program(kIneg, {dx10Dst(kTemp, 0, 0x1), dx10Src(kTemp, 1)}), {"ISUB_Sign R0(0), 0x00000000, R4(0)"}},
        ProgramCase{"CountBits", program(kCountBits, {dx10Dst(kTemp, 0, 0x1), dx10Src(kTemp, 1)}), {"CBS R0(0), R4(0)"}},
        ProgramCase{"Bfrev", program(kBfrev, {dx10Dst(kTemp, 0, 0x1), dx10Src(kTemp, 1)}), {"BFREV R0(0), R4(0)"}},
        ProgramCase{"F16to32", program(kF16to32, {dx10Dst(kTemp, 0, 0x1), dx10Src(kTemp, 1)}), {"FPTF R0(0), R4(0), 0x00000000"}},
        ProgramCase{"F32to16", program(kF32to16, {dx10Dst(kTemp, 0, 0x1), dx10Src(kTemp, 1)}), {"FFTP_Sign R0(0), R4(0), 0x00004000"}},
        ProgramCase{"FirstBitLo", program(kFirstBitLo, {dx10Dst(kTemp, 0, 0x1), dx10Src(kTemp, 1)}), {"FFB R0(0), R4(0), 0x00000000"}},
        ProgramCase{"FirstBitHi", program(kFirstBitHi, {dx10Dst(kTemp, 0, 0x1), dx10Src(kTemp, 1)}), {"FFB R0(0), R4(0), 0x00000001"}},
        ProgramCase{"FirstBitShi", program(kFirstBitShi, {dx10Dst(kTemp, 0, 0x1), dx10Src(kTemp, 1)}), {"FFB_Sign R0(0), R4(0), 0x00000001"}},
        // iadd r0, r1, l(0, 0, 5, 0): x, y and w are moves of r1; only z adds.
        ProgramCase{"IaddOfZeroLanesMoves",
                    program(kIadd, {dx10Dst(kTemp, 0), dx10Src(kTemp, 1), imm4(0, 0, 5, 0)}), {"MOV R0(0), R4(0)",
                        "MOV R1(0), R5(0)", "MOV R3(0), R7(0)", "IADDI_Sign R2(0), R6(0), 0x00000005"}},
        ProgramCase{"IaddOfZeroOnlyMoves",
                    program(kIadd, {dx10Dst(kTemp, 0, 0x3), dx10Src(kTemp, 1), imm4(0, 0, 0, 0)}), {"MOV R0(0), R4(0)",
                        "MOV R1(0), R5(0)"}},
        // umul null, r1.x, r2.x, l(c): a shift, a move or a zero for c = 8, 1, 0; IMUL32 for 6.
        ProgramCase{"UmulByEightShifts",
                    program(kUmul, {null(), dx10Dst(kTemp, 1, 0x1), dx10Src(kTemp, 2, kX), dx10Immediate(8)}),
                    {"SHLI R4(0), R8(0), 0x00000003"}},
        ProgramCase{"UmulByOneMoves",
                    program(kUmul, {null(), dx10Dst(kTemp, 1, 0x1), dx10Src(kTemp, 2, kX), dx10Immediate(1)}),
                    {"MOV R4(0), R8(0)"}},
        ProgramCase{"UmulByZeroIsZero",
                    program(kUmul, {null(), dx10Dst(kTemp, 1, 0x1), dx10Src(kTemp, 2, kX), dx10Immediate(0)}),
                    {"MOVIMM R4(0), 0x00000000"}},
        ProgramCase{"UmulBySixMultiplies",
                    program(kUmul, {null(), dx10Dst(kTemp, 1, 0x1), dx10Src(kTemp, 2, kX), dx10Immediate(6)}),
                    {"IMUL32.2 R16396-16397, R8(0), 0x00000006", "FMOV VOID0(0), R16397(0)", "FMOV R4(0), R16396(0)",
                     "IMUL32.2 R16396-16397, R8(0), 0x00000006", "FMOV VOID0(0), R16397(0)",
                     "IMUL32.2 R16396-16397, R8(0), 0x00000006", "FMOV VOID0(0), R16397(0)",
                     "IMUL32.2 R16396-16397, R8(0), 0x00000006", "FMOV VOID0(0), R16397(0)"}},
        ProgramCase{"ImulNeverTakesAShortcut",
                    program(kImul, {null(), dx10Dst(kTemp, 1, 0x1), dx10Src(kTemp, 2, kX), dx10Immediate(1)}),
                    {"IMUL32.2_Sign R16396-16397, R8(0), 0x00000001", "FMOV VOID0(0), R16397(0)",
                     "FMOV R4(0), R16396(0)", "IMUL32.2_Sign R16396-16397, R8(0), 0x00000001",
                     "FMOV VOID0(0), R16397(0)", "IMUL32.2_Sign R16396-16397, R8(0), 0x00000001",
                     "FMOV VOID0(0), R16397(0)", "IMUL32.2_Sign R16396-16397, R8(0), 0x00000001",
                     "FMOV VOID0(0), R16397(0)"}},
        // imul r0.y, r1.y, r2.x, r3.x: the high word t.y into r0.y, the low word t.x into r1.y.
        ProgramCase{"ImulWritesHighAndLowWords",
                    program(kImul, {dx10Dst(kTemp, 0, 0x2), dx10Dst(kTemp, 1, 0x2), dx10Src(kTemp, 2, kX),
                                    dx10Src(kTemp, 3, kX)}),
                    {"IMUL32.2_Sign R16396-16397, R8(0), R12(0)", "FMOV R1(0), R16397(0)", "FMOV R5(0), R16396(0)"}},
        ProgramCase{"UmadAddsTheLowWord",
                    program(kUmad, {dx10Dst(kTemp, 0, 0x1), dx10Src(kTemp, 1), dx10Src(kTemp, 2), dx10Src(kTemp, 3)}),
                    {"IMUL32.2 R16396-16397, R4(0), R8(0)", "IADD R0(0), R16396(0), R12(0)"}},
        // uaddc r0.x, r1.x, r2.x, r3.x: the add sets the flags; the carry flag moves into r1.x.
        ProgramCase{"UaddcMovesTheCarry",
                    program(kUaddc, {dx10Dst(kTemp, 0, 0x1), dx10Dst(kTemp, 1, 0x1), dx10Src(kTemp, 2),
                                     dx10Src(kTemp, 3)}),
                    {"IADD_Svc R16396(0), R8(0), R12(0)", "MOV R4(0), (P15)SvccC_", "FMOV R0(0), R16396(0)"}},
        ProgramCase{"UsubbMovesTheBorrow",
                    program(kUsubb, {dx10Dst(kTemp, 0, 0x1), dx10Dst(kTemp, 1, 0x1), dx10Src(kTemp, 2),
                                     dx10Src(kTemp, 3)}),
                    {"ISUB_Svc R16396(0), R8(0), R12(0)", "MOV R4(0), (P15)SvccC_", "FMOV R0(0), R16396(0)"}},
        ProgramCase{"UbfeSetsTheSpecialRegister",
                    program(kUbfe, {dx10Dst(kTemp, 0, 0x1), dx10Src(kTemp, 1), dx10Src(kTemp, 2), dx10Src(kTemp, 3)}),
                    {"SETSR + # BFR0(0), R4(0), R8(0)", "BFE R0(0), R12(0)"}},
        ProgramCase{"IbfeIsSigned",
                    program(kIbfe, {dx10Dst(kTemp, 0, 0x1), dx10Src(kTemp, 1), dx10Src(kTemp, 2), dx10Src(kTemp, 3)}),
                    {"SETSR + # BFR0(0), R4(0), R8(0)", "BFE_Sign R0(0), R12(0)"}},
        ProgramCase{"BfiInsertsIntoTheBase",
                    program(kBfi, {dx10Dst(kTemp, 0, 0x1), dx10Src(kTemp, 1), dx10Src(kTemp, 2), dx10Src(kTemp, 3),
                                   dx10Src(kTemp, 4)}),
                    {"SETSR + # BFR0(0), R4(0), R8(0)", "BFI R0(0), R12(0), R16(0)"}},
        // movc with l(1, 0, 1, 0): plain moves alternating between sources 1 and 2.
        ProgramCase{"MovcOfAnImmediateConditionMoves",
                    program(kMovc, {dx10Dst(kTemp, 0), imm4(1, 0, 1, 0), dx10Src(kTemp, 1), dx10Src(kTemp, 2)}),
                    {"FMOV R0(0), R4(0)", "FMOV R1(0), R9(0)", "FMOV R2(0), R6(0)", "FMOV R3(0), R11(0)"}},
        // The value moves under the select predicate and its complement: a SEL would flush
        // integers that look like denormals.
        ProgramCase{"MovcComparesAndMovesUnderTheSelectPredicate",
                    program(kMovc, {dx10Dst(kTemp, 0, 0x3), dx10Src(kTemp, 1), dx10Src(kTemp, 2), dx10Src(kTemp, 3)}),
                    {"ICMP_NE P3076(0), R4(0), 0x00000000", "(P3076) FMOV R0(0), R8(0)", "(!P3076) FMOV R0(0), R12(0)",
                     "ICMP_NE P3077(0), R5(0), 0x00000000", "(P3077) FMOV R1(0), R9(0)",
                     "(!P3077) FMOV R1(0), R13(0)"}},
        ProgramCase{"MovcOfEqualImmediatesMoves",
                    program(kMovc, {dx10Dst(kTemp, 0, 0x1), dx10Src(kTemp, 1), dx10Immediate(7), dx10Immediate(7)}),
                    {"FMOV R0(0), 0x00000007"}},
        // swapc r0, r1, r2, r0, r3: r0 is written from the temporary after both choices.
        ProgramCase{"SwapcWritesDestinationZeroLast",
                    program(kSwapc, {dx10Dst(kTemp, 0, 0x1), dx10Dst(kTemp, 1, 0x1), dx10Src(kTemp, 2),
                                     dx10Src(kTemp, 0), dx10Src(kTemp, 3)}),
                    {"ICMP_NE P3076(0), R8(0), 0x00000000", "(P3076) FMOV R16396(0), R12(0)",
                     "(!P3076) FMOV R16396(0), R0(0)", "ICMP_NE P3076(0), R8(0), 0x00000000",
                     "(P3076) FMOV R4(0), R0(0)", "(!P3076) FMOV R4(0), R12(0)", "FMOV R0(0), R16396(0)"}}),
    kqgtest::caseName);

// ---- the patches' marks on the HIR ----------------------------------------------------------

class IntegerPatchTest : public kqgtest::WorkerTest {
protected:
    // GoogleTest runs this before each test of the fixture, so a test starts with a record of its
    // own. Within one test the record is shared: the table loop below puts all its instructions
    // through the same one. The base fixture is set up before the record is.
    void SetUp() override {
        WorkerTest::SetUp();
        setUpRecord(kqgtest::PS40);
    }

    // An instruction writing r0 with the mask whose source k is the immediate l(v...).
    INSTR_DESCRIPTOR* withImmediate(uint32_t opcode, uint32_t mask, uint32_t k, std::initializer_list<uint32_t> v) {
        // Only the type and the values of source k are replaced. The other source stays the
        // register that instruction() gave it, which the tests rely on when they look for it after
        // an exchange.
        INSTR_DESCRIPTOR* pInst = instruction(opcode, mask, 2);
        pInst->src[k].regType = SCM_HIR_IMMEDIATE;
        // Counts channels, so the values land in x, y, z, w order. A list shorter than four would
        // leave the remaining channels as they were; the callers here pass all four.
        uint32_t c = 0;
        for (uint32_t value : v) {
            pInst->src[k].srcValue[c++] = value;
        }
        return pInst;
    }
};

// Runs the patch that the opcode's own decode_EXC row names, so the row's choice of patch is
// tested along with the patch. An immediate is kept if it fits 16 bits in the opcode's signedness
// and is the same in all channels of the write mask. Channels outside the mask do not count:
// {0xFFFF8000, 0, 0, 0} is kept under mask 0x1, while {7, 9, 0, 0} under mask 0x3 is not.
TEST_F(IntegerPatchTest, SmallImmediatesAreKeptWhereTheyFitAndAgree) {
    struct Case {
        const char* name;
        uint32_t opcode;
        uint32_t mask;
        uint32_t source;  // the immediate's source
        // The list only points at its values. They live as long as the cases array because the
        // array is initialized in place with braces; a copy of a Case shares them and does not
        // prolong their life.
        std::initializer_list<uint32_t> values;
        // The value 2 works as "nowhere" because the check loop stops at source 1 and so never
        // matches it.
        uint32_t keptIn;  // 2: nowhere
        // The value after the patch, which can differ from the one put in: the shift count 33
        // becomes 1. It is read only when keptIn is 1.
        uint32_t keptValue;
    };
    // The signed range ends at 32767, so 70000 is refused, and 0xFFFF8000 is -32768, the lowest
    // value that fits. For umin the range is 0 to 0xFFFF, so 0xFFFFFFFF is refused there although
    // as a signed -1 it would fit. The shift keeps 33 modulo 32, which is 1. An add gives the same
    // result with its sources exchanged, but a shift does not, so an immediate in source 0 of ishl
    // has to stay where it is.
    const Case cases[] = {
        {"iadd l(5) in source 0 is exchanged", 158, 0x1, 0, {5, 5, 5, 5}, 1, 5},
        {"iadd -32768 fits", 158, 0x1, 1, {0xFFFF8000, 0, 0, 0}, 1, 0xFFFF8000},
        {"imax 70000 does not fit", 164, 0x1, 1, {70000, 70000, 70000, 70000}, 2, 0},
        {"umin lanes differ", 212, 0x3, 1, {7, 9, 0, 0}, 2, 0},
        {"umin 0xFFFF fits unsigned", 212, 0x3, 1, {0xFFFF, 0xFFFF, 0, 0}, 1, 0xFFFF},
        {"umin -1 does not fit unsigned", 212, 0x1, 1, {0xFFFFFFFF, 0, 0, 0}, 2, 0},
        {"ishl by 33 keeps 1", 169, 0x1, 1, {33, 0, 0, 0}, 1, 1},
        {"ishl's source 0 is never exchanged", 169, 0x1, 0, {3, 0, 0, 0}, 2, 0},
    };
    for (const Case& c : cases) {
        INSTR_DESCRIPTOR* pInst = withImmediate(c.opcode, c.mask, c.source, c.values);
        const uint32_t other = c.source == 0 ? 1 : 0;
        // Taken before the patch runs, because an exchange moves this register to the other source
        // and the old place then holds the immediate.
        const uint32_t otherReg = pInst->src[other].regNum;
        // The patch returns 1 whether or not it keeps the immediate, so the return value says
        // nothing about the outcome and the flags must be checked below. A failure here ends the
        // whole test, and the later cases do not run.
        ASSERT_EQ(emit([&](SCM_COMPILERINFO_EXC* ctx, MIR_INST_EXC** m) {
                      return decode_EXC[c.opcode].pfnPatch(ctx, pInst, m);
                  }),
                  1)
            << c.name;
        for (uint32_t k = 0; k < 2; ++k) {
            // Both sources are checked, so a mark left on the wrong one fails too. The masked flag
            // is compared with 1, which holds only while SCM_IMM_KEEP is the lowest bit.
            EXPECT_EQ(pInst->src[k].immFlags & SCM_IMM_KEEP, k == c.keptIn ? 1u : 0u) << c.name << ", source " << k;
        }
        // A kept immediate ends up in source 1 wherever it began, and the register in source 0.
        // For the iadd with l(5) in source 0 this proves the exchange; for the cases that start in
        // source 1 it proves that nothing moved.
        if (c.keptIn == 1) {
            EXPECT_EQ(pInst->src[1].regType, SCM_HIR_IMMEDIATE) << c.name;
            EXPECT_EQ(pInst->src[1].srcValue[0], c.keptValue) << c.name;
            // The y channel must select x as well, since the kept value is looked up in
            // srcValue[0]. This matters under mask 0x3, where y is written too.
            EXPECT_EQ(pInst->src[1].swizzle[1], 0u) << c.name;
            EXPECT_EQ(pInst->src[0].regNum, otherReg) << c.name;
        }
    }
}

TEST_F(IntegerPatchTest, CanConvToInt16Bounds) {
    struct Case {
        uint32_t value;
        uint32_t signedForm;
        int fits;
    };
    // The values sit on both sides of each limit: 32767 and 32768, -32768 (0xFFFF8000) and -32769
    // (0xFFFF7FFF) in the signed form, 0xFFFF and 0x10000 in the unsigned one. 0xFFFFFFFF in the
    // unsigned form shows that it is not taken as -1.
    const Case cases[] = {{32767, 1, 1}, {32768, 1, 0},       {0xFFFF8000, 1, 1}, {0xFFFF7FFF, 1, 0},
                          {0xFFFF, 0, 1}, {0x10000, 0, 0},    {0xFFFFFFFF, 0, 0}, {0, 0, 1}};
    for (const Case& c : cases) {
        // The result must be exactly 1 or 0, not just nonzero. A failure prints the value in
        // decimal, so 0xFFFF8000 appears as 4294934528.
        EXPECT_EQ(scmCanConvToInt16_exc(c.value, c.signedForm), c.fits) << c.value << " signed " << c.signedForm;
    }
}

// The exchange patch no row calls: a constant source 0 trades places with source 1,
// whose modifier it negates; a complement stays, a divide by w fails.
TEST_F(IntegerPatchTest, NegateAndExchange) {
    // One instruction goes through all three runs, so each step starts from what the step before
    // it left behind. The modifier numbers are those of the HIR and not the token ones that
    // modified() takes: 1 is negate in both, but here 6 is the complement and 10 the divide by w.
    INSTR_DESCRIPTOR* pInst = instruction(2, 0x1, 2);
    pInst->src[0].regType = SCM_HIR_FLOAT_CONST;
    auto run = [&] {
        // pInst is captured by reference and the patch is called directly, not through decode_EXC,
        // so each call of run() sees the edits made since the last one.
        return emit([&](SCM_COMPILERINFO_EXC* ctx, MIR_INST_EXC** m) { return scmNegExPatchDS0S1_exc(ctx, pInst, m); });
    };
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(pInst->src[0].regType, SCM_HIR_TEMP);
    EXPECT_EQ(pInst->src[0].regNum, 2u);
    // The register came in without a modifier, and negating that gives 1, a plain negate. It
    // travels with the register into source 0.
    EXPECT_EQ(pInst->src[0].srcModifier, 1u);
    EXPECT_EQ(pInst->src[1].regType, SCM_HIR_FLOAT_CONST);
    // Puts the constant back into source 0, the condition for an exchange. Without this the next
    // run would meet a register there, and the check that nothing moves would prove nothing about
    // the complement.
    std::swap(pInst->src[0], pInst->src[1]);
    pInst->src[1].srcModifier = 6;
    EXPECT_EQ(run(), 1);
    // The run still returns 1: leaving the sources alone counts as success. As the constant has
    // not moved, the last step needs no second swap and only changes the modifier of source 1.
    EXPECT_EQ(pInst->src[0].regType, SCM_HIR_FLOAT_CONST);
    pInst->src[1].srcModifier = 10;
    EXPECT_EQ(run(), 0);
}

}  // namespace

}  // namespace integer_arithmetic_test
