#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace kqgtest {

// Tests run once per random seed name each run by its seed ("Seed7"), so that a failing
// seed keeps its name when others are added.
inline std::string seedName(const ::testing::TestParamInfo<uint32_t>& info) {
    return "Seed" + std::to_string(info.param);
}

}  // namespace kqgtest
