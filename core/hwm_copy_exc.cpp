/*
 * Writes copy-engine packets for copies and colour fills of video memory. hwmVidMemCopy_exc sends
 * a request down the 2D or the linear route; both reserve command space, emit packets through
 * hwmiCEDesc_exc for a video source or hwmiCEHost_exc for inline data, and close with one trailer.
 * Host data too large to go inline is first moved to the server's single temporary allocation; the
 * request is redirected to it and restored afterwards. The sharp copies reserve nothing and write
 * one packet straight at the caller's cursor.
 */
#include "core/hwm_copy_exc.h"

#include <algorithm>
#include <cstring>

#include "core/Server_exc.h"
#include "core/rm_resource_exc.h"
#include "platform/cm_icd_common.h"

namespace {

constexpr int kNoSpace = static_cast<int>(CM_STATUS_NO_SPACE);
constexpr int kInvalidArgument = static_cast<int>(0x80000003);

// Relocation slots of the two sides of a copy.
constexpr MM_DRIVERID_EXC kSourceId = 1;
// A packet binds these ids and frees them at its end, so the next packet of the same copy can use
// them again.
constexpr MM_DRIVERID_EXC kDestinationId = 2;
constexpr uint32_t kAllBits = 0xffffffff;
// Repeating the nibble in all four bytes makes the mask independent of the byte's position in its
// dword.
constexpr uint32_t kHeadMask = 0xf0f0f0f0;  // the upper nibble of each byte
constexpr uint32_t kTailMask = 0x0f0f0f0f;

// Packet lengths and the words that are filled per copy.
constexpr uint32_t kVideoWords = 25;
constexpr uint32_t kHostWords = 18;
constexpr uint32_t kFillWords = 22;
constexpr uint32_t kTrailerWords = 3;

// Indices count from the start of the packet; words not named here keep the template's value.
enum VideoWord : uint32_t {
    kVideoSourceAddress = 1,
    kVideoSourceSurface = 4,
    kVideoDestinationAddress = 6,
    kVideoDestinationSurface = 9,
    kVideoWriteMask = 11,
    kVideoKeyMask = 15,
    kVideoKey = 16,
    kVideoStart = 21,
    kVideoSourcePosition = 22,
    kVideoDestinationPosition = 23,
    kVideoExtent = 24,
};

// The data count is the last of the 18 words, and the inline data follows directly behind it.
enum HostWord : uint32_t {
    kHostDestinationAddress = 1,
    kHostDestinationSurface = 4,
    kHostWriteMask = 6,
    kHostStart = 13,
    kHostDestinationPosition = 15,
    kHostExtent = 16,
    kHostData = 17,
};

enum FillWord : uint32_t {
    kFillValue = 3,
    kFillDestinationAddress = 6,
    kFillDestinationSurface = 9,
    kFillWriteMask = 11,
    kFillStart = 18,
    kFillPosition = 20,
    kFillExtent = 21,
};

constexpr uint32_t kStartOption = 1u << 3;
constexpr uint32_t kStartColorKey = 1u << 4;
constexpr uint32_t kDataOption = 1u << 26;
constexpr uint32_t kDataCountMask = 0x03ffffff;
constexpr uint32_t kPitchMask = 0xfffff;
// These flags lie clear of the element format: shifted by 20, its largest value, 0x52, ends at bit
// 26.
constexpr uint32_t kTiledSurface = 1u << 27;
constexpr uint32_t kPow2Surface = 1u << 29;
// The key mask of a copy from a resource of this format leaves the top byte alone.
constexpr uint32_t kKeyMaskFormat = 81;

// Host data inline: at most a quarter of the buffer's free dwords, and 2048.
constexpr uint32_t kRoomyBuffer = 0x2004;
constexpr uint32_t kMaxInlineDwords = 2048;

// Linear copies: rows of a video body are 16384 bytes, of a host body 16384 dwords; a
// rectangle has at most 16384 rows.
constexpr uint32_t kVideoRow = 16384;
constexpr uint32_t kHostRow = 65536;
constexpr uint64_t kMaxRows = 16384;
constexpr uint64_t kSurfaceAlign = 32;  // bytes

// Profiles of applications whose 2D copies are submitted at once.
bool submitsCopiesAtOnce(const DUZ2Server_exc *pServer)
{
    return DUZ2IsOneOf(DUZ2ApplicationId(pServer), {61, 79, 80});
}

uint32_t elementFormat(uint32_t bitsPerElement)
{
    switch (bitsPerElement) {
    case 8: return 0x3d;
    case 16: return 0x52;
    case 32: return 0x50;
    case 64: return 0x0b;
    case 128: return 0x03;
    default: return 0;
    }
}

// The source format of a host packet's start word.
uint32_t hostSourceFormat(uint32_t bitsPerElement)
{
    return bitsPerElement == 16 ? 11 : bitsPerElement == 32 ? 12 : 0;
}

uint32_t log2Ceil(uint32_t value)
{
    // The builtin is undefined for 0, so 0 and 1 are answered first. A value of 5 gives 32 -
    // clz(4) = 32 - 29 = 3.
    return value <= 1 ? 0 : 32 - static_cast<uint32_t>(__builtin_clz(value - 1));
}

uint32_t tilesAcross(uint32_t size, uint32_t tile)
{
    // Counts whole tiles in 10 bits: 512 over 64 gives 8. The tile size is 0 when the caps table
    // has no entry, and then the result is 0 instead of a division by zero.
    return tile ? (size / tile) & 0x3ff : 0;
}

// The surface word of a side; tiled sizes count in the source's tiles.
uint32_t surfaceWord(const HWMARG_DESC2D_EXC &side, const HWMARG_DESC2D_EXC &source)
{
    const uint32_t format = elementFormat(side.bitsPerElement) << 20;
    if (!(side.flags & HWM_DESC_TILED)) {
        // A linear surface carries its pitch in bytes: 256 elements of 32 bits give 1024. The
        // field has 20 bits, so the pitch has to stay below 0x100000.
        const uint64_t pitch = uint64_t{side.bitsPerElement} * side.width / 8;
        return format | (static_cast<uint32_t>(pitch) & kPitchMask);
    }
    // This form stores the rounded-up log2 of both extents in 4 bits each, so 512 x 256 becomes 9
    // and 8, and no tile size is needed.
    if (side.flags & HWM_DESC_POW2_TILED)
        return format | kTiledSurface | kPow2Surface | (log2Ceil(side.width) & 0xf) |
               (log2Ceil(side.height) & 0xf) << 4;
    // With 64 x 64 tiles, 512 x 256 becomes 8 | 4 << 10. The tile size is read from the source,
    // which must have it filled in even when just the destination is tiled.
    return format | kTiledSurface | tilesAcross(side.width, source.tileWidth) |
           tilesAcross(side.height, source.tileHeight) << 10;
}

uint32_t packed16(uint32_t low, uint32_t high)
{
    // Neither half is masked. A low value of 65536 or more would run into the high half, so
    // coordinates and sizes must fit in 16 bits.
    return low | high << 16;
}

uint32_t keyMask(const HWMARG_DESC2D_EXC &source)
{
    const RM_RESOURCE_EXC *owner = source.pAllocation ? source.pAllocation->pOwner : nullptr;
    // An allocation without an owner gets the full 32-bit mask.
    return owner && owner->format == kKeyMaskFormat ? 0xffffff : kAllBits;
}

uint64_t rectangleBytes(const DUZ2_SIZE &size, uint32_t bitsPerElement)
{
    // Widening the first factor keeps the product from wrapping at 32 bits; dividing last loses no
    // more than a final partial byte.
    return uint64_t{size.width} * size.height * bitsPerElement / 8;
}

uint32_t dwordsOf(uint64_t bytes)
{
    return static_cast<uint32_t>((bytes + 3) / 4);
}

// The host bytes of a 2D source rectangle, row by row when the surface is wider.
void gatherHostRectangle(const HWMARG_DESC2D_EXC &src, const DUZ2_SIZE &size, uint8_t *out)
{
    const auto *host = static_cast<const uint8_t *>(src.pHost);
    // The output stays untouched here. hwmiCEHost_exc clears its data words first, so a packet
    // without host memory carries zeros.
    if (!host)
        return;
    const uint64_t bits = src.bitsPerElement;
    // With no spare elements between the rows the rectangle is one contiguous run from the start
    // of row y, and x plays no part.
    if (src.width <= size.width) {
        std::memcpy(out, host + bits * src.width * src.y / 8, rectangleBytes(size, src.bitsPerElement));
        return;
    }
    const uint64_t rowBytes = bits * size.width / 8;
    // Rows land packed in the output. With 32-bit elements, a surface 100 wide and a rectangle 10
    // wide at (5, 2), the first row comes from byte 32 * 205 / 8 = 820 and takes 40 bytes.
    for (uint64_t i = 0; i < size.height; ++i)
        std::memcpy(out + i * rowBytes, host + bits * ((src.y + i) * src.width + src.x) / 8, rowBytes);
}

// Copies a packet template to the cursor.
template <size_t N>
uint32_t *putTemplate(uint32_t *cursor, const uint32_t (&words)[N])
{
    std::memcpy(cursor, words, sizeof(words));
    return cursor;
}

void addAddress(DUZ2Server_exc *pServer, const HWMARG_DESC2D_EXC &side, MM_DRIVERID_EXC id,
                bool write, uint32_t *location)
{
    DUZ2AddAddress(pServer, side.pAllocation, id, write, side.offset, location);
}

// Closes a run of packets and moves the cursor past the three words. hwmiCEDesc_exc,
// hwmiCEHost_exc and hwmiCEColorFill_exc add no trailer, so their callers append one after the
// last packet.
void putTrailer(DUZ2Server_exc *pServer, uint32_t **ppCursor)
{
    const uint32_t *w = pServer->commandWords;
    uint32_t *p = *ppCursor;
    p[0] = w[2];
    p[1] = w[3];
    p[2] = w[1];
    *ppCursor = p + kTrailerWords;
}

bool hasCursor(uint32_t **ppCursor)
{
    return ppCursor && *ppCursor;
}

// ---------------------------------------------------------------------------------------
// Host sources: inline, or through a temporary allocation

bool isHostSource(const HWMARG_VIDMEMCOPY_EXC &r)
{
    // An allocation wins over the host flag: a request that names one is handled as a video
    // source.
    if (r.flags & HWM_COPY_2D)
        return (r.src.flags & HWM_DESC_HOST) && !r.src.pAllocation;
    return (r.buf.srcInHost & 1) && !r.buf.pSrcAllocation;
}

uint32_t inlineCap(uint32_t freeDwords)
{
    // The two rules meet without a jump: 8195 free dwords give 8195 / 4 = 2048, the fixed cap.
    return freeDwords < kRoomyBuffer ? freeDwords / 4 : kMaxInlineDwords;
}

// Whether host data of `need` dwords must go through a temporary allocation. Without a
// cursor a probe first makes the command manager start a new buffer when the current
// one is short: 0x80000008 when even that fails.
int needsTempSource(DUZ2Server_exc *pServer, uint32_t need, uint64_t probeDwords,
                    uint32_t **ppCursor, bool *pTemp)
{
    *pTemp = need > inlineCap(pServer->cmdFreeDwords);
    // With a caller's cursor no new buffer is started, so the first answer stands.
    if (*pTemp || ppCursor)
        return 0;
    // Nothing is written through the probe; it matters for its effect on cmdFreeDwords, which is
    // read again below.
    DUZ2CommandSpace probe(pServer, nullptr, static_cast<uint32_t>(std::min<uint64_t>(probeDwords, kAllBits)));
    if (!probe.granted())
        return kNoSpace;
    probe.release();
    // The need has already passed a limit of at most 2048, so it can now fail only against a
    // quarter of a buffer that is still short.
    const uint32_t freeDwords = pServer->cmdFreeDwords;
    *pTemp = freeDwords < kRoomyBuffer && need > inlineCap(freeDwords);
    return 0;
}

// Leaves the request's source in host memory or in the temporary allocation: 0, or
// 0x80000008 with the request as it was.
int placeHostSource(DUZ2Server_exc *pServer, HWMARG_VIDMEMCOPY_EXC *pRequest, uint64_t need,
                    uint64_t probeDwords, uint32_t **ppCursor, bool *pTemp)
{
    // Clamped, not truncated: a need beyond 32 bits must not wrap into a small number and go
    // inline.
    const uint32_t needDwords = static_cast<uint32_t>(std::min<uint64_t>(need, kAllBits));
    const int status = needsTempSource(pServer, needDwords, probeDwords, ppCursor, pTemp);
    if (status < 0)
        return status;
    // On success the request itself names the temporary allocation, and the callers go on as with
    // a video source.
    if (*pTemp && hwmiCreateTempSrcAllocation_exc(pServer, pRequest) < 0) {
        *pTemp = false;
        return kNoSpace;
    }
    return 0;
}

// The source half of a request as the caller gave it, byte for byte: the linear form
// keeps parts of its words where the 2D form has padding.
struct HostSource {
    // Has to be taken before placeHostSource, which can overwrite these bytes.
    explicit HostSource(const HWMARG_VIDMEMCOPY_EXC &r) { std::memcpy(bytes, &r.src, sizeof(bytes)); }
    void restore(HWMARG_VIDMEMCOPY_EXC *pRequest) const { std::memcpy(&pRequest->src, bytes, sizeof(bytes)); }
    unsigned char bytes[sizeof(HWMARG_DESC2D_EXC)];
};

// After the copy: the temporary allocation goes (its release waits for the submission)
// and the request gets its host source back.
void endTempSource(DUZ2Server_exc *pServer, HWMARG_VIDMEMCOPY_EXC *pRequest,
                   const HostSource &hostSource, bool temp)
{
    if (!temp)
        return;
    // The server has a single ceTempSource, so it must be given up before another copy can fill
    // it.
    mmFree_exc(pServer, &pServer->ceTempSource);
    hostSource.restore(pRequest);
}

// Must run after fillTempSource, which still needs the host position dropped here. The temporary
// data starts at byte 0 and has no gaps between rows, hence the zero offsets and, in 2D, a surface
// exactly as large as the rectangle.
void pointAtTempSource(DUZ2Server_exc *pServer, HWMARG_VIDMEMCOPY_EXC *pRequest)
{
    if (!(pRequest->flags & HWM_COPY_2D)) {
        pRequest->buf.pSrcAllocation = &pServer->ceTempSource;
        pRequest->buf.srcInHost &= ~1u;
        pRequest->buf.srcBitOffset = 0;
        return;
    }
    HWMARG_DESC2D_EXC &src = pRequest->src;
    src.pAllocation = &pServer->ceTempSource;
    src.offset = 0;
    src.x = 0;
    src.y = 0;
    src.width = pRequest->size.width;
    src.height = pRequest->size.height;
    src.flags = static_cast<uint8_t>(src.flags & ~HWM_DESC_HOST);
}

uint64_t tempSourceBytes(const HWMARG_VIDMEMCOPY_EXC &r)
{
    if (r.flags & HWM_COPY_2D)
        return rectangleBytes(r.size, r.src.bitsPerElement);
    // A trailing partial byte is counted too: 12 bits need 2 bytes.
    return (r.buf.lengthBits + 7) / 8;
}

void fillTempSource(const HWMARG_VIDMEMCOPY_EXC &r, uint64_t bytes, void *cpu)
{
    if (r.flags & HWM_COPY_2D) {
        gatherHostRectangle(r.src, r.size, static_cast<uint8_t *>(cpu));
        return;
    }
    const auto *host = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(r.buf.srcHostAddress));
    if (host)
        std::memcpy(cpu, host + r.buf.srcBitOffset / 8, bytes);
}

// ---------------------------------------------------------------------------------------
// Linear copies

// One rectangle of a linear body.
struct BodyPiece {
    uint64_t dstBase;       // bytes, a multiple of 32
    uint32_t x;             // elements
    uint32_t surfaceWidth;  // elements
    uint64_t srcPos;        // bytes from the source start
    uint32_t width;         // elements
    uint32_t rows;
};

// Cuts `bytes` from destination byte `dst` into rectangles of rows of `rowBytes`: a
// partial first row, blocks of whole rows, a partial last row.
template <typename Emit>
void forEachBodyPiece(uint64_t dst, uint64_t src, uint64_t bytes, uint32_t rowBytes,
                      uint32_t elementBytes, Emit emit)
{
    const uint64_t alignElements = kSurfaceAlign / elementBytes;
    // The surface address is held to a multiple of 32 bytes; the remainder becomes the x position
    // of the first piece.
    uint64_t base = dst & ~(kSurfaceAlign - 1);
    uint64_t q = dst % kSurfaceAlign;
    uint64_t left = bytes;
    // With dst 40, 40000 bytes and rows of 16384 single-byte elements, base is 32 and q is 8. The
    // first piece takes 16384 - 8 = 16376 bytes to the end of its row, and base moves to 32 +
    // 16384 = 16416. One whole row follows, then a last piece of 7240 bytes; the three add up to
    // 40000.
    while (left) {
        q %= rowBytes;
        const uint64_t h = q / elementBytes;
        BodyPiece piece{base, static_cast<uint32_t>(h), 0, src, 0, 1};
        uint64_t l = 0;
        if (h != 0 || left < rowBytes) {
            l = std::min<uint64_t>(rowBytes, q + left) - q;
            l -= l % elementBytes;
            // Less than one element is left. Without this exit the loop would go round without
            // progress.
            if (l == 0)
                break;
            // The surface just has to cover the piece, rounded up to 32 bytes: x 8 and 100
            // single-byte elements give 139 / 32 * 32 = 128.
            const uint64_t across = h + l / elementBytes + alignElements - 1;
            piece.surfaceWidth = static_cast<uint32_t>(across / alignElements * alignElements);
            piece.width = static_cast<uint32_t>(l / elementBytes);
        } else {
            // Whole rows start at x 0 and are as wide as the surface, so they follow one another
            // without gaps. Rows beyond 16384 are left to the next turn of the loop.
            const uint64_t rows = std::min<uint64_t>(left / rowBytes, kMaxRows);
            l = rows * rowBytes;
            piece.rows = static_cast<uint32_t>(rows);
            piece.width = piece.surfaceWidth = rowBytes / elementBytes;
        }
        emit(piece);
        src += l;
        // A first piece that began at q is short of the row by q, so its length is rounded up;
        // base thus stays a multiple of 32 and points at the next row.
        if (q + l >= rowBytes)
            base += (l + kSurfaceAlign - 1) & ~(kSurfaceAlign - 1);
        q += l;
        left -= l;
    }
}

HWMARG_DESC2D_EXC linearSide(MM_ALLOCATION_EXC *pAllocation, uint64_t offset, uint32_t bits,
                             uint32_t width, uint32_t height, uint32_t x)
{
    // Zeroed fields make the side linear, in video memory and without a colour key; y stays 0. The
    // offset is narrowed to 32 bits below.
    HWMARG_DESC2D_EXC side{};
    side.pAllocation = pAllocation;
    side.offset = static_cast<uint32_t>(offset);
    side.bitsPerElement = bits;
    side.width = width;
    side.height = height;
    side.x = x;
    return side;
}

HWMARG_DESC2D_EXC hostSide(const void *pHost, uint32_t width, uint32_t height)
{
    HWMARG_DESC2D_EXC side = linearSide(nullptr, 0, 32, width, height, 0);
    side.pHost = pHost;
    side.flags = HWM_DESC_HOST;
    return side;
}

// Video source: nibble-masked single bytes where the bit range starts or ends inside a
// byte, then whole bytes.
void copyVideoLinear(DUZ2Server_exc *pServer, const HWMARG_VIDMEMCOPYBUF_EXC &b,
                     DUZ2CommandSpace &space, uint32_t option)
{
    // Source and destination must start at the same bit position within their bytes, and the range
    // must begin and end on multiples of 4 bits, because the masks cover half a byte.
    const uint64_t od = b.dstBitOffset, os = b.srcBitOffset, n = b.lengthBits;
    const DUZ2_SIZE one{1, 1};
    auto maskedByte = [&](uint64_t dstByte, uint64_t srcByte, uint32_t mask) {
        const HWMARG_DESC2D_EXC dst =
            linearSide(b.pDstAllocation, dstByte & ~(kSurfaceAlign - 1), 8, kSurfaceAlign, 1,
                       static_cast<uint32_t>(dstByte % kSurfaceAlign));
        const HWMARG_DESC2D_EXC src = linearSide(b.pSrcAllocation, srcByte, 8, 1, 1, 0);
        hwmiCEDesc_exc(pServer, &dst, &src, &one, space.cursor(), option, mask);
    };
    if (od % 8)
        maskedByte(od / 8, os / 8, kHeadMask);
    if ((od + n) % 8)
        maskedByte((od + n) / 8, (os + n) / 8, kTailMask);
    // For destination bit 12, source bit 4 and 20 bits, the head has written the upper half of
    // byte 1 from source byte 0. The body is bytes 2 and 3, read from source byte 1 on, and there
    // is no tail.
    const uint64_t first = (od + 7) / 8, end = (od + n) / 8;
    const uint64_t srcFirst = os / 8 + (od % 8 ? 1 : 0);
    // The comparison keeps the unsigned subtraction from wrapping when the range holds no whole
    // byte.
    forEachBodyPiece(first, srcFirst, end > first ? end - first : 0, kVideoRow, 1,
                     [&](const BodyPiece &piece) {
                         const HWMARG_DESC2D_EXC dst =
                             linearSide(b.pDstAllocation, piece.dstBase, 8, piece.surfaceWidth,
                                        piece.rows, piece.x);
                         // The source surface is as wide as the piece, so its rows are read back
                         // to back from srcPos.
                         const HWMARG_DESC2D_EXC src = linearSide(
                             b.pSrcAllocation, piece.srcPos, 8, piece.width, piece.rows, 0);
                         const DUZ2_SIZE size{piece.width, piece.rows};
                         hwmiCEDesc_exc(pServer, &dst, &src, &size, space.cursor(), option, kAllBits);
                     });
}

// Host source, in dwords: the bytes before the first and after the last whole dword of
// the range go as single masked dwords, each holding only bytes of the range.
void copyHostLinear(DUZ2Server_exc *pServer, const HWMARG_VIDMEMCOPYBUF_EXC &b,
                    DUZ2CommandSpace &space, uint32_t option)
{
    const auto *host = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(b.srcHostAddress));
    // This route works in whole bytes; the bit offsets and the length are rounded down.
    const uint64_t dst = b.dstBitOffset / 8, src = b.srcBitOffset / 8, length = b.lengthBits / 8;
    const DUZ2_SIZE one{1, 1};
    auto maskedDword = [&](uint64_t dstByte, uint64_t srcByte, uint64_t count) {
        const uint32_t shift = static_cast<uint32_t>(dstByte % 4) * 8;
        uint32_t data = 0;
        for (uint64_t i = 0; i < count; ++i)
            data |= uint32_t{host ? host[srcByte + i] : uint8_t{0}} << (shift + 8 * i);
        // Count is 1 to 3, which keeps the shift below 32. Three bytes from destination byte 5
        // give shift 8 and mask 0xffffff00.
        const uint32_t mask = ((1u << (8 * count)) - 1) << shift;
        const HWMARG_DESC2D_EXC to =
            linearSide(b.pDstAllocation, dstByte & ~(kSurfaceAlign - 1), 32, kSurfaceAlign / 4, 1,
                       static_cast<uint32_t>(dstByte % kSurfaceAlign / 4));
        // A pointer to a local is enough here, because hwmiCEHost_exc copies the data into the
        // command buffer before it returns.
        const HWMARG_DESC2D_EXC from = hostSide(&data, 1, 1);
        hwmiCEHost_exc(pServer, &to, &from, &one, space.cursor(), option, mask);
    };
    // For destination byte 5 and 10 bytes, the head takes bytes 5 to 7, the body the dword at 8
    // and the tail bytes 12 to 14. The minimum stops a short range from being written past its
    // end.
    const uint64_t head = std::min<uint64_t>((4 - dst % 4) % 4, length);
    if (head)
        maskedDword(dst, src, head);
    const uint64_t tail = (length - head) % 4;
    if (tail)
        maskedDword(dst + length - tail, src + length - tail, tail);
    forEachBodyPiece(dst + head, src + head, length - head - tail, kHostRow, 4,
                     [&](const BodyPiece &piece) {
                         const HWMARG_DESC2D_EXC to =
                             linearSide(b.pDstAllocation, piece.dstBase, 32, piece.surfaceWidth,
                                        piece.rows, piece.x);
                         const HWMARG_DESC2D_EXC from =
                             hostSide(host ? host + piece.srcPos : nullptr, piece.width, piece.rows);
                         const DUZ2_SIZE size{piece.width, piece.rows};
                         hwmiCEHost_exc(pServer, &to, &from, &size, space.cursor(), option, kAllBits);
                     });
}

uint64_t hostLinearDwords(uint64_t bytes)
{
    // Room for the data plus 117 words. Five packets of 18 words, two masked dwords and the
    // trailer take 95 of those.
    return (std::min<uint64_t>(bytes + 2, 0x10000) + 3) / 4 + ((bytes + 2) & 0x3fff0000) / 4 + 117;
}

uint64_t videoLinearDwords(uint64_t bytes)
{
    // A packet of 25 words is counted as 30. A small copy reserves 150, while five packets and the
    // trailer need 5 * 25 + 3 = 128.
    return (((bytes + 2) >> 28) + 1) * 30 + 120;
}

// Head, tail, a partial first and last row and the blocks of whole rows.
uint64_t linearPacketBound(uint64_t bytes)
{
    // One video rectangle holds up to 16384 rows of 16384 bytes, which is 2^28, so a further
    // packet is counted for each such block. Host rectangles hold more and stay within the same
    // bound.
    return 5 + ((bytes + 2) >> 28);
}

uint32_t clampDwords(uint64_t dwords)
{
    return static_cast<uint32_t>(std::min<uint64_t>(dwords, kAllBits));
}

uint32_t optionBit(const HWMARG_VIDMEMCOPY_EXC &r)
{
    return (r.flags & HWM_COPY_OPTION) ? 1 : 0;
}

}  // namespace

uint32_t hwmiLinearCopyDwords(uint64_t bytes)
{
    // This is the figure hwmiVidMemCopyBuf_exc reserves for a video source; inline host data is
    // not included.
    return clampDwords(videoLinearDwords(bytes));
}

uint32_t hwmiLinearCopyPatches(uint64_t bytes)
{
    // Four entries are counted for each packet, the same as in the reservation of
    // hwmiVidMemCopyBuf_exc.
    return clampDwords(4 * linearPacketBound(bytes));
}

int hwmVidMemCopy_exc(DUZ2Server_exc *pServer, HWMARG_VIDMEMCOPY_EXC *pRequest, uint32_t **ppCursor)
{
    // Set ahead of both routes, so it holds even when the copy then fails for lack of space.
    if (pServer->options.KQGDW_SignatureMode == 2)
        pServer->pending3DSignature = 1;
    if (pRequest->flags & HWM_COPY_2D)
        return hwmiVidMemCopy2D_exc(pServer, pRequest, ppCursor);
    return hwmiVidMemCopyBuf_exc(pServer, pRequest, ppCursor);
}

int hwmiVidMemCopy2D_exc(DUZ2Server_exc *pServer, HWMARG_VIDMEMCOPY_EXC *pRequest, uint32_t **ppCursor)
{
    return hwmiVidMemCopy2DOriginal_exc(pServer, pRequest, ppCursor);
}

int hwmiVidMemCopy2DOriginal_exc(DUZ2Server_exc *pServer, HWMARG_VIDMEMCOPY_EXC *pRequest,
                                 uint32_t **ppCursor)
{
    // Being a reference, it follows the request when placeHostSource redirects the source.
    HWMARG_DESC2D_EXC &src = pRequest->src;
    const uint64_t bits = uint64_t{pRequest->size.width} * pRequest->size.height * src.bitsPerElement;
    const uint64_t bytes = bits / 8;
    const HostSource hostSource(*pRequest);
    bool host = isHostSource(*pRequest);
    bool temp = false;
    if (host) {
        // A 64 x 64 rectangle of 32-bit elements is 4096 dwords, over the cap of 2048, so it goes
        // through the temporary allocation.
        const int status =
            placeHostSource(pServer, pRequest, (bytes + 3) / 4, bits / 32 * 2 + 200, ppCursor, &temp);
        if (status < 0)
            return status;
        host = !temp;
    }
    // The 23 extra words cover the 18 of the packet and the 3 of the trailer; a video copy's 25 +
    // 3 fit in 30.
    DUZ2CommandSpace space(pServer, ppCursor, host ? clampDwords((bytes + 3) / 4 + 23) : 30, 2, 4);
    if (!space.granted()) {
        // Undoes the redirect, so the caller gets its host source back after a failure.
        endTempSource(pServer, pRequest, hostSource, temp);
        return kNoSpace;
    }
    if ((src.flags | pRequest->dst.flags) & HWM_DESC_TILED) {
        // Stored in the source even when just the destination is tiled, because surfaceWord counts
        // both sides in the source's tiles.
        src.tileWidth = hwmCalcTileWidth_exc(pServer, src.bitsPerElement, 0);
        src.tileHeight = hwmCalcTileHeight_exc(pServer, src.bitsPerElement, 0);
    }
    const uint32_t option = optionBit(*pRequest);
    if (host)
        hwmiCEHost_exc(pServer, &pRequest->dst, &src, &pRequest->size, space.cursor(), option, kAllBits);
    else
        hwmiCEDesc_exc(pServer, &pRequest->dst, &src, &pRequest->size, space.cursor(), option, kAllBits);
    putTrailer(pServer, space.cursor());
    space.release();
    // Packets written at a caller's cursor are left for the caller to submit.
    if (!ppCursor && submitsCopiesAtOnce(pServer))
        cmFlush(pServer->pService, 0);
    // Comes after the packets are written, since they refer to the allocation that is freed here.
    endTempSource(pServer, pRequest, hostSource, temp);
    return 0;
}

int hwmiVidMemCopyBuf_exc(DUZ2Server_exc *pServer, HWMARG_VIDMEMCOPY_EXC *pRequest, uint32_t **ppCursor)
{
    // A reference into the request, so after a redirect it shows the temporary allocation as the
    // source.
    const HWMARG_VIDMEMCOPYBUF_EXC &b = pRequest->buf;
    // An empty range succeeds without a packet or a trailer.
    if (b.lengthBits == 0)
        return 0;
    const uint64_t bytes = b.lengthBits / 8;
    const HostSource hostSource(*pRequest);
    bool host = isHostSource(*pRequest);
    bool temp = false;
    if (host) {
        const int status =
            placeHostSource(pServer, pRequest, (bytes + 5) / 4, (bytes + 2) / 4 * 2 + 200, ppCursor, &temp);
        if (status < 0)
            return status;
        host = !temp;
    }
    const uint64_t dwords = host ? hostLinearDwords(bytes) : videoLinearDwords(bytes);
    DUZ2CommandSpace space(pServer, ppCursor, clampDwords(dwords), 2,
                           clampDwords(4 * linearPacketBound(bytes)));
    if (!space.granted()) {
        endTempSource(pServer, pRequest, hostSource, temp);
        return kNoSpace;
    }
    if (host)
        copyHostLinear(pServer, b, space, optionBit(*pRequest));
    else
        copyVideoLinear(pServer, b, space, optionBit(*pRequest));
    putTrailer(pServer, space.cursor());
    space.release();
    endTempSource(pServer, pRequest, hostSource, temp);
    return 0;
}

// Fills one 25-word packet at the cursor and moves the cursor past it. Space is not checked here:
// the caller's reservation has to cover the packet, and the trailer is the caller's to add.
int hwmiCEDesc_exc(DUZ2Server_exc *pServer, const HWMARG_DESC2D_EXC *pDst,
                   const HWMARG_DESC2D_EXC *pSrc, const DUZ2_SIZE *pSize, uint32_t **ppCursor,
                   uint32_t option, uint32_t writeMask)
{
    if (!hasCursor(ppCursor))
        return kInvalidArgument;
    uint32_t *p = putTemplate(*ppCursor, pServer->templates.ceDescriptorCopy);
    p[kVideoSourceSurface] = surfaceWord(*pSrc, *pSrc);
    p[kVideoDestinationSurface] = surfaceWord(*pDst, *pSrc);
    p[kVideoWriteMask] = writeMask;
    // Without the flag the template's key and mask words stay as they are.
    if (pSrc->flags & HWM_DESC_COLOR_KEY) {
        p[kVideoStart] |= kStartColorKey;
        p[kVideoKeyMask] = keyMask(*pSrc);
        p[kVideoKey] = pSrc->colorKey;
    }
    if (option & 1)
        p[kVideoStart] |= kStartOption;
    p[kVideoSourcePosition] = packed16(pSrc->x, pSrc->y);
    p[kVideoDestinationPosition] = packed16(pDst->x, pDst->y);
    p[kVideoExtent] = packed16(pSize->width, pSize->height);
    // The addresses are added while p still marks the start of the packet; the slots are freed
    // once p is past its end.
    addAddress(pServer, *pSrc, kSourceId, false, &p[kVideoSourceAddress]);
    addAddress(pServer, *pDst, kDestinationId, true, &p[kVideoDestinationAddress]);
    p += kVideoWords;
    DUZ2FreeSlot(pServer, kSourceId, p);
    DUZ2FreeSlot(pServer, kDestinationId, p);
    *ppCursor = p;
    return 0;
}

// Writes the 18 packet words and then the rectangle itself, so the space used grows with the data.
// Rows are packed and the whole is padded to a dword: three 16-bit elements are 6 bytes and take 2
// dwords.
int hwmiCEHost_exc(DUZ2Server_exc *pServer, const HWMARG_DESC2D_EXC *pDst,
                   const HWMARG_DESC2D_EXC *pSrc, const DUZ2_SIZE *pSize, uint32_t **ppCursor,
                   uint32_t option, uint32_t writeMask)
{
    if (!hasCursor(ppCursor))
        return kInvalidArgument;
    uint32_t *p = putTemplate(*ppCursor, pServer->templates.ceHostCopy);
    const uint32_t dataDwords = dwordsOf(rectangleBytes(*pSize, pSrc->bitsPerElement));
    p[kHostDestinationSurface] = surfaceWord(*pDst, *pSrc);
    p[kHostWriteMask] = writeMask;
    p[kHostStart] |= hostSourceFormat(pSrc->bitsPerElement) << 6;
    p[kHostDestinationPosition] = packed16(pDst->x, pDst->y);
    p[kHostExtent] = packed16(pSize->width, pSize->height);
    p[kHostData] |= dataDwords & kDataCountMask;
    if (option & 1) {
        p[kHostStart] |= kStartOption;
        p[kHostData] |= kDataOption;
    }
    addAddress(pServer, *pDst, kDestinationId, true, &p[kHostDestinationAddress]);
    p += kHostWords;
    // Clears the padding behind the last byte, and the whole data area when the source has no host
    // pointer.
    std::memset(p, 0, uint64_t{dataDwords} * 4);
    gatherHostRectangle(*pSrc, *pSize, reinterpret_cast<uint8_t *>(p));
    p += dataDwords;
    DUZ2FreeSlot(pServer, kDestinationId, p);
    *ppCursor = p;
    return 0;
}

int hwmiCEColorFill_exc(DUZ2Server_exc *pServer, const HWMARG_DESC2D_EXC *pTarget,
                        const DUZ2_SIZE *pSize, uint32_t **ppCursor, uint32_t option,
                        uint32_t fillValue, uint32_t writeMask)
{
    if (!hasCursor(ppCursor))
        return kInvalidArgument;
    uint32_t *p = putTemplate(*ppCursor, pServer->templates.ceColorFill);
    p[kFillValue] = fillValue;
    // The target is passed as its own source, so its own tile sizes count and must be filled in
    // beforehand if it is tiled.
    p[kFillDestinationSurface] = surfaceWord(*pTarget, *pTarget);
    p[kFillWriteMask] = writeMask;
    if (option & 1)
        p[kFillStart] |= kStartOption;
    p[kFillPosition] = packed16(pTarget->x, pTarget->y);
    p[kFillExtent] = packed16(pSize->width, pSize->height);
    addAddress(pServer, *pTarget, kDestinationId, true, &p[kFillDestinationAddress]);
    p += kFillWords;
    DUZ2FreeSlot(pServer, kDestinationId, p);
    *ppCursor = p;
    return 0;
}

int hwmiVidMemColorFill_exc(DUZ2Server_exc *pServer, HWMARG_VIDMEMCOLORFILL_EXC *pRequest,
                            uint32_t **ppCursor)
{
    // The 22 packet words and the 3 trailer words fit in the 27 reserved. A fill has one side,
    // hence half the slots and patches of a 2D copy.
    DUZ2CommandSpace space(pServer, ppCursor, kFillWords + 5, 1, 2);
    if (!space.granted())
        return kNoSpace;
    HWMARG_DESC2D_EXC &target = pRequest->target;
    if (target.flags & HWM_DESC_TILED) {
        target.tileWidth = hwmCalcTileWidth_exc(pServer, target.bitsPerElement, 0);
        target.tileHeight = hwmCalcTileHeight_exc(pServer, target.bitsPerElement, 0);
    }
    hwmiCEColorFill_exc(pServer, &target, &pRequest->size, space.cursor(), pRequest->option,
                        pRequest->fillValue, kAllBits);
    putTrailer(pServer, space.cursor());
    space.release();
    return 0;
}

// Moves the host data into ceTempSource and redirects the request to it. The nonlocal pool is
// tried first, then the local one. A failure leaves the request unchanged and no allocation
// behind.
int hwmiCreateTempSrcAllocation_exc(DUZ2Server_exc *pServer, HWMARG_VIDMEMCOPY_EXC *pRequest)
{
    const uint64_t bytes = tempSourceBytes(*pRequest);
    MM_ALLOCATION_EXC *temp = &pServer->ceTempSource;
    MMARG_ALLOC_EXC request{static_cast<uint32_t>(bytes), 0, MM_POOL_NONLOCAL, kSourceId, nullptr, temp};
    // The allocation request holds its size in 32 bits, so a larger source is refused before a
    // truncated size could be allocated.
    int status = bytes > kAllBits ? kNoSpace : mmAlloc_exc(pServer, &request);
    if (status < 0 && bytes <= kAllBits) {
        request.pool = MM_POOL_LOCAL;
        status = mmAlloc_exc(pServer, &request);
    }
    if (status < 0)
        return status;
    void *cpu = nullptr;
    status = mmiLockAllocation_exc(pServer, temp, 0, &cpu);
    // Without an address there is nothing to fill or unlock, and the branch below frees the
    // allocation.
    if (cpu) {
        fillTempSource(*pRequest, bytes, cpu);
        status = mmiUnlockAllocation_exc(pServer, temp);
    }
    if (!cpu || status < 0) {
        mmFree_exc(pServer, temp);
        // A lock that reports success but yields no address is turned into the no-space error.
        return status < 0 ? status : kNoSpace;
    }
    pointAtTempSource(pServer, pRequest);
    return 0;
}

// Copies one linear row with a single packet and its trailer. Nothing is reserved, so the caller's
// cursor needs room for 25 + 3 words.
int hwmDescSharpCopy_exc(DUZ2Server_exc *pServer, HWMARG_VIDMEMCOPY_EXC *pRequest, uint32_t **ppCursor)
{
    if (!hasCursor(ppCursor))
        return kInvalidArgument;
    const HWMARG_VIDMEMCOPYBUF_EXC &b = pRequest->buf;
    const uint32_t bytes = static_cast<uint32_t>(b.lengthBits / 8);
    uint32_t *p = putTemplate(*ppCursor, pServer->templates.ceDescriptorCopySharp);
    // A length of 8192 bits is 1024 bytes: both pitches take 1024 and the extent 256 dwords. The
    // extent has 16 bits, which limits a copy to 65535 dwords.
    p[kVideoSourceSurface] |= bytes & kPitchMask;
    p[kVideoDestinationSurface] |= bytes & kPitchMask;
    p[kVideoExtent] |= (bytes / 4) & 0xffff;
    if (optionBit(*pRequest))
        p[kVideoStart] |= kStartOption;
    DUZ2AddAddress(pServer, b.pSrcAllocation, kSourceId, false, b.srcBitOffset / 8,
                   &p[kVideoSourceAddress]);
    DUZ2AddAddress(pServer, b.pDstAllocation, kDestinationId, true, b.dstBitOffset / 8,
                   &p[kVideoDestinationAddress]);
    p += kVideoWords;
    DUZ2FreeSlot(pServer, kSourceId, p);
    DUZ2FreeSlot(pServer, kDestinationId, p);
    *ppCursor = p;
    putTrailer(pServer, ppCursor);
    return 0;
}

// Gathers the inline data from several host pointers: srcHostAddress leads to a
// HWM_SHARP_SOURCE_EXC, not to the data. The caller's cursor needs room for 18 words, the data and
// the 3 trailer words.
int hwmHostSharpCopy_exc(DUZ2Server_exc *pServer, HWMARG_VIDMEMCOPY_EXC *pRequest, uint32_t **ppCursor)
{
    if (!hasCursor(ppCursor))
        return kInvalidArgument;
    const HWMARG_VIDMEMCOPYBUF_EXC &b = pRequest->buf;
    const uint32_t o = b.dstBitOffset / 8;
    const uint32_t base = o & ~static_cast<uint32_t>(kSurfaceAlign - 1);
    const uint32_t x = (o - base) / 4;
    const uint32_t dataDwords = static_cast<uint32_t>(b.lengthBits / 32);
    uint32_t *p = putTemplate(*ppCursor, pServer->templates.ceHostCopySharp);
    // Rounds the end of the row up to 32 bytes. Destination byte 40 gives base 32 and x 2; with 16
    // dwords of data the pitch is (2 + 16 + 7) * 4 = 100, cut to 96, enough for the 72 bytes used.
    p[kHostDestinationSurface] |= ((x + dataDwords + 7) * 4) & ~static_cast<uint32_t>(kSurfaceAlign - 1) & kPitchMask;
    p[kHostDestinationPosition] = x;
    p[kHostExtent] |= dataDwords & 0xffff;
    p[kHostData] |= dataDwords & kDataCountMask;
    if (optionBit(*pRequest)) {
        p[kHostStart] |= kStartOption;
        p[kHostData] |= kDataOption;
    }
    DUZ2AddAddress(pServer, b.pDstAllocation, kDestinationId, true, base, &p[kHostDestinationAddress]);
    p += kHostWords;
    uint8_t *data = reinterpret_cast<uint8_t *>(p);
    const uint64_t room = uint64_t{dataDwords} * 4;
    std::memset(data, 0, room);
    auto *source = reinterpret_cast<HWM_SHARP_SOURCE_EXC *>(static_cast<uintptr_t>(b.srcHostAddress));
    if (source && source->count) {
        // The sources share the length evenly: 128 bytes from 2 sources are 64 each. With 3 they
        // are 42 each, and the last 2 bytes keep the zeros written above.
        const uint64_t part = b.lengthBits / 8 / source->count;
        for (uint32_t i = 0; i < source->count; ++i) {
            const uint64_t at = i * part;
            // A source without a pointer leaves its part zero; the others keep their places.
            if (source->ppData && source->ppData[i] && at < room) {
                // The room is counted in whole dwords but the parts in bytes, so the minimum holds
                // the last part within the data the packet announces.
                std::memcpy(data + at, source->ppData[i], std::min(part, room - at));
                // This changes the caller's array, so a later call with it continues behind the
                // data taken here. The step is rounded down to a multiple of 4.
                source->ppData[i] += part / 4 * 4;
            }
            // The counter moves on even for a source that had no data pointer.
            if (source->pCounters)
                source->pCounters[i] += 72;
        }
    }
    p += dataDwords;
    DUZ2FreeSlot(pServer, kDestinationId, p);
    *ppCursor = p;
    putTrailer(pServer, ppCursor);
    return 0;
}
