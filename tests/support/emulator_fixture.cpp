/*
 * Resets the emulated kernel before each test, checks afterwards that nothing was left behind, and
 * copies the kernel's journals into vectors for tests to inspect. The journals are read by index
 * up to their current count, so a vector is a snapshot that later calls do not extend. The
 * filtering helpers build on the copying ones.
 */
#include "support/emulator_fixture.h"

#include <cstdio>

void EmulatorTest::SetUp() { kqg_emu_reset(); }

void EmulatorTest::TearDown()
{
    // A derived fixture has to close its devices before calling this, since the counts are taken
    // now. The checks are EXPECTs, so one run reports every kind of leftover.
    EXPECT_EQ(kqg_emu_violation_count(), expected_violations_)
        << "last refused escape: " << kqg_emu_last_violation();
    EXPECT_EQ(kqg_emu_open_node_count(), 0) << "node descriptors left open";
    EXPECT_EQ(kqg_emu_allocation_count(), 0u) << "allocations left in the kernel";
    EXPECT_EQ(kqg_emu_resource_count(), 0u) << "resources left in the kernel";
    // What the kernel freed along with a device no longer shows in the counts above, so it is
    // counted separately. The match is exact: announcing two and leaving one fails as well.
    EXPECT_EQ(kqg_emu_reclaimed_allocation_count(), expected_reclaimed_allocations_)
        << "allocations left for the kernel to free with their device";
    EXPECT_EQ(kqg_emu_reclaimed_resource_count(), expected_reclaimed_resources_)
        << "resources left for the kernel to free with their device";
    EXPECT_EQ(kqg_emu_cnm_instance_count(), 0u) << "CnM decoder instances left open";
    EXPECT_EQ(kqg_emu_reclaimed_cnm_instance_count(), expected_reclaimed_instances_)
        << "CnM decoder instances left for the kernel to close with their device";
}

namespace kqgtest {

std::vector<kqg_emu_node_op> nodeOps()
{
    std::vector<kqg_emu_node_op> ops(kqg_emu_node_op_count());
    for (size_t i = 0; i < ops.size(); ++i)
        kqg_emu_get_node_op(i, &ops[i]);
    return ops;
}

std::vector<kqg_emu_request> requests()
{
    std::vector<kqg_emu_request> all(kqg_emu_request_count());
    for (size_t i = 0; i < all.size(); ++i)
        kqg_emu_get_request(i, &all[i]);
    return all;
}

std::vector<kqg_emu_request> requestsWith(unsigned long word)
{
    std::vector<kqg_emu_request> matching;
    for (const kqg_emu_request &request : requests())
        if (request.word == word)
            matching.push_back(request);
    return matching;
}

std::vector<kqg_emu_escape> escapesSince(size_t from)
{
    std::vector<kqg_emu_escape> escapes;
    // A test takes the escape count before an action and passes it as `from` to see only what the
    // action sent. A `from` at or past the count gives an empty vector.
    for (size_t i = from; i < kqg_emu_escape_count(); ++i) {
        kqg_emu_escape escape{};
        kqg_emu_get_escape(i, &escape);
        escapes.push_back(escape);
    }
    return escapes;
}

std::vector<kqg_emu_escape> escapesOf(uint32_t code, size_t from)
{
    std::vector<kqg_emu_escape> escapes;
    for (const kqg_emu_escape &escape : escapesSince(from))
        if (escape.code == code)
            escapes.push_back(escape);
    return escapes;
}

kqg_emu_request lastRequest()
{
    kqg_emu_request request{};
    EXPECT_GT(kqg_emu_request_count(), 0u);
    kqg_emu_get_request(kqg_emu_request_count() - 1, &request);
    return request;
}

kqg_emu_escape lastEscape()
{
    kqg_emu_escape escape{};
    EXPECT_GT(kqg_emu_escape_count(), 0u);
    kqg_emu_get_escape(kqg_emu_escape_count() - 1, &escape);
    return escape;
}

kqg_emu_card makeCard(int minor, const char *busid, int server, int screen, uint16_t deviceId)
{
    // Zeroed first, so fields that are not set below hold 0.
    kqg_emu_card card{};
    card.minor = minor;
    // A bus id longer than the field is cut, and the result is still terminated.
    std::snprintf(card.busid, sizeof(card.busid), "%s", busid);
    card.x_server = server;
    card.screen = screen;
    card.device_id = deviceId;
    return card;
}

}  // namespace kqgtest
