/*
 * Splits a record file into pictures: a PICT tag, a target word and a buffer count, then a type, a
 * size and the bytes of each buffer.
 */
#include "decode_records.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kqgtest {

std::vector<RecordedPicture> RecordedPictures(const std::string &text)
{
    std::vector<RecordedPicture> pictures;
    size_t at = 0;
    const auto word = [&] {
        uint32_t value = 0;
        if (at + 4 <= text.size())
            std::memcpy(&value, text.data() + at, 4);
        at += 4;
        return value;
    };
    // Tag, target and count take 12 bytes, so a shorter remainder ends the loop and fails the
    // length check below.
    while (at + 12 <= text.size() && text.compare(at, 4, "PICT") == 0) {
        at += 4;
        RecordedPicture picture;
        picture.target = word();
        const uint32_t count = word();
        for (uint32_t i = 0; i < count && at < text.size(); ++i) {
            const uint32_t type = word(), size = word();
            // A type repeated within one picture replaces the earlier buffer.
            picture.buffers[type].assign(text.begin() + at, text.begin() + at + size);
            at += size;
        }
        pictures.push_back(std::move(picture));
    }
    EXPECT_EQ(at, text.size()) << "a record is cut short";
    return pictures;
}

}  // namespace kqgtest
