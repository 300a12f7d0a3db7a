// Runs one program and records its wall time, its peak resident set and how it ended, for the
// benchmark scripts. Timing from a shell adds the shell's own fork and the start of a timing
// program to every figure, a millisecond that matters beside runs of a tenth of a second; here the
// clock is read right before the child is started and right after it is reaped, and nothing else
// happens in between.
//
//   time_run <result_file> <program> [arguments ...]
//
// The child inherits standard input, output and error, the environment and the working folder.
// The result file gets one line: the wall seconds, the child's peak resident set in KiB (as the
// kernel reports it to wait4) and "exit:<code>" or "signal:<number>". time_run exits with 0 when
// the line is written, whatever the child's exit code (the miner's exit code is its bicluster
// count), and with 2 when the program cannot be started or the line cannot be written.

#include <spawn.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

extern char** environ;

namespace {

double seconds_between(const timespec& start, const timespec& end) {
  return static_cast<double>(end.tv_sec - start.tv_sec) +
         static_cast<double>(end.tv_nsec - start.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: time_run result_file program [arguments ...]\n");
    return 2;
  }
  const char* result_path = argv[1];
  // The result file is opened before the clock starts, so a folder that cannot take it fails
  // before the run instead of after minutes of work.
  std::FILE* result = std::fopen(result_path, "w");
  if (result == nullptr) {
    std::fprintf(stderr, "time_run: cannot open %s for write: %s\n", result_path,
                 std::strerror(errno));
    return 2;
  }

  timespec start{};
  timespec end{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t child = 0;
  const int spawned = posix_spawnp(&child, argv[2], nullptr, nullptr, argv + 2, environ);
  if (spawned != 0) {
    std::fprintf(stderr, "time_run: cannot start %s: %s\n", argv[2], std::strerror(spawned));
    std::fclose(result);
    std::remove(result_path);
    return 2;
  }
  int status = 0;
  rusage usage{};
  pid_t reaped = 0;
  do {
    reaped = wait4(child, &status, 0, &usage);
  } while (reaped < 0 && errno == EINTR);
  clock_gettime(CLOCK_MONOTONIC, &end);
  if (reaped != child) {
    std::fprintf(stderr, "time_run: cannot wait for %s: %s\n", argv[2], std::strerror(errno));
    std::fclose(result);
    std::remove(result_path);
    return 2;
  }

  const char* how = WIFEXITED(status) ? "exit" : "signal";
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status);
  const int printed = std::fprintf(result, "%.6f %ld %s:%d\n", seconds_between(start, end),
                                   static_cast<long>(usage.ru_maxrss), how, code);
  const int closed = std::fclose(result);
  if (printed < 0 || closed != 0) {
    std::fprintf(stderr, "time_run: cannot write %s\n", result_path);
    std::remove(result_path);
    return 2;
  }
  return 0;
}
