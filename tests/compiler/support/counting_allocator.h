// The compiler context's memory callbacks for tests: every allocation and growth is
// counted, the blocks still held are known, and the n-th call can be made to fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <unordered_map>
#include <vector>

struct SCM_COMPILERINFO_EXC;

namespace kqgtest {

class CountingAllocator {
public:
    // The callbacks carry no context: the allocator made last serves them.
    CountingAllocator();
    ~CountingAllocator();
    CountingAllocator(const CountingAllocator&) = delete;
    CountingAllocator& operator=(const CountingAllocator&) = delete;

    void install(SCM_COMPILERINFO_EXC* pCompiler) const;
    // The n-th allocation or growth from now fails (1: the next one); 0: none fails.
    void failAt(uint32_t n);
    // Allocations and growths asked since the last failAt.
    uint32_t calls() const { return calls_; }
    size_t liveBlocks() const { return live_.size(); }
    // The tag of every allocation asked.
    const std::vector<uint32_t>& tags() const { return tags_; }

    // A block the compiler frees is kept, and handed out again, zero-filled, for an
    // allocation of its size once kReuseAfter blocks of that size are kept (the oldest
    // first): under the address sanitizer, the compile's many large fixed-capacity blocks
    // then cost neither the sanitizer's allocator nor the kernel's mapping work each time.
    // A kept block is poisoned, so a use after free is still reported; handed out again,
    // it still ends where the sanitizer's redzone begins. Past kHeldBytesLimit kept bytes,
    // a freed block goes back to the C heap.
    static constexpr size_t kReuseAfter = 4;
    static constexpr size_t kHeldBytesLimit = size_t{64} << 20;

private:
    static int allocate(uint32_t size, uint32_t tag, void** ppMemory);
    static void release(void* pMemory);
    static int reallocate(void** ppArray, uint32_t* pCapacity, uint32_t added, uint32_t elementSize);
    // Counts one call; false when it is the one to fail.
    bool admit();
    // A zero-filled block of `size` bytes, a kept one if its turn has come; it is live.
    void* obtain(size_t size);
    // Keeps a live block for reuse, or frees it when the limit is reached.
    void hold(void* pBlock, size_t size);

    std::map<void*, size_t> live_;
    std::unordered_map<size_t, std::deque<void*>> held_;
    size_t heldBytes_ = 0;
    std::vector<uint32_t> tags_;
    uint32_t calls_ = 0;
    uint32_t failAt_ = 0;
    CountingAllocator* previous_;
    static CountingAllocator* active_;
};

// Allocation failures of a pass, one at a time: for n = 1, 2, ... make() builds the
// program afresh and run() runs the pass with the n-th allocation failing; failed(n,
// status, held) sees each run the failure reached, with the blocks held before it. Ends at
// the first run that needs fewer than n allocations and returns its status, or returns 1
// when every run up to the limit failed.
int failEachAllocationInTurn(CountingAllocator& allocator, uint32_t limit, const std::function<void()>& make,
                             const std::function<int()>& run,
                             const std::function<void(uint32_t n, int status, size_t held)>& failed);

}  // namespace kqgtest
