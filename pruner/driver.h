#pragma once
// The pruner's entry: checks the argument count and the memory budget, prints the mining command
// and runs it without a shell, checks how it ended, counts the class file's lines and hands the
// bicluster file to the maximality filter.
//
// Exit codes: 0 after a rewrite, after a bicluster file without records, after an export
// command, and when a command that exited with code 0 left no bicluster file (the miner writes
// none when it finds no bicluster). 1 after everything else: a wrong argument count, a bad
// PRUNER_MEMORY_MB, a command that could not be started or that ended by a signal, a missing
// bicluster file after a command that exited with any other code (the miner's exit code is its
// bicluster count, so a run that found some and left no file failed, as a run that runs out of
// memory does), any Error line of the filter, and running out of memory. Exit codes of the
// command are read for nothing else: the miner's code is a count, not a status.

#include <cstddef>
#include <string>
#include <vector>

// Runs the whole program on the argument vector (program name included) and returns the exit
// code. With anything but 8 arguments after the program name it prints the usage and runs
// nothing. The environment variable PRUNER_MEMORY_MB, when set, is the filter's memory budget in
// MiB: decimal digits only, at least 1 (default 1024); anything else prints
// "Error: PRUNER_MEMORY_MB must be a whole number of megabytes, at least 1\n" and runs nothing.
// A command that cannot be started prints "Error: cannot run %s: %s\n" (its first word and the
// system's reason), one that ends by a signal "Error: %s ended by signal %d (%s)\n"; the
// bicluster file is then left alone. With `min_column_size` (the fourth argument) reading as -1
// the mining command writes a transaction file, not a bicluster file: the command runs and the
// file is left alone.
int run_pruner(int argc, char** argv);

// The memory budget that the value of PRUNER_MEMORY_MB names, in bytes: the default for a null
// value, 0 for a value that is not decimal digits naming at least 1 MiB.
size_t memory_budget_from(const char* megabytes);

// The program name as the usage shows it: everything up to and including the last backslash
// removed, so a Windows-style path shows only the program's own name.
const char* usage_name(const char* program);

// The eight arguments joined in order with one blank between two, without quoting.
std::string join_command(char** arguments, int count);

// Splits a command line into words at runs of blanks and tabs; nothing else separates words
// and no character has any other meaning.
std::vector<std::string> split_command_words(const std::string& command);

// How a command ended.
struct CommandEnd {
  bool started = false;  // the program was started (and waited for)
  int error = 0;         // errno value when it was not started; 0 for an empty command
  int signal = 0;        // the signal that ended it, 0 when it exited
  int exit_code = 0;     // its exit code when it exited
};

// Starts the first word of `command` as a program, searched on PATH when it holds no slash,
// with the other words as its arguments, and waits for it to end. No shell sees the command, so
// characters such as ';', '|', '>' or "$(" reach the program as plain text. An empty command
// runs nothing and counts as not started.
CommandEnd run_mining_command(const std::string& command);

// The number of non-empty lines of the file: lines holding at least one character before their
// line end (a CR directly before an LF does not count as a character). A last line without a
// line end counts when it is not empty. 0 when the file cannot be opened.
int count_class_lines(const char* path);

// The new-handler: prints "Error: out of memory\n", flushes standard output, removes the
// temporary file of a rewrite in progress and exits with code 1. The bicluster file is only
// ever replaced by a completed rewrite, so it is left as it was.
void handle_out_of_memory();
