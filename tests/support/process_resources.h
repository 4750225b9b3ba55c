// What a process holds that a driver could leave behind over display open and close
// cycles: its named memory mappings (files and System V segments; anonymous mappings are
// the allocators' and come and go with their own policies), its open descriptors, and
// the kernel allocations the emulated kernel keeps.
//
//   const kqgtest::ProcessResources before = kqgtest::ProcessResources::Now();
//   ... 200 cycles ...
//   EXPECT_EQ(kqgtest::ProcessResources::Now(), before);
#pragma once

#include <cstddef>
#include <ostream>

namespace kqgtest {

struct ProcessResources {
    size_t namedMappings = 0;
    size_t descriptors = 0;
    size_t kernelAllocations = 0;

    static ProcessResources Now();
    bool operator==(const ProcessResources &) const = default;
};

std::ostream &operator<<(std::ostream &out, const ProcessResources &r);

}  // namespace kqgtest
