// The processor's copies of Y'CbCr pictures between an application's planes and the
// locked pictures of the video surfaces: a decoded NV12 picture out into NV12, YV12 or
// YUYV planes, and an upload kept as YUY2 words (or as NV12) in and out. Rows move 16
// pixels at a time through SSE2 registers, the plain rows by the SSE2 plane copies where
// their alignment holds.
#pragma once

#include <vdpau/vdpau.h>

#include <cstdint>

// A locked picture: its rows `pitch` bytes apart, and where its chroma rows begin.
struct PictureRows {
    uint8_t *luma;
    uint8_t *chroma;
    uint32_t pitch;
};

// Picture rows into the application's planes (planes[0] luma; NV12 planes[1] the Cb Cr
// pairs; YV12 planes[1] Cr and planes[2] Cb; YUYV planes[0] the packed words), each
// `pitches` bytes apart.
void ReadNv12Picture(VdpYCbCrFormat format, const PictureRows &picture, uint32_t width,
                     uint32_t height, void *const *planes, const uint32_t *pitches);
// An upload's YUY2 words into YUYV or YV12 planes (the odd row's chroma over the even
// row's).
void ReadYuy2Picture(VdpYCbCrFormat format, const PictureRows &picture, uint32_t width,
                     uint32_t height, void *const *planes, const uint32_t *pitches);
// The application's planes into an upload: NV12 rows as they are (the chroma behind the
// luma), YUYV words as they are, YV12 packed into YUY2 words with each chroma row used
// for two rows.
void WritePicture(VdpYCbCrFormat format, const PictureRows &picture, uint32_t width,
                  uint32_t height, const void *const *planes, const uint32_t *pitches);
