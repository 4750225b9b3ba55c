// A compilation's set-up and release.
#include "compiler/driver/compile_pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "compiler/driver/compile_records.h"
#include "compiler/ir/compiler_status.h"
#include "compiler/ir/scratch_memory.h"
#include "compiler/support/compiler_fixture.h"
#include "compiler/support/lowering_fixture.h"
#include "compiler/support/shader_corpus.h"
#include "compiler/support/token_builder.h"
#include "support/small_heap.h"
#include "tools/shader_decode.h"

namespace {

class CompilePipelineTest : public kqgtest::CompilerTest {
protected:
    int setUp() {
        EXPECT_EQ(scmInitScratchBuffer_exc(info()), SCM_STATUS_SUCCESS);
        return scmInitShader_exc(&context_, info());
    }
};

TEST_F(CompilePipelineTest, TheSetUpGivesTheCompilationItsStartingState) {
    context_.passMask = ~0ull;
    context_.stagedCombine = 1;
    info()->compileFlags = 0xFF;
    info()->tDecls[3].denseIndex = 9;
    // What a compilation before this one may have left.
    info()->resourceSlotCounter = 4;
    info()->msResourceCounter = 1;
    info()->uavSlotCounter = 2;
    info()->highestResource = 3;
    info()->uavUsageMask = 0x81;
    info()->uavAtomicUsageMask = 0x80;
    info()->tgsmUsageMask = 0x80000001;
    info()->tgsmWord = 88;
    info()->driverCbLayout.flags = 7;
    info()->driverCbLayout.elementCount = 12;
    ASSERT_EQ(setUp(), SCM_STATUS_SUCCESS);
    const SCM_PROGRAM_INFO_EXC* pProgram = program();
    ASSERT_NE(pProgram, nullptr);
    // Bits 0, 15, 16, 21, 24 to 27, 45 and 55 to 63 are never run from a compilation.
    EXPECT_EQ(info()->passMask, 0x7fdffff0de7ffeull);
    EXPECT_EQ(pProgram->tmpRegCounter, 5119u);
    EXPECT_EQ(pProgram->tmpRangeCounter, 5135u);
    EXPECT_EQ(pProgram->combinedPredCounter, 2111u);
    EXPECT_EQ(pProgram->vecTempCounter, 22400u);
    EXPECT_EQ(pProgram->loopEndsIntact, 1u);
    EXPECT_NE(pProgram->xSharp, nullptr);
    EXPECT_EQ(pProgram->xSharpCapacity, 16u);
    EXPECT_EQ(pProgram->xSharpCount, 0u);
    EXPECT_EQ(pProgram->hsPhase, SCM_HS_PHASE_DECLS);
    EXPECT_EQ(pProgram->combineMode, 3u);
    EXPECT_EQ(pProgram->lookaside[SCM_PROGRAM_LOOKASIDE_LISTS - 1].elementSize, 32u);
    EXPECT_EQ(pProgram->lookaside[SCM_PROGRAM_LOOKASIDE_LISTS - 1].elementsPerChunk, 256u);
    EXPECT_EQ(info()->compileFlags, SCM_COMPILE_CODE_CHANGED | SCM_COMPILE_DUMMY_GS_INPUT);
    EXPECT_EQ(info()->tDecls[3].denseIndex, SCM_NONE);
    EXPECT_EQ(info()->tDecls[127].sampleInfoSlot, SCM_NONE);
    EXPECT_EQ(info()->uDecls[7].denseIndex, SCM_NONE);
    EXPECT_EQ(info()->tgsmWord, 24u);
    EXPECT_EQ(info()->tDecls[0].sampleInfoSlot, SCM_NONE);
    EXPECT_EQ(info()->tDecls[0].denseIndex, SCM_NONE);
    EXPECT_EQ(info()->uDecls[0].denseIndex, SCM_NONE);
    EXPECT_EQ(info()->resourceSlotCounter, 0u);
    EXPECT_EQ(info()->msResourceCounter, 0u);
    EXPECT_EQ(info()->uavSlotCounter, 0u);
    EXPECT_EQ(info()->highestResource, SCM_NONE);
    EXPECT_EQ(info()->uavUsageMask, 0u);
    EXPECT_EQ(info()->uavAtomicUsageMask, 0u);
    EXPECT_EQ(info()->tgsmUsageMask, 0u);
    EXPECT_EQ(info()->driverCbLayout.flags, 0u);
    EXPECT_EQ(info()->driverCbLayout.elementCount, 0u);
}

TEST_F(CompilePipelineTest, WithoutTheSecondCombineLimitTheCombineModeIs2) {
    ASSERT_EQ(setUp(), SCM_STATUS_SUCCESS);
    EXPECT_EQ(program()->combineMode, 2u);
}

TEST_F(CompilePipelineTest, XSharpRecordsThatCannotBeHadFailTheSetUp) {
    allocator_.failAt(1);
    EXPECT_EQ(setUp(), SCM_STATUS_OUT_OF_MEMORY);
    allocator_.failAt(0);
}

// The release gives back everything the compilation took through the context and clears
// the program record; what the compile record keeps (the declarations' tables) stays.
class CompileReleaseTest : public kqgtest::LoweringTest {};

TEST_F(CompileReleaseTest, TheReleaseGivesBackWhatTheCompilationTook) {
    kqgtest::Dx10Program p(1, 0x40);
    p.add(54, {kqgtest::dx10Dst(0, 0), kqgtest::dx10Src(1, 0)});
    ASSERT_EQ(lower(p.tokens()), SCM_STATUS_SUCCESS);
    ASSERT_GT(allocator_.liveBlocks(), 0u);
    scmFreeCreateShaderMemory_exc(&context_, info());
    EXPECT_EQ(allocator_.liveBlocks(), 0u);
    EXPECT_EQ(info()->programInfo, nullptr);
    EXPECT_EQ(info()->hirHead, nullptr);
    scmFreeCreateShaderMemory_exc(&context_, info());  // a second release finds nothing
}

// ---- The public entry ----------------------------------------------------------------------

// A vertex shader that compiles: the four lanes of output 0 from the first constant.
const char* const kVertexShader = "d3d9/vkd3d-hlsl_d3d12-test_disassemble_shader-vs_3_0.bin";
// A shader model 5 vertex shader that compiles.
const char* const kShaderModel5 = "dxbc/vkd3d-d3d12-test_line_tessellation-vs_code.dxbc";
// Instructions whose pre-scan asks for a scratch heap beyond the small heap.
constexpr int kHugeShaderInstructions = 400000;

std::vector<uint32_t> corpusTokens(const char* pFile) {
    std::vector<uint32_t> tokens;
    std::string reason;
    EXPECT_TRUE(kqgshader::programTokens(kqgtest::readFileBytes(kqgtest::corpusPath(pFile)), &tokens, &reason));
    return tokens;
}

std::vector<uint64_t> codeWords(const STM_SHADER_INSTANCE_EXC& instance) {
    const auto* pWords = static_cast<const uint64_t*>(instance.code);
    return {pWords, pWords + instance.codeLength / sizeof(uint64_t)};
}

class CreateShaderTest : public kqgtest::CompilerTest {
protected:
    int compile(const std::vector<uint32_t>& tokens) { return kqgshader::compileShader(&context_, tokens, info(), &instance_); }
    // The instance's code and the record's kept buffers given back: nothing may be left.
    void release() {
        kqgshader::releaseShader(&context_, info(), &instance_);
        info()->compilerInfo = &context_;
    }
    // After any compilation: no scratch heap, and the lock free for the next one.
    ::testing::AssertionResult compilationEnded() {
        if (context_.scratchHeap != nullptr) {
            return ::testing::AssertionFailure() << "the scratch heap is left";
        }
        return ::testing::AssertionSuccess();
    }

    STM_SHADER_INSTANCE_EXC instance_{};
};

TEST_F(CreateShaderTest, VersionWordsOfD3D10AndD3D11StreamsAreRecordedAsX0) {
    struct Case {
        uint32_t token;
        uint32_t version;
    };
    const Case cases[] = {
        {0x00000040, 0xFFFF0400}, {0x00010041, 0xFFFE0400}, {0x00020050, 0xFFFD0500}, {0x00030050, 0xFFFC0500},
        {0x00040050, 0xFFFB0500}, {0x00050050, 0xFFFA0500}, {0xFFFE0300, 0xFFFE0300}, {0xFFFF0104, 0xFFFF0104},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(scmShaderVersionWord_exc(c.token), c.version) << std::hex << c.token;
    }
}

// A D3D11 stream compiles as 5.0 and leaves as 4.0 of its type.
TEST_F(CreateShaderTest, AD3D11StreamLeavesWithVersion40) {
    kqgtest::Dx10Program p(1, 0x50);
    p.add(54, {kqgtest::dx10Dst(0, 0), kqgtest::dx10Src(1, 0)});
    ASSERT_EQ(compile(p.tokens()), SCM_STATUS_SUCCESS);
    EXPECT_EQ(info()->shaderVersion, 0xFFFE0400u);
    EXPECT_NE(instance_.codeLength, 0u);
    release();
}

// Of a context mask of all ones the record keeps what a compilation may run.
TEST_F(CreateShaderTest, TheRecordKeepsTheContextMaskLessTheBitsNeverRun) {
    for (const uint64_t mask : {~0ull, 0ull, 0x8000000000000001ull, 0x0020000001000000ull, 0x123456789abcdefull}) {
        context_.passMask = mask;
        ASSERT_EQ(compile(corpusTokens(kVertexShader)), SCM_STATUS_SUCCESS) << std::hex << mask;
        EXPECT_EQ(info()->passMask, mask & 0x7fdffff0de7ffeull) << std::hex << mask;
        release();
    }
}

TEST_F(CreateShaderTest, AFailingDecodeLeavesTheNextCompilationFree) {
    kqgtest::Dx9Program bad(kqgtest::kVs30);
    bad.raw({0x0000FFF0});  // an opcode without a row
    EXPECT_EQ(compile(bad.tokens()), SCM_STATUS_INVALID);
    EXPECT_TRUE(compilationEnded());
    release();
    EXPECT_EQ(allocator_.liveBlocks(), 0u);
    ASSERT_EQ(compile(corpusTokens(kVertexShader)), SCM_STATUS_SUCCESS);
    EXPECT_TRUE(compilationEnded());
    release();
}

// Programs whose routines cannot be told apart are refused, with every pass and with none,
// and the compilation ends cleanly: a subroutine without instructions has nothing a call
// could enter; a main program without a return of its own (left empty by a label at the
// very start, or running into the first label) would end after the subroutines, its
// instructions theirs.
TEST_F(CreateShaderTest, ProgramsWhoseRoutinesCannotBeToldApartAreRefused) {
    constexpr uint32_t kMov = 1, kNop = 0, kCall = 25, kRet = 28, kLabel = 30, kLabelRegister = 18;
    const uint32_t label0 = kqgtest::dx9Register(kLabelRegister, 0), label3 = kqgtest::dx9Register(kLabelRegister, 3);
    kqgtest::Dx9Program emptySubroutine(kqgtest::kVs30), emptyMain(kqgtest::kVs30), mainIntoLabel(kqgtest::kVs30);
    emptySubroutine.add(kCall, {label3}).add(kRet, {}).add(kLabel, {label3});
    emptyMain.add(kLabel, {label0}).add(kRet, {}).add(kNop, {});
    mainIntoLabel.add(kMov, {kqgtest::dx9Dst(0, 0), kqgtest::dx9Src(2, 0)}).add(kLabel, {label0}).add(kRet, {}).add(kNop, {});
    const std::pair<const char*, const kqgtest::Dx9Program*> cases[] = {
        {"call l3; ret; label l3", &emptySubroutine},
        {"label l0; ret; nop", &emptyMain},
        {"mov r0, c0; label l0; ret; nop", &mainIntoLabel},
    };
    for (const auto& [name, pProgram] : cases) {
        for (const uint64_t mask : {0ull, ~0ull}) {
            context_.passMask = mask;
            EXPECT_EQ(compile(pProgram->tokens()), SCM_STATUS_INVALID) << name << ", mask " << std::hex << mask;
            EXPECT_TRUE(compilationEnded());
            release();
            EXPECT_EQ(allocator_.liveBlocks(), 0u);
        }
    }
}

// Signature targets are filled from the maps when given, and skipped when null.
TEST_F(CreateShaderTest, SignatureTargetsAreFilledWhenGiven) {
    const std::vector<uint32_t> tokens = corpusTokens(kVertexShader);
    DUZ2_SHADER_SIGNATURE input{};
    DUZ2_SHADER_SIGNATURE output{0xF0, 0, 0};
    SCMARG_CREATESHADER_EXC argument{};
    argument.compilerInfo = &context_;
    argument.tokens = tokens.data();
    argument.instance = &instance_;
    argument.outputSignature = &output;
    ASSERT_EQ(scmCreateShader_EXC(&argument, info()), SCM_STATUS_SUCCESS);
    EXPECT_EQ(input.colorFlags, 0u);
    EXPECT_EQ(output.colorFlags & 0xF0, 0xF0) << "bits are only set";
    release();
    argument.outputSignature = nullptr;
    argument.inputSignature = &input;
    ASSERT_EQ(scmCreateShader_EXC(&argument, info()), SCM_STATUS_SUCCESS);
    release();
}

TEST_F(CreateShaderTest, DeletingARecordTwiceIsHarmless) {
    ASSERT_EQ(compile(corpusTokens(kVertexShader)), SCM_STATUS_SUCCESS);
    EXPECT_GT(allocator_.liveBlocks(), 0u);
    release();
    EXPECT_EQ(allocator_.liveBlocks(), 0u);
    EXPECT_EQ(scmDeleteShader_EXC(&context_, info()), SCM_STATUS_SUCCESS);
    EXPECT_EQ(info()->shaderVersion, 0u);
    EXPECT_EQ(allocator_.liveBlocks(), 0u);
}

// A null argument, record, context, callback, token pointer or instance record is refused
// before anything is written.
TEST_F(CreateShaderTest, NullArgumentsAreRefusedAndNothingIsWritten) {
    const std::vector<uint32_t> tokens = corpusTokens(kVertexShader);
    const auto valid = [&] {
        SCMARG_CREATESHADER_EXC argument{};
        argument.compilerInfo = &context_;
        argument.tokens = tokens.data();
        argument.instance = &instance_;
        return argument;
    };
    SCM_COMPILERINFO_EXC noAllocate = context_;
    noAllocate.pfnAllocate = nullptr;
    SCM_COMPILERINFO_EXC noFree = context_;
    noFree.pfnFree = nullptr;
    SCM_COMPILERINFO_EXC noReallocate = context_;
    noReallocate.pfnReallocate = nullptr;
    std::vector<SCMARG_CREATESHADER_EXC> arguments(7, valid());
    arguments[0].compilerInfo = nullptr;
    arguments[1].tokens = nullptr;
    arguments[2].instance = nullptr;
    arguments[3].compilerInfo = &noAllocate;
    arguments[4].compilerInfo = &noFree;
    arguments[5].compilerInfo = &noReallocate;
    std::memset(info(), 0xA5, sizeof *info());
    for (size_t i = 0; i + 1 < arguments.size(); ++i) {
        EXPECT_EQ(scmCreateShader_EXC(&arguments[i], info()), SCM_STATUS_INVALID) << i;
    }
    EXPECT_EQ(scmCreateShader_EXC(nullptr, info()), SCM_STATUS_INVALID);
    EXPECT_EQ(scmCreateShader_EXC(&arguments.back(), nullptr), SCM_STATUS_INVALID);
    const auto* pBytes = reinterpret_cast<const uint8_t*>(info());
    EXPECT_TRUE(std::all_of(pBytes, pBytes + sizeof *info(), [](uint8_t b) { return b == 0xA5; }));
    std::memset(info(), 0, sizeof *info());
    info()->compilerInfo = &context_;
    EXPECT_EQ(allocator_.liveBlocks(), 0u);
}

// Each allocation through the context made to fail ends the compilation as out of memory,
// except the spill-cost records, without which the same code comes out; either way nothing
// is left behind.
TEST_F(CreateShaderTest, EachFailedAllocationEndsTheCompilationCleanly) {
    context_.passMask = ~0ull;
    for (const char* pFile : {kVertexShader, kShaderModel5}) {
        SCOPED_TRACE(pFile);
        const std::vector<uint32_t> tokens = corpusTokens(pFile);
        allocator_.failAt(0);
        ASSERT_EQ(compile(tokens), SCM_STATUS_SUCCESS);
        const std::vector<uint64_t> words = codeWords(instance_);
        const uint32_t calls = allocator_.calls();
        release();
        for (uint32_t n = 1; n <= calls; ++n) {
            allocator_.failAt(n);
            const int status = compile(tokens);
            EXPECT_TRUE(status == SCM_STATUS_OUT_OF_MEMORY || (status == SCM_STATUS_SUCCESS && codeWords(instance_) == words))
                << "allocation " << n << " status 0x" << std::hex << status;
            EXPECT_TRUE(compilationEnded());
            release();
            EXPECT_EQ(allocator_.liveBlocks(), 0u) << "allocation " << n;
        }
        allocator_.failAt(0);
    }
}

// Eight threads compiling through one context, each into its own record, make the words
// one thread makes.
TEST_F(CreateShaderTest, EightThreadsMakeTheWordsOfOne) {
    SCM_COMPILERINFO_EXC shared = context_;
    kqgshader::installHeapCallbacks(&shared);
    shared.passMask = ~0ull;
    const std::vector<std::string> files = {kVertexShader, kShaderModel5};
    const auto compileAll = [&](std::vector<std::vector<uint64_t>>* pWords) {
        for (const std::string& file : files) {
            auto pInfo = std::make_unique<SCM_SHADER_INFO_EXC>();
            STM_SHADER_INSTANCE_EXC instance{};
            const int status = kqgshader::compileShader(&shared, corpusTokens(file.c_str()), pInfo.get(), &instance);
            pWords->push_back(status == SCM_STATUS_SUCCESS ? codeWords(instance) : std::vector<uint64_t>{});
            kqgshader::releaseShader(&shared, pInfo.get(), &instance);
        }
    };
    std::vector<std::vector<uint64_t>> single;
    compileAll(&single);
    std::vector<std::vector<std::vector<uint64_t>>> results(8);
    std::vector<std::thread> threads;
    for (auto& result : results) {
        threads.emplace_back([&] {
            for (int round = 0; round < 4; ++round) {
                compileAll(&result);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const auto& result : results) {
        ASSERT_EQ(result.size(), 4 * single.size());
        for (size_t i = 0; i < result.size(); ++i) {
            EXPECT_FALSE(result[i].empty());
            EXPECT_EQ(result[i], single[i % single.size()]);
        }
    }
}

// A scratch heap that cannot be had ends the compilation as out of memory, and leaves
// nothing behind.
class CreateShaderSmallHeapTest : public CreateShaderTest {};

TEST_F(CreateShaderSmallHeapTest, AScratchHeapThatCannotBeHadIsOutOfMemory) {
    if (!kqgtest::inSmallHeapProcess()) {
        return;
    }
    kqgtest::Dx9Program big(kqgtest::kVs30);
    for (int i = 0; i < kHugeShaderInstructions; ++i) {
        big.add(1, {kqgtest::dx9Dst(0, i % 32), kqgtest::dx9Src(2, i % 256)});
    }
    EXPECT_EQ(compile(big.tokens()), SCM_STATUS_OUT_OF_MEMORY);
    EXPECT_TRUE(compilationEnded());
    release();
    EXPECT_EQ(allocator_.liveBlocks(), 0u);
    ASSERT_EQ(compile(corpusTokens(kVertexShader)), SCM_STATUS_SUCCESS);
    release();
}

}  // namespace
