/*
 * Submits pictures through the driver's function table and reads back what the recording chip
 * device received for them. SetUp creates the shared surfaces, open builds a context on them, make
 * turns records or bytes into buffers, and decode sends those buffers as one picture. The entry
 * and host readers look only at the newest execution in chip_.executes, so call them after the
 * decode being checked and before another one.
 */
#include "translate_fixture.h"

namespace vatest {

void VaTranslateTest::SetUp()
{
    VaDoubleTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // tested here before the driver is used.
    if (IsSkipped() || HasFatalFailure())
        return;
    ASSERT_EQ(createSurfaces(64, 32, surfaces_, kSurfaces), VA_STATUS_SUCCESS);
}

VAContextID VaTranslateTest::open(int profile, int width, int height, VAEntrypoint entrypoint)
{
    return createContext(profile, entrypoint,
                         std::vector<VASurfaceID>(surfaces_, surfaces_ + kSurfaces), width, height);
}

VABufferID VaTranslateTest::make(VAContextID context, int type, unsigned size, unsigned n,
                                 const void *data)
{
    VABufferID buffer = VA_INVALID_ID;
    EXPECT_EQ(vtable_.vaCreateBuffer(&ctx_, context, static_cast<VABufferType>(type), size, n,
                                     const_cast<void *>(data), &buffer),
              VA_STATUS_SUCCESS);
    return buffer;
}

VAStatus VaTranslateTest::decode(VAContextID context, const std::vector<VABufferID> &buffers,
                                 VASurfaceID target)
{
    const VASurfaceID picture = target == VA_INVALID_SURFACE ? surfaces_[0] : target;
    VAStatus status = vtable_.vaBeginPicture(&ctx_, context, picture);
    // The first failing step ends the submission and its status is returned; after a failed begin
    // or render, vaEndPicture is not called.
    if (status != VA_STATUS_SUCCESS)
        return status;
    std::vector<VABufferID> list = buffers;
    status = vtable_.vaRenderPicture(&ctx_, context, list.data(), static_cast<int>(list.size()));
    if (status != VA_STATUS_SUCCESS)
        return status;
    return vtable_.vaEndPicture(&ctx_, context);
}

const DXVADDI_DECODEBUFFERDESC *VaTranslateTest::entry(uint32_t type) const
{
    if (chip_.executes.empty())
        return nullptr;
    for (const DXVADDI_DECODEBUFFERDESC &e : chip_.executes.back().entries)
        if (e.CompressedBufferType == type)
            return &e;
    return nullptr;
}

std::vector<uint8_t> VaTranslateTest::host(uint32_t type) const
{
    if (chip_.executes.empty())
        return {};
    const auto &run = chip_.executes.back();
    // entries and data run in parallel: the bytes of entries[i] are data[i], and the first entry
    // of the type wins.
    for (size_t i = 0; i < run.entries.size(); ++i)
        if (run.entries[i].CompressedBufferType == type)
            return run.data[i];
    return {};
}

std::vector<uint8_t> VaTranslateTest::bitstream(VAContextID context, size_t n)
{
    std::vector<uint8_t> *buffer = chip_.bitstreamOf(contextRecord(context)->hDecode);
    // The size is checked first because the copy below would run past the end of a shorter buffer.
    if (!buffer || buffer->size() < n) {
        ADD_FAILURE() << "no bitstream of " << n << " bytes";
        return {};
    }
    return {buffer->begin(), buffer->begin() + static_cast<std::ptrdiff_t>(n)};
}

}  // namespace vatest
