// Helpers shared by the emulator's own tests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "emulator/kqg_emu.h"
#include "support/emulator_fixture.h"
#include "support/record_fields.h"

namespace emu_test {

// The kernel's answers to escapes.
constexpr uint32_t kSuccess = 0;
constexpr uint32_t kInvalidHandle = 0xC0000008;
constexpr uint32_t kInvalidParameter = 0xC000000D;

using kqgtest::get32;
using kqgtest::get64;
using kqgtest::lastEscape;
using kqgtest::lastRequest;
using kqgtest::nodeOps;
using kqgtest::put32;
using kqgtest::put64;

inline std::string nodePath(int minor) { return "/dev/kqg/card" + std::to_string(minor); }

// Makes "/dev/kqg" and the node of `minor` as the driver would and opens it.
int openCard(int minor);

// The escape request with its call record. An untouched call record is completed at
// sending with the two records' sizes and addresses.
struct EscapeCall {
    unsigned char call[32]{};
    unsigned char command[96]{};
    unsigned char result[96]{};

    explicit EscapeCall(uint32_t code);
    void setCall(uint32_t commandSize, uint32_t resultSize, const void *commandAt,
                 const void *resultAt);
    int send(int fd);  // the ioctl's result
};

// A generic escape (code 20) with a payload of `length` bytes.
EscapeCall genericEscape(const std::vector<uint32_t> &payloadWords, uint32_t length);

// Escape 14 that opens `resource` for the device of second handle `device`: the kernel
// writes the handle of the resource's first allocation into word 0 of the open block and
// that allocation's 160 bytes of data into `data`.
struct OpenResource {
    OpenResource(uint32_t device, uint32_t resource);
    OpenResource(const OpenResource &) = delete;
    OpenResource &operator=(const OpenResource &) = delete;
    uint32_t handle() const { return get32(block, 0); }

    unsigned char data[160]{};
    unsigned char block[24]{};
    EscapeCall escape{14};
};

// Card 0's node, open for the test and closed after it.
class CardTest : public EmulatorTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // The kernel's status of the escape; the request itself must succeed.
    uint32_t send(EscapeCall &escape) const;

    int fd_ = -1;
};

// A kernel device (escape 0) on card 0.
class KernelDeviceTest : public CardTest {
protected:
    void SetUp() override;

    // An escape that names the device by both handles, at +8 and +12.
    EscapeCall withHandles(uint32_t code) const;
    // Escape 3 for a context of `engine`, which must succeed; its result holds the
    // context's handle at +16 and the addresses of its buffer (+24), allocation list
    // (+40) and patch list (+56).
    EscapeCall createContext(uint32_t engine = 0);

    uint32_t first_ = 0, second_ = 0;
};

// An allocation descriptor and the entry of escape 6 that names it, its copies filled
// as the driver fills them.
struct Allocation {
    explicit Allocation(uint32_t size, uint32_t word112 = 0, unsigned char byte55 = 0);
    uint32_t handle() const { return get32(entry.data(), 0); }

    std::array<unsigned char, 160> descriptor{};
    std::array<unsigned char, 40> entry{};
};

// A kernel device on card 0 and the escapes of its allocations; each returns the
// kernel's status.
class AllocationDeviceTest : public KernelDeviceTest {
protected:
    // Escape 6 for `allocations`, whose entries lie one behind the other in `entries_`.
    uint32_t create(std::vector<Allocation *> allocations, uint32_t resource = 0,
                    bool createResource = false, uint32_t *resultResource = nullptr);
    uint32_t destroy(std::vector<uint32_t> handles, uint32_t resource = 0);
    uint32_t lock(uint32_t handle, uint32_t flags = 0, uint32_t *locked = nullptr,
                  void **address = nullptr);
    uint32_t unlock(std::vector<uint32_t> handles);

    std::vector<unsigned char> entries_;
    unsigned char privateData_[8] = {0xfe, 0xca, 0xbe, 0xba};
    uint32_t privateDataSize_ = sizeof privateData_;
};

// A patch entry as the command manager writes it: allocation-list entry, byte offset
// into the allocation, and the byte offset of the patched word in the buffer.
kqg_emu_patch_entry patchEntry(uint32_t entry, uint32_t offset, uint32_t location);

// A context of the device whose buffer the test fills and submits (escape 10).
class SubmissionTest : public AllocationDeviceTest {
protected:
    static constexpr uint32_t kHeaderDwords = 4;

    void useContext(uint32_t engine);
    // Writes the header, the commands behind it and the end word, the allocation list
    // (the unused entry 0, then `handles`) and the patches.
    void fill(const std::vector<uint32_t> &commands, const std::vector<uint32_t> &handles,
              const std::vector<kqg_emu_patch_entry> &patches);
    // Escape 10 for what fill wrote; `flags` is the flags word.
    EscapeCall render(uint32_t flags = 0) const;
    // Fills and submits; the kernel's status.
    uint32_t submit(const std::vector<uint32_t> &commands, const std::vector<uint32_t> &handles,
                    const std::vector<kqg_emu_patch_entry> &patches, uint32_t flags = 0);

    uint32_t context_ = 0;
    uint32_t *buffer_ = nullptr, *allocations_ = nullptr;
    kqg_emu_patch_entry *patches_ = nullptr;
    uint32_t bytes_ = 0, allocationCount_ = 0, patchCount_ = 0;
};

}  // namespace emu_test
