/*
 * Tests the decoder that turns Direct3D shader token streams, in the D3D9 form and the D3D10/D3D11
 * form, into a list of instruction records. A test builds a stream, decodes it through the fixture
 * and reads back the instructions, along with what the decoder gathered in the shader and program
 * records. Streams that must be refused are rows of two tables that share one parameterized test.
 * The dispatch tests follow decoded interfaces down to the function bodies they reach, and the
 * last test calls the two token walks directly.
 */
#include "compiler/driver/hir_decoder.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "compiler/driver/compile_records.h"
#include "compiler/ir/call_graph.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/hir_records.h"
#include "compiler/support/compiler_fixture.h"
#include "compiler/support/ir_invariants.h"
#include "compiler/support/shader_corpus.h"
#include "compiler/support/token_builder.h"
#include "tools/shader_decode.h"

// This file's own names, kept apart from the other sources of its unity batch.
namespace hir_decoder_test {

namespace {

using namespace kqgtest;  // the token builders and shader versions


// D3D9 register types and opcodes the tests use.
enum : uint32_t { kTemp = 0, kInput = 1, kConst = 2, kAddr = 3, kAttrOut = 5, kOut = 6, kColorOut = 8, kSampler = 10,
                  kLoopReg = 15, kPredicate = 19 };
enum : uint32_t { kMov = 1, kAdd = 2, kCnd = 80, kIf = 40, kElse = 42, kEndif = 43, kLoop = 27, kEndloop = 29,
                  kRep = 38, kEndrep = 39, kLabel = 30, kDcl = 31, kDef = 81, kDefb = 47, kTex = 66, kPhase = 0xFFFD };

// D3D10 opcodes and operand types.
enum : uint32_t { kD10Add = 0, kD10Case = 6, kD10Default = 10, kD10Else = 18, kD10Endif = 21, kD10Endloop = 22,
                  kD10Endswitch = 23, kD10If = 31, kD10Label = 44, kD10Loop = 48, kD10CustomData = 53, kD10Mov = 54,
                  kD10Ret = 62, kD10Sample = 69, kD10Switch = 76, kD10DclResource = 88, kD10DclOutput = 101,
                  kD10DclIndexableTemp = 105, kD10HsDecls = 113, kD10HsControlPoint = 114, kD10HsFork = 115,
                  kD10HsJoin = 116, kD10Fcall = 120, kD10DclFunctionBody = 144, kD10DclFunctionTable = 145,
                  kD10DclInterface = 146, kD10DclInputControlPoints = 147, kD10DclOutputControlPoints = 148,
                  kD10DclForkInstances = 153, kD10DclThreadGroup = 155, kD10DclUavTyped = 156, kD10DclTgsmRaw = 159,
                  kD10Sync = 190, kD10DclGsInstances = 206 };
enum : uint32_t { kT10Temp = 0, kT10Input = 1, kT10Output = 2, kT10IndexableTemp = 3, kT10Sampler = 6,
                  kT10Resource = 7, kT10ConstBuffer = 8, kT10Interface = 19, kT10Uav = 30, kT10Tgsm = 31 };

// Holds one decoding at a time on top of the base fixture's context and shader record.
// Instructions obtained through hir() or at() belong to that decoding, so they must not be used
// after the next decode() or after TearDown().
class HirDecoderTest : public kqgtest::CompilerTest {
protected:
    int decode(const Words& tokens) {
        // Assigning the new object alone would not do, because make_unique builds it completely
        // before the assignment destroys the old one.
        decoding_.reset();  // releases the previous decoding's memory first
        decoding_ = std::make_unique<kqgshader::HirDecoding>(&context_, info());
        return decoding_->decode(tokens);
    }
    std::vector<const INSTR_DESCRIPTOR*> hir() const { return decoding_->instructions(); }
    // The vector is a temporary, but the reference points at the instruction itself and outlives
    // it. An index past the end throws instead of reading a stray pointer.
    const INSTR_DESCRIPTOR& at(size_t i) const { return *hir().at(i); }

    void TearDown() override {
        // The decoding was built with the address of the context, so it has to go before the base
        // class tears down. Left to the member's destructor, it would be released only after
        // TearDown() has finished.
        decoding_.reset();
        CompilerTest::TearDown();
    }

    std::unique_ptr<kqgshader::HirDecoding> decoding_;
};

// Swizzle lanes are component numbers, 0 for x to 3 for w. All lanes are compared at once, so the
// expected list needs one entry for each.
void expectSource(const VSSOURCE_tag& src, uint32_t type, uint32_t regNum, std::vector<uint32_t> swizzle) {
    EXPECT_EQ(src.regType, type);
    EXPECT_EQ(src.regNum, regNum);
    EXPECT_EQ(std::vector<uint32_t>(std::begin(src.swizzle), std::end(src.swizzle)), swizzle);
}

// ---- D3D9-style ------------------------------------------------------------------------

TEST_F(HirDecoderTest, D3D9OperandsKeepTheirTokenFields) {
    Dx9Program p(kPs20);
    // Mask 0x5 selects x and z, and the 1 at bit 24 is the shift scale. The swizzle byte 0x1B
    // holds two bits a lane from the low end, 3, 2, 1, 0, which reverses the components.
    p.add(kAdd, {dx9Dst(kTemp, 3, 0x5, 1) | 1u << 24, dx9Src(kConst, 7, 0x1B, 1), dx9Src(kInput, 2)});
    ASSERT_EQ(decode(p.tokens()), SCM_STATUS_SUCCESS);
    ASSERT_EQ(hir().size(), 1u);
    const INSTR_DESCRIPTOR& add = at(0);
    EXPECT_EQ(add.opcode, kAdd);
    // The flags are compared as a whole, so a third source marked by mistake would fail here.
    EXPECT_EQ(add.instFlags, SCM_HIR_HAS_DST | scmHirHasSrc(0) | scmHirHasSrc(1));
    EXPECT_EQ(add.dst[0].regType, kTemp);
    EXPECT_EQ(add.dst[0].regNum, 3u);
    EXPECT_EQ(add.dst[0].writeMask, 0x5u);
    EXPECT_EQ(add.dst[0].dstModifier, 1u);  // saturate
    EXPECT_EQ(add.dst[0].shiftScale, 1u);
    expectSource(add.src[0], kConst, 7, {3, 2, 1, 0});
    EXPECT_EQ(add.src[0].srcModifier, 1u);
    expectSource(add.src[1], kInput, 2, {0, 1, 2, 3});
}

TEST_F(HirDecoderTest, D3D9RelativeAddressesByShaderVersion) {
    // vs 1.1: c[a0.x + 3] carries no address token; a0.x becomes its index operand.
    Dx9Program vs11(kVs11);
    vs11.add(kMov, {dx9Dst(kAttrOut, 0), dx9Src(kConst, 3) | kqgtest::kDx9Relative});
    ASSERT_EQ(decode(vs11.tokens()), SCM_STATUS_SUCCESS);
    // The same two flags would be of little use without the register they refer to, so the next
    // check looks for a0.x in the index slot that belongs to source 0.
    EXPECT_EQ(at(0).src[0].addrFlags, SCM_SRC_REL_INDEX | SCM_SRC_REL_COMPANION);
    expectSource(at(0).src[scmHirIndexSlot(0)], kAddr, 0, {0, 0, 0, 0});

    // vs 2.0: the address token follows; the length (3) counts it, one source remains.
    Dx9Program vs20(kVs20);
    vs20.add(kMov, {dx9Dst(kTemp, 0), dx9Src(kConst, 1) | kqgtest::kDx9Relative, dx9Src(kAddr, 0, 0x55)});
    ASSERT_EQ(decode(vs20.tokens()), SCM_STATUS_SUCCESS);
    // Three parameter tokens follow the opcode, but the address token is an index and must not be
    // marked as a second source. Its swizzle 0x55 is 1 in each lane, so the index reads y.
    EXPECT_EQ(at(0).instFlags, SCM_HIR_HAS_DST | scmHirHasSrc(0));
    expectSource(at(0).src[scmHirIndexSlot(0)], kAddr, 0, {1, 1, 1, 1});

    // vs 3.0: a relative destination takes its address token into slot 15.
    Dx9Program vs30(kVs30);
    // The address token stands between the destination and the first source. If it were taken for
    // a source, r0 would land in source 1 and the last check would find the loop register in
    // source 0.
    vs30.add(kMov, {dx9Dst(kOut, 2) | kqgtest::kDx9Relative, dx9Src(kLoopReg, 0, 0), dx9Src(kTemp, 0)});
    ASSERT_EQ(decode(vs30.tokens()), SCM_STATUS_SUCCESS);
    EXPECT_EQ(at(0).dst[0].relative, 1u);
    EXPECT_EQ(at(0).src[SCM_HIR_DST_INDEX_SLOT].regType, kLoopReg);
    expectSource(at(0).src[0], kTemp, 0, {0, 1, 2, 3});
}

TEST_F(HirDecoderTest, D3D9PredicateTokenFollowsTheDestination) {
    Dx9Program p(kPs2x);
    // The predicate stands between the destination and the sources and has to be taken out of the
    // source count: r1 stays source 0 and r2 source 1. Its modifier 0xD is the D3D9 "not", which
    // becomes the negated flag.
    p.add(kAdd, {dx9Dst(kTemp, 0), dx9Src(kPredicate, 0, 0x00, 0xD), dx9Src(kTemp, 1), dx9Src(kTemp, 2)},
          kqgtest::kDx9Predicated);
    ASSERT_EQ(decode(p.tokens()), SCM_STATUS_SUCCESS);
    EXPECT_EQ(at(0).pred.flags, SCM_PRED_PRESENT | SCM_PRED_NEGATED);
    EXPECT_EQ(at(0).pred.regNum, SCM_HIR_PREDICATE_BIT);
    EXPECT_EQ(at(0).pred.swizzle, 0u);
    expectSource(at(0).src[1], kTemp, 2, {0, 1, 2, 3});
}

// Both halves of a coissued pair read their sources before either one writes. Once the halves are
// a sequence, the cnd would see the r0.w that the mov has just written, so the first result is
// parked in a temporary and copied to r0.w after the second half.
TEST_F(HirDecoderTest, CoissuedPairReadingTheFirstDestinationGetsAMovFromATemporary) {
    Dx9Program p(kPs11);
    p.add(kMov, {dx9Dst(kTemp, 0, 0x8, 1), dx9Src(kTemp, 1, 0xFF)});
    p.add(kCnd, {dx9Dst(kTemp, 0, 0x7), dx9Src(kTemp, 0, 0xFF), dx9Src(kConst, 1), dx9Src(kConst, 2)},
          kqgtest::kDx9Coissue);
    ASSERT_EQ(decode(p.tokens()), SCM_STATUS_SUCCESS);
    ASSERT_EQ(hir().size(), 3u);
    EXPECT_TRUE(kqgtest::hirInvariantsHold(info()));
    // The first writes the first compiler temporary of a pixel shader, without modifiers.
    EXPECT_EQ(at(0).dst[0].regType, kTemp);
    EXPECT_EQ(at(0).dst[0].regNum, 4099u);
    EXPECT_EQ(at(0).dst[0].writeMask, 0x8u);
    // The saturate moves to the final copy, which the checks below find there. The temporary takes
    // the unmodified value.
    EXPECT_EQ(at(0).dst[0].dstModifier, 0u);
    EXPECT_TRUE(at(1).hirFlags & SCM_HIRF_COISSUE);
    // The second half still reads r0.w and not the temporary, since it needs the value from before
    // the pair.
    expectSource(at(1).src[0], kTemp, 0, {3, 3, 3, 3});
    // The mov brings the temporary to r0.w with the first's saturate.
    EXPECT_EQ(at(2).opcode, kMov);
    EXPECT_EQ(at(2).dst[0].regNum, 0u);
    EXPECT_EQ(at(2).dst[0].writeMask, 0x8u);
    EXPECT_EQ(at(2).dst[0].dstModifier, 1u);
    // With the identity swizzle and write mask 0x8, the copy moves w to w and leaves the r0.xyz of
    // the second half alone.
    expectSource(at(2).src[0], kTemp, 4099, {0, 1, 2, 3});

    // A pair that does not read the first destination stays as it is.
    Dx9Program q(kPs11);
    // Here the second half reads only r1, so the order of the two writes cannot be noticed and no
    // temporary is needed.
    q.add(kMov, {dx9Dst(kTemp, 0, 0x8), dx9Src(kTemp, 1)});
    q.add(kMov, {dx9Dst(kTemp, 0, 0x7), dx9Src(kTemp, 1)}, kqgtest::kDx9Coissue);
    ASSERT_EQ(decode(q.tokens()), SCM_STATUS_SUCCESS);
    EXPECT_EQ(hir().size(), 2u);
    EXPECT_EQ(at(0).dst[0].regNum, 0u);
}

TEST_F(HirDecoderTest, D3D9CommentsAndPhasesLeaveNoHir) {
    Dx9Program p(kPs14);
    // The high half of 0x0002FFFE gives the comment's length of two words. The decoder has to skip
    // by that length, because a search for the end token would stop inside the comment and lose
    // both instructions.
    p.raw({0x0002FFFE, 0x12345678, 0x0000FFFF});  // a comment that holds an end token
    p.add(kTex, {dx9Dst(kTemp, 0), dx9Src(kAddr, 0)});
    p.raw({kPhase});
    p.add(kMov, {dx9Dst(kTemp, 0), dx9Src(kTemp, 1)});
    ASSERT_EQ(decode(p.tokens()), SCM_STATUS_SUCCESS);
    ASSERT_EQ(hir().size(), 2u);
    EXPECT_EQ(at(0).instFlags, SCM_HIR_HAS_DST | scmHirHasSrc(0));  // texld r0, t0 has a source in 1.4
    EXPECT_EQ(at(1).opcode, kMov);

    Dx9Program ps13(kPs13);
    ps13.add(kTex, {dx9Dst(kAddr, 0)});
    ASSERT_EQ(decode(ps13.tokens()), SCM_STATUS_SUCCESS);
    EXPECT_EQ(at(0).instFlags, SCM_HIR_HAS_DST);  // tex t0 has none before 1.4
}

TEST_F(HirDecoderTest, D3D9DeclarationsAndDefinitionsKeepTheirWords) {
    Dx9Program p(kPs20);
    // The texture type sits in bits 27 to 30 of the declaration word: 0x98000000 >> 27 is 0x13,
    // and its low four bits are 3, a cube. The index 3 in samplerTypes comes from the register s3,
    // so the two equal numbers have different origins.
    p.add(kDcl, {0x98000000, dx9Dst(kSampler, 3)});  // dcl_cube s3
    // The four values are the bit patterns of 1.0, 2.0, 0 and -1.0. They are kept as raw words in
    // source 0, and the last one is checked because a copy that stops early would miss it.
    p.add(kDef, {dx9Dst(kConst, 4), 0x3F800000, 0x40000000, 0, 0xBF800000});
    p.add(kDefb, {dx9Dst(14, 1), 1});
    ASSERT_EQ(decode(p.tokens()), SCM_STATUS_SUCCESS);
    EXPECT_EQ(at(0).src[0].srcValue[0], 0x98000000u);
    EXPECT_EQ(info()->samplerTypes[3], 3u);
    EXPECT_EQ(at(1).dst[0].regNum, 4u);
    EXPECT_EQ(at(1).src[0].srcValue[3], 0xBF800000u);
    EXPECT_EQ(at(2).src[0].srcValue[0], 1u);
}

// One stream and the name of the rule it breaks. The name also becomes part of the test's name, so
// it has to be made of letters, digits and underscores and be unique within its table.
struct RefusedCase {
    const char* name;
    Words tokens;
};

// GoogleTest finds this overload by argument lookup and prints the name in failure messages;
// otherwise it would fall back to dumping the bytes of the struct.
void PrintTo(const RefusedCase& c, std::ostream* pOut) { *pOut << c.name; }

// Instantiated twice, once for each token format, so a new refusal needs only a new row in the
// matching table.
class RefusedStreamTest : public HirDecoderTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedStreamTest, IsRefusedWithInvalidStatus) { EXPECT_EQ(decode(GetParam().tokens), SCM_STATUS_INVALID); }

// Each if gets its endif, which leaves the depth as the only thing that can make the stream
// unacceptable.
Words nestedIfs(uint32_t depth) {
    Dx9Program p(kPs20);
    for (uint32_t i = 0; i < depth; ++i) {
        p.add(kIf, {dx9Src(14, 0)});
    }
    for (uint32_t i = 0; i < depth; ++i) {
        p.add(kEndif, {});
    }
    return p.tokens();
}

// Rows about the framing of the stream spell out their words. In LengthBeyondTheStream, 0x0F000001
// announces 15 parameter tokens and two words follow; in CommentBeyondTheStream, 0x0010FFFE
// announces 16 words and one follows. The swz rows hold one control byte a lane: 0x05060100 is 0,
// 1, 6, 5 from the low end and fails on the 6, while 0x1F020100 fails on its top byte.
INSTANTIATE_TEST_SUITE_P(
    D3D9, RefusedStreamTest,
    ::testing::Values(
        RefusedCase{"SixSources",
                    Dx9Program(kPs20)
                        .add(kAdd, {dx9Dst(kTemp, 0), dx9Src(kTemp, 1), dx9Src(kTemp, 1), dx9Src(kTemp, 1),
                                    dx9Src(kTemp, 1), dx9Src(kTemp, 1), dx9Src(kTemp, 1)})
                        .tokens()},
        RefusedCase{"RelativeAddressToken",
                    Dx9Program(kVs20)
                        .add(kMov, {dx9Dst(kTemp, 0), dx9Src(kConst, 1) | kqgtest::kDx9Relative,
                                    dx9Src(kAddr, 0) | kqgtest::kDx9Relative})
                        .tokens()},
        RefusedCase{"RelativeSourceWithoutAddress",
                    Dx9Program(kPs20).add(kMov, {dx9Dst(kTemp, 0), dx9Src(kConst, 1) | kqgtest::kDx9Relative}).tokens()},
        RefusedCase{"Constant368", Dx9Program(kVs30).add(kMov, {dx9Dst(kTemp, 0), dx9Src(kConst, 368)}).tokens()},
        RefusedCase{"Sampler16", Dx9Program(kPs20).add(kDcl, {0x90000000, dx9Dst(kSampler, 16)}).tokens()},
        RefusedCase{"RegisterType20", Dx9Program(kPs20).add(kMov, {dx9Dst(kTemp, 0), dx9Src(20, 0)}).tokens()},
        RefusedCase{"PredicatedBefore20",
                    Dx9Program(kPs14).add(kMov, {dx9Dst(kTemp, 0), dx9Src(kTemp, 1)}, kqgtest::kDx9Predicated).tokens()},
        RefusedCase{"LengthBeyondTheStream", {kPs20, 0x0F000001, dx9Dst(kTemp, 0), 0x0000FFFF}},
        RefusedCase{"CommentBeyondTheStream", {kPs20, 0x0010FFFE, 0x0000FFFF}},
        RefusedCase{"NoEndToken", {kPs20, 0x02000001, dx9Dst(kTemp, 0), dx9Src(kTemp, 1)}},
        RefusedCase{"OpcodeWithoutARow", Dx9Program(kPs20).add(116, {}).tokens()},
        // swz lane controls whose low four bits are neither a component, 0 (4) nor 1 (5).
        RefusedCase{"SwzControl6", Dx9Program(kVs20).add(104, {dx9Dst(kTemp, 0), dx9Src(kTemp, 1), 0x05060100}).tokens()},
        RefusedCase{"SwzControl1F", Dx9Program(kVs20).add(104, {dx9Dst(kTemp, 0), dx9Src(kTemp, 1), 0x1F020100}).tokens()},
        RefusedCase{"IfWithoutEndif", Dx9Program(kPs20).add(kIf, {dx9Src(14, 0)}).tokens()},
        RefusedCase{"ElseWithoutIf", Dx9Program(kPs20).add(kElse, {}).tokens()},
        RefusedCase{"TwoElses",
                    Dx9Program(kPs20).add(kIf, {dx9Src(14, 0)}).add(kElse, {}).add(kElse, {}).add(kEndif, {}).tokens()},
        RefusedCase{"EndloopClosingARep",
                    Dx9Program(kVs20).add(kRep, {dx9Src(7, 0)}).add(kEndloop, {}).tokens()},
        RefusedCase{"EndrepClosingALoop",
                    Dx9Program(kVs20).add(kLoop, {dx9Src(kLoopReg, 0), dx9Src(7, 0)}).add(kEndrep, {}).tokens()},
        RefusedCase{"LabelInsideAnIf",
                    Dx9Program(kVs20).add(kIf, {dx9Src(14, 0)}).add(kLabel, {dx9Src(18, 0)}).add(kEndif, {}).tokens()},
        RefusedCase{"IfsNested65Deep", nestedIfs(65)}),
    [](const auto& info) { return std::string(info.param.name); });

// Together with the refused depth of 65 this fixes the limit at exactly 64, so an off-by-one in
// either direction shows.
TEST_F(HirDecoderTest, IfsNest64Deep) { EXPECT_EQ(decode(nestedIfs(64)), SCM_STATUS_SUCCESS); }

// ---- D3D10/D3D11 -----------------------------------------------------------------------

TEST_F(HirDecoderTest, ProgramOfTwoWordsIsOneRet) {
    // The length word counts the version and length words too, so 0, 1 and 2 all leave no room for
    // an instruction. The decoder still has to deliver a program that ends.
    for (uint32_t length : {0u, 1u, 2u}) {
        ASSERT_EQ(decode({0x00010040, length}), SCM_STATUS_SUCCESS) << length;
        ASSERT_EQ(hir().size(), 1u);
        // D3D10 opcodes appear in the decoded list with 128 added: ret is 62 and becomes 190. In
        // the same way mov, 54, becomes 182 and sample, 69, becomes 197, which keeps them apart
        // from the D3D9 numbers that are kept as they are.
        EXPECT_EQ(at(0).opcode, 190u);
    }
}

TEST_F(HirDecoderTest, CustomDataBlocksOtherThanConstantBuffersLeaveNoHir) {
    Dx10Program p(0, 0x40);
    // The block class starts at bit 11 and the second word is the length of the whole block,
    // including these two header words. A length of 4 therefore carries two words of data and a
    // length of 10 carries eight.
    p.words({kD10CustomData | 1u << 11, 4, 0xAAAAAAAA, 0xBBBBBBBB});  // a comment block
    p.words({kD10CustomData | 3u << 11, 10, 1, 2, 3, 4, 5, 6, 7, 8});  // two constant vectors
    p.add(kD10Mov, {dx10Dst(kT10Output, 0), dx10Src(kT10Temp, 1)});
    const Words tokens = p.tokens();
    ASSERT_EQ(decode(tokens), SCM_STATUS_SUCCESS);
    ASSERT_EQ(hir().size(), 2u);
    EXPECT_EQ(at(0).opcode, 181u);
    EXPECT_EQ(at(0).customDataClass, 3u);
    EXPECT_EQ(at(0).customDataWords, 8u);
    // The instruction points at the shader record's array and not into the token stream. Eight
    // words make two entries of four, and the last word is checked below to show that the whole
    // block arrived.
    EXPECT_EQ(at(0).customDataPtr, info()->icbData);
    EXPECT_EQ(info()->icbEntries, 2u);
    EXPECT_EQ(at(0).customDataPtr[7], 8u);
    EXPECT_EQ(at(1).opcode, 182u);
    EXPECT_EQ(at(1).src[0].regNum, 1u);
}

// The inner switch sits between two cases of the outer one, so the decoder has to return to the
// outer chain at the inner endswitch. Were there one chain for both, the case with value 2 would
// hang behind the inner case 7.
TEST_F(HirDecoderTest, CasesChainToTheirOwnSwitch) {
    Dx10Program p(0, 0x40);
    p.add(kD10Switch, {dx10Src(kT10Temp, 0, 0)});
    p.add(kD10Case, {dx10Immediate(1)});
    p.add(kD10Switch, {dx10Src(kT10Temp, 1, 0)});
    p.add(kD10Case, {dx10Immediate(7)});
    p.add(kD10Default, {});
    p.add(kD10Endswitch, {});
    p.add(kD10Case, {dx10Immediate(2)});
    p.add(kD10Endswitch, {});
    ASSERT_EQ(decode(p.tokens()), SCM_STATUS_SUCCESS);
    const INSTR_DESCRIPTOR* pOuter = hir()[0];
    const INSTR_DESCRIPTOR* pInner = hir()[2];
    ASSERT_EQ(pOuter->firstCase, hir()[1]);
    EXPECT_EQ(pOuter->firstCase->nextCase, hir()[6]);
    EXPECT_EQ(hir()[6]->nextCase, nullptr);
    ASSERT_EQ(pInner->firstCase, hir()[3]);
    // The inner default stands at position 4 directly after this case, yet the chain ends here: a
    // default is not linked as a case.
    EXPECT_EQ(pInner->firstCase->nextCase, nullptr);
    EXPECT_EQ(hir()[6]->src[0].srcValue[0], 2u);
}

TEST_F(HirDecoderTest, OpcodesOfRows348And349AreNoOps) {
    Dx10Program p(0, 0x50);
    // The row is again the opcode plus 128, so 220 gives 348 and 221 gives 349. Flags of zero mean
    // that neither a destination nor a source is claimed.
    p.raw(220, 0, {}).raw(221, 0, {});
    ASSERT_EQ(decode(p.tokens()), SCM_STATUS_SUCCESS);
    EXPECT_EQ(at(0).opcode, 348u);
    EXPECT_EQ(at(1).opcode, 349u);
    EXPECT_EQ(at(0).instFlags, 0u);
}

TEST_F(HirDecoderTest, SourceSelectionModesAndModifiers) {
    // The extended operand token has type 1 in its low bits and both the negate and the absolute
    // bit at bit 6. The decoder translates this to 12, the D3D9 source modifier for a negated
    // absolute value, so both token formats share one numbering.
    const uint32_t negatedAbs = 0x1u | 3u << 6;
    Dx10Program p(0, 0x40);
    p.add(kD10Add, {dx10Dst(kT10Temp, 0, 0x3),
                    {dx10Operand(kT10Temp, 2, 0, 0x6, 1), 1},                  // r1.yz (a mask)
                    {dx10Operand(kT10Input, 2, 2, 3, 1) | kqgtest::kDx10Extended, negatedAbs, 2}});  // -|v2.w|
    p.add(kD10Mov, {dx10Dst(kT10Temp, 0, 0x1), {dx10Operand(kT10Temp, 1, 0, 0, 1), 3}});  // one component
    p.add(kD10Mov, {dx10Dst(kT10Temp, 0), {dx10Operand(4, 2, 0, 0, 0), 1, 2, 3, 4}});  // four immediates
    ASSERT_EQ(decode(p.tokens()), SCM_STATUS_SUCCESS);
    // A mask on a source lists the components it has, and the last one fills the remaining lanes:
    // 0x6 selects y and z and gives 1, 2, 2, 2.
    expectSource(at(0).src[0], kTemp, 1, {1, 2, 2, 2});
    expectSource(at(0).src[1], kInput, 2, {3, 3, 3, 3});
    EXPECT_EQ(at(0).src[1].srcModifier, 12u);
    EXPECT_EQ(at(0).dst[0].writeMask, 0x3u);
    // A one-component register has only x, so each lane must read component 0.
    expectSource(at(1).src[0], kTemp, 3, {0, 0, 0, 0});
    EXPECT_EQ(at(2).src[0].regType, SCM_HIR_IMMEDIATE);
    EXPECT_EQ(std::vector<uint32_t>(std::begin(at(2).src[0].srcValue), std::end(at(2).src[0].srcValue)),
              std::vector<uint32_t>({1, 2, 3, 4}));
}

TEST_F(HirDecoderTest, RelativeIndicesGoToTheirSlots) {
    // These are index representations from the operand token. With 2 the index is only a register
    // operand; with 3 an immediate word comes first and the register operand follows it. The
    // expected token order below depends on this.
    const uint32_t relative = 2;
    const uint32_t immediateAndRelative = 3;
    Dx10Program p(0, 0x40);
    // mov_sat o[r0.x + 1], cb[r2.y + 4][r1.x + 3]
    p.add(kD10Mov,
          {{dx10Operand(kT10Output, 2, 0, 0xF, 1, immediateAndRelative), 1, dx10Operand(kT10Temp, 2, 2, 0, 1), 0},
           {dx10Operand(kT10ConstBuffer, 2, 1, kqgtest::kXyzwSwizzle, 2, immediateAndRelative, immediateAndRelative), 4,
            dx10Operand(kT10Temp, 2, 2, 1, 1), 2, 3, dx10Operand(kT10Temp, 2, 2, 0, 1), 1}},
          1u << 2);
    // mov r0, x1[r3.z]
    p.add(kD10Mov, {dx10Dst(kT10Temp, 0),
                    {dx10Operand(kT10IndexableTemp, 2, 1, kqgtest::kXyzwSwizzle, 2, 0, relative), 1,
                     dx10Operand(kT10Temp, 2, 2, 2, 1), 3}});
    ASSERT_EQ(decode(p.tokens()), SCM_STATUS_SUCCESS);
    const INSTR_DESCRIPTOR& mov = at(0);
    // The destination keeps its immediate part 1 as the register number and its register part r0.x
    // in the shared destination slot. The control value 1 << 2 passed to add() is the saturate bit
    // and arrives as modifier 1.
    EXPECT_EQ(mov.dst[0].relative, 1u);
    EXPECT_EQ(mov.dst[0].regNum, 1u);
    EXPECT_EQ(mov.dst[0].dstModifier, 1u);
    expectSource(mov.src[SCM_HIR_DST_INDEX_SLOT], kTemp, 0, {0, 0, 0, 0});
    // Both indices of cb[r2.y + 4][r1.x + 3] are relative, so the source needs two index slots.
    // The immediate 4 goes to index0 with r2.y in the first-index slot, and the immediate 3 goes
    // to regNum with r1.x in the ordinary one. Swapping the slots would address another buffer.
    EXPECT_EQ(mov.src[0].addrFlags, SCM_SRC_REL_INDEX | SCM_SRC_REL_FIRST | SCM_SRC_REL_COMPANION);
    EXPECT_EQ(mov.src[0].index0, 4u);
    EXPECT_EQ(mov.src[0].regNum, 3u);
    expectSource(mov.src[scmHirFirstIndexSlot(0)], kTemp, 2, {1, 1, 1, 1});
    expectSource(mov.src[scmHirIndexSlot(0)], kTemp, 1, {0, 0, 0, 0});
    EXPECT_EQ(at(1).src[0].regType, SCM_HIR_INDEXABLE_TEMP);
    EXPECT_EQ(at(1).src[0].index0, 1u);
    // The array number 1 is a plain immediate, so the flag for a relative first index is absent.
    // Only the element index r3.z takes a slot.
    EXPECT_EQ(at(1).src[0].addrFlags, SCM_SRC_REL_INDEX | SCM_SRC_REL_COMPANION);
    expectSource(at(1).src[scmHirIndexSlot(0)], kTemp, 3, {2, 2, 2, 2});
}

TEST_F(HirDecoderTest, ExtendedOpcodeTokensKeepOffsetsDimensionAndReturnTypes) {
    // Offsets are four-bit two's complement numbers, so -2 is written as 0xE. Shifted down by 9
    // and cut to 12 bits, the three fields give 0x3E1, the value expected in auxWord.
    const uint32_t offsets = 1u | (1u << 9) | (0xEu << 13) | (3u << 17);  // (1, -2, 3)
    const uint32_t dimension = 2u | (3u << 6);
    const uint32_t returnTypes = 3u | (0x5555u << 6);
    Dx10Program p(0, 0x41);
    // Each extended token says with its own flag whether another follows, so the flag is set on
    // the opcode and the first two tokens but not on the third. The length of 12 is counted by
    // hand: four opcode words and four operands of two words.
    p.words({kD10Sample | kqgtest::kDx10Extended | 12u << 24, offsets | kqgtest::kDx10Extended,
             dimension | kqgtest::kDx10Extended, returnTypes});
    p.words(dx10Dst(kT10Temp, 0)).words(dx10Src(kT10Temp, 1)).words(dx10Src(kT10Resource, 0));
    p.words({dx10Operand(kT10Sampler, 0, 0, 0, 1), 0});
    const Words tokens = p.tokens();
    ASSERT_EQ(decode(tokens), SCM_STATUS_SUCCESS);
    EXPECT_EQ(at(0).opcode, 197u);
    EXPECT_EQ(at(0).dst[0].auxWord, (offsets >> 9) & 0xFFF);
    EXPECT_EQ(at(0).resourceDimension, 3u);
    // The flag tells a dimension that came with the instruction from one that has to be looked up
    // in the resource's declaration.
    EXPECT_TRUE(at(0).hirFlags & SCM_HIRF_DIM_FROM_EXTENSION);
    EXPECT_EQ(at(0).returnTypes, 0x5555u);
    EXPECT_EQ(at(0).src[2].regType, SCM_HIR_SAMPLER);
}

// The phase is state that the decoder carries from one instruction to the next. Output 2 is
// declared after the control-point marker and counts for entry 0, output 6 after the fork marker
// for entry 1. Moving a declaration across a marker would change which entry it raises.
TEST_F(HirDecoderTest, HullShaderPhasesAndOutputsReachTheProgramRecord) {
    Dx10Program p(3, 0x50);
    p.add(kD10HsDecls, {});
    p.raw(kD10DclInputControlPoints, 3, {}).raw(kD10DclOutputControlPoints, 4, {});
    p.add(kD10HsControlPoint, {});
    p.add(kD10DclOutput, {dx10Dst(kT10Output, 2)});
    p.add(kD10HsFork, {});
    p.raw(kD10DclForkInstances, 0, {5});
    p.add(kD10DclOutput, {dx10Dst(kT10Output, 6, 1)});
    p.add(kD10HsJoin, {});
    ASSERT_EQ(decode(p.tokens()), SCM_STATUS_SUCCESS);
    const SCM_PROGRAM_INFO_EXC* pProgram = program();
    // The input control points take the low bits and the output control points start at bit 6: 3
    // and 4 give 259.
    EXPECT_EQ(info()->hsWord, 3u | 4u << 6);
    EXPECT_EQ(pProgram->hsOutputHighest[0], 2u);
    EXPECT_EQ(pProgram->hsOutputHighest[1], 6u);
    EXPECT_EQ(pProgram->forkInstances, 5u);
    EXPECT_EQ(pProgram->hsPhase, SCM_HS_PHASE_JOIN);
    // The join phase declares no instance count, and the fork count of 5 must not carry over to
    // it.
    EXPECT_EQ(pProgram->joinInstances, 0u);
}

TEST_F(HirDecoderTest, FunctionBodiesRaiseTheLabelBase) {
    Dx10Program p(0, 0x50);
    // The label base is one past the highest body number, so bodies 0 and 5 give 6 although only
    // two are declared. The table's words are its number, the count and then the bodies; table 1
    // raises its own base to 2 in the same way.
    p.raw(kD10DclFunctionBody, 0, {0}).raw(kD10DclFunctionBody, 0, {5});
    p.raw(kD10DclFunctionTable, 0, {1, 2, 5, 0});
    ASSERT_EQ(decode(p.tokens()), SCM_STATUS_SUCCESS);
    EXPECT_EQ(info()->labelBase, 6u);
    EXPECT_EQ(info()->functionTableBase, 2u);
    const FUNCTION_TABLE_EXC& table = info()->functionTables[1];
    EXPECT_EQ(table.bodyCount, 2u);
    EXPECT_EQ(table.firstBody, 5u);
}

TEST_F(HirDecoderTest, InterfaceArrayTakesConsecutiveEntries) {
    Dx10Program p(0, 0x50);
    p.raw(kD10DclFunctionBody, 0, {0}).raw(kD10DclFunctionTable, 0, {0, 1, 0}).raw(kD10DclFunctionTable, 0, {1, 1, 0});
    // The third word holds the table count in its low half and the array length in its high half.
    // Three elements starting at 2 fill entries 2, 3 and 4, each with four call sites of its own,
    // so their site ranges start at 0, 4 and 8.
    p.raw(kD10DclInterface, 1, {2, 4, 2u | 3u << 16, 0, 1});  // fp2[3][4], tables 0 and 1, dynamic
    p.raw(kD10DclInterface, 0, {0, 2, 1u | 1u << 16, 1});
    ASSERT_EQ(decode(p.tokens()), SCM_STATUS_SUCCESS);
    EXPECT_EQ(info()->interfaceBase, 4u);
    for (uint32_t i = 0; i < 3; ++i) {
        const INTERFACE_EXC& entry = info()->interfaces[2 + i];
        EXPECT_EQ(entry.flags, SCM_INTERFACE_DYNAMIC_INDEX | (i == 0 ? SCM_INTERFACE_FIRST_OF_ARRAY : 0)) << i;
        EXPECT_EQ(entry.tableCount, 2u);
        EXPECT_EQ(entry.callSiteCount, 4u);
        EXPECT_EQ(entry.callSiteBase, 4 * i);
        EXPECT_EQ(entry.firstTable, 0u);
    }
    // The array has used sites 0 to 11, so this interface starts at 12. Site ranges follow the
    // order of declaration and not the interface number.
    EXPECT_EQ(info()->interfaces[0].callSiteBase, 12u);
    EXPECT_EQ(info()->interfaces[0].firstTable, 1u);
}

// What each call site of an interface enters, through each of the interface's tables in
// order: the bodies the declarations list at that site. A body that stands in several
// tables (a method two classes share) and a table that stands in several interfaces keep
// their place in each.
struct Reach {
    uint32_t interfaceIndex;
    uint32_t site;
    std::vector<uint32_t> bodies;
};

// One program with several expected walks, so that a single decoding can be checked at more than
// one call site.
struct DispatchCase {
    const char* name;
    Words tokens;
    std::vector<Reach> reaches;
};

// Bodies 0 to 2, tables 0 to n - 1 with the bodies given, and interfaces (index, tables),
// each with three call sites.
Words dispatchProgram(const std::vector<Words>& tables, const std::vector<std::pair<uint32_t, Words>>& interfaces) {
    // Bodies come first, then tables, then interfaces, because the decoder refuses a table that
    // lists an undeclared body and an interface that lists an undeclared table. An interface {0,
    // {0, 1, 2}} becomes the words 0, 3, 0x10003, 0, 1, 2.
    Dx10Program p(0, 0x50);
    for (uint32_t body = 0; body < 3; ++body) {
        p.raw(kD10DclFunctionBody, 0, {body});
    }
    for (uint32_t t = 0; t < tables.size(); ++t) {
        Words words = {t, static_cast<uint32_t>(tables[t].size())};
        words.insert(words.end(), tables[t].begin(), tables[t].end());
        p.raw(kD10DclFunctionTable, 0, words);
    }
    for (const auto& [index, tableList] : interfaces) {
        Words words = {index, 3, static_cast<uint32_t>(tableList.size()) | 1u << 16};
        words.insert(words.end(), tableList.begin(), tableList.end());
        p.raw(kD10DclInterface, 0, words);
    }
    return p.tokens();
}

Words sharedBodyTables() {
    return kqgtest::wordsOf(kqgtest::readFileBytes(kqgtest::testDataPath("compiler/shared_body_tables.tokens.bin")));
}

class DispatchTest : public HirDecoderTest, public ::testing::WithParamInterface<DispatchCase> {};

TEST_P(DispatchTest, EveryCallSiteEntersItsOwnBody) {
    ASSERT_EQ(decode(GetParam().tokens), SCM_STATUS_SUCCESS);
    // Giving each body its own number as its routine lets the walk below report bodies directly,
    // so its output can be compared with the declared lists.
    for (uint32_t body = 0; body < info()->functionBodyCapacity; ++body) {
        info()->functionBodies[body].routine = body;  // routine b is body b's code
    }
    for (const Reach& reach : GetParam().reaches) {
        std::vector<uint32_t> entered;
        // SCM_NONE starts a new walk. After that the cursor belongs to the lookup, which moves it
        // one step for each call and returns false when the interface has no further table.
        uint32_t cursor = SCM_NONE;
        uint32_t routine = SCM_NONE;
        while (scmFindNextRoutineIndex_exc(info(), reach.interfaceIndex, &cursor, reach.site, &routine)) {
            // Repeats are kept on purpose: with tables {0, 1} and {0, 2}, site 0 enters body 0
            // twice and site 1 enters 1 and then 2. A walk that identified its place by the body
            // would lose its position at the second 0.
            entered.push_back(routine);
        }
        EXPECT_EQ(entered, reach.bodies) << "interface " << reach.interfaceIndex << ", call site " << reach.site;
    }
}

// In the last row, interface 1 uses tables 2 and 0, which are {2, 0} and {0, 1}. Site 0 therefore
// reaches 2 and 0, and site 1 reaches 0 and 1. Interface 0 uses the same tables in another order
// and must not be disturbed by it.
INSTANTIATE_TEST_SUITE_P(
    Declarations, DispatchTest,
    ::testing::Values(
        // fp0 over ft0 = {fb0, fb1} and ft1 = {fb0, fb2}.
        DispatchCase{"ABodyInTwoTables", sharedBodyTables(), {{0, 0, {0, 0}}, {0, 1, {1, 2}}}},
        DispatchCase{"ABodyTwiceInOneTable",
                     dispatchProgram({{0, 1, 0}}, {{0, {0}}}),
                     {{0, 0, {0}}, {0, 1, {1}}, {0, 2, {0}}}},
        DispatchCase{"ATableInTwoInterfacesInOtherOrders",
                     dispatchProgram({{0, 1}, {1, 2}, {2, 0}}, {{0, {0, 1, 2}}, {1, {2, 0}}}),
                     {{0, 0, {0, 1, 2}}, {0, 1, {1, 2, 0}}, {1, 0, {2, 0}}, {1, 1, {0, 1}}}}),
    [](const ::testing::TestParamInfo<DispatchCase>& info) { return std::string(info.param.name); });

TEST_F(HirDecoderTest, SharedMemoryDeclarationsGrowSixteenAtATime) {
    Dx10Program p(5, 0x50);
    // Register 20 needs 21 entries, and the next multiple of sixteen is 32. One step of growth
    // would not be enough.
    p.add(kD10DclTgsmRaw, {{dx10Operand(kT10Tgsm, 0, 0, 0, 1), 20}, {256}});
    ASSERT_EQ(decode(p.tokens()), SCM_STATUS_SUCCESS);
    EXPECT_EQ(info()->tgsmCapacity, 32u);
    EXPECT_EQ(at(0).dst[0].regNum, 20u);
    EXPECT_EQ(at(0).src[0].srcValue[0], 256u);
}

TEST_F(HirDecoderTest, IndexableTemporaryMakesAnXSharpRecord) {
    Dx10Program p(0, 0x50);
    // The words are the register x2, 12 elements and 4 components. In the decoded declaration
    // regNum carries the element count while index0 names the array, unlike a plain temporary, and
    // 4 components become the write mask 0xF.
    p.raw(kD10DclIndexableTemp, 0, {2, 12, 4});
    ASSERT_EQ(decode(p.tokens()), SCM_STATUS_SUCCESS);
    EXPECT_EQ(at(0).dst[0].regType, SCM_HIR_INDEXABLE_TEMP);
    EXPECT_EQ(at(0).dst[0].index0, 2u);
    EXPECT_EQ(at(0).dst[0].regNum, 12u);
    EXPECT_EQ(at(0).dst[0].writeMask, 0xFu);
    ASSERT_EQ(program()->xSharpCount, 1u);
    EXPECT_EQ(program()->xSharp[0].key, 2u);
    EXPECT_EQ(program()->xSharp[0].elementCount, 12u);
}

TEST_F(HirDecoderTest, DeclarationsKeepTheirValuesInSourceZero) {
    Dx10Program p(5, 0x50);
    // The control value packs the dimension 4 in the low bits and the sample count from bit 5 on;
    // they come apart into words 0 and 2, with the return types between them in word 1.
    p.add(kD10DclResource, {{dx10Operand(kT10Resource, 0, 0, 0, 1), 3}, {0x5555}}, 4u | 8u << 5);  // 2D MS, 8 samples
    p.add(kD10DclUavTyped, {{dx10Operand(kT10Uav, 0, 0, 0, 1), 1}, {0x3210}}, 3);
    p.raw(kD10DclThreadGroup, 0, {8, 4, 2});
    p.raw(kD10DclGsInstances, 0, {7});
    p.raw(kD10Sync, 0xB, {});
    ASSERT_EQ(decode(p.tokens()), SCM_STATUS_SUCCESS);
    const VSSOURCE_tag& resource = at(0).src[0];
    EXPECT_EQ(resource.srcValue[0], 4u);
    EXPECT_EQ(resource.srcValue[1], 0x5555u);
    EXPECT_EQ(resource.srcValue[2], 8u);
    EXPECT_EQ(at(0).dst[0].regNum, 3u);
    // The dimension 4 has the same bit set as the saturate control of an ordinary instruction, 1
    // << 2, so it would turn into a modifier if declarations were not treated separately.
    EXPECT_EQ(at(0).dst[0].dstModifier, 0u);  // control bits of declarations are no modifiers
    EXPECT_EQ(at(1).returnTypes, 0x3210u);
    // Each of the three group sizes gets a source of its own, so the z size 2 is the first word of
    // source 2.
    EXPECT_EQ(at(2).src[2].srcValue[0], 2u);
    EXPECT_EQ(info()->gsInstanceCount, 7u);
    // The sync flags use the same destination field that holds the texel offsets of a sample
    // instruction.
    EXPECT_EQ(at(4).dst[0].auxWord, 0xBu);
}

TEST_F(HirDecoderTest, FcallKeepsItsCallSiteAndInterface) {
    Dx10Program p(0, 0x50);
    // The call site is a bare word in front of the operand and not an operand itself. Both end up
    // in source 0: site 3 as its value, interface 1 as index0 and array element 2 as the register
    // number.
    p.add(kD10Fcall, {{3}, {dx10Operand(kT10Interface, 0, 0, 0, 2), 1, 2}});
    ASSERT_EQ(decode(p.tokens()), SCM_STATUS_SUCCESS);
    EXPECT_EQ(at(0).src[0].srcValue[0], 3u);
    EXPECT_EQ(at(0).src[0].regType, SCM_HIR_INTERFACE);
    EXPECT_EQ(at(0).src[0].index0, 1u);
    EXPECT_EQ(at(0).src[0].regNum, 2u);
}

// Balanced like the nested ifs, so that only the depth decides whether the stream is accepted.
Words nestedSwitches(uint32_t depth) {
    Dx10Program p(0, 0x40);
    for (uint32_t i = 0; i < depth; ++i) {
        p.add(kD10Switch, {dx10Src(kT10Temp, 0, 0)});
    }
    for (uint32_t i = 0; i < depth; ++i) {
        p.add(kD10Endswitch, {});
    }
    return p.tokens();
}

// Wraps a single mov so that a row can vary one operand and leave the rest of the program valid.
Words dx10Mov(Words destination, Words source) {
    return Dx10Program(0, 0x40).add(kD10Mov, {destination, source}).tokens();
}

// Numbers in the names are the register or size refused. InterfaceArrayPast253 starts at 250 with
// four elements and so would need entry 253, which the row before it refuses as well. In
// InstructionOfLengthZero, the word 0x36 is a mov whose length field is 0; a walk that advanced by
// it would never move on.
INSTANTIATE_TEST_SUITE_P(
    D3D10, RefusedStreamTest,
    ::testing::Values(
        RefusedCase{"RelativeIndexOfARelativeIndex",
                    dx10Mov(dx10Dst(kT10Temp, 0),
                            {dx10Operand(kT10ConstBuffer, 2, 1, 0xE4, 2, 0, 2), 0, dx10Operand(kT10Input, 2, 2, 0, 1, 2),
                             dx10Operand(kT10Temp, 2, 2, 0, 1), 0})},
        RefusedCase{"RelativeFirstIndexOfADestination",
                    dx10Mov({dx10Operand(kT10IndexableTemp, 2, 0, 0xF, 2, 2, 0), dx10Operand(kT10Temp, 2, 2, 0, 1), 0, 0},
                            dx10Src(kT10Temp, 0))},
        RefusedCase{"SixtyFourBitIndex", dx10Mov(dx10Dst(kT10Temp, 0), {dx10Operand(kT10Temp, 2, 1, 0xE4, 1, 1), 0, 0})},
        RefusedCase{"ThreeDimensions", dx10Mov(dx10Dst(kT10Temp, 0), {dx10Operand(kT10Temp, 2, 1, 0xE4, 3), 0, 0, 0})},
        RefusedCase{"OperandType41", dx10Mov(dx10Dst(41, 0), dx10Src(kT10Temp, 0))},
        RefusedCase{"ImmediateDestination", dx10Mov(dx10Immediate(0), dx10Src(kT10Temp, 0))},
        RefusedCase{"Temporary4096", dx10Mov(dx10Dst(kT10Temp, 4096), dx10Src(kT10Temp, 0))},
        RefusedCase{"Output32", dx10Mov(dx10Dst(kT10Output, 32), dx10Src(kT10Temp, 0))},
        RefusedCase{"Input37", dx10Mov(dx10Dst(kT10Temp, 0), dx10Src(kT10Input, 37))},
        RefusedCase{"Resource128", dx10Mov(dx10Dst(kT10Temp, 0), dx10Src(kT10Resource, 128))},
        RefusedCase{"Uav16", dx10Mov(dx10Dst(kT10Uav, 16), dx10Src(kT10Temp, 0))},
        RefusedCase{"ConstantBuffer20",
                    dx10Mov(dx10Dst(kT10Temp, 0), {dx10Operand(kT10ConstBuffer, 2, 1, 0xE4, 2), 20, 0})},
        RefusedCase{"Interface253", dx10Mov(dx10Dst(kT10Temp, 0), {dx10Operand(kT10Interface, 0, 0, 0, 2), 253, 0})},
        RefusedCase{"InterfaceArrayPast253",
                    Dx10Program(0, 0x50).raw(kD10DclInterface, 0, {250, 1, 0u | 4u << 16}).tokens()},
        RefusedCase{"InterfaceArrayOfNone", Dx10Program(0, 0x50).raw(kD10DclInterface, 0, {0, 1, 0}).tokens()},
        RefusedCase{"InterfaceTableNotDeclared",
                    Dx10Program(0, 0x50).raw(kD10DclInterface, 0, {0, 1, 1u | 1u << 16, 0}).tokens()},
        RefusedCase{"FunctionBody4095", Dx10Program(0, 0x50).raw(kD10DclFunctionBody, 0, {4095}).tokens()},
        RefusedCase{"FunctionTable4096", Dx10Program(0, 0x50).raw(kD10DclFunctionTable, 0, {4096, 0}).tokens()},
        RefusedCase{"FunctionTableBodyNotDeclared", Dx10Program(0, 0x50).raw(kD10DclFunctionTable, 0, {0, 1, 3}).tokens()},
        RefusedCase{"SharedMemory8192",
                    Dx10Program(5, 0x50).add(kD10DclTgsmRaw, {{dx10Operand(kT10Tgsm, 0, 0, 0, 1), 8192}, {4}}).tokens()},
        RefusedCase{"IndexableTemporary4096", Dx10Program(0, 0x50).raw(kD10DclIndexableTemp, 0, {4096, 1, 4}).tokens()},
        RefusedCase{"IndexableTemporaryOf4097", Dx10Program(0, 0x50).raw(kD10DclIndexableTemp, 0, {0, 4097, 4}).tokens()},
        RefusedCase{"IfWithoutEndif", Dx10Program(0, 0x40).add(kD10If, {dx10Src(kT10Temp, 0, 0)}).tokens()},
        RefusedCase{"EndloopWithoutLoop", Dx10Program(0, 0x40).add(kD10Endloop, {}).tokens()},
        RefusedCase{"CaseOutsideASwitch", Dx10Program(0, 0x40).add(kD10Case, {dx10Immediate(0)}).tokens()},
        RefusedCase{"DefaultInsideAnIf",
                    Dx10Program(0, 0x40)
                        .add(kD10Switch, {dx10Src(kT10Temp, 0, 0)})
                        .add(kD10If, {dx10Src(kT10Temp, 0, 0)})
                        .add(kD10Default, {})
                        .add(kD10Endif, {})
                        .add(kD10Endswitch, {})
                        .tokens()},
        RefusedCase{"LabelInsideALoop",
                    Dx10Program(0, 0x50)
                        .add(kD10Loop, {})
                        .add(kD10Label, {{dx10Operand(10, 0, 0, 0, 1), 0}})
                        .add(kD10Endloop, {})
                        .tokens()},
        RefusedCase{"PhaseInsideAnIf",
                    Dx10Program(3, 0x50).add(kD10If, {dx10Src(kT10Temp, 0, 0)}).add(kD10HsFork, {}).add(kD10Endif, {}).tokens()},
        RefusedCase{"SwitchesNested65Deep", nestedSwitches(65)},
        RefusedCase{"OpcodeWithoutARow", Dx10Program(0, 0x40).raw(222, 0, {}).tokens()},
        RefusedCase{"InstructionOfLengthZero", {0x00000040, 3, 0x00000036}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HirDecoderTest, SwitchesNest64Deep) { EXPECT_EQ(decode(nestedSwitches(64)), SCM_STATUS_SUCCESS); }

// These instructions neither open nor close a block, so the nesting stays balanced, unlike an
// endloop without its loop, which is refused.
TEST_F(HirDecoderTest, BreaksOutsideALoopStayAccepted) {
    Dx10Program p(0, 0x40);
    p.add(2, {}).add(7, {});  // break, continue
    EXPECT_EQ(decode(p.tokens()), SCM_STATUS_SUCCESS);
    Dx9Program q(kVs20);
    q.add(44, {});  // break
    EXPECT_EQ(decode(q.tokens()), SCM_STATUS_SUCCESS);
}

}  // namespace

namespace {

// The walks bound their reads themselves, whatever a pre-scan let through: each stream is
// decoded into a record that a valid stream of its format has set up.
TEST_F(HirDecoderTest, WalksRefuseMalformedStreamsOnTheirOwn) {
    // The walks write into the shader record, which this decoding prepares and keeps alive while
    // they are called directly below.
    ASSERT_EQ(decode(Dx9Program(kPs20).add(kMov, {dx9Dst(kTemp, 0), dx9Src(kTemp, 1)}).tokens()), SCM_STATUS_SUCCESS);
    // The fifth stream has a parameter word without bit 31, which D3D9 sets on each parameter
    // token. The last one ends after its version word.
    const Words dx9[] = {
        {kPs20, 0x0F000001, dx9Dst(kTemp, 0), 0x0000FFFF},  // length beyond the stream
        {kPs20, 0x0010FFFE, 0x0000FFFF},                   // comment beyond the stream
        {kPs20, 0x02000001, dx9Dst(kTemp, 0), dx9Src(kTemp, 1)},  // no end token
        {kPs20, 116, 0x0000FFFF},                          // an opcode without a row
        {kPs20, 0x01000001, 0x00000001, 0x0000FFFF},       // a destination that is no parameter token
        {kPs20},
    };
    for (const Words& tokens : dx9) {
        EXPECT_EQ(scmCodeGenHirForDx9_exc(&context_, info(), tokens.data(), static_cast<uint32_t>(tokens.size())),
                  SCM_STATUS_INVALID);
    }
    // The record has to be set up again for the other format before the D3D10 walk uses it.
    ASSERT_EQ(decode(Dx10Program(0, 0x40).add(kD10Ret, {}).tokens()), SCM_STATUS_SUCCESS);
    // The second word is the program's length in words. In the custom-data row the block claims 9
    // words while the program has two left for it, and in the mov row the operand's index word is
    // missing although the instruction's length includes it.
    const Words dx10[] = {
        {0x40, 3, 0x00000036},                                // an instruction of length 0
        {0x40, 100, 0x0100003E},                              // a length beyond the words
        {0x40, 3, 0x010000DE},                                // an opcode without a row
        {0x40, 4, kD10CustomData | 3u << 11, 9},              // custom data beyond the program
        {0x40, 4, 0x03000036, dx10Operand(kT10Temp, 2, 0, 0xF, 1)},  // an operand cut short
        {0x40},
    };
    for (const Words& tokens : dx10) {
        EXPECT_EQ(scmCodeGenHirForDX10_exc(&context_, info(), tokens.data(), static_cast<uint32_t>(tokens.size())),
                  SCM_STATUS_INVALID);
    }
}

}  // namespace

}  // namespace hir_decoder_test
