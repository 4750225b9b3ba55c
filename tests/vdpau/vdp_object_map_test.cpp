// The handle maps, driven through the library's own functions on maps of the test.
#include <gtest/gtest.h>

#include "vdpau/vdp_object_map.h"
#include "vdpau_fixture.h"

namespace {

// Each test gets two fresh maps, so it can show that one map's handles do not depend on the
// other's. The functions take the address of the map pointer, which lets destroy clear the
// caller's pointer.
class ObjectMapTest : public vdputest::VdpauLibraryTest {
protected:
    void SetUp() override
    {
        // The library must be loaded before its functions can be looked up by name.
        VdpauLibraryTest::SetUp();
        create_ = library_.Get<int(vdp_object_map **)>("vdp_object_map_create");
        destroy_ = library_.Get<void(vdp_object_map **)>("vdp_object_map_destroy");
        add_ = library_.Get<uint32_t(vdp_object_map **, void *)>("vdp_object_map_add");
        remove_ = library_.Get<void(vdp_object_map **, uint32_t)>("vdp_object_map_remove");
        get_ = library_.Get<void *(vdp_object_map **, uint32_t)>("vdp_object_map_get");
        ASSERT_EQ(create_(&first_), 0);
        ASSERT_EQ(create_(&second_), 0);
    }

    void TearDown() override
    {
        // Both maps go before the base class unloads the library, because destroy_ points into it.
        // A test may already have destroyed first_; destroying a null map does nothing.
        destroy_(&first_);
        destroy_(&second_);
        VdpauLibraryTest::TearDown();
    }

    int (*create_)(vdp_object_map **) = nullptr;
    void (*destroy_)(vdp_object_map **) = nullptr;
    uint32_t (*add_)(vdp_object_map **, void *) = nullptr;
    void (*remove_)(vdp_object_map **, uint32_t) = nullptr;
    void *(*get_)(vdp_object_map **, uint32_t) = nullptr;

    vdp_object_map *first_ = nullptr;
    vdp_object_map *second_ = nullptr;
    // Only the addresses matter, as distinct objects to store and find again.
    int objects_[3] = {};
};

TEST_F(ObjectMapTest, HandlesStartAtOneInEveryMapAndZeroNeverResolves)
{
    EXPECT_EQ(add_(&first_, &objects_[0]), 1u);
    EXPECT_EQ(add_(&second_, &objects_[1]), 1u);
    // The second map's add in between does not advance the first map's counter.
    EXPECT_EQ(add_(&first_, &objects_[2]), 2u);

    EXPECT_EQ(get_(&first_, 1), &objects_[0]);
    EXPECT_EQ(get_(&second_, 1), &objects_[1]);
    EXPECT_EQ(get_(&first_, 2), &objects_[2]);
    EXPECT_EQ(get_(&first_, 0), nullptr);
    EXPECT_EQ(get_(&second_, 2), nullptr);
}

TEST_F(ObjectMapTest, RemovedHandlesResolveToNullAndAreNeverHandedOutAgain)
{
    add_(&first_, &objects_[0]);
    add_(&first_, &objects_[1]);
    remove_(&first_, 2);
    remove_(&first_, 7);  // never handed out: nothing changes

    EXPECT_EQ(get_(&first_, 2), nullptr);
    EXPECT_EQ(get_(&first_, 1), &objects_[0]);
    // Handle 2 is free again, yet the counter moves on to 3, so a stale handle cannot come to name
    // a newer object.
    EXPECT_EQ(add_(&first_, &objects_[2]), 3u);
    EXPECT_EQ(first_->objects.size(), 2u);
}

TEST_F(ObjectMapTest, LookupsNeverGrowTheMap)
{
    add_(&first_, &objects_[0]);
    for (uint32_t handle : {0u, 2u, 5u, VDP_INVALID_HANDLE})
        EXPECT_EQ(get_(&first_, handle), nullptr);
    // A lookup that inserted an empty entry would also return null; only the size tells the
    // difference.
    EXPECT_EQ(first_->objects.size(), 1u);
}

TEST_F(ObjectMapTest, DestroyLeavesTheHolderNullAndADestroyedOrMissingMapHoldsNothing)
{
    add_(&first_, &objects_[0]);
    destroy_(&first_);
    EXPECT_EQ(first_, nullptr);
    destroy_(&first_);
    EXPECT_EQ(first_, nullptr);

    EXPECT_EQ(get_(&first_, 1), nullptr);
    // Adding to a missing map reports the invalid handle and does not create a map, as the null
    // check at the end confirms.
    EXPECT_EQ(add_(&first_, &objects_[0]), VDP_INVALID_HANDLE);
    remove_(&first_, 1);
    EXPECT_EQ(first_, nullptr);
}

// The counter stops at the invalid handle instead of wrapping to 0 and then to the
// handles of live objects.
TEST_F(ObjectMapTest, UsedUpHandlesFailEveryLaterAddAndEnterNothing)
{
    // Moves the counter to the last usable handle, 0xfffffffe. The next add takes it, and the two
    // after that show that the counter then stays put.
    first_->nextHandle = VDP_INVALID_HANDLE - 1;
    EXPECT_EQ(add_(&first_, &objects_[0]), VDP_INVALID_HANDLE - 1);
    EXPECT_EQ(add_(&first_, &objects_[1]), VDP_INVALID_HANDLE);
    EXPECT_EQ(add_(&first_, &objects_[2]), VDP_INVALID_HANDLE);

    // Only the one successful add has left an entry.
    EXPECT_EQ(first_->objects.size(), 1u);
    EXPECT_EQ(get_(&first_, VDP_INVALID_HANDLE), nullptr);
    EXPECT_EQ(get_(&first_, 0), nullptr);
}

}  // namespace
