// The teardown the chip device runs at destruction for the fixed Ss and As stages, their
// constant buffers, the block pools and the rename buffers: safe on a server that never
// created them, and releasing all of it when it was created.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/Server_exc.h"
#include "core/stm_ashader_exc.h"
#include "core/stm_ssas_cb_exc.h"
#include "core/stm_sshader_exc.h"
#include "core/stm_utility_exc.h"
#include "platform/OS/Linux/os_mem_icd.h"
#include "server_fixture.h"

namespace {

// Runs the teardown calls on a server in three states: never filled, filled by hand and already
// torn down. The helpers build code tables and constant buffers directly in the server's fields,
// and tearAllDown then releases them in one go. The emulated kernel's allocation and escape counts
// show whether device memory was returned and whether needless calls were made. A buffer record
// either owns its host copy or borrows it, and teardown has to tell the two apart.
class TeardownTest : public coretest::EngineTest {
protected:
    void tearAllDown()
    {
        stmSsDestroyCode_exc(server());
        stmSsDestroyCb_exc(server());
        stmAsDestroyCode_exc(server());
        stmAsDestroyCb_exc(server());
        EXPECT_EQ(stmDeInitBlockPool_exc(server()), 0);
    }

    // A code table of `count` records and its instance cache.
    static void makeCode(STM_SSAS_CODE_TABLE_EXC &code, uint32_t count, uint32_t instanceBytes,
                         uint32_t keyBytes)
    {
        void *records = nullptr;
        // A failing ASSERT ends only this helper, so the calling test would carry on with a
        // half-built table.
        ASSERT_EQ(osAllocMem(count * sizeof(STM_SSAS_CODE_RECORD_EXC), OS_TAG_DKQ, &records), OS_MEM_OK);
        code.pRecords = static_cast<STM_SSAS_CODE_RECORD_EXC *>(records);
        code.count = count;
        code.pCache = utlCreateInstanceCache(instanceBytes, keyBytes, 64, 8, 0);
        ASSERT_NE(code.pCache, nullptr);
    }

    // A buffer with a host copy it owns and an allocation of its own.
    void makeBuffer(STM_SSAS_CB_INFO &info, uint32_t type, MM_DRIVERID_EXC driverId)
    {
        info.type = type;
        info.length = 32;
        info.commandLength = 8;
        void *host = nullptr;
        ASSERT_EQ(osAllocMem(info.length + info.commandLength, OS_TAG_DKQ1, &host), OS_MEM_OK);
        // One block of 40 bytes serves both pointers: 32 bytes of data, then 8 bytes of command at
        // offset 32. pCommand therefore points into the host copy and must not be freed on its
        // own.
        info.pHostCopy = static_cast<uint8_t *>(host);
        info.pCommand = reinterpret_cast<uint32_t *>(info.pHostCopy + info.length);
        info.ownsHostCopy = 1;
        MMARG_ALLOC_EXC request{256, 0, MM_POOL_LOCAL, driverId, nullptr, &info.allocation};
        ASSERT_EQ(mmAlloc_exc(server(), &request), 0);
        // Points back into the same record, so a record filled here has to stay where it is; a
        // copy would still refer to the original.
        info.pAllocationInUse = &info.allocation;
    }
};

TEST_F(TeardownTest, EveryTeardownIsSafeOnNeverCreatedState)
{
    // Holds a byte image of the whole server, so a teardown that changes even one field is
    // noticed.
    std::vector<uint8_t> before(sizeof(DUZ2Server_exc));
    for (uint32_t blockPools : {0u, 1u}) {
        server()->options.KQGDW_BLOCKPOOL = blockPools;
        // Taken after the option is set, otherwise the option itself would show up as a difference
        // in the comparison below.
        std::memcpy(before.data(), server(), before.size());
        const size_t escapes = kqg_emu_escape_count();
        tearAllDown();
        EXPECT_EQ(stmSsAsReleaseCbAllocation_exc(server(), &server()->ssStateCb), 0);
        stmSsAsReleaseCbInfo_exc(server(), &server()->asCb1);
        EXPECT_EQ(stmDestroyBlockPool_exc(server(), &server()->blockPools.constantPool), 0);
        // A zeroed record stands for a rename buffer that was never created.
        STM_RENAME_BUFFER_EXC buffer{};
        EXPECT_EQ(stmDestroyRenameBuffer_exc(server(), &buffer), 0);
        // An unchanged escape count means that no call reached the kernel for state that does not
        // exist.
        EXPECT_EQ(kqg_emu_escape_count(), escapes) << "block pools " << blockPools;
        EXPECT_EQ(std::memcmp(before.data(), server(), before.size()), 0) << "block pools " << blockPools;
    }
}

TEST_F(TeardownTest, TeardownReleasesTheCodeTablesAndBuffers)
{
    const size_t allocations = kqg_emu_allocation_count();
    makeCode(server()->ssCode, 5, 24, 4);
    makeCode(server()->asCode, 6, 28, 8);
    makeBuffer(server()->ssViewportCb, STM_STAGE_TYPE_SS, 32);
    makeBuffer(server()->ssStateCb, STM_STAGE_TYPE_SS, 32);
    makeBuffer(server()->asCb1, STM_STAGE_TYPE_AS, 34);
    makeBuffer(server()->asCb2, STM_STAGE_TYPE_AS, 34);
    // A buffer record that uses a cache instance's data does not own it.
    std::vector<uint8_t> instanceData(40);
    // The block from makeBuffer is freed by hand because the pointer is about to be replaced and
    // nothing else would release it.
    osFreeMem(server()->asCb1.pHostCopy);
    // The vector takes over the same layout, 32 bytes of data and 8 of command. With ownsHostCopy
    // at 0 teardown has to leave it alone, as freeing memory that belongs to a vector would
    // corrupt the heap.
    server()->asCb1.pHostCopy = instanceData.data();
    server()->asCb1.pCommand = reinterpret_cast<uint32_t *>(instanceData.data() + 32);
    server()->asCb1.ownsHostCopy = 0;
    // Four buffers add four allocations; the two code tables add none.
    ASSERT_EQ(kqg_emu_allocation_count(), allocations + 4);

    tearAllDown();
    EXPECT_EQ(kqg_emu_allocation_count(), allocations);
    for (const STM_SSAS_CODE_TABLE_EXC *code : {&server()->ssCode, &server()->asCode}) {
        EXPECT_EQ(code->count, 0u);
        EXPECT_EQ(code->pRecords, nullptr);
        EXPECT_EQ(code->pCache, nullptr);
    }
    for (const STM_SSAS_CB_INFO *info : {&server()->ssViewportCb, &server()->ssStateCb, &server()->asCb2}) {
        EXPECT_EQ(coretest::packed(info->allocation.hAllocation), 0u);
        EXPECT_EQ(info->pHostCopy, nullptr);
        EXPECT_EQ(info->pCommand, nullptr);
    }
    EXPECT_EQ(server()->asCb1.pHostCopy, instanceData.data()) << "not owned: kept";
    // Ownership covers the host copy only, so the device allocation of the same record is released
    // all the same.
    EXPECT_EQ(coretest::packed(server()->asCb1.allocation.hAllocation), 0u);
    // The second run works on released state and would expose a pointer or handle that was left
    // behind and freed twice.
    tearAllDown();
}

}  // namespace
