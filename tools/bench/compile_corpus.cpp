// The whole compile pipeline against libvkd3d-shader's translation, in one process: each
// corpus shader is compiled through scmCreateShader_EXC (C-heap callbacks, every pass bit
// set) and, for DXBC containers, translated by vkd3d_shader_compile from DXBC_TPF to
// SPIRV_BINARY. Each time is the best of the runs. Prints per shader the microseconds of
// each and their ratio, then the means per format, the ratio over the shaders both
// translate, and the median and the worst of the pipeline's times. The context has every pass bit and a hardware device's constant limits.
// vkd3d-shader aborts on some containers: each is tried once in a child process
// first, and left out of the comparison when the child does not come back.
//
//   compile_corpus [CORPUS_FOLDER]   (default: the source tree's tests/data/shaders)
#include <sys/wait.h>
#include <unistd.h>

#include <vkd3d/vkd3d_shader.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "compiler/driver/compile_records.h"
#include "tools/shader_decode.h"

namespace {

constexpr int kRuns = 20;

struct Shader {
    std::string file;
    bool dxbc;
    std::vector<uint8_t> bytes;
};

std::vector<uint8_t> readBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The files of the corpus index, its first column after the header line.
std::vector<Shader> corpus(const std::string& folder) {
    std::ifstream index(folder + "/INDEX.tsv");
    std::vector<Shader> shaders;
    std::string line;
    std::getline(index, line);
    while (std::getline(index, line)) {
        const std::string file = line.substr(0, line.find('\t'));
        shaders.push_back({file, file.rfind("dxbc/", 0) == 0, readBytes(folder + "/" + file)});
    }
    return shaders;
}

// The best time of the runs in microseconds; negative when a run fails.
template <typename Fn>
double bestMicroseconds(Fn run) {
    double best = 1e30;
    for (int i = 0; i < kRuns; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (!run()) {
            return -1;
        }
        const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

bool compileOnce(SCM_COMPILERINFO_EXC* pCompiler, const std::vector<uint32_t>& tokens) {
    auto pInfo = std::make_unique<SCM_SHADER_INFO_EXC>();
    STM_SHADER_INSTANCE_EXC instance{};
    const int status = kqgshader::compileShader(pCompiler, tokens, pInfo.get(), &instance);
    kqgshader::releaseShader(pCompiler, pInfo.get(), &instance);
    return status == 0;
}

bool translateOnce(const std::vector<uint8_t>& container) {
    vkd3d_shader_compile_info info{};
    info.type = VKD3D_SHADER_STRUCTURE_TYPE_COMPILE_INFO;
    info.source = {container.data(), container.size()};
    info.source_type = VKD3D_SHADER_SOURCE_DXBC_TPF;
    info.target_type = VKD3D_SHADER_TARGET_SPIRV_BINARY;
    info.log_level = VKD3D_SHADER_LOG_NONE;
    vkd3d_shader_code spirv{};
    const int result = vkd3d_shader_compile(&info, &spirv, nullptr);
    vkd3d_shader_free_shader_code(&spirv);
    return result == VKD3D_OK;
}

// Whether one translation comes back in a child process.
bool translationReturns(const std::vector<uint8_t>& container) {
    const pid_t child = fork();
    if (child == 0) {
        translateOnce(container);
        _exit(0);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Sum {
    double microseconds = 0;
    int count = 0;
    void add(double us) {
        microseconds += us;
        ++count;
    }
    double mean() const { return count != 0 ? microseconds / count : 0; }
};

// A compiled shader's time, for the median and the worst.
struct Timed {
    double microseconds;
    const std::string* file;
};

// The median of the pipeline's times over every shader it compiled, the worst of them and
// how many times the median that is: no shader should take much more than the median.
void printSpread(std::vector<Timed> times) {
    if (times.empty()) {
        return;
    }
    std::sort(times.begin(), times.end(), [](const Timed& a, const Timed& b) { return a.microseconds < b.microseconds; });
    const double median = times[times.size() / 2].microseconds;
    const Timed& worst = times.back();
    std::printf("pipeline over %zu shaders: median %.2f us, worst %.2f us (%s), %.1f x the median\n", times.size(),
                median, worst.microseconds, worst.file->c_str(), worst.microseconds / median);
}

}  // namespace

int main(int argc, char** argv) {
    std::printf("build type %s%s\n", KQG_BUILD_TYPE, KQG_SANITIZED ? ", with the sanitizers" : "");
    if (KQG_SANITIZED) {
        std::printf("the times mean something only in an optimised build without the sanitizers\n");
    }
    setenv("VKD3D_SHADER_DEBUG", "none", 1);
    const std::string folder = argc > 1 ? argv[1] : KQG_CORPUS_FOLDER;
    SCM_COMPILERINFO_EXC compiler{};
    kqgshader::installHeapCallbacks(&compiler);
    compiler.passMask = ~0ull;
    std::copy(std::begin(kqgshader::kDeviceConstLimits), std::end(kqgshader::kDeviceConstLimits), compiler.constLimits);
    Sum ours[2], theirs, bothOurs, bothTheirs;
    std::vector<Timed> times;
    const std::vector<Shader> shaders = corpus(folder);
    for (const Shader& shader : shaders) {
        std::vector<uint32_t> tokens;
        std::string reason;
        const double us = kqgshader::programTokens(shader.bytes, &tokens, &reason)
                              ? bestMicroseconds([&] { return compileOnce(&compiler, tokens); })
                              : -1;
        double vkd3d = -1;
        if (shader.dxbc && translationReturns(shader.bytes)) {
            vkd3d = bestMicroseconds([&] { return translateOnce(shader.bytes); });
        }
        std::printf("%-100s %9.2f", shader.file.c_str(), us);
        if (shader.dxbc) {
            std::printf(" %9.2f", vkd3d);
        }
        if (us >= 0 && vkd3d >= 0) {
            std::printf(" %6.3f", us / vkd3d);
            bothOurs.add(us);
            bothTheirs.add(vkd3d);
        }
        std::printf("\n");
        if (us >= 0) {
            ours[shader.dxbc].add(us);
            times.push_back({us, &shader.file});
        }
        if (vkd3d >= 0) {
            theirs.add(vkd3d);
        }
    }
    std::printf("pipeline, D3D9: %.2f us over %d shaders\n", ours[0].mean(), ours[0].count);
    std::printf("pipeline, DXBC: %.2f us over %d shaders\n", ours[1].mean(), ours[1].count);
    std::printf("vkd3d-shader, DXBC: %.2f us over %d shaders\n", theirs.mean(), theirs.count);
    std::printf("both translate %d shaders: pipeline %.2f us, vkd3d-shader %.2f us, ratio %.3f\n", bothOurs.count,
                bothOurs.mean(), bothTheirs.mean(), bothTheirs.microseconds > 0 ? bothOurs.microseconds / bothTheirs.microseconds : 0);
    printSpread(std::move(times));
    return 0;
}
