// Host-memory failures on demand: the test executable is linked with calloc wrapped, so
// every zero-filled allocation of the driver (osAllocMem) passes through here.
#pragma once

namespace coretest {

// The allocation after `successes` more successful ones fails (returns null), once.
void failHostAllocationAfter(unsigned successes);
// No failure pending.
void stopHostAllocationFailures();
// Failures returned since the test executable started.
unsigned hostAllocationFailures();

}  // namespace coretest
