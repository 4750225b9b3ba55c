// The CnM engine's firmware image. Its contents are the engine's own and are not part of
// this driver: the image here is empty, of the size the upload copies.
#include "decode/DUZ2DecodeDevice9_exc.h"

extern "C" const unsigned char FirmWareData[DUZ2_CNM_FIRMWARE_BYTES] = {};
