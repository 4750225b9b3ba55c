// The H.264 encoder of the decode device (type 23): its picture parameters, constant
// tables and programs. A picture goes through a 3D-engine shader pass (prediction,
// transform, quantisation into macroblock data) and then, slice by slice, through the
// CAVLC entropy-coder microcode on the VCP engine.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/export.h"

// The picture-parameter buffer of an encode; bytes without a name are not read.
#pragma pack(push, 1)
typedef struct EncodePicParams_H264 {
    uint8_t unread0[2];
    uint8_t bWidthInMbsMinus1;
    uint8_t bHeightInMbsMinus1;
    uint8_t bPictureType;  // 2: no shader pass; 1: references from the surface entries
    uint8_t bReconIndex;   // picture of the reconstruction resource
    uint8_t bSourceIndex;  // picture of the render target being encoded
    uint8_t unread7;
    uint8_t bRefList0[16];
    uint8_t bRefList1[16];
    uint8_t bNumRefList0;
    uint8_t bNumRefList1;
    uint8_t unread42;
    uint8_t bFlags43;  // ENCODE_FLAGS43_SHIFT18
    uint8_t unread44;
    uint8_t bNumSlices;
    uint8_t bQP;
    uint8_t bChromaQP;
    uint8_t bValue48;
    uint8_t bValue49;
    uint8_t bValue50;
    uint8_t unread51[2];
    uint8_t bFlags53;
    uint8_t bMode;  // ENCODE_MODE_*
    uint8_t unread55;
    uint32_t dwValue56;
    uint32_t dwValue60;  // remembered per source picture, given back for references
    void *pCodedBuffer;  // the coded-output resource; null: the device's own output ring
} EncodePicParams_H264;
#pragma pack(pop)

static_assert(sizeof(EncodePicParams_H264) == 72);
static_assert(offsetof(EncodePicParams_H264, bNumSlices) == 45);
static_assert(offsetof(EncodePicParams_H264, dwValue60) == 60);

constexpr uint8_t ENCODE_FLAGS43_SHIFT18 = 1u << 1;  // quantiser factor shift 18, not 16
constexpr uint8_t ENCODE_MODE_PLAIN = 1u << 0;       // clear: 0x18 in VLE dword 21
constexpr uint8_t ENCODE_MODE_TWO_STEP = 1u << 1;    // the intra two-step shader
constexpr uint8_t ENCODE_PICTURE_NO_SHADER = 2;
constexpr uint8_t ENCODE_PICTURE_ENTRY_REFS = 1;

constexpr uint32_t ENCODE_MAX_QP = 51;
constexpr uint32_t ENCODE_REF_LIST_ENTRIES = 16;

// The encoder's constant tables: the standard's 4x4 forward quantisation factors and
// dequantisation scales by QP % 6 and position (raster order), the lambda per QP, the
// two-step quantiser factor per QP from 12 on, and the column-major order of a 4x4 block.
extern const uint32_t EncodeForwardFactors[6][16];
extern const uint32_t EncodeLevelScale[6][16];
extern const uint32_t EncodeLambda[ENCODE_MAX_QP + 1];
extern const uint32_t encQpFactorTable[40];
extern const uint8_t EncodeColumnOrder[16];

// The programs and constant blocks of the encoder.
constexpr uint32_t ENCODE_CAVLE_BYTES = 7904;
constexpr uint32_t ENCODE_CAVLE_DBG_BYTES = 48344;
constexpr uint32_t ENCODE_INTER_SHADER_BYTES = 72;
constexpr uint32_t ENCODE_TWO_STEP_SHADER_BYTES = 13008;
constexpr uint32_t ENCODE_MVD_ENTRIES = 84;
extern "C" KQG_EXPORT const unsigned char ShaderCode_CAVLE[ENCODE_CAVLE_BYTES];
extern "C" KQG_EXPORT const unsigned char ShaderCode_CAVLE_dbg[ENCODE_CAVLE_DBG_BYTES];
extern "C" KQG_EXPORT const unsigned char ShaderCode_TransEnc_H264_Inter[ENCODE_INTER_SHADER_BYTES];
extern "C" KQG_EXPORT const unsigned char
    ShaderCode_TransEnc_H264_Intra_2step[ENCODE_TWO_STEP_SHADER_BYTES];
extern "C" KQG_EXPORT const unsigned char Constant_H264_TransEnc_COMMON[768];
extern "C" KQG_EXPORT const unsigned char Constant_H264_TransEnc_Inter2step[704];
extern "C" KQG_EXPORT const unsigned char Constant_H264_TransEnc_Intra[256];
extern "C" KQG_EXPORT const uint32_t Constant_MVD_Table2step[ENCODE_MVD_ENTRIES];

// A planar 4:2:0 picture (Y, then U, then V, chroma rows of width / 2 bytes) into the
// tiled NV12 layout, always with tiles whatever the size.
KQG_EXPORT void NV12L2NV12T(int width, int height, const uint8_t *src, uint8_t *dst);
