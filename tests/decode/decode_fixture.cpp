/*
 * Drives a decode device for the tests through the driver's own entry points, filling the argument
 * records from a few plain values. Decoders handed back by a creation are kept in decoders_, which
 * destroyDecoder and TearDown share so that a device is destroyed once. A feed picture takes two
 * calls in order: prepareFeedPicture sets the target and references and puts the bitstream in the
 * ring, then executeFeedPicture sends the parameter buffers. The free functions build buffer
 * entries and look into the emulated kernel's memory and recorded commands.
 */
#include "decode_fixture.h"

#include <algorithm>

namespace decodetest {

void DecodeDeviceTest::TearDown()
{
    // Calls the device directly, because destroyDecoder erases from decoders_ and would invalidate
    // this loop.
    for (DUZ2DecodeDevice9_exc *decoder : decoders_)
        EXPECT_EQ(device()->DestroyDecodeDevice(decoder), 0);
    decoders_.clear();
    // The base goes last: the destructions above still need device().
    VideoSurfaceTest::TearDown();
}

// Hands the status back unchecked, so tests can provoke a failing creation and look at both the
// status and the handle.
long DecodeDeviceTest::createDecoder(const KQG_GUID &mode, DUZ2DecodeDevice9_exc **ppDecoder,
                                     uint32_t width, uint32_t height, uint32_t bitstreamRaw)
{
    DXVADDI_CONFIGPICTUREDECODE config{};
    config.ConfigBitstreamRaw = bitstreamRaw;
    D3DDDIARG_CREATEDECODEDEVICE create{};
    create.pGuid = &mode;
    create.VideoDesc.SampleWidth = width;
    create.VideoDesc.SampleHeight = height;
    create.pConfig = &config;
    // Were the 1 still there after a failure, it would be recorded below as a decoder and
    // destroyed in TearDown.
    create.hDecode = reinterpret_cast<void *>(0x1);  // the slot clears it first
    const long status = device()->CreateDecodeDevice(&create);
    *ppDecoder = static_cast<DUZ2DecodeDevice9_exc *>(create.hDecode);
    if (*ppDecoder)
        decoders_.push_back(*ppDecoder);
    return status;
}

// A failed creation is reported but does not stop the test, so callers must check the result for
// null.
DUZ2DecodeDevice9_exc *DecodeDeviceTest::decoder(const KQG_GUID &mode, uint32_t width,
                                                 uint32_t height)
{
    DUZ2DecodeDevice9_exc *made = nullptr;
    EXPECT_EQ(createDecoder(mode, &made, width, height), 0);
    return made;
}

void DecodeDeviceTest::destroyDecoder(DUZ2DecodeDevice9_exc *decoder)
{
    // Forgotten before it is destroyed, or TearDown would destroy it a second time.
    decoders_.erase(std::remove(decoders_.begin(), decoders_.end(), decoder), decoders_.end());
    EXPECT_EQ(device()->DestroyDecodeDevice(decoder), 0);
}

long DecodeDeviceTest::setTarget(DUZ2DecodeDevice9_exc *decoder, D3D9DRV_RESOURCE *target,
                                 uint32_t index)
{
    D3DDDIARG_SETDECODERENDERTARGET args{decoder, target, index};
    return device()->SetDecodeRenderTarget(&args);
}

long DecodeDeviceTest::useTargetForReferences(DUZ2DecodeDevice9_exc *decoder, D3D9DRV_RESOURCE *target)
{
    // The argument record carries no count, so the array has the full table length and each entry
    // is filled.
    _DXVA_PicParams_Surface surfaces[DUZ2_REF_SURFACES_DECODE];
    for (auto &surface : surfaces)
        surface = {target, 0};
    _SETSURFACES set{decoder, surfaces};
    return device()->SetCodecSurfaces(&set);
}

long DecodeDeviceTest::execute(DUZ2DecodeDevice9_exc *decoder,
                               const std::vector<DXVADDI_DECODEBUFFERDESC> &buffers)
{
    D3DDDIARG_DECODEEXECUTE args{decoder, static_cast<uint32_t>(buffers.size()), buffers.data()};
    return device()->DecodeExecute(&args);
}

long DecodeDeviceTest::executeWithoutSlices(DUZ2DecodeDevice9_exc *decoder, void *params, uint32_t paramBytes,
                                            std::vector<uint8_t> &bits,
                                            std::vector<kqgtest::RecordedSubmission> *sent)
{
    // Taken before the execute, so that *sent holds just the submissions from this point on, also
    // when the execute is refused.
    const size_t before = kqg_emu_submission_count();
    const long status = execute(decoder, {hostBuffer(D3DDDIFMT_PICTUREPARAMSDATA, params, paramBytes),
                                          hostBuffer(D3DDDIFMT_BITSTREAMDATA, bits.data(),
                                                     static_cast<uint32_t>(bits.size()))});
    *sent = kqgtest::submissionsSince(before);
    return status;
}

long DecodeDeviceTest::prepareFeedPicture(DUZ2DecodeDevice9_exc *decoder, D3D9DRV_RESOURCE *target,
                                          const kqgtest::H264FeedPicture &picture)
{
    // The target comes first: surfaces set before a target are refused, and the ring that receives
    // the bitstream is made with the target. The first failing step ends the preparation with its
    // status.
    long status = setTarget(decoder, target, picture.surface);
    if (status != 0)
        return status;
    _DXVA_PicParams_Surface surfaces[DUZ2_REF_SURFACES_DECODE];
    for (auto &surface : surfaces)
        surface = {target, 0};
    _SETSURFACES set{decoder, surfaces};
    status = device()->SetCodecSurfaces(&set);
    if (status != 0)
        return status;
    return kqgtest::writeBitstream(device(), decoder, static_cast<uint16_t>(picture.surface), picture);
}

long DecodeDeviceTest::executeFeedPicture(DUZ2DecodeDevice9_exc *decoder, const kqgtest::H264FeedPicture &picture)
{
    // The bitstream is in the ring already, as the VA-API library leaves it: a video
    // buffer entry that names no resource.
    DXVADDI_DECODEBUFFERDESC bitstream{};
    bitstream.CompressedBufferType = D3DDDIFMT_BITSTREAMDATA;
    bitstream.DataSize = static_cast<uint32_t>(picture.bitstream.size());
    // The entries hold bare, non-const pointers, so these local copies keep the picture untouched
    // and must live until the execute returns.
    auto params = picture.params;
    auto lists = picture.lists;
    auto records = picture.sliceRecords;
    return execute(decoder, {hostBuffer(D3DDDIFMT_PICTUREPARAMSDATA, &params, sizeof params),
                             hostBuffer(D3DDDIFMT_INVERSEQUANTIZATIONDATA, &lists, sizeof lists),
                             hostBuffer(D3DDDIFMT_SLICECONTROLDATA, records.data(),
                                        static_cast<uint32_t>(records.size() * sizeof(DXVA_Slice_H264_Short))),
                             bitstream});
}

uint8_t *kernelMemory(const MM_ALLOCATION_EXC &allocation)
{
    // Zeroed first, so a lookup that fills in nothing yields null besides the reported failure.
    kqg_emu_allocation kernel{};
    EXPECT_EQ(kqg_emu_get_allocation(devtest::kernelHandle(allocation), &kernel), 0);
    return static_cast<uint8_t *>(kernel.memory);
}

// Finds the first memory write whose patch at 1 matches both handle and offset, or null. The
// result points into the caller's vector, so a temporary must not be passed.
const kqgtest::VideoCommand *bufferPatch(const std::vector<kqgtest::VideoCommand> &commands, uint32_t bufferHandle,
                                         uint32_t offset)
{
    for (const kqgtest::VideoCommand &c : commands) {
        const kqgtest::StreamPatch *target =
            c.kind == kqgtest::VideoCommandKind::MemoryWrite ? c.patchAt(1) : nullptr;
        if (target && target->handle == bufferHandle && target->offset == offset)
            return &c;
    }
    return nullptr;
}

// Only the pointer is stored, so the data must outlive the execute that uses the entry.
DXVADDI_DECODEBUFFERDESC hostBuffer(uint32_t type, void *data, uint32_t size)
{
    DXVADDI_DECODEBUFFERDESC entry{};
    entry.hBuffer = data;
    entry.CompressedBufferType = type;
    entry.BufferIndex = 1;
    entry.DataSize = size;
    return entry;
}

// Leaves hBuffer null and BufferIndex 0, unlike hostBuffer: the bytes are expected in the
// decoder's ring already, and only their count is given.
DXVADDI_DECODEBUFFERDESC ringBitstream(uint32_t size)
{
    DXVADDI_DECODEBUFFERDESC entry{};
    entry.CompressedBufferType = D3DDDIFMT_BITSTREAMDATA;
    entry.DataSize = size;
    return entry;
}

}  // namespace decodetest
