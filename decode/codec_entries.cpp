// The codecs' entry points that have not come yet. Each codec brings its own source and
// takes its entries out of here; until then its executes are not supported.
#include "decode/DUZ2DecodeDevice9_exc.h"

#define DUZ2_DECODE_ABSENT(name) \
    uint32_t DUZ2DecodeDevice9_exc::name() { return DUZ2_DECODE_NOT_SUPPORTED; }

DUZ2_DECODE_ABSENT(DecodeAVSVLD)
DUZ2_DECODE_ABSENT(DecodeAVSVLD_CnM)
