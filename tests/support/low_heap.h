// Tests that need the heap to run out: the test's body runs again in a child process
// started with a small heap limit (1 GiB). Under the address sanitizer that is its
// allocation limit, which it reads at start, with null returned for larger requests;
// otherwise an address-space limit.
//
//   TEST(Suite, Name) {
//       if (kqgtest::inLowHeapChild()) { ...; return; }
//       kqgtest::runInLowHeapChild("Suite.Name");
//   }
#pragma once

namespace kqgtest {

// True in the child, whose limit is then in force.
bool inLowHeapChild();
// Runs the named test in the child and expects it to pass and to exit cleanly.
void runInLowHeapChild(const char *testName);

}  // namespace kqgtest
