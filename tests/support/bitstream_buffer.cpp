/*
 * Loads whole stream files, turns file names into test names, and copies coded bytes into a
 * decoder's buffer between a lock and an unlock call.
 */
#include "bitstream_buffer.h"

#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>

#include "device/ChipDevice.h"
#include "device/d3d9drv.h"

namespace kqgtest {

// Through the file's buffer at once: character by character, unoptimised, a stream of
// megabytes takes seconds.
std::vector<uint8_t> readStream(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    const std::string read = bytes.str();
    return {read.begin(), read.end()};
}

std::string StreamTestName(const std::string &file)
{
    // Cuts at the first dot: "clip-1.a.264" becomes "clip_1". Without a dot the whole name stays.
    std::string name = file.substr(0, file.find('.'));
    for (char &ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return name;
}

long writeBitstream(ChipDevice *chip, void *hDecode, uint16_t pictureIndex, const std::vector<uint8_t> &bytes)
{
    _LockBITS lock{};
    lock.lock = 1;
    lock.hDecode = hDecode;
    lock.pictureIndex = pictureIndex;
    const long locked = chip->LockandUnlockBITSBuffer(&lock);
    if (locked != 0)
        return locked;
    // Bytes that do not fit are not copied, but the buffer is still unlocked before -1 is
    // returned.
    const bool fits = bytes.size() <= lock.encodeOutputSize;
    if (fits)
        memcpy(lock.pData, bytes.data(), bytes.size());
    // The braces leave lock at 0, which makes this call the unlock.
    _LockBITS unlock{};
    unlock.hDecode = hDecode;
    unlock.pictureIndex = pictureIndex;
    const long unlocked = chip->LockandUnlockBITSBuffer(&unlock);
    return !fits ? -1 : unlocked;
}

}  // namespace kqgtest
