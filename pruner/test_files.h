#pragma once
// Test-only helpers: a fresh temporary directory per test and whole-file reads and writes, so
// each test states its files as plain strings and compares them byte for byte.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "tests/files.h"

// PRUNER_UNDER_ASAN is defined in the sanitizer build, where address-space limits and real
// allocation failures cannot be staged.
#if defined(__SANITIZE_ADDRESS__)
#define PRUNER_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PRUNER_UNDER_ASAN 1
#endif
#endif

inline std::string read_file(const std::string& path) { return read_whole_file(path); }

inline void write_file(const std::string& path, const std::string& content) {
  write_whole_file(path, content);
}

inline bool file_exists(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

// A directory that exists for the life of the object and is removed with all its content.
class TempDir {
 public:
  TempDir() {
    std::string pattern = testing::TempDir() + "pruner-test-XXXXXX";
    char* made = ::mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};
