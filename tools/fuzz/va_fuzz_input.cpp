/*
 * Turns the bytes of a fuzz input into a header and a list of buffer records, and such a list back
 * into bytes. Fields are copied unpadded in the machine's byte order, so ReadVaInput and
 * WriteVaInput must take the same fields, at the same widths, in the same order. That is 8 bytes
 * of header with the record count, then for each record 14 bytes, 4 for each fix-up, and the data.
 */
#include "tools/fuzz/va_fuzz_input.h"

#include <cstring>

namespace kqgfuzz {
namespace {

class Reader {
public:
    Reader(const uint8_t *data, size_t size) : data_(data), left_(size) {}

    template <typename T>
    bool read(T *value)
    {
        // A field that would run past the end leaves the value and the position as they were.
        if (left_ < sizeof *value)
            return false;
        std::memcpy(value, data_, sizeof *value);
        data_ += sizeof *value;
        left_ -= sizeof *value;
        return true;
    }
    // The next `n` bytes, or as many as are left.
    std::vector<uint8_t> bytes(size_t n)
    {
        n = n < left_ ? n : left_;
        std::vector<uint8_t> out(data_, data_ + n);
        data_ += n;
        left_ -= n;
        return out;
    }

private:
    const uint8_t *data_;
    size_t left_;
};

template <typename T>
void put(std::vector<uint8_t> &out, T value)
{
    const auto *bytes = reinterpret_cast<const uint8_t *>(&value);
    out.insert(out.end(), bytes, bytes + sizeof value);
}

}  // namespace

bool ReadVaInput(const uint8_t *data, size_t size, VaHeader *header, std::vector<VaRecord> *records)
{
    Reader r(data, size);
    uint8_t count = 0;
    if (!r.read(&header->variant) || !r.read(&header->flags) || !r.read(&header->width) ||
        !r.read(&header->height) || !r.read(&header->target) || !r.read(&count))
        return false;
    // With 200 records announced, 64 are read and what follows them is ignored.
    for (uint32_t k = 0; k < count && k < kVaMaxRecords; ++k) {
        VaRecord record;
        uint8_t fixUps = 0;
        uint32_t bytes = 0;
        if (!r.read(&record.type) || !r.read(&fixUps) || !r.read(&record.elements) ||
            !r.read(&record.elementSize) || !r.read(&record.elementsAfter) || !r.read(&bytes))
            return false;
        for (uint32_t f = 0; f < fixUps && f < kVaMaxFixUps; ++f) {
            VaFixUp fixUp{};
            if (!r.read(&fixUp.offset) || !r.read(&fixUp.kind) || !r.read(&fixUp.index))
                return false;
            record.fixUps.push_back(fixUp);
        }
        // Short data is no failure, unlike a short field: a length of 4000 with 10 bytes left
        // gives 10, so the input's size bounds the allocation.
        record.data = r.bytes(bytes);
        records->push_back(std::move(record));
    }
    return true;
}

std::vector<uint8_t> WriteVaInput(const VaHeader &header, const std::vector<VaRecord> &records)
{
    std::vector<uint8_t> out;
    put(out, header.variant);
    put(out, header.flags);
    put(out, header.width);
    put(out, header.height);
    put(out, header.target);
    // To read back whole, a list must keep to kVaMaxRecords, and each record to kVaMaxFixUps.
    put(out, static_cast<uint8_t>(records.size()));
    for (const VaRecord &record : records) {
        put(out, record.type);
        put(out, static_cast<uint8_t>(record.fixUps.size()));
        put(out, record.elements);
        put(out, record.elementSize);
        put(out, record.elementsAfter);
        put(out, static_cast<uint32_t>(record.data.size()));
        for (const VaFixUp &f : record.fixUps) {
            put(out, f.offset);
            put(out, f.kind);
            put(out, f.index);
        }
        out.insert(out.end(), record.data.begin(), record.data.end());
    }
    return out;
}

// `bytes` must hold elementSize * count bytes, which are copied; elementsAfter and the fix-ups
// keep their defaults for the caller to set.
VaRecord VaBuffer(VABufferType type, const void *bytes, uint32_t elementSize, uint16_t count)
{
    VaRecord record;
    record.type = static_cast<uint8_t>(type);
    record.elements = count;
    record.elementSize = elementSize;
    const auto *first = static_cast<const uint8_t *>(bytes);
    record.data.assign(first, first + size_t{elementSize} * count);
    return record;
}

}  // namespace kqgfuzz
