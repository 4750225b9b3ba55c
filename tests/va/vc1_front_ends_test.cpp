// The same VC-1 pictures through both front ends: the VA-API translator over the recording
// chip-device double, and the VDPAU decoder of the recording test build of the VDPAU
// library on the same display. The decode device reads one layout from both, so the
// picture's sequence and picture flags (bytes 17 to 34 of the picture parameters), its
// slice entry and its bitstream must agree bit for bit.
#include <gtest/gtest.h>
#include <vdpau/vdpau.h>
#include <vdpau/vdpau_x11.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "device/dxva_buffers.h"
#include "support/decode_records.h"
#include "support/driver_library.h"
#include "translate_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One picture's fields, as both front ends' records carry them.
struct Vc1Picture {
    // Shown through SCOPED_TRACE, so a failed comparison says which picture it belongs to.
    const char *name;
    VAProfile vaProfile;
    VdpDecoderProfile vdpProfile;
    char type;  // 'I', 'P', 'B' or 'b' (BI)
    // The table in the test fills these 24 numbers by position, from here down to maxB. A field
    // added, removed or moved has to change in every row too, since the compiler accepts shifted
    // values without complaint.
    uint8_t postproc, pulldown, interlace, tfcntr, finterp, psf;
    uint8_t dquant, panscan, refdist, quantizer, extendedMv, extendedDmv, overlap;
    uint8_t vstransform, loopfilter, fastuvmc, lumaFlag, luma, chromaFlag, chroma;
    uint8_t multires, syncmarker, rangered, maxB;
    Bytes data;
};

// Fields without a counterpart in Vc1Picture stay zero through the value initialisation. The
// VA-API fields are mostly bit-fields that silently drop high bits, so a table value has to fit
// its field: 7 is the largest max_b_frames.
VAPictureParameterBufferVC1 vaPicture(const Vc1Picture &p)
{
    VAPictureParameterBufferVC1 va{};
    // VA-API's mark for no surface is all ones, not zero, so the zeroed structure alone would name
    // surface 0 as a reference.
    va.forward_reference_picture = VA_INVALID_SURFACE;
    va.backward_reference_picture = VA_INVALID_SURFACE;
    va.inloop_decoded_picture = VA_INVALID_SURFACE;
    auto &seq = va.sequence_fields.bits;
    seq.pulldown = p.pulldown, seq.interlace = p.interlace, seq.tfcntrflag = p.tfcntr;
    seq.finterpflag = p.finterp, seq.psf = p.psf, seq.multires = p.multires;
    seq.overlap = p.overlap, seq.syncmarker = p.syncmarker, seq.rangered = p.rangered;
    seq.max_b_frames = p.maxB;
    va.entrypoint_fields.bits.panscan_flag = p.panscan;
    va.entrypoint_fields.bits.loopfilter = p.loopfilter;
    va.fast_uvmc_flag = p.fastuvmc;
    va.post_processing = p.postproc;
    auto &range = va.range_mapping_fields.bits;
    range.luma_flag = p.lumaFlag, range.luma = p.luma, range.chroma_flag = p.chromaFlag, range.chroma = p.chroma;
    // VA-API numbers the B and BI pictures 2 and 3.
    va.picture_fields.bits.picture_type = p.type == 'I' ? 0 : p.type == 'P' ? 1 : p.type == 'B' ? 2 : 3;
    va.reference_fields.bits.reference_distance_flag = p.refdist;
    va.mv_fields.bits.extended_mv_flag = p.extendedMv;
    va.mv_fields.bits.extended_dmv_flag = p.extendedDmv;
    va.pic_quantizer_fields.bits.dquant = p.dquant;
    va.pic_quantizer_fields.bits.quantizer = p.quantizer;
    va.transform_fields.bits.variable_sized_transform_flag = p.vstransform;
    return va;
}

// The VDPAU twin of vaPicture. A field set in only one of the two would make the records differ
// for a reason outside the front ends, so both have to be extended together.
VdpPictureInfoVC1 vdpPicture(const Vc1Picture &p)
{
    VdpPictureInfoVC1 vdp{};
    // As in VA-API, no surface is all ones here, and a zero left by the initialisation would count
    // as a handle.
    vdp.forward_reference = VDP_INVALID_HANDLE;
    vdp.backward_reference = VDP_INVALID_HANDLE;
    // VDPAU numbers the B and BI pictures 3 and 4.
    vdp.picture_type = p.type == 'I' ? 0 : p.type == 'P' ? 1 : p.type == 'B' ? 3 : 4;
    vdp.postprocflag = p.postproc, vdp.pulldown = p.pulldown, vdp.interlace = p.interlace;
    vdp.tfcntrflag = p.tfcntr, vdp.finterpflag = p.finterp, vdp.psf = p.psf;
    vdp.dquant = p.dquant, vdp.panscan_flag = p.panscan, vdp.refdist_flag = p.refdist;
    vdp.quantizer = p.quantizer, vdp.extended_mv = p.extendedMv, vdp.extended_dmv = p.extendedDmv;
    vdp.overlap = p.overlap, vdp.vstransform = p.vstransform, vdp.loopfilter = p.loopfilter;
    vdp.fastuvmc = p.fastuvmc, vdp.range_mapy_flag = p.lumaFlag, vdp.range_mapy = p.luma;
    vdp.range_mapuv_flag = p.chromaFlag, vdp.range_mapuv = p.chroma, vdp.multires = p.multires;
    vdp.syncmarker = p.syncmarker, vdp.rangered = p.rangered, vdp.maxbframes = p.maxB;
    return vdp;
}

// The recording VDPAU library with a device on the test's display.
class RecordingVdpau {
public:
    // Loading waits for open(), because gtest's ASSERT macros return from the function and cannot
    // be used in a constructor.
    RecordingVdpau() : library_(KQG_VDPAU_RECORDING_DRIVER) {}
    ~RecordingVdpau()
    {
        // device_ is zero until open() has made its create call, and getProcAddress_ is null just
        // as long, so the guard keeps a failed load from calling through a null pointer. The body
        // runs before library_ is destroyed, so the library's code is still there for the call.
        if (device_)
            function<VdpDeviceDestroy>(VDP_FUNC_ID_DEVICE_DESTROY)(device_);
    }

    // A failed ASSERT only returns from open(), so the caller has to check for fatal failures
    // before it calls decode().
    void open(Display *display)
    {
        std::string reason;
        ASSERT_TRUE(library_.Load(&reason)) << reason;
        // The one entry point taken by symbol name. It also fills in getProcAddress_, through
        // which function() finds all the others.
        auto *create = library_.Get<VdpDeviceCreateX11>("vdp_imp_device_create_x11");
        ASSERT_EQ(create(display, 0, &device_, &getProcAddress_), VDP_STATUS_OK);
    }

    // What the decoder handed on for one picture of a fresh decoder of the profile and size.
    kqgtest::RecordedPicture decode(VdpDecoderProfile profile, uint32_t width, uint32_t height,
                                    const VdpPictureInfoVC1 &info, const Bytes &data, const std::string &records)
    {
        VdpDecoder decoder = 0;
        VdpVideoSurface surface = 0;
        // EXPECT is used throughout because ASSERT needs a function returning void. Decoder and
        // surface are made anew for each picture, so no earlier picture can influence the record.
        EXPECT_EQ(function<VdpDecoderCreate>(VDP_FUNC_ID_DECODER_CREATE)(device_, profile, width, height, 2, &decoder),
                  VDP_STATUS_OK);
        EXPECT_EQ(function<VdpVideoSurfaceCreate>(VDP_FUNC_ID_VIDEO_SURFACE_CREATE)(
                      device_, VDP_CHROMA_TYPE_420, width, height, &surface),
                  VDP_STATUS_OK);
        // The buffer only points at the caller's bytes, which outlive the render call.
        const VdpBitstreamBuffer buffer{VDP_BITSTREAM_BUFFER_VERSION, data.data(), static_cast<uint32_t>(data.size())};
        // Names the file that is read back below. It is set just for the render call, so the
        // VA-API half of the next round does not run with it.
        setenv("KQG_TEST_DECODE_RECORDS", records.c_str(), 1);
        // VdpPictureInfo is an untyped alias, so the compiler cannot check that the structure
        // passed matches the decoder's profile. The table pairs them.
        EXPECT_EQ(function<VdpDecoderRender>(VDP_FUNC_ID_DECODER_RENDER)(
                      decoder, surface, reinterpret_cast<const VdpPictureInfo *>(&info), 1, &buffer),
                  VDP_STATUS_OK);
        unsetenv("KQG_TEST_DECODE_RECORDS");
        function<VdpVideoSurfaceDestroy>(VDP_FUNC_ID_VIDEO_SURFACE_DESTROY)(surface);
        function<VdpDecoderDestroy>(VDP_FUNC_ID_DECODER_DESTROY)(decoder);
        const std::vector<kqgtest::RecordedPicture> pictures = kqgtest::RecordedPictures(kqgtest::ReadFile(records));
        // The caller gives the same path for each picture, so the file goes away before the next
        // one and the count of one below concerns this picture alone.
        std::remove(records.c_str());
        EXPECT_EQ(pictures.size(), 1u);
        // An empty record instead of an index into an empty vector; the caller's check for three
        // buffers then stops the test.
        return pictures.empty() ? kqgtest::RecordedPicture{} : pictures[0];
    }

private:
    // VDPAU declares its entry points as function types, so the template takes such a type and
    // returns a pointer to it. The identifier has to belong to the same function, as the cast
    // checks nothing.
    template <typename VdpFunction>
    VdpFunction *function(VdpFuncId id)
    {
        void *pointer = nullptr;
        EXPECT_EQ(getProcAddress_(device_, id, &pointer), VDP_STATUS_OK) << "identifier " << id;
        return reinterpret_cast<VdpFunction *>(pointer);
    }

    kqgtest::DriverLibrary library_;
    VdpDevice device_ = 0;
    VdpGetProcAddress *getProcAddress_ = nullptr;
};

// Adds a scratch directory for the VDPAU records; the VA-API side is read through the base fixture
// and needs no file.
class Vc1FrontEndsTest : public vatest::VaTranslateTest {
protected:
    kqgtest::TempDir scratch_;
};

TEST_F(Vc1FrontEndsTest, BothFrontEndsHandOnTheSamePicture)
{
    // The two bitstreams differ in whether the data opens with a 00 00 01 prefix, so the slice
    // entries and bitstreams are compared for both forms.
    const Bytes headerBits = {0xc4, 0x21, 0x9f, 0x00, 0x5a, 0x5a, 0x5a};
    const Bytes startCode = {0x00, 0x00, 0x01, 0x0d, 0x7e, 0x5a, 0x5a, 0x5a};
    // The numbers follow the field order of Vc1Picture. In the first row the seventh, 3, is
    // dquant, the eighteenth, 5, is luma and the last, 7, is maxB. The second row gives luma 2
    // with its flag at 0, so both front ends must also treat a value without its flag alike.
    const Vc1Picture pictures[] = {
        {"advanced interlaced B with every flag", VAProfileVC1Advanced, VDP_DECODER_PROFILE_VC1_ADVANCED, 'B',
         1, 1, 1, 1, 1, 1, 3, 1, 1, 3, 1, 1, 1, 1, 1, 1, 1, 5, 1, 3, 1, 1, 1, 7, headerBits},
        {"advanced progressive BI with a start code", VAProfileVC1Advanced, VDP_DECODER_PROFILE_VC1_ADVANCED, 'b',
         0, 1, 0, 0, 1, 0, 1, 0, 1, 2, 0, 1, 0, 1, 0, 1, 0, 2, 1, 6, 0, 0, 0, 2, startCode},
        {"main intra", VAProfileVC1Main, VDP_DECODER_PROFILE_VC1_MAIN, 'I',
         0, 0, 0, 0, 1, 0, 2, 0, 0, 1, 1, 0, 1, 1, 1, 0, 0, 0, 0, 0, 1, 1, 1, 3, headerBits},
        {"simple predicted", VAProfileVC1Simple, VDP_DECODER_PROFILE_VC1_SIMPLE, 'P',
         0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, headerBits},
    };
    RecordingVdpau vdpau;
    ASSERT_NO_FATAL_FAILURE(vdpau.open(display_));
    for (const Vc1Picture &p : pictures) {
        SCOPED_TRACE(p.name);
        const VAContextID id = open(p.vaProfile, 1280, 720);
        ASSERT_EQ(decode(id, {buffer(id, VAPictureParameterBufferType, vaPicture(p)),
                              bytes(id, VASliceDataBufferType, p.data)}),
                  VA_STATUS_SUCCESS);
        // The VA-API results are copied out first and compared once the VDPAU side has run.
        const Bytes vaParameters = host(vatest::kPictureParameters);
        const Bytes vaSlice = host(vatest::kSliceControl);
        // The length comes from the entry handed on, not from p.data, so anything the translator
        // adds to the data is compared as well.
        const Bytes vaBitstream = bitstream(id, entry(vatest::kBitstream)->DataSize);

        const kqgtest::RecordedPicture vdp =
            vdpau.decode(p.vdpProfile, 1280, 720, vdpPicture(p), p.data, scratch_.File("records"));
        // The buffers are looked up by type: 150 is compared with the picture parameters, 155 with
        // the slice control and 156 with the bitstream.
        ASSERT_EQ(vdp.buffers.size(), 3u);
        const Bytes &vdpParameters = vdp.buffers.at(150);
        // Both sizes are checked before the iterators below reach into the blocks.
        ASSERT_EQ(vaParameters.size(), 44u);
        ASSERT_EQ(vdpParameters.size(), 44u);
        // The end is exclusive: 17 up to 35 gives the 18 bytes 17 to 34. Bytes outside that range
        // may differ between the front ends.
        EXPECT_EQ(Bytes(vdpParameters.begin() + 17, vdpParameters.begin() + 35),
                  Bytes(vaParameters.begin() + 17, vaParameters.begin() + 35));
        EXPECT_EQ(vdp.buffers.at(155), vaSlice);
        EXPECT_EQ(vdp.buffers.at(156), vaBitstream);
    }
}

}  // namespace
