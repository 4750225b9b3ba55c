// The codecs' entry points and CnM decode contexts that have not come yet. Each codec
// brings its own source and takes its entries out of here; until then its executes are
// not supported and no CnM context exists.
#include "decode/DUZ2DecodeDevice9_exc.h"

#define DUZ2_DECODE_ABSENT(name) \
    uint32_t DUZ2DecodeDevice9_exc::name() { return DUZ2_DECODE_NOT_SUPPORTED; }
#define DUZ2_CONTEXT_ABSENT(name) \
    uint32_t DUZ2DecodeDevice9_exc::name() { return 0; }

DUZ2_DECODE_ABSENT(DecodeMPEG2VLD_CnM)
DUZ2_DECODE_ABSENT(DecodeVC1VLD)
DUZ2_DECODE_ABSENT(DecodeWMV9VC1VLD_CnM)
DUZ2_DECODE_ABSENT(DecodeWMV9VC1IDCT_CnM)
DUZ2_DECODE_ABSENT(InloopVC1)
DUZ2_DECODE_ABSENT(OutloopVC1)
DUZ2_DECODE_ABSENT(DecodeH264VLD_CnM)
DUZ2_DECODE_ABSENT(DecodeAVSVLD)
DUZ2_DECODE_ABSENT(DecodeAVSVLD_CnM)
DUZ2_DECODE_ABSENT(DecodeMPEG4VLD_CnM)
DUZ2_DECODE_ABSENT(TransEncodeH264)
DUZ2_DECODE_ABSENT(DecodeVP8VLD)
DUZ2_DECODE_ABSENT(DecodeMVC_CnM)

DUZ2_CONTEXT_ABSENT(CreateMPEG2Context_CnM)
DUZ2_CONTEXT_ABSENT(CreateMPEG4Context_CnM)
DUZ2_CONTEXT_ABSENT(CreateWMV9VC1Context_CnM)
DUZ2_CONTEXT_ABSENT(CreateAVSContext_CnM)
DUZ2_CONTEXT_ABSENT(CreateH264Context_CnM)
DUZ2_CONTEXT_ABSENT(CreateMVCContext_CnM)
DUZ2_CONTEXT_ABSENT(DestroyMPEG2Context_CnM)
DUZ2_CONTEXT_ABSENT(DestroyMPEG4Context_CnM)
DUZ2_CONTEXT_ABSENT(DestroyWMV9VC1Context_CnM)
DUZ2_CONTEXT_ABSENT(DestroyAVSContext_CnM)
DUZ2_CONTEXT_ABSENT(DestroyH264Context_CnM)
DUZ2_CONTEXT_ABSENT(DestroyMVCContext_CnM)
