#include "pruner/temp_files.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// The rewrite's named file that the out-of-memory exit removes; pending_name is empty when
// there is none. Plain arrays, so that registering and removing never allocate.
int pending_dir_fd = -1;
char pending_name[16] = {};

// Names need not be unpredictable, only unlikely to meet: an existing name is simply skipped.
uint64_t name_state = 0;

void next_name(char* name) {
  if (name_state == 0) {
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    name_state = (static_cast<uint64_t>(now.tv_nsec) << 20) ^ static_cast<uint64_t>(now.tv_sec) ^
                 (static_cast<uint64_t>(::getpid()) << 40) ^ 0x9e3779b97f4a7c15ull;
  }
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::memcpy(name, ".pr", 3);
  for (int i = 0; i < 6; ++i) {
    name_state ^= name_state << 13;
    name_state ^= name_state >> 7;
    name_state ^= name_state << 17;
    name[3 + i] = kLetters[name_state % 62];
  }
  name[9] = '\0';
}

void set_pending(int dir_fd, const char* name) {
  pending_dir_fd = dir_fd;
  std::memcpy(pending_name, name, sizeof pending_name);
}

void clear_pending() { pending_name[0] = '\0'; }

constexpr int kNameAttempts = 100;

}  // namespace

bool create_temp_file(int dir_fd, bool keep_name, TempFile& file) {
  file.name[0] = '\0';
  file.fd = ::openat(dir_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (file.fd >= 0)
    return true;
  // Not every file system or kernel has unnamed files; a short name is the next best thing.
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    next_name(file.name);
    if (keep_name)
      set_pending(dir_fd, file.name);
    file.fd = ::openat(dir_fd, file.name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (file.fd >= 0) {
      if (!keep_name) {
        ::unlinkat(dir_fd, file.name, 0);
        file.name[0] = '\0';
      }
      return true;
    }
    if (keep_name)
      clear_pending();
    if (errno != EEXIST)
      break;
  }
  file.name[0] = '\0';
  return false;
}

bool name_temp_file(int dir_fd, TempFile& file) {
  if (file.name[0] != '\0')
    return true;
  char link[40];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", file.fd);
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    next_name(file.name);
    // Registered before the link exists, so that no moment holds an unregistered name.
    set_pending(dir_fd, file.name);
    if (::linkat(AT_FDCWD, link, dir_fd, file.name, AT_SYMLINK_FOLLOW) == 0)
      return true;
    if (errno != EEXIST && ::linkat(file.fd, "", dir_fd, file.name, AT_EMPTY_PATH) == 0)
      return true;
    clear_pending();
    if (errno != EEXIST)
      break;
  }
  file.name[0] = '\0';
  return false;
}

bool rename_temp_file(int dir_fd, TempFile& file, const char* target) {
  if (::renameat(dir_fd, file.name, dir_fd, target) != 0)
    return false;
  file.name[0] = '\0';
  clear_pending();
  return true;
}

void discard_temp_file(int dir_fd, TempFile& file) {
  if (file.name[0] != '\0')
    ::unlinkat(dir_fd, file.name, 0);
  file.name[0] = '\0';
  clear_pending();
  if (file.fd >= 0)
    ::close(file.fd);
  file.fd = -1;
}

void discard_pending_rewrite() {
  if (pending_name[0] != '\0')
    ::unlinkat(pending_dir_fd, pending_name, 0);
}
