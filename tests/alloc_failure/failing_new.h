#pragma once
// A replacement of the global operator new for the allocation-failure tests: once armed it counts
// every allocation of the process and makes the n-th one fail the way a real failure does, by
// calling the installed new-handler (the pruner's handler prints "Error: out of memory\n" and
// ends the process). With no handler installed the allocation throws std::bad_alloc, as the
// miner's library expects.

#include <cstdint>

// Starts counting from 0; the allocation numbered fail_at fails (0: none fails).
void arm_allocation_failure(int64_t fail_at);

// Allocations counted since arm_allocation_failure.
int64_t allocations_counted();
