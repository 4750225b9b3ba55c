// Decode devices of a created chip device over the emulated kernel, made through the
// chip device's slots as the front ends make them and destroyed with the test, before
// the surfaces they decode into. The emulated kernel reports the hyper-decode setting
// with the CnM flag clear unless a test says otherwise (kqg_emu_set_hyper_decode), so
// decoders use the VCP engine by default.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "decode/DUZ2DecodeDevice9_exc.h"
#include "device/dxva_guids.h"
#include "support/h264_feeder.h"
#include "support/video_stream.h"
#include "support/device/video_surface_fixture.h"

namespace decodetest {

// The failure statuses the decode device answers.
constexpr long kOutOfMemory = static_cast<int32_t>(0x80000002u);
constexpr long kInvalid = static_cast<int32_t>(0x80000003u);

using devtest::kDecodeRenderTarget;
using devtest::kNV12;
using devtest::kVideo;

class DecodeDeviceTest : public devtest::VideoSurfaceTest {
protected:
    void TearDown() override;

    // CreateDecodeDevice (slot 13) for the mode: its status, the device in *ppDecoder.
    long createDecoder(const KQG_GUID &mode, DUZ2DecodeDevice9_exc **ppDecoder, uint32_t width = 64,
                       uint32_t height = 32, uint32_t bitstreamRaw = 0);
    // A device of the mode that must be made; null after a failure.
    DUZ2DecodeDevice9_exc *decoder(const KQG_GUID &mode, uint32_t width = 64, uint32_t height = 32);
    // DestroyDecodeDevice (slot 14) before the test ends.
    void destroyDecoder(DUZ2DecodeDevice9_exc *decoder);

    // A tiled NV12 decode target of `pictures` pictures.
    D3D9DRV_RESOURCE *target(uint32_t width = 64, uint32_t height = 32, uint32_t pictures = 4)
    {
        return create(kNV12, kVideo | kDecodeRenderTarget, width, height, pictures, true);
    }
    long setTarget(DUZ2DecodeDevice9_exc *decoder, D3D9DRV_RESOURCE *target, uint32_t index);
    // The target as every reference surface of the decoder (SetCodecSurfaces).
    long useTargetForReferences(DUZ2DecodeDevice9_exc *decoder, D3D9DRV_RESOURCE *target);
    long execute(DUZ2DecodeDevice9_exc *decoder, const std::vector<DXVADDI_DECODEBUFFERDESC> &buffers);
    // An execute of picture parameters and a bitstream alone, which an execute with slice
    // control went before (whose records the caller has given back): its status, its
    // submissions in *sent.
    long executeWithoutSlices(DUZ2DecodeDevice9_exc *decoder, void *params, uint32_t paramBytes,
                              std::vector<uint8_t> &bits, std::vector<kqgtest::RecordedSubmission> *sent);
    // A feeder's picture as the VA-API library hands it over: its surface the target,
    // every reference surface the target, the bitstream written into the ring (0 or the
    // status of the writing).
    long prepareFeedPicture(DUZ2DecodeDevice9_exc *decoder, D3D9DRV_RESOURCE *target,
                            const kqgtest::H264FeedPicture &picture);
    // The picture's execute: parameters, matrices, slice records and the ring's bitstream.
    long executeFeedPicture(DUZ2DecodeDevice9_exc *decoder, const kqgtest::H264FeedPicture &picture);
    // Each stream in turn, decoded by `decodeOne` on a decoder of its own (made in
    // `decoder`, destroyed after the stream), until a fatal failure.
    template <typename Streams, typename DecodeOne>
    void decodeEachStream(const Streams &streams, DUZ2DecodeDevice9_exc *&decoder, DecodeOne decodeOne)
    {
        for (const auto &stream : streams) {
            SCOPED_TRACE(stream.name);
            decodeOne(stream);
            if (HasFatalFailure())
                return;
            destroyDecoder(decoder);
        }
    }

private:
    std::vector<DUZ2DecodeDevice9_exc *> decoders_;
};

// The kernel's memory behind an allocation record.
uint8_t *kernelMemory(const MM_ALLOCATION_EXC &allocation);

// The memory write of a relocation into the buffer of that kernel handle at `offset`, or
// null.
const kqgtest::VideoCommand *bufferPatch(const std::vector<kqgtest::VideoCommand> &commands, uint32_t bufferHandle,
                                         uint32_t offset);

// A compressed buffer in host memory.
DXVADDI_DECODEBUFFERDESC hostBuffer(uint32_t type, void *data, uint32_t size);
// A bitstream of `size` bytes the front end already wrote into the ring entry: a video
// buffer entry that names no resource.
DXVADDI_DECODEBUFFERDESC ringBitstream(uint32_t size);

}  // namespace decodetest
