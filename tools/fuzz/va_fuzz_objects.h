// What the VA-API program targets (images, objects) share: the objects a run of a program
// holds, how an object argument of a program names one, and the writer of programs their
// seed tools use.
//
// An object argument is one byte: below kRefFreed the live object of that index (modulo
// their count) of the kind the call takes; kRefFreed to kRefFreed + 3 one of the last
// identifiers of that kind the program destroyed; kRefInvalid VA_INVALID_ID; kRefZero 0;
// kRefOtherKind a live object of another kind; above that an identifier of the kind's
// range that names nothing.
#pragma once

#include <va/va.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace kqgfuzz {

constexpr uint8_t kRefFreed = 0xf0, kRefInvalid = 0xf4, kRefZero = 0xf5, kRefOtherKind = 0xf6;

// Live objects of each kind a program may hold, and the destroyed identifiers it keeps.
constexpr size_t kMaxLive = 16, kKeptFreed = 4;

// The live objects of a kind, the identifiers the program destroyed, and the base of the
// kind's identifiers (taken from the first it was handed).
struct ObjectKind {
    std::vector<uint32_t> live;
    std::vector<uint32_t> freed;
    uint32_t base = 0;

    void add(uint32_t id)
    {
        live.push_back(id);
        if (!base)
            base = id & 0xff000000u;
    }
    void forget(uint32_t id)
    {
        auto found = std::find(live.begin(), live.end(), id);
        if (found == live.end())
            return;
        live.erase(found);
        freed.push_back(id);
        if (freed.size() > kKeptFreed)
            freed.erase(freed.begin());
    }
    bool full() const { return live.size() >= kMaxLive; }

    // The identifier the object argument `ref` names; `all` are the kinds of the run, this
    // one included, for kRefOtherKind.
    uint32_t pick(uint8_t ref, std::initializer_list<const ObjectKind *> all) const
    {
        if (ref < kRefFreed)
            return live.empty() ? VA_INVALID_ID : live[ref % live.size()];
        if (ref < kRefInvalid)
            return freed.empty() ? VA_INVALID_ID : freed[(ref - kRefFreed) % freed.size()];
        if (ref == kRefInvalid)
            return VA_INVALID_ID;
        if (ref == kRefZero)
            return 0;
        if (ref == kRefOtherKind) {
            for (const ObjectKind *other : all)
                if (other != this && !other->live.empty())
                    return other->live.front();
            return VA_INVALID_ID;
        }
        return base | (0x7f0u + ref);
    }
};

// Writes programs, little-endian, for the seed tools; `Self` adds the target's own
// arguments.
template <typename Self>
class ProgramWriter {
public:
    Self &u8(uint8_t value) { return put(value); }
    Self &u16(uint16_t value) { return put(value); }
    Self &u32(uint32_t value) { return put(value); }
    const std::vector<uint8_t> &bytes() const { return bytes_; }

protected:
    template <typename T>
    Self &put(T value)
    {
        for (unsigned i = 0; i < sizeof value; ++i)
            bytes_.push_back(static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i)));
        return static_cast<Self &>(*this);
    }

private:
    std::vector<uint8_t> bytes_;
};

}  // namespace kqgfuzz
