/*
 * Gives fuzz targets a check that aborts, a scratch folder with file helpers, and a capture of
 * standard output. scratch_dir() makes the folder on first use, and the other helpers that need a
 * folder go through it, so they share one per process. It is emptied and removed at normal exit;
 * abort() skips exit handlers, so a failed check leaves its files behind.
 */
#include "fuzz/fuzz_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

void fuzz_check(bool condition, const char* what) {
  if (condition)
    return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

namespace {

std::string* scratch = nullptr;

void remove_scratch_dir() {
  if (scratch == nullptr)
    return;
  clear_scratch_dir();
  rmdir(scratch->c_str());
}

}  // namespace

const std::string& scratch_dir() {
  if (scratch != nullptr)
    return *scratch;
  const char* base = std::getenv("FUZZ_SCRATCH");
  struct stat info;
  if (base == nullptr)
    base = stat("/dev/shm", &info) == 0 ? "/dev/shm" : "/tmp";
  std::string pattern = std::string(base) + "/fuzz-XXXXXX";
  // mkdtemp fills in the six X's in place, so pattern holds the real path afterwards.
  fuzz_check(mkdtemp(pattern.data()) != nullptr, "cannot make the scratch folder");
  // Never deleted, so the exit handler can still read the path.
  scratch = new std::string(pattern);
  std::atexit(remove_scratch_dir);
  return *scratch;
}

std::string write_scratch_file(const std::string& name, std::string_view content) {
  const std::string path = scratch_dir() + "/" + name;
  std::FILE* file = std::fopen(path.c_str(), "wb");
  fuzz_check(file != nullptr, "cannot write a scratch file");
  if (!content.empty())
    std::fwrite(content.data(), 1, content.size(), file);
  fuzz_check(std::fclose(file) == 0, "cannot close a scratch file");
  return path;
}

// A missing file and an empty one both return ""; exists tells them apart.
std::string read_whole_file(const std::string& path, bool& exists) {
  std::string content;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  exists = file != nullptr;
  if (file == nullptr)
    return content;
  char buffer[4096];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) content.append(buffer, got);
  std::fclose(file);
  return content;
}

void clear_scratch_dir() {
  const std::string& dir = scratch_dir();
  DIR* listing = opendir(dir.c_str());
  if (listing == nullptr)
    return;
  while (dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..")
      continue;
    unlink((dir + "/" + name).c_str());
  }
  closedir(listing);
}

// Holding the old folder as a descriptor lets the destructor return without knowing its path.
InScratchDir::InScratchDir() : previous_(open(".", O_RDONLY | O_DIRECTORY)) {
  fuzz_check(previous_ >= 0 && chdir(scratch_dir().c_str()) == 0,
             "cannot enter the scratch folder");
}

InScratchDir::~InScratchDir() {
  fuzz_check(fchdir(previous_) == 0, "cannot leave the scratch folder");
  close(previous_);
}

CapturedStdout::CapturedStdout() {
  // Text buffered earlier must go out now, or it would land in the capture file.
  std::fflush(stdout);
  saved_ = dup(1);
  const std::string path = scratch_dir() + "/stdout.txt";
  // Every capture truncates the same stdout.txt, so one must finish before the next begins.
  const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  fuzz_check(saved_ >= 0 && file >= 0 && dup2(file, 1) == 1, "cannot capture standard output");
  close(file);
}

CapturedStdout::~CapturedStdout() {
  if (saved_ >= 0)
    finish();
}

std::string CapturedStdout::finish() {
  // Flushed while descriptor 1 is still the file; later, the buffered tail would reach the real
  // output.
  std::fflush(stdout);
  fuzz_check(dup2(saved_, 1) == 1, "cannot restore standard output");
  close(saved_);
  // Tells the destructor that output is already restored.
  saved_ = -1;
  bool exists = false;
  return read_whole_file(scratch_dir() + "/stdout.txt", exists);
}
