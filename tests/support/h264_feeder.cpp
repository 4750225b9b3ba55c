/*
 * Splits an H.264 byte stream into NAL units, parses their headers and turns each coded picture
 * into the DXVA parameters, scaling lists, slice records and padded bitstream a decoder is driven
 * with. The constructor finds the units, then each call of next() consumes parameter sets and the
 * slices of one frame or field. The first slice runs startPicture, every slice of the picture runs
 * addSlice, and finishPicture then updates the references that the following picture will see.
 * Calls therefore depend on the state left by earlier ones: the stored parameter sets, the
 * per-view reference lists, the pending first field and the inter-view pictures. The syntax
 * elements read on the way are kept as named values in the parsed units.
 */
#include "support/h264_feeder.h"

#include <algorithm>
#include <cstring>

#include "device/d3d9drv.h"
#include "support/bit_reader.h"

namespace kqgtest {

// -----------------------------------------------------------------------------------
// Syntax

namespace {

constexpr uint32_t kNalSlice = 1;
constexpr uint32_t kNalIdr = 5;
constexpr uint32_t kNalSps = 7;
constexpr uint32_t kNalPps = 8;
constexpr uint32_t kNalPrefix = 14;
constexpr uint32_t kNalSubsetSps = 15;
constexpr uint32_t kNalSliceExtension = 20;
// Bounds the multiview arrays below, and fillMvcParams copies whole arrays of this size, so the
// number has to match the arrays of the DXVA multiview structure.
constexpr uint32_t kMvcViews = 16;
// The multiview tables in the order of the extension: anchor l0, l1, non-anchor l0, l1.
constexpr int kMvcTables = 4;

// The values left after slice_type is reduced modulo 5, which is how next() stores it.
enum : uint32_t { kP = 0, kB = 1, kI = 2, kSP = 3, kSI = 4 };

// The default scaling lists, in the order they are coded (zig-zag).
constexpr uint8_t kDefault4x4Intra[16] = {6, 13, 13, 20, 20, 20, 28, 28, 28, 28, 32, 32, 32, 37, 37, 42};
constexpr uint8_t kDefault4x4Inter[16] = {10, 14, 14, 20, 20, 20, 24, 24, 24, 24, 27, 27, 27, 30, 30, 34};
constexpr uint8_t kDefault8x8Intra[64] = {
    6,  10, 10, 13, 11, 13, 16, 16, 16, 16, 18, 18, 18, 18, 18, 23, 23, 23, 23, 23, 23, 25,
    25, 25, 25, 25, 25, 25, 27, 27, 27, 27, 27, 27, 27, 27, 29, 29, 29, 29, 29, 29, 29, 31,
    31, 31, 31, 31, 31, 33, 33, 33, 33, 33, 36, 36, 36, 36, 38, 38, 38, 40, 40, 42};
constexpr uint8_t kDefault8x8Inter[64] = {
    9,  13, 13, 15, 13, 15, 17, 17, 17, 17, 19, 19, 19, 19, 19, 21, 21, 21, 21, 21, 21, 22,
    22, 22, 22, 22, 22, 22, 24, 24, 24, 24, 24, 24, 24, 24, 25, 25, 25, 25, 25, 25, 25, 27,
    27, 27, 27, 27, 27, 28, 28, 28, 28, 28, 30, 30, 30, 30, 32, 32, 32, 33, 33, 35};

// Lists 0 to 2 are 4x4 intra, 3 to 5 are 4x4 inter, 6 is 8x8 intra and 7 is 8x8 inter. This is the
// index order of the lists arrays in Sps and Pps.
const uint8_t *defaultList(int i)
{
    return i < 6 ? (i < 3 ? kDefault4x4Intra : kDefault4x4Inter) : (i % 2 == 0 ? kDefault8x8Intra : kDefault8x8Inter);
}

}  // namespace

// The bits of one NAL unit's payload without emulation prevention, recording what it
// reads into a parsed unit.
class Rbsp {
public:
    // Starts at index 1 because the first byte is the NAL header. A 3 after two zero bytes is
    // dropped and the zero count restarts, so 00 00 03 01 becomes 00 00 01. Positions and lengths
    // in this class count bits after that removal.
    Rbsp(const uint8_t *nal, size_t size, H264ParsedUnit *unit) : unit_(unit)
    {
        for (size_t i = 1; i < size; ++i) {
            if (zeros_ >= 2 && nal[i] == 3) {
                zeros_ = 0;
                continue;
            }
            zeros_ = nal[i] == 0 ? zeros_ + 1 : 0;
            bytes_.push_back(nal[i]);
        }
    }
    // Sticky: once a read has run past the end it stays set. Reads carry on with zeros for the
    // missing bits, so parsers can check once at the end, but loops that wait for a terminating
    // value must test it too.
    bool failed() const { return failed_; }
    size_t position() const { return reader_.position(); }

    uint32_t u(int n, const std::string &name)
    {
        // A read that doesn't fit consumes nothing and yields 0. The element is recorded all the
        // same, so a failed unit still lists the names that were attempted.
        uint32_t v = 0;
        if (reader_.position() + n > bytes_.size() * 8)
            failed_ = true;
        else
            v = reader_.u(n);
        record(name, v);
        return v;
    }
    bool flag(const std::string &name) { return u(1, name) != 0; }
    uint32_t ue(const std::string &name)
    {
        const uint32_t v = ueBits();
        record(name, v);
        return v;
    }
    int32_t se(const std::string &name)
    {
        const uint32_t k = ueBits();
        // Maps the unsigned codes 0, 1, 2, 3, 4 to 0, 1, -1, 2, -2: odd codes are positive, even
        // ones zero or negative.
        const int32_t v = k & 1 ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
        record(name, v);
        return v;
    }
    // Whether data remains before the trailing bits.
    bool moreData() const
    {
        // Searches backwards for the last 1 bit, which is the stop bit that ends the payload. With
        // a single byte 10101000 that bit has index 4, so data remains while the position is below
        // 4. A payload without a 1 bit has no data.
        size_t last = bytes_.size() * 8;
        while (last > 0 && !bitAt(last - 1))
            --last;
        return last > 0 && reader_.position() < last - 1;
    }

private:
    uint32_t bitAt(size_t b) const { return (bytes_[b / 8] >> (7 - b % 8)) & 1; }
    uint32_t bit()
    {
        if (reader_.position() >= bytes_.size() * 8) {
            failed_ = true;
            return 0;
        }
        return reader_.u(1);
    }
    uint32_t ueBits()
    {
        // Exp-Golomb: count the zeros before the first 1, then read that many bits more. 00101 has
        // two zeros, the remaining bits 01 give 1, and the result is (4 - 1) + 1 = 4. The limit of
        // 32 and the failure test end the loop on damaged data, and the 64-bit shift keeps 32
        // zeros defined.
        int zeros = 0;
        while (!bit() && !failed_ && zeros < 32)
            ++zeros;
        uint32_t v = 0;
        for (int i = 0; i < zeros; ++i)
            v = v << 1 | bit();
        return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + v);
    }
    void record(const std::string &name, int64_t value) { unit_->elements.emplace_back(name, value); }

    std::vector<uint8_t> bytes_;
    // Initialised from bytes_ before the constructor body fills it, so bytes_ has to stay declared
    // ahead of this member.
    BitReader reader_{bytes_};
    int zeros_ = 0;
    bool failed_ = false;
    // Not owned: the unit must stay in place for as long as this reader is used.
    H264ParsedUnit *unit_;
};

namespace {

// Builds element names such as view_id[2].
std::string indexed(const char *name, int i)
{
    return std::string(name) + "[" + std::to_string(i) + "]";
}

// One scaling list in coded order: false when it says "use the default".
bool scalingList(Rbsp &r, uint8_t *list, int size)
{
    // Each entry is coded as a difference from the one before, starting from 8. A first delta of
    // -2 gives 8 - 2 = 6.
    int last = 8, next = 8;
    for (int j = 0; j < size; ++j) {
        if (next != 0) {
            const int32_t delta = r.se("delta_scale");
            // Adding 256 before the remainder keeps the result in 0 to 255 for deltas down to
            // -128.
            next = (last + delta + 256) % 256;
            // Returns before anything is written, so the caller's list is untouched and has to be
            // filled with the default by the caller.
            if (j == 0 && next == 0)
                return false;
        }
        // Once next is 0, no more deltas are read and the last value repeats to the end of the
        // list.
        list[j] = static_cast<uint8_t>(next == 0 ? last : next);
        last = list[j];
    }
    return true;
}

}  // namespace

// The initial values are what holds when a profile doesn't code the field: 4:2:0 chroma, eight
// bits and no scaling matrix.
struct H264Feeder::Sps {
    bool present = false;
    uint32_t profileIdc = 0, chromaFormatIdc = 1, bitDepthLumaMinus8 = 0, bitDepthChromaMinus8 = 0;
    bool scalingMatrixPresent = false;
    uint8_t lists[8][64] = {};  // six 4x4 and two 8x8, coded order
    uint32_t log2MaxFrameNumMinus4 = 0, pocType = 0, log2MaxPocLsbMinus4 = 0;
    bool deltaPicOrderAlwaysZero = false;
    uint32_t maxNumRefFrames = 0;
    uint32_t widthMbsMinus1 = 0, heightMapUnitsMinus1 = 0;
    bool frameMbsOnly = true, mbAdaptive = false, direct8x8 = false;
    // The multiview extension of a subset sequence parameter set, by view order index.
    uint32_t numViewsMinus1 = 0;
    uint16_t viewId[kMvcViews] = {};
    // First index is the table, in the order of kMvcTables, second the view order index. Index 0,
    // the base view, stays at zero because the parser starts at view 1.
    uint8_t refCount[kMvcTables][kMvcViews] = {};
    uint16_t refs[kMvcTables][kMvcViews][kMvcViews] = {};
};

// A view's decoding state: its reference frames and the picture order count state of
// its previous reference picture.
struct H264Feeder::ViewState {
    std::vector<H264FeedReference> dpb;
    int32_t prevPocMsb = 0;
    int32_t prevPocLsb = 0;
    int32_t prevFrameNumOffset = 0;
    uint32_t prevFrameNum = 0;
};

// The scaling lists are already resolved here, with fall-backs applied, so startPicture copies
// them without looking at the sequence parameter set again.
struct H264Feeder::Pps {
    bool present = false;
    uint32_t spsId = 0;
    bool entropy = false, bottomFieldPicOrder = false;
    uint32_t numSliceGroupsMinus1 = 0, l0Default = 0, l1Default = 0;
    bool weightedPred = false;
    uint32_t weightedBipred = 0;
    int32_t picInitQp = 0, picInitQs = 0, chromaQpOffset = 0, secondChromaQpOffset = 0;
    bool deblockingControl = false, constrainedIntra = false, redundantPicCnt = false;
    bool transform8x8 = false;
    uint8_t lists[8][64] = {};
};

// Only the fields that later steps need are kept; the other elements of the header go to the
// parsed unit alone.
struct H264Feeder::SliceHeader {
    uint32_t nalType = 0, nalRefIdc = 0;
    bool idr = false;
    MvcHeader mvc;
    uint32_t firstMb = 0, sliceType = 0, ppsId = 0, frameNum = 0, idrPicId = 0;
    bool field = false, bottom = false;
    uint32_t pocLsb = 0;
    int32_t deltaPocBottom = 0;
    uint32_t l0 = 0, l1 = 0;
    bool longTermReference = false, adaptive = false;
    std::vector<std::pair<uint32_t, uint32_t>> mmco;  // operation, difference_of_pic_nums_minus1
};

// The table sizes are the ranges of the parameter set ids, 0 to 31 and 0 to 255. Parsing checks
// ids against these sizes before indexing. surfaces is the number of surfaces startPicture may
// hand out.
H264Feeder::H264Feeder(std::vector<uint8_t> stream, uint32_t surfaces)
    : stream_(std::move(stream)), surfaces_(surfaces), sps_(32), subsetSps_(32), pps_(256)
{
    // NAL units between start codes, without the zero bytes before the next start code.
    for (size_t i = NextStartCode(stream_, 0); i < stream_.size();) {
        const size_t begin = i + 3;
        const size_t end = NextStartCode(stream_, begin);
        size_t last = end;
        while (last > begin && stream_[last - 1] == 0)
            --last;
        // Empty units are dropped, which is why the rest of the code can read a unit's first byte
        // without checking its size.
        if (last > begin)
            nals_.push_back({begin, last - begin});
        i = end;
    }
}

// Defined here rather than in the class because destroying the members needs the complete nested
// types, and those are defined above.
H264Feeder::~H264Feeder() = default;

// Returns false so that a parser can store the reason and leave in one statement.
bool H264Feeder::fail(const std::string &reason)
{
    error_ = reason;
    return false;
}

// The sequence parameter set's data up to direct_8x8_inference_flag.
bool H264Feeder::parseSequenceData(Rbsp &r, Sps *s, uint32_t *id)
{
    // The caller passes a temporary set and stores it after success, so a failure here doesn't
    // damage a set stored earlier. The unit r records into must already be the last one in units_,
    // since an element is removed from it below.
    s->present = true;
    s->profileIdc = r.u(8, "profile_idc");
    r.u(8, "constraint_flags");
    // The flag bits have to be consumed to reach level_idc, but they are not kept among the unit's
    // elements.
    units_.back().elements.pop_back();
    r.u(8, "level_idc");
    *id = r.ue("seq_parameter_set_id");
    // Only these profiles code the chroma format, bit depths and scaling matrix. Reading them for
    // another profile would shift everything that follows.
    const uint32_t high[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
    if (std::find(std::begin(high), std::end(high), s->profileIdc) != std::end(high)) {
        s->chromaFormatIdc = r.ue("chroma_format_idc");
        // 4:4:4 would add a colour plane flag and four more 8x8 lists, for which the eight lists
        // here have no room.
        if (s->chromaFormatIdc == 3)
            return fail("4:4:4 streams are not fed");
        s->bitDepthLumaMinus8 = r.ue("bit_depth_luma_minus8");
        s->bitDepthChromaMinus8 = r.ue("bit_depth_chroma_minus8");
        r.flag("qpprime_y_zero_transform_bypass_flag");
        s->scalingMatrixPresent = r.flag("seq_scaling_matrix_present_flag");
    }
    // Fall-back rule A; flat lists without a sequence matrix.
    for (int i = 0; i < 8; ++i) {
        const int size = i < 6 ? 16 : 64;
        if (!s->scalingMatrixPresent) {
            // A flat list of 16 leaves the quantiser unscaled; all 64 bytes are set whatever the
            // list's size.
            memset(s->lists[i], 16, 64);
            continue;
        }
        const bool present = r.flag(indexed("seq_scaling_list_present_flag", i));
        if (!present || !scalingList(r, s->lists[i], size)) {
            // An absent list 1, 2, 4 or 5 repeats the list before it, which is already resolved
            // because the loop runs upwards. Absent lists 0, 3, 6 and 7 take the default, and so
            // does a list that is present but asks for the default.
            const bool fallBack = !present && i != 0 && i != 3 && i < 6;
            memcpy(s->lists[i], fallBack ? s->lists[i - 1] : defaultList(i), static_cast<size_t>(size));
        }
    }
    s->log2MaxFrameNumMinus4 = r.ue("log2_max_frame_num_minus4");
    s->pocType = r.ue("pic_order_cnt_type");
    if (s->pocType == 0)
        s->log2MaxPocLsbMinus4 = r.ue("log2_max_pic_order_cnt_lsb_minus4");
    else if (s->pocType == 1)
        return fail("picture order count type 1 is not fed");
    s->maxNumRefFrames = r.ue("max_num_ref_frames");
    r.flag("gaps_in_frame_num_allowed_flag");
    s->widthMbsMinus1 = r.ue("pic_width_in_mbs_minus1");
    s->heightMapUnitsMinus1 = r.ue("pic_height_in_map_units_minus1");
    s->frameMbsOnly = r.flag("frame_mbs_only_flag");
    if (!s->frameMbsOnly)
        s->mbAdaptive = r.flag("mb_adaptive_frame_field_flag");
    s->direct8x8 = r.flag("direct_8x8_inference_flag");
    // The only range check on the id: both callers index their table with it directly. It covers
    // the subset table as well, since that has the same size.
    if (r.failed() || *id >= sps_.size())
        return fail("a sequence parameter set runs short");
    return true;
}

// A subset sequence parameter set of a multiview profile: the sequence data (without
// VUI), then the views and their inter-view references.
bool H264Feeder::parseSubsetSequenceParameterSet(const Nal &nal)
{
    // The unit is added before the reader is built because the reader keeps a pointer to it.
    units_.push_back({"Subset Sequence Parameter Set", {}});
    Rbsp r(stream_.data() + nal.offset, nal.size, &units_.back());
    Sps s;
    uint32_t id = 0;
    if (!parseSequenceData(r, &s, &id))
        return false;
    if (r.flag("frame_cropping_flag"))
        for (const char *name : {"frame_crop_left_offset", "frame_crop_right_offset", "frame_crop_top_offset",
                                 "frame_crop_bottom_offset"})
            r.ue(name);
    // The view data comes behind the VUI, so it can't be reached without parsing the VUI.
    if (r.flag("vui_parameters_present_flag"))
        return fail("VUI in a subset sequence parameter set is not fed");
    if (s.profileIdc != 118 && s.profileIdc != 128)
        return fail("a subset sequence parameter set of another profile");
    r.flag("bit_equal_to_one");
    s.numViewsMinus1 = r.ue("num_views_minus1");
    // Checked before the loops below, which use the view number as an index into arrays of
    // kMvcViews entries.
    if (s.numViewsMinus1 >= kMvcViews)
        return fail("more views than the parameters hold");
    for (uint32_t i = 0; i <= s.numViewsMinus1; ++i)
        s.viewId[i] = static_cast<uint16_t>(r.ue(indexed("view_id", static_cast<int>(i))));
    static const char *const names[kMvcTables] = {"anchor_ref_l0", "anchor_ref_l1", "non_anchor_ref_l0",
                                                  "non_anchor_ref_l1"};
    // The stream codes all anchor references first, then all non-anchor ones, with l0 before l1
    // for each view. View 0 is left out because the base view has no inter-view references.
    for (int group = 0; group < 2; ++group)  // anchor, then non-anchor
        for (uint32_t i = 1; i <= s.numViewsMinus1; ++i)
            for (int list = 0; list < 2; ++list) {
                const int t = 2 * group + list;
                // Puts an s before the three-character suffix to form the count's name, so
                // anchor_ref_l0 gives num_anchor_refs_l0.
                const uint32_t count = r.ue("num_" + std::string(names[t]).insert(std::string(names[t]).size() - 3, "s"));
                if (count > kMvcViews)
                    return fail("more inter-view references than the parameters hold");
                s.refCount[t][i] = static_cast<uint8_t>(count);
                for (uint32_t j = 0; j < count; ++j)
                    s.refs[t][i][j] = static_cast<uint16_t>(r.ue(names[t]));
            }
    if (r.failed())
        return fail("a subset sequence parameter set runs short");
    subsetSps_[id] = s;
    // Remembers the latest subset set. From here on startPicture marks pictures as multiview, and
    // fillMvcParams takes the views from this set.
    mvcSps_ = static_cast<int32_t>(id);
    return true;
}

// A base view and a non-base view can share one picture parameter set yet need different sequence
// sets under the same id. Extension slices prefer the subset set and fall back to the plain one;
// other slices use the plain one.
const H264Feeder::Sps &H264Feeder::spsOf(const Pps &pps, bool extension) const
{
    return extension && subsetSps_[pps.spsId].present ? subsetSps_[pps.spsId] : sps_[pps.spsId];
}

bool H264Feeder::parseParameterSet(const Nal &nal)
{
    const uint8_t *p = stream_.data() + nal.offset;
    const uint32_t type = p[0] & 0x1F;
    if (type == kNalSps) {
        units_.push_back({"Sequence Parameter Set", {}});
        Rbsp r(p, nal.size, &units_.back());
        // Parsed into a temporary so that a set that fails to parse doesn't replace the one stored
        // under its id.
        Sps s;
        uint32_t id = 0;
        if (!parseSequenceData(r, &s, &id))
            return false;
        sps_[id] = s;
        return true;
    }
    if (type == kNalSubsetSps)
        return parseSubsetSequenceParameterSet(nal);
    units_.push_back({"Picture Parameter Set", {}});
    Rbsp r(p, nal.size, &units_.back());
    Pps s;
    s.present = true;
    const uint32_t id = r.ue("pic_parameter_set_id");
    s.spsId = r.ue("seq_parameter_set_id");
    // The sequence set has to come first in the stream because its scaling lists are copied below.
    // A sequence set that is sent again later doesn't change the lists of a picture set already
    // parsed.
    if (s.spsId >= sps_.size() || (!sps_[s.spsId].present && !subsetSps_[s.spsId].present))
        return fail("a picture parameter set names no sequence parameter set");
    const Sps &sps = spsOf(s, !sps_[s.spsId].present);
    s.entropy = r.flag("entropy_coding_mode_flag");
    s.bottomFieldPicOrder = r.flag("bottom_field_pic_order_in_frame_present_flag");
    s.numSliceGroupsMinus1 = r.ue("num_slice_groups_minus1");
    if (s.numSliceGroupsMinus1)
        return fail("slice groups are not fed");
    s.l0Default = r.ue("num_ref_idx_l0_default_active_minus1");
    s.l1Default = r.ue("num_ref_idx_l1_default_active_minus1");
    s.weightedPred = r.flag("weighted_pred_flag");
    s.weightedBipred = r.u(2, "weighted_bipred_idc");
    s.picInitQp = r.se("pic_init_qp_minus26");
    s.picInitQs = r.se("pic_init_qs_minus26");
    s.chromaQpOffset = r.se("chroma_qp_index_offset");
    s.deblockingControl = r.flag("deblocking_filter_control_present_flag");
    s.constrainedIntra = r.flag("constrained_intra_pred_flag");
    s.redundantPicCnt = r.flag("redundant_pic_cnt_present_flag");
    // Both this and the lists below are starting values for the case where the optional tail of
    // the set is absent: the second chroma offset then equals the first.
    s.secondChromaQpOffset = s.chromaQpOffset;
    memcpy(s.lists, sps.lists, sizeof s.lists);
    if (r.moreData()) {
        s.transform8x8 = r.flag("transform_8x8_mode_flag");
        if (r.flag("pic_scaling_matrix_present_flag")) {
            // The two 8x8 lists are coded only with the 8x8 transform, so the loop covers six or
            // eight lists.
            for (int i = 0; i < 6 + 2 * s.transform8x8; ++i) {
                const int size = i < 6 ? 16 : 64;
                const bool present = r.flag(indexed("pic_scaling_list_present_flag", i));
                if (present && scalingList(r, s.lists[i], size))
                    continue;
                // Lists that open a group have no earlier list to repeat. For example, an absent
                // list 4 copies list 3 of this picture set, while an absent list 6 copies the
                // sequence's list 6, or the default when the sequence has no matrix.
                const bool first = i == 0 || i == 3 || i >= 6;
                // Rule B falls back to the sequence's lists, rule A (a sequence without
                // matrix) to the defaults; the others to the list before.
                const uint8_t *from = !present && !first ? s.lists[i - 1]
                                      : present           ? defaultList(i)
                                      : sps.scalingMatrixPresent ? sps.lists[i]
                                                                 : defaultList(i);
                memcpy(s.lists[i], from, static_cast<size_t>(size));
            }
        }
        s.secondChromaQpOffset = r.se("second_chroma_qp_index_offset");
    }
    // The id is checked before it is used as an index, and the failure flag covers every read
    // above.
    if (r.failed() || id >= pps_.size())
        return fail("a picture parameter set runs short");
    pps_[id] = s;
    return true;
}

namespace {

// The three bytes of a multiview NAL unit header behind the first.
H264Feeder::MvcHeader mvcHeader(const uint8_t *nal)
{
    // Needs four bytes in the unit, which both uses check first. The bytes 40 00 46 after the
    // first give bit 22 set (non-IDR), view id 1 from bits 6 to 15, bit 2 set (anchor) and bit 1
    // set (inter-view).
    const uint32_t v = uint32_t{nal[1]} << 16 | uint32_t{nal[2]} << 8 | nal[3];
    return {(v >> 22 & 1) != 0, v >> 6 & 0x3FF, (v >> 2 & 1) != 0, (v >> 1 & 1) != 0};
}

}  // namespace

// Returns one frame or one field per call. False means either the end of the stream, where no
// reason is set, or a failure, where fail() has stored one. nextNal_ moves past a unit only when
// it was consumed, so the unit that ends a picture is read again by the next call.
bool H264Feeder::next(H264FeedPicture *picture)
{
    *picture = H264FeedPicture{};
    bool started = false;
    SliceHeader first;
    for (; nextNal_ < nals_.size(); ++nextNal_) {
        const Nal &nal = nals_[nextNal_];
        const uint8_t *p = stream_.data() + nal.offset;
        const uint32_t type = p[0] & 0x1F;
        if (type == kNalSps || type == kNalPps || type == kNalSubsetSps) {
            // A parameter set ends the current picture. It is left for the next call, since
            // storing it now could change sets that finishPicture still reads.
            if (started)
                break;
            if (!parseParameterSet(nal))
                return false;
            continue;
        }
        if (type == kNalPrefix && nal.size >= 4) {
            // Kept for the base-view slices that follow, whose own header has no view fields. It
            // applies until another prefix unit replaces it.
            prefix_ = mvcHeader(p);
            continue;
        }
        const bool extension = type == kNalSliceExtension;
        if (type != kNalSlice && type != kNalIdr && !(extension && nal.size >= 4))
            continue;
        // Read the header into a scratch unit: a picture's first slice stays for the next.
        H264ParsedUnit unit{"Slice Header", {}};
        // An extension slice has three more header bytes. Rbsp skips the first byte of what it is
        // given, so starting three bytes later skips all four.
        const size_t headerBytes = extension ? 3 : 0;
        Rbsp r(p + headerBytes, nal.size - headerBytes, &unit);
        SliceHeader h;
        h.nalType = type;
        h.nalRefIdc = p[0] >> 5 & 3;
        h.mvc = extension ? mvcHeader(p) : prefix_;
        // Extension slices use the same NAL type for IDR and other pictures, so the answer comes
        // from the multiview header.
        h.idr = type == kNalIdr || (extension && !h.mvc.nonIdr);
        h.firstMb = r.ue("first_mb_in_slice");
        // Macroblock 0 or another view id starts a new picture. The second field also begins at
        // macroblock 0 and so comes out as a picture of its own. Breaking here drops the scratch
        // unit, and the header is parsed again by the next call.
        if (started && (h.firstMb == 0 || h.mvc.viewId != first.mvc.viewId))
            break;
        h.sliceType = r.ue("slice_type") % 5;
        h.ppsId = r.ue("pic_parameter_set_id");
        if (h.ppsId >= pps_.size() || !pps_[h.ppsId].present)
            return fail("a slice names no picture parameter set");
        const Pps &pps = pps_[h.ppsId];
        const Sps &sps = spsOf(pps, extension);
        // The field's width comes from the sequence set, 4 bits when the coded value is 0, so
        // picking the wrong set would misplace every later element.
        h.frameNum = r.u(static_cast<int>(sps.log2MaxFrameNumMinus4 + 4), "frame_num");
        h.field = !sps.frameMbsOnly && r.flag("field_pic_flag");
        if (h.field)
            h.bottom = r.flag("bottom_field_flag");
        if (h.idr)
            h.idrPicId = r.ue("idr_pic_id");
        if (sps.pocType == 0) {
            h.pocLsb = r.u(static_cast<int>(sps.log2MaxPocLsbMinus4 + 4), "pic_order_cnt_lsb");
            if (pps.bottomFieldPicOrder && !h.field)
                h.deltaPocBottom = r.se("delta_pic_order_cnt_bottom");
        }
        if (pps.redundantPicCnt)
            r.ue("redundant_pic_cnt");
        const bool b = h.sliceType == kB, p_ = h.sliceType == kP || h.sliceType == kSP;
        if (b)
            r.flag("direct_spatial_mv_pred_flag");
        // The picture set's defaults hold unless the slice overrides them. The values are counts
        // minus one, which is why the weight loop below runs up to and including them.
        h.l0 = p_ || b ? pps.l0Default : 0;
        h.l1 = b ? pps.l1Default : 0;
        if ((p_ || b) && r.flag("num_ref_idx_active_override_flag")) {
            h.l0 = r.ue("num_ref_idx_l0_active_minus1");
            if (b)
                h.l1 = r.ue("num_ref_idx_l1_active_minus1");
        }
        for (int x = 0; x < (b ? 2 : p_ ? 1 : 0); ++x) {
            if (!r.flag(x ? "ref_pic_list_modification_flag_l1" : "ref_pic_list_modification_flag_l0"))
                continue;
            // Ends at the value 3. The failure test is needed because a truncated header keeps
            // yielding 0, which would never end the list.
            for (uint32_t idc = 0; idc != 3 && !r.failed();) {
                idc = r.ue("modification_of_pic_nums_idc");
                if (idc == 0 || idc == 1)
                    r.ue("abs_diff_pic_num_minus1");
                else if (idc == 2)
                    r.ue("long_term_pic_num");
                else if (extension && (idc == 4 || idc == 5))
                    r.ue("abs_diff_view_idx_minus1");
            }
        }
        // Only explicit weighting carries a table. Bipredictive mode 2 derives its weights while
        // decoding and codes nothing here.
        if ((pps.weightedPred && p_) || (pps.weightedBipred == 1 && b)) {
            r.ue("luma_log2_weight_denom");
            if (sps.chromaFormatIdc)
                r.ue("chroma_log2_weight_denom");
            for (int x = 0; x < (b ? 2 : 1); ++x) {
                const std::string l = x ? "_l1" : "_l0";
                for (uint32_t i = 0; i <= (x ? h.l1 : h.l0); ++i) {
                    const int k = static_cast<int>(i);
                    if (r.flag(indexed(("luma_weight" + l + "_flag").c_str(), k))) {
                        r.se(indexed(("luma_weight" + l).c_str(), k));
                        r.se(indexed(("luma_offset" + l).c_str(), k));
                    }
                    if (sps.chromaFormatIdc && r.flag(indexed(("chroma_weight" + l + "_flag").c_str(), k)))
                        for (int j = 0; j < 2; ++j) {
                            r.se(indexed(("chroma_weight" + l).c_str(), k) + "[" + std::to_string(j) + "]");
                            r.se(indexed(("chroma_offset" + l).c_str(), k) + "[" + std::to_string(j) + "]");
                        }
                }
            }
        }
        if (h.nalRefIdc) {
            if (h.idr) {
                r.flag("no_output_of_prior_pics_flag");
                h.longTermReference = r.flag("long_term_reference_flag");
            } else if ((h.adaptive = r.flag("adaptive_ref_pic_marking_mode_flag"))) {
                // Operation 0 ends the list and is not stored. The difference stays 0 for
                // operations that don't carry one; markAdaptively refuses every operation but 1.
                for (uint32_t op = 1; op != 0 && !r.failed();) {
                    op = r.ue("memory_management_control_operation");
                    uint32_t difference = 0;
                    if (op == 1 || op == 3)
                        difference = r.ue("difference_of_pic_nums_minus1");
                    if (op == 2)
                        r.ue("long_term_pic_num");
                    if (op == 3 || op == 6)
                        r.ue("long_term_frame_idx");
                    if (op == 4)
                        r.ue("max_long_term_frame_idx_plus1");
                    if (op)
                        h.mmco.emplace_back(op, difference);
                }
            }
        }
        if (pps.entropy && h.sliceType != kI && h.sliceType != kSI)
            r.ue("cabac_init_idc");
        r.se("slice_qp_delta");
        if (h.sliceType == kSP || h.sliceType == kSI)
            return fail("switching slices are not fed");
        // With the value 1 the filter is off and the two offsets are not coded.
        if (pps.deblockingControl && r.ue("disable_deblocking_filter_idc") != 1) {
            r.se("slice_alpha_c0_offset_div2");
            r.se("slice_beta_offset_div2");
        }
        // Checked before the header is used, because elements missing at the end were read as
        // zeros.
        if (r.failed())
            return fail("a slice header runs past its NAL unit");
        units_.push_back(std::move(unit));
        // The picture's parameters come from its first slice, and later slices only add their data
        // and adjust a few fields in addSlice.
        if (!started) {
            first = h;
            started = true;
            if (!startPicture(first, picture))
                return false;
        }
        addSlice(h, nal, picture);
    }
    if (!started)
        return false;
    // Has to wait until the last slice is in: the finished picture must not appear among its own
    // references.
    finishPicture(first, *picture);
    // Comes last because it copies the H.264 parameters, and addSlice changes their reference
    // counts and intra flag.
    if (picture->mvc)
        fillMvcParams(picture);
    return true;
}

bool H264Feeder::startPicture(const SliceHeader &h, H264FeedPicture *picture)
{
    const Pps &pps = pps_[h.ppsId];
    const bool extension = h.nalType == kNalSliceExtension;
    const Sps &sps = spsOf(pps, extension);
    const bool idr = h.idr;
    const uint32_t maxFrameNum = 1u << (sps.log2MaxFrameNumMinus4 + 4);
    // A base-view picture opens an access unit.
    if (!extension)
        interViewPictures_.clear();
    ViewState &view = views_[h.mvc.viewId];
    std::vector<H264FeedReference> &dpb_ = view.dpb;
    int32_t &prevPocMsb_ = view.prevPocMsb, &prevPocLsb_ = view.prevPocLsb;
    int32_t &prevFrameNumOffset_ = view.prevFrameNumOffset;
    uint32_t &prevFrameNum_ = view.prevFrameNum;
    // The second field of a frame whose first field came just before: same frame, the
    // other parity, a picture that starts no new sequence.
    const bool secondField = h.field && firstField_.present && firstField_.bottom != h.bottom &&
                             firstField_.frameNum == h.frameNum && firstField_.viewId == h.mvc.viewId && !idr;
    // Any picture that doesn't complete the pending frame ends the wait for its second field.
    if (!secondField)
        firstField_.present = false;
    // Done before a surface is chosen, so the surfaces of this view's old references are free for
    // the new picture.
    if (idr)
        dpb_.clear();
    int32_t top = 0, bottom = 0;
    if (sps.pocType == 0) {
        if (idr)
            prevPocMsb_ = prevPocLsb_ = 0;
        // The stream sends only the low bits of the count, and a jump of half the range or more is
        // taken as a wrap. With a range of 16, a previous value of 14 and a new one of 2, the
        // difference 12 is at least 8, so msb grows by 16 and the count is 18.
        const int32_t maxLsb = 1 << (sps.log2MaxPocLsbMinus4 + 4);
        const int32_t lsb = static_cast<int32_t>(h.pocLsb);
        int32_t msb = prevPocMsb_;
        if (lsb < prevPocLsb_ && prevPocLsb_ - lsb >= maxLsb / 2)
            msb += maxLsb;
        else if (lsb > prevPocLsb_ && lsb - prevPocLsb_ > maxLsb / 2)
            msb -= maxLsb;
        top = msb + lsb;
        bottom = h.field ? top : top + h.deltaPocBottom;
        // Only reference pictures become the base for the next count, so a dropped non-reference
        // picture can't disturb it.
        if (h.nalRefIdc) {
            prevPocMsb_ = msb;
            prevPocLsb_ = lsb;
        }
    } else {
        // Here the count follows from decoding order. If the frame number falls, it has wrapped:
        // with a maximum of 16, going from 15 to 0 at offset 0 gives offset 16, so a reference
        // picture gets 32 and a non-reference one 31.
        const int32_t offset = idr ? 0
                               : prevFrameNum_ > h.frameNum ? prevFrameNumOffset_ + static_cast<int32_t>(maxFrameNum)
                                                            : prevFrameNumOffset_;
        const int32_t absolute = offset + static_cast<int32_t>(h.frameNum);
        top = bottom = idr ? 0 : h.nalRefIdc ? 2 * absolute : 2 * absolute - 1;
        prevFrameNumOffset_ = offset;
    }
    prevFrameNum_ = h.frameNum;

    // A surface is in use while any view still refers to it or while it serves inter-view
    // prediction in this access unit. Looking at the current view alone could overwrite another
    // view's reference.
    auto held = [&](uint32_t surface) {
        auto in = [surface](const std::vector<H264FeedReference> &list) {
            return std::any_of(list.begin(), list.end(), [&](const H264FeedReference &r) { return r.surface == surface; });
        };
        return in(interViewPictures_) ||
               std::any_of(views_.begin(), views_.end(), [&](const auto &v) { return in(v.second.dpb); });
    };
    // Takes the lowest free surface. A second field goes into the surface of its first field,
    // since both make up one frame.
    uint32_t surface = secondField ? firstField_.surface : 0;
    while (!secondField && (held(surface) || (firstField_.present && firstField_.surface == surface)))
        ++surface;
    if (surface >= surfaces_)
        return fail("more references than surfaces");
    // References with a higher frame number than the current one were coded before the wrap: with
    // a maximum of 16 and a current number of 2, frame 15 becomes -1. Both the sliding window and
    // markAdaptively compare these values, so they must be refreshed for each picture before the
    // list is copied.
    for (H264FeedReference &r : dpb_)
        r.frameNumWrap = !r.longTerm && r.frameNum > h.frameNum ? static_cast<int32_t>(r.frameNum - maxFrameNum)
                                                                : static_cast<int32_t>(r.frameNum);
    // A copy taken before this picture's own marking, so it shows what the picture may refer to.
    // Inter-view pictures follow the view's own references.
    picture->references = dpb_;
    picture->references.insert(picture->references.end(), interViewPictures_.begin(), interViewPictures_.end());
    picture->surface = surface;
    picture->mvc = mvcSps_ >= 0;
    picture->viewId = h.mvc.viewId;
    picture->anchor = h.mvc.anchor;
    picture->interView = h.mvc.interView;
    picture->frameNum = h.frameNum;
    picture->maxFrameNum = maxFrameNum;
    picture->idr = idr;
    picture->field = h.field;
    picture->bottom = h.bottom;
    picture->sequenceMbaff = sps.mbAdaptive;
    if (h.field && !secondField)
        firstField_ = {true, surface, h.frameNum, h.mvc.viewId, h.bottom, h.nalRefIdc != 0, top};

    DXVA_PicParams_H264 &pp = picture->params;
    memset(&pp, 0, sizeof pp);
    pp.wFrameWidthInMbsMinus1 = static_cast<uint16_t>(sps.widthMbsMinus1);
    // Map units cover two macroblock rows when fields are allowed. A coded value of 33 then gives
    // 2 * 34 - 1 = 67, the same as a coded 67 in a stream with frames only.
    pp.wFrameHeightInMbsMinus1 =
        static_cast<uint16_t>((2 - sps.frameMbsOnly) * (sps.heightMapUnitsMinus1 + 1) - 1);
    pp.CurrPic.bPicEntry = static_cast<uint8_t>(surface | (h.bottom ? DXVA_PICENTRY_FLAG : 0));
    pp.num_ref_frames = static_cast<uint8_t>(sps.maxNumRefFrames);
    // The intra flag is left out because it depends on all slices; addSlice sets it.
    pp.wBitFields = static_cast<uint16_t>(
        (h.field ? DXVA_H264_FIELD_PIC : sps.mbAdaptive ? DXVA_H264_MBAFF_FRAME : 0) |
        sps.chromaFormatIdc << DXVA_H264_CHROMA_FORMAT_SHIFT |
        (h.nalRefIdc ? DXVA_H264_REF_PIC : 0) | (pps.constrainedIntra ? DXVA_H264_CONSTRAINED_INTRA_PRED : 0) |
        (pps.weightedPred ? DXVA_H264_WEIGHTED_PRED : 0) | pps.weightedBipred << DXVA_H264_WEIGHTED_BIPRED_SHIFT |
        DXVA_H264_MBS_CONSECUTIVE | (sps.frameMbsOnly ? DXVA_H264_FRAME_MBS_ONLY : 0) |
        (pps.transform8x8 ? DXVA_H264_TRANSFORM_8X8 : 0) | DXVA_H264_MIN_LUMA_BIPRED_8X8);
    pp.bit_depth_luma_minus8 = static_cast<uint8_t>(sps.bitDepthLumaMinus8);
    pp.bit_depth_chroma_minus8 = static_cast<uint8_t>(sps.bitDepthChromaMinus8);
    // A field picture's count of the other field is not given.
    pp.CurrFieldOrderCnt[0] = h.field && h.bottom ? 0 : top;
    pp.CurrFieldOrderCnt[1] = h.field && !h.bottom ? 0 : bottom;
    pp.pic_init_qs_minus26 = static_cast<int8_t>(pps.picInitQs);
    pp.chroma_qp_index_offset = static_cast<int8_t>(pps.chromaQpOffset);
    pp.second_chroma_qp_index_offset = static_cast<int8_t>(pps.secondChromaQpOffset);
    pp.ContinuationFlag = 1;
    pp.pic_init_qp_minus26 = static_cast<int8_t>(pps.picInitQp);
    pp.frame_num = static_cast<uint16_t>(h.frameNum);
    pp.log2_max_frame_num_minus4 = static_cast<uint8_t>(sps.log2MaxFrameNumMinus4);
    pp.pic_order_cnt_type = static_cast<uint8_t>(sps.pocType);
    pp.log2_max_pic_order_cnt_lsb_minus4 = static_cast<uint8_t>(sps.log2MaxPocLsbMinus4);
    pp.delta_pic_order_always_zero_flag = sps.deltaPicOrderAlwaysZero;
    pp.direct_8x8_inference_flag = sps.direct8x8;
    pp.entropy_coding_mode_flag = pps.entropy;
    pp.pic_order_present_flag = pps.bottomFieldPicOrder;
    pp.deblocking_filter_control_present_flag = pps.deblockingControl;
    pp.redundant_pic_cnt_present_flag = pps.redundantPicCnt;
    // Marks every entry as unused first, so that the loop need only fill the ones that exist.
    memset(pp.RefFrameList, DXVA_H264_NO_ENTRY, sizeof pp.RefFrameList);
    for (size_t i = 0; i < picture->references.size() && i < 16; ++i) {
        const H264FeedReference &r = picture->references[i];
        // The surface index takes the low seven bits and the top bit marks a long-term reference.
        pp.RefFrameList[i].bPicEntry = static_cast<uint8_t>(r.surface | (r.longTerm ? 0x80 : 0));
        pp.FieldOrderCntList[i][0] = r.top ? r.topPoc : 0;
        pp.FieldOrderCntList[i][1] = r.bottom ? r.bottomPoc : 0;
        pp.FrameNumList[i] = static_cast<uint16_t>(r.frameNum);
        // Two bits per entry, top field first: entry 3 with both fields sets bits 6 and 7, which
        // is 0xC0.
        pp.UsedForReferenceFlags |= (r.top ? 1u : 0u) << (2 * i) | (r.bottom ? 2u : 0u) << (2 * i);
    }
    for (int i = 0; i < 6; ++i)
        memcpy(picture->lists.bScalingLists4x4[i], pps.lists[i], 16);
    // The 8x8 lists sit behind the six 4x4 lists, at 6 and 7. Both kinds stay in coded order.
    for (int i = 0; i < 2; ++i)
        memcpy(picture->lists.bScalingLists8x8[i], pps.lists[6 + i], 64);
    return true;
}

void H264Feeder::addSlice(const SliceHeader &h, const Nal &nal, H264FeedPicture *picture)
{
    const uint8_t *p = stream_.data() + nal.offset;
    H264FeedSlice slice;
    slice.nalType = h.nalType;
    slice.nalRefIdc = h.nalRefIdc;
    slice.firstMb = h.firstMb;
    slice.sliceType = h.sliceType;
    slice.numRefIdxL0ActiveMinus1 = h.l0;
    slice.numRefIdxL1ActiveMinus1 = h.l1;
    // The raw unit, header and emulation prevention bytes included, unlike the data that Rbsp
    // reads.
    slice.nal.assign(p, p + nal.size);
    // Behind a start code, padded with zeros to a multiple of 128 bytes.
    std::vector<uint8_t> &bits = picture->bitstream;
    DXVA_Slice_H264_Short record{};
    // Points at the start code. Because each slice is padded, the offset is a multiple of 128.
    record.BSNALunitDataLocation = static_cast<uint32_t>(bits.size());
    bits.insert(bits.end(), {0, 0, 1});
    const size_t start = bits.size();
    bits.insert(bits.end(), slice.nal.begin(), slice.nal.end());
    bits.resize((bits.size() + 127) / 128 * 128, 0);
    // Counts the start code and the padding. A first slice of 200 bytes fills 203, is padded to
    // 256, and start is 3, so the size is 256 - 3 + 3 = 256 and the next slice begins at 256.
    record.SliceBytesInBuffer = static_cast<uint32_t>(bits.size() - start + 3);
    picture->sliceRecords.push_back(record);
    picture->slices.push_back(std::move(slice));
    // The picture parameters have room for one pair of counts, so the last slice's values remain;
    // each slice's own pair is kept in its H264FeedSlice.
    picture->params.num_ref_idx_l0_active_minus1 = static_cast<uint8_t>(h.l0);
    picture->params.num_ref_idx_l1_active_minus1 = static_cast<uint8_t>(h.l1);
    // Worked out again over all slices so far, so one P or B slice clears the flag for the whole
    // picture.
    const bool intra = std::all_of(picture->slices.begin(), picture->slices.end(),
                                   [](const H264FeedSlice &s) { return s.sliceType == kI; });
    picture->params.wBitFields = static_cast<uint16_t>((picture->params.wBitFields & ~DXVA_H264_INTRA_PIC) |
                                                       (intra ? DXVA_H264_INTRA_PIC : 0));
}

void H264Feeder::finishPicture(const SliceHeader &h, const H264FeedPicture &picture)
{
    const int32_t poc = h.field && h.bottom ? picture.params.CurrFieldOrderCnt[1] : picture.params.CurrFieldOrderCnt[0];
    // For a field both counts get the same value, and the two flags at the end tell which one is
    // valid.
    H264FeedReference current{picture.surface,  false,
                              h.frameNum,       static_cast<int32_t>(h.frameNum),
                              h.field ? poc : picture.params.CurrFieldOrderCnt[0],
                              h.field ? poc : picture.params.CurrFieldOrderCnt[1],
                              !h.field || !h.bottom, !h.field || h.bottom};
    // Comes before the test for reference pictures, because a picture can serve other views
    // without being a reference within its own.
    if (h.mvc.interView)
        interViewPictures_.push_back(current);
    if (!h.nalRefIdc)
        return;
    const Sps &sps = spsOf(pps_[h.ppsId], h.nalType == kNalSliceExtension);
    std::vector<H264FeedReference> &dpb_ = views_[h.mvc.viewId].dpb;
    // An IDR picture becomes the view's sole reference. As a long-term one it has the long-term
    // index 0, which is stored in place of the frame number.
    if (h.idr) {
        dpb_.assign(1, current);
        if (h.longTermReference) {
            dpb_[0].longTerm = true;
            dpb_[0].frameNum = 0;
        }
        return;
    }
    // The second field of a reference frame joins its first field.
    const auto own = std::find_if(dpb_.begin(), dpb_.end(),
                                  [&](const H264FeedReference &r) { return r.surface == picture.surface; });
    if (h.adaptive) {
        if (!markAdaptively(h, &dpb_))
            return;
    } else if (own == dpb_.end() && dpb_.size() >= std::max(sps.maxNumRefFrames, 1u)) {
        // Sliding window: drops the short-term reference with the smallest wrapped number, so of
        // -1, 0 and 1 it drops -1. Plain frame numbers would pick the wrong one after a wrap.
        // Long-term references are skipped, and if there are no others nothing is removed.
        auto oldest = dpb_.end();
        for (auto r = dpb_.begin(); r != dpb_.end(); ++r)
            if (!r->longTerm && (oldest == dpb_.end() || r->frameNumWrap < oldest->frameNumWrap))
                oldest = r;
        if (oldest != dpb_.end())
            dpb_.erase(oldest);
    }
    // Searched again because marking or erasing may have removed entries and made the earlier
    // iterator invalid.
    const auto joined = std::find_if(dpb_.begin(), dpb_.end(),
                                     [&](const H264FeedReference &r) { return r.surface == picture.surface; });
    if (joined == dpb_.end()) {
        dpb_.push_back(current);
    } else if (h.bottom) {
        joined->bottom = true;
        joined->bottomPoc = poc;
    } else {
        joined->top = true;
        joined->topPoc = poc;
    }
}

// Marking operation 1: the short-term picture picNumX is no reference any more (a frame, or
// in a field picture one field: PicNum 2 FrameNumWrap + 1 for the current parity,
// 2 FrameNumWrap for the other). False, with the reason, for another operation.
bool H264Feeder::markAdaptively(const SliceHeader &h, std::vector<H264FeedReference> *dpb)
{
    for (const auto &[op, difference] : h.mmco) {
        if (op != 1) {
            error_ = "marking operation " + std::to_string(op) + " is not fed";
            return false;
        }
        // With frame number 5 and a coded difference of 1, a frame picture gets 5 - 2 = 3 and
        // drops frame 3. A field picture gets 11 - 2 = 9, which is 2 * 4 + 1, the field of frame 4
        // with the current parity.
        const int32_t current = h.field ? 2 * static_cast<int32_t>(h.frameNum) + 1 : static_cast<int32_t>(h.frameNum);
        const int32_t picNumX = current - static_cast<int32_t>(difference + 1);
        for (H264FeedReference &r : *dpb) {
            if (r.longTerm)
                continue;
            if (!h.field && r.frameNumWrap == picNumX)
                r.top = r.bottom = false;
            // The extra 1 belongs to the field with the current picture's parity, so it is added
            // for top fields when the current picture is a top field, and for bottom fields in the
            // test below when it is a bottom one.
            if (h.field && r.top && 2 * r.frameNumWrap + (h.bottom ? 0 : 1) == picNumX)
                r.top = false;
            if (h.field && r.bottom && 2 * r.frameNumWrap + (h.bottom ? 1 : 0) == picNumX)
                r.bottom = false;
        }
        // An entry goes only when neither field is a reference any more; a frame that has lost one
        // field stays, and its surface stays in use.
        dpb->erase(std::remove_if(dpb->begin(), dpb->end(), [](const H264FeedReference &r) { return !r.top && !r.bottom; }),
                   dpb->end());
    }
    return true;
}

// The stereo and multiview parameters as a front end fills them: the picture's H.264
// fields, the subset sequence parameter set's views and inter-view references by view
// order index, the view's header flags; the view list is the views in order.
void H264Feeder::fillMvcParams(H264FeedPicture *picture) const
{
    // Needs a subset set to have been parsed, since mvcSps_ is negative before that. next()
    // ensures it by testing the picture's mvc flag.
    const Sps &sps = subsetSps_[static_cast<size_t>(mvcSps_)];
    DXVA_PicParams_H264_MVC &m = picture->mvcParams;
    memcpy(m.h264, &picture->params, sizeof m.h264);
    m.num_views_minus1 = static_cast<uint8_t>(sps.numViewsMinus1);
    memcpy(m.view_id, sps.viewId, sizeof m.view_id);
    memcpy(m.ViewIDList, sps.viewId, sizeof m.ViewIDList);
    // The order must match the names in parseSubsetSequenceParameterSet, since both are indexed by
    // the same table number.
    uint8_t *counts[kMvcTables] = {m.num_anchor_refs_l0, m.num_anchor_refs_l1, m.num_non_anchor_refs_l0,
                                   m.num_non_anchor_refs_l1};
    void *entries[kMvcTables] = {m.anchor_ref_l0, m.anchor_ref_l1, m.non_anchor_ref_l0, m.non_anchor_ref_l1};
    for (int t = 0; t < kMvcTables; ++t) {
        // Copies whole tables, so entries beyond the coded counts arrive as the zeros Sps starts
        // with.
        memcpy(counts[t], sps.refCount[t], kMvcViews);
        memcpy(entries[t], sps.refs[t], sizeof sps.refs[t]);
    }
    const auto view = static_cast<uint16_t>(picture->viewId);
    memcpy(&m.curr_view_id, &view, sizeof view);
    m.anchor_pic_flag = picture->anchor;
    m.inter_view_flag = picture->interView;
}

// Writes just the slice data. The offsets in the picture's slice records refer to this buffer, so
// it has to go over whole and unchanged.
long writeBitstream(ChipDevice *chip, void *hDecode, uint16_t pictureIndex, const H264FeedPicture &picture)
{
    return writeBitstream(chip, hDecode, pictureIndex, picture.bitstream);
}

}  // namespace kqgtest
