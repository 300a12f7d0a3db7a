#include "pruner/driver.h"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "pruner/filter.h"
#include "pruner/temp_files.h"
#include "pruner/text_io.h"

extern char** environ;

namespace {

constexpr int kArgumentCount = 8;
// min_column_size -1 asks the miner for its transaction export instead of biclusters.
constexpr int kExportColumnSize = -1;

}  // namespace

const char* usage_name(const char* program) {
  const char* cut = std::strrchr(program, '\\');
  return cut != nullptr ? cut + 1 : program;
}

std::string join_command(char** arguments, int count) {
  std::string command;
  for (int i = 0; i < count; ++i) {
    if (i > 0)
      command += ' ';
    command += arguments[i];
  }
  return command;
}

std::vector<std::string> split_command_words(const std::string& command) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < command.size()) {
    while (i < command.size() && (command[i] == ' ' || command[i] == '\t')) ++i;
    size_t start = i;
    while (i < command.size() && command[i] != ' ' && command[i] != '\t') ++i;
    if (i > start)
      words.push_back(command.substr(start, i - start));
  }
  return words;
}

CommandEnd run_mining_command(const std::string& command) {
  CommandEnd end;
  std::vector<std::string> words = split_command_words(command);
  if (words.empty())
    return end;
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  // posix_spawnp searches PATH only for a name without a slash, as a shell would, but never
  // interprets the words themselves.
  int error = ::posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ);
  if (error != 0) {
    end.error = error;
    return end;
  }
  int status = 0;
  pid_t waited = 0;
  do {
    waited = ::waitpid(child, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited != child) {
    end.error = errno;
    return end;
  }
  end.started = true;
  if (WIFSIGNALED(status)) {
    end.signal = WTERMSIG(status);
  } else {
    end.exit_code = WEXITSTATUS(status);
  }
  return end;
}

size_t memory_budget_from(const char* megabytes) {
  if (megabytes == nullptr)
    return kDefaultMemoryBudgetBytes;
  size_t value = 0;
  for (const char* p = megabytes; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9')
      return 0;
    // Past a tebibyte of tebibytes the budget is unbounded in practice; stop growing there.
    if (value < (size_t{1} << 40))
      value = value * 10 + static_cast<size_t>(*p - '0');
  }
  if (value == 0)
    return 0;
  return std::min(value, size_t{1} << 40) << 20;
}

int count_class_lines(const char* path) {
  TextReader reader;
  if (!open_text_reader(reader, path))
    return 0;
  int lines = 0;
  for (;;) {
    int ch = read_char(reader);
    if (ch == kEndOfText)
      break;
    if (ch == '\n')
      continue;
    if (lines < INT_MAX)
      ++lines;
    while (ch != '\n' && ch != kEndOfText) ch = read_char(reader);
    if (ch == kEndOfText)
      break;
  }
  close_text_reader(reader);
  return lines;
}

void handle_out_of_memory() {
  std::printf("Error: out of memory\n");
  std::fflush(stdout);
  discard_pending_rewrite();
  std::exit(1);
}

int run_pruner(int argc, char** argv) {
  std::set_new_handler(handle_out_of_memory);
  if (argc != kArgumentCount + 1) {
    std::printf("Usage:\n");
    std::printf(
        "  %s program_name data_filename min_row_size  min_column_size  delta 1 max_overlap "
        "output_filename\n\n",
        usage_name(argc > 0 && argv[0] != nullptr ? argv[0] : "pruner"));
    return 1;
  }
  size_t budget = memory_budget_from(std::getenv("PRUNER_MEMORY_MB"));
  if (budget == 0) {
    std::printf("Error: PRUNER_MEMORY_MB must be a whole number of megabytes, at least 1\n");
    return 1;
  }
  const char* data_filename = argv[2];
  const char* min_column_size = argv[4];
  const char* output_filename = argv[8];

  std::string command = join_command(argv + 1, kArgumentCount);
  std::printf("%s\n", command.c_str());
  // The line must stand before anything the command prints, also when standard output is a
  // file or a pipe and would otherwise hold it in its buffer.
  std::fflush(stdout);
  CommandEnd end = run_mining_command(command);
  std::vector<std::string> words = split_command_words(command);
  if (words.empty()) {
    std::printf("Error: cannot run an empty command\n");
    return 1;
  }
  if (!end.started) {
    std::printf("Error: cannot run %s: %s\n", words[0].c_str(), std::strerror(end.error));
    return 1;
  }
  if (end.signal != 0) {
    std::printf("Error: %s ended by signal %d (%s)\n", words[0].c_str(), end.signal,
                ::strsignal(end.signal));
    return 1;
  }

  if (parse_int(min_column_size) == kExportColumnSize)
    return 0;

  std::string class_file = std::string(data_filename) + ".classes";
  int k = count_class_lines(class_file.c_str());
  PruneResult result = prune_bicluster_file(output_filename, k, budget);
  switch (result.status) {
    case PruneStatus::kRewritten:
    case PruneStatus::kNoRecords:
      return 0;
    case PruneStatus::kMissing:
      // The miner leaves its bicluster file after every run that ended well, an empty one when
      // it found nothing: a missing file means the run failed.
      return 1;
    case PruneStatus::kFailed:
      break;
  }
  return 1;
}
