/*
 * Builds the binary records that the emulator tests send to a card node and reads the answers back
 * out of them. A helper puts a code and its fields into an escape's command record, the send step
 * completes the call record and issues the ioctl, and the status then comes from word 0 of the
 * result record. The fixtures build on each other: the open node, then the device handles, then
 * allocations, then a context whose buffer is filled and submitted. Records hold raw addresses of
 * other records and vectors, so whatever they name must stay alive and in place until the send
 * returns.
 */
#include "emulator_test_util.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace emu_test {

// The low byte, 0x17, is the number by which the tests pick this request for kqg_emu_fail_request.
constexpr unsigned long kEscapeRequest = 0x40086417;

int openCard(int minor)
{
    // The results of mkdir and mknod are not looked at, so a directory or node that exists already
    // does no harm. A real failure shows up as -1 from open.
    mkdir("/dev/kqg", 0777);
    mknod(nodePath(minor).c_str(), S_IFCHR | 0666, makedev(KQG_EMU_MAJOR, minor));
    return open(nodePath(minor).c_str(), O_RDWR);
}

EscapeCall::EscapeCall(uint32_t code) { put32(command, 0, code); }

// Leaves words 0 and 4 of the call record as they are, so a test can set those itself. Only
// addresses are stored, and the records behind them are read when the call is sent.
void EscapeCall::setCall(uint32_t commandSize, uint32_t resultSize, const void *commandAt,
                         const void *resultAt)
{
    put32(call, 8, commandSize);
    put32(call, 12, resultSize);
    put64(call, 16, reinterpret_cast<uintptr_t>(commandAt));
    put64(call, 24, reinterpret_cast<uintptr_t>(resultAt));
}

int EscapeCall::send(int fd)
{
    // An all-zero call record counts as untouched. A test that sets even one byte of it must also
    // call setCall, or the sizes and addresses go out as zero. Filling them in this late lets an
    // unsent escape be returned by value. Once sent, the record keeps its addresses, so a later
    // copy would still point at the original's command and result.
    static const unsigned char fresh[sizeof call] = {};
    if (std::memcmp(call, fresh, sizeof call) == 0)
        setCall(sizeof command, sizeof result, command, result);
    return ioctl(fd, kEscapeRequest, call);
}

EscapeCall genericEscape(const std::vector<uint32_t> &payloadWords, uint32_t length)
{
    EscapeCall escape(20);
    // The payload starts at +24 of a 96-byte record, which leaves 72 bytes, so payloadWords may
    // hold at most 18 words. The length is sent as given, even when it differs from the words
    // supplied: {1, 12} with length 40 sets +24 and +28 and leaves the other 32 bytes zero.
    put32(escape.command, 20, length);
    for (size_t i = 0; i < payloadWords.size(); ++i)
        put32(escape.command, 24 + 4 * i, payloadWords[i]);
    // As the library's sender does: the payload is also in the result beforehand.
    std::memcpy(escape.result + 24, escape.command + 24, length <= 72 ? length : 72);
    return escape;
}

OpenResource::OpenResource(uint32_t device, uint32_t resource)
{
    // The command points to the block and the block to the data, all inside this object. A copy
    // would still name the original's members, which is why copying is deleted.
    put64(block, 8, reinterpret_cast<uintptr_t>(data));
    put32(block, 16, sizeof data);
    put32(escape.command, 8, device);
    put32(escape.command, 12, resource);
    put32(escape.command, 20, 1);
    put64(escape.command, 32, reinterpret_cast<uintptr_t>(block));
}

void CardTest::SetUp()
{
    EmulatorTest::SetUp();
    fd_ = openCard(0);
    ASSERT_GE(fd_, 0);
}

void CardTest::TearDown()
{
    // GoogleTest runs TearDown even after a failed SetUp. The descriptor is then -1, and close
    // merely returns an error.
    close(fd_);
    EmulatorTest::TearDown();
}

uint32_t CardTest::send(EscapeCall &escape) const
{
    // An ASSERT cannot be used in a function that returns a value, so after a failed request the
    // status is whatever word 0 of the result already held.
    EXPECT_EQ(escape.send(fd_), 0);
    return get32(escape.result, 0);
}

void KernelDeviceTest::SetUp()
{
    // A fatal failure in the base SetUp only returns from that function. This check stops here
    // too, before an escape goes to a descriptor that was never opened.
    ASSERT_NO_FATAL_FAILURE(CardTest::SetUp());
    EscapeCall create(0);
    ASSERT_EQ(create.send(fd_), 0);
    ASSERT_EQ(get32(create.result, 0), 0u);
    first_ = get32(create.result, 8);
    second_ = get32(create.result, 12);
}

EscapeCall KernelDeviceTest::withHandles(uint32_t code) const
{
    EscapeCall escape(code);
    put32(escape.command, 8, first_);
    put32(escape.command, 12, second_);
    return escape;
}

EscapeCall KernelDeviceTest::createContext(uint32_t engine)
{
    EscapeCall escape = withHandles(3);
    put32(escape.command, 68, engine);
    put32(escape.command, 72, 1);
    EXPECT_EQ(send(escape), 0u);
    return escape;
}

Allocation::Allocation(uint32_t size, uint32_t word112, unsigned char byte55)
{
    put32(descriptor.data(), 20, size);
    put32(descriptor.data(), 112, word112);
    // Bit 1 of this byte is repeated in the entry at +32: a byte55 of 2 gives 1 there, while 1
    // gives 0.
    descriptor[55] = byte55;
    put64(entry.data(), 8, 0x5151);
    // The entry holds the address of this object's own descriptor, so a copied Allocation would
    // still refer to the descriptor of its source.
    put64(entry.data(), 16, reinterpret_cast<uintptr_t>(descriptor.data()));
    put32(entry.data(), 24, 160);
    put32(entry.data(), 28, word112);
    entry[32] = (byte55 >> 1) & 1;
}

uint32_t AllocationDeviceTest::create(std::vector<Allocation *> allocations, uint32_t resource,
                                      bool createResource, uint32_t *resultResource)
{
    // The entries must be contiguous, 40 bytes apart, so they are gathered here and copied back
    // after the send. That copy is what makes Allocation::handle() return what the kernel wrote.
    entries_.assign(allocations.size() * 40, 0);
    for (size_t j = 0; j < allocations.size(); ++j)
        std::memcpy(&entries_[j * 40], allocations[j]->entry.data(), 40);
    EscapeCall escape(6);
    put32(escape.command, 8, second_);
    put32(escape.command, 12, resource);
    put32(escape.command, 16, static_cast<uint32_t>(allocations.size()));
    put64(escape.command, 24, reinterpret_cast<uintptr_t>(entries_.data()));
    put64(escape.command, 32, reinterpret_cast<uintptr_t>(privateData_));
    put32(escape.command, 40, privateDataSize_);
    put32(escape.command, 44, createResource ? 1 : 0);
    const uint32_t status = send(escape);
    for (size_t j = 0; j < allocations.size(); ++j)
        std::memcpy(allocations[j]->entry.data(), &entries_[j * 40], 40);
    if (resultResource)
        *resultResource = get32(escape.result, 12);
    return status;
}

uint32_t AllocationDeviceTest::destroy(std::vector<uint32_t> handles, uint32_t resource)
{
    EscapeCall escape(7);
    put32(escape.command, 8, second_);
    put32(escape.command, 12, resource);
    put64(escape.command, 16, reinterpret_cast<uintptr_t>(handles.data()));
    put32(escape.command, 24, static_cast<uint32_t>(handles.size()));
    return send(escape);
}

uint32_t AllocationDeviceTest::lock(uint32_t handle, uint32_t flags, uint32_t *locked,
                                    void **address)
{
    EscapeCall escape(8);
    put32(escape.command, 8, second_);
    put32(escape.command, 12, handle);
    put32(escape.command, 48, flags);
    // Both outputs are filled whatever the status is, so a caller has to check the status before
    // using them.
    const uint32_t status = send(escape);
    if (locked)
        *locked = get32(escape.result, 12);
    if (address)
        *address = reinterpret_cast<void *>(get64(escape.result, 40));
    return status;
}

uint32_t AllocationDeviceTest::unlock(std::vector<uint32_t> handles)
{
    EscapeCall escape(9);
    put32(escape.command, 8, second_);
    put32(escape.command, 12, static_cast<uint32_t>(handles.size()));
    put64(escape.command, 24, reinterpret_cast<uintptr_t>(handles.data()));
    return send(escape);
}

kqg_emu_patch_entry patchEntry(uint32_t entry, uint32_t offset, uint32_t location)
{
    kqg_emu_patch_entry patch{};
    patch.allocation_index = entry;
    patch.offset = offset;
    patch.location = location;
    return patch;
}

void SubmissionTest::useContext(uint32_t engine)
{
    EscapeCall created = createContext(engine);
    context_ = get32(created.result, 16);
    // These three pointers are addresses reported by the kernel, and fill writes through them
    // directly. They are null until useContext has run.
    buffer_ = reinterpret_cast<uint32_t *>(get64(created.result, 24));
    allocations_ = reinterpret_cast<uint32_t *>(get64(created.result, 40));
    patches_ = reinterpret_cast<kqg_emu_patch_entry *>(get64(created.result, 56));
}

void SubmissionTest::fill(const std::vector<uint32_t> &commands,
                          const std::vector<uint32_t> &handles,
                          const std::vector<kqg_emu_patch_entry> &patches)
{
    // The count covers the header and commands but not the end word. Three commands give 7 dwords:
    // buffer_[3] becomes 0x70, the end word goes to index 7 and bytes_ is 28. Nothing here checks
    // the sizes of the buffer or the lists.
    const uint32_t dwords = kHeaderDwords + static_cast<uint32_t>(commands.size());
    buffer_[0] = 0xffffffff;
    buffer_[1] = 0;
    buffer_[2] = 0x10032009;
    buffer_[3] = dwords << 4;
    std::copy(commands.begin(), commands.end(), buffer_ + kHeaderDwords);
    buffer_[dwords] = 0x3242514b;  // "KQB2"
    allocations_[0] = allocations_[1] = 0;
    for (size_t l = 0; l < handles.size(); ++l) {
        // Each list entry is two words and entry 0 stays unused, so handles[0] lands in words 2
        // and 3. A patch refers to it as entry 1.
        allocations_[2 * (l + 1)] = handles[l];
        allocations_[2 * (l + 1) + 1] = 0;
    }
    std::copy(patches.begin(), patches.end(), patches_);
    bytes_ = dwords * 4;
    allocationCount_ = static_cast<uint32_t>(handles.size()) + 1;
    patchCount_ = static_cast<uint32_t>(patches.size());
}

EscapeCall SubmissionTest::render(uint32_t flags) const
{
    // Carries only the context, sizes and counts, since the contents already lie in the context's
    // own memory. A test can alter the returned escape before sending it.
    EscapeCall escape(10);
    put32(escape.command, 8, second_);
    put32(escape.command, 12, context_);
    put32(escape.command, 16, bytes_);
    put32(escape.command, 24, allocationCount_);
    put32(escape.command, 28, patchCount_);
    put32(escape.command, 32, flags);
    return escape;
}

uint32_t SubmissionTest::submit(const std::vector<uint32_t> &commands,
                                const std::vector<uint32_t> &handles,
                                const std::vector<kqg_emu_patch_entry> &patches, uint32_t flags)
{
    fill(commands, handles, patches);
    EscapeCall escape = render(flags);
    return send(escape);
}

}  // namespace emu_test
