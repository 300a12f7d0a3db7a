#include "pruner/driver.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "pruner/filter.h"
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

void run_mining_command(const std::string& command) {
  std::vector<std::string> words = split_command_words(command);
  if (words.empty())
    return;
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  // posix_spawnp searches PATH only for a name without a slash, as a shell would, but never
  // interprets the words themselves.
  if (::posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
    return;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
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
    return 0;
  }
  const char* data_filename = argv[2];
  const char* min_column_size = argv[4];
  const char* output_filename = argv[8];

  std::string command = join_command(argv + 1, kArgumentCount);
  std::printf("%s\n", command.c_str());
  // The line must stand before anything the command prints, also when standard output is a
  // file or a pipe and would otherwise hold it in its buffer.
  std::fflush(stdout);
  run_mining_command(command);

  if (parse_int(min_column_size) == kExportColumnSize)
    return 0;

  std::string class_file = std::string(data_filename) + ".classes";
  int k = count_class_lines(class_file.c_str());
  prune_bicluster_file(output_filename, k);
  return 0;
}
