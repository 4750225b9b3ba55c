// The driver's failure statuses as the tests expect them, written out here rather than
// taken from the product's headers.
#pragma once

namespace kqgtest {

constexpr int kOutOfMemory = static_cast<int>(0x80000002u);
constexpr int kInvalidArgument = static_cast<int>(0x80000003u);

}  // namespace kqgtest
