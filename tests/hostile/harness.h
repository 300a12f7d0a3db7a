#pragma once
// Runs the built programs on hostile inputs. Each run happens in a fresh folder of its own, as a
// child process with a wall-clock guard (killed after kRunSeconds, so a hang fails the test
// instead of stalling the suite), an address-space limit of kAddressSpaceBytes (so a program that
// allocates from a count it has not seen backed by data runs out of memory instead of swapping;
// skipped under AddressSanitizer, whose shadow memory needs terabytes of address space) and a
// file-size limit (so a runaway writer is stopped by a signal). Standard output and standard
// error are kept outside the folder, which therefore holds only what the program left.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

constexpr int kRunSeconds = 20;
constexpr uint64_t kAddressSpaceBytes = uint64_t{2} << 30;
constexpr uint64_t kFileSizeBytes = uint64_t{1} << 30;

// What one run of a program did.
struct RunResult {
  bool started = false;    // the program could be executed at all
  bool timed_out = false;  // killed by the wall-clock guard
  int signal = 0;          // the signal that ended it, 0 when it exited
  int exit_code = -1;      // its exit code when it exited
  std::string out;         // standard output, byte for byte
  std::string err;         // standard error
};

// A fresh folder under the temporary directory, removed with everything in it at the end.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // The folder the programs run in.
  const std::string& work() const { return work_; }
  std::string path(const std::string& name) const { return work_ + "/" + name; }

  void write(const std::string& name, const std::string& bytes) const;
  void make_folder(const std::string& name) const;
  std::string read(const std::string& name) const;
  bool exists(const std::string& name) const;
  bool is_folder(const std::string& name) const;
  // Names of everything directly in the folder, sorted.
  std::vector<std::string> entries() const;
  // Every regular file directly in the folder with its content.
  std::map<std::string, std::string> snapshot() const;

  // Runs argv (argv[0] is the program's path) in the folder under the guards above.
  RunResult run(const std::vector<std::string>& argv) const;

 private:
  std::string root_;
  std::string work_;
};

// True when this build runs under AddressSanitizer, where the address-space limit is skipped.
bool under_address_sanitizer();

// The paths of the built programs.
std::string miner_path();
std::string pruner_path();

// "x" repeated n times, and a deterministic byte soup of n bytes for a seed.
std::string repeat(const std::string& text, size_t n);
std::string garbage(uint32_t seed, size_t n);

// Text that a sanitizer writes when it finds an error, empty when there is none.
std::string sanitizer_report(const std::string& err);
