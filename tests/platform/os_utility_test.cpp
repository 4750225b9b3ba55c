/*
 * Checks the small text formatters and the debug print built for messages. The formatters write
 * into a buffer of the caller; int_itoa and int_ftoa return the position behind their text, which
 * the helpers here use to end the string. The print tests drive OS_PRINT and osAssert through the
 * globals bPrintToFile, osm_filter and bFirstLog, then compare stderr with the log file
 * KQDriver.out. Those globals outlive a test, so the fixture puts them back after each one.
 */
#include <gtest/gtest.h>

#include <math.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/OS/Linux/os_utility_icd.h"
#include "support/mount_namespace.h"

namespace {

// int_itoa writes no closing zero, so it is added at the returned position. The longest text,
// -2147483648, takes 12 bytes with it.
std::string itoa(int value) {
    char buffer[16];
    *int_itoa(value, buffer) = '\0';
    return buffer;
}

std::string ftoa(float value) {
    char buffer[32];
    *int_ftoa(value, buffer) = '\0';
    return buffer;
}

std::string toFloatString(float value) {
    char buffer[64];
    _ToFloatString(buffer, value);
    return buffer;
}

TEST(OsFormat, ItoaWritesSignedDecimal) {
    // The smallest int is written as -2147483647 - 1 because 2147483648 does not fit an int. It is
    // also the value that cannot simply be negated before its digits are taken.
    const std::pair<int, const char*> cases[] = {
        {0, "0"}, {7, "7"}, {-7, "-7"}, {1000000000, "1000000000"},
        {2147483647, "2147483647"}, {-2147483647 - 1, "-2147483648"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(itoa(value), text);
    }
}

TEST(OsFormat, ItoaReturnsThePositionAfterItsText) {
    char buffer[16] = "xxxxxxxxxxxxxxx";
    EXPECT_EQ(int_itoa(-45, buffer), buffer + 3);
    // The old 'x' right behind "-45" must survive, which proves that no terminator is written.
    EXPECT_EQ(buffer[3], 'x');
}

TEST(OsFormat, FtoaWritesSixFractionDigitsWithoutTrailingZeros) {
    // One fraction digit always remains, as in "2.0". The range ends at 2000000000, which is
    // already LARGE in both signs; 1999999872 is the next smaller float, since floats of this size
    // lie 128 apart. NAN compares false with every limit and still has to end up as LARGE.
    const std::pair<float, const char*> cases[] = {
        {2.0f, "2.0"},   {1.5f, "1.5"},       {-1.25f, "-1.25"},      {-0.5f, "-0.5"},
        {0.05f, "0.05"}, {0.0f, "0.0"},       {123.5f, "123.5"}, {1999999872.0f, "1999999872.0"},
        {3000000000.0f, "LARGE"}, {2000000000.0f, "LARGE"}, {-2000000000.0f, "LARGE"},
        {NAN, "LARGE"},  {INFINITY, "LARGE"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(ftoa(value), text) << value;
    }
}

TEST(OsFormat, UtoxWritesEightUpperCaseDigits) {
    // The zeroed ninth byte ends the string whether or not int_utox writes a terminator.
    char buffer[9] = {};
    EXPECT_EQ(int_utox(255, buffer), buffer + 8);
    EXPECT_STREQ(buffer, "000000FF");
    int_utox(0xDEADBEEF, buffer);
    EXPECT_STREQ(buffer, "DEADBEEF");
}

TEST(OsFormat, SprintfKnowsFourConversions) {
    struct Case {
        std::string expected;
        std::string actual;
    };
    char b[6][64];
    // %x pads to eight digits, so 10 becomes 0000000A. The unknown %q loses its percent sign,
    // keeps its letter and is followed by the plain d. A lone percent sign at the end of the
    // format is dropped.
    int_sprintf(b[0], "a%db%xc%qd", 5, 10);
    int_sprintf(b[1], "100%%");
    int_sprintf(b[2], "end%");
    int_sprintf(b[3], "[%s]", "text");
    int_sprintf(b[4], "%f|%f", 1.5, -0.25);
    int_sprintf(b[5], "%d %x", -1, -1);
    const Case cases[] = {
        {"a5b0000000Acqd", b[0]}, {"100%", b[1]},          {"end", b[2]},
        {"[text]", b[3]},         {"1.5|-0.25", b[4]},     {"-1 FFFFFFFF", b[5]},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.actual, c.expected);
    }
}

TEST(OsFormat, SprintfFloatBeyondSinglePrecisionIsLarge) {
    char buffer[16];
    // The argument arrives as a double far outside the range of a float. The return value is 0,
    // not the number of characters written.
    EXPECT_EQ(int_sprintf(buffer, "%f", 1e300), 0);
    EXPECT_STREQ(buffer, "LARGE");
}

TEST(OsFormat, ToFloatStringWritesFiveFractionDigits) {
    // Trailing zeros stay, unlike in int_ftoa, and the sign of -0.0 is kept. The digits of -1e20f
    // are those of the float nearest to 1e20, which is 100000002004087734272.
    const std::pair<float, const char*> cases[] = {
        {2.5f, "2.50000"},    {-0.25f, "-0.25000"}, {-0.0f, "-0.00000"}, {0.0f, "0.00000"},
        {123.456f, "123.45600"},
        // Beyond the range of an int the integer part is still printed in full.
        {3000000000.0f, "3000000000.00000"}, {-1e20f, "-100000002004087734272.00000"},
        {INFINITY, "inf"},    {-INFINITY, "-inf"},  {NAN, "nan"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(toFloatString(value), text) << value;
    }
}

// Tests of the debug print run in a scratch working directory, where the log goes.
class OsPrintTest : public ::testing::Test {
protected:
    // Printing goes off, the filter returns to 1 and the next message counts as the first again.
    // Without this, a later test would append where it expects a fresh start, or print where it
    // expects silence.
    void TearDown() override {
        bPrintToFile = 0;
        osm_filter = 1;
        bFirstLog = 1;
    }

    std::string Log() const { return kqgtest::ReadFile(dir_.File("KQDriver.out")); }
    bool LogExists() const { return access(dir_.File("KQDriver.out").c_str(), F_OK) == 0; }

    kqgtest::TempDir dir_;
    // Must stay below dir_: members are initialised in the order of declaration, and this one
    // needs the path of dir_.
    kqgtest::ScopedWorkingDirectory cwd_{dir_.path()};
};

TEST_F(OsPrintTest, LevelPassesWhenItSharesABitWithTheFilterOrHasBitZero) {
    struct Case {
        unsigned int level;
        unsigned int filter;
        bool printed;
    };
    // Level 1 passes even a filter of 0 because of its bit zero. Level 0 shares no bit even with a
    // filter of all ones. 0x20000000 passes only when the filter has that same bit.
    const Case cases[] = {
        {2, 1, false}, {3, 1, true},           {1, 0, true},          {0, 0xFFFFFFFF, false},
        {0x20000000, 0x20000000, true},        {0x20000000, 1, false}, {0xFFFFFFFF, 1, true},
    };
    bPrintToFile = 1;
    for (const Case& c : cases) {
        osm_filter = c.filter;
        testing::internal::CaptureStderr();
        OS_PRINT(c.level, "level %x\n", c.level);
        std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_EQ(!printed.empty(), c.printed) << std::hex << c.level << " with filter " << c.filter;
    }
}

TEST_F(OsPrintTest, NothingIsPrintedOrLoggedWhilePrintingIsOff) {
    testing::internal::CaptureStderr();
    // This level would pass any filter, so only bPrintToFile being 0 holds the message back. The
    // flag silences stderr too, not just the file.
    OS_PRINT(0xFFFFFFFF, "lost\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(LogExists());
}

TEST_F(OsPrintTest, FirstMessageStartsTheLogAndLaterOnesAreAppended) {
    // The first message writes from the start of an existing log without cutting it.
    kqgtest::WriteFile(dir_.File("KQDriver.out"), "old log of a previous run\n");
    bPrintToFile = 1;
    testing::internal::CaptureStderr();
    OS_PRINT(1, "first %d\n", 1);
    OS_PRINT(1, "second %s\n", "two");
    OS_PRINT(1, "third\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "first 1\nsecond two\nthird\n");
    // "first 1" and its newline are 8 bytes and cover exactly "old log ", leaving the rest of the
    // old text. The later messages go to the end of the file.
    EXPECT_EQ(Log(), "first 1\nof a previous run\nsecond two\nthird\n");
    EXPECT_EQ(bFirstLog, 0);
}

TEST_F(OsPrintTest, LogIsCreatedWithoutGroupOrOtherWrite) {
    // With a umask of 0 the file gets exactly the mode that the print code asks for. The old mask
    // is restored before the assertion, which may leave the test early.
    mode_t old = umask(0);
    bPrintToFile = 1;
    testing::internal::CaptureStderr();
    OS_PRINT(1, "x\n");
    testing::internal::GetCapturedStderr();
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(dir_.File("KQDriver.out").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0744u);
}

TEST_F(OsPrintTest, PlantedLinkAtTheLogNameIsNotFollowed) {
    std::string victim = dir_.File("victim");
    kqgtest::WriteFile(victim, "precious");
    ASSERT_EQ(symlink(victim.c_str(), dir_.File("KQDriver.out").c_str()), 0);
    bPrintToFile = 1;
    testing::internal::CaptureStderr();
    OS_PRINT(1, "first\n");
    // A second message is needed because later messages open the log for appending, and that path
    // must leave the link target alone as well.
    OS_PRINT(1, "second\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "first\nsecond\n");
    EXPECT_EQ(kqgtest::ReadFile(victim), "precious");
}

TEST_F(OsPrintTest, LongMessageIsCutToTheBuffer) {
    std::string text(3000, 'm');
    bPrintToFile = 1;
    testing::internal::CaptureStderr();
    OS_PRINT(1, "%s", text.c_str());
    // 1023 characters and the closing zero fill 1024 bytes; the rest is dropped from stderr and
    // the log alike.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), text.substr(0, 1023));
    EXPECT_EQ(Log(), text.substr(0, 1023));
}

TEST_F(OsPrintTest, AssertReportsOnlyAFailedCondition) {
    bPrintToFile = 1;
    testing::internal::CaptureStderr();
    osAssert(1, "x == y", "file.cpp", 12);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    // A failed condition is only reported: the call returns and the test goes on.
    osAssert(0, "x == y", "file.cpp", 12);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Assert Failed!\r\nfile.cpp(12)\r\nExpression: x == y\r\n");
}

}  // namespace
