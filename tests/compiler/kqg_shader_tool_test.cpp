// kqg_shader, run as its users run it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "compiler/support/lowering_fixture.h"
#include "compiler/support/shader_corpus.h"
#include "compiler/support/token_builder.h"

namespace {

struct ToolRun {
    int exitStatus;
    std::vector<std::string> lines;
};

// The sanitizers' exit status when the tool runs in the sanitized build: a fault they find
// must not pass for the tool's own refusal (1).
constexpr const char* kSanitizerStatus = "ASAN_OPTIONS=detect_leaks=0:exitcode=86 UBSAN_OPTIONS=halt_on_error=1:exitcode=87 ";

ToolRun runTool(const std::string& arguments, const std::string& environment = "") {
    ToolRun run{};
    FILE* pOutput = popen((environment + KQG_SHADER_TOOL + " " + arguments + " 2>/dev/null").c_str(), "r");
    EXPECT_NE(pOutput, nullptr);
    std::string line;
    for (int c = std::fgetc(pOutput); c != EOF; c = std::fgetc(pOutput)) {
        if (c == '\n') {
            run.lines.push_back(line);
            line.clear();
        } else {
            line += static_cast<char>(c);
        }
    }
    const int status = pclose(pOutput);
    run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

class KqgShaderTool : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kqg_shader_tool_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
    }
    void TearDown() override {
        for (const std::string& file : files_) {
            std::remove(file.c_str());
        }
        rmdir(folder_.c_str());
    }
    std::string writeBytes(const std::string& name, const std::vector<uint8_t>& bytes) {
        const std::string path = folder_ + "/" + name;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        files_.push_back(path);
        return path;
    }
    std::string writeWords(const std::string& name, const std::vector<uint32_t>& words) {
        const std::string path = folder_ + "/" + name;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(words.data()), words.size() * 4);
        files_.push_back(path);
        return path;
    }

    std::string folder_;
    std::vector<std::string> files_;
};

TEST_F(KqgShaderTool, PrintsTheHirOfEachFile) {
    const std::string d3d9 = kqgtest::corpusPath("d3d9/vkd3d-hlsl_d3d12-test_disassemble_shader-vs_3_0.bin");
    const std::string dxbc = kqgtest::corpusPath("dxbc/wine-d3d10core-d3d10core-test_create_shader-vs_4_0.dxbc");
    const ToolRun run = runTool(d3d9 + " " + dxbc);
    EXPECT_EQ(run.exitStatus, 0);
    ASSERT_EQ(run.lines.size(), 14u);
    EXPECT_EQ(run.lines[0], d3d9 + ":");
    EXPECT_EQ(run.lines[1], "  mov o0, v0");
    EXPECT_EQ(run.lines[2], dxbc + ":");
    EXPECT_EQ(run.lines[3], "  dcl_constantbuffer cb0[5], immediateIndexed");
    EXPECT_EQ(run.lines[8], "  dp4 o0.x, v0, cb0[1]");
    EXPECT_EQ(run.lines.back(), "  ret");
}

TEST_F(KqgShaderTool, PrintsLongLinesWhole) {
    // An immediate constant buffer of 100 vectors in bare program-chunk tokens.
    kqgtest::Words block = {53 | 3u << 11, 402};
    block.resize(402, 0xCAFE0000);
    const std::string path = writeWords("icb.tokens", kqgtest::Dx10Program(1, 0x40).words(block).tokens());
    const ToolRun run = runTool(path);
    EXPECT_EQ(run.exitStatus, 0);
    ASSERT_EQ(run.lines.size(), 2u);
    const std::string vector = "{0xCAFE0000, 0xCAFE0000, 0xCAFE0000, 0xCAFE0000}";
    std::string expected = "  dcl_immediateConstantBuffer {" + vector;
    for (int i = 1; i < 100; ++i) {
        expected += ", " + vector;
    }
    EXPECT_EQ(run.lines[1], expected + "}");
}

TEST_F(KqgShaderTool, ExitsNonZeroWhenAFileIsRefused) {
    const std::string good = kqgtest::corpusPath("d3d9/vkd3d-vkd3d_shader_api-test_d3dbc-vs_minimal.bin");
    const std::string refused = kqgtest::corpusPath("dxbc/wine-d3d11-d3d11-test_stencil_export-ps_code.dxbc");
    const std::string truncated = writeWords("truncated.bin", {0xFFFE0200, 0x02000001});
    const std::string empty = writeWords("empty.bin", {});
    const ToolRun run = runTool(good + " " + refused + " " + truncated + " " + empty + " " + folder_ + "/missing.bin");
    EXPECT_EQ(run.exitStatus, 1);
    const std::vector<std::string> expected = {good + ":",
                                               refused + ":",
                                               "  refused: status 0x80000003",
                                               truncated + ":",
                                               "  refused: the token stream is malformed or does not end within the file",
                                               empty + ":",
                                               "  refused: no tokens",
                                               folder_ + "/missing.bin:",
                                               "  cannot be read"};
    EXPECT_EQ(run.lines, expected);
    EXPECT_EQ(runTool("").exitStatus, 2);
}

// With --mir every lowered instruction is printed, one MIR line each, with the register its
// destination got, and the shader's register count; a shader whose lowering is refused
// names the instruction where it stopped (a definition of c256, beyond the device's 256
// vertex constants). The input, fetched whole at the start, takes the first quad, and the
// four lanes of output 0 the second.
TEST_F(KqgShaderTool, PrintsTheMirOfEachFileWithMir) {
    const std::string lowered = kqgtest::corpusPath("d3d9/vkd3d-hlsl_d3d12-test_disassemble_shader-vs_3_0.bin");
    const std::string stops =
        kqgtest::corpusPath("d3d9/wine-d3d9-visual-test_mvp_software_vertex_shaders-pure_sw_shader_code.bin");
    const ToolRun run = runTool("--mir " + lowered + " " + stops);
    EXPECT_EQ(run.exitStatus, 1);
    std::vector<std::string> collapsed;
    for (const std::string& line : run.lines) {
        collapsed.push_back(kqgtest::collapsedBlanks(line));
    }
    const std::vector<std::string> expected = {lowered + ":",
                                               "ILD.4 R811008(0), V0(0), 0x00001000 -> r0.x",
                                               "FMOV R815104(0), R811008(0) -> r1.x",
                                               "FMOV R815105(0), R811009(0) -> r1.y",
                                               "FMOV R815106(0), R811010(0) -> r1.z",
                                               "FMOV R815107(0), R811011(0) -> r1.w",
                                               "JUMP 0x00000000",
                                               "crf registers: 8",
                                               stops + ":",
                                               "refused: status 0x80000003 at \"def c256, 1.00000, 1.00000, 1.00000, 1.00000\""};
    EXPECT_EQ(collapsed, expected);
    EXPECT_EQ(run.lines[1].substr(0, 17), std::string(15, ' ') + "IL") << "the MIR's columns, indented";
    EXPECT_EQ(runTool("--mir").exitStatus, 2);
}

// With --eu the allocated program's words print one disassembled line each, led by their
// address: the four lanes of output 0 copied from the input's four registers into the next
// four, then the end JUMP with the vertex shader's always-true predicate.
TEST_F(KqgShaderTool, PrintsTheEuCodeOfEachFileWithEu) {
    const std::string lowered = kqgtest::corpusPath("d3d9/vkd3d-hlsl_d3d12-test_disassemble_shader-vs_3_0.bin");
    const ToolRun run = runTool("--eu " + lowered);
    EXPECT_EQ(run.exitStatus, 0);
    ASSERT_EQ(run.lines.size(), 6u);
    EXPECT_EQ(run.lines[0], lowered + ":");
    for (int i = 0; i < 4; ++i) {
        const std::string prefix =
            std::to_string(i) + ": FMOV R" + std::to_string(4 + i) + ", R" + std::to_string(i);
        EXPECT_EQ(kqgtest::collapsedBlanks(run.lines[1 + i]).rfind(prefix, 0), 0u) << run.lines[1 + i];
    }
    EXPECT_EQ(kqgtest::collapsedBlanks(run.lines[5]), "4: (P7) JUMP 0x00000000");
    EXPECT_EQ(run.lines[5].substr(2 + 2 + 3, 4), "(P7)") << "the EU line's columns after the address";
    EXPECT_EQ(runTool("--eu").exitStatus, 2);
}

// The compiler context has the device's constant limits: a pixel shader defining c0
// compiles (a context without limits refuses every definition). --mask sets the
// pass-enable mask: with every pass on, its dp2add comes out in fewer words; a mask that is
// no hexadecimal number is a usage error.
TEST_F(KqgShaderTool, CompilesWithTheDeviceLimitsAndTheMaskGiven) {
    const std::string defines = kqgtest::corpusPath("d3d9/wine-d3d9-visual-dp2add_ps_test-shader_code_dp2add.bin");
    const ToolRun plain = runTool("--eu " + defines);
    EXPECT_EQ(plain.exitStatus, 0);
    const ToolRun optimised = runTool("--eu --mask ffffffffffffffff " + defines);
    EXPECT_EQ(optimised.exitStatus, 0);
    EXPECT_LT(optimised.lines.size(), plain.lines.size());
    EXPECT_EQ(runTool("--mask 0x0 --eu " + defines).lines, plain.lines) << "the options in either order";
    for (const char* pBad : {"--mask", "--mask zz", "--mask -1", "--mask 1ffffffffffffffff", "--eu --mir"}) {
        EXPECT_EQ(runTool(std::string(pBad) + " " + defines).exitStatus, 2) << pBad;
    }
}

// Whatever the bytes, the tool ends with 0 or 1 and says something of every file: corpus
// files whole, cut short at twelve points and with bytes changed at random, compiled with
// every pass and with none. In the sanitized build a read past a file's words ends the run
// with the sanitizer's own status.
TEST_F(KqgShaderTool, DamagedFilesEndInARefusalNeverASignal) {
    const std::vector<kqgtest::CorpusShader> corpus = kqgtest::corpusShaders();
    std::mt19937 random(75);
    std::vector<std::string> paths;
    constexpr size_t kEvery = 37;  // a sample of each kind and stage
    constexpr uint32_t kCuts = 12, kChangedCopies = 3, kMostChanges = 8;
    for (size_t i = 0; i < corpus.size(); i += kEvery) {
        const std::vector<uint8_t> bytes = kqgtest::readFileBytes(kqgtest::corpusPath(corpus[i].file));
        paths.push_back(kqgtest::corpusPath(corpus[i].file));
        for (uint32_t k = 1; k <= kCuts; ++k) {
            paths.push_back(writeBytes("cut" + std::to_string(i) + "_" + std::to_string(k),
                                       {bytes.begin(), bytes.begin() + bytes.size() * k / (kCuts + 1)}));
        }
        for (uint32_t k = 0; k < kChangedCopies; ++k) {
            std::vector<uint8_t> changed = bytes;
            for (uint32_t n = 1 + random() % kMostChanges; n > 0 && !changed.empty(); --n) {
                changed[random() % changed.size()] = static_cast<uint8_t>(random());
            }
            paths.push_back(writeBytes("changed" + std::to_string(i) + "_" + std::to_string(k), changed));
        }
    }
    std::string arguments;
    for (const std::string& path : paths) {
        arguments += " " + path;
    }
    for (const char* pMask : {"0", "ffffffffffffffff"}) {
        const ToolRun run = runTool(std::string("--eu --mask ") + pMask + arguments, kSanitizerStatus);
        EXPECT_TRUE(run.exitStatus == 0 || run.exitStatus == 1) << "mask " << pMask << ": status " << run.exitStatus;
        // Each file's name line is followed by its code or the reason it was refused.
        size_t line = 0;
        for (const std::string& path : paths) {
            ASSERT_LT(line + 1, run.lines.size()) << "mask " << pMask << ": nothing said of " << path;
            EXPECT_EQ(run.lines[line], path + ":") << "mask " << pMask;
            EXPECT_NE(run.lines[line + 1].find_first_not_of(' '), std::string::npos);
            for (++line; line < run.lines.size() && run.lines[line].rfind("  ", 0) == 0; ++line) {
            }
        }
    }
}

// --mask sets the pass-enable mask: with dead-code elimination (bit 4) the moves of values
// nothing reads go; a mask that is no hexadecimal number is a usage error.
TEST_F(KqgShaderTool, MaskSetsThePassesThatRun) {
    const std::string shader =
        kqgtest::corpusPath("dxbc/vkd3d-d3d12-test_compute_shader_instructions-cs_atomic_iadd_const_code.dxbc");
    const ToolRun none = runTool("--eu --mask ffffffffffffffef " + shader);
    const ToolRun all = runTool("--eu --mask ffffffffffffffff " + shader);
    EXPECT_EQ(none.exitStatus, 0);
    EXPECT_EQ(all.exitStatus, 0);
    EXPECT_EQ(runTool("--eu " + shader).lines, runTool("--eu --mask 0 " + shader).lines) << "0 without the option";
    EXPECT_LT(all.lines.size(), none.lines.size());
    EXPECT_EQ(runTool("--eu --mask 1x " + shader).exitStatus, 2);
    EXPECT_EQ(runTool("--eu --mask").exitStatus, 2);
    EXPECT_EQ(runTool("--mask 10 " + shader).exitStatus, 0) << "the HIR form takes it too";
}

}  // namespace
