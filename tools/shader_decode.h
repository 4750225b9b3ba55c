// One road from a shader file to its HIR, shared by kqg_shader, the corpus tests and the
// fuzz target: find the program tokens (a Direct3D 9 token stream as it is, the program
// chunk of a DXBC container, or bare program-chunk tokens), set up a compile record the
// way a compilation does, pre-scan, decode, and print the HIR lines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "compiler/driver/compile_records.h"

namespace kqgshader {

// The program tokens of a file's bytes. A DXBC container yields its SHDR or SHEX chunk's
// words; anything else is taken as tokens. False, with the reason, for a container whose
// chunks do not fit it or that has no program chunk, or for bytes that are no whole words.
bool programTokens(const std::vector<uint8_t>& bytes, std::vector<uint32_t>* pTokens, std::string* pError);

// Memory callbacks of the C heap for a compiler context.
void installHeapCallbacks(SCM_COMPILERINFO_EXC* pCompiler);

// The version word a compilation records for a stream: D3D10/D3D11 program types in the
// encoded form (x.0, 5.0 for shader model 5), D3D9-style version tokens as they stand.
uint32_t versionWord(uint32_t firstToken);

// The decoding of one token stream into a caller's compile record, with the caller's
// compiler context. The record and everything the decoding allocated are released by
// the destructor.
class HirDecoding {
public:
    HirDecoding(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo);
    ~HirDecoding();
    HirDecoding(const HirDecoding&) = delete;
    HirDecoding& operator=(const HirDecoding&) = delete;

    // 0, or the status of the pre-scan, the set-up or the decoding.
    int decode(const std::vector<uint32_t>& tokens);
    // The HIR instructions in list order.
    std::vector<const INSTR_DESCRIPTOR*> instructions() const;
    // One whole line of text per HIR instruction.
    std::vector<std::string> lines() const;

private:
    SCM_COMPILERINFO_EXC* compiler_;
    SCM_SHADER_INFO_EXC* info_;
};

}  // namespace kqgshader
