/*
 * Locates the test shaders on disk, reads their index and files, and parses two things out of
 * them: the input, output and patch-constant signatures of a DXBC container, and the phases
 * declared in a hull shader's tokens. Corpus files are found through corpusPath, which lets an
 * environment variable replace the folder in the source tree. Both parsers return false on
 * malformed input and may have filled part of their result by then. A separate table lists the
 * shaders expected to be refused, with the step and the reason.
 */
#include "compiler/support/shader_corpus.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kqgtest {

namespace {

// Empty fields between tabs are kept, so column numbers hold, but a tab at the very end adds no
// field: "a", tab, tab, "b" gives three fields, "a", tab only one.
std::vector<std::string> splitTabs(const std::string& line) {
    std::vector<std::string> fields;
    std::stringstream stream(line);
    std::string field;
    while (std::getline(stream, field, '\t')) {
        fields.push_back(field);
    }
    return fields;
}

// Gives 0 when the four bytes do not all lie inside the data, so callers can read first and check
// sizes afterwards. The copy avoids a misaligned read.
uint32_t wordAt(const std::vector<uint8_t>& bytes, size_t offset) {
    uint32_t word = 0;
    if (offset + 4 <= bytes.size()) {
        std::memcpy(&word, &bytes[offset], 4);
    }
    return word;
}

// Element layouts: 24 bytes (ISGN, OSGN, PCSG), 28 with a leading stream (OSG5), 32 with
// a leading stream and a trailing precision (ISG1, OSG1, PSG1).
bool readChunk(const std::vector<uint8_t>& bytes, size_t chunk, size_t size, bool streamFirst, size_t elementSize,
               std::vector<SignatureElement>* pElements) {
    const size_t count = wordAt(bytes, chunk);
    // The elements start 8 bytes into the chunk: three elements of 24 bytes need a size of at
    // least 80.
    if (8 + count * elementSize > size) {
        return false;
    }
    for (size_t i = 0; i < count; ++i) {
        size_t at = chunk + 8 + i * elementSize;
        SignatureElement element{};
        // Stepping over the leading stream lets the offsets below serve all layouts. A trailing
        // precision is not read; elementSize merely steps over it.
        if (streamFirst) {
            element.stream = wordAt(bytes, at);
            at += 4;
        }
        // Name offsets count from the start of the chunk's data, not from the element or the
        // container.
        const size_t name = chunk + wordAt(bytes, at);
        if (name >= chunk + size) {
            return false;
        }
        element.semantic = reinterpret_cast<const char*>(&bytes[name]);
        element.semanticIndex = wordAt(bytes, at + 4);
        element.systemValue = wordAt(bytes, at + 8);
        element.componentType = wordAt(bytes, at + 12);
        element.reg = wordAt(bytes, at + 16);
        element.mask = bytes[at + 20];
        element.usedMask = bytes[at + 21];
        pElements->push_back(element);
    }
    return true;
}

}  // namespace

std::string testDataPath(const std::string& relative) { return std::string(KQG_SOURCE_DIR) + "/tests/data/" + relative; }

std::string corpusPath(const std::string& relative) {
    // The variable's folder takes the place of tests/data/shaders itself, so "d3d9/a.bin" is
    // looked up directly under it. An empty value counts as unset.
    const char* pFolder = std::getenv("KQG_TEST_SHADER_CORPUS");
    if (pFolder != nullptr && *pFolder != '\0') {
        return std::string(pFolder) + "/" + relative;
    }
    return testDataPath("shaders/" + relative);
}

// Through the file's buffer at once, not character by character: the corpus checks read
// every shader many times.
std::vector<uint8_t> readFileBytes(const std::string& path) {
    const std::string bytes = readFileText(path);
    return {bytes.begin(), bytes.end()};
}

std::string readFileText(const std::string& path) {
    // Binary mode keeps line ends and control bytes of shader files unchanged on Windows. A file
    // that cannot be opened gives an empty string, and so no bytes in readFileBytes.
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string corpusText(const CorpusShader& shader) {
    // Cuts at the first dot of the whole relative path: "dxbc/a.dxbc" becomes "dxbc/a.txt". Folder
    // names must therefore have no dot.
    const std::string base = shader.file.substr(0, shader.file.find('.'));
    return readFileText(corpusPath(base + ".txt"));
}

std::vector<uint32_t> wordsOf(const std::vector<uint8_t>& bytes) {
    // Rounds down, so one to three trailing bytes are dropped: 10 bytes give 2 words.
    std::vector<uint32_t> words(bytes.size() / 4);
    if (!words.empty()) {
        std::memcpy(words.data(), bytes.data(), words.size() * 4);
    }
    return words;
}

std::vector<CorpusShader> corpusShaders() {
    std::stringstream index(readFileText(corpusPath("INDEX.tsv")));
    std::vector<CorpusShader> shaders;
    std::string line;
    std::getline(index, line);  // the column names
    while (std::getline(index, line)) {
        const std::vector<std::string> fields = splitTabs(line);
        // Field 11 must exist; shorter lines, blank ones included, are skipped without notice.
        // Field 12 is optional because splitTabs returns nothing for an empty last column.
        if (fields.size() > 11) {
            shaders.push_back({fields[0], fields[1], fields[2], fields[3], fields[11], fields.size() > 12 ? fields[12] : ""});
        }
    }
    return shaders;
}

// Appends to the vectors of pSignatures and does not clear them, so they should come in empty. The
// 32 bytes checked first hold the chunk count at offset 28; the table of chunk offsets follows
// them.
bool readSignatures(const std::vector<uint8_t>& container, ContainerSignatures* pSignatures) {
    if (container.size() < 32 || std::memcmp(container.data(), "DXBC", 4) != 0) {
        return false;
    }
    const size_t chunks = wordAt(container, 28);
    for (size_t i = 0; i < chunks; ++i) {
        const size_t offset = wordAt(container, 32 + 4 * i);
        const size_t size = wordAt(container, offset + 4);
        // Also catches an offset beyond the end: wordAt then gives size 0, but offset + 8 still
        // exceeds the container. It must come before the tag is read, which indexes the container
        // directly.
        if (offset + 8 + size > container.size()) {
            return false;
        }
        const std::string tag(reinterpret_cast<const char*>(&container[offset]), 4);
        const size_t chunk = offset + 8;
        struct Layout {
            const char* tag;
            std::vector<SignatureElement>* pElements;
            bool streamFirst;
            size_t elementSize;
        };
        const Layout layouts[] = {
            {"ISGN", &pSignatures->inputs, false, 24},         {"OSGN", &pSignatures->outputs, false, 24},
            {"PCSG", &pSignatures->patchConstants, false, 24}, {"OSG5", &pSignatures->outputs, true, 28},
            {"ISG1", &pSignatures->inputs, true, 32},          {"OSG1", &pSignatures->outputs, true, 32},
            {"PSG1", &pSignatures->patchConstants, true, 32},
        };
        // Chunks with a tag outside the table are passed over. Different tags for the same
        // signature, such as OSGN and OSG5, fill the same vector.
        for (const Layout& layout : layouts) {
            if (tag == layout.tag && !readChunk(container, chunk, size, layout.streamFirst, layout.elementSize,
                                                layout.pElements)) {
                return false;
            }
        }
    }
    return true;
}

// Keys are paths relative to the corpus folder. The entries refused in lowering also name the
// opcode concerned, while the stencil ones, refused in decoding, leave it out. The map is built on
// the first call and lives until the program ends, so the reference may be kept.
const std::map<std::string, RefusedShader>& refusedShaders() {
    constexpr RefusedShader kStencil{RefusedAt::Decoding,
                                     "writes the stencil reference, operand type 41, beyond the 40 operand types the "
                                     "compiler maps"};
    constexpr RefusedShader kDouble{RefusedAt::Lowering, "double-precision operations, which no lowering takes",
                                    kDoublePrecisionOpcode};
    // Invalid programs from an assembler's tests: what their instructions name does not exist
    // or may not be read there.
    constexpr uint32_t kCall = 25, kTex = 66, kTexreg2ar = 69, kDef = 81, kTexldd = 93;
    static const std::map<std::string, RefusedShader> shaders = {
        {"d3d9/wine-d3d9-visual-test_mvp_software_vertex_shaders-pure_sw_shader_code.bin",
         {RefusedAt::Lowering, "defines c256, beyond the 256 constants of the compile record", kDef}},
        {"d3d9/wine-d3dcompiler_43-asm-vs_2_0_test-tests_29_1.bin",
         {RefusedAt::Lowering, "calls label 2047, which the shader never defines", kCall}},
        {"d3d9/wine-d3dcompiler_43-asm-ps_1_3_test-tests_32_1.bin",
         {RefusedAt::Lowering, "texreg2ar t0 reads t1, a texture register not below its destination", kTexreg2ar}},
        {"d3d9/wine-d3dcompiler_43-asm-ps_1_4_test-tests_11_1.bin",
         {RefusedAt::Lowering, "ps_1_4 texld from c0, neither a temporary nor a texture register", kTex}},
        {"d3d9/wine-d3dcompiler_43-asm-ps_3_0_test-tests_9_1.bin",
         {RefusedAt::Lowering, "texldd r0, r1, r2, r3, r4 samples through r2, a temporary, not a sampler", kTexldd}},
        {"dxbc/vkd3d-vkd3d_shader_api-test_emit_signature-dxbc_depthge.dxbc", kStencil},
        {"dxbc/wine-d3d11-d3d11-test_stencil_export-ps_code.dxbc", kStencil},
        {"dxbc/vkd3d-d3d12-test_shader_instructions-ps_dadd_code.dxbc", kDouble},
        {"dxbc/vkd3d-d3d12-test_shader_instructions-ps_ddiv_code.dxbc", kDouble},
        {"dxbc/vkd3d-d3d12-test_shader_instructions-ps_dfma_code.dxbc", kDouble},
        {"dxbc/vkd3d-d3d12-test_shader_instructions-ps_dge_code.dxbc", kDouble},
        {"dxbc/vkd3d-d3d12-test_shader_instructions-ps_dlt_code.dxbc", kDouble},
        {"dxbc/vkd3d-d3d12-test_shader_instructions-ps_dmodifier_code.dxbc", kDouble},
        {"dxbc/vkd3d-d3d12-test_shader_instructions-ps_dmov_code.dxbc", kDouble},
        {"dxbc/vkd3d-d3d12-test_shader_instructions-ps_dmovc_code.dxbc", kDouble},
        {"dxbc/vkd3d-d3d12-test_shader_instructions-ps_dmul_code.dxbc", kDouble},
        {"dxbc/vkd3d-d3d12-test_shader_instructions-ps_dne_code.dxbc", kDouble},
        {"dxbc/vkd3d-d3d12-test_shader_instructions-ps_drcp_code.dxbc", kDouble},
        {"dxbc/vkd3d-d3d12-test_shader_instructions-ps_dtof_code.dxbc", kDouble},
        {"dxbc/vkd3d-d3d12-test_shader_instructions-ps_dtoi_code.dxbc", kDouble},
        {"dxbc/vkd3d-d3d12-test_shader_instructions-ps_dtou_code.dxbc", kDouble},
        {"dxbc/vkd3d-d3d12-test_shader_instructions-ps_itod_code.dxbc", kDouble},
        {"dxbc/vkd3d-d3d12-test_shader_instructions-ps_utod_code.dxbc", kDouble},
    };
    return shaders;
}

// Steps through the tokens instruction by instruction and keeps what the last phase leaves behind.
// Fields whose declarations do not occur keep the values the caller passed in.
bool readHullPhases(const std::vector<uint32_t>& tokens, HullPhases* pPhases) {
    constexpr uint32_t kCustomData = 53, kControlPointPhase = 114, kForkPhase = 115, kJoinPhase = 116;
    constexpr uint32_t kOutputControlPoints = 148, kForkInstances = 153, kJoinInstances = 154;
    HullPhases& phases = *pPhases;
    // The first two tokens are the program's version and length, not instructions.
    for (size_t i = 2; i < tokens.size();) {
        const uint32_t opcode = tokens[i] & 0x7FF;
        const bool counted = opcode == kCustomData;  // its length is the next word
        // Ordinary instructions hold their length in tokens, the opcode token included, in bits 24
        // to 30. Custom data can be longer than those 7 bits allow; if its length word is cut off,
        // 0 is taken and the parse fails below.
        const size_t length = counted ? (i + 1 < tokens.size() ? tokens[i + 1] : 0) : (tokens[i] >> 24) & 0x7F;
        switch (opcode) {
        case kOutputControlPoints: phases.controlPoints = (tokens[i] >> 11) & 0x3F; break;
        case kControlPointPhase:
            phases.controlPointPhase = true;
            // Resets what an earlier fork or join phase set, so that the flag describes the last
            // phase only.
            phases.endsInPatchConstantPhase = false;
            break;
        case kForkPhase:
        case kJoinPhase:
            phases.endsInPatchConstantPhase = true;
            // A phase runs once unless an instance declaration follows it: a fork phase with a
            // declaration of 4 gives 4, and a join phase after it starts at 1 again.
            phases.lastInstances = 1;
            break;
        case kForkInstances:
        case kJoinInstances: phases.lastInstances = i + 1 < tokens.size() ? tokens[i + 1] : 0; break;
        default: break;
        }
        // A zero length would leave i where it is and loop forever. A length past the end simply
        // ends the loop, and the result is still true.
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

}  // namespace kqgtest
