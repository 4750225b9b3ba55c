// The H.264 path's debugging aids, each in a scratch working directory: the performance
// log, the buffer dumps, the script name, the vector-cut settings file and state files,
// and the YUV dump of a decoded picture.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "h264_vcp_fixture.h"
#include "device/vpm9_kickoff.h"
#include "support/mount_namespace.h"

namespace decodetest {
namespace {

// Through the file's buffer at once: character by character, unoptimised, a dump of
// megabytes takes seconds.
std::string readAll(const std::string &path)
{
    // A file that is missing reads as an empty string, so a dump that was not written shows up as
    // a failed size or content check.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

class H264DumpTest : public H264VcpTest {
protected:
    // Declared before cwd_, which takes its path; members are destroyed in reverse, so cwd_ goes
    // while the directory still exists.
    kqgtest::TempDir scratch_;
    kqgtest::ScopedWorkingDirectory cwd_{scratch_.path()};
};

// Decodes two pictures and plants counter values between them. The first line logs zero cycles,
// the second the planted ones, so the average over both is (0 + 750) / 2 = 375.
TEST_F(H264DumpTest, ThePerformanceLogTakesTheLargerCycleCountAndAverages)
{
    writeOptions("KQGSZ_VIDEO_VATScriptName,REG_SZ,Clip01\n");
    server()->options.KQGDW_VideoSigMode |= 0x40;
    Picture intra;
    intra.pp.wBitFields |= DXVA_H264_INTRA_PIC;
    ASSERT_EQ(decode(intra), 0);
    // The counters are filled by hand after the first decode and appear in the log line of the
    // second. Two differences count, 600 - 100 = 500 and 800 - 50 = 750, and the log takes the
    // larger.
    uint32_t *counters = reinterpret_cast<uint32_t *>(kernelMemory(decoder_->perfCounters));
    counters[0] = 100;
    counters[32] = 600;  // 500 in the first half
    counters[6] = 50;
    counters[38] = 800;  // 750 in the second
    Picture inter;
    ASSERT_EQ(decode(inter), 0);
    // The backslashes are ordinary characters here, so the whole string is one file name in the
    // scratch directory. Clip0 is the option's Clip01 without its last character.
    EXPECT_EQ(readAll("c:\\kqdxvaDump\\Performance\\Perf_Clip0.txt"),
              "Frame 00000:\t 000000000\t Average cycle:\t 000000000\t PicType:\t 1\n"
              "Frame 00001:\t 000000750\t Average cycle:\t 000000375\t PicType:\t 0\n");
}

TEST_F(H264DumpTest, TheScriptNameLosesItsLastCharacter)
{
    const struct {
        const char *options;
        const char *name;
    } cases[] = {
        {"KQGSZ_VIDEO_VATScriptName,REG_SZ,Clip01\n", "Clip0"},
        {"KQGSZ_VIDEO_VATScriptName,REG_SZ,A\n", ""},
        {"", ""},
    };
    for (const auto &c : cases) {
        writeOptions(c.options);
        // The filler text shows that an empty result was really written: a call that left the
        // buffer alone would return "unchanged".
        char name[64] = "unchanged";
        decoder_->GetScriptName(name, sizeof name);
        EXPECT_STREQ(name, c.name) << c.options;
    }
    writeOptions("KQGSZ_VIDEO_VATScriptName,REG_SZ,LongerThanTheBuffer\n");
    // Five bytes leave room for four characters and the terminator.
    char small[5];
    decoder_->GetScriptName(small, sizeof small);
    EXPECT_STREQ(small, "Long");
}

TEST_F(H264DumpTest, TheDumpsWriteTheBuffersAndTheParametersAsText)
{
    server()->options.KQGDW_Enable_CnM_Dump = 1;
    Picture p;
    p.pp.pic_init_qp_minus26 = -3;
    // 26 tells hexadecimal from decimal: the text must show 1a, while the negative QP above must
    // come out as signed decimal.
    p.pp.frame_num = 26;
    // Two bits stand for one reference, so 0xC = 3 << 2 marks both fields of reference 1.
    p.pp.UsedForReferenceFlags = 0xC;
    p.pp.RefFrameList[1].bPicEntry = 2;
    ASSERT_EQ(decode(p), 0);
    const std::string text = readAll("000_pic_param.txt");
    // rfind with position 0 can match at the start alone, so this is a prefix test. The sizes are
    // those of a 64x32 picture: 64 / 16 - 1 = 3 and 32 / 16 - 1 = 1.
    EXPECT_EQ(text.rfind("wFrameWidthInMbsMinus1 = 3\r\nwFrameHeightInMbsMinus1 = 1\r\nCurrPic.Index7Bits = 0\r\n", 0), 0u);
    // RefFrameList[2] is not set by the test; its expected 127 and 1 are the two parts of the
    // unused entry 0xFF.
    for (const char *line : {"\r\nframe_mbs_only_flag = 1\r\n", "\r\nRefFrameList[1].Index7Bits = 2\r\n",
                             "\r\nRefFrameList[2].Index7Bits = 127\r\nRefFrameList[2].AssociatedFlag = 1\r\n",
                             "\r\npic_init_qp_minus26 = -3\r\n", "\r\nframe_num = 1a\r\n",
                             "\r\nUsedForReferenceFlags = 0x0000000c\r\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    // The expected last line is 38 characters long with both of its line breaks, so nothing may
    // follow it.
    EXPECT_EQ(text.substr(text.size() - 38), "\r\nredundant_pic_cnt_present_flag = 0\r\n");
    EXPECT_EQ(readAll("000_pic_param.bin"), std::string(reinterpret_cast<char *>(&p.pp), sizeof p.pp));
    EXPECT_EQ(readAll("000_quant_param.bin"), std::string(reinterpret_cast<char *>(&p.lists), sizeof p.lists));
    // One slice makes one short slice record of 10 bytes.
    EXPECT_EQ(readAll("000_slice_param.bin").size(), 10u);
    EXPECT_EQ(readAll("000_slice_data.bin"), std::string(p.bits.begin(), p.bits.end()));
    EXPECT_EQ(readAll("000_VCP_cmd.bin").size(), sizeof(_VCP_Kickoff_Param));
}

TEST_F(H264DumpTest, TheBufferDumpsReadAtMostTheirAllocations)
{
    // Twenty pictures name more motion-vector bytes (20 x 96 x 8 + 0x8000) than the
    // device's buffer holds (8 x 1632 + 0x8000).
    D3D9DRV_RESOURCE *twenty = target(64, 32, 20);
    ASSERT_TRUE(twenty);
    ASSERT_EQ(setTarget(decoder_, twenty, 0), 0);
    Picture p;
    // This switch is a global that outlives the test. The status is kept in a variable so that the
    // switch is off again before the checks run.
    dump_frame_buffer = 1;
    const long status = execute(decoder_, {hostBuffer(D3DDDIFMT_PICTUREPARAMSDATA, &p.pp, sizeof p.pp),
                                           hostBuffer(D3DDDIFMT_SLICECONTROLDATA, p.slices.data(), 10),
                                           hostBuffer(D3DDDIFMT_BITSTREAMDATA, p.bits.data(), 512)});
    dump_frame_buffer = 0;
    EXPECT_EQ(status, 0);
    const uint64_t mvp = decoder_->h264MvpBuffer.size;
    EXPECT_EQ(mvp, 8u * 1632 + 0x8000);
    // The file stops at the buffer's 45824 bytes instead of the 48128 that twenty pictures would
    // name.
    EXPECT_EQ(readAll("000_m_SurMvp.bin").size(), mvp);
    EXPECT_EQ(readAll("000_m_SurMVPResult.bin").size(), 8u);
    EXPECT_EQ(readAll("000_m_SurBit.bin"), std::string(p.bits.begin(), p.bits.end()));
    EXPECT_EQ(readAll("h264_cmd_pBuffer_000000.bin").size(), 3u * 1024);
    EXPECT_EQ(readAll("000_m_SurCmd2.bin").size(), 0x32000u);
}

TEST_F(H264DumpTest, TheSettingsFileSwitchesTheVectorCut)
{
    // A result of 0 goes with a complete file, whether spaces or newlines separate its parts. An
    // unknown codec, a missing frame or a missing file gives 1 and zeroes in the three fields.
    const struct {
        const char *text;  // null: no file
        uint32_t result, mode, codec, frame;
    } cases[] = {
        {"Mode: 2 Codec: VP8 Frame: 7", 0, 2, 27, 7},
        {"Mode: 1 Codec: H264x Frame: 120", 0, 1, 14, 120},
        {"Mode: 1\nCodec: IDCT_VC1\nFrame: 3\n", 0, 1, 7, 3},
        {"Mode: 1 Codec: HEVC Frame: 3", 1, 0, 0, 0},
        {"Mode: 1 Codec: H264", 1, 0, 0, 0},
        {nullptr, 1, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "no file");
        // Removes the file of the case before, or the last case would still find one.
        remove("c:\\VideoVectorCut.ini");
        // The temporary stream closes at the end of its statement, so the text is on disk before
        // it is read.
        if (c.text)
            std::ofstream("c:\\VideoVectorCut.ini") << c.text;
        // 9 is none of the expected values, so the zeroes of a failed read must have been written
        // by the call.
        decoder_->vectorCutMode = decoder_->vectorCutCodec = decoder_->vectorCutFrame = 9;
        EXPECT_EQ(decoder_->ReadVectorCutInfo(), c.result);
        EXPECT_EQ(decoder_->vectorCutMode, c.mode);
        EXPECT_EQ(decoder_->vectorCutCodec, c.codec);
        EXPECT_EQ(decoder_->vectorCutFrame, c.frame);
    }
}

TEST_F(H264DumpTest, TheVectorCutSavesPicturesByPictureSize)
{
    const struct {
        uint32_t width, height, pictures, saved;
    } cases[] = {
        {720, 576, 27, 25},
        {1280, 720, 20, 18},
        {352, 288, 32, 32},  // 51 for this size, at most the largest target's pictures
        {352, 288, 4, 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + ", " +
                     std::to_string(c.pictures) + " pictures");
        DUZ2DecodeDevice9_exc *d = decoder(DXVADDI_ModeH264_E, c.width, c.height);
        ASSERT_TRUE(d);
        D3D9DRV_RESOURCE *t = target(c.width, c.height, c.pictures);
        ASSERT_TRUE(t);
        ASSERT_EQ(setTarget(d, t, 0), 0);
        d->vectorCutMode = VPM9_VECTOR_CUT_SAVE;
        d->vectorCutCodec = 14;
        // Puts the cut at the decoder's current count, so the very next picture is the one saved.
        d->vectorCutFrame = d->dumpFrameCount;
        Picture p;
        // The parameters must describe the case's size rather than the fixture's 64x32: 720x576
        // gives 44 and 35.
        p.pp.wFrameWidthInMbsMinus1 = static_cast<uint16_t>(c.width / 16 - 1);
        p.pp.wFrameHeightInMbsMinus1 = static_cast<uint16_t>(c.height / 16 - 1);
        const size_t before = kqg_emu_submission_count();
        ASSERT_EQ(execute(d, {hostBuffer(D3DDDIFMT_PICTUREPARAMSDATA, &p.pp, sizeof p.pp),
                              hostBuffer(D3DDDIFMT_SLICECONTROLDATA, p.slices.data(), 10),
                              hostBuffer(D3DDDIFMT_BITSTREAMDATA, p.bits.data(), 512)}),
                  0);
        EXPECT_EQ(kqg_emu_submission_count(), before) << "the picture at the cut is not decoded";
        const uint64_t picture = rmSubresourceAllocation(&t->resource, 0)->size;
        const uint64_t mvp = d->h264MvpBuffer.size;
        const std::string name = "c:\\kqdxvaDump\\VectorCut\\VectroCutDump__" + std::to_string(d->vectorCutFrame) + ".bin";
        // The file holds the saved pictures, the motion-vector buffer and 512 more bytes. For
        // 720x576 that means 25 of the 27 pictures.
        EXPECT_EQ(readAll(name).size(), c.saved * picture + mvp + 512);
        // The name carries just the frame number, which the next case's new decoder may repeat, so
        // the file must not stay behind.
        remove(name.c_str());
        destroyDecoder(d);
    }
}

TEST_F(H264DumpTest, ARestoredStateEqualsTheSavedOne)
{
    Picture p;
    ASSERT_EQ(decode(p), 0);  // the allocations exist
    // Joins what a restore has to bring back into one string: the 17 pictures, the motion-vector
    // buffer and surface records 1 to 31. Record 0 is left out, as it is in scribble.
    auto state = [&] {
        std::string bytes;
        for (uint32_t i = 0; i < 17; ++i) {
            const MM_ALLOCATION_EXC *a = rmSubresourceAllocation(&target_->resource, i);
            const uint64_t size = a->size;
            bytes.append(reinterpret_cast<char *>(kernelMemory(*a)), size);
        }
        const uint64_t mvp = decoder_->h264MvpBuffer.size;
        bytes.append(reinterpret_cast<char *>(kernelMemory(decoder_->h264MvpBuffer)), mvp);
        bytes.append(reinterpret_cast<char *>(&decoder_->h264SurfaceInfo[1]), 31 * 16);
        return bytes;
    };
    // Picture i is filled with value + i, so pictures restored in the wrong order would differ as
    // well as pictures not restored.
    auto scribble = [&](uint8_t value) {
        for (uint32_t i = 0; i < 17; ++i) {
            const MM_ALLOCATION_EXC *a = rmSubresourceAllocation(&target_->resource, i);
            const uint64_t size = a->size;
            memset(kernelMemory(*a), value + i, size);
        }
        const uint64_t mvp = decoder_->h264MvpBuffer.size;
        memset(kernelMemory(decoder_->h264MvpBuffer), value, mvp);
        for (uint32_t i = 1; i < 32; ++i)
            decoder_->h264SurfaceInfo[i].topPoc = static_cast<int32_t>(value + i);
    };
    scribble(1);
    const std::string saved = state();
    decoder_->vectorCutMode = VPM9_VECTOR_CUT_SAVE;
    decoder_->vectorCutCodec = 14;
    decoder_->vectorCutFrame = decoder_->dumpFrameCount;
    ASSERT_EQ(decode(p), 0);
    // Overwrites the saved contents, for instance picture 0 from 1 to 7, so that the final
    // comparison cannot pass on bytes left from before.
    scribble(7);
    // A replay from the stream's start restores at the same picture.
    decoder_->vectorCutMode = VPM9_VECTOR_CUT_RESTORE;
    // One picture before the cut: the first decode below must be skipped, and the second reaches
    // the cut and restores.
    decoder_->dumpFrameCount = decoder_->vectorCutFrame - 1;
    std::vector<kqgtest::RecordedSubmission> sent;
    ASSERT_EQ(decode(p, 0, true, &sent), 0);
    EXPECT_TRUE(sent.empty()) << "pictures before the cut are not decoded";
    ASSERT_EQ(decode(p, 0, true, &sent), 0);
    EXPECT_EQ(sent.size(), 1u) << "the picture at the cut is decoded";
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both long binary strings on a
    // mismatch.
    EXPECT_TRUE(state() == saved);
}

TEST_F(H264DumpTest, ABottomFieldDumpTakesEveryOtherLineFromLineOne)
{
    D3D9DRV_RESOURCE *linear = create(kNV12, kVideo | kDecodeRenderTarget, 64, 32, 2, false);
    ASSERT_TRUE(linear);
    ASSERT_EQ(setTarget(decoder_, linear, 1), 0);
    const MM_ALLOCATION_EXC *a = rmSubresourceAllocation(&linear->resource, 1);
    const uint64_t size = a->size;
    // 64 x 32 luma bytes and half as many chroma bytes, 3072 in total, are written below.
    ASSERT_GE(size, 64u * 48);
    uint8_t *bytes = kernelMemory(*a);
    for (uint32_t at = 0; at < 64 * 32; ++at)
        bytes[at] = static_cast<uint8_t>(at / 64);  // luma: the line number
    // The top bit keeps chroma values, 0x80 to 0x9F, apart from the luma line numbers 0 to 31.
    for (uint32_t at = 0; at < 32 * 16 * 2; ++at)
        bytes[64 * 32 + at] = static_cast<uint8_t>(0x80 | at / 32);  // chroma: 32-byte lines
    Picture p;
    p.pp.wBitFields = DXVA_H264_FIELD_PIC;
    p.pp.CurrPic.bPicEntry = 0x81;  // the bottom field of picture 1
    ASSERT_EQ(mkdir("YUV", 0755), 0);
    EXPECT_EQ(decoder_->Dump_decoded_frame_H264_CnM(&p.pp, 7), 1u);
    struct stat marker{};
    // The height in the marker's name is that of the field, 16 lines, not the frame's 32.
    EXPECT_EQ(stat("Pic_size_64_16", &marker), 0);
    const std::string yuv = readAll("YUV//007.yuv");
    // One field: 16 luma lines of 64 bytes, then two chroma planes of 8 lines of 32 bytes.
    ASSERT_EQ(yuv.size(), 64u * 16 + 2 * 32 * 8);
    for (uint32_t k = 0; k < 16; ++k)
        EXPECT_EQ(yuv.substr(64 * k, 64), std::string(64, static_cast<char>(1 + 2 * k))) << k;
    for (uint32_t k = 0; k < 8; ++k) {
        EXPECT_EQ(yuv.substr(1024 + 32 * k, 32), std::string(32, static_cast<char>(0x80 | (1 + 2 * k)))) << k;
        EXPECT_EQ(yuv.substr(1280 + 32 * k, 32), std::string(32, static_cast<char>(0x80 | (16 + 1 + 2 * k))))
            << k;
    }
}

}  // namespace
}  // namespace decodetest
