/*
 * Prepares scratch folders and starts the tested programs in them as child processes, under a time
 * limit and resource limits. Constructing a Sandbox creates a private root with a work folder
 * inside; tests fill that folder, call run(), then inspect what is left. run() forks, redirects
 * the standard streams to files in the root, polls until the child ends or the deadline passes,
 * and turns the wait status into a RunResult. The free functions supply program paths, synthetic
 * input and a search for sanitizer messages.
 */
#include "tests/hostile/harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include "tests/files.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports the sanitizer through __has_feature and GCC through __SANITIZE_ADDRESS__. If both
// hold, the identical redefinition is legal.
#define HOSTILE_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define HOSTILE_UNDER_ASAN 1
#endif

namespace {

// Lowers the hard limit along with the soft one, so an unprivileged program cannot raise it again
// after exec.
void set_limit(int resource, uint64_t bytes) {
  rlimit limit;
  limit.rlim_cur = static_cast<rlim_t>(bytes);
  limit.rlim_max = static_cast<rlim_t>(bytes);
  setrlimit(resource, &limit);
}

}  // namespace

bool under_address_sanitizer() {
#ifdef HOSTILE_UNDER_ASAN
  return true;
#else
  return false;
#endif
}

std::string miner_path() { return MINER_PATH; }

std::string pruner_path() {
#ifdef PRUNER_PATH
  return PRUNER_PATH;
#else
  return "";
#endif
}

Sandbox::Sandbox() {
  std::error_code error;
  std::string base = std::filesystem::temp_directory_path(error).string();
  if (error || base.empty())
    base = "/tmp";
  std::string pattern = base + "/hostile-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable, NUL-terminated copy of the
  // pattern.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  root_ = name.data();
  work_ = root_ + "/work";
  mkdir(work_.c_str(), 0755);
}

Sandbox::~Sandbox() {
  // Collecting the error in a code keeps a failed removal from throwing out of the destructor.
  std::error_code error;
  std::filesystem::remove_all(root_, error);
}

void Sandbox::write(const std::string& name, const std::string& bytes) const {
  std::FILE* file = std::fopen(path(name).c_str(), "wb");
  if (file == nullptr) {
    std::perror(path(name).c_str());
    std::abort();
  }
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
}

void Sandbox::make_folder(const std::string& name) const { mkdir(path(name).c_str(), 0755); }

std::string Sandbox::read(const std::string& name) const { return read_whole_file(path(name)); }

// lstat does not follow links, so a dangling symbolic link still counts as existing.
bool Sandbox::exists(const std::string& name) const {
  struct stat info;
  return lstat(path(name).c_str(), &info) == 0;
}

bool Sandbox::is_folder(const std::string& name) const {
  struct stat info;
  return lstat(path(name).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Directory order is unspecified, so the names are sorted to let tests compare them with a fixed
// list. A listing error ends the loop with the names gathered so far.
std::vector<std::string> Sandbox::entries() const {
  std::vector<std::string> names;
  std::error_code error;
  std::filesystem::directory_iterator it(work_, error);
  for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::map<std::string, std::string> Sandbox::snapshot() const {
  std::map<std::string, std::string> files;
  for (const std::string& name : entries()) {
    if (!is_folder(name))
      files[name] = read(name);
  }
  return files;
}

// The argument array and paths are built before the fork because allocating memory in the child
// would not be async-signal-safe. The pointers borrow from argv, which outlives the call. If fork
// fails, the result keeps its defaults: not started, exit code -1.
RunResult Sandbox::run(const std::vector<std::string>& argv) const {
  RunResult result;
  const std::string out_path = root_ + "/stdout";
  const std::string err_path = root_ + "/stderr";
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const bool limit_address_space = !under_address_sanitizer();

  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0)
    return result;
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec. A group of its own lets the guard
    // kill whatever the program started too.
    setpgid(0, 0);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || in < 0 || chdir(work_.c_str()) != 0)
      _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (limit_address_space)
      set_limit(RLIMIT_AS, kAddressSpaceBytes);
    // This also bounds the captured output, since both streams go to regular files.
    set_limit(RLIMIT_FSIZE, kFileSizeBytes);
    // Without core dumps, a crash cannot add a file to the work folder that entries() would list.
    set_limit(RLIMIT_CORE, 0);
    execv(args[0], args.data());
    _exit(127);
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kRunSeconds);
  // The pause doubles from 50 microseconds up to a cap of 2000 (50, 100, 200, ... 1600, 2000), so
  // short runs are noticed quickly and long ones cost little polling.
  auto pause = std::chrono::microseconds(50);
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid)
      break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      result.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(2000));
  }
  // Whatever the program left running in its group goes too.
  kill(-pid, SIGKILL);

  result.out = read_whole_file(out_path);
  result.err = read_whole_file(err_path);
  if (WIFSIGNALED(status))
    result.signal = WTERMSIG(status);
  if (WIFEXITED(status))
    result.exit_code = WEXITSTATUS(status);
  // The child exits with 127 when execv returns, so a run ending with that code counts as not
  // started.
  result.started = !(WIFEXITED(status) && WEXITSTATUS(status) == 127);
  return result;
}

std::string repeat(const std::string& text, size_t n) {
  std::string out;
  out.reserve(text.size() * n);
  for (size_t i = 0; i < n; ++i) out += text;
  return out;
}

std::string garbage(uint32_t seed, size_t n) {
  // Unsigned arithmetic wraps, and the odd multiplier gives different seeds different starting
  // states; seed 0 starts at 1. Each round then shifts and xors the state and emits its top byte.
  uint32_t x = seed * 2654435761u + 1u;
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x >> 24);
  }
  return out;
}

std::string sanitizer_report(const std::string& err) {
  for (const char* mark : {"Sanitizer", "runtime error:", "AddressSanitizer", "LeakSanitizer"}) {
    const size_t at = err.find(mark);
    // The excerpt starts up to 200 bytes before the mark and holds at most 2000: a mark at 500
    // starts it at 300, one at 150 at 0.
    if (at != std::string::npos)
      return err.substr(at > 200 ? at - 200 : 0, 2000);
  }
  return "";
}
