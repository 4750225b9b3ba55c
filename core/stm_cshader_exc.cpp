/*
 * Keeps two images of the 3D engine's state in one allocation and moves the engine between them
 * with store and load commands. stmInitCsContextState_exc must run first: it creates the
 * allocation, has the engine store its running state into the compute half, waits for idle and
 * then edits that half through a CPU mapping. From then on stmCsSwitchToContext_exc swaps the
 * halves and tracks the loaded one in currentContext. The allocation handle doubles as the sign
 * that switching is possible, so on devices that never get one every switch returns 0 at once.
 */
#include "core/stm_cshader_exc.h"

#include <cstring>

#include "core/Server_exc.h"
#include "platform/cm_icd_common.h"

namespace {

constexpr int kNoSpace = static_cast<int>(CM_STATUS_NO_SPACE);

constexpr uint32_t kStoreContext = 0xe14011e0;
constexpr uint32_t kLoadContext = 0xe14011e1;
// Byte offset of the compute half, which is half of the 0x4000-byte allocation. The stores, the
// loads and the CPU edit all use it, so it must follow any change of STM_CONTEXT_STATE_SIZE.
constexpr uint32_t kComputeHalf = 0x2000;
constexpr uint32_t kSwitchDwords = 72;
// Covers the three words of the register write and the two words of the store command, five in
// all.
constexpr uint32_t kInitDwords = 8;
// Masked register write of the initialisation: header, value, mask.
constexpr uint32_t kInitRegister[] = {0x31000014, 1, 1};

// The devices with a compute context: a video device created with this second creation
// word, or any server of a later version.
constexpr uint32_t kComputeCreationWord = 0x40002;
constexpr uint32_t kLastVersionWithout = 11;

bool hasContextState(const DUZ2Server_exc *pServer)
{
    return pServer->contextState.hAllocation != 0;
}

bool computeKind(const DUZ2Server_exc *pServer)
{
    return pServer->deviceKind == DUZ2_DEVICE_KIND_VIDEO && pServer->reserved == kComputeCreationWord;
}

void putContextAddress(DUZ2Server_exc *pServer, DUZ2CommandSpace &space, uint32_t command,
                       uint32_t offset)
{
    // The address word is written as 0 first and its location is taken before put() moves the
    // cursor on, because DUZ2AddAddress needs the place of the word itself.
    space.put(command);
    uint32_t *location = *space.cursor();
    space.put(0);
    DUZ2AddAddress(pServer, &pServer->contextState, MM_DRIVERID_CONTEXT_STATE, true, offset, location);
}

// Fields of the saved register image.
void setBits8(uint8_t *image, uint32_t offset, uint32_t shift, uint32_t width, uint32_t value)
{
    const uint32_t mask = ((1u << width) - 1) << shift;
    image[offset] = static_cast<uint8_t>((image[offset] & ~mask) | ((value << shift) & mask));
}

template <typename T>
void setBits(uint8_t *image, uint32_t offset, uint32_t shift, uint32_t width, uint32_t value)
{
    T word;
    std::memcpy(&word, image + offset, sizeof(word));
    // The 64-bit one keeps the shift defined for a width of 32, which set32 uses; a 32-bit one
    // could not be shifted that far.
    const T mask = static_cast<T>(((uint64_t{1} << width) - 1) << shift);
    word = static_cast<T>((word & ~mask) | ((static_cast<T>(value) << shift) & mask));
    std::memcpy(image + offset, &word, sizeof(word));
}

void set32(uint8_t *image, uint32_t offset, uint32_t value)
{
    setBits<uint32_t>(image, offset, 0, 32, value);
}

// Prepares the compute half of the stored context: slices, counters and formats.
void editComputeImage(const DUZ2Server_exc *pServer, uint8_t *image)
{
    const uint32_t slices = pServer->pHWCaps->words[HWCAPS_SLICE_COUNT];
    // Limits the option to slices the chip has: 4 slices give the limit 0xf. From 32 slices on the
    // full mask is used, since a shift by 32 is undefined.
    const uint32_t m = pServer->options.KQGDW_SliceEnableMask &
                       (slices >= 32 ? 0xffffffffu : (1u << slices) - 1);
    const uint32_t i = pServer->options.KQGDW_ILACounterMode;
    // The render-target mode of format 0 fills the image's format fields.
    const uint32_t f = SurfFmtModeTable[0] & 7;
    setBits8(image, 0x000, 1, 3, (i >> 4) & 7);
    setBits8(image, 0x17c, 0, 3, ~m & 7);
    for (uint32_t offset = 0x1c0; offset <= 0x1dc; offset += 4)
        image[offset] = 0x1c;
    set32(image, 0x294, 3);
    set32(image, 0x298, 0);
    set32(image, 0x29c, 0);
    set32(image, 0x2a0, 0xfffffffc);
    // Spreads slice bits 0-3 over the even bits of the byte: m = 0xb (slices 0, 1 and 3) gives 1 +
    // 4 + 0x40 = 0x45. Slices 4 and 5 follow in the same way in the next byte.
    image[0x320] = static_cast<uint8_t>((m & 1) | (m >> 1 & 1) << 2 | (m >> 2 & 1) << 4 | (m >> 3 & 1) << 6);
    setBits8(image, 0x321, 0, 4, (m >> 4 & 1) | (m >> 5 & 1) << 2);
    setBits<uint16_t>(image, 0x322, 5, 11, 1u | 1u << 5);
    for (uint32_t offset = 0x324; offset <= 0x327; ++offset)
        image[offset] = 3;
    const uint32_t low24[] = {0xff0000, 3, 0xc, 0xfffc};
    for (uint32_t k = 0; k < 4; ++k)
        setBits<uint32_t>(image, 0x328 + 4 * k, 0, 24, low24[k]);
    setBits8(image, 0x6e0, 0, 1, 1);
    setBits8(image, 0x6e0, 5, 3, i & 7);
    setBits8(image, 0x6e1, 1, 1, 1);
    for (uint32_t field = 0; field < 8; ++field)
        setBits<uint32_t>(image, 0x770, 4 + 3 * field, 3, f);
    if (!computeKind(pServer))
        return;
    setBits<uint16_t>(image, 0x6e2, 4, 7, 0x40);
    setBits8(image, 0x6e9, 0, 4, 0xb);
    setBits<uint16_t>(image, 0x77c, 0, 10, 0);
    setBits<uint16_t>(image, 0x784, 0, 10, 0);
    setBits8(image, 0x783, 3, 4, 0xf);
}

// Stores the running context (graphics) into the compute half, to start the compute
// image from.
int storeInitialImage(DUZ2Server_exc *pServer)
{
    DUZ2CommandSpace space(pServer, nullptr, kInitDwords, 1, 1);
    if (!space.granted())
        return kNoSpace;
    for (uint32_t word : kInitRegister)
        space.put(word);
    putContextAddress(pServer, space, kStoreContext, kComputeHalf);
    space.release();
    return 0;
}

}  // namespace

int stmCsSwitchToContext_exc(DUZ2Server_exc *pServer, uint32_t **ppCursor, uint32_t requested)
{
    if (!hasContextState(pServer))
        return 0;
    const uint32_t context = requested == STM_CONTEXT_COMPUTE ? STM_CONTEXT_COMPUTE : STM_CONTEXT_GRAPHICS;
    // The request is recorded even when no space is granted below, while currentContext changes
    // only after the commands are written, so a failed switch is tried again by the next call.
    pServer->requestedContext = context;
    if (context == pServer->currentContext)
        return 0;
    const bool compute = context == STM_CONTEXT_COMPUTE;
    DUZ2CommandSpace space(pServer, ppCursor, kSwitchDwords, 1, 2);
    if (!space.granted())
        return kNoSpace;
    // The flush comes ahead of the store, and the store ahead of the load, since the load replaces
    // the state that the store has to save.
    hwmFlushPipe_exc(pServer, space.cursor());
    putContextAddress(pServer, space, kStoreContext, compute ? 0 : kComputeHalf);
    putContextAddress(pServer, space, kLoadContext, compute ? kComputeHalf : 0);
    space.release();
    pServer->currentContext = context;
    return 0;
}

int stmInitCsContextState_exc(DUZ2Server_exc *pServer)
{
    pServer->requestedContext = STM_CONTEXT_GRAPHICS;
    pServer->currentContext = STM_CONTEXT_GRAPHICS;
    if (!computeKind(pServer) && pServer->version <= kLastVersionWithout)
        return 0;
    MMARG_ALLOC_EXC request{STM_CONTEXT_STATE_SIZE, 0, 0, MM_DRIVERID_CONTEXT_STATE, nullptr,
                            &pServer->contextState};
    int status = mmAlloc_exc(pServer, &request);
    if (status < 0)
        return status;
    status = storeInitialImage(pServer);
    if (status < 0)
        return status;
    // The store runs on the engine, so the CPU has to wait for it; edits made earlier would be
    // overwritten when the store lands.
    hwmWaitChipIdle_exc(pServer, 0);
    void *cpu = nullptr;
    status = mmiLockAllocation_exc(pServer, &pServer->contextState, 0, &cpu);
    if (!cpu)
        return status < 0 ? status : kNoSpace;
    editComputeImage(pServer, static_cast<uint8_t *>(cpu) + kComputeHalf);
    return mmiUnlockAllocation_exc(pServer, &pServer->contextState);
}
