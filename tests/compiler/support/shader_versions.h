// Version words of the shader kinds the compiler tests use: type << 16 | major << 8 | minor.
#pragma once

#include <cstdint>

namespace kqgtest {

constexpr uint32_t VS11 = 0xFFFE0101;
constexpr uint32_t VS20 = 0xFFFE0200;
constexpr uint32_t VS30 = 0xFFFE0300;
constexpr uint32_t PS13 = 0xFFFF0103;
constexpr uint32_t PS14 = 0xFFFF0104;
constexpr uint32_t PS20 = 0xFFFF0200;
constexpr uint32_t PS30 = 0xFFFF0300;
constexpr uint32_t PS40 = 0xFFFF0400;
constexpr uint32_t GS40 = 0xFFFD0400;
constexpr uint32_t HS50 = 0xFFFC0500;
constexpr uint32_t DS50 = 0xFFFB0500;
constexpr uint32_t CS50 = 0xFFFA0500;

}  // namespace kqgtest
