// The object heap, driven through the library's own functions.
#include <gtest/gtest.h>

#include <vector>

#include "va/object_heap.h"
#include "va_fixture.h"

namespace {

constexpr int kBase = 0x4000000;

// Larger than its base, so the heap has to step by the size given to object_heap_init. The base is
// the first member, so a pointer to it is a pointer to the record as well.
struct Record {
    object_base base;
    int payload;
};

class ObjectHeapTest : public vatest::VaLibraryTest {
protected:
    void SetUp() override
    {
        VaLibraryTest::SetUp();
        init_ = library_.Get<int(object_heap_p, int, int)>("object_heap_init");
        allocate_ = library_.Get<int(object_heap_p)>("object_heap_allocate");
        lookup_ = library_.Get<object_base_p(object_heap_p, int)>("object_heap_lookup");
        first_ = library_.Get<object_base_p(object_heap_p, object_heap_iterator *)>("object_heap_first");
        next_ = library_.Get<object_base_p(object_heap_p, object_heap_iterator *)>("object_heap_next");
        free_ = library_.Get<void(object_heap_p, object_base_p)>("object_heap_free");
        destroy_ = library_.Get<void(object_heap_p)>("object_heap_destroy");
        ASSERT_EQ(init_(&heap_, sizeof(Record), kBase), 0);
    }

    // Calls free_ directly because release() would erase from live_ while the loop walks it. The
    // records are freed before the heap that holds them.
    void TearDown() override
    {
        for (int id : live_)
            free_(&heap_, lookup_(&heap_, id));
        destroy_(&heap_);
        VaLibraryTest::TearDown();
    }

    int allocate()
    {
        const int id = allocate_(&heap_);
        live_.push_back(id);
        return id;
    }

    // The id must be live: lookup answers null for a freed one, and its result goes straight to
    // free_.
    void release(int id)
    {
        free_(&heap_, lookup_(&heap_, id));
        std::erase(live_, id);
    }

    int (*init_)(object_heap_p, int, int) = nullptr;
    int (*allocate_)(object_heap_p) = nullptr;
    object_base_p (*lookup_)(object_heap_p, int) = nullptr;
    object_base_p (*first_)(object_heap_p, object_heap_iterator *) = nullptr;
    object_base_p (*next_)(object_heap_p, object_heap_iterator *) = nullptr;
    void (*free_)(object_heap_p, object_base_p) = nullptr;
    void (*destroy_)(object_heap_p) = nullptr;
    object_heap heap_{};
    std::vector<int> live_;
};

// Sixteen records fill the heap's first size, so the seventeenth allocation, id kBase + 16, makes
// it grow to 32. The ids run on without a gap.
TEST_F(ObjectHeapTest, HandsOutTheBaseUpwardsAndGrowsBySixteen)
{
    EXPECT_EQ(heap_.heap_size, 16);
    for (int i = 0; i < 17; ++i)
        EXPECT_EQ(allocate(), kBase + i);
    EXPECT_EQ(heap_.heap_size, 32);
}

TEST_F(ObjectHeapTest, FreedRecordsAreReusedLastFreedFirst)
{
    const int a = allocate(), b = allocate();
    release(a);
    release(b);
    EXPECT_EQ(allocate(), b);
    EXPECT_EQ(allocate(), a);
}

TEST_F(ObjectHeapTest, LookupResolvesOnlyLiveRecordsOfItsOwnKind)
{
    const int id = allocate();
    EXPECT_NE(lookup_(&heap_, id), nullptr);
    EXPECT_EQ(lookup_(&heap_, kBase + heap_.heap_size), nullptr) << "one past the last record";
    EXPECT_EQ(lookup_(&heap_, kBase + 1), nullptr) << "a free record";
    EXPECT_EQ(lookup_(&heap_, -1), nullptr);
    EXPECT_EQ(lookup_(&heap_, 0x1000000), nullptr) << "a configuration (lower base)";
    // Slot 0 is live at this point, so a lookup that took the low bits without checking the base
    // would find it.
    EXPECT_EQ(lookup_(&heap_, 0x8000000), nullptr) << "a buffer (higher base, same low bits)";
    release(id);
    EXPECT_EQ(lookup_(&heap_, id), nullptr) << "a freed record";
}

TEST_F(ObjectHeapTest, IterationVisitsEachLiveRecordOnceEvenWhileFreeingThem)
{
    object_heap_iterator iter;
    EXPECT_EQ(first_(&heap_, &iter), nullptr);
    // With nothing live, the iterator is left at the heap's size, one past the last slot.
    EXPECT_EQ(iter, heap_.heap_size);

    for (int i = 0; i < 20; ++i)
        allocate();
    release(kBase + 3);
    std::vector<int> visited;
    // next_ runs after release() has freed obj, so the iteration has to go on from iter alone.
    // Twenty records, which needed the heap to grow once, less the one freed at kBase + 3 leave
    // the 19 visits expected below.
    for (object_base_p obj = first_(&heap_, &iter); obj; obj = next_(&heap_, &iter)) {
        visited.push_back(obj->id);
        release(obj->id);
    }
    EXPECT_EQ(visited.size(), 19u);
    EXPECT_EQ(visited.front(), kBase);
    EXPECT_EQ(visited.back(), kBase + 19);
    EXPECT_TRUE(live_.empty());
}

}  // namespace
