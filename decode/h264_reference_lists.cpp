// The H.264 reference frame stores, the initial reference lists, the bit reader and the
// slice-header parser with its list modification.
#include "decode/h264_reference_lists.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "decode/DUZ2DecodeDevice9_exc.h"
#include "platform/OS/Linux/os_mem_icd.h"

// Short-term and long-term exclude each other, so a picture passes at most one of these two tests,
// and an unreferenced one passes neither.
bool is_short_ref(const storable_picture *picture)
{
    return picture->usedForReference && !picture->isLongTerm;
}

bool is_long_ref(const storable_picture *picture)
{
    return picture->usedForReference && picture->isLongTerm;
}

namespace {

// Compares instead of subtracting, because a difference of two distant 32-bit values could
// overflow and turn the sort order round.
int order(int32_t a, int32_t b)
{
    return a < b ? -1 : a > b ? 1 : 0;
}

// qsort hands over the address of an array element, and the elements here are pointers themselves,
// hence the double indirection.
const storable_picture *picture(const void *p)
{
    return *static_cast<const storable_picture *const *>(p);
}

const frame_store *store(const void *p)
{
    return *static_cast<const frame_store *const *>(p);
}

}  // namespace

// The descending comparators pass b before a; the ascending ones keep the order. Picture numbers
// may be negative after wrapping, so they are compared as signed values.
int compare_pic_by_pic_num_desc(const void *a, const void *b)
{
    return order(picture(b)->picNum, picture(a)->picNum);
}

int compare_pic_by_lt_pic_num_asc(const void *a, const void *b)
{
    return order(picture(a)->longTermPicNum, picture(b)->longTermPicNum);
}

int compare_pic_by_poc_asc(const void *a, const void *b)
{
    return order(picture(a)->poc, picture(b)->poc);
}

int compare_pic_by_poc_desc(const void *a, const void *b)
{
    return order(picture(b)->poc, picture(a)->poc);
}

// The store comparators serve field decoding, where whole frames are sorted first and
// gen_pic_list_from_frame_list then picks their fields.
int compare_fs_by_frame_num_desc(const void *a, const void *b)
{
    return order(store(b)->frameNumWrap, store(a)->frameNumWrap);
}

int compare_fs_by_lt_pic_idx_asc(const void *a, const void *b)
{
    return order(store(a)->longTermFrameIdx, store(b)->longTermFrameIdx);
}

int compare_fs_by_poc_asc(const void *a, const void *b)
{
    return order(store(a)->poc, store(b)->poc);
}

int compare_fs_by_poc_desc(const void *a, const void *b)
{
    return order(store(b)->poc, store(a)->poc);
}

namespace {

// Appends the next field of the parity at or after *cursor that passes the test; false
// when that parity has none left.
bool appendNextField(frame_store **stores, int n, int *cursor, bool bottom, bool longTerm,
                     storable_picture **out, int *count)
{
    // Stores that lack a suitable field of this parity are passed over for good: the cursor never
    // moves back, so a field is appended at most once.
    for (; *cursor < n; ++*cursor) {
        frame_store *fs = stores[*cursor];
        storable_picture *field = bottom ? &fs->bottomField : &fs->topField;
        // Bit 0 of isUsed stands for the top field and bit 1 for the bottom field.
        const bool present = fs->isUsed & (bottom ? 2 : 1);
        if (present && (longTerm ? is_long_ref(field) : is_short_ref(field))) {
            out[(*count)++] = field;
            // Steps past the store just used, since returning here skips the loop's own increment.
            ++*cursor;
            return true;
        }
    }
    return false;
}

}  // namespace

// Takes fields in turn from the sorted stores, starting with the parity of the current field. With
// A and C complete, B holding a top field alone and a top field being decoded, the result is A
// top, A bottom, B top, C bottom, C top. Fields are appended at *count, so short-term and
// long-term calls can follow each other on one list.
void gen_pic_list_from_frame_list(int structure, frame_store **stores, int n, storable_picture **out,
                                  int *count, bool longTerm)
{
    if (structure == H264SLCT_FRAME)
        return;
    const bool bottomFirst = structure == H264SLCT_BOTTOM_FIELD;
    int same = 0, opposite = 0;
    // Once one parity has run out, its call adds nothing and the rest of the other parity follows
    // in store order. Each call moves its cursor on unless it is already at n, so the loop ends.
    while (same < n || opposite < n) {
        appendNextField(stores, n, &same, bottomFirst, longTerm, out, count);
        appendNextField(stores, n, &opposite, !bottomFirst, longTerm, out, count);
    }
}

// -----------------------------------------------------------------------------------
// The bit reader

namespace {

// Bit `bit` (MSB first) of the buffer, or -1 past lastByte.
int bitAt(const uint8_t *buffer, int64_t bit, int32_t lastByte)
{
    // lastByte is inclusive, so -1 stands for an empty buffer. The 64-bit position keeps offsets
    // near the 32-bit limit from wrapping.
    if (bit < 0 || bit / 8 > lastByte)
        return -1;
    return (buffer[bit / 8] >> (7 - bit % 8)) & 1;
}

// Longer codes do not fit the 32-bit values.
constexpr int kMaxLeadingZeros = 31;

}  // namespace

// Reads an Exp-Golomb code: zeros up to the first 1, then as many info bits. For 00101 there are
// two zeros, *inf becomes 1 and the returned length is 2 * 2 + 1 = 5. On failure it returns -1 and
// leaves *inf alone.
int GetVLCSymbol(const uint8_t *buffer, int32_t bitOffset, int32_t *inf, int32_t lastByte)
{
    int64_t bit = bitOffset;
    int zeros = 0;
    for (;;) {
        const int b = bitAt(buffer, bit++, lastByte);
        // Lets 31 zeros through and gives up on the 32nd, which also bounds the loop on a buffer
        // full of zeros.
        if (b < 0 || zeros > kMaxLeadingZeros)
            return -1;
        if (b == 1)
            break;
        ++zeros;
    }
    uint32_t value = 0;
    for (int i = 0; i < zeros; ++i) {
        const int b = bitAt(buffer, bit++, lastByte);
        if (b < 0)
            return -1;
        value = value << 1 | static_cast<uint32_t>(b);
    }
    *inf = static_cast<int32_t>(value);
    return 2 * zeros + 1;
}

// Reads n bits, most significant first, and returns n. A width of 0 is valid and yields the value
// 0, so callers test for a negative result and not for zero.
int GetBits(const uint8_t *buffer, int32_t bitOffset, int32_t *inf, int32_t lastByte, int n)
{
    if (n < 0 || n > 32)
        return -1;
    uint32_t value = 0;
    for (int i = 0; i < n; ++i) {
        const int b = bitAt(buffer, static_cast<int64_t>(bitOffset) + i, lastByte);
        if (b < 0)
            return -1;
        value = value << 1 | static_cast<uint32_t>(b);
    }
    *inf = static_cast<int32_t>(value);
    return n;
}

// Reads one variable-length element and turns it into value1 through element->mapping, which the
// caller must set beforehand. A failed read does not move the stream but sets stream->failed,
// which nothing here clears, so a parser can read many elements and check once.
int readSyntaxElement_VLC(SyntaxElement *element, Bitstream *stream)
{
    const int len = GetVLCSymbol(stream->buffer, stream->bitOffset, &element->inf, stream->lastByte);
    if (len < 0) {
        stream->failed = 1;
        return -1;
    }
    element->len = len;
    stream->bitOffset += len;
    element->mapping(element->len, element->inf, &element->value1, &element->value2);
    return 1;
}

// The fixed-length counterpart: element->len is an input here, and the bits are the value without
// any mapping.
int readSyntaxElement_FLC(SyntaxElement *element, Bitstream *stream)
{
    if (GetBits(stream->buffer, stream->bitOffset, &element->inf, stream->lastByte, element->len) < 0) {
        stream->failed = 1;
        return -1;
    }
    stream->bitOffset += element->len;
    element->value1 = element->inf;
    return 1;
}

// len / 2 is the number of info bits. The code 00101 has len 5 and inf 1, which gives 4 + 1 - 1 =
// 4. Codes with 31 leading zeros and a non-zero inf pass the int32_t range and come out negative.
void linfo_ue(int32_t len, int32_t inf, int32_t *value1, int32_t *)
{
    *value1 = static_cast<int32_t>((1u << (len / 2)) + static_cast<uint32_t>(inf) - 1);
}

// k is the unsigned value plus one, so odd k means a negative number and even k a positive one.
// The code 00101 gives k = 5 and the value -2, 00100 gives k = 4 and the value 2; the one-bit code
// gives k = 1 and 0.
void linfo_se(int32_t len, int32_t inf, int32_t *value1, int32_t *)
{
    const uint32_t k = (1u << (len / 2)) + static_cast<uint32_t>(inf);
    const int32_t magnitude = static_cast<int32_t>(k / 2);
    *value1 = k & 1 ? -magnitude : magnitude;
}

// Returns 0 on a failed read, which looks like a valid value; callers learn of the failure from
// the stream's failed flag. The string is a label that is not used. The same holds for se_v and
// u_v.
int32_t ue_v(const char *, Bitstream *stream)
{
    SyntaxElement element{};
    element.mapping = linfo_ue;
    return readSyntaxElement_VLC(&element, stream) < 0 ? 0 : element.value1;
}

int32_t se_v(const char *, Bitstream *stream)
{
    SyntaxElement element{};
    element.mapping = linfo_se;
    return readSyntaxElement_VLC(&element, stream) < 0 ? 0 : element.value1;
}

int32_t u_v(int n, const char *, Bitstream *stream)
{
    SyntaxElement element{};
    element.len = n;
    return readSyntaxElement_FLC(&element, stream) < 0 ? 0 : element.value1;
}

bool u_1(const char *name, Bitstream *stream)
{
    return u_v(1, name, stream) != 0;
}

// Counts the bits of n - 1: 5 gives 3, 8 gives 3, 9 gives 4 and 1 gives 0. n must not be 0, as n -
// 1 would wrap and give 32.
uint32_t CeilLog2(uint32_t n)
{
    uint32_t rest = n - 1;
    uint32_t bits = 0;
    for (; rest; rest >>= 1)
        ++bits;
    return bits;
}

// -----------------------------------------------------------------------------------
// Frame stores and the initial lists

namespace {

// The picture structure of the current picture and the parity flags of its fields.
struct CurrentStructure {
    int structure;
    // One of the two is 1 when a field is decoded, namely that of its own parity, and both are 0
    // for a frame. They are added to twice the frame's number to form field picture numbers.
    int sameTop;
    int sameBottom;
};

CurrentStructure currentStructure(const DXVA_PicParams_H264 *pp)
{
    if (!pp->field_pic_flag())
        return {H264SLCT_FRAME, 0, 0};
    // On the current picture the associated flag tells the bottom field from the top one; on a
    // reference the same flag means long-term.
    return pp->CurrPic.AssociatedFlag() ? CurrentStructure{H264SLCT_BOTTOM_FIELD, 0, 1}
                                        : CurrentStructure{H264SLCT_TOP_FIELD, 1, 0};
}

// The second field of the frame being decoded sees only its first field present.
void presentFieldsOfCurrentFrame(frame_store *fs, const CurrentStructure &current,
                                 const int32_t poc[2], bool setPoc)
{
    // While a top field is decoded, the field already present is the bottom one (bit 1, value 2),
    // and the other way round. The store's order count must then come from that field alone, as
    // the other has not been decoded yet.
    fs->isUsed = current.structure == H264SLCT_TOP_FIELD ? 2 : 1;
    if (setPoc)
        fs->poc = current.structure == H264SLCT_TOP_FIELD ? poc[1] : poc[0];
}

// Fills a store from reference entry i. For a frame the work ends with the frame member; for a
// field the two field members get their own picture numbers and order counts, but just for the
// parities that refBits marks as referenced.
void fillShortTermStore(frame_store *fs, const DXVA_PicParams_H264 *pp, uint32_t i, uint8_t s,
                        uint8_t cur, int refBits, const CurrentStructure &current)
{
    const int32_t maxFrameNum = 1 << (pp->log2_max_frame_num_minus4 + 4);
    const int32_t frameNum = pp->FrameNumList[i];
    const int32_t *poc = pp->FieldOrderCntList[i];
    fs->isUsed = 3;
    fs->isReference = refBits;
    fs->frameNum = static_cast<uint32_t>(frameNum);
    // A frame_num above the current one belongs to the previous cycle and is made negative, so
    // that it sorts as older. With a maximum of 16 and a current frame_num of 2, reference 14
    // becomes -2, while 1 stays 1.
    fs->frameNumWrap = frameNum > pp->frame_num ? frameNum - maxFrameNum : frameNum;
    fs->poc = std::min(poc[0], poc[1]);
    if (current.structure == H264SLCT_FRAME) {
        fs->frame.surfaceIndex = s;
        fs->frame.usedForReference = 1;
        fs->frame.picNum = fs->frameNumWrap;
        fs->frame.poc = fs->poc;
        return;
    }
    // Has to come after the defaults above, because it overwrites isUsed and poc when this
    // reference is the first field of the frame being decoded.
    if (s == cur)
        presentFieldsOfCurrentFrame(fs, current, poc, true);
    fs->topField.surfaceIndex = s;
    fs->bottomField.surfaceIndex = s;
    fs->bottomField.isBottom = 1;
    if (refBits & 1) {
        fs->topField.usedForReference = 1;
        // Fields of the current parity get the odd number. With frameNumWrap -2 and a top field
        // being decoded, the top field is 2 * -2 + 1 = -3 and the bottom field -4.
        fs->topField.picNum = 2 * fs->frameNumWrap + current.sameTop;
        fs->topField.poc = poc[0];
    }
    if (refBits & 2) {
        fs->bottomField.usedForReference = 1;
        fs->bottomField.picNum = 2 * fs->frameNumWrap + current.sameBottom;
        fs->bottomField.poc = poc[1];
    }
}

void fillLongTermStore(frame_store *fs, const DXVA_PicParams_H264 *pp, uint32_t i, uint8_t s,
                       uint8_t cur, int refBits, const CurrentStructure &current)
{
    // For a long-term reference FrameNumList carries the long-term frame index, so there is no
    // wrapping to undo.
    const int32_t longTermFrameIdx = pp->FrameNumList[i];
    fs->isUsed = 3;
    fs->isReference = refBits;
    fs->isLongTerm = refBits;
    fs->longTermFrameIdx = longTermFrameIdx;
    if (current.structure == H264SLCT_FRAME) {
        fs->frame.surfaceIndex = s;
        fs->frame.isLongTerm = 1;
        fs->frame.longTermPicNum = longTermFrameIdx;
        return;
    }
    // Passes false because long-term pictures are ordered by their index and not by order count;
    // just isUsed has to change.
    if (s == cur)
        presentFieldsOfCurrentFrame(fs, current, pp->FieldOrderCntList[i], false);
    fs->topField.surfaceIndex = s;
    fs->bottomField.surfaceIndex = s;
    fs->bottomField.isBottom = 1;
    if (refBits & 1) {
        fs->topField.isLongTerm = 1;
        fs->topField.usedForReference = 1;
        fs->topField.longTermPicNum = 2 * longTermFrameIdx + current.sameTop;
    }
    if (refBits & 2) {
        fs->bottomField.isLongTerm = 1;
        fs->bottomField.usedForReference = 1;
        fs->bottomField.longTermPicNum = 2 * longTermFrameIdx + current.sameBottom;
    }
}

// Entries are indexed by surface number, not by store. A surface outside the table is ignored,
// which keeps the write in bounds.
void fillEntry(_VPM9_H264SLCT_FrameStore *entries, const frame_store &fs, uint8_t surface,
               bool longTerm)
{
    if (surface >= VPM9_H264SLCT_ENTRIES)
        return;
    _VPM9_H264SLCT_FrameStore &entry = entries[surface];
    entry.isUsed = static_cast<uint32_t>(fs.isUsed);
    entry.surfaceIndex = surface;
    // Clears the low three bits and keeps the others. The reference bits move up by one, so a
    // frame with both fields referenced (3) contributes 6, and the long-term flag is added beside
    // them.
    entry.refFlags = static_cast<uint8_t>((entry.refFlags & ~0x07u) | (fs.isReference & 3) << 1 |
                                          (longTerm ? VPM9_H264SLCT_REF_LONG_TERM : 0));
}

// The per-surface entries of the stores of one kind.
void fillEntries(_VPM9_H264SLCT_FrameStore *entries, const frame_store *stores, uint32_t count,
                 bool field, bool longTerm)
{
    auto number = [longTerm](const storable_picture &p) {
        return longTerm ? p.longTermPicNum : p.picNum;
    };
    for (uint32_t k = 0; k < count; ++k) {
        const frame_store &fs = stores[k];
        // A frame gets the same number in both halves of its entry, which lets findPicture compare
        // picNumTop alone for frames.
        if (!field) {
            fillEntry(entries, fs, fs.frame.surfaceIndex, longTerm);
            if (fs.frame.surfaceIndex < VPM9_H264SLCT_ENTRIES)
                entries[fs.frame.surfaceIndex].picNumTop =
                    entries[fs.frame.surfaceIndex].picNumBottom = number(fs.frame);
            continue;
        }
        // In field decoding each referenced parity writes its own number. When both are referenced
        // they share one surface, so the entry is filled twice with the same data and ends up with
        // both numbers.
        if ((fs.isReference & 1) && fs.topField.surfaceIndex < VPM9_H264SLCT_ENTRIES) {
            fillEntry(entries, fs, fs.topField.surfaceIndex, longTerm);
            entries[fs.topField.surfaceIndex].picNumTop = number(fs.topField);
        }
        if ((fs.isReference & 2) && fs.bottomField.surfaceIndex < VPM9_H264SLCT_ENTRIES) {
            fillEntry(entries, fs, fs.bottomField.surfaceIndex, longTerm);
            entries[fs.bottomField.surfaceIndex].picNumBottom = number(fs.bottomField);
        }
    }
}

// Sorts the pointers and leaves the stores or pictures where they are. The comparator must match
// T: the pic comparators for storable_picture, the fs comparators for frame_store.
template <typename T>
void sortPointers(T **first, int count, int (*compare)(const void *, const void *))
{
    if (count > 1)
        qsort(first, static_cast<size_t>(count), sizeof(T *), compare);
}

// Writes a list as entry bytes, repeating its last picture up to `activeMinus1` + 1
// entries; its final length.
uint8_t writeList(uint8_t *out, storable_picture *const *list, int length, uint32_t activeMinus1)
{
    // Bit 7 marks a bottom field: surface 5 gives 5 for a frame or top field and 0x85 for a bottom
    // field.
    for (int k = 0; k < length; ++k)
        out[k] = static_cast<uint8_t>(list[k]->surfaceIndex | list[k]->isBottom << 7);
    int size = length;
    // Two pictures with activeMinus1 = 3 give four entries, the last two being copies of the
    // second. An empty list has nothing to repeat and keeps length 0, and a list longer than the
    // active count is not cut.
    if (length > 0)
        for (; size <= static_cast<int>(activeMinus1); ++size)
            out[size] = out[length - 1];
    return static_cast<uint8_t>(size);
}

}  // namespace

// Sorts the references of the picture parameters into the short-term and long-term stores and
// publishes them per surface in entries. It has to run before H264SLCT_InitRefPicList for the same
// picture, since that method reads the stores and their counts. Entries of surfaces that are not
// referenced keep what they held.
uint32_t DUZ2DecodeDevice9_exc::H264SLCT_InitFrameStore(const DXVA_PicParams_H264 *pp,
                                                        _VPM9_H264SLCT_FrameStore *entries)
{
    const CurrentStructure current = currentStructure(pp);
    // The current picture goes through the same lookup as the references, so that equal numbers
    // reveal a reference that is the first field of the current frame.
    const uint8_t cur = static_cast<uint8_t>(FindSurfaceEntryIndex(renderTarget, pp->CurrPic.Index7Bits()));
    uint32_t shortCount = 0, longCount = 0;
    for (uint32_t i = 0; i < 16; ++i) {
        const DXVA_PicEntry_H264 ref = pp->RefFrameList[i];
        // Index 127 names no picture.
        if (ref.bPicEntry == DXVA_H264_NO_ENTRY || ref.Index7Bits() == DUZ2_SURFACE_NONE)
            continue;
        // Each reference owns two bits, the lower one for its top field: entry 3 uses bits 6 and
        // 7. When both are clear the picture is no longer a reference and gets no store.
        const int refBits = static_cast<int>((pp->UsedForReferenceFlags >> (2 * i)) & 3);
        if (!refBits)
            continue;
        const uint8_t s = static_cast<uint8_t>(FindSurfaceEntryIndex(refSurfaces[i], ref.Index7Bits()));
        if (ref.AssociatedFlag())
            fillLongTermStore(&h264LongTermStores[longCount++], pp, i, s, cur, refBits, current);
        else
            fillShortTermStore(&h264ShortTermStores[shortCount++], pp, i, s, cur, refBits, current);
    }
    h264ShortTermCount = static_cast<uint8_t>(shortCount);
    h264LongTermCount = static_cast<uint8_t>(longCount);
    const bool field = current.structure != H264SLCT_FRAME;
    fillEntries(entries, h264ShortTermStores, shortCount, field, false);
    fillEntries(entries, h264LongTermStores, longCount, field, true);
    return 0;
}

// Builds three initial lists as entry bytes: lists[0] for P slices, lists[1] and lists[2] as list
// 0 and list 1 of B slices. The work is per picture, since it depends on no slice header;
// H264SLCT_Short2Long later picks a list and applies the slice's own count and modifications.
uint32_t DUZ2DecodeDevice9_exc::H264SLCT_InitRefPicList(
    const DXVA_PicParams_H264 *pp, const _VPM9_H264SLCT_FrameStore *,
    uint8_t lists[VPM9_H264SLCT_LISTS][VPM9_H264SLCT_LIST_ENTRIES], uint8_t sizes[VPM9_H264SLCT_LISTS])
{
    const CurrentStructure current = currentStructure(pp);
    const int shortCount = h264ShortTermCount, longCount = h264LongTermCount;
    frame_store *shortStores[VPM9_H264SLCT_STORES], *longStores[VPM9_H264SLCT_STORES];
    for (int k = 0; k < shortCount; ++k)
        shortStores[k] = &h264ShortTermStores[k];
    for (int k = 0; k < longCount; ++k)
        longStores[k] = &h264LongTermStores[k];
    storable_picture **list0 = h264WorkList0, **list1 = h264WorkList1;
    int size0 = 0, size1 = 0;

    // The P list.
    if (current.structure == H264SLCT_FRAME) {
        // A frame can be predicted from a reference only when both of its fields are still
        // references.
        for (int k = 0; k < shortCount; ++k)
            if (shortStores[k]->isReference == 3)
                list0[size0++] = &shortStores[k]->frame;
        // The most recent frames come first. With a current frame_num of 2, a maximum of 16 and
        // references 1, 0 and 14, the numbers are 1, 0 and -2, and that is the order.
        sortPointers(list0, size0, compare_pic_by_pic_num_desc);
        const int longStart = size0;
        for (int k = 0; k < longCount; ++k)
            if (longStores[k]->isReference == 3)
                list0[size0++] = &longStores[k]->frame;
        // Sorts just the long-term tail: the two kinds use different keys, and long-term pictures
        // must stay behind the short-term ones.
        sortPointers(list0 + longStart, size0 - longStart, compare_pic_by_lt_pic_num_asc);
    } else {
        // For fields the stores are sorted through copies of the pointers, and the alternation
        // between parities is applied afterwards, separately for each kind.
        frame_store *sorted[VPM9_H264SLCT_STORES];
        std::copy(shortStores, shortStores + shortCount, sorted);
        sortPointers(sorted, shortCount, compare_fs_by_frame_num_desc);
        gen_pic_list_from_frame_list(current.structure, sorted, shortCount, list0, &size0, false);
        std::copy(longStores, longStores + longCount, sorted);
        sortPointers(sorted, longCount, compare_fs_by_lt_pic_idx_asc);
        gen_pic_list_from_frame_list(current.structure, sorted, longCount, list0, &size0, true);
    }
    sizes[0] = writeList(lists[0], list0, size0, pp->num_ref_idx_l0_active_minus1);

    // The B lists.
    size0 = size1 = 0;
    if (current.structure == H264SLCT_FRAME) {
        // A frame's order count is the smaller one of its two fields, as it is for the stores.
        const int32_t cur = std::min(pp->CurrFieldOrderCnt[0], pp->CurrFieldOrderCnt[1]);
        storable_picture *before[VPM9_H264SLCT_STORES], *after[VPM9_H264SLCT_STORES];
        int nBefore = 0, nAfter = 0;
        for (int k = 0; k < shortCount; ++k) {
            frame_store *fs = shortStores[k];
            if (fs->isReference != 3)
                continue;
            if (fs->frame.poc < cur)
                before[nBefore++] = &fs->frame;
            else if (fs->frame.poc > cur)
                after[nAfter++] = &fs->frame;
        }
        // Each side is sorted with the nearest picture first. For a current count of 8 and
        // references 2, 4, 12 and 16, list 0 becomes 4, 2, 12, 16 and list 1 becomes 12, 16, 4, 2.
        sortPointers(before, nBefore, compare_pic_by_poc_desc);
        sortPointers(after, nAfter, compare_pic_by_poc_asc);
        for (int k = 0; k < nBefore; ++k)
            list0[size0++] = before[k];
        for (int k = 0; k < nAfter; ++k)
            list0[size0++] = list1[size1++] = after[k];
        // Must follow the loop above, because list 1 starts with the later pictures and takes the
        // earlier ones after them.
        for (int k = 0; k < nBefore; ++k)
            list1[size1++] = before[k];
        storable_picture *longFrames[VPM9_H264SLCT_STORES];
        int nLong = 0;
        for (int k = 0; k < longCount; ++k)
            if (longStores[k]->isReference == 3)
                longFrames[nLong++] = &longStores[k]->frame;
        sortPointers(longFrames, nLong, compare_pic_by_lt_pic_num_asc);
        // Long-term frames close both lists in the same order, by rising index.
        for (int k = 0; k < nLong; ++k)
            list0[size0++] = list1[size1++] = longFrames[k];
    } else {
        const int32_t cur = pp->CurrFieldOrderCnt[current.structure == H264SLCT_BOTTOM_FIELD ? 1 : 0];
        frame_store *before[VPM9_H264SLCT_STORES], *after[VPM9_H264SLCT_STORES];
        int nBefore = 0, nAfter = 0;
        for (int k = 0; k < shortCount; ++k) {
            // Equality counts as before here, and no store is left out. That matters for the first
            // field of the current frame, which is a valid reference for the second.
            if (shortStores[k]->poc <= cur)
                before[nBefore++] = shortStores[k];
            else
                after[nAfter++] = shortStores[k];
        }
        sortPointers(before, nBefore, compare_fs_by_poc_desc);
        sortPointers(after, nAfter, compare_fs_by_poc_asc);
        frame_store *order0[VPM9_H264SLCT_STORES], *order1[VPM9_H264SLCT_STORES];
        std::copy(before, before + nBefore, order0);
        // Each store went to one of the two sides, so nBefore + nAfter equals shortCount and both
        // orders are full permutations of the stores.
        std::copy(after, after + nAfter, order0 + nBefore);
        std::copy(after, after + nAfter, order1);
        std::copy(before, before + nBefore, order1 + nAfter);
        gen_pic_list_from_frame_list(current.structure, order0, shortCount, list0, &size0, false);
        gen_pic_list_from_frame_list(current.structure, order1, shortCount, list1, &size1, false);
        frame_store *sorted[VPM9_H264SLCT_STORES];
        std::copy(longStores, longStores + longCount, sorted);
        sortPointers(sorted, longCount, compare_fs_by_lt_pic_idx_asc);
        gen_pic_list_from_frame_list(current.structure, sorted, longCount, list0, &size0, true);
        gen_pic_list_from_frame_list(current.structure, sorted, longCount, list1, &size1, true);
    }
    // Happens when the references lie all on one side of the current picture: with references 2
    // and 4 and a current count of 8 both lists are 4, 2, and list 1 becomes 2, 4. The comparison
    // has to precede writeList, whose padding could give the two lists different lengths.
    if (size0 == size1 && size1 > 1 && std::equal(list0, list0 + size0, list1))
        std::swap(list1[0], list1[1]);
    sizes[1] = writeList(lists[1], list0, size0, pp->num_ref_idx_l0_active_minus1);
    sizes[2] = writeList(lists[2], list1, size1, pp->num_ref_idx_l1_active_minus1);
    return 0;
}

// -----------------------------------------------------------------------------------
// The slice-header parser

namespace {

// Values 5 to 9 in the bitstream mean the same types and are reduced to these before use.
enum SliceType : int32_t { kSliceP = 0, kSliceB = 1, kSliceI = 2, kSliceSP = 3, kSliceSI = 4 };
constexpr uint32_t kNalIdr = 5;

// The modification commands of one list, the prediction weights and offsets of both.
struct SliceScratch {
    // Indexed by list, reference index and component, with luma at 0 and the two chroma components
    // at 1 and 2.
    int16_t weights[2][32][3];
    int16_t offsets[2][32][3];
    // One place more than the number of commands, for the idc 3 that ends them.
    int32_t idcs[2][VPM9_H264SLCT_MAX_MODIFICATIONS + 1];
    int32_t absDiffs[2][VPM9_H264SLCT_MAX_MODIFICATIONS + 1];
    int32_t longTermPicNums[2][VPM9_H264SLCT_MAX_MODIFICATIONS + 1];
    // The extra place takes the entry that reorder_ref_pic_list pushes out while it inserts a
    // picture.
    uint8_t list[2][VPM9_H264SLCT_LIST_ENTRIES + 1];
    bool reordering[2];
};

// The modification commands of list x until idc 3: false for more than a list keeps.
bool readModifications(Bitstream *bs, SliceScratch *scratch, int x)
{
    scratch->reordering[x] = u_1("SH: ref_pic_list_reordering_flag", bs);
    if (!scratch->reordering[x])
        return true;
    for (uint32_t i = 0;; ++i) {
        // Index VPM9_H264SLCT_MAX_MODIFICATIONS may still hold the terminator; going beyond it
        // would leave the arrays.
        if (i > VPM9_H264SLCT_MAX_MODIFICATIONS)
            return false;
        const int32_t idc = ue_v("SH: remapping_of_pic_nums_idc", bs);
        // A failed read returns 0, which is a valid command, so the flag has to be tested before
        // idc is used.
        if (bs->failed)
            return false;
        scratch->idcs[x][i] = idc;
        if (idc == 3)
            return true;
        if (idc == 0 || idc == 1)
            scratch->absDiffs[x][i] = ue_v("SH: abs_diff_pic_num_minus1", bs);
        else if (idc == 2)
            scratch->longTermPicNums[x][i] = ue_v("SH: long_term_pic_idx", bs);
        else
            return false;
    }
}

// Reads the weights of one list, entry by entry. An entry without explicit values gets the neutral
// weight, 1 shifted by the denominator (32 for a denominator of 5), and its offset stays 0 from
// the cleared scratch memory.
void readWeights(Bitstream *bs, SliceScratch *scratch, int x, int activeMinus1, int lumaDenom,
                 int chromaDenom, bool chroma)
{
    for (int i = 0; i <= activeMinus1 && i < 32; ++i) {
        scratch->weights[x][i][0] = static_cast<int16_t>(1 << lumaDenom);
        if (u_1("SH: luma_weight_flag", bs)) {
            scratch->weights[x][i][0] = static_cast<int16_t>(se_v("SH: luma_weight", bs));
            scratch->offsets[x][i][0] = static_cast<int16_t>(se_v("SH: luma_offset", bs));
        }
        if (!chroma)
            continue;
        // One flag covers both chroma components; each then has its own weight and offset.
        const bool present = u_1("SH: chroma_weight_flag", bs);
        for (int c = 1; c <= 2; ++c) {
            scratch->weights[x][i][c] = static_cast<int16_t>(1 << chromaDenom);
            if (present) {
                scratch->weights[x][i][c] = static_cast<int16_t>(se_v("SH: chroma_weight", bs));
                scratch->offsets[x][i][c] = static_cast<int16_t>(se_v("SH: chroma_offset", bs));
            }
        }
    }
}

// Nothing of the marking commands is kept. They are read because the fields behind them, such as
// the QP delta, can be found in no other way than by stepping over each element.
void readMarking(Bitstream *bs, uint32_t nalType)
{
    if (nalType == kNalIdr) {
        u_1("SH: no_output_of_prior_pics_flag", bs);
        u_1("SH: long_term_reference_flag", bs);
        return;
    }
    if (!u_1("SH: adaptive_ref_pic_buffering_flag", bs))
        return;
    for (;;) {
        const int32_t operation = ue_v("SH: memory_management_control_operation", bs);
        // Operation 0 ends the commands. The failed flag ends them as well, so a truncated header
        // cannot keep the loop going.
        if (operation == 0 || bs->failed)
            return;
        // The number of arguments depends on the operation: 3 has two, read in this order, while 5
        // has none and falls through to the next command.
        if (operation == 1 || operation == 3)
            ue_v("SH: difference_of_pic_nums_minus1", bs);
        if (operation == 2)
            ue_v("SH: long_term_pic_num", bs);
        if (operation == 3 || operation == 6)
            ue_v("SH: long_term_frame_idx", bs);
        if (operation == 4)
            ue_v("SH: max_long_term_pic_idx_plus1", bs);
    }
}

// Ceil(Log2(PicSizeInMapUnits / SliceGroupChangeRate + 1)), the division rounded up.
uint32_t sliceGroupChangeCycleBits(const DXVA_PicParams_H264 *pp)
{
    // Without frame_mbs_only_flag a map unit spans two macroblock rows, hence the halved height.
    // For 120 by 68 macroblocks with the flag set there are 8160 units; a rate of 100 gives 82
    // cycles, and CeilLog2(83) is 7 bits.
    const uint32_t mapUnits = (pp->wFrameHeightInMbsMinus1 + 1u) / (2u - pp->frame_mbs_only_flag()) *
                              (pp->wFrameWidthInMbsMinus1 + 1u);
    const uint32_t rate = pp->slice_group_change_rate_minus1 + 1u;
    return CeilLog2((mapUnits + rate - 1) / rate + 1);
}

}  // namespace

// Parses a slice header and expands the short slice control into the long form, with the final
// reference lists. pSliceData must begin at first_mb_in_slice, as the NAL header byte comes
// separately in nalHeader. Many values are read just to advance the stream, since the picture
// parameters already supply them. On an error pLong is left as it was.
uint32_t DUZ2DecodeDevice9_exc::H264SLCT_Short2Long(
    const DXVA_PicParams_H264 *pp, const uint8_t *pSliceData, DXVA_Slice_H264_Long *pLong,
    uint8_t nalHeader, const _VPM9_H264SLCT_FrameStore *entries,
    const uint8_t lists[VPM9_H264SLCT_LISTS][VPM9_H264SLCT_LIST_ENTRIES],
    const uint8_t sizes[VPM9_H264SLCT_LISTS])
{
    // Checked before anything is parsed, because the value sets a bit count here and a shift in
    // reorder_ref_pic_list.
    if (pp->log2_max_frame_num_minus4 > VPM9_H264SLCT_MAX_LOG2_MAX_FRAME_NUM_MINUS4)
        return DUZ2_DECODE_INVALID;
    void *memory = nullptr;
    if (osAllocMem(sizeof(SliceScratch), OS_TAG_DKQ9, &memory) != OS_MEM_OK)
        return DUZ2_DECODE_OUT_OF_MEMORY;
    SliceScratch *scratch = static_cast<SliceScratch *>(memory);
    // Offsets that the header leaves out, and the weights of slices without a weight table, rely
    // on this zero.
    memset(scratch, 0, sizeof(*scratch));
    // The parsing sits in a lambda so that its early returns all pass the osFreeMem below.
    const uint32_t status = [&]() -> uint32_t {
        // The slice's own bytes only: the last one is SliceBytesInBuffer - 1.
        Bitstream bs{0, static_cast<int32_t>(pLong->SliceBytesInBuffer) - 1, pSliceData, 0};
        const uint32_t nalType = nalHeader & 0x1F;
        const int32_t firstMb = ue_v("SH: first_mb_in_slice", &bs);
        int32_t sliceType = ue_v("SH: slice_type", &bs);
        sliceType -= sliceType >= 5 ? 5 : 0;
        ue_v("SH: pic_parameter_set_id", &bs);
        u_v(pp->log2_max_frame_num_minus4 + 4, "SH: frame_num", &bs);
        // The order of the operands matters: the flag is in the stream only when
        // frame_mbs_only_flag is clear, and the bottom flag follows only when the first one is
        // set.
        if (!pp->frame_mbs_only_flag() && u_1("SH: field_pic_flag", &bs))
            u_1("SH: bottom_field_flag", &bs);
        if (nalType == kNalIdr)
            ue_v("SH: idr_pic_id", &bs);
        const bool bottomDelta = pp->pic_order_present_flag && !pp->field_pic_flag();
        if (pp->pic_order_cnt_type == 0) {
            u_v(pp->log2_max_pic_order_cnt_lsb_minus4 + 4, "SH: pic_order_cnt_lsb", &bs);
            if (bottomDelta)
                se_v("SH: delta_pic_order_cnt_bottom", &bs);
        }
        if (pp->pic_order_cnt_type == 1 && !pp->delta_pic_order_always_zero_flag) {
            se_v("SH: delta_pic_order_cnt[0]", &bs);
            if (bottomDelta)
                se_v("SH: delta_pic_order_cnt[1]", &bs);
        }
        const int32_t redundant = pp->redundant_pic_cnt_present_flag ? ue_v("SH: redundant_pic_cnt", &bs) : 0;
        const bool b = sliceType == kSliceB, p = sliceType == kSliceP || sliceType == kSliceSP;
        const int32_t directSpatial = b ? u_1("SH: direct_spatial_mv_pred_flag", &bs) : 0;
        int32_t l0 = pp->num_ref_idx_l0_active_minus1;
        // 255 marks a slice without list 1 and is stored like that; the range check below
        // therefore looks at l1 for B slices alone.
        int32_t l1 = b ? pp->num_ref_idx_l1_active_minus1 : 255;
        if ((p || b) && u_1("SH: num_ref_idx_override_flag", &bs)) {
            l0 = ue_v("SH: num_ref_idx_l0_active_minus1", &bs);
            if (b)
                l1 = ue_v("SH: num_ref_idx_l1_active_minus1", &bs);
        }
        // ue_v answers codes too long for an int32_t as negative numbers.
        if (l0 < 0 || l0 > static_cast<int32_t>(VPM9_H264SLCT_MAX_ACTIVE_MINUS1) ||
            (b && (l1 < 0 || l1 > static_cast<int32_t>(VPM9_H264SLCT_MAX_ACTIVE_MINUS1))))
            return DUZ2_DECODE_INVALID;
        const bool inter = sliceType != kSliceI && sliceType != kSliceSI;
        if (inter && !readModifications(&bs, scratch, 0))
            return DUZ2_DECODE_INVALID;
        if (b && !readModifications(&bs, scratch, 1))
            return DUZ2_DECODE_INVALID;
        int32_t lumaDenom = 0, chromaDenom = 0;
        // A weight table is present for P and SP slices with weighted prediction and for B slices
        // with idc 1. Other idc values put nothing in the header.
        if ((pp->weighted_pred_flag() && p) || (pp->weighted_bipred_idc() == 1 && b)) {
            const bool chroma = pp->chroma_format_idc() != 0;
            lumaDenom = ue_v("SH: luma_log2_weight_denom", &bs) & 7;
            chromaDenom = chroma ? ue_v("SH: chroma_log2_weight_denom", &bs) & 7 : 0;
            readWeights(&bs, scratch, 0, l0, lumaDenom, chromaDenom, chroma);
            if (b)
                readWeights(&bs, scratch, 1, l1, lumaDenom, chromaDenom, chroma);
        }
        // These two bits are the NAL unit's reference idc; the marking syntax exists only when it
        // is not zero.
        if (nalHeader & 0x60)
            readMarking(&bs, nalType);
        const int32_t cabacInit = pp->entropy_coding_mode_flag && inter ? ue_v("SH: cabac_init_idc", &bs) : 0;
        const int32_t qpDelta = se_v("SH: slice_qp_delta", &bs);
        int32_t qsDelta = 0;
        if (sliceType == kSliceSP || sliceType == kSliceSI) {
            if (sliceType == kSliceSP)
                u_1("SH: sp_for_switch_flag", &bs);
            qsDelta = se_v("SH: slice_qs_delta", &bs);
        }
        int32_t disableDeblocking = 0, alpha = 0, beta = 0;
        if (pp->deblocking_filter_control_present_flag) {
            disableDeblocking = ue_v("SH: disable_deblocking_filter_idc", &bs);
            if (disableDeblocking != 1) {
                alpha = se_v("SH: slice_alpha_c0_offset_div2", &bs);
                beta = se_v("SH: slice_beta_offset_div2", &bs);
            }
        }
        if (pp->num_slice_groups_minus1 > 0 && pp->slice_group_map_type >= 3 && pp->slice_group_map_type <= 5)
            u_v(static_cast<int>(sliceGroupChangeCycleBits(pp)), "SH: slice_group_change_cycle", &bs);
        // One check covers all reads above, since the flag stays set after the first failure. It
        // must come before the first write to pLong.
        if (bs.failed)
            return DUZ2_DECODE_INVALID;

        pLong->first_mb_in_slice = static_cast<uint16_t>(firstMb);
        // CABAC data starts at the next whole byte, CAVLC data right behind the header: a header
        // that ends at bit 37 gives 40 for CABAC and 37 for CAVLC.
        pLong->BitOffsetToSliceData = static_cast<uint16_t>(
            pp->entropy_coding_mode_flag ? (bs.bitOffset + 7) / 8 * 8 : bs.bitOffset);
        pLong->slice_type = static_cast<uint8_t>(sliceType);
        pLong->luma_log2_weight_denom = static_cast<uint8_t>(lumaDenom);
        pLong->chroma_log2_weight_denom = static_cast<uint8_t>(chromaDenom);
        pLong->num_ref_idx_l0_active_minus1 = static_cast<uint8_t>(l0);
        pLong->num_ref_idx_l1_active_minus1 = static_cast<uint8_t>(l1);
        pLong->slice_alpha_c0_offset_div2 = static_cast<int8_t>(alpha);
        pLong->slice_beta_offset_div2 = static_cast<int8_t>(beta);
        memset(pLong->RefPicList, DXVA_H264_NO_ENTRY, sizeof(pLong->RefPicList));
        if (inter) {
            const int first = b ? 1 : 0;
            uint8_t *list0 = scratch->list[0];
            // Comes before the copy so that the extra place at the end, which the initial lists do
            // not cover, holds no picture.
            memset(scratch->list, DXVA_H264_NO_ENTRY, sizeof(scratch->list));
            memcpy(list0, lists[first], VPM9_H264SLCT_LIST_ENTRIES);
            // The initial list was padded for the picture's default count, so a slice that
            // overrides it with a smaller one uses just the front part.
            int count0 = std::min<int>(sizes[first], l0 + 1);
            if (scratch->reordering[0])
                reorder_ref_pic_list(list0, &count0, pp, entries, l0, scratch->idcs[0],
                                     scratch->absDiffs[0], scratch->longTermPicNums[0]);
            // An override can also ask for more entries than the initial list has; the last
            // picture then fills the gap. An empty list stays without pictures, and after a
            // modification count0 is already l0 + 1.
            if (count0 > 0 && count0 <= l0)
                for (int k = count0; k <= l0; ++k)
                    list0[k] = list0[count0 - 1];
            memcpy(pLong->RefPicList[0], list0, static_cast<size_t>(l0) + 1);
            if (b) {
                uint8_t *list1 = scratch->list[1];
                memcpy(list1, lists[2], VPM9_H264SLCT_LIST_ENTRIES);
                int count1 = std::min<int>(sizes[2], l1 + 1);
                if (scratch->reordering[1])
                    reorder_ref_pic_list(list1, &count1, pp, entries, l1, scratch->idcs[1],
                                         scratch->absDiffs[1], scratch->longTermPicNums[1]);
                memcpy(pLong->RefPicList[1], list1, static_cast<size_t>(l1) + 1);
            }
        }
        // Copies the whole table, so entries that were not read overwrite whatever the caller had
        // there with zeros.
        for (int x = 0; x < 2; ++x)
            for (int i = 0; i < 32; ++i)
                for (int c = 0; c < 3; ++c) {
                    pLong->Weights[x][i][c][0] = scratch->weights[x][i][c];
                    pLong->Weights[x][i][c][1] = scratch->offsets[x][i][c];
                }
        pLong->slice_qs_delta = static_cast<int8_t>(qsDelta);
        pLong->slice_qp_delta = static_cast<int8_t>(qpDelta);
        pLong->redundant_pic_cnt = static_cast<uint8_t>(redundant);
        pLong->direct_spatial_mv_pred_flag = static_cast<uint8_t>(directSpatial);
        pLong->cabac_init_idc = static_cast<uint8_t>(cabacInit);
        pLong->disable_deblocking_filter_idc = static_cast<uint8_t>(disableDeblocking);
        return 0;
    }();
    osFreeMem(memory);
    return status;
}

namespace {

// Whether list entry `e` names the picture of the short-term number, or for long-term
// commands the long-term number, through its per-surface entry.
bool namesPicture(const _VPM9_H264SLCT_FrameStore *entries, uint8_t e, bool field, bool longTerm,
                  int32_t number)
{
    // The index is not checked here; the caller has to rule out entries beyond the table first.
    const _VPM9_H264SLCT_FrameStore &entry = entries[e & 0x7F];
    // Short-term and long-term numbers overlap, so an equal number means nothing until the kinds
    // agree.
    if ( ((entry.refFlags & VPM9_H264SLCT_REF_LONG_TERM) != 0) != longTerm)
        return false;
    const bool bottom = field && (e & 0x80);
    return (bottom ? entry.picNumBottom : entry.picNumTop) == number;
}

// The list entry of the picture with the number among the first 16 per-surface entries,
// or 0xFF.
uint8_t findPicture(const _VPM9_H264SLCT_FrameStore *entries, bool field, bool longTerm, int32_t number)
{
    for (uint8_t k = 0; k < 16; ++k) {
        const _VPM9_H264SLCT_FrameStore &entry = entries[k];
        if (!entry.isUsed || ((entry.refFlags & VPM9_H264SLCT_REF_LONG_TERM) != 0) != longTerm)
            continue;
        const bool top = entry.refFlags & VPM9_H264SLCT_REF_TOP;
        const bool bottom = entry.refFlags & VPM9_H264SLCT_REF_BOTTOM;
        // A frame matches only with both fields referenced. In field decoding each parity is
        // tested on its own number, and the bottom one is answered with bit 7 set.
        if (!field) {
            if (top && bottom && entry.picNumTop == number)
                return entry.surfaceIndex;
            continue;
        }
        if (top && entry.picNumTop == number)
            return entry.surfaceIndex;
        if (bottom && entry.picNumBottom == number)
            return static_cast<uint8_t>(entry.surfaceIndex | 0x80);
    }
    return DXVA_H264_NO_ENTRY;
}

}  // namespace

// Applies the modification commands to a list in place, command i putting its picture at index i.
// The list needs room for numRefIdxActiveMinus1 + 2 entries, as one is pushed out for a while.
// Afterwards *pCount is the full active count, even where places hold no picture.
void DUZ2DecodeDevice9_exc::reorder_ref_pic_list(uint8_t *list, int *pCount,
                                                 const DXVA_PicParams_H264 *pp,
                                                 const _VPM9_H264SLCT_FrameStore *entries,
                                                 int numRefIdxActiveMinus1, const int32_t *idcs,
                                                 const int32_t *absDiffs, const int32_t *longTermPicNums)
{
    const bool field = pp->field_pic_flag();
    // Fields count in steps of half a frame, so both the range and the current number double; the
    // current field has the odd number, matching the numbers of its own parity in the entries.
    const int32_t maxPicNum = (1 << (pp->log2_max_frame_num_minus4 + 4)) * (field ? 2 : 1);
    const int32_t currPicNum = field ? 2 * pp->frame_num + 1 : pp->frame_num;
    // Despite its name this is the last active index, one less than the number of entries.
    const int count = numRefIdxActiveMinus1;
    int32_t picNumPred = currPicNum;
    for (int i = 0; idcs[i] != 3 && i < static_cast<int>(VPM9_H264SLCT_MAX_MODIFICATIONS); ++i) {
        const bool longTerm = idcs[i] == 2;
        int32_t number;
        if (longTerm) {
            number = longTermPicNums[i];
        } else {
            int32_t noWrap;
            if (idcs[i] == 0) {
                // Differences are relative to the previous short-term command, starting from the
                // current picture. With a maximum of 16, a current number of 2 and a coded
                // difference of 4, 2 - 5 = -3 wraps to 13.
                noWrap = picNumPred - (absDiffs[i] + 1);
                noWrap += noWrap < 0 ? maxPicNum : 0;
            } else {
                noWrap = picNumPred + (absDiffs[i] + 1);
                noWrap -= noWrap >= maxPicNum ? maxPicNum : 0;
            }
            // The prediction keeps the value before the subtraction below, while the lookup needs
            // the signed form used by the stores: 13 is above the current 2 and becomes -3.
            // Long-term commands leave the prediction alone.
            picNumPred = noWrap;
            number = noWrap > currPicNum ? noWrap - maxPicNum : noWrap;
        }
        // Runs from the end so that no entry is overwritten before it has been moved.
        for (int c = count + 1; c > i; --c)
            list[c] = list[c - 1];
        list[i] = findPicture(entries, field, longTerm, number);
        int n = i + 1;
        // Closes the gap left by the picture's former place. Moving C to the front of A, B, C
        // gives C, A, B, C after the insertion and C, A, B after this loop. Entries that name no
        // used surface drop out as well; the range test has to stand before the two lookups in
        // entries.
        for (int c = i + 1; c <= count + 1; ++c) {
            const uint8_t e = list[c];
            if (e == DXVA_H264_NO_ENTRY || (e & 0x7F) >= VPM9_H264SLCT_ENTRIES ||
                !entries[e & 0x7F].isUsed || namesPicture(entries, e, field, longTerm, number))
                continue;
            list[n++] = e;
        }
        // Clears the places behind the compacted entries, including the extra one, so that no
        // stale copy is shifted back in by a later command.
        for (; n <= count + 1; ++n)
            list[n] = DXVA_H264_NO_ENTRY;
    }
    *pCount = count + 1;
}
