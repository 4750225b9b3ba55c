// Tests of what happens when memory runs out, or of sizes that must never be asked of
// the heap. The heap can only be limited in a process started with the limit: under the
// address sanitizer that is its allocation limit (1 GiB here), which it reads at start.
//
//   TEST(Allocator, ExhaustedHeapFails) {
//       if (!kqgtest::inSmallHeapProcess())
//           return;  // the test has run in a child process, and passed or failed there
//       ... runs with a heap of 1 GiB ...
//   }
#pragma once

namespace kqgtest {

// In the test process: reruns the current test in a child process with a small heap,
// expects it to pass and returns false. In that child: returns true.
bool inSmallHeapProcess();

}  // namespace kqgtest
