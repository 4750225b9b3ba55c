// The state manager's recompile wrappers over the emulated kernel: choosing, creating,
// evicting and deleting the instances of a shader model 4 vertex shader whose key is the
// bound geometry shader's input mask, and releasing everything a shader holds. The
// compiler's memory goes through a counting allocator; the teardown releases the cached
// instances' code as the cache's owner does, and the fixture finds no kernel allocation
// left.
#include "compiler/driver/stm_recompile_exc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <set>

#include "compiler/driver/recompile_patches.h"
#include "host_memory.h"
#include "platform/InstanceCache.h"
#include "platform/OS/Linux/os_mem_icd.h"
#include "server_fixture.h"

namespace {

// The compiler's allocations, counted so that a test can see that nothing is left.
std::set<void *> g_live;

// Hands out at least one byte for a zero size, so that each request gets a pointer of its own for
// the set to track. The memory comes back zeroed, and 0 reports success.
int countingAllocate(uint32_t size, uint32_t, void **ppMemory)
{
    *ppMemory = std::calloc(1, size == 0 ? 1 : size);
    g_live.insert(*ppMemory);
    return 0;
}

// Frees a pointer only if it is still in the set. A second release of the same pointer finds
// nothing to erase and does nothing, which the teardown relies on.
void countingFree(void *pMemory)
{
    if (pMemory != nullptr && g_live.erase(pMemory) == 1)
        std::free(pMemory);
}

constexpr uint32_t kVs40 = 0xfffe0400;
constexpr uint32_t kGs40 = 0xfffd0400;
constexpr uint64_t kMove = 0x0030000404000000ull;  // a plain FMOV
constexpr uint64_t kEndWord = 0x03fef00800000000ull;
constexpr uint32_t kShaderNumber = 0x123;

class StmRecompileTest : public coretest::ShaderStateTest {
protected:
    void SetUp() override
    {
        ShaderStateTest::SetUp();
        // The set is global and outlives a test, so it starts empty here; otherwise pointers left
        // by a failed test would be counted in this one.
        g_live.clear();
        context_.pfnAllocate = countingAllocate;
        context_.pfnFree = countingFree;
        context_.targetId = 17;
        cache_ = utlCreateInstanceCache(sizeof(STM_SHADER_INSTANCE_EXC), STM_STAGE_KEY_BYTES, 4, 1,
                                        UTIL_CACHE_REPORT_FULL | UTIL_CACHE_LIMIT_4);
        // Needs the cache and the context set up above: it takes slot 0 of the cache and allocates
        // that instance's code through the counting allocator.
        makeShader();
        shader_.pInfo = info_.get();
        shader_.shaderNumber = kShaderNumber;
        shader_.pInstanceCache = cache_;
        arg_.compilerInfo = &context_;
        // The vertex stage refers to the same key buffer as state_.pStateKey below. The fixture
        // never fills that buffer itself; it leaves that to the wrapper under test.
        arg_.stages[SCM_RECOMPILE_VS] = {info_.get(), &vsState_, key_};
        arg_.stages[SCM_RECOMPILE_GS] = {gs_.get(), nullptr, nullptr};
        state_.type = STM_SHADER_TYPE_VS;
        state_.pShader = &shader_;
        state_.pCompilerArg = &arg_;
        state_.pStateKey = key_;
        state_.keyLength = sizeof key_;
    }

    void TearDown() override
    {
        // Walks the whole capacity and not the instance count, because free slots may lie between
        // live ones. The free bit in a slot's link tells them apart.
        for (uint32_t slot = 0; cache_->entries && slot < cache_->capacity; ++slot) {
            if (!(cache_->entries[slot].link & UTIL_CACHE_FREE_BIT))
                countingFree(const_cast<void *>(instance(slot)->code));
        }
        // Must come before the cache is destroyed, since the record's instance pointer leads into
        // cache memory. Code that the loop above has freed is no longer in g_live, so releasing it
        // again through pfnFree has no effect. In tests that delete the shader themselves, this
        // call runs on a cleared record.
        stmDeleteShader_exc(server(), &context_, info_.get());
        utlDestroyInstanceCache(cache_);
        EXPECT_TRUE(g_live.empty()) << "compiler allocations left";
        ShaderStateTest::TearDown();
    }

    // The plain compile as instance 0: two words, the vertex shader writing slot 0.
    void makeShader()
    {
        info_->shaderVersion = kVs40;
        info_->euInstCount = 2;
        info_->routineCount = 1;
        info_->mainEndAddress = 1;
        info_->compilerInfo = &context_;
        gs_->shaderVersion = kGs40;
        // A value that is not a possible first slot, so that the check below shows the lookup has
        // stored one.
        unsigned int slot = 99;
        // The key is still all zero bytes and the cache empty, so the lookup reports a new entry.
        // The release that follows keeps the entry: instance 0 is filled in right after it.
        ASSERT_EQ(utlLookupInstance(cache_, key_, &slot), UTIL_CACHE_NEW);
        utlReleaseInstance(cache_, slot);
        ASSERT_EQ(slot, 0u);
        STM_SHADER_INSTANCE_EXC *base = instance(0);
        void *code = nullptr;
        // Two 8-byte words make the 16 bytes of codeLength; they match euInstCount 2 and
        // mainEndAddress 1, the index of the last word.
        countingAllocate(16, 0, &code);
        const uint64_t words[2] = {kMove, kEndWord};
        std::memcpy(code, words, sizeof words);
        base->code = code;
        base->codeLength = 16;
        base->pShaderInfo = info_.get();
        // The plain compile writes slot 0 only, so a geometry shader with input mask 0x1 finds
        // what it reads, while a mask such as 0x3 asks for a new instance.
        base->vsOutputMap.usedSlotMask = 0x1;
        info_->instance = base;
    }

    STM_SHADER_INSTANCE_EXC *instance(uint32_t slot)
    {
        return static_cast<STM_SHADER_INSTANCE_EXC *>(utlGetInstance(cache_, slot));
    }

    // The geometry shader behind reads these slots (slot 0 alone needs no recompile).
    int need(uint32_t gsInputs, STM_SHADER_INSTANCE_EXC **ppInstance)
    {
        // arg_ holds a pointer to this record, so changing the mask here is enough to change what
        // the next call sees.
        gs_->inputMap.usedSlotMask = gsInputs;
        return stmNeedRecompile_exc(server(), &state_, ppInstance);
    }

    uint32_t slotOf(const STM_SHADER_INSTANCE_EXC *pInstance)
    {
        // The byte distance from the start of the instance array divided by the instance size. It
        // holds only for pointers into this cache; one that lies two instance sizes in gives slot
        // 2.
        return static_cast<uint32_t>((reinterpret_cast<const unsigned char *>(pInstance) - cache_->instances) /
                                     cache_->instanceSize);
    }

    // A new instance for the inputs, recompiled.
    STM_SHADER_INSTANCE_EXC *recompiled(uint32_t gsInputs)
    {
        // Usable only for a mask without a cached instance, since a found key would return 0 and
        // fail the first check. The checks are EXPECT because ASSERT cannot be used in a function
        // that returns a value.
        STM_SHADER_INSTANCE_EXC *p = nullptr;
        EXPECT_EQ(need(gsInputs, &p), 1);
        EXPECT_EQ(stmRecompile_exc(server(), &state_, p), 0);
        return p;
    }

    // Recompiled instances for each of the inputs, each given its code's video memory and
    // a second buffer as the state manager does; then instance 0 is the record's again.
    void recompiledWithMemory(std::initializer_list<uint32_t> inputsList)
    {
        for (uint32_t inputs : inputsList) {
            STM_SHADER_INSTANCE_EXC *p = recompiled(inputs);
            // The video memory call takes the record and not an instance, so the record has to
            // point at the new instance while its memory is made.
            info_->instance = p;
            ASSERT_EQ(stmCreateShaderInstanceVidMem_exc(server(), info_.get()), 0);
            ASSERT_EQ(osAllocMem(32, 0, &p->pSecondBuffer), OS_MEM_OK);
            p->secondBufferOwned = 1;
        }
        info_->instance = instance(0);
    }

    SCM_COMPILERINFO_EXC context_{};
    std::unique_ptr<SCM_SHADER_INFO_EXC> info_ = std::make_unique<SCM_SHADER_INFO_EXC>();
    std::unique_ptr<SCM_SHADER_INFO_EXC> gs_ = std::make_unique<SCM_SHADER_INFO_EXC>();
    UTIL_INSTANCE_CACHE *cache_ = nullptr;
    STM_SHADER_EXC shader_{};
    SCM_VS_STATE_EXC vsState_{};
    uint8_t key_[STM_STAGE_KEY_BYTES] = {};
    SCMARG_RECOMPILESHADER_EXC arg_{};
    STM_SHADER_STATE_EXC state_{};
};

TEST_F(StmRecompileTest, ANewKeyGetsAnIdentifiedSlotAndAFoundKeyItsInstance)
{
    // Walks one shader through plain compile, new key, plain compile again, found key and repeated
    // key, watching when the current instance and its changed flag move.
    STM_SHADER_INSTANCE_EXC *p = nullptr;
    EXPECT_EQ(need(0x1, &p), 0) << "nothing to patch";
    EXPECT_EQ(p, instance(0));
    EXPECT_EQ(shader_.instanceChanged, 0u);

    ASSERT_EQ(need(0x3, &p), 1);
    const uint32_t slot = slotOf(p);
    EXPECT_NE(slot, 0u);
    EXPECT_EQ(shader_.currentInstance, slot);
    EXPECT_EQ(shader_.instanceChanged, 1u);
    // The shader number sits above the low byte of the slot's unique id: with number 0x123 and an
    // id ending in 0x05 the identifier is 0x12305.
    EXPECT_EQ(p->identifier, kShaderNumber << 8 | (utlGetInstanceUniqueId(cache_, slot) & 0xFF));
    ASSERT_EQ(stmRecompile_exc(server(), &state_, p), 0);
    EXPECT_EQ(p->pShaderInfo, info_.get());
    EXPECT_EQ(std::memcmp(p->key, key_, sizeof key_), 0) << "the key travels with the instance";
    const auto *code = static_cast<const uint64_t *>(p->code);
    ASSERT_EQ(p->codeLength, 16u);
    EXPECT_EQ(code[0], kMove);
    EXPECT_EQ(code[1], kEndWord);

    // The flag is cleared by hand before a step, so that a 1 afterwards can only come from that
    // step's call.
    shader_.instanceChanged = 0;
    EXPECT_EQ(need(0x1, &p), 0);
    EXPECT_EQ(p, instance(0));
    EXPECT_EQ(shader_.currentInstance, 0u);
    EXPECT_EQ(shader_.instanceChanged, 1u) << "back to the plain compile";

    shader_.instanceChanged = 0;
    EXPECT_EQ(need(0x3, &p), 0) << "found";
    EXPECT_EQ(slotOf(p), slot);
    EXPECT_EQ(shader_.instanceChanged, 1u);
    shader_.instanceChanged = 0;
    EXPECT_EQ(need(0x3, &p), 0);
    EXPECT_EQ(shader_.instanceChanged, 0u) << "the same instance again";
}

TEST_F(StmRecompileTest, AFullCacheLosesEveryInstanceButTheFirstWithWhatTheyHold)
{
    // Three masks beside the plain compile fill the cache with four instances, each new one
    // holding code, video memory and a second buffer. The fifth key, 0x1F, then forces the
    // eviction.
    recompiledWithMemory({0x3u, 0x7u, 0xFu});
    ASSERT_EQ(utlGetInstanceCnt(cache_), 4u);

    STM_SHADER_INSTANCE_EXC *p = nullptr;
    ASSERT_EQ(need(0x1F, &p), 1);
    EXPECT_EQ(utlGetInstanceCnt(cache_), 2u) << "the plain compile and the new slot";
    EXPECT_NE(instance(0)->code, nullptr);
    EXPECT_EQ(stmRecompile_exc(server(), &state_, p), 0);
    EXPECT_EQ(need(0x3, &p), 1) << "evicted keys are new again";
    ASSERT_EQ(stmRecompile_exc(server(), &state_, p), 0);
}

TEST_F(StmRecompileTest, ACacheThatCannotGrowKeepsThePlainCompile)
{
    STM_SHADER_INSTANCE_EXC *p = nullptr;
    // The count of refused allocations is compared afterwards. Without it the test would also pass
    // if the lookup had never tried to grow the cache.
    const unsigned failures = coretest::hostAllocationFailures();
    coretest::failHostAllocationAfter(0);
    EXPECT_EQ(need(0x3, &p), 0);
    coretest::stopHostAllocationFailures();
    ASSERT_EQ(coretest::hostAllocationFailures(), failures + 1) << "the growth was refused";
    EXPECT_EQ(p, instance(0));
    EXPECT_EQ(shader_.currentInstance, 0u);
    EXPECT_EQ(shader_.instanceChanged, 0u);
    EXPECT_EQ(utlGetInstanceCnt(cache_), 1u);
    EXPECT_EQ(instance(0)->codeLength, 16u) << "instance 0 untouched";
}

TEST_F(StmRecompileTest, AFailedRecompileLeavesNoSlotAndTheKeyIsAskedForAgain)
{
    // User clip planes on a shader that never emits its position: the patch refuses.
    vsState_.clipFlags = 0x41;
    // The input mask stays 0x1, which needs no recompile in the first test; here the clip flags
    // and the shader version make the same mask ask for one.
    info_->shaderVersion = 0xfffe0300;
    STM_SHADER_INSTANCE_EXC *p = nullptr;
    ASSERT_EQ(need(0x1, &p), 1);
    EXPECT_EQ(stmRecompile_exc(server(), &state_, p), SCM_STATUS_PATCH_FAILED);
    // The slot taken for the failed key is gone again and instance 0 is current. Had the slot
    // stayed, the next lookup would find the key and return an instance without code.
    EXPECT_EQ(utlGetInstanceCnt(cache_), 1u);
    EXPECT_EQ(shader_.currentInstance, 0u);
    EXPECT_EQ(shader_.instanceChanged, 1u);
    EXPECT_EQ(info_->instance, instance(0));
    EXPECT_EQ(need(0x1, &p), 1) << "asked again, not found empty";
    EXPECT_EQ(stmRecompile_exc(server(), &state_, p), SCM_STATUS_PATCH_FAILED);
}

TEST_F(StmRecompileTest, DeletingTheShaderReleasesItsCodeAndEveryConstantBufferSlot)
{
    // Two slots far apart, so that a release which stopped at the first one would leave a kernel
    // allocation for the fixture to find.
    for (uint32_t slot : {0u, 19u}) {
        info_->resourceDecls[slot].constantCount = 4;
        ASSERT_EQ(stmAllocateCSharp_exc(server(), info_.get(), slot), 0);
    }
    ASSERT_EQ(stmCreateShaderInstanceVidMem_exc(server(), info_.get()), 0);
    EXPECT_EQ(stmDeleteShader_exc(server(), &context_, info_.get()), 0);
    EXPECT_EQ(g_live.size(), 1u) << "instance 0's code only, which the cache's owner releases";
    EXPECT_EQ(coretest::packed(instance(0)->codeAllocation.hAllocation), 0u);
    EXPECT_EQ(info_->instance, nullptr) << "the record is cleared";
}

TEST_F(StmRecompileTest, DeletingTheShaderReleasesEveryRecompiledInstanceWithWhatItHolds)
{
    recompiledWithMemory({0x3u, 0x7u});
    ASSERT_EQ(stmCreateShaderInstanceVidMem_exc(server(), info_.get()), 0);
    STM_SHADER_INSTANCE_EXC *p = nullptr;
    // Makes a recompiled instance current before the delete, so that the delete has to reach
    // instance 0's video memory and the other recompiled instance as well as the current one.
    ASSERT_EQ(need(0x7, &p), 0) << "a recompiled instance is the current one";
    ASSERT_NE(p, instance(0));
    EXPECT_EQ(stmDeleteShader_exc(server(), &context_, info_.get()), 0);
    EXPECT_EQ(utlGetInstanceCnt(cache_), 1u) << "the plain compile only";
    EXPECT_EQ(g_live.size(), 1u) << "instance 0's code only, which its compiler's caller releases";
    EXPECT_EQ(g_live.count(const_cast<void *>(instance(0)->code)), 1u);
    EXPECT_EQ(coretest::packed(instance(0)->codeAllocation.hAllocation), 0u);
    // The fixture's teardown finds no kernel allocation left.
}

}  // namespace
