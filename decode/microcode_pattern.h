// Byte patterns that fill the stand-ins of the engines' programs and tables: a run of
// consecutive values, so that a command block shows which table was copied into it.
#pragma once

#define KQG_ROW16(b)                                                                            \
    (b) + 0, (b) + 1, (b) + 2, (b) + 3, (b) + 4, (b) + 5, (b) + 6, (b) + 7, (b) + 8, (b) + 9,   \
        (b) + 10, (b) + 11, (b) + 12, (b) + 13, (b) + 14, (b) + 15
#define KQG_ROW128(b)                                                                           \
    KQG_ROW16(b), KQG_ROW16((b) + 16), KQG_ROW16((b) + 32), KQG_ROW16((b) + 48),                \
        KQG_ROW16((b) + 64), KQG_ROW16((b) + 80), KQG_ROW16((b) + 96), KQG_ROW16((b) + 112)
