// libFuzzer targets: any bytes, taken as a shader file, go through the pre-scan, the
// decoding into HIR and the printer (kqg_hir_fuzzer), or, with KQG_FUZZ_WHOLE_COMPILE,
// through the whole compilation with every pass bit set and a hardware device's constant
// limits, and the release of what it made (kqg_compile_fuzzer). Findings are the
// sanitizers' and libFuzzer's: a malformed program must end in a status, never in a fault.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "compiler/driver/compile_records.h"
#include "tools/shader_decode.h"

namespace {

SCM_COMPILERINFO_EXC fuzzedContext() {
    SCM_COMPILERINFO_EXC context{};
    kqgshader::installHeapCallbacks(&context);
#if defined(KQG_FUZZ_WHOLE_COMPILE)
    context.passMask = ~0ull;
    std::copy(std::begin(kqgshader::kDeviceConstLimits), std::end(kqgshader::kDeviceConstLimits), context.constLimits);
#endif
    return context;
}

void run(SCM_COMPILERINFO_EXC* pCompiler, const std::vector<uint32_t>& tokens, SCM_SHADER_INFO_EXC* pInfo) {
#if defined(KQG_FUZZ_WHOLE_COMPILE)
    STM_SHADER_INSTANCE_EXC instance{};
    kqgshader::compileShader(pCompiler, tokens, pInfo, &instance);
    kqgshader::releaseShader(pCompiler, pInfo, &instance);
#else
    kqgshader::HirDecoding decoding(pCompiler, pInfo);
    if (decoding.decode(tokens) == 0) {
        decoding.lines();
    }
#endif
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t size) {
    static SCM_COMPILERINFO_EXC compiler = fuzzedContext();
    std::vector<uint32_t> tokens;
    std::string reason;
    if (!kqgshader::programTokens(std::vector<uint8_t>(pData, pData + size), &tokens, &reason)) {
        return 0;
    }
    auto pInfo = std::make_unique<SCM_SHADER_INFO_EXC>();
    run(&compiler, tokens, pInfo.get());
    return 0;
}
