// Picture submission on the recording chip device: the buffers a context holds across
// pictures, what EndPicture runs and answers, the compressed-buffer lists as the decode
// device receives them, and the render target and reference pictures.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "device/dxva_guids.h"
#include "va/kqg_buffer_store.h"
#include "va/kqg_config.h"
#include "va/kqg_picture.h"
#include "va/kqg_surface.h"
#include "va_fixture.h"

// The address sanitizer's answer whether a heap block is still allocated; absent in other
// builds.
extern "C" int __sanitizer_get_ownership(const volatile void *p) __attribute__((weak));

namespace {

using kqgtest::ChipOp;

// The chip's answers are 32-bit codes with the top bit set for failure. Going through int32_t
// keeps them negative in a 64-bit long: 0x80000002 becomes -2147483646, where a direct conversion
// would give 2147483650.
constexpr long kOutOfMemory = static_cast<int32_t>(0x80000002u);
constexpr long kNotSupported = static_cast<int32_t>(0x80000001u);
constexpr int kProfileJpeg = VAProfileJPEGBaseline;

// A heap block given back: checked where the address sanitizer can tell (its quarantine
// keeps the address from being reused meanwhile).
void expectFreed(void *block)
{
    // A weak function that nothing defines has a null address, so without the sanitizer the check
    // is skipped and the program still links.
    if (__sanitizer_get_ownership) {
        EXPECT_EQ(__sanitizer_get_ownership(block), 0) << "still allocated";
    }
}

class VaPictureTest : public vatest::VaDoubleTest {
protected:
    void SetUp() override
    {
        VaDoubleTest::SetUp();
        // A skip or a fatal failure in the base's SetUp returns from that function alone, so it
        // has to be looked for here before the driver is used.
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_EQ(createSurfaces(64, 32, surfaces_, 2), VA_STATUS_SUCCESS);
    }

    // Gives the driver's own record for a context id, so that tests can look at state the VA calls
    // don't show. surface() does the same with the surface heap.
    object_context *context(VAContextID id)
    {
        return record<object_context>(&kqg_driver_data::context_heap, id);
    }
    object_surface *surface(VASurfaceID id)
    {
        return record<object_surface>(&kqg_driver_data::surface_heap, id);
    }
    // Takes the list by value because vaRenderPicture wants a pointer to ids that aren't const. An
    // empty list is passed on too, with a count of 0.
    VAStatus render(VAContextID context, std::vector<VABufferID> buffers)
    {
        return vtable_.vaRenderPicture(&ctx_, context, buffers.data(), static_cast<int>(buffers.size()));
    }
    // Begins a picture on the first surface and hands over picture parameters and slice data.
    void submitPicture(VAContextID context)
    {
        // A failed assertion returns from this function alone, so callers wrap it in
        // ASSERT_NO_FATAL_FAILURE. The 16 bytes of parameters are no real record, which is enough
        // for JPEG as nothing of it is translated.
        ASSERT_EQ(vtable_.vaBeginPicture(&ctx_, context, surfaces_[0]), VA_STATUS_SUCCESS);
        ASSERT_EQ(render(context, {createBuffer(context, VAPictureParameterBufferType, 16),
                                   createBuffer(context, VASliceDataBufferType, 64)}),
                  VA_STATUS_SUCCESS);
    }

    VASurfaceID surfaces_[2] = {};
};

// ---------------------------------------------------------------------------------------
// What a context holds

TEST_F(VaPictureTest, ADecodeContextKeepsItsMatrixAndTakesSliceDataBeyondItsFirstSlots)
{
    const VAContextID id = createContext(VAProfileMPEG2Main, VAEntrypointVLD, {surfaces_[0]});
    ASSERT_EQ(vtable_.vaBeginPicture(&ctx_, id, surfaces_[0]), VA_STATUS_SUCCESS);
    const VABufferID picture = createBuffer(id, VAPictureParameterBufferType, 8, 0xa5);
    const VABufferID matrix = createBuffer(id, VAIQMatrixBufferType, 8);
    const VABufferID map = createBuffer(id, VASliceGroupMapBufferType, 8);
    // Buffers are taken in list order until one is refused: the group map at the end causes the
    // error, and by then the picture parameters and the matrix are already in the context.
    EXPECT_EQ(render(id, {picture, matrix, map}), VA_STATUS_ERROR_UNSUPPORTED_BUFFERTYPE);
    KQG_DECODE_STATE &decode = context(id)->codec_state.decode;
    EXPECT_EQ(decode.current_render_target, surfaces_[0]);
    ASSERT_NE(decode.pic_param, nullptr) << "the buffers before the refused one stay taken";
    // Kept to compare after the next BeginPicture, where the matrix has to be the same store and
    // not an equal copy.
    buffer_store *const kept = decode.iq_matrix;
    ASSERT_NE(kept, nullptr);

    std::vector<VABufferID> slices;
    for (int i = 0; i < 25; ++i)
        slices.push_back(createBuffer(id, VASliceDataBufferType, 4, static_cast<uint8_t>(i)));
    ASSERT_EQ(render(id, slices), VA_STATUS_SUCCESS);
    EXPECT_EQ(decode.num_slice_datas, 25);
    EXPECT_EQ(decode.slice_datas_alloc, 30);
    EXPECT_EQ(decode.slice_params_alloc, 10);
    // Each slice is filled with its own number, so this shows that growing the array neither lost
    // nor reordered earlier entries. The 25 entries end up in 30 slots, while the slice parameter
    // array, still unused, stands at 10.
    for (int i = 0; i < 25; ++i)
        EXPECT_EQ(static_cast<uint8_t *>(decode.slice_datas[i]->buffer)[0], i);

    // The application may destroy its buffers once they are handed over.
    EXPECT_EQ(vtable_.vaDestroyBuffer(&ctx_, picture), VA_STATUS_SUCCESS);
    ASSERT_NE(decode.pic_param, nullptr);
    EXPECT_EQ(static_cast<uint8_t *>(decode.pic_param->buffer)[7], 0xa5);
    // Destroying the buffer dropped the application's reference. The one left is the context's,
    // and it is what keeps the content readable.
    EXPECT_EQ(decode.pic_param->ref_count, 1);

    // The next picture starts without parameters and slices, with the same matrix.
    ASSERT_EQ(vtable_.vaBeginPicture(&ctx_, id, surfaces_[1]), VA_STATUS_SUCCESS);
    EXPECT_EQ(decode.pic_param, nullptr);
    EXPECT_EQ(decode.num_slice_datas, 0);
    // Resetting the count isn't enough: the slot has to be emptied as well, so that it doesn't go
    // on pointing at the last picture's slice.
    EXPECT_EQ(decode.slice_datas[0], nullptr);
    EXPECT_EQ(decode.iq_matrix, kept);
    EXPECT_EQ(decode.current_render_target, surfaces_[1]);
    ASSERT_EQ(chip_.beginFrames.size(), 2u);
    EXPECT_EQ(chip_.beginFrames[1].hDecode, context(id)->hDecode);
}

TEST_F(VaPictureTest, AnEncodeContextKeepsItsSequenceAndTakesItsOwnTypes)
{
    const VAContextID id = createContext(VAProfileH264Main, VAEntrypointEncSlice, {surfaces_[0]});
    ASSERT_EQ(vtable_.vaBeginPicture(&ctx_, id, surfaces_[0]), VA_STATUS_SUCCESS);
    std::vector<VABufferID> buffers;
    // (A quantisation matrix, type 11, would be taken too, but no buffer of it can be made.)
    for (int type : {VAEncSequenceParameterBufferType, VAEncPictureParameterBufferType,
                     VAPictureParameterBufferType, VAIQMatrixBufferType,
                     VAEncSliceParameterBufferType, VAEncSliceParameterBufferType})
        buffers.push_back(createBuffer(id, type, 8));
    ASSERT_EQ(render(id, buffers), VA_STATUS_SUCCESS);
    KQG_ENCODE_STATE &encode = context(id)->codec_state.encode;
    // The two kinds of picture parameters have separate places: pic_param and pic_control are both
    // filled from a list with one buffer of each type. The two slice parameter buffers add up
    // instead of replacing each other.
    EXPECT_NE(encode.seq_param, nullptr);
    EXPECT_NE(encode.pic_param, nullptr);
    EXPECT_NE(encode.pic_control, nullptr);
    EXPECT_NE(encode.iq_matrix, nullptr);
    EXPECT_EQ(encode.num_slice_params, 2);
    EXPECT_EQ(render(id, {createBuffer(id, VASliceDataBufferType, 8)}),
              VA_STATUS_ERROR_UNSUPPORTED_BUFFERTYPE);

    ASSERT_EQ(vtable_.vaBeginPicture(&ctx_, id, surfaces_[1]), VA_STATUS_SUCCESS);
    // The sequence parameters outlive the picture, as the matrix does in a decode context, while
    // the picture parameters and the slices have to be sent again.
    EXPECT_NE(encode.seq_param, nullptr);
    EXPECT_EQ(encode.pic_param, nullptr);
    EXPECT_EQ(encode.num_slice_params, 0);
    EXPECT_EQ(encode.current_render_target, surfaces_[1]);
}

TEST_F(VaPictureTest, UnknownObjectsAndBuffersWithoutHostMemoryAreRefused)
{
    const VAContextID id = createContext(VAProfileMPEG2Main, VAEntrypointVLD, {surfaces_[0]});
    // The unknown ids in this test have the high bits of their kind but an index, 0x777, far past
    // the few objects made here.
    EXPECT_EQ(vtable_.vaBeginPicture(&ctx_, 0x2000777, surfaces_[0]), VA_STATUS_ERROR_INVALID_CONTEXT);
    EXPECT_EQ(vtable_.vaBeginPicture(&ctx_, id, 0x4000777), VA_STATUS_ERROR_INVALID_SURFACE);
    // The context is looked up even when the list is empty and there is nothing to take.
    EXPECT_EQ(render(0x2000777, {}), VA_STATUS_ERROR_INVALID_CONTEXT);
    EXPECT_EQ(render(id, {0x8000777}), VA_STATUS_ERROR_INVALID_BUFFER);
    // Unlike 0x8000777, the image's buffer does exist, but it has no host memory that a context
    // could take, so the answer is the same.
    VAImage image = createImage(VA_FOURCC_YUY2, 16, 16);
    EXPECT_EQ(render(id, {image.buf}), VA_STATUS_ERROR_INVALID_BUFFER) << "an image's memory";
    EXPECT_EQ(vtable_.vaRenderPicture(&ctx_, id, nullptr, 1), VA_STATUS_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(vtable_.vaEndPicture(&ctx_, 0x2000777), VA_STATUS_ERROR_INVALID_CONTEXT);

    chip_.FailNext(ChipOp::DecodeBeginFrame, kqgtest::kChipBadArgument);
    EXPECT_EQ(vtable_.vaBeginPicture(&ctx_, id, surfaces_[0]), VA_STATUS_ERROR_OPERATION_FAILED);
}

// ---------------------------------------------------------------------------------------
// EndPicture

TEST_F(VaPictureTest, APictureWithoutItsParametersOrDataAnswers18AndRunsNothing)
{
    const VAContextID decode = createContext(kProfileJpeg, VAEntrypointVLD, {surfaces_[0]});
    const VAContextID encode = createContext(VAProfileH264Main, VAEntrypointEncSlice, {surfaces_[0]});
    ASSERT_EQ(vtable_.vaBeginPicture(&ctx_, decode, surfaces_[0]), VA_STATUS_SUCCESS);
    ASSERT_EQ(vtable_.vaBeginPicture(&ctx_, encode, surfaces_[0]), VA_STATUS_SUCCESS);
    // Copied after both frames were begun. The comparison with the whole sequence below shows that
    // the three refusals reached the chip with nothing, not even the end of a frame.
    const std::vector<ChipOp> before = chip_.calls;
    EXPECT_EQ(vtable_.vaEndPicture(&ctx_, decode), VA_STATUS_ERROR_INVALID_PARAMETER) << "nothing";
    ASSERT_EQ(render(decode, {createBuffer(decode, VAPictureParameterBufferType, 8),
                              createBuffer(decode, VASliceParameterBufferType, 8)}),
              VA_STATUS_SUCCESS);
    EXPECT_EQ(vtable_.vaEndPicture(&ctx_, decode), VA_STATUS_ERROR_INVALID_PARAMETER) << "no slice data";
    ASSERT_EQ(render(encode, {createBuffer(encode, VAEncPictureParameterBufferType, 8)}), VA_STATUS_SUCCESS);
    EXPECT_EQ(vtable_.vaEndPicture(&ctx_, encode), VA_STATUS_ERROR_INVALID_PARAMETER) << "no slices";
    EXPECT_EQ(chip_.calls, before);

    // With slice data the decode picture is complete, so what is left to fail is the
    // configuration. EndPicture looks for it when it is called, and the context outlives the
    // configuration it was made with.
    ASSERT_EQ(render(decode, {createBuffer(decode, VASliceDataBufferType, 8)}), VA_STATUS_SUCCESS);
    EXPECT_EQ(vtable_.vaDestroyConfig(&ctx_, context(decode)->config_id), VA_STATUS_SUCCESS);
    EXPECT_EQ(vtable_.vaEndPicture(&ctx_, decode), VA_STATUS_ERROR_INVALID_CONFIG);
}

// JPEG translates nothing: the execution has nothing to run and says so, the frame is
// ended and its status is the answer.
TEST_F(VaPictureTest, AJpegPictureEndsItsFrameWithoutExecutingAnything)
{
    const VAContextID id = createContext(kProfileJpeg, VAEntrypointVLD, {surfaces_[0]});
    ASSERT_NO_FATAL_FAILURE(submitPicture(id));
    // The line on stderr is the one that the execution prints for an empty list, as VaExecuteTest
    // shows. Its error doesn't reach the caller here: EndPicture goes on to end the frame and
    // answers success.
    testing::internal::CaptureStderr();
    EXPECT_EQ(vtable_.vaEndPicture(&ctx_, id), VA_STATUS_SUCCESS);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "kqg_drv_video error: Allocate Driver Render BufferArgs out of Mem\n");
    EXPECT_EQ(chip_.count(ChipOp::DecodeExecute), 0u);
    ASSERT_EQ(chip_.endFrames.size(), 1u);
    EXPECT_EQ(chip_.endFrames[0].hDecode, context(id)->hDecode);
    EXPECT_EQ(chip_.calls.back(), ChipOp::DecodeEndFrame);

    // Starts as rendering, so that a call that answered success without writing the status would
    // be noticed.
    VASurfaceStatus status = VASurfaceRendering;
    EXPECT_EQ(vtable_.vaQuerySurfaceStatus(&ctx_, surfaces_[0], &status), VA_STATUS_SUCCESS);
    EXPECT_EQ(status, VASurfaceReady);
    EXPECT_EQ(vtable_.vaSyncSurface(&ctx_, surfaces_[0]), VA_STATUS_SUCCESS);
    EXPECT_EQ(vtable_.vaSyncSurface(&ctx_, 0x4000777), VA_STATUS_ERROR_INVALID_SURFACE);
    EXPECT_EQ(vtable_.vaQuerySurfaceStatus(&ctx_, 0x4000777, &status), VA_STATUS_ERROR_INVALID_SURFACE);
    EXPECT_EQ(vtable_.vaQuerySurfaceStatus(&ctx_, surfaces_[0], nullptr), VA_STATUS_ERROR_INVALID_PARAMETER);

    // A second picture on the same context, this time with the end of the frame made to fail: the
    // chip's refusal becomes EndPicture's answer. Stderr is captured again just to keep the
    // expected line out of the test's output.
    ASSERT_NO_FATAL_FAILURE(submitPicture(id));
    chip_.FailNext(ChipOp::DecodeEndFrame, kqgtest::kChipBadArgument);
    testing::internal::CaptureStderr();
    EXPECT_EQ(vtable_.vaEndPicture(&ctx_, id), VA_STATUS_ERROR_OPERATION_FAILED);
    testing::internal::GetCapturedStderr();
}

// One codec to run the test with. The name becomes the suffix of the test's name, so it has to be
// unique in the list and hold letters and digits only.
struct CodecCase {
    const char *name;
    int profile;
    VAEntrypoint entrypoint;
};

class VaShortParametersTest : public VaPictureTest, public ::testing::WithParamInterface<CodecCase> {};

// Every translator reads the application's records only when they are whole.
TEST_P(VaShortParametersTest, AParameterBufferShorterThanItsRecordAnswers18BeforeAnythingRuns)
{
    const VAContextID id = createContext(GetParam().profile, GetParam().entrypoint, {surfaces_[0]});
    ASSERT_EQ(vtable_.vaBeginPicture(&ctx_, id, surfaces_[0]), VA_STATUS_SUCCESS);
    const bool encode = GetParam().entrypoint == VAEntrypointEncSlice;
    // Eight bytes are enough for a buffer to count as present, which gets the picture past the
    // check for missing parts, but too few for the records of these codecs. An encode picture
    // needs slice parameters where a decode picture needs slice data.
    ASSERT_EQ(render(id, {createBuffer(id, encode ? VAEncPictureParameterBufferType : VAPictureParameterBufferType, 8),
                          createBuffer(id, encode ? VAEncSliceParameterBufferType : VASliceDataBufferType, 8)}),
              VA_STATUS_SUCCESS);
    const size_t calls = chip_.calls.size();
    EXPECT_EQ(vtable_.vaEndPicture(&ctx_, id), VA_STATUS_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(chip_.calls.size(), calls) << "nothing executed, the frame stays open";
}

// JPEG isn't in the list: nothing of it is translated, so a short parameter buffer is accepted
// there, which submitPicture relies on.
INSTANTIATE_TEST_SUITE_P(Codecs, VaShortParametersTest,
                         ::testing::Values(CodecCase{"Mpeg2", VAProfileMPEG2Main, VAEntrypointVLD},
                                           CodecCase{"Mpeg4", VAProfileMPEG4Simple, VAEntrypointVLD},
                                           CodecCase{"H264", VAProfileH264High, VAEntrypointVLD},
                                           CodecCase{"H264Encode", VAProfileH264Main, VAEntrypointEncSlice},
                                           CodecCase{"Vc1", VAProfileVC1Advanced, VAEntrypointVLD},
                                           CodecCase{"Vp8", KQG_PROFILE_VP8, VAEntrypointVLD},
                                           CodecCase{"Avs", KQG_PROFILE_AVS, VAEntrypointVLD}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Execution, render targets and references, as the translators use them

class VaExecuteTest : public VaPictureTest {
protected:
    void SetUp() override
    {
        VaPictureTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        context_ = context(createContext(VAProfileMPEG2Main, VAEntrypointVLD, {surfaces_[0]}));
        // Fetched by its qualified name and called as a plain function: the driver object, which a
        // member call would pass implicitly, is the first argument.
        execute_ = library_.Get<VAStatus(kqg_driver_data *, _KQG_VADRVARG_RENDER *)>(
            "kqg_driver_data::CodecExecute");
        allocate_ = library_.Get<int(unsigned, unsigned, void **)>("osAllocMem");
    }

    // A host block of the driver's allocator, as the translators make them.
    void *hostBlock(const std::vector<uint8_t> &bytes)
    {
        void *block = nullptr;
        // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that
        // returns a value. The block has to come from this allocator since the execution gives it
        // back.
        EXPECT_EQ(allocate_(static_cast<unsigned>(bytes.size()), 0, &block), 0);
        std::memcpy(block, bytes.data(), bytes.size());
        return block;
    }
    VAStatus execute(std::vector<_KQG_VADRVARG_COMPRESSBUF> list)
    {
        // render points into list, this function's own copy, which lives until the call is over.
        // The caller's list stays as it was and can be compared with what the chip received. The
        // lock is held until the function returns.
        _KQG_VADRVARG_RENDER render{context_, static_cast<uint32_t>(list.size()), list.data()};
        kqg_driver_lock lock(driverData());
        return execute_(driverData(), &render);
    }

    object_context *context_ = nullptr;
    VAStatus (*execute_)(kqg_driver_data *, _KQG_VADRVARG_RENDER *) = nullptr;
    int (*allocate_)(unsigned, unsigned, void **) = nullptr;
};

TEST_F(VaExecuteTest, EachKindBecomesItsBufferTypeAndHostBlocksEndWithTheExecution)
{
    const std::vector<std::vector<uint8_t>> bytes = {{1, 2, 3}, {4, 5}, {6}, {7, 8, 9, 10}};
    std::vector<_KQG_VADRVARG_COMPRESSBUF> list;
    // Kinds 0 to 3 are host blocks of different lengths. After them come two special entries:
    // macroblock control with no memory at all, and residual data that is a surface's resource and
    // not a host block.
    for (int kind = 0; kind < 4; ++kind)
        list.push_back({kind, hostBlock(bytes[kind]), static_cast<uint32_t>(bytes[kind].size())});
    list.push_back({KQG_COMPRESSBUF_MACROBLOCK_CONTROL, nullptr, 0});
    void *const residual = surface(surfaces_[1])->pResource;
    list.push_back({KQG_COMPRESSBUF_RESIDUAL_DIFFERENCE, residual, 96});
    std::vector<void *> blocks;
    for (int kind = 0; kind < 4; ++kind)
        blocks.push_back(list[kind].pData);

    ASSERT_EQ(execute(list), VA_STATUS_SUCCESS);
    ASSERT_EQ(chip_.executes.size(), 1u);
    const auto &run = chip_.executes[0];
    EXPECT_EQ(run.args.hDecode, context_->hDecode);
    ASSERT_EQ(run.entries.size(), 6u);
    // In list order: kinds 0 to 3 become 150, 154, 155 and 156, then macroblock control 151 and
    // residual difference 152. The types don't rise in step with the kinds, so a fixed offset
    // can't replace the mapping.
    const uint32_t types[] = {150, 154, 155, 156, 151, 152};
    for (size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(run.entries[i].CompressedBufferType, types[i]);
        // 1 for the host entries, including the one without memory, and 0 for the resource.
        EXPECT_EQ(run.entries[i].BufferIndex, i < 5 ? 1u : 0u);
        EXPECT_EQ(run.entries[i].DataOffset, 0u);
        EXPECT_EQ(run.entries[i].DataSize, list[i].size);
        EXPECT_EQ(run.entries[i].hBuffer, list[i].pData);
        // run.data holds the bytes as they were during the execution. The blocks themselves have
        // been given back by now, so hBuffer above is compared as an address and not read through.
        if (i < 4) {
            EXPECT_EQ(run.data[i], bytes[i]);
        }
    }
    EXPECT_EQ(run.entries[5].hBuffer, residual);
    EXPECT_NE(chip_.resource(residual), nullptr) << "a resource is not freed";
    for (void *block : blocks)
        expectFreed(block);
}

TEST_F(VaExecuteTest, TheChipsFailureIsOutOfMemoryOrFailedAndAnEmptyListRunsNothing)
{
    // Out of memory has an answer of its own, while the other two failures share one. An answer of
    // 0 arms no failure. The block has to be freed in each case, also when the chip refused the
    // execution.
    const struct {
        long answer;
        VAStatus status;
    } cases[] = {
        {0, VA_STATUS_SUCCESS},
        {kOutOfMemory, VA_STATUS_ERROR_ALLOCATION_FAILED},
        {kqgtest::kChipBadArgument, VA_STATUS_ERROR_OPERATION_FAILED},
        {kNotSupported, VA_STATUS_ERROR_OPERATION_FAILED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.answer);
        if (c.answer)
            chip_.FailNext(ChipOp::DecodeExecute, c.answer);
        void *block = hostBlock({1, 2});
        EXPECT_EQ(execute({{KQG_COMPRESSBUF_PICTURE_PARAMETERS, block, 2}}), c.status);
        expectFreed(block);
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(execute({}), VA_STATUS_ERROR_ALLOCATION_FAILED);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "kqg_drv_video error: Allocate Driver Render BufferArgs out of Mem\n");
    // One execution for each of the four cases, the failed ones included; the empty list added
    // none.
    EXPECT_EQ(chip_.executes.size(), 4u);
}

TEST_F(VaExecuteTest, TheRenderTargetAndReferencesReachTheDecodeDeviceOrEndThePicture)
{
    auto *setRenderTarget = library_.Get<VAStatus(kqg_driver_data *, object_context *, object_surface *)>(
        "kqg_set_render_target");
    // The context was created with surfaces_[0] alone, so this also shows that a surface outside
    // that list is accepted as its target.
    object_surface *target = surface(surfaces_[1]);
    ASSERT_EQ(setRenderTarget(driverData(), context_, target), VA_STATUS_SUCCESS);
    ASSERT_EQ(chip_.renderTargets.size(), 1u);
    EXPECT_EQ(chip_.renderTargets[0].hDecode, context_->hDecode);
    EXPECT_EQ(chip_.renderTargets[0].hRenderTarget, target->pResource);
    EXPECT_EQ(chip_.renderTargets[0].SubResourceIndex, 0u);
    // Setting the target also notes in the surface's record which context decodes into it.
    EXPECT_EQ(target->decoding_context, context_->context_id);
    chip_.FailNext(ChipOp::SetDecodeRenderTarget, kqgtest::kChipBadArgument);
    EXPECT_EQ(setRenderTarget(driverData(), context_, target), VA_STATUS_ERROR_OPERATION_FAILED);

    auto *setReferences = library_.Get<VAStatus(kqg_driver_data *, _KQG_VADRVARG_SETSURFACES *)>(
        "kqg_driver_data::SetCodecAllRefSurfaces");
    _KQG_VADRVARG_SETSURFACES references{context_, {}};
    // Slots 0 and 5 are filled with a gap between them: the chip has to receive the surfaces at
    // their own places, with null resources in the other slots, and not as a packed list.
    references.surfaces[0][0] = surface(surfaces_[0]);
    references.surfaces[0][5] = target;
    references.surfaces[1][0] = target;  // read for encode contexts only
    // Captures by reference, so the same call still serves after references has been changed for
    // the encode context below.
    const auto set = [&] {
        kqg_driver_lock lock(driverData());
        return setReferences(driverData(), &references);
    };
    ASSERT_EQ(set(), VA_STATUS_SUCCESS);
    ASSERT_EQ(chip_.surfaceSets.size(), 1u);
    const auto &entries = chip_.surfaceSets[0].entries;
    ASSERT_EQ(entries.size(), 16u);
    for (size_t i = 0; i < 16; ++i) {
        void *expected = i == 0 ? surface(surfaces_[0])->pResource : i == 5 ? target->pResource : nullptr;
        EXPECT_EQ(static_cast<void *>(entries[i].pResource), expected) << i;
        EXPECT_EQ(entries[i].subResourceIndex, 0u) << i;
    }
    chip_.FailNext(ChipOp::SetCodecSurfaces, kqgtest::kChipBadArgument);
    EXPECT_EQ(set(), VA_STATUS_ERROR_OPERATION_FAILED);
    EXPECT_EQ(chip_.count(ChipOp::DecodeExecute), 0u);

    // An encode context names 48 pictures: its second and third groups follow the first.
    chip_.encodeGuid = &KQ_Encode_H264;
    references.pContext = context(createContext(VAProfileH264Main, VAEntrypointEncSlice, {surfaces_[0]}));
    // Slot s of group g lands at entry 16 * g + s: [2][15] is entry 47, and [1][0], set above and
    // left out for the decode context, is entry 16. Entry 17 belongs to a slot that was not
    // filled, so its resource is null.
    references.surfaces[2][15] = surface(surfaces_[0]);
    ASSERT_EQ(set(), VA_STATUS_SUCCESS);
    const auto &encoder = chip_.surfaceSets.back();
    EXPECT_EQ(encoder.args.hDecode, references.pContext->hDecode);
    ASSERT_EQ(encoder.entries.size(), 48u);
    EXPECT_EQ(static_cast<void *>(encoder.entries[16].pResource), target->pResource);
    EXPECT_EQ(static_cast<void *>(encoder.entries[47].pResource), surface(surfaces_[0])->pResource);
    EXPECT_EQ(encoder.entries[17].pResource, nullptr);
}

}  // namespace
