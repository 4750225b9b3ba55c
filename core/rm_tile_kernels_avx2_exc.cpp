// The tile copies' AVX2 kernels (see rm_tile_kernels_wide_exc.h).
#include "core/rm_tile_kernels_exc.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KQG_WIDE_TARGET "avx2"
#define KQG_WIDE_AVX512 0
#include "core/rm_tile_kernels_wide_exc.h"

namespace {

// Defined first because kAvx2 keeps its address; its own twin is null, since its stores already go
// past the caches.
constexpr TileKernels kAvx2Streaming = kernelTable<Wide<true>>("AVX2, past the caches", nullptr);
constexpr TileKernels kAvx2 = kernelTable<Wide<false>>("AVX2", &kAvx2Streaming);

}  // namespace

const TileKernels *avx2TileKernels()
{
    __builtin_cpu_init();
    // On null, tileKernels() falls back to the SSE2 set, having already tried the AVX-512 one.
    return __builtin_cpu_supports("avx2") ? &kAvx2 : nullptr;
}
#else
const TileKernels *avx2TileKernels()
{
    return nullptr;
}
#endif
