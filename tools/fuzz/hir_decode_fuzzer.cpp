// libFuzzer target: any bytes, taken as a shader file, go through the pre-scan, the
// decoding into HIR and the printer. Findings are the sanitizers' and libFuzzer's.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "tools/shader_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t size) {
    static SCM_COMPILERINFO_EXC compiler = [] {
        SCM_COMPILERINFO_EXC context{};
        kqgshader::installHeapCallbacks(&context);
        return context;
    }();
    std::vector<uint32_t> tokens;
    std::string reason;
    if (!kqgshader::programTokens(std::vector<uint8_t>(pData, pData + size), &tokens, &reason)) {
        return 0;
    }
    auto pInfo = std::make_unique<SCM_SHADER_INFO_EXC>();
    kqgshader::HirDecoding decoding(&compiler, pInfo.get());
    if (decoding.decode(tokens) == 0) {
        decoding.lines();
    }
    return 0;
}
