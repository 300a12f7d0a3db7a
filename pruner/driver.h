#pragma once
// The pruner's entry: checks the argument count, prints the mining command and runs it without
// a shell, counts the class file's lines and hands the bicluster file to the maximality filter.
// Its exit code is 0 on every road except running out of memory, which ends with 1.

#include <string>
#include <vector>

// Runs the whole program on the argument vector (program name included) and returns the exit
// code. With anything but 8 arguments after the program name it prints the usage and runs
// nothing. With `min_column_size` (the fourth argument) reading as -1 the mining command writes
// a transaction file, not a bicluster file: the command runs and the file is left alone.
int run_pruner(int argc, char** argv);

// The program name as the usage shows it: everything up to and including the last backslash
// removed, so a Windows-style path shows only the program's own name.
const char* usage_name(const char* program);

// The eight arguments joined in order with one blank between two, without quoting.
std::string join_command(char** arguments, int count);

// Splits a command line into words at runs of blanks and tabs; nothing else separates words
// and no character has any other meaning.
std::vector<std::string> split_command_words(const std::string& command);

// Starts the first word of `command` as a program, searched on PATH when it holds no slash,
// with the other words as its arguments, and waits for it to end. No shell sees the command, so
// characters such as ';', '|', '>' or "$(" reach the program as plain text. Whether the program
// could be started and how it ended are not looked at; an empty command runs nothing.
void run_mining_command(const std::string& command);

// The number of non-empty lines of the file: lines holding at least one character before their
// line end (a CR directly before an LF does not count as a character). A last line without a
// line end counts when it is not empty. 0 when the file cannot be opened.
int count_class_lines(const char* path);

// The new-handler: prints "Error: out of memory\n", flushes standard output, removes the
// temporary file of a rewrite in progress and exits with code 1. The bicluster file is only
// ever replaced by a completed rewrite, so it is left as it was.
void handle_out_of_memory();
