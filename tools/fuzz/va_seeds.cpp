// kqg_va_fuzz_seeds CODEC MEDIA_DIR OUT_DIR: writes the seeds of a VA-API picture fuzz
// target (va_fuzz_input.h) from the streams of MEDIA_DIR: the first pictures of each
// stream of the codec with the VA buffers a client hands over for them, the parameters
// read from the stream's own headers. The H.264, VC-1 and VP8 streams are read by the
// tests' front ends (tests/support), the MPEG-2 and MPEG-4 ones here; the codecs without
// streams there (AVS, JPEG, the H.264 encoder) get pictures made here.
#include <dirent.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/bit_reader.h"
#include "support/h264_feeder.h"
#include "support/ivf_reader.h"
#include "support/vc1_feeder.h"
#include "tools/fuzz/va_fuzz_input.h"

namespace {

using namespace kqgfuzz;
using kqgtest::BitReader;

constexpr uint32_t kPicturesPerStream = 6;

struct Seed {
    std::string name;
    std::vector<uint8_t> bytes;
};

std::vector<uint8_t> readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The streams of the media folder whose names begin with `prefix`, sorted.
std::vector<std::string> streams(const std::string &media, const std::string &prefix)
{
    std::vector<std::string> names;
    if (DIR *dir = opendir(media.c_str())) {
        while (const dirent *entry = readdir(dir))
            if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0)
                names.push_back(entry->d_name);
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

template <typename T>
VaRecord record(VABufferType type, const T &value)
{
    return VaBuffer(type, &value, sizeof value);
}

// The surface identifier the harness gives surface `index` of the context.
VaFixUp surfaceAt(size_t offset, uint32_t index)
{
    return {static_cast<uint16_t>(offset), kVaSurfaceId, static_cast<uint8_t>(index % kVaSurfaces)};
}

VaFixUp noSurfaceAt(size_t offset)
{
    return {static_cast<uint16_t>(offset), kVaSurfaceId, static_cast<uint8_t>(kVaSurfaces)};
}

VaHeader headerOf(uint8_t variant, uint32_t width, uint32_t height, uint32_t target)
{
    VaHeader h;
    h.variant = variant;
    h.width = static_cast<uint16_t>(width);
    h.height = static_cast<uint16_t>(height);
    h.target = static_cast<uint8_t>(target % kVaSurfaces);
    return h;
}

// Start codes 00 00 01 xx: the offsets of their first zero.
std::vector<size_t> startCodes(const std::vector<uint8_t> &s)
{
    std::vector<size_t> at;
    for (size_t i = 0; i + 3 < s.size(); ++i)
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1)
            at.push_back(i);
    return at;
}

// Reference surfaces of a stream of I, P and B pictures in decoding order, four surfaces
// in turn: the surface a picture takes, and its forward and backward references.
class ReferenceTurns {
public:
    struct Picture {
        uint32_t surface;
        int32_t forward, backward;  // -1: none
    };
    // `type`: 0 intra, 1 predicted, 2 bidirectional.
    Picture next(uint32_t type)
    {
        Picture p{next_++ % kVaSurfaces, -1, -1};
        if (type == 1)
            p.forward = newer_;
        if (type == 2) {
            p.forward = older_;
            p.backward = newer_;
        }
        if (type != 2) {
            older_ = newer_;
            newer_ = static_cast<int32_t>(p.surface);
        }
        return p;
    }

private:
    uint32_t next_ = 0;
    int32_t older_ = -1, newer_ = -1;
};

VaFixUp referenceAt(size_t offset, int32_t surface)
{
    return surface < 0 ? noSurfaceAt(offset) : surfaceAt(offset, static_cast<uint32_t>(surface));
}

// -----------------------------------------------------------------------------------
// MPEG-2

void mpeg2Seeds(const std::string &name, const std::vector<uint8_t> &s, std::vector<Seed> *out)
{
    std::vector<Seed> &seeds = *out;
    VAPictureParameterBufferMPEG2 pic{};
    VAIQMatrixBufferMPEG2 matrix{};
    ReferenceTurns turns;
    const std::vector<size_t> codes = startCodes(s);
    for (size_t k = 0; k < codes.size() && seeds.size() < kPicturesPerStream; ++k) {
        const size_t at = codes[k];
        const uint8_t code = s[at + 3];
        BitReader r(s, at + 4);
        if (code == 0xB3) {
            pic.horizontal_size = static_cast<uint16_t>(r.u(12));
            pic.vertical_size = static_cast<uint16_t>(r.u(12));
            r.u(32);  // aspect ratio, frame rate, bit rate, marker, buffer size, constrained
            r.u(6);
            matrix.load_intra_quantiser_matrix = static_cast<int>(r.u(1));
            for (int i = 0; matrix.load_intra_quantiser_matrix && i < 64; ++i)
                matrix.intra_quantiser_matrix[i] = static_cast<uint8_t>(r.u(8));
            matrix.load_non_intra_quantiser_matrix = static_cast<int>(r.u(1));
            for (int i = 0; matrix.load_non_intra_quantiser_matrix && i < 64; ++i)
                matrix.non_intra_quantiser_matrix[i] = static_cast<uint8_t>(r.u(8));
        } else if (code == 0xB5 && r.u(4) == 8) {
            pic.f_code = static_cast<int>(r.u(16));
            auto &e = pic.picture_coding_extension.bits;
            e.intra_dc_precision = r.u(2);
            e.picture_structure = r.u(2);
            e.top_field_first = r.u(1);
            e.frame_pred_frame_dct = r.u(1);
            e.concealment_motion_vectors = r.u(1);
            e.q_scale_type = r.u(1);
            e.intra_vlc_format = r.u(1);
            e.alternate_scan = r.u(1);
            e.repeat_first_field = r.u(1);
            r.u(1);
            e.progressive_frame = r.u(1);
            e.is_first_field = 1;
        } else if (code == 0x00) {
            r.u(10);
            pic.picture_coding_type = static_cast<int>(r.u(3));
        } else if (code >= 0x01 && code <= 0xAF) {
            // The picture's slices up to the next start code of another kind.
            size_t last = k;
            while (last + 1 < codes.size() && s[codes[last + 1] + 3] >= 0x01 && s[codes[last + 1] + 3] <= 0xAF)
                ++last;
            const size_t end = last + 1 < codes.size() ? codes[last + 1] : s.size();
            std::vector<VASliceParameterBufferMPEG2> slices;
            for (size_t j = k; j <= last; ++j) {
                BitReader h(s, codes[j] + 4);
                VASliceParameterBufferMPEG2 slice{};
                slice.slice_data_offset = static_cast<uint32_t>(codes[j] - at);
                slice.slice_data_size = static_cast<uint32_t>((j < last ? codes[j + 1] : end) - codes[j]);
                slice.slice_data_flag = VA_SLICE_DATA_FLAG_ALL;
                slice.slice_vertical_position = s[codes[j] + 3] - 1u;
                slice.quantiser_scale_code = static_cast<int>(h.u(5));
                // extra_bit_slice; behind a 1, intra_slice_flag, intra_slice, 7 reserved bits
                // and the next extra_bit_slice.
                const bool extra = h.u(1);
                slice.intra_slice_flag = extra ? static_cast<int>(h.u(1)) : 0;
                slice.macroblock_offset = 32 + (extra ? 16 : 6);
                slices.push_back(slice);
            }
            const ReferenceTurns::Picture p = turns.next(pic.picture_coding_type == 1 ? 0 : pic.picture_coding_type - 1u);
            VaRecord picture = record(VAPictureParameterBufferType, pic);
            picture.fixUps = {referenceAt(offsetof(VAPictureParameterBufferMPEG2, forward_reference_picture), p.forward),
                              referenceAt(offsetof(VAPictureParameterBufferMPEG2, backward_reference_picture), p.backward)};
            const std::vector<VaRecord> records = {
                picture, record(VAIQMatrixBufferType, matrix),
                VaBuffer(VASliceParameterBufferType, slices.data(), sizeof slices[0], static_cast<uint16_t>(slices.size())),
                VaBuffer(VASliceDataBufferType, &s[at], static_cast<uint32_t>(end - at))};
            seeds.push_back({name + "." + std::to_string(seeds.size()),
                             WriteVaInput(headerOf(1, pic.horizontal_size, pic.vertical_size, p.surface), records)});
            k = last;
        }
    }
}

// -----------------------------------------------------------------------------------
// MPEG-4 Part 2

struct Mpeg4Layer {
    uint32_t verid = 1, resolution = 1, width = 0, height = 0, quantPrecision = 5;
    bool interlaced = false, quantType = false, quarterSample = false, resyncDisabled = false,
         dataPartitioned = false, reversibleVlc = false;
    uint32_t spriteEnable = 0;
};

uint32_t bitsOf(uint32_t resolution)
{
    uint32_t e = 1;
    while ((1u << e) < resolution)
        ++e;
    return e;
}

bool readVol(BitReader &r, Mpeg4Layer *l)
{
    r.u(1);
    r.u(8);
    if (r.u(1)) {
        l->verid = r.u(4);
        r.u(3);
    }
    if (r.u(4) == 15)
        r.u(16);
    if (r.u(1)) {
        r.u(3);
        if (r.u(1))
            r.u(79);
    }
    if (r.u(2) != 0)
        return false;  // shapes
    r.u(1);
    l->resolution = r.u(16);
    r.u(1);
    if (r.u(1))
        r.u(bitsOf(l->resolution));
    r.u(1);
    l->width = r.u(13);
    r.u(1);
    l->height = r.u(13);
    r.u(1);
    l->interlaced = r.u(1);
    r.u(1);  // obmc_disable
    l->spriteEnable = r.u(l->verid == 1 ? 1 : 2);
    if (l->spriteEnable)
        return false;
    if (r.u(1)) {  // not 8 bit
        l->quantPrecision = r.u(4);
        r.u(4);
    }
    l->quantType = r.u(1);
    if (l->quantType) {
        for (int m = 0; m < 2; ++m)
            if (r.u(1))
                for (int i = 0; i < 64 && r.u(8) != 0; ++i) {
                }
    }
    if (l->verid != 1)
        l->quarterSample = r.u(1);
    if (!r.u(1))
        return false;  // complexity estimation
    l->resyncDisabled = r.u(1);
    l->dataPartitioned = r.u(1);
    if (l->dataPartitioned)
        l->reversibleVlc = r.u(1);
    return true;
}

void mpeg4Seeds(const std::string &name, const std::vector<uint8_t> &s, std::vector<Seed> *out)
{
    std::vector<Seed> &seeds = *out;
    Mpeg4Layer layer;
    ReferenceTurns turns;
    const std::vector<size_t> codes = startCodes(s);
    for (size_t k = 0; k < codes.size() && seeds.size() < kPicturesPerStream; ++k) {
        const uint8_t code = s[codes[k] + 3];
        BitReader r(s, codes[k] + 4);
        if (code >= 0x20 && code <= 0x2F && !readVol(r, &layer))
            return;
        if (code != 0xB6 || layer.width == 0)
            continue;
        VAPictureParameterBufferMPEG4 pic{};
        pic.vop_width = static_cast<uint16_t>(layer.width);
        pic.vop_height = static_cast<uint16_t>(layer.height);
        auto &vol = pic.vol_fields.bits;
        vol.chroma_format = 1;
        vol.interlaced = layer.interlaced;
        vol.obmc_disable = 1;
        vol.quant_type = layer.quantType;
        vol.quarter_sample = layer.quarterSample;
        vol.data_partitioned = layer.dataPartitioned;
        vol.reversible_vlc = layer.reversibleVlc;
        vol.resync_marker_disable = layer.resyncDisabled;
        pic.quant_precision = static_cast<uint8_t>(layer.quantPrecision);
        pic.vop_time_increment_resolution = static_cast<uint16_t>(layer.resolution);
        auto &vop = pic.vop_fields.bits;
        vop.vop_coding_type = r.u(2);
        while (r.u(1)) {
        }
        r.u(1);
        r.u(bitsOf(layer.resolution));
        r.u(1);
        if (!r.u(1))
            continue;  // not coded
        if (vop.vop_coding_type == 1)
            vop.vop_rounding_type = r.u(1);
        vop.intra_dc_vlc_thr = r.u(3);
        if (layer.interlaced) {
            vop.top_field_first = r.u(1);
            vop.alternate_vertical_scan_flag = r.u(1);
        }
        VASliceParameterBufferMPEG4 slice{};
        slice.quant_scale = static_cast<int>(r.u(layer.quantPrecision));
        if (vop.vop_coding_type != 0)
            pic.vop_fcode_forward = static_cast<uint8_t>(r.u(3));
        if (vop.vop_coding_type == 2)
            pic.vop_fcode_backward = static_cast<uint8_t>(r.u(3));
        const size_t first = r.position() / 8;
        const size_t end = k + 1 < codes.size() ? codes[k + 1] : s.size();
        if (first >= end)
            continue;
        slice.macroblock_offset = static_cast<uint32_t>(r.position() % 8);
        slice.slice_data_size = static_cast<uint32_t>(end - first);
        slice.slice_data_flag = VA_SLICE_DATA_FLAG_ALL;
        const ReferenceTurns::Picture p = turns.next(vop.vop_coding_type);
        VaRecord picture = record(VAPictureParameterBufferType, pic);
        picture.fixUps = {referenceAt(offsetof(VAPictureParameterBufferMPEG4, forward_reference_picture), p.forward),
                          referenceAt(offsetof(VAPictureParameterBufferMPEG4, backward_reference_picture), p.backward)};
        const std::vector<VaRecord> records = {picture, record(VASliceParameterBufferType, slice),
                                               VaBuffer(VASliceDataBufferType, &s[first], static_cast<uint32_t>(end - first))};
        const uint8_t variant = layer.verid == 1 ? 0 : 1;
        seeds.push_back({name + "." + std::to_string(seeds.size()),
                         WriteVaInput(headerOf(variant, layer.width, layer.height, p.surface), records)});
    }
}

// -----------------------------------------------------------------------------------
// H.264

void h264Seeds(const std::string &name, const std::vector<uint8_t> &s, std::vector<Seed> *out)
{
    std::vector<Seed> &seeds = *out;
    kqgtest::H264Feeder feeder(s, kVaSurfaces);
    kqgtest::H264FeedPicture p;
    while (seeds.size() < kPicturesPerStream && feeder.next(&p)) {
        const DXVA_PicParams_H264 &d = p.params;
        VAPictureParameterBufferH264 pic{};
        pic.CurrPic.frame_idx = p.frameNum;
        pic.CurrPic.TopFieldOrderCnt = d.CurrFieldOrderCnt[0];
        pic.CurrPic.BottomFieldOrderCnt = d.CurrFieldOrderCnt[1];
        for (VAPictureH264 &ref : pic.ReferenceFrames)
            ref.picture_id = VA_INVALID_SURFACE;
        pic.picture_width_in_mbs_minus1 = d.wFrameWidthInMbsMinus1;
        pic.picture_height_in_mbs_minus1 = d.wFrameHeightInMbsMinus1;
        pic.num_ref_frames = d.num_ref_frames;
        auto &seq = pic.seq_fields.bits;
        seq.chroma_format_idc = 1;
        seq.frame_mbs_only_flag = d.frame_mbs_only_flag();
        seq.mb_adaptive_frame_field_flag = d.MbaffFrameFlag();
        seq.direct_8x8_inference_flag = d.direct_8x8_inference_flag;
        seq.log2_max_frame_num_minus4 = d.log2_max_frame_num_minus4;
        seq.pic_order_cnt_type = d.pic_order_cnt_type;
        seq.log2_max_pic_order_cnt_lsb_minus4 = d.log2_max_pic_order_cnt_lsb_minus4;
        seq.delta_pic_order_always_zero_flag = d.delta_pic_order_always_zero_flag;
        pic.pic_init_qp_minus26 = d.pic_init_qp_minus26;
        pic.pic_init_qs_minus26 = d.pic_init_qs_minus26;
        pic.chroma_qp_index_offset = d.chroma_qp_index_offset;
        pic.second_chroma_qp_index_offset = d.second_chroma_qp_index_offset;
        auto &pf = pic.pic_fields.bits;
        pf.entropy_coding_mode_flag = d.entropy_coding_mode_flag;
        pf.weighted_pred_flag = d.weighted_pred_flag();
        pf.weighted_bipred_idc = d.weighted_bipred_idc();
        pf.transform_8x8_mode_flag = d.transform_8x8_mode_flag();
        pf.constrained_intra_pred_flag = d.constrained_intra_pred_flag();
        pf.pic_order_present_flag = d.pic_order_present_flag;
        pf.deblocking_filter_control_present_flag = d.deblocking_filter_control_present_flag;
        pf.redundant_pic_cnt_present_flag = d.redundant_pic_cnt_present_flag;
        pf.reference_pic_flag = p.slices.empty() ? 0 : p.slices[0].nalRefIdc != 0;
        pic.frame_num = static_cast<uint16_t>(p.frameNum);
        VaRecord picture;
        std::vector<VaFixUp> fixUps = {surfaceAt(offsetof(VAPictureParameterBufferH264, CurrPic), p.surface)};
        for (size_t i = 0; i < p.references.size() && i < 16; ++i) {
            const kqgtest::H264FeedReference &ref = p.references[i];
            VAPictureH264 &va = pic.ReferenceFrames[i];
            va.frame_idx = ref.frameNum;
            va.flags = ref.longTerm ? VA_PICTURE_H264_LONG_TERM_REFERENCE : VA_PICTURE_H264_SHORT_TERM_REFERENCE;
            va.TopFieldOrderCnt = ref.topPoc;
            va.BottomFieldOrderCnt = ref.bottomPoc;
            fixUps.push_back(surfaceAt(offsetof(VAPictureParameterBufferH264, ReferenceFrames) + i * sizeof(VAPictureH264),
                                       ref.surface));
        }
        picture = record(VAPictureParameterBufferType, pic);
        picture.fixUps = fixUps;
        VAIQMatrixBufferH264 lists{};
        std::memcpy(lists.ScalingList4x4, p.lists.bScalingLists4x4, sizeof lists.ScalingList4x4);
        std::memcpy(lists.ScalingList8x8, p.lists.bScalingLists8x8, sizeof lists.ScalingList8x8);
        std::vector<VASliceParameterBufferH264> slices;
        std::vector<uint8_t> data;
        for (const kqgtest::H264FeedSlice &fed : p.slices) {
            VASliceParameterBufferH264 slice{};
            slice.slice_data_offset = static_cast<uint32_t>(data.size());
            slice.slice_data_size = static_cast<uint32_t>(fed.nal.size());
            slice.slice_data_flag = VA_SLICE_DATA_FLAG_ALL;
            slice.first_mb_in_slice = static_cast<uint16_t>(fed.firstMb);
            slice.slice_type = static_cast<uint8_t>(fed.sliceType);
            slice.num_ref_idx_l0_active_minus1 = static_cast<uint8_t>(fed.numRefIdxL0ActiveMinus1);
            slice.num_ref_idx_l1_active_minus1 = static_cast<uint8_t>(fed.numRefIdxL1ActiveMinus1);
            for (VAPictureH264 &ref : slice.RefPicList0)
                ref.picture_id = VA_INVALID_SURFACE;
            for (VAPictureH264 &ref : slice.RefPicList1)
                ref.picture_id = VA_INVALID_SURFACE;
            slices.push_back(slice);
            data.insert(data.end(), fed.nal.begin(), fed.nal.end());
        }
        const std::vector<VaRecord> records = {
            picture, record(VAIQMatrixBufferType, lists),
            VaBuffer(VASliceParameterBufferType, slices.data(), sizeof slices[0], static_cast<uint16_t>(slices.size())),
            VaBuffer(VASliceDataBufferType, data.data(), static_cast<uint32_t>(data.size()))};
        const uint32_t width = (d.wFrameWidthInMbsMinus1 + 1u) * 16, height = (d.wFrameHeightInMbsMinus1 + 1u) * 16;
        seeds.push_back({name + "." + std::to_string(seeds.size()), WriteVaInput(headerOf(2, width, height, p.surface), records)});
    }
}

// -----------------------------------------------------------------------------------
// VC-1

std::vector<Seed> vc1Seeds(const std::string &media, const std::string &name)
{
    std::vector<Seed> seeds;
    kqgtest::Vc1Feeder feeder(media + "/" + name, 2 * kPicturesPerStream, kVaSurfaces);
    const kqgtest::Vc1SequenceFacts &f = feeder.facts();
    ReferenceTurns turns;
    kqgtest::Vc1FeedPicture p;
    while (seeds.size() < kPicturesPerStream && feeder.next(&p)) {
        VAPictureParameterBufferVC1 pic{};
        auto &seq = pic.sequence_fields.bits;
        seq.pulldown = f["pulldown"];
        seq.interlace = f["interlace"];
        seq.tfcntrflag = f["tfcntrflag"];
        seq.finterpflag = f["finterpflag"];
        seq.psf = f["psf"];
        seq.multires = f["multires"];
        seq.overlap = f["overlap"];
        seq.syncmarker = f["syncmarker"];
        seq.rangered = f["rangered"];
        seq.max_b_frames = f["maxbframes"];
        seq.profile = f.advanced ? 3 : name.find("main") != std::string::npos ? 1 : 0;
        pic.coded_width = static_cast<uint16_t>(feeder.width());
        pic.coded_height = static_cast<uint16_t>(feeder.height());
        auto &entry = pic.entrypoint_fields.bits;
        entry.panscan_flag = f["panscan"];
        entry.loopfilter = f["loopfilter"] | f["ep_loopfilter"];
        pic.fast_uvmc_flag = f["fastuvmc"];
        pic.mv_fields.bits.extended_mv_flag = f["extended_mv"];
        pic.pic_quantizer_fields.bits.dquant = f["dquant"];
        pic.pic_quantizer_fields.bits.quantizer = f["quantizer"];
        pic.transform_fields.bits.variable_sized_transform_flag = f["vstransform"];
        pic.reference_fields.bits.reference_distance_flag = f["refdist_flag"];
        pic.post_processing = f["postprocflag"];
        const uint32_t type = p.type == kqgtest::Vc1PictureType::P ? 1 : p.type == kqgtest::Vc1PictureType::B ? 2 : 0;
        pic.picture_fields.bits.picture_type = type;
        const ReferenceTurns::Picture turn = turns.next(type);
        VaRecord picture = record(VAPictureParameterBufferType, pic);
        picture.fixUps = {referenceAt(offsetof(VAPictureParameterBufferVC1, forward_reference_picture), turn.forward),
                          referenceAt(offsetof(VAPictureParameterBufferVC1, backward_reference_picture), turn.backward)};
        VASliceParameterBufferVC1 slice{};
        slice.slice_data_size = static_cast<uint32_t>(p.bitstream.size());
        slice.slice_data_flag = VA_SLICE_DATA_FLAG_ALL;
        const uint8_t plane[8] = {0x11, 0x22, 0x44, 0x88, 0x11, 0x22, 0x44, 0x88};
        const std::vector<VaRecord> records = {picture, record(VASliceParameterBufferType, slice),
                                               VaBuffer(VABitPlaneBufferType, plane, sizeof plane),
                                               VaBuffer(VASliceDataBufferType, p.bitstream.data(),
                                                        static_cast<uint32_t>(p.bitstream.size()))};
        const uint8_t variant = static_cast<uint8_t>(seq.profile == 3 ? 2 : seq.profile);
        seeds.push_back({name + "." + std::to_string(seeds.size()),
                         WriteVaInput(headerOf(variant, feeder.width(), feeder.height(), turn.surface), records)});
    }
    return seeds;
}

// -----------------------------------------------------------------------------------
// VP8, AVS, JPEG and the H.264 encoder

std::vector<Seed> vp8Seeds(const std::string &media, const std::string &name)
{
    std::vector<Seed> seeds;
    const kqgtest::IvfFile ivf = kqgtest::readIvf(media + "/" + name);
    for (size_t k = 0; k < ivf.frames.size() && k < kPicturesPerStream; ++k) {
        const std::vector<uint8_t> &frame = ivf.frames[k];
        if (frame.size() < 8)
            continue;
        // The family's layout: the size in macroblocks less one, the frame's size and its
        // tag, then the three references.
        std::vector<uint8_t> pic(28, 0);
        const uint16_t macroblocks[2] = {static_cast<uint16_t>((ivf.width + 15) / 16 - 1),
                                         static_cast<uint16_t>((ivf.height + 15) / 16 - 1)};
        const uint32_t bytes = static_cast<uint32_t>(frame.size());
        std::memcpy(&pic[0], macroblocks, sizeof macroblocks);
        std::memcpy(&pic[4], &bytes, sizeof bytes);
        std::memcpy(&pic[8], frame.data(), 3);
        VaRecord picture = VaBuffer(VAPictureParameterBufferType, pic.data(), static_cast<uint32_t>(pic.size()));
        picture.fixUps = {surfaceAt(16, static_cast<uint32_t>(k + 3)), surfaceAt(20, static_cast<uint32_t>(k + 2)),
                          surfaceAt(24, static_cast<uint32_t>(k + 1))};
        const size_t half = frame.size() / 2;
        const std::vector<VaRecord> records = {
            picture, VaBuffer(VASliceDataBufferType, frame.data(), static_cast<uint32_t>(half)),
            VaBuffer(VASliceDataBufferType, frame.data() + half, static_cast<uint32_t>(frame.size() - half))};
        seeds.push_back({name + "." + std::to_string(k),
                         WriteVaInput(headerOf(0, ivf.width, ivf.height, static_cast<uint32_t>(k)), records)});
    }
    return seeds;
}

// AVS: the family's records (25-byte picture parameters with the references' surface
// indices at bytes 2 and 4, 33-byte slice records, a 64-byte matrix) around the bytes of
// an MPEG-2 stream's first picture as slice data.
std::vector<Seed> avsSeeds(const std::string &media)
{
    std::vector<Seed> seeds;
    const std::vector<uint8_t> bytes = readFile(media + "/mpeg2_352x288_prog_ipb.m2v");
    const size_t n = std::min<size_t>(bytes.size(), 6000);
    for (uint32_t k = 0; k < 3; ++k) {
        uint8_t pic[25] = {};
        pic[2] = static_cast<uint8_t>(k > 0 ? 1 : 0xFF);
        pic[4] = static_cast<uint8_t>(k > 1 ? 2 : 0xFF);
        pic[6] = static_cast<uint8_t>(k);
        uint8_t slices[2][33] = {};
        slices[1][0] = 9;
        uint8_t matrix[64];
        std::fill(std::begin(matrix), std::end(matrix), 16);
        const std::vector<VaRecord> records = {VaBuffer(VAPictureParameterBufferType, pic, sizeof pic),
                                               VaBuffer(VASliceParameterBufferType, slices, 33, 2),
                                               VaBuffer(VAIQMatrixBufferType, matrix, sizeof matrix),
                                               VaBuffer(VASliceDataBufferType, bytes.data(), static_cast<uint32_t>(n / 2)),
                                               VaBuffer(VASliceDataBufferType, bytes.data() + n / 2,
                                                        static_cast<uint32_t>(n - n / 2))};
        seeds.push_back({"avs." + std::to_string(k), WriteVaInput(headerOf(0, 352, 288, k), records)});
    }
    return seeds;
}

// JPEG pictures translate into nothing: a picture and one slice of stream bytes.
std::vector<Seed> jpegSeeds(const std::string &media)
{
    const std::vector<uint8_t> bytes = readFile(media + "/mpeg2_352x288_intra.m2v");
    const uint8_t pic[64] = {1};
    const std::vector<VaRecord> records = {VaBuffer(VAPictureParameterBufferType, pic, sizeof pic),
                                           VaBuffer(VASliceParameterBufferType, pic, 32),
                                           VaBuffer(VASliceDataBufferType, bytes.data(),
                                                    static_cast<uint32_t>(std::min<size_t>(bytes.size(), 4096)))};
    return {{"jpeg.0", WriteVaInput(headerOf(0, 352, 288, 0), records)}};
}

// The VA-API 0.32 encode records: an intra and an inter picture of each of three sizes.
std::vector<Seed> h264EncodeSeeds()
{
    struct Sequence {
        uint8_t id, level;
        uint32_t intraPeriod, idrPeriod, references, widthMbs, heightMbs, bitRate, frameRate, qp, minQp, unit;
        uint8_t vui;
    };
    struct Picture {
        VASurfaceID reference, reconstructed;
        VABufferID coded;
        uint16_t width, height;
        uint8_t last;
    };
    struct Slice {
        uint32_t startRow, height, flags;
    };
    std::vector<Seed> seeds;
    const uint16_t sizes[][2] = {{176, 144}, {352, 288}, {1280, 720}};
    for (const auto &size : sizes)
        for (uint32_t intra = 0; intra < 2; ++intra) {
            const Sequence seq{0, 30, 30, 30, 1, size[0] / 16u, size[1] / 16u, 1000000, 30, 26, 10, 0, 0};
            const Picture pic{VA_INVALID_SURFACE, VA_INVALID_SURFACE, VA_INVALID_ID, size[0], size[1], 0};
            const Slice slice{0, size[1] / 16u, intra};
            VaRecord picture = record(VAEncPictureParameterBufferType, pic);
            picture.fixUps = {surfaceAt(offsetof(Picture, reference), 2), surfaceAt(offsetof(Picture, reconstructed), 1),
                              {static_cast<uint16_t>(offsetof(Picture, coded)), kVaCodedId, 0}};
            const std::vector<VaRecord> records = {record(VAEncSequenceParameterBufferType, seq), picture,
                                                   record(VAEncSliceParameterBufferType, slice)};
            VaHeader header = headerOf(static_cast<uint8_t>(seeds.size() % 3), size[0], size[1], 0);
            header.flags = kVaFlagMapCoded;
            seeds.push_back({"h264encode." + std::to_string(seeds.size()), WriteVaInput(header, records)});
        }
    return seeds;
}

std::vector<Seed> seedsOf(const std::string &codec, const std::string &media)
{
    std::vector<Seed> seeds;
    auto add = [&](std::vector<Seed> more) { seeds.insert(seeds.end(), more.begin(), more.end()); };
    // A reader that runs past a stream's end throws: the stream gives the pictures before.
    auto read = [&](void (*parse)(const std::string &, const std::vector<uint8_t> &, std::vector<Seed> *),
                    const std::string &name) {
        std::vector<Seed> more;
        try {
            parse(name, readFile(media + "/" + name), &more);
        } catch (const std::out_of_range &) {
        }
        add(more);
    };
    if (codec == "mpeg2")
        for (const std::string &name : streams(media, "mpeg2_"))
            read(mpeg2Seeds, name);
    if (codec == "mpeg4")
        for (const std::string &name : streams(media, "mpeg4_"))
            read(mpeg4Seeds, name);
    if (codec == "h264")
        for (const std::string &name : streams(media, "h264_"))
            read(h264Seeds, name);
    if (codec == "vc1")
        for (const std::string &name : streams(media, "vc1_"))
            add(vc1Seeds(media, name));
    if (codec == "vp8")
        for (const std::string &name : streams(media, "vp8_"))
            add(vp8Seeds(media, name));
    if (codec == "avs")
        add(avsSeeds(media));
    if (codec == "jpeg")
        add(jpegSeeds(media));
    if (codec == "h264encode")
        add(h264EncodeSeeds());
    // The decoders of the CnM engine take the same pictures (VP8 decodes on the VCP engine
    // alone, JPEG and the encoder on neither).
    if (codec != "vp8" && codec != "jpeg" && codec != "h264encode") {
        const size_t vcp = seeds.size();
        for (size_t k = 0; k < vcp; ++k) {
            Seed cnm = seeds[k];
            cnm.name += ".cnm";
            cnm.bytes[1] |= kVaFlagCnm;
            seeds.push_back(cnm);
        }
    }
    return seeds;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: kqg_va_fuzz_seeds CODEC MEDIA_DIR OUT_DIR\n");
        return 2;
    }
    const std::vector<Seed> seeds = seedsOf(argv[1], argv[2]);
    for (const Seed &seed : seeds) {
        std::ofstream out(std::string(argv[3]) + "/" + seed.name, std::ios::binary);
        out.write(reinterpret_cast<const char *>(seed.bytes.data()), static_cast<std::streamsize>(seed.bytes.size()));
    }
    std::printf("%zu seeds of %s\n", seeds.size(), argv[1]);
    return seeds.empty() ? 1 : 0;
}
