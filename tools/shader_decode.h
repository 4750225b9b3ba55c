// One road from a shader file to its HIR, MIR and EU code, shared by kqg_shader, the corpus
// tests and the fuzz target: find the program tokens (a Direct3D 9 token stream as it is,
// the program chunk of a DXBC container, or bare program-chunk tokens), then run the
// compile pipeline's stages one at a time, each step open to a check, and print the HIR,
// MIR and EU lines:
//
//   decode:            pre-scan and scratch heap, set-up, HIR decoding
//   prepareRoutines:   routines and the HIR passes, up to the clearing of the HIR blocks
//   generateMir:       the lowering of HIR into MIR
//   allocateRegisters: the MIR passes up to the predicate and CRF register allocation
//   fixUpMir:          the fix-ups after the allocation, up to the back-patching
//   encodeProgram:     the EU words, their addresses and the branch list
//   handOver:          the interface results, and the code and maps in an instance record
//
// The whole road at once is the public entry's (scmCreateShader_EXC). A step
// that runs out of MIR instructions ends the road with 0x80000002 whatever it reported.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "compiler/driver/compile_pipeline.h"
#include "compiler/driver/compile_records.h"

namespace kqgshader {

// The program tokens of a file's bytes. A DXBC container yields its SHDR or SHEX chunk's
// words; anything else is taken as tokens. False, with the reason, for a container whose
// chunks do not fit it or that has no program chunk, for bytes that are no whole words, and
// for tokens whose stream does not end within them: the public entry takes no count and
// reads on to the end its stream names, so the end token of a Direct3D 9 stream, or the
// length a D3D10/D3D11 stream gives itself, must lie within the bytes.
bool programTokens(const std::vector<uint8_t>& bytes, std::vector<uint32_t>* pTokens, std::string* pError);

// Memory callbacks of the C heap for a compiler context.
void installHeapCallbacks(SCM_COMPILERINFO_EXC* pCompiler);

// The constants a hardware device gives each stage (the context's constLimits): pixel
// shaders 224 float, 16 boolean and 16 integer constants, vertex shaders 256, 16 and 16,
// geometry shaders 256 float constants.
constexpr uint32_t kDeviceConstLimits[7] = {224, 16, 16, 256, 16, 16, 256};

// The version word a compilation records for a stream: D3D10/D3D11 program types in the
// encoded form (x.0, 5.0 for shader model 5), D3D9-style version tokens as they stand.
uint32_t versionWord(uint32_t firstToken);

// Called after each step that ran and reported 0, with the step's name; false stops the
// road there.
using StepCheck = std::function<bool(const char* step)>;

// Where a road ended: the status of the step it stopped at and that step's name; status 0
// with a step when a check stopped it; status 0 and no step when every step ran.
using RoadEnd = SCM_STAGE_END_EXC;

// The steps after decoding, on a decoded record.
RoadEnd prepareRoutines(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo, const StepCheck& check = {});
RoadEnd generateMir(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo, const StepCheck& check = {});
RoadEnd allocateRegisters(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo, const StepCheck& check = {});
RoadEnd fixUpMir(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo, const StepCheck& check = {});
RoadEnd encodeProgram(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo, const StepCheck& check = {});
// The hand-over the public entry ends with: the interface results, and the code and maps
// in the instance record (whose code the caller gives back through the context).
RoadEnd handOver(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo, STM_SHADER_INSTANCE_EXC* pInstance,
                 const StepCheck& check = {});

// The whole compilation of the tokens through the public entry, with the context, into the
// record and the instance record: the entry's status.
int compileShader(SCM_COMPILERINFO_EXC* pCompiler, const std::vector<uint32_t>& tokens, SCM_SHADER_INFO_EXC* pInfo,
                  STM_SHADER_INSTANCE_EXC* pInstance);
// Gives back the instance's code and what the record keeps, through the context.
void releaseShader(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo, STM_SHADER_INSTANCE_EXC* pInstance);
// One disassembled line per word of the instance's code, each led by its address.
std::vector<std::string> instanceCodeLines(SCM_SHADER_INFO_EXC* pInfo, const STM_SHADER_INSTANCE_EXC& instance);

// The compilation of one token stream into a caller's compile record, with the caller's
// compiler context. The record and everything the compilation allocated are released by
// the destructor.
class HirDecoding {
public:
    HirDecoding(SCM_COMPILERINFO_EXC* pCompiler, SCM_SHADER_INFO_EXC* pInfo);
    ~HirDecoding();
    HirDecoding(const HirDecoding&) = delete;
    HirDecoding& operator=(const HirDecoding&) = delete;

    // 0, or the status of the pre-scan, the set-up or the decoding.
    int decode(const std::vector<uint32_t>& tokens);
    // The whole road to MIR: 0, or the status of the step it stopped at.
    int compileToMir(const std::vector<uint32_t>& tokens);
    // On to the CRF registers: 0, or the status of the step it stopped at.
    int compileToRegisters(const std::vector<uint32_t>& tokens);
    // The HIR instructions in list order.
    std::vector<const INSTR_DESCRIPTOR*> instructions() const;
    // One whole line of text per HIR instruction.
    std::vector<std::string> lines() const;
    // One line per MIR instruction of the program, the empty instruction left by a refused
    // lowering left out.
    std::vector<std::string> mirLines() const;
    // After the allocation: the MIR lines, each instruction that writes a general register
    // followed by the register its destination got ("-> r5.y"), and a last line with the
    // shader's register count.
    std::vector<std::string> allocatedLines() const;

private:
    SCM_COMPILERINFO_EXC* compiler_;
    SCM_SHADER_INFO_EXC* info_;
};

}  // namespace kqgshader
