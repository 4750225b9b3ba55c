// Copies between application memory and GPU memory that the processor sees through a lock
// (write-combined or uncached): 16-byte SSE2 loads, non-temporal stores that bypass the
// cache, prefetches of the next block and one fence per copy.
//
// Alignment is the caller's to keep: PRIMemCpy_SSE2 needs both pointers on 16 bytes;
// CopyPlane the destination and its pitch; CopyToDst and CopyUV the source and its pitch.
// A routine given a pointer or pitch off that alignment copies the same bytes by the
// byte path instead of faulting.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/export.h"

// Copies n bytes; returns the destination address at which the byte-copied tail (the last
// n mod 64 bytes) begins.
KQG_EXPORT uint8_t *PRIMemCpy_SSE2(void *destination, const void *source, size_t n);

// Copies `height` rows of `width` bytes.
KQG_EXPORT void CopyPlane(uint8_t *destination, uint32_t destinationPitch, const uint8_t *source,
               uint32_t sourcePitch, uint32_t width, uint32_t height);
// Copies `height` rows of `width` bytes from an aligned staging buffer.
KQG_EXPORT void CopyToDst(uint8_t *destination, uint32_t destinationPitch, const uint8_t *source,
               uint32_t sourcePitch, uint32_t width, uint32_t height);
// Splits `height` rows of `width` interleaved byte pairs: byte 2x of a source row goes to
// column x of the first destination, byte 2x+1 to column x of the second.
KQG_EXPORT void CopyUV(uint8_t *first, uint32_t firstPitch, uint8_t *second, uint32_t secondPitch,
            const uint8_t *source, uint32_t sourcePitch, uint32_t width, uint32_t height);

// The processor identification for `leaf`: EAX, EBX, ECX, EDX into out[0..3].
KQG_EXPORT void do_cpuid(uint32_t leaf, uint32_t out[4]);
// Runs the identification of leaf 1; it yields no capability, and answers 0.
KQG_EXPORT uint32_t getCpuCaps(uint32_t selector);
