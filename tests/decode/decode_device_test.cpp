// The decode device over the emulated kernel: its modes, creation and destruction, render
// targets and bitstream rings, the surface table, and what an execute records and runs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/host_memory.h"
#include "decode_fixture.h"
#include "support/emulator_fixture.h"
#include "support/mount_namespace.h"
#include "support/process_resources.h"

namespace decodetest {
namespace {

// A mode no table row names (padding bytes zero, as in every record of static storage).
const KQG_GUID kUnknownMode = {0x12345678, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};

// The mode table as the decoders are listed: mode, device type, the patch manager's usage.
struct ModeRow {
    const char *name;
    const KQG_GUID *mode;
    uint32_t type;
    uint32_t usage;
};

const ModeRow kModes[] = {
    {"Mpeg2MoComp", &DXVADDI_ModeMPEG2_MoComp, 1, 0},
    {"Mpeg2Idct", &DXVADDI_ModeMPEG2_IDCT, 2, 0},
    {"Mpeg2Vld", &DXVADDI_ModeMPEG2_VLD, 3, 0},
    {"Wmv9B", &DXVADDI_ModeWMV9_B, 4, 1},
    {"Wmv9C", &DXVADDI_ModeWMV9_C, 5, 1},
    {"Vc1B", &DXVADDI_ModeVC1_B, 6, 1},
    {"Vc1C", &DXVADDI_ModeVC1_C, 7, 1},
    {"Vc1D", &DXVADDI_ModeVC1_D, 8, 2},
    {"H264A", &DXVADDI_ModeH264_A, 9, 3},
    {"H264B", &DXVADDI_ModeH264_B, 10, 3},
    {"H264C", &DXVADDI_ModeH264_C, 11, 3},
    {"H264D", &DXVADDI_ModeH264_D, 12, 3},
    {"H264E", &DXVADDI_ModeH264_E, 13, 3},
    {"H264F", &DXVADDI_ModeH264_F, 14, 3},
    {"AvsMoComp", &KQ_ModeAVS_MoComp, 18, 4},
    {"AvsIdct", &KQ_ModeAVS_IDCT, 19, 4},
    {"AvsVld", &KQ_ModeAVS_VLD, 20, 4},
    {"Vp8MoComp", &KQ_ModeVP8_MoComp, 25, 8},
    {"Vp8Idct", &KQ_ModeVP8_IDCT, 26, 8},
    {"Vp8Vld", &KQ_ModeVP8_VLD, 27, 8},
    {"Mpeg4Idct", &QIL_ModeMPEG4_IDCT, 21, 5},
    {"Mpeg4Vld", &QIL_ModeMPEG4_VLD, 22, 5},
    {"EncodeH264", &KQ_Encode_H264, 23, 7},
    {"StereoProgressive", &DXVA_ModeH264_VLD_Stereo_Progressive_NoFGT, 28, 9},
    {"Stereo", &DXVA_ModeH264_VLD_Stereo_NoFGT, 29, 9},
    {"Multiview", &DXVA_ModeH264_VLD_Multiview_NoFGT, 30, 9},
};

class DecodeModeTest : public DecodeDeviceTest, public ::testing::WithParamInterface<ModeRow> {};

// Each mode gives its type and the usage of its patch manager, on the VCP engine; a
// device without lists (WMV9 and VC-1 residual modes) records the usage nowhere.
TEST_P(DecodeModeTest, GivesItsTypeAndClass)
{
    const ModeRow &row = GetParam();
    DUZ2DecodeDevice9_exc *decode = decoder(*row.mode);
    ASSERT_TRUE(decode);
    EXPECT_EQ(decode->deviceType, row.type);
    const bool withLists = row.type < 4 || row.type > 7;
    EXPECT_EQ(decode->memMan.bufPatches != nullptr, withLists);
    if (withLists) {
        EXPECT_EQ(decode->memMan.usage, row.usage);
    }
    EXPECT_EQ(decode->server, server());
    EXPECT_EQ(decode->width, 64u);
    EXPECT_EQ(decode->height, 32u);
}

INSTANTIATE_TEST_SUITE_P(Modes, DecodeModeTest, ::testing::ValuesIn(kModes),
                         [](const auto &info) { return std::string(info.param.name); });

// The kernel's hyper-decode answer decides the engine, and with it what the shared MPEG-4
// mode decodes; the chip device's record follows. Without the setting the option stays.
TEST_F(DecodeDeviceTest, TheSharedMpeg4ModeDecodesTheBitstreamOnlyOnTheCnMEngine)
{
    const struct {
        const char *name;
        int present, cnm;
        uint32_t type, engine;
    } cases[] = {
        {"CnM bit", 1, 1, 22, 1},
        {"no CnM bit", 1, 0, 21, 0},
        {"no setting: the option (1)", 0, 0, 22, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        server()->options.KQGDW_Use_CnM_video_engine = 1;
        kqg_emu_set_hyper_decode(c.present, c.cnm);
        DUZ2DecodeDevice9_exc *decode = decoder(QIL_CnMMPEG4);
        ASSERT_TRUE(decode);
        EXPECT_EQ(decode->deviceType, c.type);
        EXPECT_EQ(server()->options.KQGDW_Use_CnM_video_engine, c.engine);
        if (c.present) {
            EXPECT_EQ(display_.pciConfig()->useCnMVideo, c.engine);
        }
        destroyDecoder(decode);
    }
}

// An unknown mode makes a working device of type 0: its executes fail, and count.
TEST_F(DecodeDeviceTest, AnUnknownModeMakesATypeZeroDeviceWhoseExecutesFailAndCount)
{
    DUZ2DecodeDevice9_exc *decode = decoder(kUnknownMode);
    ASSERT_TRUE(decode);
    EXPECT_EQ(decode->deviceType, 0u);
    ASSERT_TRUE(decode->statsSegment);
    uint8_t pictureParameters[64] = {};
    for (uint32_t round = 1; round <= 2; ++round) {
        EXPECT_EQ(execute(decode, {hostBuffer(D3DDDIFMT_PICTUREPARAMSDATA, pictureParameters,
                                              sizeof pictureParameters)}),
                  kInvalid);
        EXPECT_EQ(decode->statsSegment->decodeExecutes, round);
    }
}

// The probe only exists: no lists, no statistics, no engine set-up.
TEST_F(DecodeDeviceTest, TheVideoProcessorProbeReturnsAtOnce)
{
    const size_t submissions = kqg_emu_submission_count();
    DUZ2DecodeDevice9_exc *decode = decoder(GUID_MSVPDevice);
    ASSERT_TRUE(decode);
    EXPECT_EQ(decode->deviceType, 24u);
    EXPECT_EQ(decode->memMan.bufPatches, nullptr);
    EXPECT_EQ(decode->statsSegment, nullptr);
    EXPECT_EQ(kqg_emu_submission_count(), submissions);
}

// Destruction tells the kernel the decoder is gone and clears the engine word.
TEST_F(DecodeDeviceTest, DestroyTellsTheKernelAndClearsTheEngineWord)
{
    DUZ2DecodeDevice9_exc *decode = decoder(DXVADDI_ModeH264_E);
    ASSERT_TRUE(decode && device()->statistics);
    device()->statistics->engine = 2;
    const size_t escapes = kqg_emu_escape_count();
    destroyDecoder(decode);
    const std::vector<kqg_emu_escape> hyper = kqgtest::escapesOf(33, escapes);
    ASSERT_EQ(hyper.size(), 1u);
    EXPECT_EQ(hyper[0].command[8], 1) << "request bit 0, flag 0";
    EXPECT_EQ(device()->statistics->engine, 0u);
}

// A failure at each step of a creation leaves nothing: no handle, no host memory (the
// leak check at exit), no kernel allocation, no statistics attachment.
TEST_F(DecodeDeviceTest, AFailureAtEachCreationStepLeavesNothingBehind)
{
    for (const KQG_GUID *mode : {&DXVADDI_ModeH264_E, &DXVADDI_ModeMPEG2_VLD, &KQ_Encode_H264,
                                 &DXVADDI_ModeVC1_B}) {
        const kqgtest::ProcessResources before = kqgtest::ProcessResources::Now();
        long status = -1;
        unsigned successes = 0;
        for (; status != 0 && successes < 64; ++successes) {
            coretest::failHostAllocationAfter(successes);
            DUZ2DecodeDevice9_exc *decode = nullptr;
            status = createDecoder(*mode, &decode);
            coretest::stopHostAllocationFailures();
            if (status != 0) {
                EXPECT_EQ(status, kOutOfMemory) << successes;
                EXPECT_EQ(decode, nullptr) << successes;
                EXPECT_EQ(kqgtest::ProcessResources::Now(), before) << successes;
            } else {
                destroyDecoder(decode);
            }
        }
        EXPECT_EQ(status, 0);
        EXPECT_GT(successes, 1u) << "the device's own block comes first";
    }
}

// The H.264 work block's banks and the two pointers into bank 1.
TEST_F(DecodeDeviceTest, TheH264WorkBlockHasItsBankPointers)
{
    DUZ2DecodeDevice9_exc *decode = decoder(DXVADDI_ModeH264_F);
    ASSERT_TRUE(decode && decode->h264Work);
    const uint32_t regions[8] = {0, 0x410, 0x910, 0x100910, 0x1CFA90, 0x1CD190, 0x1CF690, 0x1CCC90};
    for (uint32_t bank = 0; bank < 4; ++bank)
        for (uint32_t r = 0; r < 8; ++r)
            EXPECT_EQ(decode->h264Regions[bank][r] - decode->h264Work, bank * 3373712 + regions[r])
                << bank << " " << r;
    EXPECT_EQ(decode->h264Extra[0] - decode->h264Work, 3373712 + 0x100910 + 0x4380);
    EXPECT_EQ(decode->h264Extra[1] - decode->h264Work, 3373712 + 0x100910 + 0x16C380);
    EXPECT_EQ(decode->mpeg2Params, nullptr);
    // Short slice records unless the configuration asks for long ones.
    EXPECT_EQ(decode->decodeFlags, DUZ2_DECODE_SHORT_SLICES);
    for (const uint32_t raw : {DXVADDI_BITSTREAM_RAW_LONG_SLICES, DXVADDI_BITSTREAM_RAW_SHORT_SLICES}) {
        DUZ2DecodeDevice9_exc *configured = nullptr;
        ASSERT_EQ(createDecoder(DXVADDI_ModeH264_E, &configured, 64, 32, raw), 0);
        EXPECT_EQ(configured->decodeFlags, raw == DXVADDI_BITSTREAM_RAW_LONG_SLICES ? 0 : DUZ2_DECODE_SHORT_SLICES);
    }
}

// ---------------------------------------------------------------------------------------
// Render targets and bitstream rings

struct RingRow {
    const char *name;
    const KQG_GUID *mode;
    bool cnm;
    uint32_t size;  // of each of the five entries; 0: the type has no ring
};

// Devices of 100 x 50 over a 64 x 32 target.
const RingRow kRings[] = {
    {"CnmMpeg2MoComp", &DXVADDI_ModeMPEG2_MoComp, true, 64 * 32},
    {"CnmH264", &DXVADDI_ModeH264_E, true, 64 * 32},
    {"Mpeg2Vld", &DXVADDI_ModeMPEG2_VLD, false, 0x200000},
    {"Vc1Vld", &DXVADDI_ModeVC1_D, false, 0x400000},
    {"H264Vld", &DXVADDI_ModeH264_E, false, 112 * 64},
    {"H264VldFgt", &DXVADDI_ModeH264_F, false, 112 * 64},
    {"AvsVld", &KQ_ModeAVS_VLD, false, 0x200000},
    {"Mpeg4Vld", &QIL_ModeMPEG4_VLD, false, 0x200000},
    {"Vp8Vld", &KQ_ModeVP8_VLD, false, 0x200000},
    {"Mpeg2Idct", &DXVADDI_ModeMPEG2_IDCT, false, 0},
    {"H264MoComp", &DXVADDI_ModeH264_A, false, 0},
    {"Vc1Residual", &DXVADDI_ModeVC1_C, false, 0},
};

class BitstreamRingTest : public DecodeDeviceTest, public ::testing::WithParamInterface<RingRow> {};

// The ring of each type and engine, and the size a lock of its current entry reports; a
// type without a ring answers a lock with 0x80000003 and no kernel call.
TEST_P(BitstreamRingTest, EachTypeGetsItsRingAndTheLockReportsItsSize)
{
    const RingRow &row = GetParam();
    kqg_emu_set_hyper_decode(1, row.cnm);
    DUZ2DecodeDevice9_exc *decode = decoder(*row.mode, 100, 50);
    D3D9DRV_RESOURCE *nv12 = target(64, 32, 2);
    ASSERT_TRUE(decode && nv12);
    ASSERT_EQ(setTarget(decode, nv12, 1), 0);
    EXPECT_EQ(decode->renderTarget, &nv12->resource);
    EXPECT_EQ(decode->maxTargetIndex, 1u);
    MM_ALLOCATION_EXC *rings[] = {decode->cnmBitstream, decode->vcpBitstream, decode->vc1Bitstream,
                                  decode->mpeg2Bitstream};
    uint32_t made = 0;
    for (MM_ALLOCATION_EXC *ring : rings)
        for (uint32_t i = 0; i < 5; ++i)
            if (ring[i].hAllocation) {
                ++made;
                const uint64_t size = ring[i].size;
                EXPECT_GE(size, row.size);
            }
    EXPECT_EQ(made, row.size ? 5u : 0u);

    _LockBITS lock{};
    lock.lock = 1;
    lock.hDecode = decode;
    const size_t escapes = kqg_emu_escape_count();
    if (!row.size) {
        EXPECT_EQ(device()->LockandUnlockBITSBuffer(&lock), kInvalid);
        EXPECT_EQ(kqg_emu_escape_count(), escapes);
        return;
    }
    decode->bitstreamIndex = 3;
    ASSERT_EQ(device()->LockandUnlockBITSBuffer(&lock), 0);
    ASSERT_NE(lock.pData, nullptr);
    MM_ALLOCATION_EXC *ring = row.cnm ? decode->cnmBitstream : row.size == 0x400000 ? decode->vc1Bitstream
                              : row.mode == &DXVADDI_ModeMPEG2_VLD ? decode->mpeg2Bitstream
                                                                   : decode->vcpBitstream;
    const uint64_t size = ring[3].size;
    EXPECT_EQ(lock.encodeOutputSize, size);
    memset(lock.pData, 0x5a, row.size);  // the whole entry is the caller's
    lock.lock = 0;
    EXPECT_EQ(device()->LockandUnlockBITSBuffer(&lock), 0);
    EXPECT_EQ(lock.pData, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Rings, BitstreamRingTest, ::testing::ValuesIn(kRings),
                         [](const auto &info) { return std::string(info.param.name); });

// A picture beyond the target is refused and the target stays; a second target keeps
// the rings; the reference table follows the target until surfaces are set, and
// surfaces before any target are refused.
TEST_F(DecodeDeviceTest, RenderTargetsKeepTheRingsAndRefuseMissingPictures)
{
    DUZ2DecodeDevice9_exc *decode = decoder(DXVADDI_ModeH264_E);
    D3D9DRV_RESOURCE *first = target(64, 32, 2);
    D3D9DRV_RESOURCE *second = target(64, 32, 3);
    ASSERT_TRUE(decode && first && second);
    _DXVA_PicParams_Surface surfaces[16] = {};
    _SETSURFACES set{decode, surfaces};
    EXPECT_EQ(device()->SetCodecSurfaces(&set), kInvalid);

    ASSERT_EQ(setTarget(decode, first, 0), 0);
    uint64_t handles[5];
    for (uint32_t i = 0; i < 5; ++i)
        handles[i] = decode->vcpBitstream[i].hAllocation;
    EXPECT_EQ(setTarget(decode, first, 2), kInvalid);
    EXPECT_EQ(decode->renderTarget, &first->resource);
    ASSERT_EQ(setTarget(decode, second, 2), 0);
    EXPECT_EQ(decode->renderTarget, &second->resource);
    EXPECT_EQ(decode->maxTargetIndex, 2u);
    for (uint32_t i = 0; i < 5; ++i) {
        const uint64_t handle = decode->vcpBitstream[i].hAllocation;
        EXPECT_EQ(handle, handles[i]) << i;
    }
    EXPECT_EQ(second->resource.videoInfo[2].ownerDevice, decode);

    for (uint32_t i = 0; i < 48; ++i)
        EXPECT_EQ(decode->refSurfaces[i], &second->resource) << i;
    surfaces[0].pResource = first;
    ASSERT_EQ(device()->SetCodecSurfaces(&set), 0);
    EXPECT_EQ(decode->refSurfaces[0], &first->resource);
    EXPECT_EQ(decode->refSurfaces[1], nullptr);
    EXPECT_EQ(decode->refSurfaces[16], &second->resource) << "beyond a decoder's 16";
}

TEST_F(DecodeDeviceTest, TheSurfaceTableHandsOutThirtyTwoEntries)
{
    DUZ2DecodeDevice9_exc *decode = decoder(DXVADDI_ModeH264_E);
    ASSERT_TRUE(decode);
    RM_RESOURCE_EXC a{}, b{};
    EXPECT_EQ(decode->FindSurfaceEntryIndex(nullptr, 5), 255u);
    for (uint32_t special : {127u, 255u, 0xFFFFu})
        EXPECT_EQ(decode->FindSurfaceEntryIndex(&a, special), special);
    for (uint32_t i = 0; i < 16; ++i) {
        EXPECT_EQ(decode->FindSurfaceEntryIndex(&a, i), 2 * i);
        EXPECT_EQ(decode->FindSurfaceEntryIndex(&b, i), 2 * i + 1);
    }
    EXPECT_EQ(decode->FindSurfaceEntryIndex(&b, 7), 15u) << "a known pair keeps its entry";
    const auto entries = std::vector<DUZ2_SURFACE_ENTRY_EXC>(std::begin(decode->surfaceEntries),
                                                             std::end(decode->surfaceEntries));
    EXPECT_EQ(decode->FindSurfaceEntryIndex(&a, 16), 0xFFFFu);
    for (uint32_t i = 0; i < 32; ++i) {
        EXPECT_EQ(decode->surfaceEntries[i].resource, entries[i].resource);
        EXPECT_EQ(decode->surfaceEntries[i].subIndex, entries[i].subIndex);
    }
}

// ---------------------------------------------------------------------------------------
// Executes

// Picture parameters without a bitstream: nothing to decode, counted, not dumped; with
// the dump-only option a bitstream is counted and nothing decodes; an execute without
// picture parameters in the frame is refused, uncounted.
TEST_F(DecodeDeviceTest, ExecutesCountPicturesAndDumpsAsTheyCome)
{
    DUZ2DecodeDevice9_exc *decode = decoder(DXVADDI_ModeH264_E);
    ASSERT_TRUE(decode && decode->statsSegment);
    uint8_t pp[256] = {};
    uint8_t bits[16] = {};
    const DXVADDI_DECODEBUFFERDESC pictureParameters =
        hostBuffer(D3DDDIFMT_PICTUREPARAMSDATA, pp, sizeof pp);
    const DXVADDI_DECODEBUFFERDESC bitstream = hostBuffer(D3DDDIFMT_BITSTREAMDATA, bits, sizeof bits);

    D3DDDIARG_DECODEBEGINFRAME begin{decode, nullptr, 0};
    ASSERT_EQ(device()->DecodeBeginFrame(&begin), 0);
    EXPECT_EQ(execute(decode, {bitstream}), kInvalid);
    EXPECT_EQ(decode->statsSegment->decodeExecutes, 0u);
    EXPECT_EQ(execute(decode, {pictureParameters}), 0);
    EXPECT_EQ(decode->statsSegment->decodeExecutes, 1u);
    EXPECT_EQ(decode->dumpFrameCount, 0u);
    EXPECT_EQ(execute(decode, {bitstream}), kInvalid)
        << "the frame's picture parameters reach the codec, which finds them short";
    EXPECT_EQ(decode->dumpFrameCount, 1u);
    EXPECT_EQ(decode->statsSegment->decodeExecutes, 2u);
    EXPECT_EQ(decode->buffers[7].bufferData, bits);
    EXPECT_EQ(decode->buffers[7].dataSize, sizeof bits);

    server()->options.KQGDW_VIDEO_DXVADump = 0x10;
    const size_t submissions = kqg_emu_submission_count();
    EXPECT_EQ(execute(decode, {pictureParameters, bitstream}), 0);
    EXPECT_EQ(decode->dumpFrameCount, 2u);
    EXPECT_EQ(decode->statsSegment->decodeExecutes, 2u);
    EXPECT_EQ(kqg_emu_submission_count(), submissions);

    D3DDDIARG_DECODEENDFRAME end{decode, nullptr};
    ASSERT_EQ(device()->DecodeEndFrame(&end), 0);
    server()->options.KQGDW_VIDEO_DXVADump = 0;
    EXPECT_EQ(execute(decode, {bitstream}), kInvalid) << "a new frame";
}

// A buffer type beyond the table, or a buffer without its data, refuses the whole list
// before anything of it is recorded.
TEST_F(DecodeDeviceTest, AListWithABufferOutsideTheTableRecordsNothing)
{
    DUZ2DecodeDevice9_exc *decode = decoder(DXVADDI_ModeH264_E);
    ASSERT_TRUE(decode);
    uint8_t pp[64] = {};
    for (uint32_t type : {149u, 159u, 0u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(execute(decode, {hostBuffer(D3DDDIFMT_PICTUREPARAMSDATA, pp, sizeof pp),
                                   hostBuffer(type, pp, sizeof pp)}),
                  kInvalid);
        EXPECT_EQ(decode->picParamsSeen, 0u);
        EXPECT_EQ(decode->buffers[1].bufferData, nullptr);
    }
    EXPECT_EQ(execute(decode, {hostBuffer(D3DDDIFMT_PICTUREPARAMSDATA, nullptr, 8)}), kInvalid);
    D3DDDIARG_DECODEEXECUTE noList{decode, 1, nullptr};
    EXPECT_EQ(device()->DecodeExecute(&noList), kInvalid);
    EXPECT_EQ(decode->picParamsSeen, 0u);
}

// Every type routes as the table says: no decoder at all, nothing to decode, or the
// codec (a path that refuses a picture without render target, slices or, on the CnM
// engine, context); with too few picture-parameter bytes for the routing, refused.
TEST_F(DecodeDeviceTest, EachTypeRoutesItsExecutes)
{
    const struct {
        const KQG_GUID *mode;
        long withBitstream, withoutBitstream;
    } cases[] = {
        {&DXVADDI_ModeMPEG2_MoComp, 0, 0},        {&DXVADDI_ModeMPEG2_VLD, kInvalid, 0},
        {&DXVADDI_ModeVC1_D, kInvalid, 0},        {&DXVADDI_ModeVC1_B, kInvalid, 0},
        {&DXVADDI_ModeH264_C, 0, 0},              {&DXVADDI_ModeH264_F, kInvalid, 0},     
        {&KQ_ModeAVS_IDCT, 0, 0},                 {&KQ_ModeAVS_VLD, kInvalid, 0},
        {&QIL_ModeMPEG4_IDCT, 0, 0},              {&QIL_ModeMPEG4_VLD, kInvalid, 0},
        {&KQ_ModeVP8_MoComp, kInvalid, kInvalid}, {&KQ_ModeVP8_VLD, kInvalid, 0},
        {&DXVA_ModeH264_VLD_Stereo_NoFGT, kInvalid, 0},
        {&GUID_MSVPDevice, kInvalid, kInvalid},
    };
    uint8_t pp[128] = {};
    uint8_t bits[16] = {};
    for (const auto &c : cases) {
        DUZ2DecodeDevice9_exc *decode = decoder(*c.mode);
        ASSERT_TRUE(decode);
        SCOPED_TRACE(decode->deviceType);
        const auto params = hostBuffer(D3DDDIFMT_PICTUREPARAMSDATA, pp, sizeof pp);
        EXPECT_EQ(execute(decode, {params}), c.withoutBitstream);
        EXPECT_EQ(execute(decode, {params, hostBuffer(D3DDDIFMT_BITSTREAMDATA, bits, 16)}),
                  c.withBitstream);
        destroyDecoder(decode);
    }
    // VC-1 reads the picture's loop-filter flags at byte 31.
    DUZ2DecodeDevice9_exc *vc1 = decoder(DXVADDI_ModeVC1_D);
    ASSERT_TRUE(vc1);
    EXPECT_EQ(execute(vc1, {hostBuffer(D3DDDIFMT_PICTUREPARAMSDATA, pp, 31)}), kInvalid);
    pp[31] = 0x02;  // in-loop filtering, intra picture 0: waits for the deblocking data
    EXPECT_EQ(execute(vc1, {hostBuffer(D3DDDIFMT_PICTUREPARAMSDATA, pp, 32)}), 0);
    pp[31] = 0x04;  // the filter after the loop runs, with nothing to do
    EXPECT_EQ(execute(vc1, {hostBuffer(D3DDDIFMT_PICTUREPARAMSDATA, pp, 32)}), 0);
}

// A decoded picture is copied into the read-back table while CPU locks read from there:
// the copy has the target's format, rows of whole 128 bytes and the target's height, and
// comes from the picture's index; an index beyond the table or the target is refused.
TEST_F(DecodeDeviceTest, ReadBackCopiesGoToTheTableEntryOfThePicture)
{
    DUZ2DecodeDevice9_exc *decode = decoder(KQ_ModeVP8_VLD);
    D3D9DRV_RESOURCE *nv12 = target(200, 32, 3);
    ASSERT_TRUE(decode && nv12);
    ASSERT_EQ(setTarget(decode, nv12, 0), 0);
    // A frame of no bytes: the decoder refuses it, and its status is the execute's.
    uint8_t pp[32] = {};
    uint8_t bits[16] = {};
    auto run = [&](uint8_t index) {
        pp[12] = index;
        return execute(decode, {hostBuffer(D3DDDIFMT_PICTUREPARAMSDATA, pp, sizeof pp),
                                hostBuffer(D3DDDIFMT_BITSTREAMDATA, bits, sizeof bits)});
    };
    EXPECT_EQ(run(2), kInvalid) << "no copy without the flag";
    EXPECT_EQ(server()->readBackSurfaces[2], nullptr);

    server()->readBackCopy = 1;
    EXPECT_EQ(run(24), kInvalid);
    EXPECT_EQ(run(3), kInvalid) << "beyond the target";
    const size_t submissions = kqg_emu_submission_count();
    EXPECT_EQ(run(2), kInvalid) << "the copy succeeded; the decode's status stays";
    RM_RESOURCE_EXC *copy = server()->readBackSurfaces[2];
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->format, nv12->resource.format);
    EXPECT_EQ(copy->width, 256u);
    EXPECT_EQ(copy->height, 32u);
    EXPECT_EQ(copy->subresourceCount, 1u);
    EXPECT_EQ(copy->pool, 4u);
    EXPECT_TRUE(copy->flags.bytes[9] & 0x40);
    bool ran = false;
    for (const auto &s : submittedSince(submissions))
        ran |= kqgtest::findCommand(kqgtest::decodeVideoStream(s), kqgtest::VideoCommandKind::VppRun) !=
               nullptr;
    EXPECT_TRUE(ran);
}

// The trace log: started by a creation, one line appended per traced step.
TEST_F(DecodeDeviceTest, TheTraceLogHasItsLines)
{
    kqgtest::TempDir dir;
    kqgtest::ScopedWorkingDirectory in(dir.path());
    server()->options.KQGDW_VIDEO_DXVATrace = 1;
    DUZ2DecodeDevice9_exc *decode = decoder(DXVADDI_ModeH264_F);
    D3D9DRV_RESOURCE *nv12 = target(64, 32, 2);
    ASSERT_TRUE(decode && nv12);
    ASSERT_EQ(setTarget(decode, nv12, 1), 0);
    ASSERT_EQ(setTarget(decode, nv12, 0), 0);
    EXPECT_EQ(execute(decode, {}), kInvalid);
    destroyDecoder(decode);
    const std::string log = kqgtest::ReadFile(dir.File("c:\\kqdxva.log"));
    const std::string head = "****** DecodeDevice::Creating ****** \r\n"
                             "****** DecodeDevice::Created successfully ****** \r\n"
                             "DXVADDI_ModeH264_VLD_FGT (DXVA_Slice_H264_Short) \r\n"
                             "DecodeDevice::RenderRarget: Resource=0x";
    EXPECT_EQ(log.substr(0, head.size()), head);
    const std::string tail = " (Width=64, Height=32)\r\n"
                             "DecodeDevice SetRenderTarget: [ 1 ]\r\n"
                             "DecodeDevice SetRenderTarget: [ 0 ]\r\n"
                             "DecodeDevice::Execute(Comp=0)\r\n"
                             "****** DecodeDevice::Destroy ****** \r\n";
    ASSERT_GE(log.size(), tail.size());
    EXPECT_EQ(log.substr(log.size() - tail.size()), tail);
}

}  // namespace
}  // namespace decodetest
