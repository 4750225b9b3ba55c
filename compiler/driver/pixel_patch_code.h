// The code the pixel-shader recompile patches insert, kept as tables of EU words. Each
// table is written for fixed registers; the patch copies it, renames the registers to the
// ones it works with and fills in what depends on the shader and the state.
#pragma once

#include <cstdint>

// The colour-key test of a sample: the sampled colour in R0, scratch R4-R7, the key of
// resource slot 0 (the patch adds the slot to the CLD's address word). The last word is
// the no-op where the kill emit may go.
extern const uint64_t TexColorKeyEuCode[9];
// The alpha test of the GL device kind: the alpha value read by word 1 (R0 stands in for
// it), the compare (word 2) without its operation, the target-17 kill emit last.
extern const uint64_t alphaTestEuCode_ogl[5];
// The alpha test of the other device kinds: the alpha value read by word 0 into R0, scaled
// to 0-255 and rounded before the compare (word 5).
extern const uint64_t alphaTestEuCode_d3d[8];
// The YUY2 conversion: per colour channel (red, green, blue) the coefficients of the
// texel's x, y and z (chroma, luma, chroma) and an offset, loaded into four registers.
extern const uint32_t YUY2Constants[12];
// The sRGB conversion of the emitted red, green and blue in R0-R2, in place: the curve's
// constants in R4-R7, the threshold compare in P1 (the predicate the rest of each
// channel's words are predicated on). The last word is the no-op.
extern const uint64_t gammaCorrectionEuCode_PS[26];

// The fog snippets, one per fog mode (1 vertex fog; 2-4 exponential, squared exponential
// and linear fog of the pixel's depth z; 5-7 the same of its w). Each puts the fog factor
// f in R4 and blends the colour in R0-R3 with the fog colour: colour.rgb = f ×
// saturate(colour.rgb) + (1 − f) × fog colour, then emits it (the last word). Scratch
// R4-R10: R5 and R6 the reciprocal w or the two products, R6-R7 the fog parameters c.x
// and c.y, R8-R10 the fog colour. Word 0 interpolates attribute 0 (the fog input, z or
// slot 32's attribute), the vertex fog's word 1 slot 32's attribute; the patch puts the
// attributes in.
extern const uint64_t vertexFogBlendingEUCode[11];
extern const uint64_t pixelZFogExpBlendingEUCode[10];
extern const uint64_t pixelZFogExppBlendingEUCode[11];
extern const uint64_t pixelZFogLinearBlendingEUCode[10];
extern const uint64_t pixelWFogExpBlendingEUCode[11];
extern const uint64_t pixelWFogExppBlendingEUCode[12];
extern const uint64_t pixelWFogLinearBlendingEUCode[11];

// The antialiased line's coverage: interpolated attributes 0-3 (e0-e3, the distances to the
// line's edges) and 4 (w, constant), five passes of a loop over offsets 0, 0.25, ..., the
// mean of their coverages into R0 (the last word). Registers R0-R18 are its own; word 7
// holds the pass count, word 35 the mean's factor.
extern const uint64_t dx10aaLineE1EuCode[37];
