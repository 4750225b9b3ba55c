/*
 * Serves the compiler's memory callbacks, counting the calls and tracking each live block with its
 * size. The callbacks receive no instance and find it through active_; nested allocators must
 * therefore be destroyed in reverse order of creation. Released blocks are poisoned and held by
 * size for a while, so that AddressSanitizer can report a late access.
 */
#include "compiler/support/counting_allocator.h"

#include <sanitizer/asan_interface.h>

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
    for (auto& [size, blocks] : held_) {
        for (void* pBlock : blocks) {
            ASAN_UNPOISON_MEMORY_REGION(pBlock, size);
            std::free(pBlock);
        }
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

// The count starts again at 0 in failAt, so failAt(3) refuses the third call only, and 0 refuses
// none in practice.
bool CountingAllocator::admit() { return ++calls_ != failAt_; }

int CountingAllocator::allocate(uint32_t size, uint32_t tag, void** ppMemory) {
    active_->tags_.push_back(tag);
    // admit comes first so that a request for zero bytes is counted too.
    if (!active_->admit() || size == 0) {
        return 1;
    }
    *ppMemory = active_->obtain(size);
    return *ppMemory == nullptr ? 1 : 0;
}

void CountingAllocator::release(void* pMemory) {
    const auto found = active_->live_.find(pMemory);
    if (found == active_->live_.end()) {
        std::free(pMemory);
        return;
    }
    const size_t size = found->second;
    active_->live_.erase(found);
    active_->hold(pMemory, size);
}

void* CountingAllocator::obtain(size_t size) {
    void* pBlock = nullptr;
    const auto kept = held_.find(size);
    // A held block is reused only when enough of its size are waiting, the oldest first. It is
    // cleared to match what calloc returns.
    if (kept != held_.end() && kept->second.size() >= kReuseAfter) {
        pBlock = kept->second.front();
        kept->second.pop_front();
        heldBytes_ -= size;
        ASAN_UNPOISON_MEMORY_REGION(pBlock, size);
        std::memset(pBlock, 0, size);
    } else {
        pBlock = std::calloc(1, size);
    }
    if (pBlock != nullptr) {
        live_[pBlock] = size;
    }
    return pBlock;
}

void CountingAllocator::hold(void* pBlock, size_t size) {
    if (heldBytes_ + size > kHeldBytesLimit) {
        std::free(pBlock);
        return;
    }
    ASAN_POISON_MEMORY_REGION(pBlock, size);
    held_[size].push_back(pBlock);
    heldBytes_ += size;
}

int CountingAllocator::reallocate(void** ppArray, uint32_t* pCapacity, uint32_t added, uint32_t elementSize) {
    const uint64_t oldBytes = static_cast<uint64_t>(*pCapacity) * elementSize;
    // The sum is formed in 64 bits so that the limit test sees an overflow. Capacity 10 plus 6
    // elements of 8 bytes gives 128 bytes: 80 are copied, 48 stay zero.
    const uint64_t newBytes = (static_cast<uint64_t>(*pCapacity) + added) * elementSize;
    if (!active_->admit() || newBytes > UINT32_MAX || newBytes == 0) {
        return 1;
    }
    void* pGrown = active_->obtain(newBytes);
    if (pGrown == nullptr) {
        return 1;
    }
    if (*ppArray != nullptr) {
        std::memcpy(pGrown, *ppArray, oldBytes);
        release(*ppArray);
    }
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
        // The count is read before failAt(0) resets it. If run makes 5 calls, rounds 1 to 5 each
        // fail one, and round 6 sees 5 < 6 and returns its status.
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
