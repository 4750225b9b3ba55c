// A test-side H.264 front end, independent of the driver: it reads an Annex B byte
// stream (sequence and picture parameter sets, slice headers), runs the parts of the
// decoding process a DXVA front end runs itself (picture order counts of types 0 and 2,
// frame numbers, sliding-window and MMCO 1 reference marking, scaling lists with the
// standard's fall-back rules and default tables) and gives per picture what a front end
// hands a DXVA decoder: the picture parameters, the inverse-quantisation matrices, short
// slice records and the slices laid out in a bitstream buffer (each slice behind a start
// code, padded to 128 bytes).
//
// Frame and field pictures (progressive, MBAFF and field streams; a field pair shares its
// surface, and the second field refers to the first): POC type 1 or another marking
// operation makes next() fail with the reason in error().
//
// Multiview streams (subset sequence parameter sets, prefix NAL units and coded slice
// extensions) give one picture per view and access unit, in stream order, each with its
// view's header flags and the stereo and multiview picture parameters: the view and
// inter-view reference tables of the subset sequence parameter set. Each view keeps its
// own reference frames; a view picture also refers to the earlier pictures of its access
// unit that are marked for inter-view prediction.
//
// Pictures live in surfaces 0 .. surfaces - 1: a new picture takes the lowest surface no
// reference holds. Every parsed syntax element is recorded with its trace name, so a test
// can compare the parse with another parser's trace (trace_headers.h).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "device/dxva_buffers.h"
#include "support/bitstream_buffer.h"

namespace kqgtest {

class Rbsp;

// The syntax elements of one unit as parsed, with the trace names (e.g. "frame_num",
// "luma_weight_l0[2]").
struct H264ParsedUnit {
    std::string kind;  // "Sequence Parameter Set", "Picture Parameter Set", "Slice Header"
    std::vector<std::pair<std::string, int64_t>> elements;
};

// One slice of a picture: its header fields the tests use and its NAL unit.
struct H264FeedSlice {
    uint32_t nalType = 0;
    uint32_t nalRefIdc = 0;
    uint32_t firstMb = 0;
    uint32_t sliceType = 0;  // 0 P, 1 B, 2 I (reduced modulo 5)
    uint32_t numRefIdxL0ActiveMinus1 = 0;
    uint32_t numRefIdxL1ActiveMinus1 = 0;
    std::vector<uint8_t> nal;  // header byte and payload, emulation prevention kept
};

// A reference frame as the decoding process keeps it, with the fields of it that are
// references (both for a frame).
struct H264FeedReference {
    uint32_t surface;
    bool longTerm;
    uint32_t frameNum;  // LongTermFrameIdx of a long-term frame
    int32_t frameNumWrap;
    int32_t topPoc, bottomPoc;
    bool top = true, bottom = true;
};

struct H264FeedPicture {
    DXVA_PicParams_H264 params{};
    DXVA_Qmatrix_H264 lists{};
    std::vector<DXVA_Slice_H264_Short> sliceRecords;
    std::vector<uint8_t> bitstream;  // the bitstream buffer's bytes
    std::vector<H264FeedSlice> slices;
    // The references at the picture's decoding, in RefFrameList order.
    std::vector<H264FeedReference> references;
    uint32_t surface = 0;
    uint32_t frameNum = 0;
    uint32_t maxFrameNum = 0;
    bool idr = false;
    // A field picture and its parity; the sequence's mb_adaptive_frame_field_flag, which
    // the picture parameters carry for frames only.
    bool field = false, bottom = false;
    bool sequenceMbaff = false;
    // Multiview streams: the view picture's header and its multiview parameters.
    bool mvc = false;
    uint32_t viewId = 0;
    bool anchor = false;
    bool interView = false;
    DXVA_PicParams_H264_MVC mvcParams{};
};

class H264Feeder {
public:
    H264Feeder(std::vector<uint8_t> stream, uint32_t surfaces);
    ~H264Feeder();
    // The next picture in decoding order; false at the end or on a failure (error()).
    bool next(H264FeedPicture *picture);
    const std::string &error() const { return error_; }
    // Every unit parsed so far, in stream order.
    const std::vector<H264ParsedUnit> &parsedUnits() const { return units_; }

    struct Sps;
    struct Pps;
    struct SliceHeader;
    struct ViewState;
    struct MvcHeader {
        bool nonIdr = false;
        uint32_t viewId = 0;
        bool anchor = false, interView = false;
    };

private:
    struct Nal {
        size_t offset;
        size_t size;
    };
    bool parseParameterSet(const Nal &nal);
    bool parseSequenceData(Rbsp &r, Sps *s, uint32_t *id);
    bool parseSubsetSequenceParameterSet(const Nal &nal);
    const Sps &spsOf(const Pps &pps, bool extension) const;
    void fillMvcParams(H264FeedPicture *picture) const;
    bool fail(const std::string &reason);
    bool startPicture(const SliceHeader &first, H264FeedPicture *picture);
    void finishPicture(const SliceHeader &first, const H264FeedPicture &picture);
    bool markAdaptively(const SliceHeader &first, std::vector<H264FeedReference> *dpb);
    void addSlice(const SliceHeader &header, const Nal &nal, H264FeedPicture *picture);

    std::vector<uint8_t> stream_;
    std::vector<Nal> nals_;
    size_t nextNal_ = 0;
    uint32_t surfaces_;
    std::string error_;
    std::vector<H264ParsedUnit> units_;
    std::vector<Sps> sps_;
    std::vector<Sps> subsetSps_;
    std::vector<Pps> pps_;
    std::map<uint32_t, ViewState> views_;
    MvcHeader prefix_;              // the last prefix NAL unit's header
    int32_t mvcSps_ = -1;           // the subset sequence parameter set last parsed
    std::vector<H264FeedReference> interViewPictures_;  // of the access unit so far
    // The first field of a frame whose second is to come: its surface and header, its
    // picture order count.
    struct FirstField {
        bool present = false;
        uint32_t surface = 0, frameNum = 0, viewId = 0;
        bool bottom = false, reference = false;
        int32_t poc = 0;
    } firstField_;
};

// Writes the picture's bitstream into the decoder's current bitstream buffer (see
// bitstream_buffer.h).
long writeBitstream(ChipDevice *chip, void *hDecode, uint16_t pictureIndex, const H264FeedPicture &picture);

}  // namespace kqgtest
