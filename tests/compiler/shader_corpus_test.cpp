// The shader corpus (tests/data/shaders: Direct3D 9 token streams and DXBC containers
// from public test suites) through the decoder: every shader decodes, the D3D9 shaders
// agree with the assembly their sources give, the DXBC declarations with the containers'
// signatures, and mutated shaders are refused. The references are the corpus's own texts
// and chunks, read on the test side.
#include <gtest/gtest.h>

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "compiler/ir/compiler_status.h"
#include "compiler/ir/hir_records.h"
#include "compiler/support/compiler_fixture.h"
#include "compiler/support/d3d9_assembly.h"
#include "compiler/support/hir_flow.h"
#include "compiler/support/ir_invariants.h"
#include "compiler/support/shader_corpus.h"
#include "tools/shader_decode.h"

namespace {

using kqgtest::AsmInstruction;
using kqgtest::CorpusShader;

// A shader listed as refused at a later step still decodes, so it gives false here and stays in
// the decoding tests. Most tests skip the shaders for which this is true;
// EveryShaderDecodesButTheTabledOnes expects their refusal instead.
bool refusedAtDecoding(const std::string& file) {
    const auto found = kqgtest::refusedShaders().find(file);
    return found != kqgtest::refusedShaders().end() && found->second.at == kqgtest::RefusedAt::Decoding;
}

// D3D9 shaders whose text disagrees with their tokens (the sources' comments are not
// always the disassembly), or is no assembly of them.
const std::map<std::string, std::string> kTextDisagrees = {
    {"d3d9/wine-d3d9-visual-cnd_test-shader_code_11.bin", "the text reads t0 through a modifier it prints as question marks"},
    {"d3d9/wine-d3d9-visual-fp_special_test-ps_code.bin", "the text has \"c0.w. -t0\" for \"c0.w, -t0\""},
    {"d3d9/wine-d3d8-visual-test_vshader_input-swapped_shader_code.bin",
     "the text has \"sub o1, r1, v2\", the tokens add oD0, r1, -v2"},
    {"d3d9/wine-d3d9-visual-dp2add_ps_test-shader_code_dp2add.bin", "the tokens read r0.x where the text has r0"},
    {"d3d9/wine-d3d9-visual-dp2add_ps_test-shader_code_dp2add_sat.bin",
     "the tokens read r0.x where the text has r0"},
    {"d3d9/wine-d3d9-visual-cnd_test-shader_code_14.bin", "the tokens write r0.xyz where the text has r0"},
    {"d3d9/wine-d3d9-visual-test_constant_clamp_vs-shader_code_20_2.bin",
     "the text is that of another shader (no def lines)"},
    {"d3d9/wine-d3dx9_36-shader-global-shader_with_invalid_ctab.bin", "the text holds no instructions"},
    {"d3d9/wine-d3d9-visual-sgn_test-shader_code.bin", "the text declares o0 where the tokens declare v0"},
    {"d3d9/wine-d3d9-visual-test_compare_instructions-shader_sge_scalar_code.bin",
     "the text has slt with other components where the tokens have sge"},
    {"d3d9/wine-d3d9-visual-test_constant_clamp_vs-shader_code_11_2.bin", "the text leaves out the two def lines"},
    {"d3d9/wine-d3d9-visual-test_fetch4-ps_code_texldd.bin", "the text defines c0 twice, the tokens c0 and c1"},
    {"d3d9/wine-d3d9-visual-test_fragment_coords-shader_code.bin",
     "the text has sub where the tokens add the negated constant"},
    {"d3d9/wine-d3d9-visual-test_vshader_input-swapped_shader_code_1.bin",
     "the text writes o0 and o1 with sub, the tokens oPos and oD0 with add"},
    {"d3d9/wine-d3d9-visual-test_vshader_input-swapped_shader_code_2.bin",
     "the text writes o0 and o1 with sub, the tokens oPos and oD0 with add"},
    {"d3d9/wine-d3d9-visual-test_vshader_input-swapped_shader_code_3.bin",
     "the text writes o0 and o1 with sub, the tokens oPos and oD0 with add"},
    {"d3d9/wine-d3dcompiler_43-asm-preproc_test-tests_2_1.bin", "the text's register index is a preprocessor macro"},
    {"d3d9/wine-d3d9-visual-volume_v16u16_test-shader_code.bin", "the text breaks its def line in two"},
};

// The filter of both assembly comparisons. A shader needs a text of kind "asm" or "comments" and
// no entry in kTextDisagrees, so adding a file to that table takes it out of both tests at once.
bool hasAssemblyText(const CorpusShader& shader) {
    return shader.kind == "d3d9" && (shader.text == "asm" || shader.text == "comments") &&
           kTextDisagrees.count(shader.file) == 0;
}

// The tests share the context and the info record of the base fixture. Each shader is decoded by a
// fresh HirDecoding over that one record, so what info() holds belongs to the shader decoded last
// and has to be checked before the next one.
class ShaderCorpusTest : public kqgtest::CompilerTest {
protected:
    using Check = std::function<void(int status, const kqgshader::HirDecoding& decoding)>;

    // Decodes the tokens into the fixture's record and hands the result to `check`.
    void decode(const std::vector<uint32_t>& tokens, const Check& check) {
        // The decoding ends with this function, so a check must finish with the reference it is
        // given before it returns. A failed ASSERT inside a check leaves just that lambda, and the
        // loop around it goes on with the next shader.
        kqgshader::HirDecoding decoding(&context_, info());
        check(decoding.decode(tokens), decoding);
    }

    // Takes the program words out of a corpus file. A failure is an EXPECT because ASSERT cannot
    // be used in a function that returns a value; the caller then goes on with whatever words were
    // filled in.
    static std::vector<uint32_t> programTokens(const CorpusShader& shader) {
        std::vector<uint32_t> tokens;
        std::string reason;
        EXPECT_TRUE(kqgshader::programTokens(kqgtest::readFileBytes(kqgtest::corpusPath(shader.file)), &tokens, &reason))
            << shader.file << ": " << reason;
        return tokens;
    }
};

// Walks the whole corpus, so one failing shader doesn't hide the others. Tabled shaders must give
// exactly SCM_STATUS_INVALID; if one of them starts to decode, this test fails until its table
// entry goes.
TEST_F(ShaderCorpusTest, EveryShaderDecodesButTheTabledOnes) {
    uint32_t decoded = 0;
    for (const CorpusShader& shader : kqgtest::corpusShaders()) {
        const std::vector<uint32_t> tokens = programTokens(shader);
        if (shader.kind == "dxbc") {
            // The name is cut at the first dot of the whole path, so "dxbc/a.bin" leads to
            // "dxbc/a.tokens.bin". A dot in a directory name would cut it too early.
            const std::string chunk = shader.file.substr(0, shader.file.find('.')) + ".tokens.bin";
            // The words taken out of the container must equal the separately stored token file,
            // which checks the extraction apart from the decoding.
            EXPECT_EQ(tokens, kqgtest::wordsOf(kqgtest::readFileBytes(kqgtest::corpusPath(chunk)))) << shader.file;
        }
        decode(tokens, [&](int status, const kqgshader::HirDecoding& decoding) {
            if (refusedAtDecoding(shader.file)) {
                EXPECT_EQ(status, SCM_STATUS_INVALID) << shader.file << " (" << kqgtest::refusedShaders().at(shader.file).reason << ")";
                return;
            }
            EXPECT_EQ(status, SCM_STATUS_SUCCESS) << shader.file;
            EXPECT_TRUE(kqgtest::hirInvariantsHold(info())) << shader.file;
            // The conditional covers the whole && expression: a shader adds 1 if it decoded and
            // has at least one instruction, and 0 otherwise.
            decoded += status == SCM_STATUS_SUCCESS && !decoding.instructions().empty() ? 1 : 0;
        });
    }
    // Without a lower bound the test would pass on an empty corpus list, as the loop would check
    // nothing.
    EXPECT_GT(decoded, 600u);
}

// The steps from the decoded HIR to its blocks, over the whole corpus: with every pass a
// compilation admits, and with none.
struct FlowMask {
    // Becomes the last part of the test's name through the generator below, so it has to be unique
    // and made of characters GoogleTest accepts in names.
    const char* name;
    uint64_t mask;
    uint32_t severalRoutines;  // shaders left with more than one routine
};

// Takes decode helpers and record from the corpus fixture and the pass mask from the parameter, so
// each mask gives one run over the whole corpus.
class ShaderCorpusFlowTest : public ShaderCorpusTest, public ::testing::WithParamInterface<FlowMask> {};

TEST_P(ShaderCorpusFlowTest, EveryShaderGetsRoutinesAndBlocks) {
    uint32_t severalRoutines = 0;
    for (const CorpusShader& shader : kqgtest::corpusShaders()) {
        if (refusedAtDecoding(shader.file)) {
            continue;
        }
        // The decoding is built here rather than through decode(), which keeps it alive until
        // runHirFlow has finished with the record. The mask is set anew for each shader, before
        // its tokens are decoded.
        kqgshader::HirDecoding decoding(&context_, info());
        context_.passMask = GetParam().mask;
        const int status = decoding.decode(programTokens(shader));
        EXPECT_EQ(status, SCM_STATUS_SUCCESS) << shader.file;
        if (status == SCM_STATUS_SUCCESS) {
            EXPECT_TRUE(kqgtest::runHirFlow(&context_, info())) << shader.file;
            // Counts shaders, not routines: a shader left with five routines adds 1, the same as
            // one with two.
            severalRoutines += info()->routineCount > 1 ? 1 : 0;
        }
    }
    // An exact count, unlike the lower bounds elsewhere. With no pass it is 8 + 15 = 23, so adding
    // a shader with subroutines or a hull shader to the corpus means changing the parameter too.
    EXPECT_EQ(severalRoutines, GetParam().severalRoutines);
}

// Inlining takes in every subroutine of the corpus and every hull-shader phase; without
// it the eight D3D9 shaders with subroutines and the 15 hull shaders keep their routines.
INSTANTIATE_TEST_SUITE_P(Masks, ShaderCorpusFlowTest,
                         ::testing::Values(FlowMask{"EveryPass", ~0ull, 0},
                                           FlowMask{"NoPass", 0, 23}),
                         [](const ::testing::TestParamInfo<FlowMask>& info) { return info.param.name; });

// The HIR with the co-issue rewrite of pixel shaders 1.x undone: an instruction that
// writes a compiler temporary gets the destination of the mov that follows its co-issued
// partner, and that mov is dropped.
std::vector<const INSTR_DESCRIPTOR*> withoutCoissueRewrite(std::vector<const INSTR_DESCRIPTOR*> hir,
                                                            std::vector<VSDESTINATION_tag>* pDestinations,
                                                            std::set<size_t>* pRewritten) {
    // The instruction records are const, so destinations are changed in a parallel copy: entry i
    // belongs to instruction i of the returned list. The list itself is taken by value, and the
    // caller's own stays whole.
    for (const INSTR_DESCRIPTOR* pInst : hir) {
        pDestinations->push_back(pInst->dst[0]);
    }
    // The pattern spans three instructions: the one writing the temporary at i - 2, its co-issued
    // partner at i - 1 and the mov at i. Hence the start at 2.
    for (size_t i = 2; i < hir.size(); ++i) {
        const INSTR_DESCRIPTOR* pMov = hir[i];
        // All three conditions are needed to tell the added mov from one in the shader's source:
        // opcode 1, a partner flagged as co-issued just before it, and a source temporary numbered
        // 4096 or higher.
        const bool rewrite = pMov->opcode == 1 && (hir[i - 1]->hirFlags & SCM_HIRF_COISSUE) &&
                             pMov->src[0].regType == SCM_HIR_TEMP && pMov->src[0].regNum >= 4096;
        if (rewrite) {
            (*pDestinations)[i - 2] = pMov->dst[0];
            // The index stays valid in the returned list, since later erasures happen behind it.
            // For the list add, mul, mov the set gets 0 and two instructions remain.
            pRewritten->insert(i - 2);
            // Both lists lose entry i so that they stay parallel. The loop then steps over the
            // instruction that moved into place i, which loses nothing: it can at the earliest
            // begin another group of three, whose mov would be at i + 2.
            hir.erase(hir.begin() + static_cast<ptrdiff_t>(i));
            pDestinations->erase(pDestinations->begin() + static_cast<ptrdiff_t>(i));
        }
    }
    return hir;
}

// Compares one instruction with its parsed source line. The destination comes as a separate
// argument because pInst->dst[0] may still name the compiler temporary. Registers are compared by
// type, number, write mask and relative addressing; source swizzles and modifiers are not looked
// at here.
void expectSameInstruction(const AsmInstruction& expected, const INSTR_DESCRIPTOR* pInst,
                           const VSDESTINATION_tag& dst) {
    EXPECT_EQ(pInst->opcode, expected.opcode);
    // Walks the expected registers, which hold the destination first, if there is one, and then
    // the sources in order.
    size_t next = 0;
    if (expected.hasDestination) {
        const kqgtest::AsmOperand& reg = expected.registers[next++];
        EXPECT_EQ(dst.regType, reg.type);
        EXPECT_EQ(dst.regNum, reg.number);
        EXPECT_EQ(dst.writeMask, reg.mask);
    }
    for (uint32_t source = 0; source < SCM_HIR_SRC_COUNT; ++source) {
        const bool present = (pInst->instFlags & scmHirHasSrc(source)) != 0;
        // Fails for a missing source as well as for one too many. For "add r0, r1, r2" the walk
        // stands at 1 and 2 for the first two sources, then at 3, the size, so a third source must
        // be absent. The ASSERT also keeps the index below within the list.
        ASSERT_EQ(present, next < expected.registers.size()) << "source " << source;
        if (present) {
            const kqgtest::AsmOperand& reg = expected.registers[next++];
            EXPECT_EQ(pInst->src[source].regType, reg.type) << "source " << source;
            EXPECT_EQ(pInst->src[source].regNum, reg.number) << "source " << source;
            EXPECT_EQ((pInst->src[source].addrFlags & SCM_SRC_REL_INDEX) != 0, reg.relative) << "source " << source;
        }
    }
    // Runs for lines that define constants; for others the list of values is empty. The constants
    // are read as raw words from the first source.
    for (size_t i = 0; i < expected.values.size(); ++i) {
        const uint32_t bits = pInst->src[0].srcValue[i];
        float value = 0.0f;
        std::memcpy(&value, &bits, sizeof value);
        // Opcode 81 holds floats, the other definitions integers. Both branches meet in the type
        // float, so an integer beyond 2^24 may be rounded; the relative part of the tolerance
        // below takes that up.
        const double decoded = expected.opcode == 81 ? value : static_cast<int32_t>(bits);
        // The 1 keeps the tolerance above zero for a value of 0; a value of 100 may differ by
        // about 0.0001.
        EXPECT_NEAR(decoded, expected.values[i], 1e-6 * (1 + std::fabs(expected.values[i]))) << "value " << i;
    }
}

// Compares the decoded records with the parsed text, instruction by instruction, once the movs
// added for co-issued pairs are out. The text has no lines for those movs, so without that step
// the counts would differ.
TEST_F(ShaderCorpusTest, D3D9InstructionsMatchTheirAssembly) {
    uint32_t compared = 0;
    for (const CorpusShader& shader : kqgtest::corpusShaders()) {
        if (!hasAssemblyText(shader)) {
            continue;
        }
        const std::vector<AsmInstruction> assembly =
            kqgtest::parseD3D9Assembly(kqgtest::corpusText(shader), shader.stage == "vs");
        decode(programTokens(shader), [&](int status, const kqgshader::HirDecoding& decoding) {
            ASSERT_EQ(status, SCM_STATUS_SUCCESS) << shader.file;
            std::vector<VSDESTINATION_tag> destinations;
            std::set<size_t> rewritten;
            const auto hir = withoutCoissueRewrite(decoding.instructions(), &destinations, &rewritten);
            // Has to be fatal, because the loop uses one index for both lists.
            ASSERT_EQ(hir.size(), assembly.size()) << shader.file;
            for (size_t i = 0; i < hir.size(); ++i) {
                // Adds the file and the source line to failures reported inside
                // expectSameInstruction, which knows neither.
                SCOPED_TRACE(shader.file + ": " + assembly[i].line);
                expectSameInstruction(assembly[i], hir[i], destinations[i]);
            }
            // Reached just by shaders that decoded with the expected number of instructions, so
            // the bound below also notices many shaders dropping out.
            ++compared;
        });
    }
    EXPECT_GT(compared, 200u);
}

// The printer's D3D9 syntax beside the published assembly (applied to the reference text
// by printedForm):
// | published                         | printed                   |
// | oPos, oFog, oPts                  | oG0, oG1, oG2             |
// | vPos, vFace                       | vG0, vG1                  |
// | a0 (vertex shaders)               | t0                        |
// | masks and swizzles in pixel shaders| rgba letters             |
// | r0.xyzw, .xxxx, .xy (a source)    | r0, .x, .xyyy             |
// | dcl_position                      | dcl_position0             |
// | dcl_color0 v0 (pixel shaders)     | dcl v0                    |
// | c[a0.x + 3], c[aL]                | c[a0.x+3], c[aL+0]        |
// | def c0, 1.0, 0.5, ...             | def c0, 1.00000, 0.50000  |
TEST_F(ShaderCorpusTest, D3D9PrintedTextMatchesTheirAssembly) {
    for (const CorpusShader& shader : kqgtest::corpusShaders()) {
        if (!hasAssemblyText(shader)) {
            continue;
        }
        const bool vertex = shader.stage == "vs";
        const std::vector<AsmInstruction> assembly = kqgtest::parseD3D9Assembly(kqgtest::corpusText(shader), vertex);
        decode(programTokens(shader), [&](int status, const kqgshader::HirDecoding& decoding) {
            ASSERT_EQ(status, SCM_STATUS_SUCCESS) << shader.file;
            std::vector<VSDESTINATION_tag> destinations;
            std::set<size_t> rewritten;
            const auto all = decoding.instructions();
            // The full list is kept beside the shortened one because the printed lines follow the
            // full list.
            const auto hir = withoutCoissueRewrite(all, &destinations, &rewritten);
            std::vector<std::string> lines = decoding.lines();
            // The lines of the kept instructions.
            std::vector<std::string> kept;
            for (size_t i = 0, k = 0; i < all.size(); ++i) {
                if (k < hir.size() && all[i] == hir[k]) {
                    kept.push_back(lines[i]);
                    ++k;
                }
            }
            ASSERT_EQ(kept.size(), assembly.size()) << shader.file;
            for (size_t i = 0; i < kept.size(); ++i) {
                // The set holds positions in the shortened list, and the kept lines have the same
                // positions. Such a line prints the temporary as its destination, which the source
                // text doesn't have.
                if (rewritten.count(i) != 0) {
                    continue;  // it writes the compiler temporary
                }
                // Both sides are brought to one form first: the printed line by normalisedLine,
                // the reference by printedForm with the rewrites of the table above. The values of
                // definitions are compared on their own below.
                EXPECT_EQ(kqgtest::normalisedLine(kept[i]), kqgtest::printedForm(assembly[i], vertex))
                    << shader.file << ": " << assembly[i].line << " | " << kept[i];
                const std::vector<double> values = kqgtest::definedValues(kept[i]);
                if (!assembly[i].values.empty()) {
                    ASSERT_EQ(values.size(), assembly[i].values.size()) << kept[i];
                    for (size_t v = 0; v < values.size(); ++v) {
                        // Wider than the 1e-6 used for the records, since these values have gone
                        // through printed decimals: five places can be off by 0.000005.
                        EXPECT_NEAR(values[v], assembly[i].values[v], 1e-5 * (1 + std::fabs(values[v]))) << kept[i];
                    }
                }
            }
        });
    }
}

}  // namespace

// ---- DXBC declarations against the signatures ---------------------------------------------

namespace dxbc {

using kqgtest::SignatureElement;

// HIR opcodes and register types of the declarations.
constexpr uint32_t kDclInputFirst = 223, kDclOutputFirst = 229, kDclOutputLast = 231;
// The three phase opcodes must stay consecutive, as the test recognises a phase by the range from
// the first to the last.
constexpr uint32_t kHsControlPointPhase = 242, kHsForkPhase = 243, kHsJoinPhase = 244, kDclStream = 271;
// The range 224 to 231 also takes in 226 and 229, which carry no system-value name. The test
// leaves these two out by name, so 224, 225, 227, 228, 230 and 231 remain.
constexpr uint32_t kSgvSivFirst = 224, kSgvSivLast = 231, kDclInputPs = 226;

// Tells declarations with a register number and mask, which can be compared with signature
// elements, from those known by their register type alone. The latter go to
// Declared::specialTypes.
bool isRegisterFile(uint32_t type) {
    return type == SCM_HIR_INPUT || type == SCM_HIR_OUTPUT || type == SCM_HIR_INPUT_CONTROL_POINT ||
           type == SCM_HIR_OUTPUT_CONTROL_POINT || type == SCM_HIR_PATCH_CONSTANT;
}

// Values without a register: the declared register type and the signature's semantic.
struct SpecialRegister {
    uint32_t type;
    const char* semantic;
};

// Each output is paired with the semantic under which the signature lists it without a register.
// expectSpecialOutputs needs both sides of a pair to be present or both absent.
constexpr SpecialRegister kSpecialOutputs[] = {
    {SCM_HIR_DEPTH_OUTPUT, "SV_Depth"},
    {SCM_HIR_COVERAGE_OUTPUT, "SV_Coverage"},
    {85, "SV_DepthGreaterEqual"},
    {86, "SV_DepthLessEqual"},
};

// Input values that no signature lists: primitive id, input coverage, the hull-shader
// control-point, fork and join instance ids, the domain point, the compute thread ids
// and the geometry-shader instance id.
constexpr uint32_t kSpecialInputs[] = {SCM_HIR_PRIMITIVE_ID, 69, 70, 71, 75, 79, 80, 81, 82, 83, 84};

// Semantics are compared without regard to case, as HLSL treats them, so "SV_DEPTH" and "SV_Depth"
// are the same.
bool sameSemantic(const std::string& a, const char* pB) { return strcasecmp(a.c_str(), pB) == 0; }

// A declaration's system-value name as the signature gives it: the signatures have one
// name for the edge factors and one for the inside factors of each domain.
uint32_t signatureName(uint32_t declared) {
    // Entry 0 stands for the declared value 11. So 11 to 14 become 11, 15 and 16 become 12, 17 to
    // 19 become 13, and 20, 21 and 22 become 14, 15 and 16. Values outside the table are returned
    // unchanged.
    constexpr uint32_t kTessFactors[] = {11, 11, 11, 11, 12, 12, 13, 13, 13, 14, 15, 16};
    return declared >= 11 && declared < 11 + std::size(kTessFactors) ? kTessFactors[declared - 11] : declared;
}

// One declaration with a system-value name, kept apart from the merged masks because two names can
// share a register on different channels. The name is stored as declared and goes through
// signatureName when compared.
struct NamedDeclaration {
    uint32_t reg;
    uint32_t mask;
    uint32_t name;
};

// Collects what a shader declares for one signature and stream, for comparison after the whole
// instruction list has been read.
struct Declared {
    std::map<uint32_t, uint32_t> masks;  // register → the union of the declared masks
    std::vector<NamedDeclaration> names;  // the _sgv and _siv declarations
    std::set<uint32_t> specialTypes;
};

// Which signature a declaration belongs to: 0 inputs, 1 outputs, 2 patch constants.
int chunkOf(const INSTR_DESCRIPTOR* pInst, uint32_t stage, uint32_t phase) {
    // The register type is tested before the opcode, because two types settle the signature alone.
    // A patch constant declared as an input still belongs to signature 2, and an output control
    // point declared as an input to signature 1.
    const uint32_t type = pInst->dst[0].regType;
    const bool output = pInst->opcode >= kDclOutputFirst;
    if (type == SCM_HIR_PATCH_CONSTANT) {
        return 2;
    }
    if (type == SCM_HIR_OUTPUT_CONTROL_POINT) {
        return 1;
    }
    // A hull shader's fork and join phases write patch constants through ordinary output
    // registers, so the current phase decides here. In the control-point phase the same
    // declaration belongs to the outputs.
    if (output && stage == SCM_SHADER_HULL && (phase == kHsForkPhase || phase == kHsJoinPhase)) {
        return 2;
    }
    return output ? 1 : 0;
}

// The declarations of one signature (and stream) against its elements: every declared
// register and channel is an element's, every channel in use (inputs: read; outputs:
// written) is declared, and the system-value names agree. `checkUse` is false for
// signatures the shader passes through without declarations.
void expectCovers(const std::vector<SignatureElement>& elements, const Declared& declared, uint32_t stream,
                  bool inputs, bool checkUse, const std::string& what) {
    // Both maps merge elements by register, since several elements can share one: a mask of 0x3
    // and one of 0xC in register 2 give 0xF.
    std::map<uint32_t, uint32_t> masks;
    std::map<uint32_t, uint32_t> used;
    for (const SignatureElement& e : elements) {
        // Elements without a register are left to expectSpecialOutputs. Those of another stream
        // may use the same register numbers, so mixing them in would hide errors.
        if (e.reg == UINT32_MAX || e.stream != stream) {
            continue;
        }
        masks[e.reg] |= e.mask;
        // The used mask has opposite senses: for inputs it marks channels that are read, for
        // outputs channels that are not written. An output with mask 0xF and used mask 0x8
        // therefore has 0x7 in use.
        used[e.reg] |= inputs ? e.usedMask : e.mask & ~e.usedMask;
        for (const NamedDeclaration& d : declared.names) {
            // The channels must overlap as well as the register match, or a name would be held
            // against a neighbour in the same register. Elements with system value 0 have no name
            // to compare.
            if (d.reg == e.reg && (d.mask & e.mask) != 0 && e.systemValue != 0) {
                EXPECT_EQ(signatureName(d.name), e.systemValue) << what << " " << e.semantic << " in register " << e.reg;
            }
        }
    }
    for (const auto& [reg, mask] : declared.masks) {
        // Stops before masks[reg] below could add an empty entry for a register that no element
        // has.
        ASSERT_TRUE(masks.count(reg)) << what << ": register " << reg << " is in no signature element";
        // What remains are declared channels outside the elements: 0x7 declared against 0x3 listed
        // leaves 0x4 and fails.
        EXPECT_EQ(mask & ~masks[reg], 0u) << what << ": register " << reg << " declares channels beyond its elements";
    }
    for (const auto& [reg, mask] : used) {
        const auto found = declared.masks.find(reg);
        // A register that isn't declared counts as mask 0, so it passes just when none of its
        // channels is in use.
        EXPECT_TRUE(!checkUse || (mask & ~(found == declared.masks.end() ? 0u : found->second)) == 0)
            << what << ": register " << reg << " has channels in use that no declaration names";
    }
}

// Checks both directions: a listed output without a declaration fails, and so does a declaration
// the signature doesn't list.
void expectSpecialOutputs(const std::vector<SignatureElement>& outputs, const Declared& declared, const std::string& what) {
    for (const SpecialRegister& special : kSpecialOutputs) {
        bool listed = false;
        for (const SignatureElement& e : outputs) {
            listed = listed || (e.reg == UINT32_MAX && sameSemantic(e.semantic, special.semantic));
        }
        EXPECT_EQ(listed, declared.specialTypes.count(special.type) != 0) << what << ": " << special.semantic;
    }
}

}  // namespace dxbc

// Sorts each shader's declarations by signature and stream, then compares every group with the
// elements read from the container. The signatures come from their own reader, not from the
// decoder under test.
TEST_F(ShaderCorpusTest, DxbcDeclarationsNameTheSignatureRegisters) {
    uint32_t compared = 0;
    for (const CorpusShader& shader : kqgtest::corpusShaders()) {
        if (shader.kind != "dxbc" || refusedAtDecoding(shader.file)) {
            continue;
        }
        kqgtest::ContainerSignatures signatures;
        // This ASSERT stands in the test body and not in a check, so a container without readable
        // signatures ends the whole test.
        ASSERT_TRUE(kqgtest::readSignatures(kqgtest::readFileBytes(kqgtest::corpusPath(shader.file)), &signatures))
            << shader.file;
        decode(programTokens(shader), [&](int status, const kqgshader::HirDecoding& decoding) {
            ASSERT_EQ(status, SCM_STATUS_SUCCESS) << shader.file;
            const uint32_t stage = decoding.instructions().empty() ? 0 : decoding.instructions()[0]->shaderType;
            // Declarations by signature (inputs, outputs, patch constants) and stream.
            std::map<std::pair<int, uint32_t>, dxbc::Declared> declared;
            // Phase and stream are state that runs along the instruction list: each holds for the
            // declarations after it until the next one changes it. They are updated before the
            // filter below skips everything that isn't a declaration.
            uint32_t phase = 0;
            uint32_t stream = 0;
            bool controlPointPhase = false;
            for (const INSTR_DESCRIPTOR* pInst : decoding.instructions()) {
                if (pInst->opcode >= dxbc::kHsControlPointPhase && pInst->opcode <= dxbc::kHsJoinPhase) {
                    phase = pInst->opcode;
                    controlPointPhase = controlPointPhase || phase == dxbc::kHsControlPointPhase;
                }
                stream = pInst->opcode == dxbc::kDclStream ? pInst->src[0].srcValue[0] : stream;
                if (pInst->opcode < dxbc::kDclInputFirst || pInst->opcode > dxbc::kDclOutputLast) {
                    continue;
                }
                const int chunk = dxbc::chunkOf(pInst, stage, phase);
                // Outputs alone are kept apart by stream; inputs and patch constants go under
                // stream 0. The access creates the group even if it gets nothing but a special
                // type, so its signature is still compared.
                dxbc::Declared& into = declared[{chunk, chunk == 1 ? stream : 0}];
                const VSDESTINATION_tag& dst = pInst->dst[0];
                if (!dxbc::isRegisterFile(dst.regType)) {
                    into.specialTypes.insert(dst.regType);
                    continue;
                }
                // A register may be declared in several pieces, for example x and then yz, so the
                // masks are joined.
                into.masks[dst.regNum] |= dst.writeMask;
                if (pInst->opcode >= dxbc::kSgvSivFirst && pInst->opcode <= dxbc::kSgvSivLast &&
                    pInst->opcode != dxbc::kDclOutputFirst && pInst->opcode != dxbc::kDclInputPs) {
                    into.names.push_back({dst.regNum, dst.writeMask, pInst->src[0].srcValue[1]});
                }
            }
            // The order has to follow the numbers chunkOf returns.
            const std::vector<kqgtest::SignatureElement>* chunks[] = {&signatures.inputs, &signatures.outputs,
                                                                      &signatures.patchConstants};
            std::set<std::pair<int, uint32_t>> checked;
            // Patch constants are the hull shader's outputs and the domain shader's inputs;
            // a hull shader without a control-point phase passes its control points
            // through undeclared.
            const bool hull = stage == SCM_SHADER_HULL;
            // Decides how expectCovers reads the used mask of a signature.
            auto isInput = [hull](int chunk) { return chunk == 0 || (chunk == 2 && !hull); };
            // Patch constants are checked for every stage; a hull shader's control points just
            // when it has a control-point phase of its own.
            auto checkUse = [&](int chunk) { return chunk == 2 || !hull || controlPointPhase; };
            // This loop must run before the lookups of declared[{1, 0}] and declared[{0, 0}]
            // further down, which add empty groups when there are none.
            for (const auto& [key, decls] : declared) {
                const std::string what = shader.file + (key.first == 0 ? " inputs" : key.first == 1 ? " outputs" : " patch constants");
                dxbc::expectCovers(*chunks[key.first], decls, key.second, isInput(key.first), checkUse(key.first), what);
                checked.insert(key);
            }
            // Signatures nothing declares for: every element must be unused.
            for (int chunk = 0; chunk < 3; ++chunk) {
                // With nothing declared, the comparison can fail only on channels in use. It looks
                // at stream 0 of each signature.
                if (checked.count({chunk, 0}) == 0) {
                    dxbc::expectCovers(*chunks[chunk], {}, 0, isInput(chunk), checkUse(chunk), shader.file + " undeclared");
                }
            }
            dxbc::expectSpecialOutputs(signatures.outputs, declared[{1, 0}], shader.file);
            for (uint32_t type : declared[{0, 0}].specialTypes) {
                // An input without a register must be of a type known to be missing from the
                // signatures; any other type points to a declaration decoded wrongly.
                EXPECT_NE(std::find(std::begin(dxbc::kSpecialInputs), std::end(dxbc::kSpecialInputs), type),
                          std::end(dxbc::kSpecialInputs))
                    << shader.file << ": an input of register type " << type;
            }
            ++compared;
        });
    }
    EXPECT_GT(compared, 300u);
}

// ---- mutated shaders -------------------------------------------------------------------

namespace mutation {

using Tokens = std::vector<uint32_t>;

constexpr uint32_t kDx9End = 0x0000FFFF;
constexpr uint32_t kDx9Comment = 0xFFFE;

// The upper half of a D3D9 version token is 0xFFFE for vertex and 0xFFFF for pixel shaders. Reads
// the first word, so the tokens must not be empty.
bool isDx9(const Tokens& t) { return (t[0] >> 16) >= 0xFFFE; }
// D3D9 instruction tokens carry their length from version 2.0 on. 0xFFFF0104, a ps_1_4 token,
// gives 0x104 and so false.
bool lengthGiven(const Tokens& t) { return isDx9(t) && (t[0] & 0xFFFF) >= 0x200; }

// The positions of the instruction tokens: D3D9 from version 2.0 on (comments skipped),
// D3D10/D3D11 program chunks.
std::vector<size_t> instructionStarts(const Tokens& t) {
    // For D3D9 shaders before version 2.0 the list stays empty, as their instructions can't be
    // stepped over without an opcode table. Callers have to handle the empty list.
    std::vector<size_t> starts;
    if (isDx9(t)) {
        for (size_t pos = 1; lengthGiven(t) && pos < t.size() && t[pos] != kDx9End;) {
            const bool comment = (t[pos] & 0xFFFF) == kDx9Comment;
            if (!comment) {
                starts.push_back(pos);
            }
            // D3D9 lengths leave out the token itself, hence the 1. The token 0x03000002 advances
            // by 4 words; a comment keeps its length in 15 bits from bit 16.
            pos += 1 + (comment ? (t[pos] >> 16) & 0x7FFF : (t[pos] >> 24) & 0xF);
        }
        return starts;
    }
    // Word 0 is the version and word 1 the program length in words, so instructions begin at 2.
    for (size_t pos = 2; pos < t.size() && pos < t[1];) {
        starts.push_back(pos);
        const bool customData = (t[pos] & 0x7FF) == 53;
        // These lengths include the opcode word. Custom data, opcode 53, needs more than the 7-bit
        // field can hold and keeps its length in the next word.
        const size_t length = customData ? t[pos + 1] : (t[pos] >> 24) & 0x7F;
        // A length of 0 would keep the loop in place forever, so it jumps to the end instead.
        pos += length == 0 ? t.size() : length;
    }
    return starts;
}

// The first instruction whose first operand token is a destination (bit 31 set, a write
// mask), or t.size().
size_t firstWithDestination(const Tokens& t, uint32_t* pOperand) {
    // Skips declarations and constant definitions, whose words after the opcode follow other
    // layouts, and instructions without operands. If none fits, *pOperand is left as it was, so
    // callers have to compare the result with t.size() first.
    for (size_t start : instructionStarts(t)) {
        const uint32_t opcode = isDx9(t) ? t[start] & 0xFFFF : t[start] & 0x7FF;
        const bool declaration = isDx9(t) ? opcode == 31 || opcode == 81 || opcode == 47 || opcode == 48
                                          : (opcode >= 88 && opcode <= 106) || (opcode >= 143 && opcode <= 162) ||
                                                opcode == 206;
        const size_t operand = start + 1;
        if (!declaration && operand < t.size() && (isDx9(t) ? ((t[start] >> 24) & 0xF) != 0 : (t[start] >> 24) > 1)) {
            *pOperand = static_cast<uint32_t>(operand);
            return start;
        }
    }
    return t.size();
}

// One way to damage a shader. The name is also the key under which the test counts how often the
// mutation applied, so it has to be unique in the table.
struct Mutation {
    const char* name;
    // False when the mutation does not apply to the shader.
    std::function<bool(Tokens&)> mutate;
};

const Mutation kMutations[] = {
    {"without its last word",
     [](Tokens& t) {
         // A D3D9 stream loses its end token this way; in the other form the program length now
         // counts a word that is gone.
         t.pop_back();
         return true;
     }},
    {"cut in half",
     [](Tokens& t) {
         // A stream of one word would become empty, which counts as not applicable.
         t.resize(t.size() / 2);
         return !t.empty();
     }},
    {"an instruction of length 0",
     [](Tokens& t) {
         uint32_t operand = 0;
         const size_t start = firstWithDestination(t, &operand);
         if (start == t.size() || (isDx9(t) && !lengthGiven(t))) {
             return false;
         }
         // Clears just the length field, 4 bits in D3D9 and 7 bits in the other form, and keeps
         // the opcode: 0x03000002 becomes 0x00000002.
         t[start] &= isDx9(t) ? ~0x0F000000u : ~0x7F000000u;
         return true;
     }},
    {"an instruction longer than the program",
     [](Tokens& t) {
         // D3D9 streams have no program length to run past.
         if (isDx9(t)) {
             return false;
         }
         // The last instruction is taken because it needs the smallest excess. Real positions
         // start at 2, so 0 can stand for "none".
         const size_t start = instructionStarts(t).empty() ? 0 : instructionStarts(t).back();
         const size_t remaining = t[1] - start;
         // The new length, remaining + 1, has to fit into 7 bits, so remaining may be at most
         // 0x7E. With a program of 50 words and the last instruction at 49, remaining is 1 and the
         // length becomes 2.
         if (start == 0 || remaining >= 0x7F) {
             return false;
         }
         t[start] = (t[start] & ~0x7F000000u) | static_cast<uint32_t>(remaining + 1) << 24;
         return true;
     }},
    {"a program length beyond its words",
     [](Tokens& t) {
         if (isDx9(t)) {
             return false;
         }
         t[1] = 0xFFFFFFFF;
         return true;
     }},
    {"an opcode without a row",
     [](Tokens& t) {
         const std::vector<size_t> starts = instructionStarts(t);
         // For D3D9 before version 2.0 there are no known positions, but the first instruction
         // follows the version token directly, unless a comment stands there; that case is refused
         // below.
         const size_t start = starts.empty() ? 1 : starts[0];
         if (isDx9(t) && !lengthGiven(t) && (t[1] & 0xFFFF) == kDx9Comment) {
             return false;
         }
         // Replaces the opcode bits and leaves the length, so the opcode is what the decoder has
         // to object to.
         t[start] = isDx9(t) ? (t[start] & ~0xFFFFu) | 116 : (t[start] & ~0x7FFu) | 222;
         return true;
     }},
    {"a destination register beyond its records",
     [](Tokens& t) {
         uint32_t operand = 0;
         if (firstWithDestination(t, &operand) == t.size()) {
             return false;
         }
         if (isDx9(t)) {
             t[operand] = 0xA00F07FF;  // c2047, beyond the 23 constant groups
             return true;
         }
         // A one-dimensional destination with an immediate index: index 0x10000.
         const uint32_t token = t[operand];
         // Bits 20 and 21 give the number of indices and bits 22 to 24 the form of the first. With
         // bit 31 set another token would follow the operand, and the word after it would not be
         // the index.
         if (((token >> 20) & 3) != 1 || ((token >> 22) & 7) != 0 || (token >> 31) != 0) {
             return false;
         }
         t[operand + 1] = 0x10000;
         return true;
     }},
    {"an endif without its if",
     [](Tokens& t) {
         if (isDx9(t)) {
             // Goes in front of the end token, so the stream still ends as it should; 0x2B is 43,
             // the D3D9 endif.
             t.insert(t.end() - 1, 0x0000002B);
         } else if (t[1] > 2 && t[1] <= t.size()) {
             // Put right after the two header words, where no block can be open yet. The word
             // holds opcode 21 and length 1, and the program length grows with it to keep the rest
             // consistent.
             t.insert(t.begin() + 2, 0x01000015);
             ++t[1];
         } else {
             return false;
         }
         return true;
     }},
    {"a block without its end",
     [](Tokens& t) {
         // D3D9 endif, endloop, endrep; D3D10 endif, endloop, endswitch: single words.
         for (size_t start : instructionStarts(t)) {
             const uint32_t opcode = isDx9(t) ? t[start] & 0xFFFF : t[start] & 0x7FF;
             const bool end = isDx9(t) ? opcode == 43 || opcode == 29 || opcode == 39 : opcode >= 21 && opcode <= 23;
             if (end) {
                 // Removing one word takes out the whole instruction. The positions found before
                 // no longer fit afterwards, so the function returns at once.
                 t.erase(t.begin() + static_cast<ptrdiff_t>(start));
                 // In D3D9 word 1 is part of the program and not a length, so nothing is taken off
                 // it.
                 t[1] -= isDx9(t) ? 0 : 1;
                 return true;
             }
         }
         return false;
     }},
};

}  // namespace mutation

// Applies each mutation to each decodable shader by itself, so a refusal can be traced to one kind
// of damage. The decoder has to answer with SCM_STATUS_INVALID.
TEST_F(ShaderCorpusTest, MutatedShadersAreRefused) {
    std::map<std::string, uint32_t> applied;
    for (const CorpusShader& shader : kqgtest::corpusShaders()) {
        if (refusedAtDecoding(shader.file)) {
            continue;
        }
        const std::vector<uint32_t> tokens = programTokens(shader);
        for (const mutation::Mutation& m : mutation::kMutations) {
            // A fresh copy for every mutation, since they change the tokens in place.
            std::vector<uint32_t> mutated = tokens;
            if (!m.mutate(mutated)) {
                continue;
            }
            ++applied[m.name];
            decode(mutated, [&](int status, const kqgshader::HirDecoding&) {
                EXPECT_EQ(status, SCM_STATUS_INVALID) << shader.file << ", " << m.name;
            });
        }
    }
    for (const mutation::Mutation& m : mutation::kMutations) {
        // Guards against a mutation whose conditions rule out nearly every shader and which would
        // then test nothing. A name that was not counted reads as 0 here and fails.
        EXPECT_GT(applied[m.name], 20u) << m.name;
    }
}

