#pragma once
// What every fuzz target shares, miner and pruner alike (so it links neither program's code). The
// readers take file paths, so every input is written to a private scratch folder (in /dev/shm
// when it exists) before each run. Every check that fails aborts, so libFuzzer records the input
// as a finding.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Aborts with the message on standard error when the condition does not hold.
void fuzz_check(bool condition, const char* what);

// The folder that holds this process's scratch files, made on first use and removed at exit.
// FUZZ_SCRATCH names the folder to make it in when set.
const std::string& scratch_dir();

// Writes content to the scratch folder under name (replacing it) and returns the full path.
std::string write_scratch_file(const std::string& name, std::string_view content);

// The whole content of path, or an empty text when it cannot be read; exists tells which.
std::string read_whole_file(const std::string& path, bool& exists);

// Removes every file in the scratch folder.
void clear_scratch_dir();

// Runs the constructor's caller in the scratch folder, for code that writes into its working
// directory; the destructor goes back.
class InScratchDir {
 public:
  InScratchDir();
  ~InScratchDir();
  InScratchDir(const InScratchDir&) = delete;
  InScratchDir& operator=(const InScratchDir&) = delete;

 private:
  int previous_;
};

// Sends standard output to a scratch file from construction until finish(), which returns what
// was printed, so a target can compare a program's messages.
class CapturedStdout {
 public:
  CapturedStdout();
  ~CapturedStdout();
  CapturedStdout(const CapturedStdout&) = delete;
  CapturedStdout& operator=(const CapturedStdout&) = delete;
  std::string finish();

 private:
  int saved_;
};

// Takes bytes from the front of an input; past its end every byte reads as 0.
class ByteCursor {
 public:
  ByteCursor(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }
  std::string_view rest() const {
    const size_t from = at_ < size_ ? at_ : size_;
    return std::string_view(reinterpret_cast<const char*>(data_) + from, size_ - from);
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};
