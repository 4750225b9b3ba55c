// The tile copies' AVX2 kernels built again for processors that also have the AVX-512 byte
// permutes across two registers, masked stores and element rotations in their 32-byte form:
// the copies out of byte tiles and the narrowing ones take the permutes, those out of 32-bit
// tiles into rows that do not start on 32 bytes the others (see rm_tile_kernels_wide_exc.h).
#include "core/rm_tile_kernels_exc.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KQG_WIDE_TARGET "avx2,avx512f,avx512bw,avx512vl,avx512vbmi"
#define KQG_WIDE_AVX512 1
#include "core/rm_tile_kernels_wide_exc.h"

namespace {

constexpr TileKernels kAvx512Streaming =
    kernelTable<Wide<true>>("AVX2 with AVX-512 byte permutes, past the caches", nullptr);
constexpr TileKernels kAvx512 = kernelTable<Wide<false>>("AVX2 with AVX-512 byte permutes", &kAvx512Streaming);

}  // namespace

const TileKernels *avx512TileKernels()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
                   __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
                   __builtin_cpu_supports("avx512vbmi")
               ? &kAvx512
               : nullptr;
}
#else
const TileKernels *avx512TileKernels()
{
    return nullptr;
}
#endif
