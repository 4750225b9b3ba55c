#include "compiler/optimize/hir_mul_dp_transform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/driver/routines.h"
#include "compiler/ir/basic_blocks.h"
#include "compiler/ir/compiler_allocations.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/instruction_lists.h"
#include "compiler/optimize/scm_hir_optimize_exc.h"
#include "compiler/support/compiler_fixture.h"
#include "compiler/support/token_builder.h"
#include "tools/shader_decode.h"
#include "compiler/support/eu_evaluator.h"
#include "compiler/support/hir_pass_fixture.h"
#include "compiler/support/ir_invariants.h"

// This file's own names, kept apart from the other sources of its unity batch.
namespace hir_mul_dp_transform_test {

namespace {

using kqgtest::HirOperand;
using kqgtest::HirOutputs;
using kqgtest::Lanes;
using kqgtest::output;
using kqgtest::temp;
using kqgtest::tempLane;
using kqgtest::wholeRegister;

constexpr uint32_t kMul = SCM_OP_DX10_MUL, kDp3 = SCM_OP_DX10_DP3;
constexpr uint32_t kSaturate = 0x1;
// The rewrite sums the unscaled products and scales the sum once: the outputs agree with
// the original's within this relative tolerance, not bit for bit.
constexpr float kRelativeTolerance = 1e-5f;

HirOperand inputLane(uint32_t n, uint32_t lane) {
    HirOperand o = wholeRegister(SCM_HIR_INPUT, n);
    for (uint32_t& s : o.swizzle) {
        s = lane;
    }
    return o;
}

HirOperand r(uint32_t n) { return wholeRegister(SCM_HIR_TEMP, n); }

float asFloat(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

::testing::AssertionResult closeOutputs(const HirOutputs& before, const HirOutputs& after) {
    if (before.size() != after.size()) {
        return ::testing::AssertionFailure() << "different output registers";
    }
    for (const auto& [reg, lanes] : before) {
        const Lanes& other = after.at(reg);
        for (uint32_t c = 0; c < 4; ++c) {
            const float a = asFloat(lanes[c]), b = asFloat(other[c]);
            if (std::fabs(a - b) > kRelativeTolerance * std::fmax(std::fabs(a), std::fabs(b))) {
                return ::testing::AssertionFailure() << "o" << reg << " lane " << c << ": " << a << " then " << b;
            }
        }
    }
    return ::testing::AssertionSuccess();
}

class MulDpTransformTest : public kqgtest::HirPassTest {
public:
    // mov r1, v1 / mov r3, v3: the vectors of the product and the dot product.
    void loadVectors() {
        op(SCM_OP_DX10_MOV, temp(1), {wholeRegister(SCM_HIR_INPUT, 1)});
        op(SCM_OP_DX10_MOV, temp(3), {wholeRegister(SCM_HIR_INPUT, 3)});
    }
    // mul r0.<mask>, r1, v0.xxxx / dp3 r2.x, r0, r3
    void mulThenDot(uint32_t mulMask = 0x7) {
        mul_ = op(kMul, temp(0, mulMask), {r(1), inputLane(0, 0)});
        dot_ = op(kDp3, temp(2, 0x1), {r(0), r(3)});
    }
    void end() {
        op(SCM_OP_DX10_MOV, output(0, 0x1), {tempLane(2, 0)});
        op(SCM_OP_DX10_RET);
    }

    // One routine with its HIR blocks, as the pipeline has them when the pass runs.
    void buildBlocks() {
        ASSERT_EQ(scmSetupRoutinesWithInlining_exc(&context_, info(), 1), SCM_STATUS_SUCCESS);
        ASSERT_EQ(scmBuildHIRBasicBlocks_exc(info(), 0), SCM_STATUS_SUCCESS);
    }

    HirOutputs run() {
        HirOutputs outputs;
        const Lanes v0{bits(1.5f), bits(-2.0f), bits(7.0f), 0};
        const Lanes v1{bits(0.3f), bits(1.7f), bits(-4.25f), bits(9.0f)};
        const Lanes v3{bits(2.5f), bits(-0.6f), bits(1.1f), bits(3.0f)};
        EXPECT_TRUE(runOutputs({{0, v0}, {1, v1}, {3, v3}}, &outputs));
        return outputs;
    }

    // Runs the pass: the listing becomes the expected one (empty: stays as it was), the
    // invariants hold and the outputs agree within the tolerance.
    void expectPass(const std::string& expected) {
        buildBlocks();
        const HirOutputs before = run();
        const std::string original = listing();
        ASSERT_EQ(scmTransformMULDPOpt_exc(info()), SCM_STATUS_SUCCESS);
        EXPECT_TRUE(kqgtest::hirInvariantsHold(info()));
        EXPECT_EQ(listing(), expected.empty() ? original : expected) << "from:\n" << original;
        EXPECT_TRUE(closeOutputs(before, run())) << listing();
        EXPECT_EQ(program()->hirLoopDepth, 0u);
    }

    static uint32_t bits(float f) { return kqgtest::floatBits(f); }

    INSTR_DESCRIPTOR* mul_ = nullptr;
    INSTR_DESCRIPTOR* dot_ = nullptr;
};

// mul r0.xyz, r1.xyz, v0.xxxx / dp3 r2.x, r0.xyz, r3.xyz with r0 dead afterwards becomes
// dp3 t.x, r1.xyz, r3.xyz / mul r2.x, t.xxxx, v0.xxxx.
TEST_F(MulDpTransformTest, AScaledVectorIsSummedFirstAndScaledOnce) {
    loadVectors();
    mulThenDot();
    end();
    expectPass(
        "mov r1, v1\n"
        "mov r3, v3\n"
        "dp3 r4096.x, r1, r3\n"
        "mul r2.x, r4096.x, v0.x\n"
        "mov o0.x, r2.x\n"
        "ret\n");
}

// The same with r0.x read after the dot product: the product stays.
TEST_F(MulDpTransformTest, AProductReadAfterTheDotProductStays) {
    loadVectors();
    mulThenDot();
    op(SCM_OP_DX10_MOV, output(1, 0x1), {tempLane(0, 0)});
    end();
    expectPass("");
}

// A saturating mul or dp (the clamp would move from each product to the sum), or a write to
// the dot product's other vector between them, keeps the pair.
TEST_F(MulDpTransformTest, SaturationOrAWriteBetweenKeepsThePair) {
    for (uint32_t variant = 0; variant < 3; ++variant) {
        SCOPED_TRACE(variant);
        restart();
        loadVectors();
        mul_ = op(kMul, temp(0, 0x7), {r(1), inputLane(0, 0)});
        if (variant == 2) {
            op(SCM_OP_DX10_MOV, temp(3, 0x2), {inputLane(0, 1)});
        }
        dot_ = op(kDp3, temp(2, 0x1), {r(0), r(3)});
        (variant == 0 ? mul_ : dot_)->dst[0].dstModifier |= variant < 2 ? kSaturate : 0;
        end();
        expectPass("");
        EXPECT_EQ(dot_->hirFlags & SCM_HIRF_MULDP, 0u);
    }
}

// Inside a loop the product's later reads are unknown: the dot product is marked for the
// MIR pass instead (the scalar is the mul's source 1, the product the dot's source 0).
TEST_F(MulDpTransformTest, InsideALoopTheDotProductIsMarkedForTheMirPass) {
    loadVectors();
    op(SCM_OP_DX10_LOOP);
    mulThenDot();
    op(SCM_OP_DX10_MOV, output(0, 0x1), {tempLane(2, 0)});
    op(SCM_OP_DX10_BREAK);
    op(SCM_OP_DX10_ENDLOOP);
    op(SCM_OP_DX10_RET);
    expectPass("");
    EXPECT_EQ(dot_->hirFlags & (SCM_HIRF_MULDP | SCM_HIRF_MULDP_FACTOR_MASK | SCM_HIRF_MULDP_SIDE |
                                SCM_HIRF_MULDP_ADJACENT),
              SCM_HIRF_MULDP | 1u << SCM_HIRF_MULDP_FACTOR_SHIFT | SCM_HIRF_MULDP_SIDE);
}

// mul r0.xyzw followed by a dp3 reading r0.xyz: a w-only copy of the mul stays for the later
// read of r0.w, the xyz part is rewritten.
TEST_F(MulDpTransformTest, AWiderMulIsSplit) {
    loadVectors();
    mulThenDot(0xF);
    op(SCM_OP_DX10_MOV, output(1, 0x1), {tempLane(0, 3)});
    end();
    expectPass(
        "mov r1, v1\n"
        "mov r3, v3\n"
        "mul r0.w, r1, v0.x\n"
        "dp3 r4096.x, r1, r3\n"
        "mul r2.x, r4096.x, v0.x\n"
        "mov o1.x, r0.w\n"
        "mov o0.x, r2.x\n"
        "ret\n");
}

// Pattern 1: dp3 r2.x, r0, v0.xxxx with r0 from mul r0.xyz, r1, r3 becomes
// dp3 r0.x, r1, r3 / mul r2.x, r0.xxxx, v0.xxxx; a read of r0 between the mul and the dot
// product (which would see the sum) keeps the pair.
TEST_F(MulDpTransformTest, AScalarDotOperandTakesTheProductsSum) {
    for (const bool readBetween : {false, true}) {
        SCOPED_TRACE(readBetween);
        restart();
        loadVectors();
        mul_ = op(kMul, temp(0, 0x7), {r(1), r(3)});
        if (readBetween) {
            op(SCM_OP_DX10_MOV, output(1, 0x1), {tempLane(0, 0)});
        }
        dot_ = op(kDp3, temp(2, 0x1), {r(0), inputLane(0, 2)});
        end();
        expectPass(readBetween ? ""
                               : "mov r1, v1\n"
                                 "mov r3, v3\n"
                                 "dp3 r0.x, r1, r3\n"
                                 "mul r2.x, r0.x, v0.z\n"
                                 "mov o0.x, r2.x\n"
                                 "ret\n");
    }
}

// A saturating mul keeps pattern 1's pair too.
TEST_F(MulDpTransformTest, ASaturatingMulKeepsTheScalarDotOperandsPair) {
    loadVectors();
    mul_ = op(kMul, temp(0, 0x7), {r(1), r(3)});
    mul_->dst[0].dstModifier |= kSaturate;
    dot_ = op(kDp3, temp(2, 0x1), {r(0), inputLane(0, 2)});
    end();
    expectPass("");
}

// Splitting reads its own destination: refused, nothing changed; a copy takes the lanes
// the instruction gives up.
TEST_F(MulDpTransformTest, DividingAnInstruction) {
    loadVectors();
    INSTR_DESCRIPTOR* pSelf = op(kMul, temp(1), {r(1), r(3)});
    INSTR_DESCRIPTOR* pOther = op(kMul, temp(0), {r(1), r(3)});
    end();
    buildBlocks();
    const std::string original = listing();
    EXPECT_EQ(scmDivideInstr_exc(info(), pSelf, 0x7), SCM_STATUS_REFUSED);
    EXPECT_EQ(listing(), original);
    ASSERT_EQ(scmDivideInstr_exc(info(), pOther, 0x7), SCM_STATUS_SUCCESS);
    EXPECT_EQ(pOther->dst[0].writeMask, 0x7u);
    ASSERT_NE(pOther->prev, nullptr);
    EXPECT_EQ(pOther->prev->dst[0].writeMask, 0x8u);
    EXPECT_NE(pOther->prev->positionStamp, pOther->positionStamp);
    EXPECT_TRUE(kqgtest::hirInvariantsHold(info()));
}

// With the pool exhausted the split fails: 0x80000002 and the HIR as it was.
TEST_F(MulDpTransformTest, AFailedSplitLeavesTheHirUnchanged) {
    loadVectors();
    mulThenDot(0xF);
    op(SCM_OP_DX10_MOV, output(1, 0x1), {tempLane(0, 3)});
    end();
    buildBlocks();
    const std::string original = listing();
    // A pool without an area hands out nothing.
    void* const pArea = info()->hirPool.area;
    info()->hirPool.area = nullptr;
    EXPECT_EQ(scmTransformMULDPOpt_exc(info()), SCM_STATUS_OUT_OF_MEMORY);
    info()->hirPool.area = pArea;
    EXPECT_EQ(listing(), original);
    EXPECT_TRUE(kqgtest::hirInvariantsHold(info()));
}

// vs_4_0: dcl_input v0 to v3 / dcl_output o0 / loop / mul r0.xyz, v1, v0.xxxx / dp3 r1.x, r0, v2 / mov o0, r1.xxxx /
// breakc_nz v3.x / endloop / ret. Inside the loop the product's later reads are unknown:
// on the pipeline's HIR the pass marks the dot product for the MIR pass (the scalar the
// mul's source 1, the product the dot product's source 0) and leaves the pair in place;
// the lowered and replicated product (one FMUL of three lanes) and the FMAC become the
// FMAC of the unscaled vector and one FMUL by the scalar.
class MulDpRoadTest : public kqgtest::CompilerTest {
protected:
    static constexpr uint32_t kDclInput = 95, kDclOutput = 101;
    static std::vector<uint32_t> tokens() {
        kqgtest::Dx10Program p(1, 0x40);
        for (uint32_t v = 0; v < 4; ++v) {
            p.add(kDclInput, {kqgtest::dx10Dst(1, v)});
        }
        p.add(kDclOutput, {kqgtest::dx10Dst(2, 0)});
        p.add(48, {});
        p.add(56, {kqgtest::dx10Dst(0, 0, 0x7), kqgtest::dx10Src(1, 1), kqgtest::dx10Src(1, 0, 0x00)});
        p.add(16, {kqgtest::dx10Dst(0, 1, 0x1), kqgtest::dx10Src(0, 0), kqgtest::dx10Src(1, 2)});
        p.add(54, {kqgtest::dx10Dst(2, 0), kqgtest::dx10Src(0, 1, 0x00)});
        p.add(3, {kqgtest::dx10Component(1, 3, 0)}, 0x80);
        p.add(22, {});
        p.add(62, {});
        return p.tokens();
    }

    // The marks of the dot product after the HIR pass, the MIR lines before and after the
    // MIR pass, and the words handed over (before the word whose address they share, the
    // vertex shader's input fetches, which take no address and which the fetch unit runs
    // from the record), compiled with the pass mask given.
    struct Compiled {
        uint32_t marks = 0;
        std::vector<std::string> mirBefore, mirAfter;
        std::vector<kqgtest::EuCodeWord> words;
    };
    Compiled compile(uint64_t passMask) {
        Compiled out;
        context_.passMask = passMask;
        kqgshader::HirDecoding decoding(&context_, info());
        EXPECT_EQ(decoding.decode(tokens()), SCM_STATUS_SUCCESS);
        const kqgshader::StepCheck check = [&](const char* step) {
            const std::string name = step;
            if (name == "MUL/DP transform") {
                for (const INSTR_DESCRIPTOR* q = info()->hirHead; q != nullptr; q = q->next) {
                    out.marks = q->opcode == kDp3 ? q->hirFlags & (SCM_HIRF_MULDP | SCM_HIRF_MULDP_FACTOR_MASK |
                                                                  SCM_HIRF_MULDP_SIDE | SCM_HIRF_MULDP_ADJACENT)
                                                  : out.marks;
                }
            } else if (name == "register renaming") {
                out.mirBefore = decoding.mirLines();
            } else if (name == "MUL/DP optimisation") {
                out.mirAfter = decoding.mirLines();
            }
            return true;
        };
        STM_SHADER_INSTANCE_EXC instance{};
        const bool ok = kqgshader::prepareRoutines(&context_, info(), check).status == SCM_STATUS_SUCCESS &&
                        kqgshader::generateMir(&context_, info(), check).status == SCM_STATUS_SUCCESS &&
                        kqgshader::allocateRegisters(&context_, info(), check).status == SCM_STATUS_SUCCESS &&
                        kqgshader::fixUpMir(&context_, info(), check).status == SCM_STATUS_SUCCESS &&
                        kqgshader::encodeProgram(&context_, info(), check).status == SCM_STATUS_SUCCESS &&
                        kqgshader::handOver(&context_, info(), &instance, check).status == SCM_STATUS_SUCCESS;
        EXPECT_TRUE(ok);
        std::multimap<uint32_t, uint64_t> fetches;
        for (const MIR_INST_EXC* p = program()->routines[0].firstMir; ok && p != nullptr; p = p->nextInst) {
            if (p->opcodeWord == EU_ILD) {
                fetches.emplace(p->euAddress, p->euWord);
            }
        }
        const auto* pCode = static_cast<const uint64_t*>(instance.code);
        for (uint32_t address = 0; ok && address < instance.codeLength / sizeof(uint64_t); ++address) {
            const auto [first, last] = fetches.equal_range(address);
            for (auto it = first; it != last; ++it) {
                out.words.push_back({address, it->second});
            }
            out.words.push_back({address, pCode[address]});
        }
        scmFreeCompilerMemory_exc(&context_, const_cast<void*>(instance.code));
        return out;
    }

    // The index of the first line naming the mnemonic (as a whole word), or the count.
    static size_t find(const std::vector<std::string>& lines, const std::string& mnemonic) {
        for (size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].find(" " + mnemonic + " ") != std::string::npos) {
                return i;
            }
        }
        return lines.size();
    }

    // v# channel c holds 1.25 + 0.5 (4# + c) (v3.x non-zero: the loop runs once); registers
    // hold a NaN until written. What the run emits.
    static std::map<std::pair<uint32_t, uint32_t>, uint32_t> run(const std::vector<kqgtest::EuCodeWord>& words) {
        constexpr uint32_t kLeftover = 0x7FC0DEAD, kGeneralRegisters = 256, kInputChannels = 16;
        kqgtest::EuEvaluator eu(words);
        for (uint32_t r = 0; r < kGeneralRegisters; ++r) {
            eu.setRegister(r, kLeftover);
        }
        for (uint32_t i = 0; i < kInputChannels; ++i) {
            eu.setInput(i, kqgtest::floatBits(1.25f + 0.5f * static_cast<float>(i)));
        }
        const kqgtest::EuRunResult end = eu.run();
        EXPECT_EQ(end.end, kqgtest::EuRunEnd::Finished) << end.detail();
        return eu.groupOutputs();
    }
};

TEST_F(MulDpRoadTest, InsideALoopThePipelineMarksTheDotProductAndTheMirPassScalesItsSum) {
    const Compiled marked = compile(~0ull);
    EXPECT_EQ(marked.marks, SCM_HIRF_MULDP | 1u << SCM_HIRF_MULDP_FACTOR_SHIFT | SCM_HIRF_MULDP_SIDE);
    // Before: FMUL.3 t, v1, v0.x / FMAC.3 r, t, v2. After: FMAC.3 t, v1, v2 / FMUL r, t, v0.x.
    const size_t product = find(marked.mirBefore, "FMUL.3");
    ASSERT_LT(product + 1, marked.mirBefore.size());
    EXPECT_NE(marked.mirBefore[product + 1].find(" FMAC.3 "), std::string::npos);
    const size_t sum = find(marked.mirAfter, "FMAC.3");
    ASSERT_LT(sum + 1, marked.mirAfter.size());
    EXPECT_EQ(find(marked.mirAfter, "FMUL.3"), marked.mirAfter.size());
    EXPECT_NE(marked.mirAfter[sum + 1].find(" FMUL "), std::string::npos);
    EXPECT_NE(marked.mirAfter[sum + 1].find("_noRep"), std::string::npos) << "the scalar v0.x";

    // Without bit 9 neither pass runs: the replicated product stays.
    const Compiled plain = compile(~0ull & ~(1ull << 9));
    EXPECT_EQ(plain.marks, 0u);
    EXPECT_LT(find(plain.mirBefore, "FMUL.3"), plain.mirBefore.size());

    // The words compute what those without the passes compute, up to rounding, in every
    // channel of o0.
    const auto after = run(marked.words);
    const auto before = run(plain.words);
    ASSERT_EQ(after.size(), before.size());
    ASSERT_FALSE(after.empty());
    for (const auto& [key, bits] : before) {
        ASSERT_EQ(after.count(key), 1u);
        const float value = asFloat(bits);
        EXPECT_TRUE(std::isfinite(value) && value != 0.0f) << value;
        EXPECT_NEAR(asFloat(after.at(key)), value, kRelativeTolerance * std::fabs(value));
    }
}

}  // namespace

}  // namespace hir_mul_dp_transform_test
