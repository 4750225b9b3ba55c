// A zeroed scratch array that one step of the IPS DAG's work takes and gives back before it
// returns (a walk's stack, a step's marks or bit sets). Most blocks are small: up to
// `kLocal` items the array lives in the object itself, and only a larger one is taken from
// the compiler's memory, freed with the object. A step asks for it on every sequencing edge
// or pass of a block, so the heap is spared a call pair for each.
#pragma once

#include <algorithm>
#include <cstdint>

#include "compiler/backend/scm_scheduler_IPS_exc.h"

template <typename T, uint32_t kLocal>
class IpsScratchArray {
public:
    IpsScratchArray(SCM_COMPILERINFO_EXC* pCompiler, uint32_t count) : compiler_(pCompiler) {
        if (count <= kLocal) {
            std::fill_n(local_, count, T{});
            data_ = local_;
            return;
        }
        uint32_t capacity = 0;
        data_ = scmAllocateDagArray(pCompiler, heap_, capacity, count) ? heap_ : nullptr;
    }
    ~IpsScratchArray() { scmFreeCompilerMemory_exc(compiler_, heap_); }
    IpsScratchArray(const IpsScratchArray&) = delete;
    IpsScratchArray& operator=(const IpsScratchArray&) = delete;

    // The `count` items, or null when the compiler's memory could not give them.
    T* data() const { return data_; }

private:
    SCM_COMPILERINFO_EXC* compiler_;
    T* heap_ = nullptr;
    T* data_ = nullptr;
    T local_[kLocal];
};
