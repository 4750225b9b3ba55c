/*
 * Pins down the file layer of the operating-system code: text conversion, opening, reading and
 * writing files, dumps, the configuration search and the header that describes the running
 * executable. Plain file tests work in a temporary directory. Tests that depend on fixed system
 * paths put a private directory over them in their own mount namespace and write their files into
 * that directory. Many tests seed output variables with a recognisable value first, so that a call
 * that stores nothing can be told from one that stores zero or null.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/OS/Linux/os_file_icd.h"
#include "platform/OS/Linux/os_mem_icd.h"
#include "support/mount_namespace.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Returns as many wide characters as utf8_to_wchar reports, so comparing the result checks the
// count and the contents together.
std::vector<wchar_t> fromUtf8(const Bytes& bytes) {
    // The input lives in a block of exactly its length, so that reading past it is caught.
    std::vector<char> input(bytes.begin(), bytes.end());
    // One wide character per input byte is the most the tested forms produce, since a sequence
    // takes at least one byte; the extra element keeps data() usable for empty input.
    std::vector<wchar_t> out(bytes.size() + 1, L'?');
    int n = utf8_to_wchar(out.data(), input.data(), static_cast<int>(input.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// The longest form takes six bytes, hence six per character. The 0xEE filler shows up in the
// comparison if the reported count is larger than what was written.
Bytes toUtf8(const std::vector<wchar_t>& text) {
    Bytes out(text.size() * 6 + 1, 0xEE);
    int n = wchar_to_utf8(reinterpret_cast<char*>(out.data()), text.data(), static_cast<int>(text.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

TEST(OsText, Utf8ToWideDecodesEveryForm) {
    struct Case {
        Bytes bytes;
        std::vector<wchar_t> wide;
    };
    // E2 82 AC decodes as 2<<12 | 2<<6 | 0x2C = 0x20AC. C1 01 gives 1<<6 | 1 = 0x41, an overlong
    // form that is accepted. The five and six byte forms, led by F8 and FC, go beyond the Unicode
    // range. FE and FF lead no sequence and come out as the sign-extended values -2 and -1.
    const Case cases[] = {
        {{0x61, 0xE2, 0x82, 0xAC, 0x62}, {0x61, 0x20AC, 0x62}},
        {{0xDF, 0xBF}, {0x7FF}},
        {{0xF0, 0x9F, 0x98, 0x80}, {0x1F600}},
        {{0xF8, 0x88, 0x80, 0x80, 0x80}, {0x200000}},
        {{0xFC, 0x80, 0x90, 0x80, 0x80, 0x80}, {0x400000}},
        {{0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF}, {0x7FFFFFFF}},
        // Continuation bytes are not checked: only their low six bits count.
        {{0xC1, 0x01}, {0x41}},
        {{0xFE, 0xFF, 0x00}, {-2, -1, 0}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fromUtf8(c.bytes), c.wide);
    }
}

// A continuation byte where a lead byte is due discards the whole result, even when valid
// characters came before it. In the last case the E2 sequence is complete after AC, which makes 9F
// the stray byte.
TEST(OsText, StrayContinuationByteAnywhereGivesZero) {
    for (const Bytes& bytes : {Bytes{0x80}, Bytes{0x61, 0x62, 0xBF}, Bytes{0xE2, 0x82, 0xAC, 0x9F, 0x61}}) {
        std::vector<char> input(bytes.begin(), bytes.end());
        wchar_t out[8];
        EXPECT_EQ(utf8_to_wchar(out, input.data(), static_cast<int>(input.size())), 0);
    }
}

// Unlike a stray byte, a cut sequence keeps what was converted before it: 61 E2 82 still yields
// the 0x61. FC needs five continuation bytes and gets four, so nothing comes out. A negative
// length counts as no input.
TEST(OsText, SequenceCutByTheEndStopsTheConversion) {
    EXPECT_EQ(fromUtf8({0x61, 0xE2, 0x82}), std::vector<wchar_t>{0x61});
    EXPECT_EQ(fromUtf8({0xFC, 0x80, 0x80, 0x80, 0x80}), std::vector<wchar_t>{});
    wchar_t out[4];
    EXPECT_EQ(utf8_to_wchar(out, "abc", -3), 0);
}

TEST(OsText, WideToUtf8EncodesEveryRange) {
    struct Case {
        wchar_t c;
        Bytes bytes;
    };
    // The values sit at the edges where the encoded length changes: 0x7FF is the last with two
    // bytes, 0xFFFF the last with three, 0x1FFFFF the last with four. Five bytes serve up to
    // 0x3FFFFF, and 0x400000 takes six. The value -1 becomes the single byte FF, the reverse of
    // the decoder's treatment of FF.
    const Case cases[] = {
        {0x41, {0x41}},
        {-1, {0xFF}},
        {0x80, {0xC2, 0x80}},
        {0x7FF, {0xDF, 0xBF}},
        {0x20AC, {0xE2, 0x82, 0xAC}},
        {0xFFFF, {0xEF, 0xBF, 0xBF}},
        {0x1FFFFF, {0xF7, 0xBF, 0xBF, 0xBF}},
        {0x3FFFFF, {0xF8, 0x8F, 0xBF, 0xBF, 0xBF}},
        {0x400000, {0xFC, 0x80, 0x90, 0x80, 0x80, 0x80}},
        {0x7FFFFFFF, {0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(toUtf8({c.c}), c.bytes) << std::hex << static_cast<int>(c.c);
    }
}

TEST(OsText, RoundTripOfMixedText) {
    // One character or more for each encoded length from one to six bytes: 1+2+3+4+5+6+1 = 22
    // bytes, which must come back as seven characters.
    std::vector<wchar_t> text = {L'/', 0xE9, 0x20AC, 0x1F600, 0x3FFFFF, 0x400000, L'x'};
    EXPECT_EQ(fromUtf8(toUtf8(text)), text);
}

class OsFileTest : public ::testing::Test {
protected:
    std::string Path(const char* name) const { return dir_.File(name); }
    // access follows links, so a link whose target is missing counts as not existing.
    bool Exists(const char* name) const { return access(Path(name).c_str(), F_OK) == 0; }

    kqgtest::TempDir dir_;
};

// The read type maps the file although the requested length is 0. Reads are clipped to the view:
// offset 6 of 16 bytes leaves 10 of the 100 asked for. An offset at the end (16) or past it (17)
// yields 0 bytes and is not an error.
TEST_F(OsFileTest, ReadTypeMapsTheWholeFile) {
    kqgtest::WriteFile(Path("in"), "0123456789abcdef");
    OS_FILE* file = osOpenFile(Path("in").c_str(), OS_FILE_READ, 0);
    ASSERT_NE(file, nullptr);
    EXPECT_NE(file->view, nullptr);
    EXPECT_EQ(file->viewLength, 16u);
    EXPECT_EQ(file->accessType, 1u);
    char out[100] = {};
    EXPECT_EQ(osReadFile(file, 6, 100, out), 10u);
    EXPECT_STREQ(out, "6789abcdef");
    EXPECT_EQ(osReadFile(file, 16, 4, out), 0u);
    EXPECT_EQ(osReadFile(file, 17, 4, out), 0u);
    EXPECT_EQ(osGetFileSize(file), 16u);
    EXPECT_EQ(osCloseFile(file), 1);
}

// A file of length zero cannot be mapped, because mmap refuses a length of 0, so the read type
// cannot open one. A refused open must not create the missing file either.
TEST_F(OsFileTest, ReadTypeRefusesMissingAndEmptyFiles) {
    kqgtest::WriteFile(Path("empty"), "");
    EXPECT_EQ(osOpenFile(Path("empty").c_str(), OS_FILE_READ, 0), nullptr);
    EXPECT_EQ(osOpenFile(Path("missing").c_str(), OS_FILE_READ, 0), nullptr);
    EXPECT_FALSE(Exists("missing"));
    EXPECT_EQ(osOpenFile(nullptr, OS_FILE_READ, 0), nullptr);
}

TEST_F(OsFileTest, ReadOnlyViewTakesNoWrite) {
    kqgtest::WriteFile(Path("in"), "abcd");
    OS_FILE* file = osOpenFile(Path("in").c_str(), OS_FILE_READ, 0);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(osWriteFile(file, 0, 2, "XY"), 0);
    osCloseFile(file);
    EXPECT_EQ(kqgtest::ReadFile(Path("in")), "abcd");
}

// The view is clipped to the file's length, whatever was asked for: touching mapped pages that lie
// wholly past the end of a file raises SIGBUS.
TEST_F(OsFileTest, ViewNeverReachesPastTheEndOfTheFile) {
    kqgtest::WriteFile(Path("short"), "12345678");
    OS_FILE* file = osOpenFile(Path("short").c_str(), OS_FILE_WRITE_AT, 1 << 20);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->viewLength, 8u);
    // Bytes 6 to 9 would cross the end at 8, and the write is refused as a whole instead of being
    // shortened. The next one ends exactly at 8 and is accepted.
    EXPECT_EQ(osWriteFile(file, 6, 4, "WXYZ"), 0);
    EXPECT_EQ(osWriteFile(file, 4, 4, "WXYZ"), 1);
    // An offset and size whose sum wraps 32 bits stays outside the view.
    EXPECT_EQ(osWriteFile(file, 0xFFFFFFF0u, 0x20, "x"), 0);
    osCloseFile(file);
    EXPECT_EQ(kqgtest::ReadFile(Path("short")), "1234WXYZ");
    // An empty file has nothing to map.
    EXPECT_EQ(osOpenFile(Path("new").c_str(), OS_FILE_WRITE, 4096), nullptr);
}

// The offset 2 in the second write has no effect. A size of 0 stands for the length of the data as
// a string, so "one;" is written as 4 bytes.
TEST_F(OsFileTest, AppendTypeWritesAtTheEndWhateverTheOffset) {
    kqgtest::WriteFile(Path("log"), "start;");
    OS_FILE* file = osOpenFile(Path("log").c_str(), OS_FILE_APPEND, 0);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->view, nullptr);
    EXPECT_EQ(osWriteFile(file, 0, 0, "one;"), 1);
    EXPECT_EQ(osWriteFile(file, 2, 4, "two;"), 1);
    osCloseFile(file);
    EXPECT_EQ(kqgtest::ReadFile(Path("log")), "start;one;two;");
}

TEST_F(OsFileTest, WriteTypesCreateButNeverTruncate) {
    struct Case {
        unsigned int type;
        const char* name;
    };
    for (const Case& c : {Case{OS_FILE_WRITE, "w2"}, Case{OS_FILE_READWRITE, "w3"}, Case{OS_FILE_WRITE_AT, "w5"}}) {
        // The umask is cleared so that the file gets the exact mode the layer asks for, 0744. It
        // belongs to the whole process, so it is put back before the first assertion that could
        // leave the test.
        mode_t old = umask(0);
        OS_FILE* created = osOpenFile(Path(c.name).c_str(), c.type, 0);
        umask(old);
        ASSERT_NE(created, nullptr) << c.type;
        struct stat st;
        ASSERT_EQ(stat(Path(c.name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0744u) << c.type;
        EXPECT_EQ(osWriteFile(created, 0, 0, "0123456789"), 1);
        osCloseFile(created);

        OS_FILE* again = osOpenFile(Path(c.name).c_str(), c.type, 0);
        ASSERT_NE(again, nullptr);
        // Reopening must leave the ten bytes in place: two bytes at offset 3 replace "34" and the
        // size stays 10.
        EXPECT_EQ(osWriteFile(again, 3, 2, "ab"), 1);
        EXPECT_EQ(osGetFileSize(again), 10u);
        osCloseFile(again);
        EXPECT_EQ(kqgtest::ReadFile(Path(c.name)), "012ab56789") << c.type;
    }
}

// With length 0 this type opens without a view, so the read goes to the file itself, yet the
// limits are the same as for a mapped one: offset 7 of 10 bytes gives 3, and offsets 10 and 11
// give 0.
TEST_F(OsFileTest, UnmappedReadsStopAtTheEnd) {
    kqgtest::WriteFile(Path("rw"), "0123456789");
    OS_FILE* file = osOpenFile(Path("rw").c_str(), OS_FILE_READWRITE, 0);
    ASSERT_NE(file, nullptr);
    char out[16] = {};
    EXPECT_EQ(osReadFile(file, 7, 10, out), 3u);
    EXPECT_STREQ(out, "789");
    EXPECT_EQ(osReadFile(file, 10, 10, out), 0u);
    EXPECT_EQ(osReadFile(file, 11, 10, out), 0u);
    osCloseFile(file);

    // A write-only file reads nothing, rather than a failure taken for a count.
    OS_FILE* writeOnly = osOpenFile(Path("rw").c_str(), OS_FILE_WRITE_AT, 0);
    ASSERT_NE(writeOnly, nullptr);
    EXPECT_EQ(osReadFile(writeOnly, 0, 4, out), 0u);
    osCloseFile(writeOnly);
}

// The values 0 and 6 lie just outside the types that open a file. The refusal has to come before
// anything is created on disk.
TEST_F(OsFileTest, UnknownAccessTypeOpensNothing) {
    for (unsigned int type : {0u, 6u, 0xFFFFFFFFu}) {
        EXPECT_EQ(osOpenFile(Path("x").c_str(), type, 0), nullptr) << type;
    }
    EXPECT_FALSE(Exists("x"));
    EXPECT_EQ(osCloseFile(nullptr), 0);
}

// A link at the target path makes the four writing types and both dump modes fail, and the file
// behind the link keeps its contents.
TEST_F(OsFileTest, WriteTypesDoNotFollowAPlantedLink) {
    std::string victim = Path("victim");
    kqgtest::WriteFile(victim, "precious");
    ASSERT_EQ(symlink(victim.c_str(), Path("planted").c_str()), 0);
    for (unsigned int type : {OS_FILE_WRITE, OS_FILE_READWRITE, OS_FILE_APPEND, OS_FILE_WRITE_AT}) {
        EXPECT_EQ(osOpenFile(Path("planted").c_str(), type, 0), nullptr) << type;
    }
    EXPECT_EQ(osDumpDataFile(Path("planted").c_str(), "evil", 0, 0), 0);
    EXPECT_EQ(osDumpDataFile(Path("planted").c_str(), "evil", 0, 1), 0);
    EXPECT_EQ(kqgtest::ReadFile(victim), "precious");
    // Reading through a link stays possible.
    OS_FILE* file = osOpenFile(Path("planted").c_str(), OS_FILE_READ, 0);
    ASSERT_NE(file, nullptr);
    osCloseFile(file);
}

// This call reports success as 0 and failure as -1, while opening, writing and closing use null or
// 0 for failure.
TEST_F(OsFileTest, DeleteReportsTheRemoval) {
    kqgtest::WriteFile(Path("gone"), "x");
    EXPECT_EQ(osDeleteFile(Path("gone").c_str()), 0);
    EXPECT_FALSE(Exists("gone"));
    EXPECT_EQ(osDeleteFile(Path("gone").c_str()), -1);
}

// Size 0 again means string length, giving 4 + 4 bytes. The third block starts with a zero byte
// and so needs its size passed explicitly; the file ends up with 4 + 4 + 3 = 11 bytes.
TEST_F(OsFileTest, DumpsAppendBackToBack) {
    std::string path = Path("dump.csv");
    EXPECT_EQ(osDumpDataFile(path.c_str(), "Num,", 0, 0), 1);
    EXPECT_EQ(osDumpDataFile(path.c_str(), "1,2,", 0, 1), 1);
    EXPECT_EQ(osDumpDataFile(path.c_str(), "\0\x01\x02", 3, 1), 1);
    EXPECT_EQ(kqgtest::ReadFile(path), std::string("Num,1,2,\0\x01\x02", 11));
}

// The last argument selects appending, and appending does not create a file, so the first dump of
// a series has to pass 0.
TEST_F(OsFileTest, DumpAppendNeedsAnExistingFile) {
    EXPECT_EQ(osDumpDataFile(Path("missing").c_str(), "data", 0, 1), 0);
    EXPECT_FALSE(Exists("missing"));
}

// Without appending, the data goes to offset 0 and the file is not truncated: three bytes replace
// "ABC" and the other seven stay.
TEST_F(OsFileTest, DumpWithoutAppendKeepsTheTailOfALongerFile) {
    std::string path = Path("img");
    kqgtest::WriteFile(path, "ABCDEFGHIJ");
    EXPECT_EQ(osDumpDataFile(path.c_str(), "xyz", 0, 0), 1);
    EXPECT_EQ(kqgtest::ReadFile(path), "xyzDEFGHIJ");
}

TEST_F(OsFileTest, DumpOfNothingFails) {
    EXPECT_EQ(osDumpDataFile(Path("e").c_str(), "", 0, 0), 0);
}

// Directories are tried in the order of the colon-separated list. The copy of both.cfg in the
// second directory is written first, so the result cannot follow from creation order.
TEST_F(OsFileTest, ConfigPathTakesTheFirstReadableMatch) {
    kqgtest::TempDir second;
    std::string list = dir_.path() + ":" + second.path();
    char path[256];
    kqgtest::WriteFile(second.File("both.cfg"), "2");
    kqgtest::WriteFile(second.File("only2.cfg"), "2");
    kqgtest::WriteFile(Path("both.cfg"), "1");
    ASSERT_EQ(osGetConfigFilePath(path, sizeof path, list.c_str(), L"both.cfg"), 0);
    EXPECT_EQ(std::string(path), Path("both.cfg"));
    ASSERT_EQ(osGetConfigFilePath(path, sizeof path, list.c_str(), L"only2.cfg"), 0);
    EXPECT_EQ(std::string(path), second.File("only2.cfg"));
    EXPECT_EQ(osGetConfigFilePath(path, sizeof path, list.c_str(), L"none.cfg"), -1);
}

TEST_F(OsFileTest, ConfigPathRefusesWhatDoesNotFit) {
    kqgtest::WriteFile(Path("a.cfg"), "1");
    char path[256];
    // A path cut to the capacity is not tested.
    EXPECT_EQ(osGetConfigFilePath(path, static_cast<unsigned int>(Path("a.cfg").size()), dir_.path().c_str(),
                                  L"a.cfg"),
              -1);
    EXPECT_EQ(osGetConfigFilePath(path, 0, dir_.path().c_str(), L"a.cfg"), -1);
    // Names whose multibyte form is 128 bytes or more, or that do not convert.
    std::wstring longName(128, L'n');
    EXPECT_EQ(osGetConfigFilePath(path, sizeof path, dir_.path().c_str(), longName.c_str()), -1);
    // The conversion depends on the locale: in the "C" locale, which a process has until it calls
    // setlocale, this character has no multibyte form.
    EXPECT_EQ(osGetConfigFilePath(path, sizeof path, dir_.path().c_str(), L"\x20AC.cfg"), -1);
}

// The list ":" starts with an empty element. Joined with a slash and the name it becomes "/etc",
// which also shows that a directory counts as a match.
TEST_F(OsFileTest, ConfigPathEmptyElementIsTheRoot) {
    char path[256];
    EXPECT_EQ(osGetConfigFilePath(path, sizeof path, ":", L"etc"), 0);
    EXPECT_STREQ(path, "/etc");
}

// The return value tells whether the question could be answered and the output holds the answer. A
// name of 600 characters, beyond the usual Linux limit of 255, is reported as absent and not as an
// error.
TEST_F(OsFileTest, ExistenceOfWidePaths) {
    kqgtest::WriteFile(Path("here"), "");
    struct Case {
        std::string path;
        int exists;
    };
    const Case cases[] = {
        {Path("here"), 1},
        {Path("not-here"), 0},
        {"/" + std::string(600, 'x'), 0},
    };
    for (const Case& c : cases) {
        // Widens byte by byte, which is right for ASCII paths.
        std::wstring wide(c.path.begin(), c.path.end());
        int exists = -1;
        EXPECT_EQ(osCheckFileExistence(wide.c_str(), &exists), 0);
        EXPECT_EQ(exists, c.exists) << c.path;
    }
}

// The unsupported entry still clears both outputs, so a caller that ignores the status is left
// with a null buffer and size 0.
TEST(OsFileStubs, SimulatorAndWriterEntriesAreUnsupported) {
    void* buffer = &buffer;
    unsigned int size = 5;
    EXPECT_EQ(osReadConfigFileCModel(L"KQEApp.cfg", &buffer, &size), static_cast<int>(OS_STATUS_NOT_SUPPORTED));
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(size, 0u);
}

// Files along the search list "/usr/lib64/dri:/usr/lib/dri" and the executable's
// path, each test in its own mount namespace.
class OsSearchTest : public kqgtest::PrivateMountTest {
protected:
    void SetUp() override {
        PrivateMountTest::SetUp();
        // A skip raised in the base SetUp returns from that function alone, so it has to be
        // checked here before the mounts are used.
        if (IsSkipped()) {
            return;
        }
        lib64_ = mounts_.Overlay("/usr/lib64/dri");
        lib_ = mounts_.Overlay("/usr/lib/dri");
        ASSERT_FALSE(lib64_.empty());
        ASSERT_FALSE(lib_.empty());
    }

    std::string lib64_;
    std::string lib_;
};

// Both directories hold the file, and removing the first copy makes the second visible to the
// search. The returned buffer belongs to the caller, who releases it with osFreeMem.
TEST_F(OsSearchTest, ReadConfigFilePrefersTheFirstDirectory) {
    kqgtest::WriteFile(lib64_ + "/KQEApp.cfg", "from lib64");
    kqgtest::WriteFile(lib_ + "/KQEApp.cfg", "from lib");
    void* buffer = nullptr;
    unsigned int size = 0;
    ASSERT_EQ(osReadConfigFile(L"KQEApp.cfg", &buffer, &size), 0);
    EXPECT_EQ(std::string(static_cast<char*>(buffer), size), "from lib64");
    osFreeMem(buffer);

    unlink((lib64_ + "/KQEApp.cfg").c_str());
    ASSERT_EQ(osReadConfigFile(L"KQEApp.cfg", &buffer, &size), 0);
    EXPECT_EQ(std::string(static_cast<char*>(buffer), size), "from lib");
    osFreeMem(buffer);
}

TEST_F(OsSearchTest, ReadConfigFileFailsOnAMissingOrEmptyFile) {
    void* buffer = &buffer;
    unsigned int size = 9;
    testing::internal::CaptureStderr();
    // A failed search must also stay quiet on stderr, and the seeded outputs must be cleared.
    EXPECT_EQ(osReadConfigFile(L"KQEApp.cfg", &buffer, &size), static_cast<int>(OS_STATUS_FAIL));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(size, 0u);

    kqgtest::WriteFile(lib_ + "/KQEApp.cfg", "");
    // Seeded again because the call before has already set it to null.
    buffer = &buffer;
    EXPECT_EQ(osReadConfigFile(L"KQEApp.cfg", &buffer, &size), static_cast<int>(OS_STATUS_FAIL));
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(size, 0u);
}

TEST_F(OsSearchTest, ReadConfigFileWorksOnAReadOnlyFile) {
    kqgtest::WriteFile(lib_ + "/KQEApp.cfg", "sealed");
    // The file is written first, while the directory still accepts writes. Reading afterwards
    // shows that the search does not ask for write access.
    ASSERT_TRUE(mounts_.MakeReadOnly("/usr/lib/dri"));
    void* buffer = nullptr;
    unsigned int size = 0;
    ASSERT_EQ(osReadConfigFile(L"KQEApp.cfg", &buffer, &size), 0);
    EXPECT_EQ(std::string(static_cast<char*>(buffer), size), "sealed");
    osFreeMem(buffer);
    // The read type maps a file that cannot be opened for writing.
    OS_FILE* file = osOpenFile("/usr/lib/dri/KQEApp.cfg", OS_FILE_READ, 0);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->viewLength, 6u);
    osCloseFile(file);
}

TEST_F(OsSearchTest, VideoShaderFileWholeAndByRange) {
    kqgtest::WriteFile(lib_ + "/KQvGPsh.hgp", "0123456789");
    void* buffer = nullptr;
    unsigned int size = 0;
    ASSERT_EQ(osLoadVideoGPShaderFile(&buffer, &size), 0);
    EXPECT_EQ(std::string(static_cast<char*>(buffer), size), "0123456789");
    osFreeMem(buffer);

    struct Case {
        unsigned int offset;
        unsigned int size;
        int result;
        const char* data;
    };
    // A range must be delivered in full or it fails: offset 8 with size 5 needs 13 bytes of a file
    // of 10.
    const Case cases[] = {
        {2, 5, 0, "23456"},
        {0, 10, 0, "0123456789"},
        {0, 0, static_cast<int>(OS_STATUS_FAIL), ""},   // nothing read is a failure
        {8, 5, static_cast<int>(OS_STATUS_FAIL), ""},   // short read
        {11, 1, static_cast<int>(OS_STATUS_FAIL), ""},  // offset beyond the file
    };
    for (const Case& c : cases) {
        char out[16] = {};
        // Capturing keeps messages from the expected failures out of the test output; their text
        // is not checked.
        testing::internal::CaptureStderr();
        EXPECT_EQ(osReadVideoGPShaderFile(out, c.offset, c.size), c.result) << c.offset << "+" << c.size;
        testing::internal::GetCapturedStderr();
        if (c.result == 0) {
            EXPECT_STREQ(out, c.data);
        }
    }
}

TEST_F(OsSearchTest, VideoShaderRangeOfAMissingFileFails) {
    char out[4];
    EXPECT_EQ(osReadVideoGPShaderFile(out, 0, 4), static_cast<int>(OS_STATUS_FAIL));
}

// The executable's path comes from "/proc/<pid>/exe", else from "/proc/<pid>/cmdline";
// a private directory over "/proc/<pid>" stands in for both.
class OsExecutableTest : public kqgtest::PrivateMountTest {
protected:
    // Fills a header behind `callerSize` bytes; returns the size osInitPatch reported.
    unsigned int Fill(unsigned int callerSize) {
        // The call is made twice: without a header it reports the size needed, then it fills a
        // block of that size. Both calls start from the caller's size, because the variable is
        // overwritten. The 0xCC filler means that zero fields and terminators seen later were
        // really written.
        unsigned int size = callerSize;
        EXPECT_EQ(osInitPatch(nullptr, 0, &size), 0);
        block_.assign(size, 0xCC);
        unsigned int again = callerSize;
        EXPECT_EQ(osInitPatch(Header(), 0, &again), 0);
        EXPECT_EQ(again, size);
        return size;
    }

    // Points into block_, so Fill must have run first, and a later Fill may move the block.
    APM_PATCH_HEADER* Header() { return reinterpret_cast<APM_PATCH_HEADER*>(block_.data()); }

    // The overlay hides the real entries of this process, so a test starts with neither exe nor
    // cmdline and adds what it needs.
    std::string Proc() {
        std::string dir = mounts_.Overlay("/proc/" + std::to_string(getpid()));
        EXPECT_FALSE(dir.empty());
        return dir;
    }

    std::vector<unsigned char> block_;
};

TEST_F(OsExecutableTest, PathSplitsIntoDirectoryAndFileName) {
    std::string proc = Proc();
    ASSERT_EQ(symlink("/opt/kqg/player", (proc + "/exe").c_str()), 0);
    unsigned int base = sizeof(APM_PATCH_HEADER) + 8;
    // "/opt/kqg/player" has 15 characters of 4 bytes, and the 8 bytes are the terminators of the
    // two texts. The link's target need not exist, since its text alone is read.
    EXPECT_EQ(Fill(base), base + 4 * 15 + 8);
    EXPECT_EQ(std::wstring(Header()->directory), L"/opt/kqg/");
    EXPECT_EQ(std::wstring(Header()->fileName), L"player");
    EXPECT_EQ(reinterpret_cast<unsigned char*>(Header()->directory), block_.data() + base);
    EXPECT_EQ(Header()->appId, 0u);
    EXPECT_EQ(Header()->patch[0], 0);
}

TEST_F(OsExecutableTest, CommandLineStandsInForAnUnreadableLink) {
    std::string proc = Proc();
    // The length 27 is given because the text contains zero bytes: 16 + 1 + 9 + 1. Just the first
    // argument is taken as the path.
    kqgtest::WriteFile(proc + "/cmdline", std::string("/usr/bin/mplayer\0movie.mkv\0", 27));
    unsigned int base = sizeof(APM_PATCH_HEADER);
    EXPECT_EQ(Fill(base), base + 4 * 16 + 8);
    EXPECT_EQ(std::wstring(Header()->directory), L"/usr/bin/");
    EXPECT_EQ(std::wstring(Header()->fileName), L"mplayer");
}

TEST_F(OsExecutableTest, NameWithoutSlashHasAnEmptyDirectory) {
    std::string proc = Proc();
    kqgtest::WriteFile(proc + "/cmdline", std::string("mplayer\0", 8));
    Fill(sizeof(APM_PATCH_HEADER));
    EXPECT_EQ(std::wstring(Header()->directory), L"");
    EXPECT_EQ(std::wstring(Header()->fileName), L"mplayer");
}

TEST_F(OsExecutableTest, TextsStartOnAWideCharacterBoundary) {
    std::string proc = Proc();
    ASSERT_EQ(symlink("/a/b", (proc + "/exe").c_str()), 0);
    unsigned int base = sizeof(APM_PATCH_HEADER) + 3;
    // The caller's 3 extra bytes are rounded up to 4 so that the texts are aligned; then come the
    // 4 characters of "/a/b" and two terminators.
    EXPECT_EQ(Fill(base), sizeof(APM_PATCH_HEADER) + 4 + 4 * 4 + 8);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(Header()->directory) % alignof(wchar_t), 0u);
    EXPECT_EQ(std::wstring(Header()->directory), L"/a/");
    EXPECT_EQ(std::wstring(Header()->fileName), L"b");
}

// With neither source present the call fails and the caller's 40 stays as it was.
TEST_F(OsExecutableTest, NoPathFailsAndLeavesTheSize) {
    Proc();
    unsigned int size = 40;
    EXPECT_EQ(osInitPatch(nullptr, 0, &size), static_cast<int>(OS_STATUS_FAIL));
    EXPECT_EQ(size, 40u);
}

TEST(OsExecutable, RealProcessPathIsTheExecutable) {
    char expected[512] = {};
    // readlink adds no terminator, so one byte of the zeroed buffer is held back for it.
    ASSERT_GT(readlink("/proc/self/exe", expected, sizeof expected - 1), 0);
    std::string path(expected);
    unsigned int size = sizeof(APM_PATCH_HEADER);
    ASSERT_EQ(osInitPatch(nullptr, 0, &size), 0);
    EXPECT_EQ(size, sizeof(APM_PATCH_HEADER) + 4 * path.size() + 8);
    std::vector<unsigned char> block(size);
    auto* header = reinterpret_cast<APM_PATCH_HEADER*>(block.data());
    unsigned int again = sizeof(APM_PATCH_HEADER);
    ASSERT_EQ(osInitPatch(header, 0, &again), 0);
    std::wstring full = std::wstring(header->directory) + header->fileName;
    EXPECT_EQ(full, std::wstring(path.begin(), path.end()));
    // Ties the test to the name of its executable: renaming the binary makes this fail.
    EXPECT_EQ(std::wstring(header->fileName), L"test_platform");
}

}  // namespace
