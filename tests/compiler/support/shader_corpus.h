// The shader corpus of tests/data/shaders, read on the test side: its index, its files,
// and the signature chunks of its DXBC containers. Nothing here uses the compiler.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kqgtest {

// One row of INDEX.tsv.
struct CorpusShader {
    std::string file;   // relative to the corpus folder: "d3d9/....bin" or "dxbc/....dxbc"
    std::string kind;   // "d3d9" or "dxbc"
    std::string stage;  // vs ps gs hs ds cs
    std::string model;  // vs_1_1, ps_5_0, ...
    std::string text;   // what the .txt beside the file holds: asm, comments, hlsl, ..., none
    std::string features;  // the index's comma-separated list of operations and chunks it uses
};

std::vector<CorpusShader> corpusShaders();

// The shaders the compiler refuses for good (with 0x80000003), and where and why. A shader
// refused at lowering names the HIR opcode of the instruction refused, or
// kDoublePrecisionOpcode for any double-precision one.
enum class RefusedAt { Decoding, Lowering };
constexpr uint32_t kDoublePrecisionOpcode = 0xFFFFFFFF;
struct RefusedShader {
    RefusedAt at;
    const char* reason;
    uint32_t opcode = 0;
};
const std::map<std::string, RefusedShader>& refusedShaders();
// A file of the shader corpus: tests/data/shaders, or the folder KQG_TEST_SHADER_CORPUS
// names when it is set (the same layout, with its own INDEX.tsv).
std::string corpusPath(const std::string& relative);
// A file of tests/data: "compiler/....bin".
std::string testDataPath(const std::string& relative);
std::vector<uint8_t> readFileBytes(const std::string& path);
std::string readFileText(const std::string& path);
// The .txt beside a corpus file.
std::string corpusText(const CorpusShader& shader);
// The words of a file of tokens.
std::vector<uint32_t> wordsOf(const std::vector<uint8_t>& bytes);

// One element of an input, output or patch-constant signature chunk.
struct SignatureElement {
    std::string semantic;
    uint32_t semanticIndex;
    uint32_t systemValue;
    uint32_t reg;  // 0xFFFFFFFF for values without a register (depth, coverage, ...)
    uint32_t mask;
    uint32_t usedMask;  // inputs: the components read
    uint32_t stream;
    uint32_t componentType;  // 1 unsigned integer, 2 signed integer, 3 float
};

struct ContainerSignatures {
    std::vector<SignatureElement> inputs;          // ISGN, ISG1
    std::vector<SignatureElement> outputs;         // OSGN, OSG1, OSG5
    std::vector<SignatureElement> patchConstants;  // PCSG, PSG1
};

// False when the container's chunks cannot be read.
bool readSignatures(const std::vector<uint8_t>& container, ContainerSignatures* pSignatures);

// What a hull shader's program tokens say of its phases: whether it has a control-point
// phase, its output control points, whether it ends in a fork or join phase, and that
// phase's instances.
struct HullPhases {
    bool controlPointPhase = false;
    uint32_t controlPoints = 0;
    bool endsInPatchConstantPhase = false;
    uint32_t lastInstances = 0;
};

// False when an instruction of the tokens has no length.
bool readHullPhases(const std::vector<uint32_t>& tokens, HullPhases* pPhases);

}  // namespace kqgtest
