/*
 * Writes option text to OS_REGISTRY_FILE, queries it by name and checks both the result code and
 * what is left in the caller's buffer. Most cases go through osRegistryQuery, which answers 0 for
 * an entry it can use and 1 otherwise, leaving the buffer as it was. Where the exact code or the
 * reported size matters, the lower sequence RegOpenKey, RegQueryValueEx, RegCloseKey is used
 * instead. The last groups cover the write calls, which must leave the file text unchanged, and
 * the calls that name or open the file.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#include "platform/OS/Linux/os_registry_icd.h"
#include "support/mount_namespace.h"

namespace {

// Every test sees its own empty "/etc/X11" and writes the option file there.
class RegistryTest : public kqgtest::PrivateMountTest {
protected:
    void SetUp() override {
        PrivateMountTest::SetUp();
        // A skip raised in the base SetUp only leaves that function. Without this return the
        // overlay would still be tried, and its assertion could turn a skipped test into a failed
        // one.
        if (IsSkipped()) {
            return;
        }
        ASSERT_FALSE(mounts_.Overlay("/etc/X11").empty());
    }

    static void Options(const std::string& text) { kqgtest::WriteFile(OS_REGISTRY_FILE, text); }

    // Queries a number option; `fallback` stays when the query finds nothing.
    static std::pair<int, unsigned int> Number(const char* name, unsigned int fallback = 0xD5D5D5D5) {
        // The default fallback is a pattern that no case stores as a number, so an untouched
        // buffer can be told from a stored 0.
        unsigned int value = fallback;
        int result = osRegistryQuery(nullptr, 0, name, &value);
        return {result, value};
    }

    // Presets the buffer, so a query that finds nothing shows up as {1, "default"}. The returned
    // string ends at the first zero byte.
    static std::pair<int, std::string> Text(const char* name) {
        char value[OS_REG_TEXT_SIZE];
        strcpy(value, "default");
        int result = osRegistryQuery(nullptr, 0, name, value);
        return {result, value};
    }
};

TEST_F(RegistryTest, MissingFileLeavesEveryDefault) {
    // A missing file reads like a missing entry: the result is 1 and the caller's preset 77
    // survives, so callers can store their default before they ask.
    EXPECT_EQ(Number("KQGDW_DMASize", 77), std::make_pair(1, 77u));
    EXPECT_EQ(Text("KQGSZ_VIDEO_VATScriptName"), std::make_pair(1, std::string("default")));
}

TEST_F(RegistryTest, NumberEntriesReadAsSignedDecimal) {
    struct Case {
        const char* file;
        int result;
        unsigned int value;
    };
    // Digits are read up to the first character that does not fit: "12abc" gives 12 and "0x10"
    // stops at the x and gives 0. A missing or empty value still counts as found, with value 0. -1
    // wraps to 0xFFFFFFFF in the unsigned buffer. The type name must match in case as well.
    const Case cases[] = {
        {"KQGDW_DMASize,REG_DWORD,4\n", 0, 4},
        {"KQGDW_DMASize,REG_DWORD,12abc", 0, 12},
        {"KQGDW_DMASize,REG_DWORD,-1", 0, 0xFFFFFFFF},
        {"KQGDW_DMASize,REG_DWORD,+9", 0, 9},
        {"KQGDW_DMASize,REG_DWORD,0x10", 0, 0},
        {"KQGDW_DMASize,REG_DWORD", 0, 0},
        {"KQGDW_DMASize,REG_DWORD,", 0, 0},
        // Blanks after the commas split the entry: its first token has an empty type.
        {"KQGDW_DMASize, REG_DWORD, 4", 1, 0xD5D5D5D5},
        {"KQGDW_DMASize", 1, 0xD5D5D5D5},
        {"KQGDW_DMASize,REG_QWORD,4", 1, 0xD5D5D5D5},
        {"KQGDW_DMASize,reg_dword,4", 1, 0xD5D5D5D5},
        {"\t\r\n  KQGDW_Other,REG_DWORD,1 \r\n\tKQGDW_DMASize,REG_DWORD,5\r\n", 0, 5},
    };
    for (const Case& c : cases) {
        Options(c.file);
        EXPECT_EQ(Number("KQGDW_DMASize"), std::make_pair(c.result, c.value)) << c.file;
    }
}

TEST_F(RegistryTest, HashHidesOnlyItsOwnToken) {
    struct Case {
        const char* file;
        unsigned int value;
    };
    // A '#' does not comment out the rest of its line. In the first case only the first token is
    // dropped, so 2 is read from the same line. In the second the '#' at the end of a token hides
    // that token too. In the third a blank follows the '#', which makes it a token of its own, and
    // the entry behind it still counts.
    const Case cases[] = {
        {"#KQGDW_DMASize,REG_DWORD,1 KQGDW_DMASize,REG_DWORD,2", 2},
        {"KQGDW_DMASize,REG_DWORD,1# KQGDW_DMASize,REG_DWORD,3", 3},
        {"# KQGDW_DMASize,REG_DWORD,4", 4},
    };
    for (const Case& c : cases) {
        Options(c.file);
        EXPECT_EQ(Number("KQGDW_DMASize"), std::make_pair(0, c.value)) << c.file;
    }
}

TEST_F(RegistryTest, FirstTokenContainingTheNameWins) {
    Options("KQGDW_DMASizeLimit,REG_DWORD,9\nKQGDW_DMASize,REG_DWORD,4\n");
    // The name is searched for inside the token, not compared with its first field.
    // KQGDW_DMASizeLimit contains KQGDW_DMASize and stands first, so 9 is returned and the exact
    // entry with 4 is never reached.
    EXPECT_EQ(Number("KQGDW_DMASize"), std::make_pair(0, 9u));
    // The name may stand anywhere in the token, also in its value.
    Options("X,REG_SZ,KQGSZ_Mode KQGSZ_Mode,REG_SZ,other");
    // The token starting with X matches through its value, so the answer is that value and not
    // "other".
    EXPECT_EQ(Text("KQGSZ_Mode"), std::make_pair(0, std::string("KQGSZ_Mode")));
}

TEST_F(RegistryTest, MalformedFirstMatchHidesLaterEntries) {
    const std::string typeOf31(31, 'T');
    const std::string typeOf32(32, 'T');
    struct Case {
        std::string file;
        int code;
    };
    // OS_REG_BADDB means that a token with the name was found but cannot be used; OS_REG_CANTREAD
    // means that no token holds the name. The first row has a good second entry for the same name,
    // yet the query stops at the first token because of its fourth field. The second row shows
    // that a text value cannot contain a comma either.
    const Case cases[] = {
        {"KQGDW_DMASize,REG_DWORD,4,5 KQGDW_DMASize,REG_DWORD,4", OS_REG_BADDB},
        {"KQGDW_DMASize,REG_SZ,a,b", OS_REG_BADDB},
        {"KQGDW_DMASize," + typeOf31 + ",4", OS_REG_BADDB},  // compared, and unknown
        {"KQGDW_DMASize," + typeOf32 + ",4", OS_REG_BADDB},
        {"KQGDW_Other,REG_DWORD,4", OS_REG_CANTREAD},
        {"", OS_REG_CANTREAD},
    };
    for (const Case& c : cases) {
        Options(c.file);
        FILE* file = nullptr;
        ASSERT_EQ(RegOpenKey(nullptr, OS_REGISTRY_FILE, &file), OS_REG_SUCCESS);
        unsigned int type = 0;
        unsigned int value = 0;
        unsigned int size = sizeof value;
        EXPECT_EQ(RegQueryValueEx(file, "KQGDW_DMASize", nullptr, &type, &value, &size), c.code) << c.file;
        RegCloseKey(file);
        // osRegistryQuery folds both codes into 1, so its callers cannot tell a malformed entry
        // from an absent one.
        EXPECT_EQ(Number("KQGDW_DMASize").first, 1) << c.file;
    }
}

TEST_F(RegistryTest, TextEntriesUpTo127Characters) {
    const std::string of127(127, 'v');
    const std::string of128(128, 'v');
    struct Case {
        std::string file;
        int result;
        std::string value;
    };
    // 127 characters and the closing zero make 128 bytes. One character more is refused as a whole
    // rather than cut, so "default" stays. The number 42 is 0x2A, the character code of '*', and
    // the zero bytes after it end the string on a little-endian machine.
    const Case cases[] = {
        {"KQGSZ_Script,REG_SZ,clip01.vat", 0, "clip01.vat"},
        {"KQGSZ_Script,REG_SZ,", 0, ""},
        {"KQGSZ_Script,REG_SZ", 0, ""},
        {"KQGSZ_Script,REG_SZ," + of127, 0, of127},
        {"KQGSZ_Script,REG_SZ," + of128, 1, "default"},
        {"KQGSZ_Script,REG_DWORD,42", 0, "*"},  // the number 42 in the first bytes
    };
    for (const Case& c : cases) {
        Options(c.file);
        auto [result, value] = Text("KQGSZ_Script");
        EXPECT_EQ(result, c.result) << c.file;
        EXPECT_EQ(value.substr(0, c.value.size()), c.value) << c.file;
    }
}

TEST_F(RegistryTest, QueryReportsTypeAndSize) {
    Options("KQGSZ_A,REG_SZ,abc KQGSZ_E,REG_SZ, KQGDW_N,REG_DWORD,7");
    struct Case {
        const char* name;
        unsigned int type;
        unsigned int size;
    };
    // Text sizes include the closing zero: "abc" reports 4 and the empty text 1. A number reports
    // its four bytes.
    for (const Case& c : {Case{"KQGSZ_A", OS_REG_SZ, 4}, Case{"KQGSZ_E", OS_REG_SZ, 1}, Case{"KQGDW_N", OS_REG_DWORD, 4}}) {
        FILE* file = nullptr;
        ASSERT_EQ(RegOpenKey(nullptr, OS_REGISTRY_FILE, &file), OS_REG_SUCCESS);
        char data[OS_REG_TEXT_SIZE];
        unsigned int type = 0;
        unsigned int size = sizeof data;
        EXPECT_EQ(RegQueryValueEx(file, c.name, nullptr, &type, data, &size), OS_REG_SUCCESS);
        EXPECT_EQ(type, c.type) << c.name;
        EXPECT_EQ(size, c.size) << c.name;
        RegCloseKey(file);
    }
}

TEST_F(RegistryTest, TextEntryForANumberOptionStaysInItsBuffer) {
    // The text needs 18 bytes with its closing zero, far more than the four of a number. The query
    // has to refuse it and leave the 3 in place. A heap block of exactly four bytes lets a memory
    // checker notice any write beyond it.
    Options("KQGDW_DMASize,REG_SZ,a-long-text-value");
    // Exactly the four bytes a number option provides.
    auto* value = static_cast<unsigned int*>(malloc(sizeof(unsigned int)));
    *value = 3;
    EXPECT_EQ(osRegistryQuery(nullptr, 0, "KQGDW_DMASize", value), 1);
    EXPECT_EQ(*value, 3u);
    free(value);
}

TEST_F(RegistryTest, OverlongTokenIsSkippedWhole) {
    // The first token is 425 characters long. If it were cut to a shorter length, it would still
    // contain the name and win as the first match; if its tail were read on its own, it could
    // disturb the next token. Getting 2 shows that neither happens.
    Options("KQGDW_DMASize,REG_DWORD,1" + std::string(400, '0') + " KQGDW_DMASize,REG_DWORD,2");
    EXPECT_EQ(Number("KQGDW_DMASize"), std::make_pair(0, 2u));
}

TEST_F(RegistryTest, EditTakesEffectAtTheNextQuery) {
    Options("KQGDW_DMASize,REG_DWORD,1");
    EXPECT_EQ(Number("KQGDW_DMASize").second, 1u);
    // Nothing is reset between the two queries, so a value remembered from the first one would
    // show here.
    Options("KQGDW_DMASize,REG_DWORD,2");
    EXPECT_EQ(Number("KQGDW_DMASize").second, 2u);
}

TEST_F(RegistryTest, NullNameOrBufferFindsNothing) {
    Options("KQGDW_DMASize,REG_DWORD,1");
    unsigned int value = 0;
    EXPECT_EQ(osRegistryQuery(nullptr, 0, nullptr, &value), 1);
    EXPECT_EQ(osRegistryQuery(nullptr, 0, "KQGDW_DMASize", nullptr), 1);
    // The name and buffer are the same good ones that osRegistryQuery could answer, but this call
    // reports nothing found.
    EXPECT_EQ(osRegistryQueryEx(nullptr, 0, "KQGDW_DMASize", &value), 1);
}

TEST_F(RegistryTest, WritesAreRefusedAndNeverChangeTheFile) {
    const std::string text = "KQGDW_Present,REG_DWORD,1\n";
    Options(text);
    unsigned int value = 5;
    struct Case {
        OS_REGISTRY_REQUEST request;
        int result;
    };
    // A result of 0 only says that the request was well formed, since nothing is stored. Null data
    // or a size of 0 gives 1, while the first member, 1 or 0, makes no difference.
    const Case cases[] = {
        {{1, "KQGDW_New", nullptr, &value, sizeof value}, 0},
        {{0, "KQGDW_New", nullptr, &value, sizeof value}, 0},
        {{1, "KQGDW_New", nullptr, nullptr, sizeof value}, 1},
        {{1, "KQGDW_New", nullptr, &value, 0}, 1},
    };
    // The copy provides a request that is not const for the pointer argument.
    for (Case c : cases) {
        EXPECT_EQ(osRegistrySet(nullptr, &c.request), c.result);
    }
    EXPECT_EQ(osRegSet(nullptr, 1, "KQGDW_New", sizeof value, &value), 0);
    FILE* file = nullptr;
    ASSERT_EQ(RegOpenKey(nullptr, OS_REGISTRY_FILE, &file), OS_REG_SUCCESS);
    // At this level the refusal is visible as a code, whereas osRegistrySet and osRegSet above
    // answer 0.
    EXPECT_EQ(RegSetValueEx(file, "KQGDW_New", nullptr, OS_REG_BINARY, &value, sizeof value), OS_REG_CANTWRITE);
    RegCloseKey(file);
    EXPECT_EQ(kqgtest::ReadFile(OS_REGISTRY_FILE), text);
}

TEST_F(RegistryTest, QueryAndSetReturnsTheQueryOrTheRefusedWriteBack) {
    const std::string text = "KQGDW_Present,REG_DWORD,1\n";
    Options(text);
    unsigned int value = 9;
    // For a present entry the stored 1 replaces the 9. For a missing one the result is 1 and the
    // buffer keeps its 9, whichever value the third argument has.
    EXPECT_EQ(osRegQueryAndSet(nullptr, 1, 1, "KQGDW_Present", &value), 0);
    EXPECT_EQ(value, 1u);
    value = 9;
    EXPECT_EQ(osRegQueryAndSet(nullptr, 1, 0, "KQGDW_Missing", &value), 1);
    EXPECT_EQ(osRegQueryAndSet(nullptr, 1, 1, "KQGDW_Missing", &value), 1);
    EXPECT_EQ(value, 9u);
    EXPECT_EQ(kqgtest::ReadFile(OS_REGISTRY_FILE), text);
}

TEST_F(RegistryTest, KeyPathAndWideOpen) {
    char path[64];
    // Success is 1 here, the opposite of the query calls.
    EXPECT_EQ(osiFindDevnodeKey(path, nullptr), 1);
    EXPECT_STREQ(path, "/etc/X11/reg_option.conf");
    // Starting from a non-null pointer gives the later nullptr check a meaning: after the failed
    // opens the handle must be cleared. No option file is written in this test, so the open by
    // narrow path fails as well.
    FILE* file = reinterpret_cast<FILE*>(1);
    EXPECT_EQ(RegOpenKeyEx(nullptr, L"/etc/X11/reg_option.conf", &file), OS_REG_BADKEY);
    EXPECT_EQ(RegOpenKey(nullptr, OS_REGISTRY_FILE, &file), OS_REG_BADKEY);
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(RegQueryValueEx(nullptr, "KQGDW_DMASize", nullptr, nullptr, nullptr, nullptr), OS_REG_CANTREAD);
    EXPECT_EQ(RegCloseKey(nullptr), 0);
}

}  // namespace
