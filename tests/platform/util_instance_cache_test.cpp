/*
 * Checks a CRC-32 routine, two helpers for powers of two and a cache that finds fixed-size
 * instances by the CRC of their key. The cache tests look up a key, get a slot number back, and
 * reach the instance's memory through that slot. They also read the cache's own fields, because
 * bucket chains, the free chain and the capacity are part of what is checked. Later tests cover
 * growth, eviction at the limit, deletion and the return to an empty cache that can grow again.
 */
#include <gtest/gtest.h>

#include <string.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "platform/InstanceCache.h"

namespace {

TEST(Crc32, StandardCheckValues) {
    struct Case {
        std::string bytes;
        unsigned int crc;
    };
    // Empty input gives 0. The run of zero bytes must still give a value that depends on its
    // length, which works only when the CRC register does not start at zero.
    const Case cases[] = {
        {"", 0},
        {"123456789", 0xCBF43926},
        {"a", 0xE8B7BE43},
        {std::string(32, '\0'), 0x190A55AD},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utlGetCRC32(c.bytes.data(), static_cast<unsigned int>(c.bytes.size())), c.crc) << c.bytes;
    }
    EXPECT_EQ(CRC32Table[1], 0x77073096u);
    EXPECT_EQ(CRC32Table[255], 0x2D02EF8Du);
}

TEST(Crc32, AgreesWithZlibOnRandomBuffers) {
    // The fixed seed makes a failure repeatable. The lengths lie on and around word and byte
    // limits, and 65537 goes past what 16 bits can count.
    std::mt19937 random(1234);
    for (unsigned int length : {1u, 3u, 4u, 255u, 4096u, 65537u}) {
        std::vector<unsigned char> bytes(length);
        for (unsigned char& byte : bytes) {
            byte = static_cast<unsigned char>(random());
        }
        EXPECT_EQ(utlGetCRC32(bytes.data(), length), crc32(0, bytes.data(), length)) << length;
    }
}

TEST(Crc32, DataFollowedByItsCrcGivesTheStandardResidue) {
    std::string data = "profile";
    unsigned int crc = utlGetCRC32(data.data(), static_cast<unsigned int>(data.size()));
    // The CRC is appended in memory order, lowest byte first on a little-endian machine. In that
    // order the CRC of the whole is the same constant whatever the data was.
    data.append(reinterpret_cast<const char*>(&crc), 4);
    EXPECT_EQ(utlGetCRC32(data.data(), static_cast<unsigned int>(data.size())), 0x2144DF1Cu);
}

TEST(Pow2, IsPow2AndNearestLog2) {
    // Zero is reported as a power of two, so callers that cannot accept 0 must test for it
    // themselves.
    const std::pair<unsigned int, int> pow2[] = {{0, 1}, {1, 1}, {2, 1}, {3, 0}, {64, 1}, {96, 0}, {0x80000000u, 1}, {0xFFFFFFFFu, 0}};
    for (const auto& [value, expected] : pow2) {
        EXPECT_EQ(utlIsPow2(value), expected) << value;
    }
    // The logarithm is rounded up: 17 gives 5 because 16 is too small. 0x80000001 gives 32, one
    // more than the highest bit number of an unsigned int, so the result cannot be used as a shift
    // count without a check. Zero gives 0.
    const std::pair<unsigned int, unsigned int> log2[] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {16, 4}, {17, 5}, {255, 8}, {0x80000000u, 31}, {0x80000001u, 32}};
    for (const auto& [value, expected] : log2) {
        EXPECT_EQ(utlNearestLog2(value), expected) << value;
    }
}

struct Instance {
    unsigned int words[4];
};

class InstanceCacheTest : public ::testing::Test {
protected:
    // Runs for every test, with a null pointer too. A test that destroys the cache itself must
    // therefore create a new one or set cache_ to null, or the same cache would be destroyed
    // twice.
    void TearDown() override { utlDestroyInstanceCache(cache_); }

    UTIL_INSTANCE_CACHE* Create(unsigned int buckets, unsigned int capacity, unsigned int flags) {
        cache_ = utlCreateInstanceCache(sizeof(Instance), sizeof(unsigned int), buckets, capacity, flags);
        EXPECT_NE(cache_, nullptr);
        return cache_;
    }

    // Gives the slot back with utlReleaseInstance right after the look-up. The instance stays in
    // the cache and is found again by its key.
    int Lookup(unsigned int key, unsigned int* slot) {
        int result = utlLookupInstance(cache_, &key, slot);
        utlReleaseInstance(cache_, *slot);
        return result;
    }

    // Looks up a new key and marks its instance with the key.
    unsigned int Add(unsigned int key) {
        unsigned int slot = 0xDEAD;
        EXPECT_EQ(Lookup(key, &slot), UTIL_CACHE_NEW) << key;
        // The mark in words[0] lets later checks tell whose contents a slot holds.
        static_cast<Instance*>(utlGetInstance(cache_, slot))->words[0] = key;
        return slot;
    }

    // Follows each bucket's chain: the bucket names the first slot, and each entry's link names
    // the next until UTIL_CACHE_CHAIN_END. The answer is 0xFFFFFFFF for a slot that is in no
    // chain.
    unsigned int Bucket(unsigned int slot) const {
        for (unsigned int b = 0; b < cache_->bucketCount; ++b) {
            for (unsigned int s = cache_->buckets[b]; s != UTIL_CACHE_CHAIN_END; s = cache_->entries[s].link) {
                if (s == slot) {
                    return b;
                }
            }
        }
        return 0xFFFFFFFF;
    }

    UTIL_INSTANCE_CACHE* cache_ = nullptr;
};

TEST_F(InstanceCacheTest, CreationRoundsToPowersOfTwoAndChainsFreeSlots) {
    Create(48, 5, 0);
    // 48 buckets become 64, which takes 6 bits of the hash, and 5 slots become 8. The free slots
    // are chained in rising order from slot 0, each link carrying the free bit, and the last one
    // holds the end mark.
    EXPECT_EQ(cache_->bucketCount, 64u);
    EXPECT_EQ(cache_->hashShift, 6u);
    EXPECT_EQ(cache_->capacity, 8u);
    EXPECT_EQ(cache_->freeHead, 0);
    EXPECT_EQ(cache_->entries[0].link, 1u | UTIL_CACHE_FREE_BIT);
    EXPECT_EQ(cache_->entries[7].link, UTIL_CACHE_FREE_END);
    EXPECT_EQ(cache_->buckets[63], UTIL_CACHE_CHAIN_END);
    EXPECT_EQ(cache_->criticalSection, nullptr);
}

TEST_F(InstanceCacheTest, BucketIsTheTopBitsOfTheCrc) {
    Create(64, 8, 0);
    unsigned int key = 7;
    unsigned int slot = Add(key);
    // 64 buckets use the upper 6 of the 32 bits, hence the shift by 26. The unique id is the whole
    // CRC, and a slot number out of range gives 0xFFFFFFFF.
    EXPECT_EQ(Bucket(slot), utlGetCRC32(&key, 4) >> 26);
    EXPECT_EQ(utlGetInstanceUniqueId(cache_, slot), utlGetCRC32(&key, 4));
    EXPECT_EQ(utlGetInstanceUniqueId(cache_, 0xFFFFFFFF), 0xFFFFFFFFu);

    utlDestroyInstanceCache(cache_);
    // One bucket uses no hash bits at all. The matching shift would be by 32, which C++ leaves
    // undefined for a 32-bit value, so this size deserves its own check.
    Create(1, 8, 0);
    for (unsigned int k = 0; k < 5; ++k) {
        EXPECT_EQ(Bucket(Add(k)), 0u);
    }
}

TEST_F(InstanceCacheTest, FoundInstanceKeepsItsContents) {
    Create(64, 8, 0);
    unsigned int a = Add(100);
    unsigned int b = Add(200);
    EXPECT_NE(a, b);
    unsigned int slot = 0;
    EXPECT_EQ(Lookup(100, &slot), UTIL_CACHE_FOUND);
    EXPECT_EQ(slot, a);
    EXPECT_EQ(static_cast<Instance*>(utlGetInstance(cache_, slot))->words[0], 100u);
    // The repeated look-up of 100 adds nothing to the count.
    EXPECT_EQ(utlGetInstanceCnt(cache_), 2u);
}

TEST_F(InstanceCacheTest, KeysWithEqualCrcShareOneInstance) {
    cache_ = utlCreateInstanceCache(sizeof(Instance), 8, 64, 8, 0);
    ASSERT_NE(cache_, nullptr);
    unsigned int first = 0;
    unsigned int second = 0;
    // The two texts differ but have the same CRC. The cache compares only the CRC, so the second
    // key is reported as found and gets the first key's instance.
    ASSERT_EQ(utlGetCRC32("plumless", 8), utlGetCRC32("buckeroo", 8));
    EXPECT_EQ(utlLookupInstance(cache_, "plumless", &first), UTIL_CACHE_NEW);
    EXPECT_EQ(utlLookupInstance(cache_, "buckeroo", &second), UTIL_CACHE_FOUND);
    EXPECT_EQ(first, second);
}

TEST_F(InstanceCacheTest, OnlyTheValidKeyBytesCount) {
    cache_ = utlCreateInstanceCache(sizeof(Instance), 8, 64, 8, 0);
    ASSERT_NE(cache_, nullptr);
    // From here only the first four bytes are hashed: "keyAxxxx" and "keyAyyyy" are the same key,
    // while "keyBxxxx" differs within those bytes.
    utlSetValidKeySize(cache_, 4);
    unsigned int slot = 0;
    EXPECT_EQ(utlLookupInstance(cache_, "keyAxxxx", &slot), UTIL_CACHE_NEW);
    EXPECT_EQ(utlLookupInstance(cache_, "keyAyyyy", &slot), UTIL_CACHE_FOUND);
    EXPECT_EQ(utlLookupInstance(cache_, "keyBxxxx", &slot), UTIL_CACHE_NEW);
}

TEST_F(InstanceCacheTest, GrowsByDoublingAndKeepsInstances) {
    Create(64, 8, 0);
    for (unsigned int key = 0; key < 8; ++key) {
        EXPECT_EQ(Add(key), key);
    }
    // The ninth key finds no free slot, so the capacity doubles from 8 to 16 and the key takes the
    // first new slot. Existing instances keep their slot numbers and contents.
    EXPECT_EQ(Add(8), 8u);
    EXPECT_EQ(cache_->capacity, 16u);
    for (unsigned int key = 0; key < 9; ++key) {
        unsigned int slot = 0;
        ASSERT_EQ(Lookup(key, &slot), UTIL_CACHE_FOUND);
        EXPECT_EQ(static_cast<Instance*>(utlGetInstance(cache_, slot))->words[0], key);
    }
}

TEST_F(InstanceCacheTest, NewInstanceIsCleared) {
    Create(64, 4, 0);
    unsigned int slot = Add(1);
    // The second instance keeps the cache from becoming empty. Deleting the only one would release
    // the storage, and the slot would then be clear for another reason.
    Add(2);
    static_cast<Instance*>(utlGetInstance(cache_, slot))->words[3] = 0xFFFF;
    ASSERT_EQ(utlDeleteInstance(cache_, slot, 1), 1);
    ASSERT_EQ(Add(3), slot);
    EXPECT_EQ(static_cast<Instance*>(utlGetInstance(cache_, slot))->words[3], 0u);
}

TEST_F(InstanceCacheTest, AtTheLimitAllButSlotZeroAreEvicted) {
    Create(64, 4, UTIL_CACHE_LIMIT_4);
    for (unsigned int key = 10; key < 14; ++key) {
        Add(key);
    }
    // Keys 10 to 13 fill slots 0 to 3 and the limit forbids growth. Slots 1 to 3 are emptied and
    // key 14 takes slot 1, so two instances remain. Key 11 is then new again and gets slot 2.
    EXPECT_EQ(Add(14), 1u);
    EXPECT_EQ(cache_->capacity, 4u);
    EXPECT_EQ(utlGetInstanceCnt(cache_), 2u);
    unsigned int slot = 0;
    EXPECT_EQ(Lookup(10, &slot), UTIL_CACHE_FOUND);
    EXPECT_EQ(slot, 0u);
    EXPECT_EQ(static_cast<Instance*>(utlGetInstance(cache_, 0))->words[0], 10u);
    EXPECT_EQ(Lookup(11, &slot), UTIL_CACHE_NEW);
    EXPECT_EQ(slot, 2u);
}

TEST_F(InstanceCacheTest, GrowthLimitsOfTheFlags) {
    struct Case {
        unsigned int flags;
        unsigned int capacityAtLimit;
    };
    // From one slot the capacity doubles until it reaches the limit, so a limit of 24 ends at 32.
    // With both limit flags the smaller one wins, and without either the limit is 1024.
    const Case cases[] = {
        {UTIL_CACHE_LIMIT_4 | UTIL_CACHE_REPORT_FULL, 4},
        {UTIL_CACHE_LIMIT_24 | UTIL_CACHE_REPORT_FULL, 32},
        {UTIL_CACHE_LIMIT_4 | UTIL_CACHE_LIMIT_24 | UTIL_CACHE_REPORT_FULL, 4},
        {UTIL_CACHE_REPORT_FULL, 1024},
    };
    for (const Case& c : cases) {
        Create(64, 1, c.flags);
        unsigned int key = 0;
        unsigned int slot = 0;
        // UTIL_CACHE_REPORT_FULL ends this loop: a full cache then answers something other than
        // UTIL_CACHE_NEW instead of evicting. key ends up as the number of instances added.
        while (Lookup(key, &slot) == UTIL_CACHE_NEW) {
            ++key;
        }
        EXPECT_EQ(key, c.capacityAtLimit) << c.flags;
        EXPECT_EQ(cache_->capacity, c.capacityAtLimit) << c.flags;
        EXPECT_EQ(utlGetInstanceCnt(cache_), c.capacityAtLimit) << c.flags;
        utlDestroyInstanceCache(cache_);
        cache_ = nullptr;
    }
}

TEST_F(InstanceCacheTest, UnlimitedGrowsPastTheDefaultLimit) {
    // UTIL_CACHE_UNLIMITED overrides the limit flag given with it, so the 1025th key doubles the
    // capacity instead of being reported as full.
    Create(64, 1024, UTIL_CACHE_UNLIMITED | UTIL_CACHE_LIMIT_4 | UTIL_CACHE_REPORT_FULL);
    for (unsigned int key = 0; key < 1025; ++key) {
        Add(key);
    }
    EXPECT_EQ(cache_->capacity, 2048u);
}

TEST_F(InstanceCacheTest, DeletingTheLastInstanceReleasesTheStorage) {
    Create(64, 8, 0);
    unsigned int a = Add(1);
    unsigned int b = Add(2);
    EXPECT_EQ(utlDeleteInstance(cache_, a, 0), 1);
    // A slot that is already free is refused with 0, which keeps it from entering the free chain
    // twice.
    EXPECT_EQ(utlDeleteInstance(cache_, a, 0), 0);
    EXPECT_EQ(utlDeleteInstance(cache_, b, 1), 1);
    EXPECT_EQ(cache_->entries, nullptr);
    EXPECT_EQ(cache_->capacity, 0u);
    EXPECT_EQ(cache_->freeHead, -1);
    EXPECT_EQ(utlDeleteInstance(cache_, 0, 1), 0);
    // Growth has to start again from a capacity of 0, where doubling alone would stay at 0: it
    // goes to 1 and then to 2.
    EXPECT_EQ(Add(3), 0u);
    EXPECT_EQ(cache_->capacity, 1u);
    EXPECT_EQ(Add(4), 1u);
    EXPECT_EQ(cache_->capacity, 2u);
}

TEST_F(InstanceCacheTest, DeletedSlotsAreReusedLastFreedFirst) {
    // With one bucket all five instances share a chain, so slots 1 and 3 are taken out from
    // between others. The free chain then runs 3, 1, 5, which is the order in which the new keys
    // get their slots. Finding key 4 shows that the chain is still whole.
    Create(1, 8, 0);
    for (unsigned int key = 0; key < 5; ++key) {
        Add(key);
    }
    utlDeleteInstance(cache_, 1, 1);
    utlDeleteInstance(cache_, 3, 1);
    EXPECT_EQ(Add(50), 3u);
    EXPECT_EQ(Add(51), 1u);
    EXPECT_EQ(Add(52), 5u);
    unsigned int slot = 0;
    EXPECT_EQ(Lookup(4, &slot), UTIL_CACHE_FOUND);
    EXPECT_EQ(slot, 4u);
}

TEST_F(InstanceCacheTest, DeleteAllEmptiesTheCache) {
    Create(64, 8, UTIL_CACHE_CRITICAL_SECTION);
    EXPECT_NE(cache_->criticalSection, nullptr);
    for (unsigned int key = 0; key < 6; ++key) {
        Add(key);
    }
    utlDeleteAllInstance(cache_, 1);
    EXPECT_EQ(utlGetInstanceCnt(cache_), 0u);
    EXPECT_EQ(cache_->capacity, 0u);
    EXPECT_EQ(cache_->freeHead, -1);
    unsigned int slot = 0;
    // A key from before the deletion is new again, and the released storage is allocated afresh
    // from slot 0.
    EXPECT_EQ(Lookup(3, &slot), UTIL_CACHE_NEW);
    EXPECT_EQ(slot, 0u);
}

TEST(InstanceCache, CreationRefusesSizesBeyondMemory) {
    // 0x10000 instances of 0x10000 bytes need 2 to the power of 32 bytes, which wraps to 0 in 32
    // bits. In the next call 0x80000001 buckets would round up to the same power, which an
    // unsigned int cannot hold.
    EXPECT_EQ(utlCreateInstanceCache(0x10000, 4, 64, 0x10000, 0), nullptr);
    EXPECT_EQ(utlCreateInstanceCache(16, 4, 0x80000001u, 8, 0), nullptr);
    utlDestroyInstanceCache(nullptr);
}

}  // namespace
