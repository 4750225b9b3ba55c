#include "compiler/optimize/multiply_add_fusion.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <random>
#include <string>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/mir_records.h"
#include "compiler/ir/register_numbers.h"
#include "compiler/support/dataflow_fixture.h"
#include "compiler/support/optimiser_harness.h"
#include "compiler/support/shader_versions.h"

// A named namespace: the test programs are built in unity batches.
namespace multiply_add_test {

using kqgtest::gpr;
using kqgtest::imm;
using kqgtest::IrProgram;
using kqgtest::MirOperand;

constexpr uint32_t kOutput = 0xC7000;
constexpr uint32_t kOne = 0x3F800000, kTwo = 0x40000000;

MirOperand temp(uint32_t n, uint32_t c = 0) { return gpr(scmRegNo(n, c)); }
MirOperand uniform(uint32_t n, uint32_t c = 0) { return {SCM_KIND_CONSTANT, scmRegNo(n, c)}; }
MirOperand output(uint32_t c) { return gpr(kOutput + c); }
MirOperand same(MirOperand operand) {
    operand.noReplication = true;
    return operand;
}

using Pass = int (*)(SCM_SHADER_INFO_EXC*);

// Straight-line programs through one pass; the routine's MIR as printed. The program runs
// on the MIR interpreter before and after: the same outputs (up to the sign of zeros, or
// within the rounding tolerance for FMAD forming).
class MultiplyAddTest : public kqgtest::DataflowTablesTest {
public:
    using Fill = std::function<void(MultiplyAddTest&, IrProgram&)>;

    MIR_INST_EXC* op(IrProgram& ir, uint32_t word, MirOperand dst, std::initializer_list<MirOperand> srcs,
                     uint32_t repeat = 0) {
        return emit(ir, word, dst, srcs, repeat);
    }

    std::string run(Pass pass, const Fill& fill, uint32_t version = kqgtest::PS30) {
        restartProgram(64, 2048);
        info()->shaderVersion = version;
        IrProgram ir(info(), 1);
        fill(*this, ir);
        op(ir, EU_BLR, {SCM_KIND_NULL, 0}, {})->flowKind = SCM_FLOW_RETURN;
        ir.finish();
        buildFlow();
        EXPECT_EQ(kqgtest::settleUnreachedReads(info()), SCM_STATUS_SUCCESS);
        const kqgtest::ShaderExit before = kqgtest::runWholeMir(info(), 3);
        EXPECT_EQ(pass(info()), SCM_STATUS_SUCCESS);
        EXPECT_EQ(kqgtest::exitDifferences(before, kqgtest::runWholeMir(info(), 3), true, kqgtest::kRoundingTolerance),
                  std::string());
        return printedMir(0);
    }

    // FMUL and three FMADs accumulating a · b over four channels into output x; `a` and
    // `b` give each link's operands, `between` what stands after link k.
    void dotChain(IrProgram& ir, const std::function<MirOperand(uint32_t)>& a,
                  const std::function<MirOperand(uint32_t)>& b,
                  const std::function<void(uint32_t)>& between = [](uint32_t) {}) {
        op(ir, EU_FMUL, temp(10), {a(0), b(0)});
        between(0);
        for (uint32_t k = 1; k < 4; ++k) {
            op(ir, EU_FMAD, k == 3 ? output(0) : temp(10 + k), {a(k), b(k), temp(10 + k - 1)});
            between(k);
        }
    }

    // Register 5's four channels, each from the given instruction.
    void fillRegister5(IrProgram& ir, const std::function<void(uint32_t)>& channel) {
        for (uint32_t c = 0; c < 4; ++c) {
            channel(c);
        }
    }
};

struct Case {
    const char* what;
    MultiplyAddTest::Fill fill;
    const char* after;
    uint32_t version = kqgtest::PS30;
};

TEST_F(MultiplyAddTest, DotProductChainsBecomeFmac) {
    const Case cases[] = {
        {"four consecutive channels of both operands",
         [](MultiplyAddTest& t, IrProgram& ir) {
             t.dotChain(ir, [](uint32_t k) { return uniform(1, k); }, [](uint32_t k) { return uniform(2, k); });
         },
         "FMAC.4 R815104(0), c1[0], c2[0]\nBLR\n"},
        {"the same b each time",
         [](MultiplyAddTest& t, IrProgram& ir) {
             t.dotChain(ir, [](uint32_t k) { return uniform(1, k); }, [](uint32_t) { return uniform(2, 1); });
         },
         "FMAC.4 R815104(0), c1[0], c2[1]_noRep\nBLR\n"},
        {"an immediate b",
         [](MultiplyAddTest& t, IrProgram& ir) {
             t.dotChain(ir, [](uint32_t k) { return uniform(1, k); }, [](uint32_t) { return imm(kTwo); });
         },
         "FMAC.4 R815104(0), c1[0], 0x40000000\nBLR\n"},
        {"an FMUL read twice",
         [](MultiplyAddTest& t, IrProgram& ir) {
             t.dotChain(ir, [](uint32_t k) { return uniform(1, k); }, [](uint32_t k) { return uniform(2, k); });
             t.op(ir, EU_FADD, output(1), {temp(10), uniform(3)});
         },
         "FMUL R40(0), c1[0], c2[0]\nFMAD R44(0), c1[1], c2[1], R40(0)\nFMAD R48(0), c1[2], c2[2], R44(0)\n"
         "FMAD R815104(0), c1[3], c2[3], R48(0)\nFADD R815105(0), R40(0), c3[0]\nBLR\n"},
        {"a chain from channel y",
         [](MultiplyAddTest& t, IrProgram& ir) {
             t.dotChain(ir, [](uint32_t k) { return uniform(1, 1 + k); }, [](uint32_t k) { return uniform(2, k); });
         },
         "FMUL R40(0), c1[1], c2[0]\nFMAD R44(0), c1[2], c2[1], R40(0)\nFMAD R48(0), c1[3], c2[2], R44(0)\n"
         "FMAD R815104(0), c2[0], c2[3], R48(0)\nBLR\n"},
        {"an operand written between the FMUL and the FMAD that reads it",
         [](MultiplyAddTest& t, IrProgram& ir) {
             t.op(ir, EU_FMOV, temp(4), {uniform(1)}, 3);
             t.dotChain(
                 ir, [](uint32_t k) { return temp(4, k); }, [](uint32_t k) { return uniform(2, k); },
                 [&](uint32_t k) {
                     if (k == 1) {
                         t.op(ir, EU_FMOV, temp(4, 3), {uniform(3)});
                     }
                 });
         },
         "FMOV.4 R16(0), c1[0]\nFMUL R40(0), R16(0), c2[0]\nFMAD R44(0), R17(0), c2[1], R40(0)\nFMOV R19(0), c3[0]\n"
         "FMAD R48(0), R18(0), c2[2], R44(0)\nFMAD R815104(0), R19(0), c2[3], R48(0)\nBLR\n"},
        {"the result read between the FMUL and the last FMAD",
         [](MultiplyAddTest& t, IrProgram& ir) {
             t.dotChain(ir, [](uint32_t k) { return uniform(1, k); }, [](uint32_t k) { return uniform(2, k); },
                        [&](uint32_t k) {
                            if (k == 1) {
                                t.op(ir, EU_FMOV, output(1), {output(0)});
                            }
                        });
         },
         "FMUL R40(0), c1[0], c2[0]\nFMAD R44(0), c1[1], c2[1], R40(0)\nFMOV R815105(0), PDC[0]\n"
         "FMAD R48(0), c1[2], c2[2], R44(0)\nFMAD R815104(0), c1[3], c2[3], R48(0)\nBLR\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(scmDPxOpt_exc, c.fill, c.version), c.after) << c.what;
    }
}

TEST_F(MultiplyAddTest, FmacsReduceAndSplit) {
    const auto fmacOverRegister5 = [](MultiplyAddTest& t, IrProgram& ir) {
        t.op(ir, EU_FMAC, output(0), {uniform(1), temp(5)}, 3);
    };
    const Case cases[] = {
        {"a geometry shader's last term times a moved 0",
         [&](MultiplyAddTest& t, IrProgram& ir) {
             t.op(ir, EU_FMOV, temp(5), {uniform(2)}, 2);
             t.op(ir, EU_MOVIMM, temp(5, 3), {imm(0)});
             fmacOverRegister5(t, ir);
         },
         "FMOV.3 R20(0), c2[0]\nFMAC.3 R815104(0), c1[0], R20(0)\nBLR\n", kqgtest::GS40},
        {"a pixel shader's last term times a moved 0",
         [&](MultiplyAddTest& t, IrProgram& ir) {
             t.op(ir, EU_FMOV, temp(5), {uniform(2)}, 2);
             t.op(ir, EU_MOVIMM, temp(5, 3), {imm(0)});
             fmacOverRegister5(t, ir);
         },
         "FMOV.3 R20(0), c2[0]\nMOVIMM R23(0), 0x00000000\nFMAC.4 R815104(0), c1[0], R20(0)\nBLR\n"},
        {"four immediate moves",
         [&](MultiplyAddTest& t, IrProgram& ir) {
             t.fillRegister5(ir, [&](uint32_t c) { t.op(ir, EU_MOVIMM, temp(5, c), {imm(kOne + (c << 20))}); });
             fmacOverRegister5(t, ir);
         },
         "FMUL R815104(0), c1[0], 0x3F800000\nFMAD R815104(0), c1[1], 0x3F900000, R815104(0)\n"
         "FMAD R815104(0), c1[2], 0x3FA00000, R815104(0)\nFMAD R815104(0), c1[3], 0x3FB00000, R815104(0)\nBLR\n"},
        {"four immediate moves, one read again",
         [&](MultiplyAddTest& t, IrProgram& ir) {
             t.fillRegister5(ir, [&](uint32_t c) { t.op(ir, EU_MOVIMM, temp(5, c), {imm(kOne + (c << 20))}); });
             fmacOverRegister5(t, ir);
             t.op(ir, EU_FADD, output(1), {temp(5, 2), uniform(3)});
         },
         "MOVIMM R22(0), 0x3FA00000\nFMUL R815104(0), c1[0], 0x3F800000\nFMAD R815104(0), c1[1], 0x3F900000, R815104(0)\n"
         "FMAD R815104(0), c1[2], 0x3FA00000, R815104(0)\nFMAD R815104(0), c1[3], 0x3FB00000, R815104(0)\n"
         "FADD R815105(0), R22(0), c3[0]\nBLR\n"},
        {"one replicated immediate move",
         [&](MultiplyAddTest& t, IrProgram& ir) {
             t.op(ir, EU_MOVIMM, temp(5), {imm(kTwo)}, 3);
             fmacOverRegister5(t, ir);
         },
         "FMAC.4 R815104(0), c1[0], 0x40000000\nBLR\n"},
        {"one replicated immediate move read again",
         [&](MultiplyAddTest& t, IrProgram& ir) {
             t.op(ir, EU_MOVIMM, temp(5), {imm(kTwo)}, 3);
             fmacOverRegister5(t, ir);
             t.op(ir, EU_FADD, output(1), {temp(5, 1), uniform(3)});
         },
         "MOVIMM.4 R20(0), 0x40000000\nFMAC.4 R815104(0), c1[0], 0x40000000\nFADD R815105(0), R21(0), c3[0]\nBLR\n"},
        {"three immediate moves and a sum",
         [&](MultiplyAddTest& t, IrProgram& ir) {
             t.fillRegister5(ir, [&](uint32_t c) {
                 if (c == 2) {
                     t.op(ir, EU_FADD, temp(5, c), {uniform(3), uniform(4)});
                 } else {
                     t.op(ir, EU_MOVIMM, temp(5, c), {imm(kOne + (c << 20))});
                 }
             });
             fmacOverRegister5(t, ir);
         },
         "MOVIMM R20(0), 0x3F800000\nMOVIMM R21(0), 0x3F900000\nFADD R22(0), c3[0], c4[0]\nMOVIMM R23(0), 0x3FB00000\n"
         "FMAC.4 R815104(0), c1[0], R20(0)\nBLR\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(scmDPxOpt_exc, c.fill, c.version), c.after) << c.what;
    }
}

TEST_F(MultiplyAddTest, ProductsAndSumsBecomeFmad) {
    const Case cases[] = {
        {"a product by 2.0 added",
         [](MultiplyAddTest& t, IrProgram& ir) {
             t.op(ir, EU_FMUL, temp(1), {uniform(1), imm(kTwo)});
             t.op(ir, EU_FADD, output(0), {temp(1), uniform(2)});
         },
         "FMAD R815104(0), c1[0], 0x40000000, c2[0]\nBLR\n"},
        {"a negated product added",
         [](MultiplyAddTest& t, IrProgram& ir) {
             t.op(ir, EU_FMUL, temp(1), {uniform(1), imm(kTwo)});
             t.op(ir, EU_FADD, output(0), {uniform(2), temp(1)})->src[1].modifier = 1;
         },
         "FMAD R815104(0), -c1[0], 0x40000000, c2[0]\nBLR\n"},
        {"three registers",
         [](MultiplyAddTest& t, IrProgram& ir) {
             t.op(ir, EU_FMOV, temp(2), {uniform(1)}, 2);
             t.op(ir, EU_FMUL, temp(1), {temp(2, 0), temp(2, 1)});
             t.op(ir, EU_FADD, output(0), {temp(1), temp(2, 2)});
         },
         "FMOV.3 R8(0), c1[0]\nFMUL R4(0), R8(0), R9(0)\nFADD R815104(0), R4(0), R10(0)\nBLR\n"},
        {"a vertex shader",
         [](MultiplyAddTest& t, IrProgram& ir) {
             t.op(ir, EU_FMUL, temp(1), {uniform(1), imm(kTwo)});
             t.op(ir, EU_FADD, output(0), {temp(1), uniform(2)});
         },
         "FMUL R4(0), c1[0], 0x40000000\nFADD R815104(0), R4(0), c2[0]\nBLR\n", kqgtest::VS30},
        {"a multiplicand written between the FMUL and the FADD",
         [](MultiplyAddTest& t, IrProgram& ir) {
             t.op(ir, EU_FMOV, temp(2), {uniform(1)});
             t.op(ir, EU_FMUL, temp(1), {temp(2), imm(kTwo)});
             t.op(ir, EU_FMOV, temp(2), {uniform(3)});
             t.op(ir, EU_FADD, output(0), {temp(1), temp(2)});
         },
         "FMOV R8(0), c1[0]\nFMUL R4(0), R8(0), 0x40000000\nFMOV R8(0), c3[0]\nFADD R815104(0), R4(0), R8(0)\nBLR\n"},
        {"(x + 1) * y",
         [](MultiplyAddTest& t, IrProgram& ir) {
             t.op(ir, EU_FADD, temp(1), {imm(kOne), uniform(1)});
             t.op(ir, EU_FMUL, output(0), {temp(1), uniform(2)});
         },
         "FMAD R815104(0), c1[0], c2[0], c2[0]\nBLR\n"},
        {"-(x + 1) * y",
         [](MultiplyAddTest& t, IrProgram& ir) {
             t.op(ir, EU_FADD, temp(1), {uniform(1), imm(kOne)});
             t.op(ir, EU_FMUL, output(0), {uniform(2), temp(1)})->src[1].modifier = 1;
         },
         "FMAD R815104(0), c2[0], -c1[0], -c2[0]\nBLR\n"},
        {"x written between the sum and the product",
         [](MultiplyAddTest& t, IrProgram& ir) {
             t.op(ir, EU_FMOV, temp(2), {uniform(1)});
             t.op(ir, EU_FADD, temp(1), {temp(2), imm(kOne)});
             t.op(ir, EU_FMOV, temp(2), {uniform(3)});
             t.op(ir, EU_FMUL, output(0), {temp(1), temp(2)});
         },
         "FMOV R8(0), c1[0]\nFADD R4(0), R8(0), 0x3F800000\nFMOV R8(0), c3[0]\nFMUL R815104(0), R4(0), R8(0)\nBLR\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(scmConvertFMULFADDtoFMAD_exc, c.fill, c.version), c.after) << c.what;
    }
}

}  // namespace multiply_add_test

namespace multiply_add_test {

// Random straight-line programs made of what the passes look for: dot-product chains over
// advancing, repeated and immediate operands, FMACs over immediate and zero moves,
// products added and sums of 1.0 multiplied, with writes of the operands and results
// placed between the links. Finite inputs (the seeded constants); outputs 0-3 read the
// temporaries at the end.
class MultiplyAddRandomTest : public MultiplyAddTest {
public:
    void randomProgram(IrProgram& ir, std::mt19937& random) {
        const auto pick = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
        const auto operand = [&](uint32_t k, uint32_t mode, uint32_t base) {
            switch (mode) {
            case 0: return uniform(base, k);
            case 1: return uniform(base, 1);
            case 2: return temp(base, k);
            default: return imm(kOne + (base << 19));
            }
        };
        const auto interfere = [&] {
            if (pick(4) == 0) {
                const uint32_t reg = 1 + pick(6);
                const uint32_t channel = pick(4);
                op(ir, EU_FMOV, temp(reg, channel), {uniform(7 + pick(3), pick(4))});
            }
        };
        for (uint32_t reg = 1; reg <= 6; ++reg) {
            op(ir, EU_FMOV, temp(reg), {uniform(reg)}, 3);
        }
        const uint32_t statements = 4 + pick(6);
        for (uint32_t n = 0; n < statements; ++n) {
            const uint32_t kind = pick(5);
            const uint32_t target = 1 + pick(6);
            const uint32_t modeA = pick(3);
            const uint32_t modeB = pick(4);
            const uint32_t baseA = 1 + pick(6);
            const uint32_t baseB = 1 + pick(6);
            if (kind == 0) {
                op(ir, EU_FMUL, temp(20), {operand(0, modeA, baseA), operand(0, modeB, baseB)});
                for (uint32_t k = 1; k < 4; ++k) {
                    interfere();
                    op(ir, EU_FMAD, k == 3 ? temp(target, pick(4)) : temp(20 + k),
                       {operand(k, modeA, baseA), operand(k, modeB, baseB), temp(20 + k - 1)});
                }
            } else if (kind == 1) {
                for (uint32_t c = 0; c < 4; ++c) {
                    const uint32_t value = pick(3) == 0 ? 0 : kOne + (pick(8) << 20);
                    op(ir, EU_MOVIMM, temp(24, c), {imm(value)});
                }
                if (pick(2) == 0) {
                    op(ir, EU_MOVIMM, temp(24), {imm(kTwo)}, 3);
                }
                interfere();
                op(ir, EU_FMAC, temp(target, pick(4)), {operand(0, modeA, baseA), temp(24)}, 1 + pick(3));
            } else if (kind == 2) {
                op(ir, EU_FMUL, temp(25), {operand(0, modeA, baseA), operand(1, modeB, baseB)});
                interfere();
                MIR_INST_EXC* pAdd = op(ir, EU_FADD, temp(target, pick(4)), {temp(25), operand(2, modeA, baseB)});
                pAdd->src[0].modifier = pick(4);
            } else if (kind == 3) {
                op(ir, EU_FADD, temp(25), {operand(0, modeA, baseA), imm(kOne)});
                interfere();
                MIR_INST_EXC* pMul = op(ir, EU_FMUL, temp(target, pick(4)), {operand(1, modeB, baseB), temp(25)});
                pMul->src[1].modifier = pick(2);
            } else {
                interfere();
            }
        }
        for (uint32_t c = 0; c < 4; ++c) {
            op(ir, EU_FMOV, output(4 * c), {temp(1 + c)}, 3);
        }
    }

    // The program of the seed through the pass, compared before and after.
    void sweep(Pass pass) {
        const uint32_t versions[] = {kqgtest::PS30, kqgtest::GS40, kqgtest::PS40};
        for (uint32_t seed = 1; seed <= 64; ++seed) {
            std::mt19937 random(seed);
            restartProgram(64, 2048);
            info()->shaderVersion = versions[seed % 3];
            IrProgram ir(info(), 1);
            randomProgram(ir, random);
            op(ir, EU_BLR, {SCM_KIND_NULL, 0}, {})->flowKind = SCM_FLOW_RETURN;
            ir.finish();
            buildFlow();
            ASSERT_EQ(kqgtest::settleUnreachedReads(info()), SCM_STATUS_SUCCESS);
            const uint32_t before = kqgtest::countMir(info());
            const kqgtest::ShaderExit exit = kqgtest::runWholeMir(info(), seed);
            ASSERT_EQ(exit.stopped, "") << "seed " << seed;
            ASSERT_EQ(pass(info()), SCM_STATUS_SUCCESS);
            EXPECT_EQ(kqgtest::exitDifferences(exit, kqgtest::runWholeMir(info(), seed), true,
                                               kqgtest::kRoundingTolerance),
                      "")
                << "seed " << seed << "\n"
                << printedMir(0);
            fewer_ += before - kqgtest::countMir(info());
        }
    }

    uint32_t fewer_ = 0;
};

TEST_F(MultiplyAddRandomTest, ProgramsComputeTheSameAfterEachPass) {
    sweep(scmDPxOpt_exc);
    EXPECT_GT(fewer_, 0u);
    const uint32_t afterDpx = fewer_;
    sweep(scmConvertFMULFADDtoFMAD_exc);
    EXPECT_GT(fewer_, afterDpx);
}

// Every corpus shader in the all-ones context computes the same right before and right
// after each step: up to the sign of zeros for the DPx step, within the rounding
// tolerance for FMAD forming.
class MultiplyAddCorpusTest : public kqgtest::CompilerTest {};

TEST_F(MultiplyAddCorpusTest, EveryShaderComputesTheSameAcrossEachStep) {
    context_.passMask = ~0ull;
    for (const char* step : {"DPx optimisation", "FMAD forming"}) {
        const kqgtest::CorpusSweep totals =
            kqgtest::sweepCorpusAroundStep(&context_, info(), kqgtest::optimiserStepRow(step), 11);
        std::printf("%s: %u shaders reach the step, %u compared, %u MIR instructions fewer, %u more, %u rewritten\n",
                    step, totals.reached, totals.compared, totals.mirFewer, totals.mirMore, totals.mirRewritten);
        EXPECT_GT(totals.mirRewritten, 0u) << step;
    }
}

}  // namespace multiply_add_test
