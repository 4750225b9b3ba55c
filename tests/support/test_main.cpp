// The test programs' entry point. ctest runs each program as a few processes, each with its
// share of the cases (gtest's sharding, set through GTEST_TOTAL_SHARDS and
// GTEST_SHARD_INDEX). The share holds for this process only: a case that starts the
// program again to run itself apart (a small heap, a configured environment) must find
// itself in the new process, not a share of the one case it names.
#include <gtest/gtest.h>

#include <stdlib.h>

namespace {

class ShareOfThisProcessOnly : public ::testing::EmptyTestEventListener {
    // Called once gtest has chosen this process's cases, before the first one runs.
    void OnTestProgramStart(const ::testing::UnitTest &) override
    {
        unsetenv("GTEST_TOTAL_SHARDS");
        unsetenv("GTEST_SHARD_INDEX");
        unsetenv("GTEST_SHARD_STATUS_FILE");
    }
};

}  // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new ShareOfThisProcessOnly);
    return RUN_ALL_TESTS();
}
