// Measurements over the corpus of what the back end's passes gain: the issue cycles the
// scheduler (pass bit 44) saves in every block's order, and the issue units combining (bits
// 40 and 49) saves in the code. Each test fails when its pass does not gain over the whole
// corpus and prints its figures.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "compiler/driver/compile_records.h"
#include "compiler/driver/eu_opcode_table.h"
#include "compiler/support/compiler_fixture.h"
#include "compiler/support/corpus_contexts.h"
#include "compiler/support/dataflow_fixture.h"
#include "compiler/support/ir_builder.h"
#include "compiler/support/issue_measures.h"
#include "compiler/support/shader_corpus.h"
#include "tools/shader_decode.h"

namespace corpus_issue_measures_test {
namespace {

using kqgtest::BlockKey;

constexpr uint64_t kSchedulingBit = 1ull << 44;
constexpr uint64_t kCombiningBits = 1ull << 40 | 1ull << 49;

// The count the corpus measurement rests on, on blocks small enough to count by hand: an
// ordinary result is read 7 cycles after its writer's last cycle, a long-latency one at
// once; an instruction takes one cycle and its repeat count more.
using IssueCycleCountTest = kqgtest::DataflowTablesTest;

TEST_F(IssueCycleCountTest, CountsRepeatsAndTheWaitForOrdinaryResults) {
    using kqgtest::gpr;
    using namespace kqgtest::regs;
    struct Case {
        const char* what;
        uint32_t producer;
        uint32_t repeat;      // the producer's
        uint32_t consumerSource;
        uint32_t cycles;
    };
    const Case cases[] = {
        {"independent", EU_FADD, 0, r3, 2},
        {"a reader of an FADD", EU_FADD, 0, r1, 9},
        {"a reader of a four-channel FADD", EU_FADD, 3, r1, 12},
        {"a reader of a texture load", EU_LDT, 3, r1, 2},
    };
    for (const Case& c : cases) {
        restartProgram(64, 2048);
        kqgtest::IrProgram ir(info(), 1);
        emit(ir, c.producer, gpr(r1), {gpr(r0)}, c.repeat);
        emit(ir, EU_FMUL, gpr(r2), {gpr(c.consumerSource), gpr(r0)});
        ir.finish();
        const BASIC_BLOCK& block = ir.block(0, SCM_BLOCK_FIRST_REAL);
        EXPECT_EQ(kqgtest::blockIssueCycles(block.firstMir, block.lastMir), c.cycles) << c.what;
    }
}

class CorpusIssueMeasuresTest : public kqgtest::CompilerTest {
protected:
    // The tokens of every corpus shader the compiler does not refuse.
    static std::vector<std::pair<std::string, std::vector<uint32_t>>> corpusTokens() {
        std::vector<std::pair<std::string, std::vector<uint32_t>>> shaders;
        for (const kqgtest::CorpusShader& shader : kqgtest::corpusShaders()) {
            std::vector<uint32_t> tokens;
            std::string reason;
            if (kqgtest::refusedShaders().count(shader.file) == 0 &&
                kqgshader::programTokens(kqgtest::readFileBytes(kqgtest::corpusPath(shader.file)), &tokens, &reason)) {
                shaders.emplace_back(shader.file, tokens);
            }
        }
        return shaders;
    }

    // The issue cycles of every block in its final order (after the last step that
    // reorders, before register allocation numbers the registers anew) under the pass
    // mask; false when the shader does not compile that far.
    bool blockCycles(const std::vector<uint32_t>& tokens, uint64_t passMask, std::map<BlockKey, uint32_t>* pCycles) {
        context_.passMask = passMask;
        auto pInfo = std::make_unique<SCM_SHADER_INFO_EXC>();
        pInfo->compilerInfo = &context_;
        kqgshader::HirDecoding decoding(&context_, pInfo.get());
        bool counted = false;
        const kqgshader::StepCheck check = [&](const char* step) {
            counted = std::string(step) == "ILD promotion";
            if (counted) {
                *pCycles = kqgtest::programIssueCycles(pInfo.get());
            }
            return !counted;
        };
        return decoding.compileToMir(tokens) == 0 &&
               kqgshader::allocateRegisters(&context_, pInfo.get(), check).status == 0 && counted;
    }

    // The issue units of the code the public entry gives under the pass mask; false when
    // the shader does not compile.
    bool codeIssueUnits(const std::vector<uint32_t>& tokens, uint64_t passMask, uint32_t* pUnits) {
        context_.passMask = passMask;
        auto pInfo = std::make_unique<SCM_SHADER_INFO_EXC>();
        STM_SHADER_INSTANCE_EXC instance{};
        const bool compiled = kqgshader::compileShader(&context_, tokens, pInfo.get(), &instance) == 0;
        if (compiled) {
            const auto* pWords = static_cast<const uint64_t*>(instance.code);
            *pUnits = kqgtest::issueUnits({pWords, pWords + instance.codeLength / sizeof(uint64_t)});
        }
        kqgshader::releaseShader(&context_, pInfo.get(), &instance);
        return compiled;
    }
};

// In every corpus context with the scheduler, the blocks' issue cycles in the order it
// leaves are fewer in total than in the order it is given (the same compilation without
// bit 44); the blocks it leaves slower are listed.
TEST_F(CorpusIssueMeasuresTest, SchedulingLowersTheCorpusIssueCycles) {
    const auto shaders = corpusTokens();
    ASSERT_FALSE(shaders.empty());
    for (const kqgtest::CorpusContext& c : kqgtest::kCorpusContexts) {
        if ((c.passMask & kSchedulingBit) == 0) {
            continue;
        }
        c.apply(&context_);
        uint64_t with = 0, without = 0;
        uint32_t blocks = 0, faster = 0;
        std::ostringstream slower;
        uint32_t slowerCount = 0;
        for (const auto& [file, tokens] : shaders) {
            std::map<BlockKey, uint32_t> on, off;
            const bool compiledOn = blockCycles(tokens, c.passMask, &on);
            ASSERT_EQ(blockCycles(tokens, c.passMask & ~kSchedulingBit, &off), compiledOn) << file;
            ASSERT_EQ(on.size(), off.size()) << file << ": the blocks differ";
            for (const auto& [key, cycles] : on) {
                ASSERT_EQ(off.count(key), 1u) << file << ": routine " << key.first << " block " << key.second;
                const uint32_t before = off.at(key);
                with += cycles;
                without += before;
                ++blocks;
                faster += cycles < before ? 1 : 0;
                if (cycles > before) {
                    ++slowerCount;
                    slower << "  " << file << " routine " << key.first << " block " << key.second << ": " << before
                           << " -> " << cycles << "\n";
                }
            }
        }
        EXPECT_LT(with, without) << "context " << c.name;
        std::cout << "issue cycles, context " << c.name << ": " << without << " without scheduling, " << with
                  << " with it, over " << blocks << " blocks (" << faster << " faster, " << slowerCount
                  << " slower)\n"
                  << slower.str();
    }
}

// In every corpus context with combining, the code has fewer issue units with bits 40 and
// 49 than without them.
TEST_F(CorpusIssueMeasuresTest, CombiningLowersTheCorpusIssueUnits) {
    const auto shaders = corpusTokens();
    ASSERT_FALSE(shaders.empty());
    for (const kqgtest::CorpusContext& c : kqgtest::kCorpusContexts) {
        if ((c.passMask & kCombiningBits) == 0) {
            continue;
        }
        c.apply(&context_);
        uint64_t with = 0, without = 0;
        uint32_t fewer = 0, more = 0;
        for (const auto& [file, tokens] : shaders) {
            uint32_t on = 0, off = 0;
            const bool compiledOn = codeIssueUnits(tokens, c.passMask, &on);
            ASSERT_EQ(codeIssueUnits(tokens, c.passMask & ~kCombiningBits, &off), compiledOn) << file;
            with += on;
            without += off;
            fewer += on < off ? 1 : 0;
            more += on > off ? 1 : 0;
        }
        EXPECT_LT(with, without) << "context " << c.name;
        std::cout << "issue units, context " << c.name << ": " << without << " without combining, " << with
                  << " with it (" << fewer << " shaders fewer, " << more << " more)\n";
    }
}

}  // namespace
}  // namespace corpus_issue_measures_test
