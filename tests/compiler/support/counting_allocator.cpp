#include "compiler/support/counting_allocator.h"

#include <cstdlib>
#include <cstring>

#include "compiler/driver/compile_records.h"

namespace kqgtest {

CountingAllocator* CountingAllocator::active_ = nullptr;

CountingAllocator::CountingAllocator() : previous_(active_) { active_ = this; }

CountingAllocator::~CountingAllocator() {
    for (auto& [pBlock, size] : live_) {
        std::free(pBlock);
    }
    active_ = previous_;
}

void CountingAllocator::install(SCM_COMPILERINFO_EXC* pCompiler) const {
    pCompiler->pfnAllocate = allocate;
    pCompiler->pfnFree = release;
    pCompiler->pfnReallocate = reallocate;
}

void CountingAllocator::failAt(uint32_t n) {
    failAt_ = n;
    calls_ = 0;
}

bool CountingAllocator::admit() { return ++calls_ != failAt_; }

int CountingAllocator::allocate(uint32_t size, uint32_t tag, void** ppMemory) {
    active_->tags_.push_back(tag);
    if (!active_->admit() || size == 0) {
        return 1;
    }
    *ppMemory = std::calloc(1, size);
    if (*ppMemory == nullptr) {
        return 1;
    }
    active_->live_[*ppMemory] = size;
    return 0;
}

void CountingAllocator::release(void* pMemory) {
    active_->live_.erase(pMemory);
    std::free(pMemory);
}

int CountingAllocator::reallocate(void** ppArray, uint32_t* pCapacity, uint32_t added, uint32_t elementSize) {
    const uint64_t oldBytes = static_cast<uint64_t>(*pCapacity) * elementSize;
    const uint64_t newBytes = (static_cast<uint64_t>(*pCapacity) + added) * elementSize;
    if (!active_->admit() || newBytes > UINT32_MAX || newBytes == 0) {
        return 1;
    }
    void* pGrown = std::calloc(1, newBytes);
    if (pGrown == nullptr) {
        return 1;
    }
    if (*ppArray != nullptr) {
        std::memcpy(pGrown, *ppArray, oldBytes);
        release(*ppArray);
    }
    active_->live_[pGrown] = newBytes;
    *ppArray = pGrown;
    *pCapacity += added;
    return 0;
}

int failEachAllocationInTurn(CountingAllocator& allocator, uint32_t limit, const std::function<void()>& make,
                             const std::function<int()>& run,
                             const std::function<void(uint32_t n, int status, size_t held)>& failed) {
    for (uint32_t n = 1; n < limit; ++n) {
        make();
        const size_t held = allocator.liveBlocks();
        allocator.failAt(n);
        const int status = run();
        const uint32_t calls = allocator.calls();
        allocator.failAt(0);
        if (calls < n) {
            return status;
        }
        failed(n, status, held);
    }
    return 1;
}

}  // namespace kqgtest
