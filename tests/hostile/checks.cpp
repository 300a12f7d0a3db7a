/*
 * Turns the outcome of a miner run into gtest assertion results that explain their own failure. A
 * run is judged first by how it ended and then by what it wrote to standard error, while files are
 * compared byte for byte, with the bytes around a difference escaped for printing. The run time in
 * a summary can be masked beforehand so that two runs compare equal.
 */
#include "tests/hostile/checks.h"

#include <algorithm>

namespace {

std::string visible(const std::string& bytes, size_t from, size_t length) {
  std::string out;
  for (size_t i = from; i < bytes.size() && i < from + length; ++i) {
    const unsigned char ch = static_cast<unsigned char>(bytes[i]);
    if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (ch < 32 || ch >= 127) {
      const char* digits = "0123456789abcdef";
      // Two hex digits, high half first: byte 0x1f prints as \x1f.
      out += "\\x";
      out += digits[ch >> 4];
      out += digits[ch & 15];
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out;
}

// The miner's diagnostics, whole lines beginning "Warning: ", are what it may write there.
bool only_warnings(const std::string& err) {
  size_t at = 0;
  while (at < err.size()) {
    const size_t end = err.find('\n', at);
    // A last line without its newline is rejected even when it begins with the prefix; empty
    // output passes.
    if (end == std::string::npos || err.compare(at, 9, "Warning: ") != 0)
      return false;
    at = end + 1;
  }
  return true;
}

::testing::AssertionResult ended(const RunResult& run, bool allow_stderr) {
  if (!run.started)
    return ::testing::AssertionFailure() << "the program could not be started";
  // The order matters: a timeout is reported before any signal, and a sanitizer report before the
  // signal that may follow it. Both checks apply even when allow_stderr is set.
  if (run.timed_out) {
    return ::testing::AssertionFailure()
           << "still running after " << kRunSeconds << " s and killed";
  }
  const std::string report = sanitizer_report(run.err);
  if (!report.empty())
    return ::testing::AssertionFailure() << "sanitizer report:\n" << report;
  if (run.signal != 0) {
    return ::testing::AssertionFailure()
           << "ended by signal " << run.signal << "; standard error: " << visible(run.err, 0, 2000);
  }
  if (!allow_stderr && !only_warnings(run.err)) {
    return ::testing::AssertionFailure()
           << "wrote to standard error: " << visible(run.err, 0, 2000);
  }
  return ::testing::AssertionSuccess();
}

}  // namespace

::testing::AssertionResult ended_cleanly(const RunResult& run) { return ended(run, false); }

::testing::AssertionResult ended_cleanly_allowing_stderr(const RunResult& run) {
  return ended(run, true);
}

::testing::AssertionResult same_bytes(const std::string& what, const std::string& actual,
                                      const std::string& expected) {
  if (actual == expected)
    return ::testing::AssertionSuccess();
  // When one string is a prefix of the other, this stops at the shorter length.
  size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  // Keeps up to 60 bytes of context: a difference at byte 100 shows bytes 40 to 199 of both
  // strings.
  const size_t from = at > 60 ? at - 60 : 0;
  return ::testing::AssertionFailure()
         << what << " differs at byte " << at << " (lengths " << actual.size() << " and "
         << expected.size() << " expected)\n  actual:   ..." << visible(actual, from, 160)
         << "\n  expected: ..." << visible(expected, from, 160);
}

::testing::AssertionResult unchanged(const Sandbox& box,
                                     const std::map<std::string, std::string>& before) {
  // Only names in the map are checked, so files the run added do not fail this.
  for (const auto& [name, bytes] : before) {
    if (!box.exists(name))
      return ::testing::AssertionFailure() << "input " << name << " is gone";
    ::testing::AssertionResult same = same_bytes("input " + name, box.read(name), bytes);
    if (!same)
      return same;
  }
  return ::testing::AssertionSuccess();
}

std::string mask_run_time(const std::string& summary) {
  const size_t tab = summary.find('\t');
  if (tab == std::string::npos)
    return summary;
  const size_t blank = summary.find(' ', tab);
  if (blank == std::string::npos)
    return summary;
  // Only the first line is masked: "a\t0.12 0\t" becomes "a\tT 0\t".
  return summary.substr(0, tab + 1) + "T" + summary.substr(blank);
}
