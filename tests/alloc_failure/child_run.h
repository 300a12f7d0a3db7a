#pragma once
// Runs one program entry in a forked child, so that a run that ends the process (as every
// out-of-memory ending does) cannot take the test with it, and checks the ending of such a run.
// Shared by the miner's and the pruner's allocation-failure tests, which live in two
// executables because the two programs' libraries are never linked together.

#include <cstdint>
#include <string>
#include <vector>

#include "tests/files.h"

// A fresh folder for one test, removed with its content.
class Folder {
 public:
  Folder();
  ~Folder();
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }
  // The names of the files it holds, sorted.
  std::vector<std::string> names() const;

 private:
  std::string path_;
};

// A program entry as the child calls it: the argument vector, program name included. Its result
// reaches the parent as RunResult::entry_result.
using Entry = int (*)(int argc, char** argv);

// A child whose entry returned exits with this code, which no out-of-memory ending uses.
constexpr int kEntryReturned = 42;

struct RunResult {
  bool exited = false;       // ended through exit, not by a signal
  int code = -1;             // the exit code when it exited
  int signal = 0;            // the signal that ended it otherwise
  std::string out;           // its standard output
  int64_t allocations = -1;  // counted allocations, when the entry returned
  int entry_result = -1;     // the entry's result, when it returned
};

// Runs entry(args) in a forked child whose working folder is dir and whose standard output is
// kept, with the allocation numbered fail_at failing (0: none fails).
RunResult run_child(Entry entry, const Folder& dir, const std::vector<std::string>& args,
                    int64_t fail_at);

// Whether text is a whole-line start of whole (empty included).
bool is_line_prefix(const std::string& text, const std::string& whole);
bool is_byte_prefix(const std::string& text, const std::string& whole);

// Expects the out-of-memory ending: exit code 1, no signal, "Error: out of memory\n" as the last
// line of standard output, and before it the start of a normal run's output, line by line.
void expect_out_of_memory_ending(const RunResult& run, const std::string& normal_out);
