/*
 * Checks the driver's helper functions on their own, from the text helpers to running a command
 * and the out-of-memory exit. Tables of cases run through one loop, with SCOPED_TRACE naming the
 * row that fails. Tests that run commands write small shell scripts into a TempDir, then judge by
 * the file a script leaves or by the returned CommandEnd. The out-of-memory tests run in a
 * death-test child that points its standard output at a file, since EXPECT_EXIT itself matches
 * only standard error.
 */
#include "pruner/driver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "pruner/filter.h"
#include "pruner/test_files.h"

namespace {

TEST(UsageName, CutsEverythingUpToTheLastBackslash) {
  struct Case {
    const char* program;
    const char* expected;
  };
  // Only a backslash cuts, so a path with forward slashes is shown whole. With "dir\" the cut
  // lands on the terminator and gives an empty name, not a null pointer.
  const Case cases[] = {
      {"pruner", "pruner"},
      {"/usr/local/bin/pruner", "/usr/local/bin/pruner"},
      {"C:\\tools\\pruner.exe", "pruner.exe"},
      {"dir\\", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    EXPECT_STREQ(usage_name(c.program), c.expected);
  }
}

TEST(JoinCommand, JoinsWithSingleBlanksAndNoQuoting) {
  // The empty fourth word still gets its blank, hence two blanks between 3 and 0.5. Splitting the
  // joined line again would drop that word and break "t x" in two.
  std::string words[] = {"miner", "t x", "3", "", "0.5", "1", "'q'", "out;rm"};
  std::vector<char*> arguments;
  for (std::string& word : words) arguments.push_back(word.data());
  EXPECT_EQ(join_command(arguments.data(), 8), "miner t x 3  0.5 1 'q' out;rm");
}

TEST(SplitCommandWords, SplitsOnlyAtBlanksAndTabs) {
  struct Case {
    const char* name;
    std::string command;
    std::vector<std::string> expected;
  };
  // A trailing blank must not add an empty word: after the last blank is skipped, start equals the
  // length and nothing is pushed.
  const Case cases[] = {
      {"plain", "miner t 3 2", {"miner", "t", "3", "2"}},
      {"runs of blanks and tabs", " \tminer  t\t\t3 ", {"miner", "t", "3"}},
      {"empty", "", {}},
      {"only blanks", "   \t ", {}},
      {"quotes stay", "a 'b c' \"d\"", {"a", "'b", "c'", "\"d\""}},
      {"shell characters stay", "a;b $(c) `d` |e >f", {"a;b", "$(c)", "`d`", "|e", ">f"}},
      {"line end is not a separator", "a\nb c\rd", {"a\nb", "c\rd"}},
      {"backslash escapes nothing", "a\\ b", {"a\\", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split_command_words(c.command), c.expected);
  }
}

TEST(CountClassLines, CountsLinesHoldingAnyCharacter) {
  struct Case {
    const char* name;
    std::string content;
    int expected;
  };
  // Only the CR directly before an LF is dropped: "\r\r\n" keeps one CR and counts as 1, while
  // "\r\n" is left empty and counts as 0.
  const Case cases[] = {
      {"three lines with a blank line between", "a\nb\n\nc\n", 3},
      {"last line without a line end", "a\nb", 2},
      {"single line without a line end", "x", 1},
      {"blanks only count", "  \n\t\n", 2},
      {"CR LF only is empty", "\r\n\r\n", 0},
      {"CR LF lines", "yes\r\nno\r\n", 2},
      {"blanks before CR LF count", "  \r\n\n", 1},
      {"lone CR counts", "\r", 1},
      {"CR CR LF counts", "\r\r\n", 1},
      {"empty file", "", 0},
      {"only line ends", "\n\n\n", 0},
      {"leading empty lines", "\n\nx", 1},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir.file("t.classes"), c.content);
    EXPECT_EQ(count_class_lines(dir.file("t.classes").c_str()), c.expected);
  }
}

TEST(CountClassLines, MissingFileGivesZero) {
  TempDir dir;
  EXPECT_EQ(count_class_lines(dir.file("absent.classes").c_str()), 0);
}

// Returns void because ASSERT_EQ needs that; a failed chmod ends only this helper, and the calling
// test goes on.
void make_script(const std::string& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

TEST(RunMiningCommand, PassesEveryWordLiterallyAndWaits) {
  TempDir dir;
  std::string record = dir.file("args.txt");
  // The pause before writing makes a caller that does not wait read an empty record.
  make_script(dir.file("echo-args"), "sleep 0.2\nprintf '%s\\n' \"$@\" > '" + record + "'\n");
  // The command is split at blanks, so the temporary folder's path must hold none. The double
  // blank and the tab separate words without adding empty ones, which leaves six arguments.
  run_mining_command(dir.file("echo-args") + " a;b  $(touch${IFS}x) `c` |d >e\t&f");
  // The script has finished and written its record by the time the call returns.
  EXPECT_EQ(read_file(record), "a;b\n$(touch${IFS}x)\n`c`\n|d\n>e\n&f\n");
}

// A program that cannot be started is not an error of the pruner: the call returns, leaves no
// child behind, and the next command runs as usual.
TEST(RunMiningCommand, ProgramThatCannotBeStartedIsPassedOver) {
  TempDir dir;
  run_mining_command(dir.file("no-such-program") + " a b");
  run_mining_command("no-such-program-on-the-path-anywhere a b");
  run_mining_command("   ");
  // Cleared so that ECHILD can only come from the waitpid below. A child still running would make
  // that call return 0 and an unreaped one its pid; only having no child at all gives -1.
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  make_script(dir.file("mark"), "echo ran > '" + dir.file("marker") + "'\n");
  run_mining_command(dir.file("mark"));
  EXPECT_EQ(read_file(dir.file("marker")), "ran\n");
}

TEST(HandleOutOfMemory, PrintsTheMessageAndEndsWithCodeOne) {
  TempDir dir;
  std::string captured = dir.file("stdout.txt");
  // The flush before dup2 sends text already buffered to the old output, keeping it out of the
  // captured file. "before" may still sit in the buffer when the handler runs, so the check also
  // shows that earlier output is kept, in order.
  EXPECT_EXIT(
      {
        std::fflush(stdout);
        int fd = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 1);
        std::printf("before\n");
        handle_out_of_memory();
      },
      testing::ExitedWithCode(1), "");
  EXPECT_EQ(read_file(captured), "before\nError: out of memory\n");
}

#ifndef PRUNER_UNDER_ASAN
// The driver installs the handler; a request that cannot be met must end through it. The
// sanitizer's allocator reports such a request itself, so this runs only without it.
TEST(HandleOutOfMemory, FailedAllocationEndsThroughTheHandler) {
  TempDir dir;
  std::string captured = dir.file("stdout.txt");
  // The volatile sink keeps the compiler from dropping the unused allocation. Should operator new
  // return after all, _Exit gives 0 or 2, never the expected 1.
  EXPECT_EXIT(
      {
        std::fflush(stdout);
        int fd = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 1);
        std::set_new_handler(handle_out_of_memory);
        static void* volatile sink = nullptr;
        sink = ::operator new(static_cast<size_t>(-1) / 4);
        std::_Exit(sink != nullptr ? 0 : 2);
      },
      testing::ExitedWithCode(1), "");
  EXPECT_EQ(read_file(captured), "Error: out of memory\n");
}
#endif

TEST(RunMiningCommand, ReportsHowTheCommandEnded) {
  TempDir dir;
  make_script(dir.file("exit-7"), "exit 7\n");
  make_script(dir.file("killed"), "kill -TERM $$\n");
  // Left without make_script's chmod, so starting it fails with EACCES.
  write_file(dir.file("not-executable"), "#!/bin/sh\n");
  struct Case {
    const char* name;
    std::string command;
    bool started;
    int error;
    int signal;
    int exit_code;
  };
  // A nonzero exit code still counts as started. An empty command differs from a failed start only
  // by its error of 0.
  const Case cases[] = {
      {"exit code", dir.file("exit-7") + " a", true, 0, 0, 7},
      {"signal", dir.file("killed"), true, 0, SIGTERM, 0},
      {"missing program", dir.file("absent") + " a", false, ENOENT, 0, 0},
      {"not executable", dir.file("not-executable"), false, EACCES, 0, 0},
      {"empty command", " \t ", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandEnd end = run_mining_command(c.command);
    EXPECT_EQ(end.started, c.started);
    EXPECT_EQ(end.error, c.error);
    EXPECT_EQ(end.signal, c.signal);
    EXPECT_EQ(end.exit_code, c.exit_code);
  }
}

TEST(MemoryBudgetFrom, ReadsWholeMegabytes) {
  struct Case {
    const char* value;
    size_t expected;
  };
  // For the long row of nines, growth stops at 9999999999999, the first value past 2^40; the
  // minimum cuts it to 2^40 and the shift by 20 gives 2^60. A null value means unset and takes the
  // default, while an empty string is refused with 0.
  const Case cases[] = {
      {nullptr, kDefaultMemoryBudgetBytes},
      {"1", size_t{1} << 20},
      {"0064", size_t{64} << 20},
      {"99999999999999999999999", size_t{1} << 60},
      {"0", 0},
      {"", 0},
      {"-1", 0},
      {"+5", 0},
      {" 5", 0},
      {"5 ", 0},
      {"1.5", 0},
      {"8M", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
    EXPECT_EQ(memory_budget_from(c.value), c.expected);
  }
}

}  // namespace
