/*
 * Forks a process for one program entry, collects what it printed and how it ended, and checks
 * such an ending against a normal run's output. The child sends its standard output to a file in
 * the test's folder and its two numbers through a shared mapping; the parent waits for it before
 * reading either. Numbers still at -1 mean that the entry did not return.
 */
#include "tests/alloc_failure/child_run.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "tests/alloc_failure/failing_new.h"

Folder::Folder() {
  std::string pattern = testing::TempDir() + "alloc-failure-XXXXXX";
  EXPECT_NE(mkdtemp(pattern.data()), nullptr);
  path_ = pattern;
}

Folder::~Folder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> Folder::names() const {
  std::vector<std::string> names;
  DIR* listing = opendir(path_.c_str());
  if (listing == nullptr)
    return names;
  while (dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..")
      names.push_back(name);
  }
  closedir(listing);
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// What a child tells its parent through memory they share.
struct ChildReport {
  int64_t allocations;
  int entry_result;
};

}  // namespace

RunResult run_child(Entry entry, const Folder& dir, const std::vector<std::string>& args,
                    int64_t fail_at) {
  RunResult result;
  void* shared =
      mmap(nullptr, sizeof(ChildReport), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  EXPECT_NE(shared, MAP_FAILED);
  if (shared == MAP_FAILED)
    return result;
  auto* report = static_cast<ChildReport*>(shared);
  *report = {-1, -1};
  const std::string out_path = dir.file("stdout.txt");
  // The entry takes char**, so the arguments are copied into writable strings; argv points into
  // words, which must not change size afterwards.
  std::vector<std::string> words = args;
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  // Text still buffered here would be copied by fork and written a second time, into the child's
  // file.
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || dup2(out, 1) < 0 || chdir(dir.path().c_str()) != 0)
      _exit(99);
    close(out);
    // Armed after the setup, so that numbering starts with the entry's own allocations; the
    // parent's counter is untouched, as fork copies it.
    arm_allocation_failure(fail_at);
    const int entry_result = entry(static_cast<int>(words.size()), argv.data());
    report->allocations = allocations_counted();
    report->entry_result = entry_result;
    // _exit skips stdio's flush and the test program's exit handlers, so buffered output has to be
    // written here.
    std::fflush(stdout);
    _exit(kEntryReturned);
  }
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  result.exited = WIFEXITED(status);
  result.code = result.exited ? WEXITSTATUS(status) : -1;
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  result.out = read_whole_file(out_path);
  // Removed so that it does not show up in Folder::names() after a run.
  std::remove(out_path.c_str());
  result.allocations = report->allocations;
  result.entry_result = report->entry_result;
  munmap(shared, sizeof(ChildReport));
  return result;
}

bool is_line_prefix(const std::string& text, const std::string& whole) {
  return is_byte_prefix(text, whole) && (text.empty() || text.back() == '\n');
}

bool is_byte_prefix(const std::string& text, const std::string& whole) {
  return text.size() <= whole.size() && whole.compare(0, text.size(), text) == 0;
}

void expect_out_of_memory_ending(const RunResult& run, const std::string& normal_out) {
  EXPECT_TRUE(run.exited) << "ended by signal " << run.signal;
  EXPECT_EQ(run.code, 1);
  const std::string ending = "Error: out of memory\n";
  // Shorter output stops here, since the unsigned subtraction below would wrap around.
  ASSERT_GE(run.out.size(), ending.size()) << run.out;
  EXPECT_EQ(run.out.substr(run.out.size() - ending.size()), ending) << run.out;
  const std::string before = run.out.substr(0, run.out.size() - ending.size());
  EXPECT_TRUE(is_line_prefix(before, normal_out)) << run.out;
}
