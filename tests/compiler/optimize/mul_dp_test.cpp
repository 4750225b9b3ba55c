#include "compiler/optimize/mul_dp.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <utility>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/hir_records.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/support/dataflow_fixture.h"
#include "compiler/support/optimiser_harness.h"
#include "compiler/support/shader_versions.h"

// A named namespace: the test programs are built in unity batches.
namespace mul_dp_test {

using kqgtest::gpr;
using kqgtest::imm;
using kqgtest::IrProgram;
using kqgtest::MirOperand;
using kqgtest::patternConstant;
using kqgtest::patternOutput;
using kqgtest::patternTemp;

constexpr uint32_t kDp4 = 9;
constexpr uint32_t kHirTemp = 0;

// The HIR pair of dot product d as the lowering leaves it, MUL t = x * s (t = HIR temporary
// 4 + d) feeding DP at the source other than `side`, marked with the scalar's source
// `factor`, or as three FMULs right before the FMAC; the MUL's MIR starts at pFirst, the
// DP's at pFmac (position stamps 2d + 1 and 2d + 2).
struct MarkedPair {
    INSTR_DESCRIPTOR* mul;
    INSTR_DESCRIPTOR* dot;
};
MarkedPair markDotProduct(IrProgram& ir, uint32_t d, uint32_t terms, uint32_t factor, uint32_t side, bool adjacent,
                          MIR_INST_EXC* pFirst, MIR_INST_EXC* pFmac) {
    INSTR_DESCRIPTOR* pMul = ir.hir(SCM_OP_MUL);
    pMul->dst[0].regType = kHirTemp;
    pMul->dst[0].regNum = 4 + d;
    pMul->positionStamp = 2 * d + 1;
    pMul->firstMir = adjacent ? nullptr : pFirst;
    INSTR_DESCRIPTOR* pDot = ir.hir(terms == 3 ? SCM_OP_DP3 : kDp4);
    pDot->src[1 - side].regType = kHirTemp;
    pDot->src[1 - side].regNum = 4 + d;
    pDot->positionStamp = 2 * d + 2;
    pDot->firstMir = pFmac;
    pDot->hirFlags = (adjacent ? SCM_HIRF_MULDP_ADJACENT : SCM_HIRF_MULDP | factor << SCM_HIRF_MULDP_FACTOR_SHIFT) |
                     (side == 1 ? SCM_HIRF_MULDP_SIDE : 0);
    return {pMul, pDot};
}

// One program: MUL r4 = x * s (HIR), DP r = dp(r4, y) marked with the scalar at source 1
// and y at source 1, lowered as FMULs of register 10 and an FMAC; the variation changes
// the MIR before the pass. The MIR runs before and after: the same outputs within the
// rounding tolerance.
class MulDpTest : public kqgtest::StraightLineProgramTest {
public:
    struct Lowered {
        MIR_INST_EXC* fmuls[4] = {};
        MIR_INST_EXC* fmac = nullptr;
        INSTR_DESCRIPTOR* mul = nullptr;
        INSTR_DESCRIPTOR* dot = nullptr;
    };
    using Vary = std::function<void(MulDpTest&, IrProgram&, Lowered&)>;

    // With copyBeforeFmac a copy stands between the last FMUL and the FMAC; with replicated
    // the FMULs are one of count terms - 1 (as the replication pass leaves them), the
    // scalar read alike in every repetition.
    std::string run(uint32_t terms, uint32_t fmacCount, const Vary& vary, bool copyBeforeFmac = false,
                    bool replicated = false) {
        return runPass([&](IrProgram& ir) { lower(ir, terms, fmacCount, vary, copyBeforeFmac, replicated); },
                       kqgtest::PS30, scmDoMulDPOptInMir_exc, true, kqgtest::kRoundingTolerance);
    }

    void lower(IrProgram& ir, uint32_t terms, uint32_t fmacCount, const Vary& vary, bool copyBeforeFmac,
               bool replicated) {
        op(ir, EU_FMOV, patternTemp(1), {patternConstant(1)}, 3);
        Lowered lowered;
        for (uint32_t i = 0; i < (replicated ? 1 : terms); ++i) {
            lowered.fmuls[i] = op(ir, EU_FMUL, patternTemp(10, i), {patternTemp(1, i), patternConstant(2, 0)},
                                  replicated ? terms - 1 : 0);
            lowered.fmuls[i]->positionStamp = 1;
        }
        if (replicated) {
            lowered.fmuls[0]->src[1].chanSel |= SCM_SRC_NO_REPLICATION;
        }
        if (copyBeforeFmac) {
            op(ir, EU_FMOV, patternOutput(1), {patternConstant(4)});
        }
        lowered.fmac = op(ir, EU_FMAC, patternOutput(0), {patternTemp(10), patternConstant(3)}, fmacCount);
        lowered.fmac->positionStamp = 2;
        const MarkedPair pair = markDotProduct(ir, 0, terms, 1, 1, false, lowered.fmuls[0], lowered.fmac);
        lowered.mul = pair.mul;
        lowered.dot = pair.dot;
        vary(*this, ir, lowered);
    }
};

TEST_F(MulDpTest, ScaledDotProductsScaleTheDotProduct) {
    struct Case {
        const char* what;
        uint32_t terms;
        uint32_t fmacCount;
        MulDpTest::Vary vary;
        const char* after;
        bool copyBeforeFmac = false;
        bool replicated = false;
    };
    const auto none = [](MulDpTest&, IrProgram&, MulDpTest::Lowered&) {};
    // The FMULs right before the FMAC, the scalar their source 1 (the marked index says 0),
    // and no multiplication to follow from the dot product.
    const auto adjacent = [](MulDpTest&, IrProgram&, MulDpTest::Lowered& l) {
        l.dot->hirFlags = SCM_HIRF_MULDP_ADJACENT | SCM_HIRF_MULDP_SIDE;
        l.mul->firstMir = nullptr;
    };
    const Case cases[] = {
        {"dp4 of x * s and y", 4, 3, none,
         "FMOV.4 R4(0), c1[0]\nFMAC.4 R40(0), R4(0), c3[0]\nFMUL R815104(0), R40(0), c2[0]\nBLR\n"},
        {"dp3 of x * s and y", 3, 2, none,
         "FMOV.4 R4(0), c1[0]\nFMAC.3 R40(0), R4(0), c3[0]\nFMUL R815104(0), R40(0), c2[0]\nBLR\n"},
        {"dp3 whose three FMULs stand right before the FMAC", 3, 2, adjacent,
         "FMOV.4 R4(0), c1[0]\nFMAC.3 R40(0), R4(0), c3[0]\nFMUL R815104(0), R40(0), c2[0]\nBLR\n"},
        {"the FMULs right before the FMAC, the scalar their source 0", 3, 2,
         [&](MulDpTest& t, IrProgram& ir, MulDpTest::Lowered& l) {
             adjacent(t, ir, l);
             for (uint32_t i = 0; i < 3; ++i) {
                 std::swap(l.fmuls[i]->src[0], l.fmuls[i]->src[1]);
             }
         },
         "FMOV.4 R4(0), c1[0]\n"
         "FMUL R40(0), c2[0], R4(0)\nFMUL R41(0), c2[0], R5(0)\nFMUL R42(0), c2[0], R6(0)\n"
         "FMAC.3 R815104(0), R40(0), c3[0]\nBLR\n"},
        {"a dp4 marked as three FMULs right before the FMAC", 4, 3, adjacent,
         "FMOV.4 R4(0), c1[0]\n"
         "FMUL R40(0), R4(0), c2[0]\nFMUL R41(0), R5(0), c2[0]\nFMUL R42(0), R6(0), c2[0]\n"
         "FMUL R43(0), R7(0), c2[0]\nFMAC.4 R815104(0), R40(0), c3[0]\nBLR\n"},
        {"a product read elsewhere", 4, 3,
         [](MulDpTest& t, IrProgram& ir, MulDpTest::Lowered&) {
             t.op(ir, EU_FMOV, patternOutput(1), {patternTemp(10, 2)});
         },
         "FMOV.4 R4(0), c1[0]\n"
         "FMUL R40(0), R4(0), c2[0]\nFMUL R41(0), R5(0), c2[0]\nFMUL R42(0), R6(0), c2[0]\n"
         "FMUL R43(0), R7(0), c2[0]\nFMAC.4 R815104(0), R40(0), c3[0]\nFMOV R815105(0), R42(0)\nBLR\n"},
        {"y of kind 1", 4, 3,
         [](MulDpTest&, IrProgram&, MulDpTest::Lowered& l) { l.fmac->src[1].regKind = SCM_KIND_REG_INDEXED; },
         "FMOV.4 R4(0), c1[0]\n"
         "FMUL R40(0), R4(0), c2[0]\nFMUL R41(0), R5(0), c2[0]\nFMUL R42(0), R6(0), c2[0]\n"
         "FMUL R43(0), R7(0), c2[0]\nFMAC.4 R815104(0), R40(0), R-I12(0)\nBLR\n"},
        {"s of kind 1", 4, 3,
         [](MulDpTest&, IrProgram&, MulDpTest::Lowered& l) {
             for (MIR_INST_EXC* p : l.fmuls) {
                 p->src[1].regKind = SCM_KIND_REG_INDEXED;
             }
         },
         "FMOV.4 R4(0), c1[0]\n"
         "FMUL R40(0), R4(0), R-I8(0)\nFMUL R41(0), R5(0), R-I8(0)\nFMUL R42(0), R6(0), R-I8(0)\n"
         "FMUL R43(0), R7(0), R-I8(0)\nFMAC.4 R815104(0), R40(0), c3[0]\nBLR\n"},
        {"a dp4 FMAC of count 2", 4, 2, none,
         "FMOV.4 R4(0), c1[0]\n"
         "FMUL R40(0), R4(0), c2[0]\nFMUL R41(0), R5(0), c2[0]\nFMUL R42(0), R6(0), c2[0]\n"
         "FMUL R43(0), R7(0), c2[0]\nFMAC.3 R815104(0), R40(0), c3[0]\nBLR\n"},
        {"x channels out of order", 4, 3,
         [](MulDpTest&, IrProgram&, MulDpTest::Lowered& l) { l.fmuls[2]->src[0].regNo = scmRegNo(1, 3); },
         "FMOV.4 R4(0), c1[0]\n"
         "FMUL R40(0), R4(0), c2[0]\nFMUL R41(0), R5(0), c2[0]\nFMUL R42(0), R7(0), c2[0]\n"
         "FMUL R43(0), R7(0), c2[0]\nFMAC.4 R815104(0), R40(0), c3[0]\nBLR\n"},
        {"an instruction between the last FMUL and the FMAC", 4, 3, none,
         "FMOV.4 R4(0), c1[0]\n"
         "FMUL R40(0), R4(0), c2[0]\nFMUL R41(0), R5(0), c2[0]\nFMUL R42(0), R6(0), c2[0]\n"
         "FMUL R43(0), R7(0), c2[0]\nFMOV R815105(0), c4[0]\nFMAC.4 R815104(0), R40(0), c3[0]\nBLR\n",
         true},
        {"dp3 of x * s replicated into one FMUL", 3, 2, none,
         "FMOV.4 R4(0), c1[0]\nFMAC.3 R40(0), R4(0), c3[0]\nFMUL R815104(0), R40(0), c2[0]_noRep\nBLR\n", false,
         true},
        {"dp4 of x * s replicated into one FMUL", 4, 3, none,
         "FMOV.4 R4(0), c1[0]\nFMAC.4 R40(0), R4(0), c3[0]\nFMUL R815104(0), R40(0), c2[0]_noRep\nBLR\n", false,
         true},
        {"a replicated product read elsewhere", 3, 2,
         [](MulDpTest& t, IrProgram& ir, MulDpTest::Lowered&) {
             t.op(ir, EU_FMOV, patternOutput(1), {patternTemp(10, 2)});
         },
         "FMOV.4 R4(0), c1[0]\nFMUL.3 R40(0), R4(0), c2[0]_noRep\nFMAC.3 R815104(0), R40(0), c3[0]\n"
         "FMOV R815105(0), R42(0)\nBLR\n",
         false, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(c.terms, c.fmacCount, c.vary, c.copyBeforeFmac, c.replicated), c.after) << c.what;
    }
}

// Random straight-line programs of scaled dot products dp(x * s, y) of three or four terms,
// lowered as the pass expects them (FMULs of consecutive channels of x by one scalar, an
// FMAC reading the product) and marked as the fixtures mark them, the scalar's source and
// the product's side varying, some marked as standing right before the FMAC. Some miss the
// pattern: a product read elsewhere, an operand of kind 1, an FMAC of another count, an
// instruction between the last FMUL and the FMAC, an absolute product, x, s or y in the
// group of the product, which the FMULs write. Writes of the registers in between.
// Finite inputs (temporaries loaded with multiples of 1/4); the outputs within the
// rounding tolerance after the pass.
class MulDpRandomTest : public kqgtest::StraightLineProgramTest {
public:
    // The first FMUL of every dot product built: it becomes the FMAC when the pass fires.
    std::set<const MIR_INST_EXC*> firstProducts;

    void randomProgram(IrProgram& ir, std::mt19937& random) {
        firstProducts.clear();
        const auto pick = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
        const auto quarter = [&] {
            const float value = static_cast<float>(1 + pick(12)) / 4.0f * (pick(3) == 0 ? -1.0f : 1.0f);
            uint32_t bits = 0;
            std::memcpy(&bits, &value, sizeof bits);
            return bits;
        };
        const auto interfere = [&] {
            const MirOperand to = patternTemp(1 + pick(8), pick(4));
            if (pick(2) == 0) {
                op(ir, EU_MOVIMM, to, {imm(quarter())});
            } else {
                op(ir, EU_FMOV, to, {patternTemp(1 + pick(8), pick(4))});
            }
        };
        // An operand of kind 1 now and then, its four channels loaded first.
        const auto indexedSometimes = [&](MirOperand operand) {
            if (pick(12) == 0) {
                operand.kind = SCM_KIND_REG_INDEXED;
                for (uint32_t c = 0; c < 4; ++c) {
                    op(ir, EU_MOVIMM, {SCM_KIND_REG_INDEXED, scmRegQuad(operand.reg) + c}, {imm(quarter())});
                }
            }
            return operand;
        };
        for (uint32_t reg = 1; reg <= 8; ++reg) {
            for (uint32_t c = 0; c < 4; ++c) {
                op(ir, EU_MOVIMM, patternTemp(reg, c), {imm(quarter())});
            }
        }
        const uint32_t dots = 2 + pick(3);
        for (uint32_t d = 0; d < dots; ++d) {
            const uint32_t terms = 3 + pick(2);
            const uint32_t factor = pick(2);
            const uint32_t side = pick(2);
            const bool adjacent = factor == 1 && pick(4) == 0;
            const uint32_t product = pick(8) == 0 ? 1 + pick(8) : 20 + d;
            MirOperand x = patternTemp(1 + pick(8), pick(6) == 0 ? pick(4) : 0);
            MirOperand s = pick(3) == 0 ? imm(quarter())
                                        : indexedSometimes(pick(4) == 0 ? patternConstant(2 + pick(3), pick(4))
                                                                        : patternTemp(1 + pick(8), pick(4)));
            MirOperand y = indexedSometimes(pick(4) == 0 ? patternConstant(1 + pick(3)) : patternTemp(1 + pick(8)));
            // x, s or y in the group of the product, which the FMULs write.
            const uint32_t overlap = pick(12);
            if (overlap >= 1 && overlap <= 3 && product >= 20) {
                for (uint32_t c = 0; c < 4; ++c) {
                    op(ir, EU_MOVIMM, patternTemp(product, c), {imm(quarter())});
                }
                x = overlap == 1 ? patternTemp(product, 1 + pick(3)) : x;
                s = overlap == 2 ? patternTemp(product, 3) : s;
                y = overlap == 3 ? patternTemp(product) : y;
            }
            const uint32_t xModifier = pick(4) == 0 ? 1 + pick(3) : 0;
            const uint32_t sModifier = pick(4) == 0 ? 1 + pick(3) : 0;
            if (pick(2) == 0) {
                interfere();
            }
            MIR_INST_EXC* pFirst = nullptr;
            for (uint32_t i = 0; i < terms; ++i) {
                const MirOperand xi{x.kind, scmRegChannelOf(x.reg, i)};
                MIR_INST_EXC* pMul = op(ir, EU_FMUL, patternTemp(product, i),
                                        {factor == 1 ? xi : s, factor == 1 ? s : xi});
                pMul->src[1 - factor].modifier = xModifier;
                pMul->src[factor].modifier = sModifier;
                pMul->positionStamp = 2 * d + 1;
                pFirst = pFirst != nullptr ? pFirst : pMul;
            }
            if (pick(8) == 0) {
                interfere();
            }
            const uint32_t count = pick(8) == 0 ? 1 + pick(3) : terms - 1;
            const MirOperand to = patternTemp(1 + pick(8), pick(4));
            MIR_INST_EXC* pFmac =
                op(ir, EU_FMAC, to, {side == 1 ? patternTemp(product) : y, side == 1 ? y : patternTemp(product)}, count);
            pFmac->src[1 - side].modifier = pick(5) == 0 ? 1 + pick(3) : 0;
            pFmac->src[side].modifier = pick(4) == 0 ? 1 + pick(3) : 0;
            pFmac->positionStamp = 2 * d + 2;
            if (pick(8) == 0) {
                op(ir, EU_FMOV, patternTemp(1 + pick(8), pick(4)), {patternTemp(product, pick(terms))});
            }
            markDotProduct(ir, d, terms, factor, side, adjacent, pFirst, pFmac);
            firstProducts.insert(pFirst);
        }
        for (uint32_t reg = 1; reg <= 8; ++reg) {
            op(ir, EU_FMOV, patternOutput(4 * (reg - 1)), {patternTemp(reg)}, 3);
        }
    }

    // The dot products whose first FMUL became the FMAC.
    uint32_t rewritten(SCM_SHADER_INFO_EXC* pInfo) const {
        uint32_t fired = 0;
        for (const auto& entry : kqgtest::takeMirContents(pInfo)) {
            fired += firstProducts.count(entry.first) != 0 && entry.first->opcodeWord == EU_FMAC ? 1 : 0;
        }
        return fired;
    }
};

TEST_F(MulDpRandomTest, ProgramsComputeTheSameAfterThePass) {
    uint32_t built = 0;
    uint32_t fired = 0;
    sweepRandomStraightLine([&](IrProgram& ir, std::mt19937& random) { randomProgram(ir, random); },
                            [&](SCM_SHADER_INFO_EXC* pInfo) {
                                const int status = scmDoMulDPOptInMir_exc(pInfo);
                                built += static_cast<uint32_t>(firstProducts.size());
                                fired += rewritten(pInfo);
                                return status;
                            },
                            true, kqgtest::kRoundingTolerance);
    std::printf("MUL/DP optimisation: %u of %u scaled dot products rewritten\n", fired, built);
    EXPECT_GT(fired, built / 4);
}

// Every corpus shader in the all-ones context computes the same right before and right
// after the step, within the rounding tolerance (no HIR pass marks dot products yet: the
// step leaves the corpus as it is).
class MulDpCorpusTest : public kqgtest::CompilerTest {};

TEST_F(MulDpCorpusTest, EveryShaderComputesTheSameAcrossTheStep) {
    context_.passMask = ~0ull;
    const kqgtest::CorpusSweep totals =
        kqgtest::sweepCorpusAroundStep(&context_, info(), kqgtest::optimiserStepRow("MUL/DP optimisation"), 17);
    EXPECT_GT(totals.reached, 0u);
    EXPECT_EQ(totals.mirRewritten, 0u);
}

}  // namespace mul_dp_test
