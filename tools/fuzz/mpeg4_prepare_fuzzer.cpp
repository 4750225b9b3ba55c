// libFuzzer target: any bytes, taken as one MPEG-4 Part 2 picture (six bytes of picture
// information, then the bitstream), go through the decoder's PrepareBuffers, and what it
// hands on goes to the recording chip device, which copies every host buffer at its stated
// size. Findings are the sanitizers' and libFuzzer's.
//
// Input: byte 0: bits 0-1 the VOP kind (I, P, B), bit 2 Advanced Simple, bit 3 interlaced,
// bit 4 quant_type, bit 5 quarter_sample, bit 6 resync_marker_disable, bit 7 the bitstream
// in two buffers (split at byte 5's share of it); byte 1: forward f-code (bits 0-2) and
// backward f-code (bits 4-6); byte 2: the decoder size (one of four); bytes 3-4: the time
// increment resolution; bytes 6-21: trd[0], trd[1], trb[0], trb[1], 32-bit little-endian.
// The bitstream may be as long as the work buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "support/chip_device_double.h"
#include "vdpau/VdpDecoderImpMPEG4.h"
#include "vdpau/VdpVideoSurfaceImp.h"

namespace {

constexpr size_t kInformationBytes = 22;

struct Harness {
    Harness()
    {
        decoder.m_pBitstream = static_cast<uint8_t *>(std::malloc(VDP_BITSTREAM_BUFFER_SIZE));
        D3DDDIARG_CREATEDECODEDEVICE create{};
        chip.CreateDecodeDevice(&create);
        decoder.m_hDecode = create.hDecode;
    }

    kqgtest::ChipDeviceDouble chip;
    VdpDecoderImpMPEG4 decoder{};
    VdpVideoSurfaceImp target{};
};

VdpPictureInfoMPEG4Part2 pictureInformation(const uint8_t *p)
{
    VdpPictureInfoMPEG4Part2 info{};
    const uint32_t kind = p[0] & 3;
    info.forward_reference = kind >= 1 ? 1 : VDP_INVALID_HANDLE;
    info.backward_reference = kind >= 2 ? 2 : VDP_INVALID_HANDLE;
    info.vop_coding_type = static_cast<uint8_t>(kind);
    info.interlaced = p[0] >> 3 & 1;
    info.quant_type = p[0] >> 4 & 1;
    info.quarter_sample = p[0] >> 5 & 1;
    info.resync_marker_disable = p[0] >> 6 & 1;
    info.vop_fcode_forward = p[1] & 7;
    info.vop_fcode_backward = p[1] >> 4 & 7;
    info.vop_time_increment_resolution = static_cast<uint16_t>(p[3] << 8 | p[4]);
    std::memcpy(info.trd, p + 6, sizeof info.trd);
    std::memcpy(info.trb, p + 14, sizeof info.trb);
    return info;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t size)
{
    static Harness h;
    if (size < kInformationBytes)
        return 0;
    static const uint32_t sizes[4][2] = {{176, 144}, {352, 288}, {720, 576}, {8192, 64}};
    h.decoder.m_width = sizes[pData[2] & 3][0];
    h.decoder.m_height = sizes[pData[2] & 3][1];
    h.decoder.m_profile = pData[0] & 4 ? VDP_DECODER_PROFILE_MPEG4_PART2_ASP : VDP_DECODER_PROFILE_MPEG4_PART2_SP;
    const VdpPictureInfoMPEG4Part2 info = pictureInformation(pData);

    const uint8_t *bitstream = pData + kInformationBytes;
    const auto bytes = static_cast<uint32_t>(size - kInformationBytes);
    const uint32_t split = pData[0] & 0x80 ? bytes * pData[5] / 256 : bytes;
    const VdpBitstreamBuffer buffers[2] = {{VDP_BITSTREAM_BUFFER_VERSION, bitstream, split},
                                           {VDP_BITSTREAM_BUFFER_VERSION, bitstream + split, bytes - split}};
    if (h.decoder.PrepareBuffers(&h.target, &info, pData[0] & 0x80 ? 2 : 1, buffers) != VDP_STATUS_OK)
        return 0;
    const D3DDDIARG_DECODEEXECUTE execute{h.decoder.m_hDecode, h.decoder.m_numBuffers, h.decoder.m_bufferDesc};
    h.chip.DecodeExecute(&execute);
    h.chip.executes.clear();
    h.chip.calls.clear();
    return 0;
}
