#pragma once
// Assertions shared by the hostile-input tests: how a run must end, byte-for-byte comparison
// that reports the first difference instead of printing megabytes, and the input files that no
// run may change.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tests/hostile/harness.h"

// The run ended by itself (not killed by the guard, no signal, no sanitizer report) and wrote
// nothing to standard error but the miner's warnings: both programs print every message on
// standard output.
::testing::AssertionResult ended_cleanly(const RunResult& run);
// The same, but standard error may hold a line from a mining program that could not be started;
// a sanitizer report still fails.
::testing::AssertionResult ended_cleanly_allowing_stderr(const RunResult& run);

// actual equals expected byte for byte; otherwise names the first differing offset with some
// context around it.
::testing::AssertionResult same_bytes(const std::string& what, const std::string& actual,
                                      const std::string& expected);

// Every file of the snapshot is still there with exactly its old bytes.
::testing::AssertionResult unchanged(const Sandbox& box,
                                     const std::map<std::string, std::string>& before);

// The summary line with its run time (the first number after the first tab) replaced by "T".
std::string mask_run_time(const std::string& summary);
