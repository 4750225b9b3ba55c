// H.264 encode: the encoder's parameter block from the VA-API 0.32 encode records, and the
// coded buffer the application maps to read the coded data.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "device/dxva_buffers.h"
#include "device/dxva_guids.h"
#include "va/kqg_buffer_store.h"
#include "translate_fixture.h"

namespace {

using namespace vatest;
using kqgtest::ChipOp;

// The VA-API 0.32 encode records, as such an application lays them out.
struct Sequence032 {
    // The layout relies on natural alignment: two bytes of padding follow these two fields, so
    // intra_period starts at byte 4 and initial_qp at byte 32. Reordering or packing the fields
    // would make the driver read other values.
    uint8_t seq_parameter_set_id, level_idc;
    uint32_t intra_period, intra_idr_period, max_num_ref_frames, picture_width_in_mbs,
        picture_height_in_mbs, bits_per_second, frame_rate, initial_qp, min_qp, basic_unit_size;
    uint8_t vui_flag;
};
struct Picture032 {
    // Three 32-bit identifiers fill bytes 0 to 11, the two sizes follow in pixels, and
    // last_picture is at byte 16.
    VASurfaceID reference_picture, reconstructed_picture;
    VABufferID coded_buf;
    uint16_t picture_width, picture_height;
    uint8_t last_picture;
};
struct Slice032 {
    // The first two fields count rows of macroblocks, not pixels. Bit 0 of slice_flags marks an
    // intra slice.
    uint32_t start_row_number, slice_height, slice_flags;
};

// The segment at the head of a mapped coded buffer.
struct Segment032 {
    // These are the fields an application reads. The driver's own _kqg_coded_buffer_segment starts
    // at the same address and also holds the resource and the context, so the tests view one
    // mapping through both types.
    uint32_t size, bit_offset, status, reserved;
    void *buf, *next;
};

// Each test starts with a 1280x720 encode context and one coded buffer. encode() submits a picture
// through the VA-API calls, and the tests then compare what the fake chip recorded with the
// driver's own records.
class H264EncodeTest : public VaTranslateTest {
protected:
    void SetUp() override
    {
        chip_.encodeGuid = &KQ_Encode_H264;
        VaTranslateTest::SetUp();
        // A fatal failure or a skip in the base class only returns from its SetUp, so it has to be
        // checked here; otherwise the context would be opened on a display that was never set up.
        if (IsSkipped() || HasFatalFailure())
            return;
        id_ = open(VAProfileH264Main, 1280, 720, VAEntrypointEncSlice);
        ASSERT_EQ(vtable_.vaCreateBuffer(&ctx_, id_, VAEncCodedBufferType, 100, 1, nullptr, &coded_),
                  VA_STATUS_SUCCESS);
    }

    // One picture into surfaces_[0], reconstructed into surfaces_[1]; inter pictures refer
    // to `reference`.
    VAStatus encode(uint32_t qp, bool intra, VASurfaceID reference = VA_INVALID_SURFACE, int slices = 1,
                    bool withSequence = true)
    {
        // Everything but the QP stays zero; these tests need no other field of the sequence
        // record.
        Sequence032 seq{};
        seq.initial_qp = qp;
        const Picture032 pic{reference, surfaces_[1], coded_, 1280, 720, 0};
        // The slice covers the whole picture: 45 macroblock rows of 16 lines make 720 lines.
        const Slice032 slice{0, 45, intra ? 1u : 0u};
        std::vector<VABufferID> list = {buffer(id_, VAEncPictureParameterBufferType, pic)};
        if (withSequence)
            list.push_back(buffer(id_, VAEncSequenceParameterBufferType, seq));
        for (int i = 0; i < slices; ++i)
            list.push_back(buffer(id_, VAEncSliceParameterBufferType, slice));
        // The input picture takes the place a decode target would have. The surface that the chip
        // renders into is the reconstructed one, named in the picture record.
        return decode(id_, list, surfaces_[0]);
    }
    // Returns a copy of the parameter block, so a test that encodes again must call it again to
    // see the new one.
    std::vector<uint8_t> block() { return host(kPictureParameters); }

    VAContextID id_ = VA_INVALID_ID;
    // encode() puts this identifier into the picture record, so a test can switch to another coded
    // buffer by changing it.
    VABufferID coded_ = VA_INVALID_ID;
};

TEST_F(H264EncodeTest, AnIntraPictureNamesItsPicturesAndSizesItsBuffers)
{
    ASSERT_EQ(encode(30, true), VA_STATUS_SUCCESS);
    const std::vector<uint8_t> b = block();
    // The last field is the 8-byte pointer at byte 64, which gives 64 + 8 = 72.
    ASSERT_EQ(b.size(), 72u);
    // The picture size appears twice, in macroblocks less one: 1280 / 16 - 1 = 79 and 720 / 16 - 1
    // = 44. The 2 is the H.264 slice type of an intra slice; an inter slice has 0 here.
    EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 5), (std::vector<uint8_t>{79, 44, 79, 44, 2}));
    // 255 stands for no reference; an inter picture has the subresource index of its reference
    // here.
    EXPECT_EQ(b[8], 255);
    EXPECT_EQ(b[24], 255);
    EXPECT_EQ(b[40], 1);
    EXPECT_EQ(b[41], 1);
    EXPECT_EQ(b[42], 0);
    EXPECT_EQ(b[43] & 7, 1);
    EXPECT_EQ(b[45], 1);
    EXPECT_EQ(b[46], 30);
    EXPECT_EQ(b[47], 29);
    EXPECT_EQ(b[53] & 7, 7);
    EXPECT_EQ(b[54], 38);
    // The header is read from the buffer store and not through a mapping, which would lock the
    // coded data on the chip.
    const auto *header = static_cast<_kqg_coded_buffer_segment *>(
        record<object_buffer>(&kqg_driver_data::buffer_heap, coded_)->store->buffer);
    void *resource = nullptr;
    std::memcpy(&resource, &b[64], sizeof resource);
    EXPECT_EQ(resource, header->pCodedResource);
    ASSERT_NE(chip_.resource(resource), nullptr);
    EXPECT_EQ(header->pContext, contextRecord(id_));

    const auto &entries = chip_.executes.back().entries;
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[1].CompressedBufferType, kMacroblockControl);
    // There are 80 * 45 = 3600 macroblocks at 160 bytes each, and 256 bytes more: 576256 in all.
    EXPECT_EQ(entries[1].DataSize, 80u * 45 * 160 + 256);
    EXPECT_EQ(entries[1].hBuffer, nullptr);
    EXPECT_EQ(entries[2].CompressedBufferType, kResidualDifference);
    // A 4:2:0 macroblock takes 256 luma and 128 chroma bytes, so 3600 * 384 = 1382400 is exactly
    // one 1280x720 input picture.
    EXPECT_EQ(entries[2].DataSize, 80u * 45 * 384);
    EXPECT_EQ(entries[2].hBuffer, surfaceRecord(surfaces_[0])->pResource) << "the input picture";
    EXPECT_EQ(static_cast<void *>(chip_.renderTargets.back().hRenderTarget), surfaceRecord(surfaces_[1])->pResource)
        << "the reconstructed picture";
    EXPECT_EQ(chip_.count(ChipOp::SetCodecSurfaces), 0u) << "no reference for an intra slice";
}

TEST_F(H264EncodeTest, ChromaQpFrameNumbersAndPictureOrderFollowThePictures)
{
    // Up to 29 the chroma QP equals the luma QP; from 30 on it follows the H.264 table, which
    // grows more slowly and ends at 39 for 51. These six pictures also advance the context's
    // counters, so the loop after them starts at picture 7.
    const struct {
        uint32_t qp;
        uint8_t chroma;
    } qps[] = {{0, 0}, {29, 29}, {30, 29}, {34, 32}, {39, 35}, {51, 39}};
    for (const auto &c : qps) {
        ASSERT_EQ(encode(c.qp, true), VA_STATUS_SUCCESS);
        EXPECT_EQ(block()[47], c.chroma) << c.qp;
    }
    // Pictures 7 to 17 of the context: the seventeenth has frame number 0 and order 32.
    for (int picture = 7; picture <= 17; ++picture) {
        ASSERT_EQ(encode(26, true), VA_STATUS_SUCCESS);
        int32_t frame = 0, order = 0;
        // block() returns a temporary, which lives until the end of this statement, so the copy
        // out of it is valid. The value is 32 bits wide at a byte offset, hence memcpy.
        std::memcpy(&frame, &block()[56], 4);
        std::memcpy(&order, &block()[60], 4);
        // The frame number wraps after 16 pictures: picture 16 has 15 and picture 17 has 0. The
        // picture order does not wrap with it and goes from 30 to 32.
        EXPECT_EQ(frame, (picture - 1) % 16) << picture;
        EXPECT_EQ(order, 2 * (picture - 1)) << picture;
    }
    // A new context starts again at 0.
    id_ = open(VAProfileH264Main, 1280, 720, VAEntrypointEncSlice);
    // Had the counters carried on from the old context, this eighteenth picture would have frame
    // number 1 and order 34.
    ASSERT_EQ(encode(26, true), VA_STATUS_SUCCESS);
    EXPECT_EQ(block()[56], 0);
    EXPECT_EQ(block()[60], 0);
}

TEST_F(H264EncodeTest, AnInterPictureNamesItsReferenceInTheSecondGroup)
{
    // A distinctive index is set by hand, so that the 3 found in the block below can be traced to
    // this surface.
    surfaceRecord(surfaces_[2])->subResourceIndex = 3;
    ASSERT_EQ(encode(30, false, surfaces_[2]), VA_STATUS_SUCCESS);
    const std::vector<uint8_t> b = block();
    EXPECT_EQ(b[4], 0);
    EXPECT_EQ(b[8], 3);
    EXPECT_EQ(b[42], 255);
    EXPECT_EQ(b[53] & 7, 6);
    ASSERT_EQ(chip_.surfaceSets.size(), 1u);
    const auto &set = chip_.surfaceSets[0].entries;
    // The 48 entries are three groups of 16. The single reference is at index 16, the first of the
    // second group, and every other entry must be null.
    ASSERT_EQ(set.size(), 48u);
    for (size_t i = 0; i < 48; ++i)
        EXPECT_EQ(static_cast<void *>(set[i].pResource), i == 16 ? surfaceRecord(surfaces_[2])->pResource : nullptr) << i;
}

TEST_F(H264EncodeTest, IncompletePicturesAreRefusedBeforeAnythingRuns)
{
    const struct {
        const char *name;
        uint32_t qp;
        bool intra;
        VASurfaceID reference;
        int slices;
        bool sequence;
        // The element count multiplies the 100 bytes of the coded buffer, so 0 leaves it without
        // any storage.
        unsigned int codedElements;
        VAStatus status;
    } cases[] = {
        {"NoSequence", 30, true, VA_INVALID_SURFACE, 1, false, 1, VA_STATUS_ERROR_INVALID_PARAMETER},
        {"QpAbove51", 52, true, VA_INVALID_SURFACE, 1, true, 1, VA_STATUS_ERROR_INVALID_PARAMETER},
        {"NoReference", 30, false, VA_INVALID_SURFACE, 1, true, 1, VA_STATUS_ERROR_INVALID_SURFACE},
        {"TwoSliceBuffers", 30, true, VA_INVALID_SURFACE, 2, true, 1, VA_STATUS_ERROR_INVALID_PARAMETER},
        // No room for the segment header the picture binds to its context.
        {"ACodedBufferOfNoElements", 30, true, VA_INVALID_SURFACE, 1, true, 0, VA_STATUS_ERROR_INVALID_BUFFER},
    };
    // encode() works on coded_, so each case puts its own buffer there; the fixture's buffer is
    // kept here and put back after the loop.
    const VABufferID coded = coded_;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(vtable_.vaCreateBuffer(&ctx_, id_, VAEncCodedBufferType, 100, c.codedElements, nullptr, &coded_),
                  VA_STATUS_SUCCESS);
        EXPECT_EQ(encode(c.qp, c.intra, c.reference, c.slices, c.sequence), c.status);
        // A refused picture keeps no hold on its coded buffer, which can still be destroyed.
        EXPECT_EQ(vtable_.vaDestroyBuffer(&ctx_, coded_), VA_STATUS_SUCCESS);
    }
    coded_ = coded;
    // Both counts cover all the cases together: no refused picture got as far as setting a render
    // target, let alone executing.
    EXPECT_EQ(chip_.count(ChipOp::DecodeExecute), 0u);
    EXPECT_EQ(chip_.count(ChipOp::SetDecodeRenderTarget), 0u);
}

TEST_F(H264EncodeTest, TheCodedBufferMapsItsHeaderThenTheCodedData)
{
    // Before any picture: an empty segment of 4096 bytes right behind the 64-byte header.
    void *mapped = nullptr;
    ASSERT_EQ(vtable_.vaMapBuffer(&ctx_, coded_, &mapped), VA_STATUS_SUCCESS);
    auto *segment = static_cast<Segment032 *>(mapped);
    // The segment size does not follow the 100 bytes asked for when the buffer was created.
    EXPECT_EQ(segment->size, 4096u);
    EXPECT_EQ(segment->buf, static_cast<uint8_t *>(mapped) + 64);
    EXPECT_EQ(segment->next, nullptr);
    EXPECT_EQ(vtable_.vaUnmapBuffer(&ctx_, coded_), VA_STATUS_SUCCESS);
    // Nothing has been encoded yet, so neither the map nor the unmap has anything to lock on the
    // chip.
    EXPECT_EQ(chip_.count(ChipOp::LockandUnlockBITSBuffer), 0u);
    // Besides the fixture's surfaces there is exactly one more resource, the one that receives the
    // coded data.
    ASSERT_EQ(chip_.creations.size(), kSurfaces + 1u);
    EXPECT_EQ(chip_.creations.back().description.Format, 156u);
    EXPECT_EQ(chip_.creations.back().surface.Width, 2048u);
    EXPECT_EQ(chip_.creations.back().surface.Height, 1024u);

    // After one: the encoder's coded data, locked until the unmap.
    ASSERT_EQ(encode(30, true), VA_STATUS_SUCCESS);
    // The bytes are set after the picture and before the map, which shows that the size and
    // address are fetched when the buffer is mapped.
    chip_.codedBytes = {0, 0, 0, 1, 0x67, 0x42};
    ASSERT_EQ(vtable_.vaMapBuffer(&ctx_, coded_, &mapped), VA_STATUS_SUCCESS);
    segment = static_cast<Segment032 *>(mapped);
    EXPECT_EQ(segment->size, 6u);
    // The segment now points straight at the chip's data and no longer at the space behind the
    // header; nothing is copied.
    EXPECT_EQ(segment->buf, chip_.codedBytes.data());
    EXPECT_EQ(segment->bit_offset, 0u);
    EXPECT_EQ(segment->status, 0u);
    // The record is copied, because the unmap below adds another one to the same list.
    const _LockBITS lock = chip_.bitstreamLocks.back();
    EXPECT_EQ(lock.lock, 1u);
    EXPECT_EQ(lock.hDecode, contextRecord(id_)->hDecode);
    // The resource is read while the buffer is mapped and kept, so that the unlock and the later
    // destruction can be checked against it.
    void *resource = static_cast<_kqg_coded_buffer_segment *>(mapped)->pCodedResource;
    EXPECT_EQ(static_cast<void *>(lock.pResource), resource);
    EXPECT_EQ(vtable_.vaUnmapBuffer(&ctx_, coded_), VA_STATUS_SUCCESS);
    EXPECT_EQ(chip_.bitstreamLocks.back().lock, 0u);
    EXPECT_EQ(static_cast<void *>(chip_.bitstreamLocks.back().pResource), resource);

    // A refused lock is the map's answer, with no address.
    chip_.FailNext(ChipOp::LockandUnlockBITSBuffer, kqgtest::kChipBadArgument);
    // The address from the mapping before is cleared, otherwise the null check below would see
    // that old value.
    mapped = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(vtable_.vaMapBuffer(&ctx_, coded_, &mapped), VA_STATUS_ERROR_OPERATION_FAILED);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "kqg_drv_video error: kqg_driver_data::LockandUnlockBITSBuffer Failed\n");
    EXPECT_EQ(mapped, nullptr);

    // Destroying the buffer destroys its resource.
    ASSERT_EQ(vtable_.vaDestroyBuffer(&ctx_, coded_), VA_STATUS_SUCCESS);
    // The pointer now serves only as a key: the chip no longer knows a resource by it.
    EXPECT_EQ(chip_.resource(resource), nullptr);
}

// Unmapping a coded buffer unlocks the coded data only as often as a mapping locked it: an
// unmap without a mapping unlocks nothing, which the kernel would refuse.
TEST_F(H264EncodeTest, UnmappingACodedBufferUnlocksOnlyWhatAMappingLocked)
{
    ASSERT_EQ(encode(30, true), VA_STATUS_SUCCESS);
    // Taken after the picture, so that the counts below measure only the mapping calls.
    const size_t locks = chip_.count(ChipOp::LockandUnlockBITSBuffer);
    EXPECT_EQ(vtable_.vaUnmapBuffer(&ctx_, coded_), VA_STATUS_SUCCESS);
    EXPECT_EQ(chip_.count(ChipOp::LockandUnlockBITSBuffer), locks) << "nothing was locked";
    chip_.codedBytes = {0, 0, 0, 1};
    void *mapped = nullptr;
    ASSERT_EQ(vtable_.vaMapBuffer(&ctx_, coded_, &mapped), VA_STATUS_SUCCESS);
    EXPECT_EQ(vtable_.vaUnmapBuffer(&ctx_, coded_), VA_STATUS_SUCCESS);
    EXPECT_EQ(vtable_.vaUnmapBuffer(&ctx_, coded_), VA_STATUS_SUCCESS);
    // The second unmap adds nothing: without the pairing the count would have grown by 3.
    ASSERT_EQ(chip_.count(ChipOp::LockandUnlockBITSBuffer), locks + 2) << "one lock, one unlock";
    EXPECT_EQ(chip_.bitstreamLocks.back().lock, 0u);
}

// A coded buffer is bound to the context that encoded into it only while that context
// lives: a decoder made after it, which takes its identifier, is not asked for the coded
// data, and the mapping names no context.
TEST_F(H264EncodeTest, ACodedBufferIsBoundToNoContextOnceItsContextIsDestroyed)
{
    ASSERT_EQ(encode(30, true), VA_STATUS_SUCCESS);
    ASSERT_EQ(vtable_.vaDestroyContext(&ctx_, id_), VA_STATUS_SUCCESS);
    // The test depends on this reuse. If the new decoder had another identifier, a stale binding
    // by identifier could not reach it and the checks below would prove little.
    ASSERT_EQ(open(VAProfileMPEG2Main, 64, 32), id_) << "the identifier is taken again";
    const size_t locks = chip_.count(ChipOp::LockandUnlockBITSBuffer);
    void *mapped = nullptr;
    ASSERT_EQ(vtable_.vaMapBuffer(&ctx_, coded_, &mapped), VA_STATUS_SUCCESS);
    // After the picture this field named the encoding context, so destroying that context must
    // have cleared the binding, or the map must have found it gone.
    EXPECT_EQ(static_cast<_kqg_coded_buffer_segment *>(mapped)->pContext, nullptr);
    EXPECT_EQ(vtable_.vaUnmapBuffer(&ctx_, coded_), VA_STATUS_SUCCESS);
    EXPECT_EQ(chip_.count(ChipOp::LockandUnlockBITSBuffer), locks) << "no decode device is asked";
}

}  // namespace
