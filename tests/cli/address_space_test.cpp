// The built miner under a limit on address space (RLIMIT_AS): a limit that fits the run's
// resident peak with a margin lets it through with the output it gives without one. The peak is
// measured on the same table in the same test, by a first run without the limit.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "tests/files.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SHADOW_MEMORY_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SHADOW_MEMORY_SANITIZER 1
#endif

namespace {

constexpr int64_t kRows = 200000;
constexpr int kColumns = 12;

struct MinerRun {
  int exit_code = -1;  // 128 + signal when a signal ended it
  int64_t peak_kib = 0;
  std::string printed;
  std::string biclusters;
};

// splitmix64, so that the table is the same on every platform.
uint64_t next_random(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Continuous values in [0, 10) with three decimals, one cell in a hundred missing, and one row in
// a hundred holding the same values in its first five columns: a large initial tree, as real
// tables of many rows build, and biclusters to write.
std::string table_data() {
  std::string data;
  data.reserve(static_cast<size_t>(kRows) * kColumns * 6);
  uint64_t state = 20240611;
  char cell[16];
  for (int64_t r = 0; r < kRows; ++r) {
    const bool planted = next_random(state) % 100 == 0;
    for (int c = 0; c < kColumns; ++c) {
      if (c > 0)
        data += ',';
      const uint64_t draw = next_random(state);
      if (planted && c < 5) {
        std::snprintf(cell, sizeof cell, "%d.500", c + 2);
      } else if (draw % 100 == 0) {
        std::snprintf(cell, sizeof cell, "?");
      } else {
        const auto value = static_cast<unsigned>((draw >> 8) % 10000);
        std::snprintf(cell, sizeof cell, "%u.%03u", value / 1000, value % 1000);
      }
      data += cell;
    }
    data += '\n';
  }
  return data;
}

class AddressSpaceLimit : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = testing::TempDir() + "miner_address_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    char line[64];
    std::snprintf(line, sizeof line, "%lld %d\n", static_cast<long long>(kRows), kColumns);
    std::string names = line;
    for (int c = 0; c < kColumns; ++c) {
      std::snprintf(line, sizeof line, "c%d: continuous\n", c);
      names += line;
    }
    write_whole_file(root_ + "/t.names", names);
    write_whole_file(root_ + "/t.data", table_data());
  }
  void TearDown() override {
    std::error_code error;
    std::filesystem::remove_all(root_, error);
  }

  // Runs the miner in a fresh folder beside the table, under a limit of limit_bytes of address
  // space (0: none); output names the bicluster file, empty for none.
  MinerRun run(const std::vector<std::string>& options, const std::string& output,
               uint64_t limit_bytes) const {
    const std::string folder = root_ + "/run" + std::to_string(runs_++);
    std::error_code error;
    std::filesystem::create_directory(folder, error);
    EXPECT_FALSE(error) << error.message();
    std::vector<std::string> arguments = {MINER_PATH};
    arguments.insert(arguments.end(), options.begin(), options.end());
    for (const char* a : {"../t", "2000", "2", "1", "0", "0"}) arguments.emplace_back(a);
    if (!output.empty())
      arguments.push_back(output);
    std::vector<char*> argv;
    for (std::string& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string printed_path = root_ + "/printed";
    MinerRun result;
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
      const int out = open(printed_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int in = open("/dev/null", O_RDONLY);
      if (out < 0 || in < 0 || chdir(folder.c_str()) != 0)
        _exit(126);
      dup2(out, 1);
      dup2(in, 0);
      if (limit_bytes > 0) {
        const rlimit limit{limit_bytes, limit_bytes};
        if (setrlimit(RLIMIT_AS, &limit) != 0)
          _exit(125);
      }
      execv(MINER_PATH, argv.data());
      _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (child < 0 || wait4(child, &status, 0, &usage) != child)
      return result;
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.peak_kib = usage.ru_maxrss;
    result.printed = read_whole_file(printed_path);
    if (!output.empty())
      result.biclusters = read_whole_file(folder + "/" + output);
    return result;
  }

  std::string root_;
  mutable int runs_ = 0;
};

TEST_F(AddressSpaceLimit, ALimitOfOneAndAHalfTimesTheResidentPeakLetsTheRunThrough) {
#ifdef SHADOW_MEMORY_SANITIZER
  GTEST_SKIP() << "the sanitizer's shadow memory takes terabytes of address space";
#endif
  struct Case {
    const char* name;
    std::vector<std::string> options;
    const char* output;
  };
  const Case cases[] = {
      {"count only", {}, ""},
      {"bicluster file", {}, "biclusters.txt"},
      {"two workers", {"-t", "2"}, "biclusters.txt"},
      {"two workers counting only", {"-t", "2"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MinerRun free = run(c.options, c.output, 0);
    ASSERT_EQ(free.printed.rfind("#rows: 200000", 0), 0u) << free.printed;
    ASSERT_NE(free.printed.find("nClusters: "), std::string::npos) << free.printed;
    if (*c.output != '\0') {
      ASSERT_FALSE(free.biclusters.empty());
    }
    // A tree that fills one piece of the node store would not show how the store grows.
    ASSERT_GT(free.peak_kib, 48 * 1024);
    const uint64_t limit =
        static_cast<uint64_t>(free.peak_kib) * 1024 * 3 / 2 + (uint64_t{64} << 20);
    const MinerRun limited = run(c.options, c.output, limit);
    EXPECT_EQ(limited.exit_code, free.exit_code) << "limit " << (limit >> 20) << " MiB";
    EXPECT_EQ(limited.printed, free.printed) << "limit " << (limit >> 20) << " MiB";
    EXPECT_TRUE(limited.biclusters == free.biclusters);
    // Far below the peak the run still ends as one that ran out of memory, not by a signal.
    const MinerRun short_of_it = run(c.options, c.output, limit / 3);
    EXPECT_EQ(short_of_it.exit_code, 1) << short_of_it.printed;
    const std::string message = "Error: out of memory\n";
    EXPECT_TRUE(short_of_it.printed.ends_with(message)) << short_of_it.printed;
  }
}

}  // namespace
