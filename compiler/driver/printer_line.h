// The line the compiler's text printers build: pieces are appended into a caller's buffer
// of a given size while the length of the whole line is counted, so that a caller can learn
// how much room a line needs. A line that does not fit is cut and ends in " ...".
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "platform/OS/Linux/os_utility_icd.h"

class ScmTextLine {
public:
    // `start` characters of the buffer are kept: the line continues text already there.
    ScmTextLine(char* pText, uint32_t size, uint32_t start = 0) : text_(pText), size_(size), length_(start) {}

    void put(const char* pPiece) {
        for (; *pPiece != '\0'; ++pPiece, ++length_) {
            if (length_ < size_) {
                text_[length_] = *pPiece;
            }
        }
    }

    // Numbers through the printers' formatter; the formats hold short literals and numeric
    // conversions only ("%x" writes eight upper-case digits).
    void format(const char* pFormat, ...) {
        char piece[96];
        va_list args;
        va_start(args, pFormat);
        int_vsprintf(piece, pFormat, args);
        va_end(args);
        put(piece);
    }

    // A float's bits as the printers' float text.
    void putFloat(uint32_t bits) {
        float value = 0.0f;
        std::memcpy(&value, &bits, sizeof value);
        char piece[64];
        _ToFloatString(piece, value);
        put(piece);
    }

    // Blanks up to column `column` (nothing when the line is that long already); returns
    // the length the line had.
    uint32_t padTo(uint32_t column) {
        const uint32_t had = length_;
        while (length_ < column) {
            put(" ");
        }
        return had;
    }

    uint32_t length() const { return length_; }

    // Ends the text; returns the whole line's length.
    uint32_t finish() {
        static constexpr char kCut[] = " ...";
        if (length_ < size_) {
            text_[length_] = '\0';
        } else if (size_ >= sizeof kCut) {
            std::memcpy(text_ + size_ - sizeof kCut, kCut, sizeof kCut);
        } else if (size_ != 0) {
            text_[size_ - 1] = '\0';
        }
        return length_;
    }

private:
    char* text_;
    uint32_t size_;
    uint32_t length_;
};
