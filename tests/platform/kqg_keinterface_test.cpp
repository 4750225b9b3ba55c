/*
 * Runs the kernel interface library against an emulator that serves device nodes and logs node
 * operations and requests. A test sets up cards, planted nodes or failures first, then makes the
 * library call, and finally compares the result with the log. The log keeps growing during a test,
 * so counts of requests include the earlier calls. The fixtures build on one another: the base one
 * can replace the cards, one adds two cards that differ by display, and one keeps a node open for
 * the request tests. Failures are set by request number, which is the low byte of the request
 * word.
 */
#include "platform/kqg_keinterface.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "emulator/kqg_emu.h"
#include "support/emulator_fixture.h"
#include "support/record_fields.h"

namespace {

using kqgtest::get32;
using kqgtest::lastRequest;
using kqgtest::makeCard;
using kqgtest::nodeOps;
using kqgtest::requestsWith;

// The major number a node must carry to be accepted, whether the library made it or found it.
constexpr unsigned kMajor = 227;

// Copies the text before giving it back to the library, so callers have nothing to release. A
// missing identifier turns into an empty string.
std::string busidOf(int fd)
{
    char *text = kqgGetBusid(fd);
    std::string result = text ? text : "";
    kqgFreeBusid(text);
    return result;
}

// Without a call to useCards, a test works with the emulator's own setup, in which minor 0 answers
// as "pci:0000:01:00.0".
class KernelInterfaceTest : public EmulatorTest {
protected:
    // Replaces the served cards rather than adding to them: a list without minor 0 leaves minor 0
    // unserved.
    void useCards(const std::vector<kqg_emu_card> &cards)
    {
        ASSERT_EQ(kqg_emu_configure_cards(cards.data(), cards.size()), 0);
    }
};

// --- device nodes ---------------------------------------------------------------

TEST_F(KernelInterfaceTest, ProbingAnUnservedMinorLeavesNoNode)
{
    // The second argument allows the library to create the directory and the node. No card serves
    // minor 3, so the node can be made but not opened.
    const int result = kqgOpenMinor(3, 1);

    ASSERT_LT(result, 0);
    const std::vector<kqg_emu_node_op> ops = nodeOps();
    int lastOpenError = 0;
    bool madeNode = false;
    // Keeps the error of the last open, because the result has to report that one and not an
    // earlier open's error or that of the cleanup after it.
    for (const kqg_emu_node_op &op : ops) {
        if (op.kind == KQG_EMU_NODE_OPEN)
            lastOpenError = op.error;
        if (op.kind == KQG_EMU_NODE_MKNOD) {
            madeNode = true;
            EXPECT_STREQ(op.path, "/dev/kqg/card3");
            EXPECT_EQ(op.mode, S_IFCHR | 0666u);
            EXPECT_EQ(op.major, kMajor);
            EXPECT_EQ(op.minor, 3u);
        }
    }
    EXPECT_TRUE(madeNode);
    EXPECT_EQ(result, -lastOpenError);
    ASSERT_FALSE(ops.empty());
    // The removal comes last, so a failed probe leaves nothing behind that a later open could run
    // into.
    EXPECT_EQ(ops.back().kind, KQG_EMU_NODE_REMOVE);
    EXPECT_EQ(kqg_emu_node(3, nullptr, nullptr, nullptr), 0);
}

TEST_F(KernelInterfaceTest, MissingDirectoryIsCreatedNotWorldWritable)
{
    const int fd = kqgOpenMinor(0, 1);
    ASSERT_GE(fd, 0);
    kqgClose(fd);

    // uid and gid start at 1 so that a 0 afterwards must have come from the query; minor is
    // treated the same way below.
    unsigned mode = 0, uid = 1, gid = 1;
    ASSERT_EQ(kqg_emu_dev_dir(&mode, &uid, &gid), 1);
    // The mask drops the file type and keeps the permission and special bits, so a set-user or
    // sticky bit would fail the comparison as well.
    EXPECT_EQ(mode & 07777u, 0755u);
    EXPECT_EQ(uid, 0u);
    EXPECT_EQ(gid, 0u);
    unsigned major = 0, minor = 1;
    ASSERT_EQ(kqg_emu_node(0, &mode, &major, &minor), 1);
    EXPECT_TRUE(S_ISCHR(mode));
    EXPECT_EQ(mode & 07777u, 0666u);
    EXPECT_EQ(major, kMajor);
    EXPECT_EQ(minor, 0u);
}

// A node of the right name may lead to another device. The library has to compare its device
// number and make it anew, not just open what it finds.
TEST_F(KernelInterfaceTest, PlantedNodeWithWrongDeviceNumberIsReplaced)
{
    kqg_emu_set_dev_dir(1, 0755, 0, 0);
    // The major number is right and only the minor is wrong, 5 in place of 0, so a check of the
    // major alone would accept this node.
    kqg_emu_plant_node(0, S_IFCHR | 0666, kMajor, 5);

    const int fd = kqgOpenMinor(0, 1);

    ASSERT_GE(fd, 0);
    EXPECT_EQ(busidOf(fd), "pci:0000:01:00.0");
    kqgClose(fd);
    unsigned mode = 0, major = 0, minor = 1;
    ASSERT_EQ(kqg_emu_node(0, &mode, &major, &minor), 1);
    EXPECT_EQ(major, kMajor);
    EXPECT_EQ(minor, 0u);
}

// With creation off, a missing node is reported as -ENOENT and neither the directory nor the node
// is made on the way.
TEST_F(KernelInterfaceTest, OpeningWithoutCreateMakesNothing)
{
    EXPECT_EQ(kqgOpenMinor(0, 0), -ENOENT);
    for (const kqg_emu_node_op &op : nodeOps()) {
        EXPECT_NE(op.kind, KQG_EMU_NODE_MKDIR);
        EXPECT_NE(op.kind, KQG_EMU_NODE_MKNOD);
    }
}

TEST_F(KernelInterfaceTest, KernelIsAvailableOnlyWithMinorZero)
{
    EXPECT_EQ(kqgKernelAvailable(), 1);
    // One card is still served, but as minor 1, and that does not count.
    useCards({makeCard(1, "pci:0000:02:00.0")});
    EXPECT_EQ(kqgKernelAvailable(), 0);
}

// --- opening by bus identifier --------------------------------------------------

struct BusidCase {
    const char *name;
    const char *node;
    // What the caller asks for, either as the same text or as a PCI location written in another
    // form.
    const char *wanted;
    bool match;
};

// GoogleTest finds this overload by argument type and prints the two identifiers in failure
// messages instead of raw bytes.
void PrintTo(const BusidCase &c, std::ostream *os)
{
    *os << c.node << " ~ " << c.wanted;
}

class OpenByBusidTest : public KernelInterfaceTest,
                        public ::testing::WithParamInterface<BusidCase> {};

// kqgOpen reports failure as 0, unlike kqgOpenMinor, which gives a negative error number. A match
// must therefore be greater than 0.
TEST_P(OpenByBusidTest, MatchesTextOrPciLocation)
{
    const BusidCase &c = GetParam();
    useCards({makeCard(0, c.node)});

    const int fd = kqgOpen("kqg", c.wanted);

    if (c.match) {
        ASSERT_GT(fd, 0);
        // Compares with the text the card reports, which may be written differently from the
        // wanted one.
        EXPECT_EQ(busidOf(fd), c.node);
        kqgClose(fd);
    } else {
        EXPECT_EQ(fd, 0);
    }
}

// The "PCI:" form counts in decimal and the "pci:" form in hexadecimal, so 10:1f.3 equals 16:31:3.
// "PCI:1:0:0" has no domain and matches domain 0 alone. Text that is no complete PCI location,
// such as one without a function, can match only as text, where case is ignored.
INSTANTIATE_TEST_SUITE_P(
    Busids, OpenByBusidTest,
    ::testing::Values(BusidCase{"pciLocation", "pci:0000:01:00.0", "PCI:1:0:0", true},
                      BusidCase{"sameText", "pci:0000:01:00.0", "pci:0000:01:00.0", true},
                      BusidCase{"nodeInPciForm", "PCI:1:0:0", "pci:0000:01:00.0", true},
                      BusidCase{"hexadecimalLocation", "pci:0000:10:1f.3", "PCI:16:31:3", true},
                      BusidCase{"textOfOtherCase", "Card-A", "card-a", true},
                      BusidCase{"otherBus", "pci:0000:01:00.0", "PCI:2:0:0", false},
                      BusidCase{"otherDomain", "pci:0001:01:00.0", "PCI:1:0:0", false},
                      BusidCase{"noFunction", "pci:0000:01:00.0", "pci:0000:01:00", false},
                      BusidCase{"notPci", "isa:0000:01:00.0", "PCI:1:0:0", false},
                      BusidCase{"otherText", "Card-A", "Card-B", false}),
    [](const auto &info) { return std::string(info.param.name); });

// Minors 1 and 2 report the same identifier, so the text cannot tell which one was opened. The log
// has to.
TEST_F(KernelInterfaceTest, OpenReturnsTheFirstMatchingMinor)
{
    useCards({makeCard(0, "pci:0000:01:00.0"), makeCard(1, "pci:0000:02:00.0"),
              makeCard(2, "pci:0000:02:00.0")});

    const int fd = kqgOpen("kqg", "PCI:2:0:0");

    ASSERT_GT(fd, 0);
    int openedMinor = -1;
    // A descriptor number can be used again after a close, so the loop goes on to the last open
    // that gave this one.
    for (const kqg_emu_node_op &op : nodeOps())
        if (op.kind == KQG_EMU_NODE_OPEN && op.fd == fd)
            openedMinor = static_cast<int>(op.minor);
    EXPECT_EQ(openedMinor, 1);
    kqgClose(fd);
}

// A null identifier is turned down before any node is looked at, hence the empty operation log.
TEST_F(KernelInterfaceTest, OpenWithoutTextTouchesNothing)
{
    EXPECT_EQ(kqgOpen("kqg", nullptr), 0);
    EXPECT_EQ(kqg_emu_node_op_count(), 0u);
}

// --- opening by screen and the sub-device query ---------------------------------

class ScreenTest : public KernelInterfaceTest {
protected:
    // Minor 0 serves server 1 with screen 0, and minor 1 serves server 2 with screen 1. The tests
    // below find a minor by that pair.
    void SetUp() override
    {
        KernelInterfaceTest::SetUp();
        useCards({makeCard(0, "pci:0000:01:00.0", 1, 0),
                  makeCard(1, "pci:0000:02:00.0", 2, 1)});
    }
};

TEST_F(ScreenTest, OpenByScreenSetsTheScreenBeforeEachAttempt)
{
    kqg_display_info_t info{};
    info.serverIndex = 2;
    // A leftover value that the call has to overwrite with its own screen argument, 1.
    info.screenIndex = 77;

    const int fd = kqgOpenByScreen(1, &info);

    ASSERT_GE(fd, 0);
    EXPECT_EQ(busidOf(fd), "pci:0000:02:00.0");
    kqgClose(fd);
    EXPECT_EQ(info.serverIndex, 2u);
    EXPECT_EQ(info.screenIndex, 1u);
    const std::vector<kqg_emu_request> sent = requestsWith(0xc0206401);
    // Minor 0 is asked first and does not serve this display, then minor 1 does. Both requests
    // must carry server 2 and screen 1, so what the first attempt left in the record must not
    // reach the second.
    ASSERT_EQ(sent.size(), 2u);
    for (const kqg_emu_request &request : sent) {
        EXPECT_EQ(get32(request.data, 0), 2u);
        EXPECT_EQ(get32(request.data, 4), 1u);
    }
    EXPECT_EQ(sent[0].minor, 0);
    EXPECT_EQ(sent[1].minor, 1);
}

TEST_F(ScreenTest, OpenByScreenGivesMinusOneWhenNoMinorAnswers)
{
    kqg_display_info_t info{};
    info.serverIndex = 9;

    EXPECT_EQ(kqgOpenByScreen(0, &info), -1);
    // Minor 2 has no card, so a node for it must not remain after the search.
    EXPECT_EQ(kqg_emu_node(2, nullptr, nullptr, nullptr), 0);
}

TEST_F(ScreenTest, SubDeviceQueryNamesTheServingMinor)
{
    // Server, screen, minor and sub-device. The last two start at -1 so that a filled-in answer
    // can be told from an untouched record.
    kqg_subdevice_query_t query{2, 1, -1, -1};

    EXPECT_EQ(kqgQuerySubDeviceIndex(&query), 0);

    EXPECT_EQ(query.minor, 1);
    EXPECT_EQ(query.subDeviceIndex, 0);
}

TEST_F(ScreenTest, SubDeviceQueryForAnUnservedDisplayFails)
{
    kqg_subdevice_query_t query{5, 0, -1, -1};

    EXPECT_EQ(kqgQuerySubDeviceIndex(&query), -1);

    // On failure both answers are still -1, so a caller does not mistake them for minor 0.
    EXPECT_EQ(query.minor, -1);
    EXPECT_EQ(query.subDeviceIndex, -1);
}

// --- enumeration and bus identifiers --------------------------------------------

struct EnumCase {
    const char *name;
    int minor;
    unsigned failNr;  // request made to fail, or 0xff for none
    // May be 0, which makes the request fail without giving a reason.
    int failErrno;
    // 0 when the device was found, 1 when the node or its identifier could not be had, 2 when the
    // probe failed with an error number.
    int expected;
};

void PrintTo(const EnumCase &c, std::ostream *os)
{
    *os << c.name;
}

class EnumDeviceTest : public KernelInterfaceTest,
                       public ::testing::WithParamInterface<EnumCase> {};

TEST_P(EnumDeviceTest, ReportsWhatTheProbeFound)
{
    const EnumCase &c = GetParam();
    if (c.failNr != 0xff)
        kqg_emu_fail_request(c.failNr, c.failErrno, 1);
    kqg_enum_device_t device;
    // Filled with a non-zero pattern so that the failing rows prove the library clears the whole
    // record.
    memset(&device, 0x5a, sizeof(device));

    EXPECT_EQ(kqgEnumDevice(c.minor, &device), c.expected);

    if (c.expected == 0) {
        EXPECT_STREQ(device.devicePath, "/dev/kqg/card0");
        EXPECT_STREQ(device.busId, "pci:0000:01:00.0");
    } else {
        const kqg_enum_device_t zero{};
        EXPECT_EQ(memcmp(&device, &zero, sizeof(device)), 0);
    }
}

// The row that fails without an error number still expects 0, so the outcome hangs on the error
// number and not on the raw result. In the rows with a failure set, one request fails once: 0x1e
// is the probe and 0x00 the identifier query.
INSTANTIATE_TEST_SUITE_P(
    Probes, EnumDeviceTest,
    ::testing::Values(EnumCase{"Served", 0, 0xff, 0, 0},
                      EnumCase{"ProbeFailsWithoutErrorNumber", 0, 0x1e, 0, 0},
                      EnumCase{"ProbeFails", 0, 0x1e, EIO, 2},
                      EnumCase{"NoBusid", 0, 0x00, EIO, 1},
                      EnumCase{"NoNode", 4, 0xff, 0, 1}),
    [](const ::testing::TestParamInfo<EnumCase> &info) { return info.param.name; });

TEST_F(KernelInterfaceTest, EnumerationProbeSendsNoRecord)
{
    kqg_enum_device_t device;
    ASSERT_EQ(kqgEnumDevice(0, &device), 0);

    const std::vector<kqg_emu_request> probes = requestsWith(0x4008641e);
    ASSERT_EQ(probes.size(), 1u);
    // The probe passes a null argument, not the address of a record.
    EXPECT_EQ(probes[0].arg, 0u);
}

TEST_F(KernelInterfaceTest, EnumerationKeepsAtMost35BusidCharacters)
{
    const std::string longId(47, 'b');
    useCards({makeCard(0, longId.c_str())});
    kqg_enum_device_t device;

    ASSERT_EQ(kqgEnumDevice(0, &device), 0);

    // 47 characters are cut to 35. std::string reads up to the terminator, so the comparison also
    // fails if the shortened text is not ended right there.
    EXPECT_EQ(std::string(device.busId), longId.substr(0, 35));
}

// The first pass sends no buffer and learns the length; the second sends that length and a buffer
// to fill.
TEST_F(KernelInterfaceTest, BusidIsReadInTwoPasses)
{
    const int fd = kqgOpenMinor(0, 1);
    ASSERT_GE(fd, 0);

    EXPECT_EQ(busidOf(fd), "pci:0000:01:00.0");

    const std::vector<kqg_emu_request> passes = requestsWith(0xc0106400);
    ASSERT_EQ(passes.size(), 2u);
    EXPECT_EQ(passes[0].data_len, 16u);
    EXPECT_EQ(get32(passes[0].data, 8), 0u);
    // The length is 16 here and does not count a terminator.
    EXPECT_EQ(get32(passes[1].data, 0), strlen("pci:0000:01:00.0"));
    // The buffer address covers two 32-bit halves. Either may be zero in a valid address, so they
    // are joined before the test.
    EXPECT_NE(get32(passes[1].data, 8) | get32(passes[1].data, 12), 0u);
    kqgClose(fd);
}

TEST_F(KernelInterfaceTest, BusidOfAFailingNodeIsAbsent)
{
    const int fd = kqgOpenMinor(0, 1);
    ASSERT_GE(fd, 0);
    // Set after the open, so that the one failure meets the first pass of the identifier query.
    kqg_emu_fail_request(0x00, EIO, 1);

    EXPECT_EQ(kqgGetBusid(fd), nullptr);
    kqgClose(fd);
}

// No buffer size is passed in, so the caller must bring enough room and has to end the text
// itself.
TEST_F(KernelInterfaceTest, BusidByDeviceIndexCopiesTheTextWithoutTerminator)
{
    char buffer[32];
    memset(buffer, 'x', sizeof(buffer));

    ASSERT_EQ(kqgGetBusidByDeviceIndex(buffer, 0), 0);

    const std::string expected = "pci:0000:01:00.0";
    EXPECT_EQ(std::string(buffer, expected.size()), expected);
    // The text fills bytes 0 to 15, and byte 16 still holds the fill character.
    EXPECT_EQ(buffer[expected.size()], 'x');
}

// Covers two ways to fail: minor 6 has no card, and minor 0 has one whose identifier query fails.
// In both, nothing may be written before the text is known.
TEST_F(KernelInterfaceTest, BusidByDeviceIndexFailsWithoutTouchingTheBuffer)
{
    char buffer[8];
    memset(buffer, 'x', sizeof(buffer));

    EXPECT_EQ(kqgGetBusidByDeviceIndex(buffer, 6), -1);
    kqg_emu_fail_request(0x00, EIO, 1);
    EXPECT_EQ(kqgGetBusidByDeviceIndex(buffer, 0), -1);

    EXPECT_EQ(std::string(buffer, sizeof(buffer)), std::string(sizeof(buffer), 'x'));
}

// --- output capabilities --------------------------------------------------------

class NodeTest : public KernelInterfaceTest {
protected:
    void SetUp() override
    {
        KernelInterfaceTest::SetUp();
        fd_ = kqgOpenMinor(0, 1);
        ASSERT_GE(fd_, 0);
    }
    void TearDown() override
    {
        // GoogleTest runs TearDown even when SetUp stopped at a failed open, and fd_ then holds a
        // negative error number that must not be closed.
        if (fd_ >= 0)
            kqgClose(fd_);
        KernelInterfaceTest::TearDown();
    }
    int fd_ = -1;
};

TEST_F(NodeTest, OutputCapsWithoutFirstTableAskOnce)
{
    // The first count is 0 while the others are not. That alone ends the query after one request,
    // with no buffers allocated.
    kqg_emu_set_output_caps(0, 16, 1, 8, 32);
    kqg_output_caps_t caps{};

    EXPECT_EQ(kqgQueryOutputCaps(fd_, &caps), 0);

    EXPECT_EQ(requestsWith(0xc040640c).size(), 1u);
    EXPECT_EQ(caps.table1Address, 0u);
    EXPECT_EQ(caps.table2Address, 0u);
    EXPECT_EQ(caps.dataAddress, 0u);
}

// The first request reports the sizes, the library allocates three buffers, and the second request
// hands their addresses over in the same record.
TEST_F(NodeTest, OutputCapsFillCallerOwnedBuffersOnTheSecondPass)
{
    kqg_emu_set_output_caps(2, 16, 1, 8, 32);
    kqg_output_caps_t caps{};

    ASSERT_EQ(kqgQueryOutputCaps(fd_, &caps), 0);

    const std::vector<kqg_emu_request> passes = requestsWith(0xc040640c);
    ASSERT_EQ(passes.size(), 2u);
    kqg_output_caps_t sent;
    memcpy(&sent, passes[1].data, sizeof(sent));
    EXPECT_NE(caps.table1Address, 0u);
    EXPECT_NE(caps.table2Address, 0u);
    EXPECT_NE(caps.dataAddress, 0u);
    // The addresses the caller gets must be the ones the kernel was told to fill, or the caller
    // would read and release other memory.
    EXPECT_EQ(sent.table1Address, caps.table1Address);
    EXPECT_EQ(sent.table2Address, caps.table2Address);
    EXPECT_EQ(sent.dataAddress, caps.dataAddress);
    // The buffers now belong to the caller, who releases each with free().
    free(reinterpret_cast<void *>(caps.table1Address));
    free(reinterpret_cast<void *>(caps.table2Address));
    free(reinterpret_cast<void *>(caps.dataAddress));
}

TEST_F(NodeTest, OutputCapsRefuseATableBeyondThirtyTwoBits)
{
    // 0x10000 times 0x10001 is 0x100010000, which 32 bits would cut to 0x10000 and so to a far too
    // small buffer. The library must stop after the first request and store no address.
    kqg_emu_set_output_caps(0x10000, 0x10001, 0, 0, 0);
    kqg_output_caps_t caps{};

    EXPECT_EQ(kqgQueryOutputCaps(fd_, &caps), -EOVERFLOW);

    EXPECT_EQ(requestsWith(0xc040640c).size(), 1u);
    EXPECT_EQ(caps.table1Address, 0u);
}

// --- request wrappers -----------------------------------------------------------

enum class Arg { Record, Value, None };

// One row per wrapper: the request word it must send and what must arrive as the argument, which
// is the record's address, the number itself, or zero.
struct WrapperCase {
    const char *name;
    unsigned long word;
    Arg arg;
    // Gives wrappers of different signatures one common shape. A wrapper that takes no record or
    // no value ignores that parameter.
    std::function<int(int fd, void *record, uint32_t value)> call;
};

void PrintTo(const WrapperCase &c, std::ostream *os)
{
    *os << c.name;
}

class WrapperTest : public NodeTest, public ::testing::WithParamInterface<WrapperCase> {};

TEST_P(WrapperTest, SendsItsWordAndArgument)
{
    const WrapperCase &c = GetParam();
    // Stands in for every record type, so it must be as large as the biggest. That is
    // AddDrawable's, whose word gives a size of 0xf0, or 240 bytes.
    alignas(8) unsigned char record[256] = {};
    const uint32_t value = 0x1234;

    const int status = c.call(fd_, record, value);

    const kqg_emu_request sent = lastRequest();
    EXPECT_EQ(sent.word, c.word);
    EXPECT_EQ(sent.fd, fd_);
    // A record has to reach the kernel by the caller's own address, not as a copy, so that results
    // come back into it. A value travels in the argument itself and not through a pointer.
    switch (c.arg) {
    case Arg::Record: EXPECT_EQ(sent.arg, reinterpret_cast<uintptr_t>(record)); break;
    case Arg::Value: EXPECT_EQ(sent.arg, value); break;
    case Arg::None: EXPECT_EQ(sent.arg, 0u); break;
    }
    // The emulator may refuse a zeroed record or an unknown value. That is fine here, as the
    // wrapper only has to turn the outcome into 0 or the negated error number.
    EXPECT_EQ(status, sent.result == 0 ? 0 : -sent.error);
}

// Takes the record type from the wrapper's signature, so rows need not name it, and casts the
// shared buffer to that type for the call.
template <typename Record>
std::function<int(int, void *, uint32_t)> withRecord(int (*fn)(int, Record *))
{
    return [fn](int fd, void *record, uint32_t) { return fn(fd, static_cast<Record *>(record)); };
}

// For wrappers whose second parameter is a plain number; the record pointer is dropped.
std::function<int(int, void *, uint32_t)> withValue(int (*fn)(int, uint32_t))
{
    return [fn](int fd, void *, uint32_t value) { return fn(fd, value); };
}

std::function<int(int, void *, uint32_t)> withNothing(int (*fn)(int))
{
    return [fn](int fd, void *, uint32_t) { return fn(fd); };
}

// The names become part of the test names, so they hold letters and digits only. kqgUnlock has no
// row because it returns the raw -1, which the status check would reject. Wrappers that build a
// record of their own are tested separately below.
INSTANTIATE_TEST_SUITE_P(
    Requests, WrapperTest,
    ::testing::Values(
        WrapperCase{"GetDisplayInfo", 0xc0206401, Arg::Record, withRecord(kqgGetDisplayInfo)},
        WrapperCase{"GetIGAInfo", 0xc0246402, Arg::Record, withRecord(kqgGetIGAInfo)},
        WrapperCase{"DestroyCtx", 0xc0046404, Arg::Value, withValue(kqgDestroyCtx)},
        WrapperCase{"Lock", 0xc0046405, Arg::Value, withValue(kqgLock)},
        WrapperCase{"ClipNotify", 0xc0386407, Arg::Record, withRecord(kqgClipNotify)},
        WrapperCase{"AddDrawable", 0xc0f06408, Arg::Record, withRecord(kqgAddDrawable)},
        WrapperCase{"RmDrawable", 0xc0046409, Arg::Value, withValue(kqgRmDrawable)},
        WrapperCase{"GetDrawableSize", 0xc020640a, Arg::Record, withRecord(kqgGetDrawableSize)},
        WrapperCase{"QueryDisplayCaps", 0xc010640b, Arg::Record, withRecord(kqgQueryDisplayCaps)},
        WrapperCase{"ModeSet", 0xc098640d, Arg::Record, withRecord(kqgModeSet)},
        WrapperCase{"CursorSet", 0xc014640e, Arg::Record, withRecord(kqgCursorSet)},
        WrapperCase{"GammaSet", 0xc020640f, Arg::Record, withRecord(kqgGammaSet)},
        WrapperCase{"DpmsSet", 0xc0086410, Arg::Record, withRecord(kqgDpmsSet)},
        WrapperCase{"GetModeTiming", 0xc0446411, Arg::Record, withRecord(kqgGetModeTiming)},
        WrapperCase{"LeaveVT", 0x6412, Arg::None, withNothing(kqgLeaveVT)},
        WrapperCase{"EnterVT", 0x6413, Arg::None, withNothing(kqgEnterVT)},
        WrapperCase{"CheckDeviceCombination", 0xc00c6414, Arg::Record,
                    withRecord(kqgCheckDeviceCombination)},
        WrapperCase{"Init2D", 0x40106415, Arg::Record, withRecord(kqgInit2D)},
        WrapperCase{"WaitChipIdle", 0x6416, Arg::None, withNothing(kqgWaitChipIdle)},
        WrapperCase{"Flush2DDraw", 0x40086418, Arg::Record, withRecord(kqgFlush2DDraw)},
        WrapperCase{"Init2DScreen", 0x40586419, Arg::Record, withRecord(kqgInit2DScreen)},
        WrapperCase{"DeInit2DScreen", 0x4058641a, Arg::Record, withRecord(kqgDeInit2DScreen)},
        WrapperCase{"AcquireAperture", 0x4004641b, Arg::Record, withRecord(kqgAcquireAperture)},
        WrapperCase{"ReleaseAperture", 0x4004641c, Arg::Record, withRecord(kqgReleaseAperture)},
        WrapperCase{"SetPS", 0x4020641d, Arg::Record, withRecord(kqgSetPS)},
        WrapperCase{"CreateAllocation", 0xc038641f, Arg::Record, withRecord(kqgCreateAllocation)},
        WrapperCase{"DestroyAllocation", 0x40046420, Arg::Record,
                    withRecord(kqgDestroyAllocation)},
        WrapperCase{"LockAllocation", 0xc0186421, Arg::Record, withRecord(kqgLockAllocation)},
        WrapperCase{"UnlockAllocation", 0x40086422, Arg::Record, withRecord(kqgUnlockAllocation)},
        WrapperCase{"WaitAllocationIdle", 0x40086423, Arg::Record,
                    withRecord(kqgWaitAllocationIdle)},
        WrapperCase{"CreateOverlay", 0xc0206424, Arg::Record, withRecord(kqgCreateOverlay)},
        WrapperCase{"DestroyOverlay", 0xc0046425, Arg::Record, withRecord(kqgDestroyOverlay)},
        WrapperCase{"UpdateOverlay", 0xc0286426, Arg::Record, withRecord(kqgUpdateOverlay)},
        WrapperCase{"FlipOverlay", 0xc0186427, Arg::Record, withRecord(kqgFlipOverlay)},
        WrapperCase{"GetVideoCaps", 0xc0016429, Arg::Record, withRecord(kqgGetVideoCaps)},
        WrapperCase{"GetAddressConfig", 0xc008642a, Arg::Record, withRecord(kqgGetAddressConfig)},
        WrapperCase{"QueryInfo", 0xc014642b, Arg::Record, withRecord(kqgQueryInfo)},
        WrapperCase{"WaitFunc", 0xc00c642c, Arg::Record, withRecord(kqgWaitFunc)},
        WrapperCase{"AcquireOverlay", 0xc00c642f, Arg::Record, withRecord(kqgAcquireOverlay)},
        WrapperCase{"ReleaseOverlay", 0x40086430, Arg::Record, withRecord(kqgReleaseOverlay)},
        WrapperCase{"SetOverlay", 0x403c6431, Arg::Record, withRecord(kqgSetOverlay)},
        WrapperCase{"OverlayFlip", 0x400c6432, Arg::Record, withRecord(kqgOverlayFlip)},
        WrapperCase{"SetFrc", 0x40186433, Arg::Record, withRecord(kqgSetFrc)},
        WrapperCase{"SetCec", 0x40706434, Arg::Record, withRecord(kqgSetCec)},
        WrapperCase{"WaitEvent", 0x400c6435, Arg::Record, withRecord(kqgWaitEvent)},
        WrapperCase{"SetEDPFalg", 0x40046436, Arg::Record, withRecord(kqgSetEDPFalg)},
        WrapperCase{"SetShrink", 0x40046437, Arg::Record, withRecord(kqgSetShrink)},
        WrapperCase{"GetShrink", 0x40046438, Arg::Record, withRecord(kqgGetShrink)},
        WrapperCase{"SetBootNoisePatchEnd", 0x40046439, Arg::Value,
                    withValue(kqgSetBootNoisePatchEnd)},
        WrapperCase{"SkipForceCrtOn", 0x643a, Arg::None, withNothing(kqgSkipForceCrtOn)}),
    [](const ::testing::TestParamInfo<WrapperCase> &info) { return info.param.name; });

TEST_F(NodeTest, WrappersWithInternalRecordsSendTheirWords)
{
    uint32_t context = 0;
    kqgCreateCtx(fd_, &context);
    EXPECT_EQ(lastRequest().word, 0xc0046403u);
    // The record lives inside the wrapper, so its address is unknown here and can only be checked
    // for not being null.
    EXPECT_NE(lastRequest().arg, 0u);

    char *text = kqgGetBusid(fd_);
    kqgFreeBusid(text);
    EXPECT_EQ(lastRequest().word, 0xc0106400u);

    kqg_output_caps_t caps{};
    // With all counts at 0 the query ends after its first request, which carries the caller's own
    // record.
    kqg_emu_set_output_caps(0, 0, 0, 0, 0);
    kqgQueryOutputCaps(fd_, &caps);
    EXPECT_EQ(lastRequest().word, 0xc040640cu);
    EXPECT_EQ(lastRequest().arg, reinterpret_cast<uintptr_t>(&caps));
}

// The numbers passed to the emulator are the low bytes of the words: 0x04 for DestroyCtx, 0x37 for
// SetShrink and 0x06 for Unlock. Unlock gives -1 although the error number is EINVAL, so callers
// cannot read the reason from its result.
TEST_F(NodeTest, FailuresAreNegatedErrorNumbersButUnlockIsRaw)
{
    kqg_emu_fail_request(0x04, EINVAL, 1);
    EXPECT_EQ(kqgDestroyCtx(fd_, 1), -EINVAL);
    kqg_emu_fail_request(0x37, EPERM, 1);
    uint32_t shrink = 0;
    EXPECT_EQ(kqgSetShrink(fd_, &shrink), -EPERM);
    kqg_emu_fail_request(0x06, EINVAL, 1);
    EXPECT_EQ(kqgUnlock(fd_, 1), -1);
}

TEST_F(NodeTest, BootNoisePatchEndPassesTheValueItself)
{
    kqgSetBootNoisePatchEnd(fd_, 5);
    EXPECT_EQ(lastRequest().word, 0x40046439u);
    EXPECT_EQ(lastRequest().arg, 5u);
    // No record is read from the caller: 5 is the argument itself, not an address.
    EXPECT_EQ(lastRequest().data_len, 0u);
}

TEST_F(NodeTest, CreateCtxStoresTheIdentifierOnlyOnSuccess)
{
    // A recognizable value that must survive the failed call and be replaced by the successful
    // one.
    uint32_t context = 0xdeadbeef;
    kqg_emu_fail_request(0x03, ENOMEM, 1);
    EXPECT_EQ(kqgCreateCtx(fd_, &context), -ENOMEM);
    EXPECT_EQ(context, 0xdeadbeefu);

    ASSERT_EQ(kqgCreateCtx(fd_, &context), 0);
    EXPECT_NE(context, 0xdeadbeefu);
    EXPECT_EQ(kqgDestroyCtx(fd_, context), 0);
}

TEST_F(NodeTest, LockRetriesWhileNotGrantedAndStopsOnAHardFailure)
{
    uint32_t context = 0;
    ASSERT_EQ(kqgCreateCtx(fd_, &context), 0);

    // Two refusals with EBUSY and then a grant make three requests, and the caller sees only the
    // final success.
    kqg_emu_fail_request(0x05, EBUSY, 2);
    EXPECT_EQ(kqgLock(fd_, context), 0);
    EXPECT_EQ(requestsWith(0xc0046405).size(), 3u);
    EXPECT_EQ(kqgUnlock(fd_, context), 0);

    kqg_emu_fail_request(0x05, EBADF, 1);
    EXPECT_EQ(kqgLock(fd_, context), -EBADF);
    // One more than before, as the log still holds the first three. EBADF must end the loop at
    // once instead of being tried again.
    EXPECT_EQ(requestsWith(0xc0046405).size(), 4u);
    EXPECT_EQ(kqgDestroyCtx(fd_, context), 0);
}

// The descriptor is valid but does not belong to a card, so the lock can never be granted. The
// call has to give up with an error rather than retry forever.
TEST_F(NodeTest, LockOnADescriptorOfAnotherFileEnds)
{
    // A duplicate, so that closing it at the end leaves the real standard error open.
    const int other = dup(STDERR_FILENO);
    ASSERT_GE(other, 0);
    EXPECT_LT(kqgLock(other, 1), 0);
    close(other);
}

TEST_F(NodeTest, MapRefusesANegativeDescriptor)
{
    // Starts as its own address, a value no mapping would give, so any write by the refused call
    // would show.
    void *address = &address;
    // -22 is -EINVAL on Linux.
    EXPECT_EQ(kqgMap(-1, 0, 4096, &address), -22);
    EXPECT_EQ(address, &address);
}

TEST_F(NodeTest, MapGivesAWritableSharedMapping)
{
    void *address = nullptr;
    ASSERT_EQ(kqgMap(fd_, 0, 100, &address), 0);
    ASSERT_NE(address, MAP_FAILED);
    ASSERT_NE(address, nullptr);
    // Writes and reads the last of the 100 requested bytes, which shows that the mapping covers
    // the full length.
    static_cast<unsigned char *>(address)[99] = 0xa5;
    EXPECT_EQ(static_cast<unsigned char *>(address)[99], 0xa5);
    // Takes the same length that was given to kqgMap.
    EXPECT_EQ(kqgUnmap(address, 100), 0);
}

}  // namespace
