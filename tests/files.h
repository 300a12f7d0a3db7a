#pragma once
// Whole-file reads and writes for every test executable. Binary mode throughout, so CR and NUL
// bytes pass unchanged and files compare byte for byte.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

// The file's bytes. A file that cannot be opened reads as empty; exists, when given, tells which.
inline std::string read_whole_file(const std::string& path, bool* exists = nullptr) {
  std::string bytes;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (exists != nullptr)
    *exists = file != nullptr;
  if (file == nullptr)
    return bytes;
  char chunk[1 << 16];
  size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) bytes.append(chunk, got);
  std::fclose(file);
  return bytes;
}

// Writes the bytes as they are; fails the test when the file cannot be created or written whole.
inline void write_whole_file(const std::string& path, const std::string& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr) << "cannot create " << path;
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size()) << path;
  ASSERT_EQ(std::fclose(file), 0) << path;
}
