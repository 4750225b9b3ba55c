// The rows of the processor's image copies between linear pictures.
#pragma once

#include <cstddef>
#include <cstdint>

// `rows` rows of `bytes` each, in turn: row i from from + i x fromPitch to to + i x toPitch
// (a negative pitch goes up), each moved as memmove moves it, so a row's two sides may
// overlap.
void copyImageRows(uint8_t *to, ptrdiff_t toPitch, const uint8_t *from, ptrdiff_t fromPitch,
                   size_t bytes, uint32_t rows);
