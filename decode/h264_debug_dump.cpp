// The decode paths' debugging aids (H.264, and what the VC-1 and CnM paths share): the
// per-picture engine cycle log, the dumps of the decoder's inputs, buffers and pictures,
// and the vector cut, which saves the whole decoding state at one picture and restores
// it later so that a long stream can be replayed from there. Off unless an option, the settings file or an exported switch
// asks; none of them changes what is decoded. Names are used as they stand (the
// Windows-style ones are single file names in the current directory); a file that
// cannot be opened is skipped.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "decode/DUZ2DecodeDevice9_exc.h"
#include "decode/tiled_surface.h"
#include "device/vpm9_blt.h"
#include "device/vpm9_fence.h"
#include "device/vpm9_kickoff.h"
#include "platform/OS/Linux/os_file_icd.h"
#include "platform/OS/Linux/os_registry_icd.h"

// Non-zero makes DumpH264CommandBlock, DumpH264CommandBuffer and DumpH264Picture write their
// files. With external linkage and no initialiser it starts at zero, so these dumps are off until
// something sets it. The CnM dumps do not look at it; they follow a server option.
unsigned char dump_frame_buffer;
// Non-zero makes PrepareFenceRecord clear the whole record. It is tested before the switch below
// and wins when both are set.
unsigned char dump_prepare_frame_buffer;
// Non-zero makes PrepareFenceRecord load the start of the record from a file, provided the switch
// above is zero.
unsigned char write_prepare_frame_buffer_from_file;

namespace {

#define DUZ2_VECTOR_CUT_SETTINGS "c:\\VideoVectorCut.ini"
// The first field is the script name and the second the picture number. Saving and restoring both
// build the name from this one format in OpenVectorCutFile, so a change here makes state files
// already on disk unreachable.
#define DUZ2_VECTOR_CUT_FILE "c:\\kqdxvaDump\\VectorCut\\VectroCutDump_%s_%d.bin"
#define DUZ2_PERFORMANCE_LOG "c:\\kqdxvaDump\\Performance\\Perf_%s.txt"
// The name carries no picture number, so the same file is read again for each record prepared.
#define DUZ2_FENCE_RECORD_SOURCE "dump_m_SurMvp.bin"

// At most this much of the settings file is read; anything beyond it is ignored.
constexpr uint32_t kSettingsBytes = 1024;
// Room for a state file's name with its terminator. A longer name is cut at 127 characters by
// formatName.
constexpr uint32_t kVectorCutNameBytes = 128;
constexpr uint32_t kLogBytes = 1024;
constexpr uint32_t kDumpNameBytes = 80;
// The default capacity of a Text. The buffer does not grow, so a field added to a dump has to fit
// in it or it is cut off the end.
constexpr uint32_t kPicParamTextBytes = 4096;
// The codec value that the settings word "H264" maps to. H264VectorCut compares against it, so the
// two must stay the same.
constexpr uint32_t kH264Codec = VPM9_DECODE_H264_VLD_FGT;
// The pictures of the render target the VC-1 state holds.
constexpr uint32_t kVc1VectorCutPictures = 25;
constexpr uint32_t kFencePreloadBytes = 1024;

// The codec words of the settings file, compared by their length.
const struct {
    // The word is matched as a prefix of what the file says, over its own length. No word here is
    // a prefix of another, so the order of the rows does not matter; a new word has to keep to
    // that or come after the longer one.
    const char *name;
    uint32_t code;
} kVectorCutCodecs[] = {
    {"H264", VPM9_DECODE_H264_VLD_FGT}, {"VC1", VPM9_DECODE_VC1_VLD},
    {"AVS", VPM9_DECODE_AVS_VLD},       {"MPEG4", VPM9_DECODE_MPEG4_VLD},
    {"MPEG2", VPM9_DECODE_MPEG2_VLD},   {"VP8", VPM9_DECODE_VP8_VLD},
    {"ENC", VPM9_DECODE_ENCODE_H264},   {"IDCT_VC1", VPM9_DECODE_VC1_IDCT},
};

// A name formatted within its buffer.
template <size_t N>
void formatName(char (&name)[N], const char *format, ...) __attribute__((format(printf, 2, 3)));

// Taking the array by reference lets the compiler deduce N, so the limit cannot disagree with the
// buffer. vsnprintf cuts what does not fit and still terminates the string, so an overlong name
// gives a shortened one, not an overrun.
template <size_t N>
void formatName(char (&name)[N], const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vsnprintf(name, N, format, args);
    va_end(args);
}

// Writes the bytes to a new file (mode 5, from offset 0); nothing for an empty range.
void writeFile(const char *name, const void *data, uint32_t bytes)
{
    // The status of the write is not looked at and nothing is reported to the caller: a failed
    // dump must not disturb decoding.
    OS_FILE *file = osOpenFile(name, OS_FILE_WRITE_AT, 0);
    if (!file)
        return;
    // The file has been created by now, so an empty range leaves an empty file;
    // Dump_decoded_frame_H264_CnM uses this for a marker whose name is its whole message. The test
    // also keeps a zero count with a null pointer away from osWriteFile, to which
    // AppendPerformanceLine passes a zero count together with real text.
    if (bytes)
        osWriteFile(file, 0, bytes, data);
    osCloseFile(file);
}

// Appends formatted text to a buffer of `capacity` bytes, within it.
struct Text {
    // The whole capacity is allocated here and filled with zeros. add works inside it and never
    // enlarges it.
    explicit Text(size_t capacity = kPicParamTextBytes) : bytes(capacity) {}
    std::vector<char> bytes;
    // Characters held so far, without the terminator. It stays at or below the capacity minus one,
    // so there is room for the terminator.
    size_t length = 0;
    // The attribute counts the implicit object as argument 1, which makes the format argument 2
    // and the values start at 3.
    void add(const char *format, ...) __attribute__((format(printf, 2, 3)))
    {
        // Once only the terminator's place is left, further text is dropped silently. The sum on
        // the left also covers a capacity of zero, where subtracting one from the size would wrap
        // around.
        if (length + 1 >= bytes.size())
            return;
        va_list args;
        va_start(args, format);
        const int n = vsnprintf(bytes.data() + length, bytes.size() - length, format, args);
        va_end(args);
        // vsnprintf returns the length the text would have had, not what was stored, so the sum
        // has to be clamped. With a capacity of 4096 and 4090 characters held, a line of 20 gives
        // 4110, which becomes 4095; later calls then stop at the test above. A negative result, an
        // encoding error, leaves the length as it was.
        length = n < 0 ? length : std::min(bytes.size() - 1, length + static_cast<size_t>(n));
    }
    // Writes the characters without the terminator. Text that was cut is written as far as it
    // goes.
    void write(const char *name) const { writeFile(name, bytes.data(), static_cast<uint32_t>(length)); }
};

// The H.264 fields of picture parameters, one line each; the picture size in hexadecimal
// digits or in decimal ones.
void addH264Fields(Text &t, const DXVA_PicParams_H264 *pp, bool hexSize)
{
    // The flags are taken from the packed word by shift and width, so the table below must follow
    // the bit layout of wBitFields exactly.
    const uint16_t f = pp->wBitFields;
    // The hexadecimal form has no prefix: a picture 120 macroblocks wide is printed as 77 with
    // hexSize and as 119 without it. The multiview dump asks for the first form and the CnM H.264
    // dump for the second.
    t.add(hexSize ? "wFrameWidthInMbsMinus1 = %x\r\n" : "wFrameWidthInMbsMinus1 = %d\r\n", pp->wFrameWidthInMbsMinus1);
    t.add(hexSize ? "wFrameHeightInMbsMinus1 = %x\r\n" : "wFrameHeightInMbsMinus1 = %d\r\n",
          pp->wFrameHeightInMbsMinus1);
    t.add("CurrPic.Index7Bits = %d\r\n", pp->CurrPic.Index7Bits());
    t.add("CurrPic.AssociatedFlag = %d\r\n", pp->CurrPic.AssociatedFlag());
    t.add("num_ref_frames = %d\r\n", pp->num_ref_frames);
    // The rows cover the sixteen bits without gap or overlap. The two fields of two bits,
    // chroma_format_idc and weighted_bipred_idc, push the ones after them up by one more.
    const struct {
        const char *name;
        uint32_t shift, bits;
    } fields[] = {
        {"field_pic_flag", 0, 1}, {"MbaffFrameFlag", 1, 1}, {"residual_colour_transform_flag", 2, 1},
        {"sp_for_switch_flag", 3, 1}, {"chroma_format_idc", 4, 2}, {"RefPicFlag", 6, 1},
        {"constrained_intra_pred_flag", 7, 1}, {"weighted_pred_flag", 8, 1},
        {"weighted_bipred_idc", 9, 2}, {"MbsConsecutiveFlag", 11, 1}, {"frame_mbs_only_flag", 12, 1},
        {"transform_8x8_mode_flag", 13, 1}, {"MinLumaBipredSize8x8Flag", 14, 1}, {"IntraPicFlag", 15, 1},
    };
    // The mask is built from the width: for weighted_bipred_idc, shift 9 and width 2, a word of
    // 0x0400 shifts down to 2 and the mask 3 keeps it as 2.
    for (const auto &field : fields)
        t.add("%s = %d\r\n", field.name, (f >> field.shift) & ((1u << field.bits) - 1));
    t.add("bit_depth_luma_minus8 = %d\r\n", pp->bit_depth_luma_minus8);
    t.add("bit_depth_chroma_minus8 = %d\r\n", pp->bit_depth_chroma_minus8);
    t.add("StatusReportFeedbackNumber = %d\r\n", pp->StatusReportFeedbackNumber);
    // All sixteen entries are printed, used or not. An unused entry of 0xFF shows up as index 127
    // with its flag set.
    for (int i = 0; i < 16; ++i) {
        t.add("RefFrameList[%d].Index7Bits = %d\r\n", i, pp->RefFrameList[i].Index7Bits());
        t.add("RefFrameList[%d].AssociatedFlag = %d\r\n", i, pp->RefFrameList[i].AssociatedFlag());
    }
    t.add("CurrFieldOrderCnt[0] = %d\r\n", pp->CurrFieldOrderCnt[0]);
    t.add("CurrFieldOrderCnt[1] = %d\r\n", pp->CurrFieldOrderCnt[1]);
    for (int i = 0; i < 16; ++i) {
        t.add("FieldOrderCntList[%d][0] = %d\r\n", i, pp->FieldOrderCntList[i][0]);
        t.add("FieldOrderCntList[%d][1] = %d\r\n", i, pp->FieldOrderCntList[i][1]);
    }
    t.add("pic_init_qp_minus26 = %d\r\n", pp->pic_init_qp_minus26);
    t.add("num_ref_idx_l0_active_minus1 = %d\r\n", pp->num_ref_idx_l0_active_minus1);
    t.add("num_ref_idx_l1_active_minus1 = %d\r\n", pp->num_ref_idx_l1_active_minus1);
    for (int i = 0; i < 16; ++i)
        t.add("FrameNumList[%d] = %d\r\n", i, pp->FrameNumList[i]);
    t.add("UsedForReferenceFlags = 0x%08x\r\n", pp->UsedForReferenceFlags);
    t.add("NonExistingFrameFlags = %d\r\n", pp->NonExistingFrameFlags);
    t.add("frame_num = %x\r\n", pp->frame_num);
    t.add("log2_max_frame_num_minus4 = %d\r\n", pp->log2_max_frame_num_minus4);
    t.add("pic_order_cnt_type = %x\r\n", pp->pic_order_cnt_type);
    t.add("log2_max_pic_order_cnt_lsb_minus4 = %d\r\n", pp->log2_max_pic_order_cnt_lsb_minus4);
    t.add("delta_pic_order_always_zero_flag = %d\r\n", pp->delta_pic_order_always_zero_flag);
    t.add("direct_8x8_inference_flag = %d\r\n", pp->direct_8x8_inference_flag);
    t.add("entropy_coding_mode_flag = %d\r\n", pp->entropy_coding_mode_flag);
    t.add("pic_order_present_flag = %d\r\n", pp->pic_order_present_flag);
    t.add("num_slice_groups_minus1 = %d\r\n", pp->num_slice_groups_minus1);
    t.add("slice_group_map_type = %d\r\n", pp->slice_group_map_type);
    t.add("deblocking_filter_control_present_flag = %d\r\n", pp->deblocking_filter_control_present_flag);
    t.add("redundant_pic_cnt_present_flag = %d\r\n", pp->redundant_pic_cnt_present_flag);
}

// The file helpers count in 32 bits while an allocation's size is held in 64, so the size is
// capped, not truncated: 5 GiB becomes 4294967295 and does not wrap to 1 GiB.
uint32_t allocationBytes(const MM_ALLOCATION_EXC &allocation)
{
    const uint64_t size = allocation.size;
    return static_cast<uint32_t>(std::min<uint64_t>(size, UINT32_MAX));
}

}  // namespace

// -----------------------------------------------------------------------------------
// Script name, state-file operations and the settings file

void DUZ2DecodeDevice9_exc::GetScriptName(char *name, uint32_t capacity)
{
    // Without this test the store of the terminator would be out of bounds, and capacity - 1 below
    // would wrap to a huge limit.
    if (!capacity)
        return;
    char value[OS_REG_TEXT_SIZE] = {};
    // The name is made empty before the query, so a failed one still leaves a terminated string.
    // The callers depend on this: they put the name straight into a file name without a check.
    name[0] = '\0';
    if (osRegistryQuery(server->pService, 0, "KQGSZ_VIDEO_VATScriptName", value) != 0)
        return;
    const size_t length = strnlen(value, sizeof value - 1);
    // The value's last character is left out: "ABCDE" gives "ABCD". An empty value is handled
    // apart, because 0 - 1 would wrap. The result is then limited to the caller's buffer less the
    // terminator.
    const size_t kept = std::min<size_t>(length ? length - 1 : 0, capacity - 1);
    memcpy(name, value, kept);
    name[kept] = '\0';
}

// Moves one block between memory and the state file, in the direction `write` gives. Since saving
// and restoring run through the same sequence of calls, the order of the blocks in the file cannot
// differ between them.
uint32_t DUZ2DecodeDevice9_exc::ReadWriteBuffer(void *data, uint32_t size, OS_FILE *file,
                                                uint32_t *pOffset, bool write)
{
    // Null data transfers nothing, yet the offset still advances by the size, so the blocks that
    // follow keep their places. Short reads and failed writes are not reported; the result is 0 in
    // every case.
    if (size && data) {
        if (write)
            osWriteFile(file, *pOffset, size, data);
        else
            osReadFile(file, *pOffset, size, data);
    }
    *pOffset += size;
    return 0;
}

// Transfers an allocation whole, through a CPU pointer taken from the memory manager and given
// back afterwards. The length comes from the allocation itself and is not stored in the file, so a
// restore needs allocations of the same sizes as the save had.
uint32_t DUZ2DecodeDevice9_exc::ReadWriteAllocation(MM_ALLOCATION_EXC *allocation, OS_FILE *file,
                                                    uint32_t *pOffset, bool write)
{
    void *cpu = nullptr;
    // When no pointer comes back, the size passed on is 0: nothing is transferred and the offset
    // stays where it is. The release is made in that case too.
    memMan.GetAllocationBuffer(allocation, &cpu, VPM9_ALLOC_WAIT);
    ReadWriteBuffer(cpu, cpu ? allocationBytes(*allocation) : 0, file, pOffset, write);
    memMan.ReleaseAllocationBuffer(allocation);
    return 0;
}

uint32_t DUZ2DecodeDevice9_exc::ReadVectorCutInfo()
{
    // Cleared first, so that each failing exit below leaves the vector cut off and no values of an
    // earlier read behind. The result is 0 when a complete setting was taken and 1 otherwise.
    vectorCutMode = vectorCutCodec = vectorCutFrame = 0;
    OS_FILE *file = osOpenFile(DUZ2_VECTOR_CUT_SETTINGS, OS_FILE_READ, 0);
    if (!file)
        return 1;
    // The extra byte stays zero whatever is read, which gives sscanf a terminated string even when
    // the file fills all 1024 bytes.
    char text[kSettingsBytes + 1] = {};
    osReadFile(file, 0, kSettingsBytes, text);
    osCloseFile(file);
    int mode = 0, frame = 0;
    char codec[64] = {};
    // The file is three labels, each followed by its value, and the labels are skipped without
    // being compared: "Mode 1 Codec H264 Frame 100" gives 1, "H264" and 100. Skipped words are not
    // counted by sscanf, hence the 3. A label must be separated from its value by white space, and
    // %63s keeps the codec word inside its 64 bytes.
    if (sscanf(text, "%*s%d%*s%63s%*s%d", &mode, codec, &frame) != 3)
        return 1;
    for (const auto &c : kVectorCutCodecs)
        if (strncmp(codec, c.name, strlen(c.name)) == 0) {
            // The three fields are set together, and only once the codec is known, so a partly
            // valid file cannot leave half a setting.
            vectorCutMode = static_cast<uint32_t>(mode);
            vectorCutCodec = c.code;
            vectorCutFrame = static_cast<uint32_t>(frame);
            return 0;
        }
    return 1;
}

// -----------------------------------------------------------------------------------
// The vector cut of the H.264 VCP path

bool DUZ2DecodeDevice9_exc::H264VectorCut(const DXVA_PicParams_H264 *pp)
{
    // A cut set for another codec leaves H.264 pictures alone.
    if (vectorCutCodec != kH264Codec)
        return true;
    // With a cut at 100, pictures 0 to 99 give true, picture 100 writes the state and gives false,
    // and the later ones give false. This differs from CodecVectorCut, which lets the saved
    // picture itself be decoded.
    if (vectorCutMode == VPM9_VECTOR_CUT_SAVE) {
        if (dumpFrameCount < vectorCutFrame)
            return true;
        if (dumpFrameCount == vectorCutFrame)
            SaveOrRestoreH264State(pp, true);
        return false;
    }
    // With a cut at 100, pictures 0 to 99 give false. Picture 100 first loads the state and then
    // gives true, so the references it needs are in place before it is decoded. The later ones
    // give true.
    if (vectorCutMode == VPM9_VECTOR_CUT_RESTORE) {
        if (dumpFrameCount < vectorCutFrame)
            return false;
        if (dumpFrameCount == vectorCutFrame)
            SaveOrRestoreH264State(pp, false);
    }
    return true;
}

// The state file of the picture `number`, for writing (save) or reading.
OS_FILE *DUZ2DecodeDevice9_exc::OpenVectorCutFile(uint32_t number, bool save)
{
    // The script name is empty when it is not set, and the file name then simply has nothing in
    // its place. A restore needs the script name that was set at the save, or it looks for another
    // file.
    char script[kLogBytes];
    GetScriptName(script, sizeof script);
    char name[kVectorCutNameBytes];
    formatName(name, DUZ2_VECTOR_CUT_FILE, script, number);
    return osOpenFile(name, save ? OS_FILE_WRITE_AT : OS_FILE_READ, 0);
}

// The render target's first `count` pictures, each whole.
void DUZ2DecodeDevice9_exc::ReadWriteTargetPictures(uint32_t count, OS_FILE *file, uint32_t *pOffset, bool save)
{
    // A picture without an allocation is passed over and takes no room in the file, so a restore
    // needs the same pictures to be present as the save had.
    for (uint32_t i = 0; i < count; ++i)
        if (MM_ALLOCATION_EXC *picture = rmSubresourceAllocation(renderTarget, i))
            ReadWriteAllocation(picture, file, pOffset, save);
}

void DUZ2DecodeDevice9_exc::SaveOrRestoreH264State(const DXVA_PicParams_H264 *pp, bool save)
{
    // Rounded to whole macroblocks: the sizes compared below are coded sizes, such as 1920x1088
    // for 1080 lines.
    const uint32_t width = (pp->wFrameWidthInMbsMinus1 + 1u) * 16;
    const uint32_t height = (pp->wFrameHeightInMbsMinus1 + 1u) * 16;
    // Smaller pictures mean more of them to keep: 1920x1088 gives 18, 720x576 gives 25 and 352x288
    // gives 51. One dimension above its limit is enough to move to the smaller count.
    uint32_t pictures = height > 576 || width > 720 ? 18 : height > 288 || width > 352 ? 25 : 51;
    // The target may hold fewer pictures than that: with 20 in the target, a 720x576 stream saves
    // 20. The count is not written to the file, so a restore has to arrive at the same one.
    pictures = std::min(pictures, renderTarget->subresourceCount);
    OS_FILE *file = OpenVectorCutFile(vectorCutFrame, save);
    if (!file)
        return;
    uint32_t offset = 0;
    // The file has no header and no tags: pictures, motion buffer and surface information follow
    // each other by offset alone. Changing this order or a size makes existing state files
    // unreadable.
    ReadWriteTargetPictures(pictures, file, &offset, save);
    ReadWriteAllocation(&h264MvpBuffer, file, &offset, save);
    ReadWriteBuffer(h264SurfaceInfo, sizeof h264SurfaceInfo, file, &offset, save);
    osCloseFile(file);
}

// The VC-1 bitstream and AVS paths save (mode 1) or restore (mode 2) at their picture
// and decode it; the pictures after a save, or before a restore, are not decoded. A state
// of more pictures than the render target holds is refused before its file is opened.
uint32_t DUZ2DecodeDevice9_exc::CodecVectorCut(uint32_t codec, uint32_t pictures, StateTransfer transfer,
                                               bool *pDecode)
{
    *pDecode = true;
    // For other codecs the picture is decoded as usual, which *pDecode already says.
    if (vectorCutCodec != codec)
        return 0;
    // Saving is in force from the cut onwards and restoring up to it, the cut's own picture
    // included in both. Outside these ranges the picture is decoded normally.
    const bool save = vectorCutMode == VPM9_VECTOR_CUT_SAVE && dumpFrameCount >= vectorCutFrame;
    const bool restore = vectorCutMode == VPM9_VECTOR_CUT_RESTORE && dumpFrameCount <= vectorCutFrame;
    if (!save && !restore)
        return 0;
    // With a cut at 100, picture 101 of a save and picture 99 of a restore end here undecoded.
    // Picture 100 goes on to the transfer and is decoded, with *pDecode still true.
    if (dumpFrameCount != vectorCutFrame) {
        *pDecode = false;
        return 0;
    }
    // The transfer walks a fixed number of pictures and indexes the target's records by them, so a
    // smaller target must be turned away before it runs.
    if (renderTarget->subresourceCount < pictures)
        return DUZ2_DECODE_INVALID;
    (this->*transfer)(save);
    return 0;
}

uint32_t DUZ2DecodeDevice9_exc::VC1VectorCut(bool *pDecode)
{
    return CodecVectorCut(VPM9_DECODE_VC1_VLD, kVc1VectorCutPictures, &DUZ2DecodeDevice9_exc::SaveOrRestoreVC1State,
                          pDecode);
}

// The render target's first pictures and four bytes of each one's record, then, for the
// bitstream path, its motion buffer and picture work area.
void DUZ2DecodeDevice9_exc::ReadWriteVC1State(bool save, bool bitstreamPath)
{
    // Called at the cut's picture, where dumpFrameCount equals vectorCutFrame; the name is
    // therefore the same one the settings would give.
    OS_FILE *file = OpenVectorCutFile(dumpFrameCount, save);
    if (!file)
        return;
    uint32_t offset = 0;
    ReadWriteTargetPictures(kVc1VectorCutPictures, file, &offset, save);
    for (uint32_t i = 0; i < kVc1VectorCutPictures; ++i) {
        // Stands in for the record when the target has none: a save writes zeros and a restore
        // reads into it and drops the bytes. Either way the offset moves on, and what follows
        // stays in its place.
        uint8_t scratch[sizeof RM_VIDEO_RECORD_EXC::savedBytes] = {};
        uint8_t *bytes = renderTarget->videoInfo ? renderTarget->videoInfo[i].savedBytes : scratch;
        ReadWriteBuffer(bytes, sizeof scratch, file, &offset, save);
    }
    // These come last, so the part that both VC-1 paths share lies at the same offsets in either
    // path's file.
    if (bitstreamPath) {
        ReadWriteAllocation(&vc1MvBuffer, file, &offset, save);
        ReadWriteAllocation(&vc1PictureWork, file, &offset, save);
    }
    osCloseFile(file);
}

void DUZ2DecodeDevice9_exc::SaveOrRestoreVC1State(bool save)
{
    ReadWriteVC1State(save, true);
}

uint32_t DUZ2DecodeDevice9_exc::VC1IdctVectorCut(bool *pDecode)
{
    return CodecVectorCut(VPM9_DECODE_VC1_IDCT, kVc1VectorCutPictures,
                          &DUZ2DecodeDevice9_exc::SaveOrRestoreVC1IdctState, pDecode);
}

void DUZ2DecodeDevice9_exc::SaveOrRestoreVC1IdctState(bool save)
{
    ReadWriteVC1State(save, false);
}

// -----------------------------------------------------------------------------------
// The performance log

void DUZ2DecodeDevice9_exc::H264PerformanceLog(const DXVA_PicParams_H264 *pp)
{
    // The first picture starts a new sum, in step with AppendPerformanceLine, which starts a new
    // log file at the same picture.
    if (dumpFrameCount == 0)
        perfCycleTotal = 0;
    void *cpu = nullptr;
    memMan.GetAllocationBuffer(&perfCounters, &cpu, VPM9_ALLOC_WAIT);
    uint32_t cycles = 0;
    if (cpu) {
        const uint32_t *w = static_cast<const uint32_t *>(cpu);
        // Each difference is the span between two counter readings, and the longer span counts as
        // the picture's cost: spans of 800 and 900 give 900. Unsigned subtraction stays right
        // across one wrap of a counter, so 0x10 - 0xFFFFFFF0 is 0x20.
        cycles = std::max(w[32] - w[0], w[38] - w[6]);
    }
    memMan.ReleaseAllocationBuffer(&perfCounters);
    perfCycleTotal += cycles;
    char line[kLogBytes];
    // The average includes this picture, hence the + 1, which also avoids a division by zero at
    // picture 0: 800 and then 1000 cycles give 900 on the second line. If the counters could not
    // be mapped, the picture counts with 0 cycles.
    formatName(line, "Frame %05d:\t %09d\t Average cycle:\t %09d\t PicType:\t %d\n", dumpFrameCount,
               cycles, static_cast<uint32_t>(perfCycleTotal / (dumpFrameCount + 1u)),
               pp->IntraPicFlag() ? 1 : 0);
    AppendPerformanceLine(line);
}

// The VCP counters of the two halves of a kick-off's dump: the larger of the two spans.
void DUZ2DecodeDevice9_exc::VcpPerformanceLog()
{
    if (dumpFrameCount == 0)
        perfCycleTotal = 0;
    void *cpu = nullptr;
    memMan.GetAllocationBuffer(&perfCounters, &cpu, VPM9_ALLOC_WAIT);
    uint32_t a = 0, b = 0;
    // Both spans stay zero when the counters cannot be mapped, and a line is written all the same.
    // Unlike H264PerformanceLog, this log also shows the two spans separately.
    if (cpu) {
        const uint32_t *w = static_cast<const uint32_t *>(cpu);
        a = w[38] - w[6];
        b = w[32] - w[0];
    }
    memMan.ReleaseAllocationBuffer(&perfCounters);
    const uint32_t cycles = std::max(a, b);
    perfCycleTotal += cycles;
    char line[kLogBytes];
    formatName(line, "Frame %d:\t%d\t%d\t%d\t Average cycle:\t %d\n", dumpFrameCount, a, b, cycles,
               static_cast<uint32_t>(perfCycleTotal / (dumpFrameCount + 1u)));
    AppendPerformanceLine(line);
}

void DUZ2DecodeDevice9_exc::AppendPerformanceLine(const char *line)
{
    // Opens and closes the log for every line, so the lines written so far are on file even if a
    // later picture stops the process.
    char script[kLogBytes];
    GetScriptName(script, sizeof script);
    char name[kLogBytes];
    formatName(name, DUZ2_PERFORMANCE_LOG, script);
    // The first picture starts the log anew.
    if (dumpFrameCount == 0)
        osDeleteFile(name);
    // The first picture opens for writing, after any old log has been deleted, and the later ones
    // append. Both this choice and the deletion hang on dumpFrameCount being 0.
    OS_FILE *file = osOpenFile(name, dumpFrameCount == 0 ? OS_FILE_WRITE_AT : OS_FILE_APPEND, 0);
    if (!file)
        return;
    osWriteFile(file, 0, 0, line);
    osCloseFile(file);
}

// -----------------------------------------------------------------------------------
// Dumps

void DUZ2DecodeDevice9_exc::PrepareFenceRecord(uint8_t *cpu, uint32_t size)
{
    // Clearing goes first and returns, so the preload below is not reached when both switches are
    // set.
    if (dump_prepare_frame_buffer) {
        memset(cpu, 0, size);
        return;
    }
    if (!write_prepare_frame_buffer_from_file)
        return;
    OS_FILE *file = osOpenFile(DUZ2_FENCE_RECORD_SOURCE, OS_FILE_READ, 0);
    if (!file)
        return;
    // Limited by both the record and the preload size: a record of 256 bytes takes 256, one of
    // 4096 takes the first 1024 and keeps its other bytes. Without the file the record is left as
    // it was.
    osReadFile(file, 0, std::min(size, kFencePreloadBytes), cpu);
    osCloseFile(file);
}

// Tests no switch itself, unlike the two dumps after it: each call writes the kick-off structure
// as it lies in memory.
void DUZ2DecodeDevice9_exc::DumpH264KickOff(const _VCP_Kickoff_Param *kickoff)
{
    char name[kDumpNameBytes];
    formatName(name, "%03d_VCP_cmd.bin", dumpFrameCount);
    writeFile(name, kickoff, sizeof *kickoff);
}

void DUZ2DecodeDevice9_exc::DumpH264CommandBlock(const uint32_t *block, uint32_t bytes)
{
    if (!dump_frame_buffer)
        return;
    char name[kDumpNameBytes];
    formatName(name, "h264_cmd_pBuffer_%06d.bin", dumpFrameCount);
    writeFile(name, block, bytes);
}

void DUZ2DecodeDevice9_exc::DumpH264CommandBuffer(const char *format)
{
    // The format is handed on unexpanded; DumpAllocation fills in the picture number.
    if (dump_frame_buffer)
        DumpAllocation(format, &h264CommandBuffer, 0, allocationBytes(h264CommandBuffer));
}

// Writes a range of an allocation to a file and returns the status of the lock. The format must
// take exactly one integer, the picture number.
uint32_t DUZ2DecodeDevice9_exc::DumpAllocation(const char *format, MM_ALLOCATION_EXC *allocation,
                                               uint32_t offset, uint32_t bytes)
{
    char name[kDumpNameBytes];
    snprintf(name, sizeof name, format, dumpFrameCount);
    void *cpu = nullptr;
    const int status = mmiLockAllocation_exc(server, allocation, DUZ2_DECODE_LOCK, &cpu);
    if (status < 0 || !cpu)
        return static_cast<uint32_t>(status);
    // The range is cut to the allocation, so callers may pass generous sizes. With 1000 bytes, an
    // offset of 900 and a length of 300, the last 100 bytes are written. An offset past the end
    // becomes the end, size - start is then 0 and does not wrap, and the file comes out empty.
    const uint32_t size = allocationBytes(*allocation);
    const uint32_t start = std::min(offset, size);
    writeFile(name, static_cast<uint8_t *>(cpu) + start, std::min(bytes, size - start));
    mmiUnlockAllocation_exc(server, allocation);
    return static_cast<uint32_t>(status);
}

// With the CnM dumps on: the decoded picture (raw and as a bitmap when tiled, as planar
// YUV when linear) and the picture's buffers.
void DUZ2DecodeDevice9_exc::DumpH264CnMPicture(const DXVA_PicParams_H264 *pp)
{
    if (server->options.KQGDW_Enable_CnM_Dump != 1)
        return;
    if (vpmiIsTiled(renderTarget)) {
        // Both dimensions are rounded up to multiples of 128. A macroblock row counts 24 rows: 16
        // of luma and 8 of chroma stored below. For 1920x1088 the width stays 1920, and 68 * 24 =
        // 1632 rows become 1664, which makes 3194880 bytes.
        const uint32_t widthBytes = ((pp->wFrameWidthInMbsMinus1 + 1u) * 16 + 127) / 128 * 128;
        const uint32_t rows = ((pp->wFrameHeightInMbsMinus1 + 1u) * 24 + 127) / 128 * 128;
        DumpImage_CnM(pp->CurrPic.Index7Bits(), pp->field_pic_flag() ? 2 : 3, widthBytes * rows,
                      dumpFrameCount == 0);
    } else {
        Dump_decoded_frame_H264_CnM(pp, dumpFrameCount);
    }
    Dump_DXVA_H264_CnM();
}

uint32_t DUZ2DecodeDevice9_exc::DumpH264Picture(const DXVA_PicParams_H264 *pp)
{
    // Comes before the test of dump_frame_buffer because it has a switch of its own; either group
    // of dumps can be on without the other.
    DumpH264CnMPicture(pp);
    if (!dump_frame_buffer)
        return 0;
    // Taken from the device's size, not from the picture parameters; most of the buffer sizes
    // below scale with it. The ring size is added before 1 is subtracted, so an index of 0 leads
    // to the last entry and does not wrap.
    const uint32_t mbs = ((height + 15) / 16) * ((width + 15) / 16);
    // The picture's bitstream entry: the kick-off has moved the ring on.
    MM_ALLOCATION_EXC *bitstream = &vcpBitstream[(bitstreamIndex + DUZ2_BITSTREAM_RING - 1) % DUZ2_BITSTREAM_RING];
    const DecodeBufferRecord &bits = buffers[DUZ2_BUFFER_BITSTREAM];
    // The lengths are upper limits, since DumpAllocation cuts them to the real allocation. At
    // 1920x1088 there are 8160 macroblocks and the slice-group map takes 32640 bytes; at 176x144
    // there are 99, and the floor of 1620 gives 6480.
    const struct {
        const char *format;
        MM_ALLOCATION_EXC *allocation;
        uint32_t offset, bytes;
    } dumps[] = {
        {"%03d_m_SurBit.bin", bitstream, bits.dataOffset, bits.dataSize},
        {"%03d_m_SurMvp.bin", &h264MvpBuffer, 0, renderTarget->subresourceCount * 96 * mbs + 0x8000},
        {"%03d_m_SurMVPResult.bin", &h264MvpResult, 0, mbs},
        {"%03d_m_SurSliceCtrl.bin", &h264SliceControl, 0, 307200},
        {"%03d_m_SurMBProp.bin", &h264MbProperties, 0, (mbs + 10) * 32},
        {"%03d_m_SurResidual.bin", &h264Residual, 0, mbs * 2368},
        {"%03d_m_SurInitRefList.bin", &h264InitRefLists, 0, 1536},
        {"%03d_m_SurSlcGroupMap.bin", &h264SliceGroupMap, 0, std::max(mbs, 1620u) * 4},
        {"%03d_m_SurIns.bin", &h264Microcode, 0, 0x70000},
        {"%03d_m_SurPerf.bin", &perfCounters, 0, 1024},
        {"%03d_m_SurExtFence.bin", &fenceRecord, 0, 1024},
        {"%03d_m_SurSignature.bin", &vcpState4800, 0, 4800},
    };
    // One failing dump does not stop the rest, and the status returned is that of the last one
    // alone.
    uint32_t status = 0;
    for (const auto &d : dumps)
        status = DumpAllocation(d.format, d.allocation, d.offset, d.bytes);
    return status;
}

void DUZ2DecodeDevice9_exc::Dump_DXVA_H264_CnM()
{
    const DecodeBufferRecord &ppRecord = buffers[DUZ2_BUFFER_PICTURE_PARAMS];
    char name[kDumpNameBytes];
    // Writes a buffer the application passed in host memory, and nothing when there is none. It
    // reuses `name`, so the name has to be formatted again before each other use.
    auto dumpBuffer = [&](const char *format, const DecodeBufferRecord &record) {
        formatName(name, format, dumpFrameCount);
        if (record.bufferData)
            writeFile(name, record.bufferData + record.dataOffset, record.dataSize);
    };
    dumpBuffer("%03d_pic_param.bin", ppRecord);
    // The text form reads every field, so it needs a complete record; a shorter one is kept in
    // binary form only.
    if (ppRecord.bufferData && ppRecord.dataSize >= sizeof(DXVA_PicParams_H264)) {
        const auto *pp = reinterpret_cast<const DXVA_PicParams_H264 *>(ppRecord.bufferData + ppRecord.dataOffset);
        Text t;
        addH264Fields(t, pp, false);
        formatName(name, "%03d_pic_param.txt", dumpFrameCount);
        t.write(name);
    }
    dumpBuffer("%03d_quant_param.bin", buffers[DUZ2_BUFFER_QUANTISATION]);
    dumpBuffer("%03d_slice_param.bin", buffers[DUZ2_BUFFER_SLICE_CONTROL]);
    // Without host bytes the slice data was put straight into a ring entry. It is then read from
    // the entry before the current index, at the record's offset and size.
    const DecodeBufferRecord &bits = buffers[DUZ2_BUFFER_BITSTREAM];
    if (bits.bufferData) {
        dumpBuffer("%03d_slice_data.bin", bits);
        return;
    }
    // A CnM device has no VCP ring: nothing to write.
    MM_ALLOCATION_EXC *entry = &vcpBitstream[(bitstreamIndex + DUZ2_BITSTREAM_RING - 1) % DUZ2_BITSTREAM_RING];
    if (entry->hAllocation)
        DumpAllocation("%03d_slice_data.bin", entry, bits.dataOffset, bits.dataSize);
}

uint32_t DUZ2DecodeDevice9_exc::Dump_decoded_frame_H264_CnM(const DXVA_PicParams_H264 *pp, uint32_t number)
{
    const uint32_t w = (pp->wFrameWidthInMbsMinus1 + 1u) * 16;
    const uint32_t frameHeight = (pp->wFrameHeightInMbsMinus1 + 1u) * 16;
    // A field picture occupies every second line of the frame: h is halved, step is 2, and `first`
    // is 1 for the bottom field. For a bottom field of 1088 lines, 544 lines are written: 1, 3, 5
    // and so on up to 1087.
    const bool field = pp->field_pic_flag();
    const uint32_t h = field ? frameHeight / 2 : frameHeight;
    const uint32_t step = field ? 2 : 1;
    const uint32_t first = field && pp->CurrPic.AssociatedFlag() ? 1 : 0;
    char name[kDumpNameBytes];
    // Planar YUV carries no size, so an empty file named after it tells a viewer what to enter.
    // For a field picture the height given is the field's.
    formatName(name, "Pic_size_%d_%d", w, h);
    writeFile(name, nullptr, 0);
    formatName(name, "YUV//%03d.yuv", number);
    OS_FILE *file = osOpenFile(name, OS_FILE_WRITE_AT, 0);
    if (!file)
        return 1;
    MM_ALLOCATION_EXC *picture = rmSubresourceAllocation(renderTarget, pp->CurrPic.Index7Bits());
    void *cpu = nullptr;
    // A picture index without an allocation is treated like a failed lock, with status -1. The
    // output file is already open at this point, so the failing path has to close it.
    const int status = picture ? mmiLockAllocation_exc(server, picture, DUZ2_DECODE_LOCK, &cpu) : -1;
    if (status < 0 || !cpu) {
        osCloseFile(file);
        return static_cast<uint32_t>(status);
    }
    const uint8_t *bytes = static_cast<const uint8_t *>(cpu);
    const uint64_t size = allocationBytes(*picture);
    // The luma pitch follows the same rule as H264CnMStride for linear pictures: a width of 720
    // gives a pitch of 736. The two must change together.
    const uint32_t pitch = (w + 31) / 32 * 32;
    // Uses the full frame height for field pictures too, because the chroma planes follow the
    // whole frame's luma whichever field is shown.
    const uint64_t lumaBytes = uint64_t{pitch} * frameHeight;
    uint32_t offset = 0;
    // Lines beyond the allocation are not read.
    auto writeLines = [&](uint64_t base, uint32_t lines, uint32_t length, uint32_t stride) {
        for (uint32_t k = 0; k < lines; ++k) {
            const uint64_t at = base + uint64_t{first + k * step} * stride;
            if (at + length <= size)
                osWriteFile(file, offset, length, bytes + at);
            // Moves on even when the line was skipped, so the lines and planes after it keep their
            // places in the file.
            offset += length;
        }
    };
    // The planes go out without row padding. For a 1920x1088 frame, luma starts at 0 and the two
    // chroma planes at 2088960 and 2611200, each with 544 lines of 960 bytes.
    writeLines(0, h, w, pitch);
    writeLines(lumaBytes, h / 2, w / 2, w / 2);
    writeLines(lumaBytes + lumaBytes / 4, h / 2, w / 2, w / 2);
    osCloseFile(file);
    mmiUnlockAllocation_exc(server, picture);
    return 1;
}

// -----------------------------------------------------------------------------------
// The MPEG CnM paths' DXVA dumps

void DUZ2DecodeDevice9_exc::DumpBufferFile(const char *format, uint32_t type)
{
    // The same rule as in the H.264 dump: a buffer that is not in host memory leaves no file.
    const DecodeBufferRecord &record = buffers[type];
    char name[kDumpNameBytes];
    formatName(name, format, dumpFrameCount);
    if (record.bufferData)
        writeFile(name, record.bufferData + record.dataOffset, record.dataSize);
}

void DUZ2DecodeDevice9_exc::Dump_DXVA_MPEG2_CnM()
{
    DumpBufferFile("%03d_pic_param.bin", DUZ2_BUFFER_PICTURE_PARAMS);
    const DecodeBufferRecord &record = buffers[DUZ2_BUFFER_PICTURE_PARAMS];
    // Every field is read through the pointer, so a record shorter than the structure gets no text
    // file.
    if (record.bufferData && record.dataSize >= sizeof(DXVA_PictureParameters)) {
        const auto *pp = reinterpret_cast<const DXVA_PictureParameters *>(record.bufferData + record.dataOffset);
        Text t;
        t.add("wDecodedPictureIndex = %x\r\n", pp->wDecodedPictureIndex);
        t.add("wDeblockedPictureIndex = %x\r\n", pp->wDeblockedPictureIndex);
        t.add("wForwardRefPictureIndex = %d\r\n", pp->wForwardRefPictureIndex);
        t.add("wBackwardRefPictureIndex = %d\r\n", pp->wBackwardRefPictureIndex);
        t.add("wPicWidthInMBminus1 = %d\r\n", pp->wPicWidthInMBminus1);
        t.add("wPicHeightInMBminus1 = %d\r\n", pp->wPicHeightInMBminus1);
        // The flag picks the number base for each field: a value of 16 is printed as 10 where it
        // is set and as 16 elsewhere. There is no prefix to tell the two apart.
        const struct {
            const char *name;
            uint8_t value;
            bool hex;
        } bytes[] = {
            {"bMacroblockWidthMinus1", pp->bMacroblockWidthMinus1, false},
            {"bMacroblockHeightMinus1", pp->bMacroblockHeightMinus1, false},
            {"bBlockWidthMinus1", pp->bBlockWidthMinus1, false},
            {"bBlockHeightMinus1", pp->bBlockHeightMinus1, false},
            {"bBPPminus1", pp->bBPPminus1, false},
            {"bPicStructure", pp->bPicStructure, false},
            {"bSecondField", pp->bSecondField, false},
            {"bPicIntra", pp->bPicIntra, false},
            {"bPicBackwardPrediction", pp->bPicBackwardPrediction, false},
            {"bBidirectionalAveragingMode", pp->bBidirectionalAveragingMode, false},
            {"bMVprecisionAndChromaRelation", pp->bMVprecisionAndChromaRelation, false},
            {"bChromaFormat", pp->bChromaFormat, false},
            {"bPicScanFixed", pp->bPicScanFixed, false},
            {"bPicScanMethod", pp->bPicScanMethod, false},
            {"bPicReadbackRequests", pp->bPicReadbackRequests, false},
            {"bRcontrol", pp->bRcontrol, false},
            {"bPicSpatialResid8", pp->bPicSpatialResid8, false},
            {"bPicOverflowBlocks", pp->bPicOverflowBlocks, false},
            {"bPicExtrapolation", pp->bPicExtrapolation, false},
            {"bPicDeblocked", pp->bPicDeblocked, true},
            {"bPicDeblockConfined", pp->bPicDeblockConfined, false},
            {"bPic4MVallowed", pp->bPic4MVallowed, true},
            {"bPicOBMC", pp->bPicOBMC, false},
            {"bPicBinPB", pp->bPicBinPB, false},
            {"bMV_RPS", pp->bMV_RPS, false},
        };
        for (const auto &b : bytes)
            t.add(b.hex ? "%s = %x\r\n" : "%s = %d\r\n", b.name, b.value);
        char name[kDumpNameBytes];
        formatName(name, "%03d_pic_param.txt", dumpFrameCount);
        t.write(name);
    }
    DumpBufferFile("%03d_quant_param.bin", DUZ2_BUFFER_QUANTISATION);
    DumpBufferFile("%03d_slice_param.bin", DUZ2_BUFFER_SLICE_CONTROL);
    DumpBufferFile("%03d_slice_data.bin", DUZ2_BUFFER_BITSTREAM);
}

// Every field of the picture parameters, in layout order, as a decimal line.
void DUZ2DecodeDevice9_exc::Dump_DXVA_WMV9VC1_CnM()
{
    DumpBufferFile("%03d_pic_param.bin", DUZ2_BUFFER_PICTURE_PARAMS);
    const DecodeBufferRecord &record = buffers[DUZ2_BUFFER_PICTURE_PARAMS];
    if (record.bufferData && record.dataSize >= sizeof(DXVA_PictureParameters)) {
        const auto *pp = reinterpret_cast<const DXVA_PictureParameters *>(record.bufferData + record.dataOffset);
        // The fields are of 8 and 16 bits and are widened to one type here, so one format serves
        // for all and no value can turn negative. The texts of this dump are all decimal, unlike
        // those of the MPEG-2 one.
        const struct {
            const char *name;
            uint32_t value;
        } fields[] = {
            {"wDecodedPictureIndex", pp->wDecodedPictureIndex},
            {"wDeblockedPictureIndex", pp->wDeblockedPictureIndex},
            {"wForwardRefPictureIndex", pp->wForwardRefPictureIndex},
            {"wBackwardRefPictureIndex", pp->wBackwardRefPictureIndex},
            {"wPicWidthInMBminus1", pp->wPicWidthInMBminus1},
            {"wPicHeightInMBminus1", pp->wPicHeightInMBminus1},
            {"bMacroblockWidthMinus1", pp->bMacroblockWidthMinus1},
            {"bMacroblockHeightMinus1", pp->bMacroblockHeightMinus1},
            {"bBlockWidthMinus1", pp->bBlockWidthMinus1},
            {"bBlockHeightMinus1", pp->bBlockHeightMinus1},
            {"bBPPminus1", pp->bBPPminus1},
            {"bPicStructure", pp->bPicStructure},
            {"bSecondField", pp->bSecondField},
            {"bPicIntra", pp->bPicIntra},
            {"bPicBackwardPrediction", pp->bPicBackwardPrediction},
            {"bBidirectionalAveragingMode", pp->bBidirectionalAveragingMode},
            {"bMVprecisionAndChromaRelation", pp->bMVprecisionAndChromaRelation},
            {"bChromaFormat", pp->bChromaFormat},
            {"bPicScanFixed", pp->bPicScanFixed},
            {"bPicScanMethod", pp->bPicScanMethod},
            {"bPicReadbackRequests", pp->bPicReadbackRequests},
            {"bRcontrol", pp->bRcontrol},
            {"bPicSpatialResid8", pp->bPicSpatialResid8},
            {"bPicOverflowBlocks", pp->bPicOverflowBlocks},
            {"bPicExtrapolation", pp->bPicExtrapolation},
            {"bPicDeblocked", pp->bPicDeblocked},
            {"bPicDeblockConfined", pp->bPicDeblockConfined},
            {"bPic4MVallowed", pp->bPic4MVallowed},
            {"bPicOBMC", pp->bPicOBMC},
            {"bPicBinPB", pp->bPicBinPB},
            {"bMV_RPS", pp->bMV_RPS},
            {"bReservedBits", pp->bReservedBits},
            {"wBitstreamFcodes", pp->wBitstreamFcodes},
            {"wBitstreamPCEelements", pp->wBitstreamPCEelements},
            {"bBitstreamConcealmentNeed", pp->bBitstreamConcealmentNeed},
            {"bBitstreamConcealmentMethod", pp->bBitstreamConcealmentMethod},
        };
        Text t;
        for (const auto &f : fields)
            t.add("%s = %d\r\n", f.name, f.value);
        char name[kDumpNameBytes];
        formatName(name, "%03d_pic_param.txt", dumpFrameCount);
        t.write(name);
    }
    // No quantisation file is written on this path, unlike in the MPEG-2 dump.
    DumpBufferFile("%03d_slice_param.bin", DUZ2_BUFFER_SLICE_CONTROL);
    DumpBufferFile("%03d_slice_data.bin", DUZ2_BUFFER_BITSTREAM);
}

namespace {

// The picture indices of the MPEG-4 and AVS picture parameters as text.
void writePictureIndices(uint32_t number, uint16_t decoded, uint16_t forward, uint16_t backward)
{
    // Takes the three values instead of a record, because the two codecs have different structures
    // with the same fields. The decoded index is hexadecimal and the references are decimal.
    Text t;
    t.add("wDecodedPictureIndex = %x\n", decoded);
    t.add("wForwardRefPictureIndex = %d\n", forward);
    t.add("wBackwardRefPictureIndex = %d\n", backward);
    char name[kDumpNameBytes];
    formatName(name, "%03d_pic_param.txt", number);
    t.write(name);
}

}  // namespace

void DUZ2DecodeDevice9_exc::Dump_DXVA_MPEG4_CnM()
{
    DumpBufferFile("%03d_pic_param.bin", DUZ2_BUFFER_PICTURE_PARAMS);
    const DecodeBufferRecord &record = buffers[DUZ2_BUFFER_PICTURE_PARAMS];
    // The text needs the whole record. The binary files are written whether or not it is complete.
    if (record.bufferData && record.dataSize >= sizeof(_DXVA_PicParams_MPEG4_CnM)) {
        const auto *pp = reinterpret_cast<const _DXVA_PicParams_MPEG4_CnM *>(record.bufferData + record.dataOffset);
        writePictureIndices(dumpFrameCount, pp->wDecodedPictureIndex, pp->wForwardRefPictureIndex,
                            pp->wBackwardRefPictureIndex);
    }
    DumpBufferFile("%03d_slice_param.bin", DUZ2_BUFFER_SLICE_CONTROL);
    DumpBufferFile("%03d_slice_data.bin", DUZ2_BUFFER_BITSTREAM);
}

void DUZ2DecodeDevice9_exc::Dump_DXVA_AVS_CnM()
{
    DumpBufferFile("%03d_pic_param.bin", DUZ2_BUFFER_PICTURE_PARAMS);
    const DecodeBufferRecord &record = buffers[DUZ2_BUFFER_PICTURE_PARAMS];
    if (record.bufferData && record.dataSize >= sizeof(AVS_PicParams)) {
        const auto *pp = reinterpret_cast<const AVS_PicParams *>(record.bufferData + record.dataOffset);
        writePictureIndices(dumpFrameCount, pp->wDecodedPictureIndex, pp->wForwardRefPictureIndex,
                            pp->wBackwardRefPictureIndex);
    }
    DumpBufferFile("%03d_slice_param.bin", DUZ2_BUFFER_SLICE_CONTROL);
    DumpBufferFile("%03d_slice_data.bin", DUZ2_BUFFER_BITSTREAM);
}

// -----------------------------------------------------------------------------------
// The stereo and multiview path's dumps

namespace {

// The multiview texts outgrow the default 4096: the scaling lists alone make 96 + 128 = 224 lines
// of at least 28 characters, over 6000. Text beyond this limit is still dropped by Text::add.
constexpr uint32_t kMvcTextBytes = 100000;
// The record describes 16 views, and the dumps show all of them, although PutMVCViewTables sends
// the engine only the first 8.
constexpr uint32_t kMvcViews = 16;

// The bytes of the buffer at its offset, or null without them.
const uint8_t *bufferBytes(const DecodeBufferRecord &record, uint32_t bytes)
{
    // The size is checked before the offset is applied, so `bytes` is the least the record must
    // hold. Passing 0 asks merely that the buffer be in host memory.
    return record.bufferData && record.dataSize >= bytes ? record.bufferData + record.dataOffset : nullptr;
}

// Copies the value out because the record gives no guarantee of alignment. `at` is a byte offset,
// so callers multiply an element's index by 2.
uint16_t u16At(const uint8_t *record, size_t at)
{
    uint16_t value = 0;
    memcpy(&value, record + at, sizeof value);
    return value;
}

}  // namespace

void DUZ2DecodeDevice9_exc::DumpMVCPicture(const DXVA_PicParams_H264_MVC *pp, const uint32_t *list,
                                           const uint32_t *end)
{
    if (server->options.KQGDW_Enable_CnM_Dump != 1)
        return;
    fputs("Enable_CnM_Dump is TRUE!\n", stderr);
    // DecodeMVC_CnM calls this right after the kick-off. The wait for the picture's fence value
    // has to come before the surface is read, or the files could show a picture the engine has not
    // finished.
    vpmi9_WaitExternalFence(server, &memMan, nullptr, FENCE_TYPE_CNM, cnmFenceCount, &fenceRecord);
    const DXVA_PicParams_H264 h = MVCH264Fields(pp);
    const uint32_t index = h.CurrPic.Index7Bits();
    const uint32_t w = h.wFrameWidthInMbsMinus1 + 1u, rows = h.wFrameHeightInMbsMinus1 + 1u;
    uint16_t view = 0;
    memcpy(&view, reinterpret_cast<const uint8_t *>(pp) + offsetof(DXVA_PicParams_H264_MVC, curr_view_id), sizeof view);
    char name[kDumpNameBytes];
    if (vpmiIsTiled(renderTarget)) {
        // The picture files are numbered by PicCount, which DecodeMVC_CnM raises after this call.
        // The view id in the brackets tells apart which view a tiled picture belongs to.
        formatName(name, "/root/YUV/%03d[%d].nv12t", PicCount, view);
        // The same size rule as in DumpH264CnMPicture, 3194880 bytes for 1920x1088. The linear
        // case below needs no rounding: 1920 * 1632 = 3133440.
        vpmi9_DumpBINFile(server, renderTarget, index, name, (w * 16 + 127) / 128 * 128 * ((rows * 24 + 127) / 128 * 128));
    } else {
        formatName(name, "/root/YUV/%03d.yuv", PicCount);
        vpmi9_DumpBINFile(server, renderTarget, index, name, w * 16 * rows * 24);
    }
    formatName(name, "/root/BMP/%03d[%d].bmp", PicCount, view);
    vpmi9_DumpBMPFile(server, renderTarget, index, name);
    DumpCmd_CnM(list, end, 0, dumpFrameCount);
    DumpDXVACompressBuffer_MVC_CnM();
}

uint32_t DUZ2DecodeDevice9_exc::DumpDXVACompressBuffer_MVC_CnM()
{
    // The four files of a picture share one number, which is why PicNumber moves on after the last
    // of them. It counts dumped pictures, so it falls behind PicCount if dumping is switched on
    // partway through a stream.
    DumpDXVAPicParams_MVC_CnM(PicNumber);
    DumpDXVAQuantMatrix_MVC_CnM(PicNumber);
    DumpDXVASliceControl_MVC_CnM(PicNumber);
    DumpDXVABitstreamData_MVC_CnM(PicNumber);
    ++PicNumber;
    return 0;
}

void DUZ2DecodeDevice9_exc::DumpDXVAPicParams_MVC_CnM(uint32_t number)
{
    // Insists on the multiview record, which is longer than the plain H.264 one; with less than
    // that, neither the binary nor the text file is written.
    const uint8_t *record = bufferBytes(buffers[DUZ2_BUFFER_PICTURE_PARAMS], sizeof(DXVA_PicParams_H264_MVC));
    if (!record)
        return;
    char name[kDumpNameBytes];
    formatName(name, "/root/reg/%03d_pic_param.bin", number);
    writeFile(name, record, sizeof(DXVA_PicParams_H264_MVC));
    const auto *pp = reinterpret_cast<const DXVA_PicParams_H264_MVC *>(record);
    const DXVA_PicParams_H264 h = MVCH264Fields(pp);
    Text t(kMvcTextBytes);
    addH264Fields(t, &h, true);
    t.add("\r\n** Following are H.264 MVC Specific parameters **\r\n\r\n");
    t.add("num_views_minus1 = %d\r\n", pp->num_views_minus1);
    t.add("curr_view_id = %d\r\n", u16At(record, offsetof(DXVA_PicParams_H264_MVC, curr_view_id)));
    t.add("anchor_pic_flag = %d\r\n", pp->anchor_pic_flag);
    t.add("inter_view_flag = %d\r\n", pp->inter_view_flag);
    for (uint32_t i = 0; i < kMvcViews; ++i)
        t.add("view_id[%d] = %d\r\n", i, u16At(record, offsetof(DXVA_PicParams_H264_MVC, view_id) + 2 * i));
    for (uint32_t i = 0; i < kMvcViews; ++i)
        t.add("ViewIDList[%d] = %d\r\n", i, u16At(record, offsetof(DXVA_PicParams_H264_MVC, ViewIDList) + 2 * i));
    // Each row pairs a table of 16 one-byte counts with one of 16 by 16 two-byte entries, both
    // given as byte offsets into the record.
    const struct {
        const char *countsName;
        const char *name;
        size_t counts, entries;
    } tables[] = {
        {"num_anchor_refs_l0", "anchor_ref_l0", offsetof(DXVA_PicParams_H264_MVC, num_anchor_refs_l0),
         offsetof(DXVA_PicParams_H264_MVC, anchor_ref_l0)},
        {"num_anchor_refs_l1", "anchor_ref_l1", offsetof(DXVA_PicParams_H264_MVC, num_anchor_refs_l1),
         offsetof(DXVA_PicParams_H264_MVC, anchor_ref_l1)},
        {"num_non_anchor_refs_l0", "non_anchor_ref_l0", offsetof(DXVA_PicParams_H264_MVC, num_non_anchor_refs_l0),
         offsetof(DXVA_PicParams_H264_MVC, non_anchor_ref_l0)},
        {"num_non_anchor_refs_l1", "non_anchor_ref_l1", offsetof(DXVA_PicParams_H264_MVC, num_non_anchor_refs_l1),
         offsetof(DXVA_PicParams_H264_MVC, non_anchor_ref_l1)},
    };
    for (const auto &table : tables) {
        for (uint32_t i = 0; i < kMvcViews; ++i)
            t.add("%s[%d] = %d\r\n", table.countsName, i, record[table.counts + i]);
        t.add("%s[][] = \r\n", table.name);
        for (uint32_t v = 0; v < kMvcViews; ++v) {
            // Row v, column k lies 2 * (16 * v + k) bytes into the table: view 2, entry 3 is at
            // byte 70. All 16 columns are printed whatever the count says, so entries past the
            // count may hold leftovers.
            for (uint32_t k = 0; k < kMvcViews; ++k)
                t.add("%d\t", u16At(record, table.entries + 2 * (16 * v + k)));
            t.add("\r\n");
        }
        t.add("\r\n");
    }
    formatName(name, "/root/reg/%03d_pic_param.txt", number);
    t.write(name);
}

void DUZ2DecodeDevice9_exc::DumpDXVAQuantMatrix_MVC_CnM(uint32_t number)
{
    const uint8_t *bytes = bufferBytes(buffers[DUZ2_BUFFER_QUANTISATION], sizeof(DXVA_Qmatrix_H264));
    if (!bytes)
        return;
    char name[kDumpNameBytes];
    formatName(name, "/root/reg/%03d_quant_param.bin", number);
    writeFile(name, bytes, sizeof(DXVA_Qmatrix_H264));
    // Copied out so that the lists can be read as a structure wherever the bytes happen to lie.
    DXVA_Qmatrix_H264 lists;
    memcpy(&lists, bytes, sizeof lists);
    Text t(kMvcTextBytes);
    t.add("### bScalingLists4x4 ###\r\n");
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 16; ++j)
            t.add("bScalingLists4x4[%d][%d] = %d\r\n", i, j, lists.bScalingLists4x4[i][j]);
    t.add("\n\n");
    t.add("### bScalingLists8x8 ###\r\n");
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 64; ++j)
            t.add("bScalingLists8x8[%d][%d] = %d\r\n", i, j, lists.bScalingLists8x8[i][j]);
    formatName(name, "/root/reg/%03d_quant_param.txt", number);
    t.write(name);
}

void DUZ2DecodeDevice9_exc::DumpDXVASliceControl_MVC_CnM(uint32_t number)
{
    const DecodeBufferRecord &record = buffers[DUZ2_BUFFER_SLICE_CONTROL];
    // No least size is asked for, because the length depends on the number of slices. An empty
    // buffer gives empty files.
    const uint8_t *bytes = bufferBytes(record, 0);
    if (!bytes)
        return;
    char name[kDumpNameBytes];
    formatName(name, "/root/reg/%03d_slice_param.bin", number);
    writeFile(name, bytes, record.dataSize);
    Text t(kMvcTextBytes);
    // The division rounds down, so bytes left over after the last whole record appear in the
    // binary file but not in the text. The records are read as short ones, the format this path
    // submits.
    for (uint32_t i = 0; i < record.dataSize / sizeof(DXVA_Slice_H264_Short); ++i) {
        DXVA_Slice_H264_Short s;
        memcpy(&s, bytes + i * sizeof s, sizeof s);
        t.add("### Slice[%d] ###\r\n", i);
        t.add("BSNALunitDataLocation = %d\r\n", s.BSNALunitDataLocation);
        t.add("SliceBytesInBuffer = %d\r\n", s.SliceBytesInBuffer);
        t.add("wBadSliceChopping = %d\r\n\r\n", s.wBadSliceChopping);
    }
    formatName(name, "/root/reg/%03d_slice_param.txt", number);
    t.write(name);
}

void DUZ2DecodeDevice9_exc::DumpDXVABitstreamData_MVC_CnM(uint32_t number)
{
    const DecodeBufferRecord &record = buffers[DUZ2_BUFFER_BITSTREAM];
    const uint8_t *bytes = bufferBytes(record, 0);
    // Slice data written straight into the ring entry has no host bytes and leaves no file here;
    // Dump_DXVA_H264_CnM, by contrast, falls back to a ring entry.
    if (!bytes)
        return;
    char name[kDumpNameBytes];
    formatName(name, "/root/reg/%03d_slice_data.bin", number);
    writeFile(name, bytes, record.dataSize);
}
