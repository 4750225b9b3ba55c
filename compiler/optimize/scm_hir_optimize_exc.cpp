/*
 * Folds a sign modifier into the immediate values themselves; both entry points share one loop and
 * differ only in the lane arithmetic, two's complement or sign bit.
 */
#include "compiler/optimize/scm_hir_optimize_exc.h"

#include <cstdint>

#include "compiler/driver/compile_records.h"
#include "compiler/ir/hir_records.h"

namespace {

constexpr uint32_t kNegate = 1;
constexpr uint32_t kAbsolute = 11;
constexpr uint32_t kNegatedAbsolute = 12;
constexpr uint32_t kSignBit = 0x80000000u;

// Unsigned subtraction wraps, so 0x80000000 stays itself under negate. For -5 with code 12 the
// magnitude is 5 and the result -5.
uint32_t integerLane(uint32_t value, uint32_t modifier) {
    const uint32_t magnitude = (value & kSignBit) ? 0u - value : value;
    switch (modifier) {
    case kNegate: return 0u - value;
    case kAbsolute: return magnitude;
    // Only code 12 gets here, because foldModifier returns early for other codes.
    default: return 0u - magnitude;
    }
}

uint32_t floatLane(uint32_t value, uint32_t modifier) {
    switch (modifier) {
    case kNegate: return value ^ kSignBit;
    case kAbsolute: return value & ~kSignBit;
    default: return value | kSignBit;
    }
}

template <typename Lane>
void foldModifier(VSSOURCE_tag* pSrc, Lane lane) {
    const uint32_t modifier = pSrc->srcModifier;
    if (modifier != kNegate && modifier != kAbsolute && modifier != kNegatedAbsolute) {
        return;
    }
    for (uint32_t& value : pSrc->srcValue) {
        value = lane(value, modifier);
    }
    // Without the reset, a second call would apply the modifier again.
    pSrc->srcModifier = 0;
}

}  // namespace

void scmHandleIntegerHIRSrcModifier(VSSOURCE_tag* pSrc) { foldModifier(pSrc, integerLane); }

void scmHandleFloatHIRSrcModifier(VSSOURCE_tag* pSrc) { foldModifier(pSrc, floatLane); }

