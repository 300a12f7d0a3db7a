// End-to-end runs of the built pruner. Each run happens in a fresh working directory with a fake
// mining program: a small shell script that records the arguments it received, prints one line
// and copies a prepared bicluster file to the name in its last argument. Standard output and the
// rewritten file are compared byte for byte.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "pruner/test_files.h"

namespace {

struct RunOptions {
  std::string program = PRUNER_PATH;  // argv[0]; the binary run is always PRUNER_PATH
  std::string path_prefix;            // prepended to PATH when not empty
  rlim_t file_size_limit = RLIM_INFINITY;
  rlim_t address_space_limit = RLIM_INFINITY;
  std::string memory_mb;  // PRUNER_MEMORY_MB when not empty
};

struct RunResult {
  std::string out;
  int exit_code = -1;
};

const char* const kUsage =
    "Usage:\n"
    "  %s program_name data_filename min_row_size  min_column_size  delta 1 max_overlap "
    "output_filename\n\n";

std::string usage_for(const std::string& name) {
  std::string text = kUsage;
  return text.replace(text.find("%s"), 2, name);
}

std::set<std::string> directory_entries(const std::string& path) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

std::string join(const std::vector<std::string>& words, const char* separator) {
  std::string text;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0)
      text += separator;
    text += words[i];
  }
  return text;
}

class PrunerRun : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(root_.file("work").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(root_.file("bin").c_str(), 0755), 0);
    miner_ = root_.file("bin") + "/fake-miner";
    make_fake_miner(miner_);
  }

  // The fake reports its argument count, records its arguments one a line, and writes the
  // prepared bicluster file (when there is one) to the name in its last argument.
  void make_fake_miner(const std::string& path) {
    write_file(path,
               "#!/bin/sh\n"
               "printf '%s\\n' \"$@\" > '" +
                   root_.file("args.txt") +
                   "'\n"
                   "echo \"fake miner: $#\"\n"
                   "for last; do :; done\n"
                   "if [ -f '" +
                   root_.file("source.txt") +
                   "' ]; then\n"
                   "  cat '" +
                   root_.file("source.txt") +
                   "' > \"$last\"\n"
                   "fi\n");
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }

  void prepare(const std::string& bicluster_file) {
    write_file(root_.file("source.txt"), bicluster_file);
  }

  std::string work(const std::string& name) const { return root_.file("work") + "/" + name; }

  std::vector<std::string> arguments(const std::string& min_column_size = "2") const {
    return {miner_, "t", "2", min_column_size, "0.5", "1", "0.5", "out.txt"};
  }

  RunResult run(const std::vector<std::string>& args, const RunOptions& options = {}) {
    std::string captured = root_.file("stdout.txt");
    std::string work_dir = root_.file("work");
    std::vector<std::string> words = args;
    words.insert(words.begin(), options.program);
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::string path = options.path_prefix.empty()
                           ? std::string()
                           : options.path_prefix + ":" + std::getenv("PATH");
    std::fflush(stdout);
    pid_t child = ::fork();
    if (child == 0) {
      int fd = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int in = ::open("/dev/null", O_RDONLY);
      if (fd < 0 || in < 0 || ::dup2(fd, 1) < 0 || ::dup2(in, 0) < 0 ||
          ::chdir(work_dir.c_str()) != 0)
        ::_exit(126);
      ::close(fd);
      ::close(in);
      if (!options.memory_mb.empty())
        ::setenv("PRUNER_MEMORY_MB", options.memory_mb.c_str(), 1);
      if (!path.empty())
        ::setenv("PATH", path.c_str(), 1);
      ::signal(SIGXFSZ, SIG_IGN);
      struct rlimit size = {options.file_size_limit, options.file_size_limit};
      struct rlimit space = {options.address_space_limit, options.address_space_limit};
      if (::setrlimit(RLIMIT_FSIZE, &size) != 0)
        ::_exit(126);
      if (::setrlimit(RLIMIT_AS, &space) != 0)
        ::_exit(126);
      ::execv(PRUNER_PATH, argv.data());
      ::_exit(127);
    }
    RunResult result;
    int status = 0;
    if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status)) {
      result.exit_code = WEXITSTATUS(status);
    }
    result.out = read_file(captured);
    return result;
  }

  // What the pruner prints before the filter's own lines: the command, then the fake's line.
  std::string prologue(const std::vector<std::string>& args, int miner_words = 7) const {
    return join(args, " ") + "\nfake miner: " + std::to_string(miner_words) + "\n";
  }

  TempDir root_;
  std::string miner_;
};

std::string counts(const char* name, int loaded, int non_maximal) {
  return std::string("#Biclusters loaded from ") + name + ": " + std::to_string(loaded) +
         "\n#non-maximal biclusters: " + std::to_string(non_maximal) +
         "\n#maximal biclusters: " + std::to_string(loaded - non_maximal) + "\n";
}

TEST_F(PrunerRun, FiltersTheFileThatTheCommandWrote) {
  struct Case {
    const char* name;
    const char* class_file;  // nullptr: no class file
    std::string written;
    std::string expected;
    int loaded;
    int non_maximal;
  };
  const Case cases[] = {
      {"rows inside rows of the same column set", nullptr, "2 1 2 \n2 3 4 \n\n2 2 1 \n3 3 4 5 \n\n",
       "2 1 2 \n3 3 4 5 \n\n", 2, 1},
      {"identical records", nullptr, "2 1 2 \n2 3 4 \n\n2 1 2 \n2 3 4 \n\n", "2 1 2 \n2 3 4 \n\n",
       2, 1},
      {"different column sets kept and sorted", nullptr, "3 1 2 3 \n3 3 4 5 \n\n2 1 2 \n2 3 4 \n\n",
       "2 1 2 \n2 3 4 \n\n3 1 2 3 \n3 3 4 5 \n\n", 2, 0},
      {"equal row counts with different rows", nullptr, "2 1 2 \n2 1 2 \n\n2 1 2 \n2 2 3 \n\n",
       "2 1 2 \n2 1 2 \n\n2 1 2 \n2 2 3 \n\n", 2, 0},
      {"empty row set dropped", nullptr, "2 1 2 \n0 \n\n2 1 2 \n1 7 \n\n", "2 1 2 \n1 7 \n\n", 2,
       1},
      {"miner order of columns becomes ascending", nullptr, "3 4 0 7 \n4 2 5 9 11 \n\n",
       "3 0 4 7 \n4 2 5 9 11 \n\n", 1, 0},
      {"two class fields, class file with a blank line and no final line end", "a\n\nb",
       "2 2 1 5 6 \n2 4 3 \n\n2 1 2 7 8 \n3 3 4 9 \n\n3 5 4 3 -1 9 \n1 8 \n\n",
       "2 1 2 7 8 \n3 3 4 9 \n\n3 3 4 5 -1 9 \n1 8 \n\n", 3, 1},
      {"miner records with a class file", "x\ny\n", "2 4 0 \n2 9 2 \n\n2 0 4 \n1 9 \n\n",
       "2 0 4 \n2 2 9 \n\n", 2, 1},
      {"no final line end", nullptr, "2 1 2 \n2 3 4 \n\n2 2 1 \n3 5 4 3", "2 1 2 \n3 3 4 5 \n\n", 2,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(work(""));
    ASSERT_EQ(::mkdir(root_.file("work").c_str(), 0755), 0);
    if (c.class_file != nullptr)
      write_file(work("t.classes"), c.class_file);
    prepare(c.written);
    RunResult result = run(arguments());
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, prologue(arguments()) + counts("out.txt", c.loaded, c.non_maximal));
    EXPECT_EQ(read_file(work("out.txt")), c.expected);
  }
}

TEST_F(PrunerRun, SecondRunReportsNoNonMaximalBiclusters) {
  prepare("2 1 2 \n2 3 4 \n\n2 2 1 \n3 3 4 5 \n\n1 0 \n1 8 \n\n");
  RunResult first = run(arguments());
  EXPECT_EQ(first.out, prologue(arguments()) + counts("out.txt", 3, 1));
  std::string once = read_file(work("out.txt"));
  // The fake now writes nothing, so the second run filters the first run's output.
  std::remove(root_.file("source.txt").c_str());
  RunResult second = run(arguments());
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_EQ(second.out, prologue(arguments()) + counts("out.txt", 2, 0));
  EXPECT_EQ(read_file(work("out.txt")), once);
}

// The missing class file gives k = 0, so a record carrying one class field reads as cut short;
// with a class file of one line it reads as one field.
TEST_F(PrunerRun, MissingClassFileMeansNoClassFields) {
  std::string written = "1 5 7 \n1 3 \n\n";
  prepare(written);
  RunResult without = run(arguments());
  EXPECT_EQ(without.exit_code, 1);
  EXPECT_EQ(without.out, prologue(arguments()) + "Error: malformed bicluster file out.txt\n");
  EXPECT_EQ(read_file(work("out.txt")), written);

  write_file(work("t.classes"), "  \r\n\r\n");
  RunResult with_one = run(arguments());
  EXPECT_EQ(with_one.out, prologue(arguments()) + counts("out.txt", 1, 0));
  EXPECT_EQ(read_file(work("out.txt")), written);
}

TEST_F(PrunerRun, PrintsTheCommandBeforeTheCommandsOwnOutput) {
  std::vector<std::string> args = {miner_, "data", "+3", "x", "-0.5", "7", "1e3", "b.txt"};
  RunResult result = run(args);
  EXPECT_EQ(result.exit_code, 1);
  std::string command = miner_ + " data +3 x -0.5 7 1e3 b.txt\n";
  EXPECT_EQ(result.out, command + "fake miner: 7\nError: cannot open file b.txt for read\n");
  EXPECT_EQ(read_file(root_.file("args.txt")), "data\n+3\nx\n-0.5\n7\n1e3\nb.txt\n");
}

TEST_F(PrunerRun, ProgramWithoutASlashIsFoundOnThePath) {
  prepare("1 3 \n1 0 \n\n");
  std::vector<std::string> args = arguments();
  args[0] = "fake-miner";
  RunOptions options;
  options.path_prefix = root_.file("bin");
  RunResult result = run(args, options);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, prologue(args) + counts("out.txt", 1, 0));
}

// Regression: a program that could not be started went unnoticed, and whatever file stood at
// the output name was filtered and reported as the command's result.
TEST_F(PrunerRun, ProgramThatCannotBeStartedIsAnErrorAndTheFileIsLeftAlone) {
  write_file(work("out.txt"), "1 3 \n2 1 0 \n\n");
  std::vector<std::string> args = arguments();
  args[0] = root_.file("bin") + "/absent";
  RunResult result = run(args);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out,
            join(args, " ") + "\nError: cannot run " + args[0] + ": No such file or directory\n");
  EXPECT_EQ(read_file(work("out.txt")), "1 3 \n2 1 0 \n\n");
}

// An argument holding a blank arrives as two words, as nothing quotes it.
TEST_F(PrunerRun, ArgumentWithABlankArrivesAsTwoWords) {
  prepare("1 3 \n1 0 \n\n");
  std::vector<std::string> args = arguments();
  args[1] = "t extra";
  RunResult result = run(args);
  EXPECT_EQ(result.out, prologue(args, 8) + counts("out.txt", 1, 0));
  EXPECT_EQ(read_file(root_.file("args.txt")), "t\nextra\n2\n2\n0.5\n1\n0.5\nout.txt\n");
}

TEST_F(PrunerRun, WrongArgumentCountPrintsUsageAndRunsNothing) {
  prepare("1 3 \n1 0 \n\n");
  std::vector<std::string> seven = arguments();
  seven.pop_back();
  std::vector<std::string> nine = arguments();
  nine.push_back("extra");
  const std::vector<std::string> cases[] = {seven, nine, {}};
  for (const std::vector<std::string>& args : cases) {
    SCOPED_TRACE(args.size());
    RunResult result = run(args);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, usage_for(PRUNER_PATH));
    EXPECT_FALSE(file_exists(root_.file("args.txt")));
    EXPECT_TRUE(directory_entries(work("")).empty());
  }
}

TEST_F(PrunerRun, UsageShowsTheProgramNameAfterItsLastBackslash) {
  RunOptions options;
  options.program = "C:\\tools\\pruner.exe";
  RunResult result = run({"only", "three", "words"}, options);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, usage_for("pruner.exe"));
}

// With a shell any of these words would run touch and leave an "inj" file behind, or redirect
// output; without one they reach the named program unchanged, in every position.
TEST_F(PrunerRun, ShellCharactersInAnyArgumentRunNothingButTheNamedProgram) {
  const std::string injections[] = {";touch${IFS}inj",
                                    "$(touch${IFS}inj)",
                                    "`touch${IFS}inj`",
                                    "|touch${IFS}inj",
                                    ">inj",
                                    "&&touch${IFS}inj",
                                    "<inj",
                                    "'\"\\"};
  prepare("2 2 1 \n1 3 \n\n");
  for (const std::string& injection : injections) {
    for (size_t position = 0; position < 8; ++position) {
      SCOPED_TRACE(injection + " in position " + std::to_string(position + 1));
      std::filesystem::remove_all(work(""));
      ASSERT_EQ(::mkdir(root_.file("work").c_str(), 0755), 0);
      std::remove(root_.file("args.txt").c_str());
      std::vector<std::string> args = arguments();
      if (position == 0) {
        args[0] = root_.file("bin") + "/m" + injection;
        make_fake_miner(args[0]);
      } else {
        args[position] += injection;
      }
      RunResult result = run(args);
      EXPECT_EQ(result.exit_code, 0);
      std::string output = args[7];
      EXPECT_EQ(result.out, prologue(args) + counts(output.c_str(), 1, 0));
      EXPECT_EQ(read_file(work(output)), "2 1 2 \n1 3 \n\n");
      std::vector<std::string> passed(args.begin() + 1, args.end());
      EXPECT_EQ(read_file(root_.file("args.txt")), join(passed, "\n") + "\n");
      EXPECT_EQ(directory_entries(work("")), std::set<std::string>{output});
      EXPECT_FALSE(file_exists(root_.file("inj")));
      if (position == 0)
        std::remove(args[0].c_str());
    }
  }
}

TEST_F(PrunerRun, ExportModeLeavesTheOutputFileAlone) {
  struct Case {
    const char* min_column_size;
    bool export_mode;
  };
  const Case cases[] = {
      {"-1", true},  {"-01", true}, {"-1.5", true}, {"-1x", true},
      {"-2", false}, {"1", false},  {"+-1", false}, {"-4294967297", false},
  };
  // A transaction file that also happens to parse as bicluster records, so a filter that ran
  // would visibly rewrite it.
  std::string transactions = "1 2 \n1 3 \n2 0 1 \n0 \n";
  prepare(transactions);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.min_column_size);
    std::vector<std::string> args = arguments(c.min_column_size);
    RunResult result = run(args);
    EXPECT_EQ(result.exit_code, 0);
    if (c.export_mode) {
      EXPECT_EQ(result.out, prologue(args));
      EXPECT_EQ(read_file(work("out.txt")), transactions);
    } else {
      EXPECT_EQ(result.out, prologue(args) + counts("out.txt", 2, 0));
      EXPECT_EQ(read_file(work("out.txt")), "1 2 \n1 3 \n\n2 0 1 \n0 \n\n");
    }
  }
}

TEST_F(PrunerRun, MalformedFileIsReportedAndLeftByteForByte) {
  const std::string files[] = {
      "2 1 x \n1 0 \n\n", "1 0 \n1 2147483648 \n\n", "1 0 \n-1 \n\n",    "2 1 2 \n2 3 \n\n",
      "1 0 \n1 5 \n\n7",  "2 1 2.5 \n1 0 \n\n",      "2147483647 1 2 3", "1 0 \n2147483647 1 2 3",
  };
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    prepare(file);
    RunResult result = run(arguments());
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, prologue(arguments()) + "Error: malformed bicluster file out.txt\n");
    EXPECT_EQ(read_file(work("out.txt")), file);
    EXPECT_EQ(directory_entries(work("")), std::set<std::string>{"out.txt"});
  }
}

#ifndef PRUNER_UNDER_ASAN
// Under a 512 MiB address space an array sized by the claimed count (8 GiB) would end the run
// with the out-of-memory message; the sanitizer's shadow memory rules the limit out there.
TEST_F(PrunerRun, HugeClaimedCountAllocatesNothingLarge) {
  prepare("1 0 \n2147483647 1 2 3");
  RunOptions options;
  options.address_space_limit = rlim_t{512} << 20;
  RunResult result = run(arguments(), options);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, prologue(arguments()) + "Error: malformed bicluster file out.txt\n");
}
#endif

TEST_F(PrunerRun, MissingOrEmptyFile) {
  RunResult missing = run(arguments());
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out, prologue(arguments()) + "Error: cannot open file out.txt for read\n");
  EXPECT_FALSE(file_exists(work("out.txt")));

  prepare(" \n\n");
  RunResult empty = run(arguments());
  EXPECT_EQ(empty.exit_code, 0);
  EXPECT_EQ(empty.out, prologue(arguments()));
  EXPECT_EQ(read_file(work("out.txt")), " \n\n");
}

// The write of the new content fails part way (file-size limit, as on a full disk); the original
// stays whole and no temporary file is left beside it. Regression: this was reported as a
// failure to open the file.
TEST_F(PrunerRun, FailedRewriteLeavesTheOriginal) {
  std::string original;
  for (int i = 0; i < 200; ++i) original += "2 " + std::to_string(i + 1) + " 0 \n1 3 \n\n";
  write_file(work("out.txt"), original);
  RunOptions options;
  // Above what the run prints to its captured standard output, below the rewritten file.
  options.file_size_limit = 512;
  RunResult result = run(arguments(), options);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, prologue(arguments()) + "#Biclusters loaded from out.txt: 200\n" +
                            "Error: cannot write file out.txt\n");
  EXPECT_EQ(read_file(work("out.txt")), original);
  EXPECT_EQ(directory_entries(work("")), std::set<std::string>{"out.txt"});
}

// Regression: the temporary file's name was the file's own with a suffix, so a name near the
// length limit could not be rewritten.
TEST_F(PrunerRun, NameAtTheLengthLimitIsRewritten) {
  std::string name(252, 'o');
  prepare("2 2 1 \n1 3 \n\n");
  std::vector<std::string> args = arguments();
  args[7] = name;
  RunResult result = run(args);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, prologue(args) + counts(name.c_str(), 1, 0));
  EXPECT_EQ(read_file(work(name)), "2 1 2 \n1 3 \n\n");
  EXPECT_EQ(directory_entries(work("")), std::set<std::string>{name});
}

TEST_F(PrunerRun, ReadOnlyFileIsReportedAndLeftAlone) {
  if (::geteuid() == 0)
    GTEST_SKIP() << "permission bits do not bind the superuser";
  std::string original = "2 2 1 \n1 3 \n\n";
  write_file(work("out.txt"), original);
  ASSERT_EQ(::chmod(work("out.txt").c_str(), 0444), 0);
  RunResult result = run(arguments());
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, prologue(arguments()) + "#Biclusters loaded from out.txt: 1\n" +
                            "Error: cannot open file out.txt for write\n");
  EXPECT_EQ(read_file(work("out.txt")), original);
}

// A program standing in for the miner at a fault: `body` runs with $last holding the bicluster
// file's name.
void make_program(const std::string& path, const std::string& body, mode_t mode = 0755) {
  write_file(path, "#!/bin/sh\nfor last; do :; done\n" + body);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Every way the chain can fail: the message, the exit code and the files left behind. "old" is
// a bicluster file left by an earlier run, which no failed run may pass off as its result.
TEST_F(PrunerRun, ChainFaultsAreReportedWithTheirExitCodeAndFiles) {
  const std::string old = "2 3 1 \n2 5 4 \n\n";
  struct Case {
    const char* name;
    const char* body;     // the program's script; nullptr: no program at that path
    mode_t mode;          // the script's permissions
    const char* output;   // the bicluster file's name
    bool fifo;            // the output name is a FIFO before the run
    std::string printed;  // after the command line; %p stands for the program's path
    int exit_code;
    std::set<std::string> left;  // names in the working folder after the run
    std::string content;         // the bicluster file's bytes after the run, when it is left
  };
  const Case cases[] = {
      {"missing program",
       nullptr,
       0755,
       "out.txt",
       false,
       "Error: cannot run %p: No such file or directory\n",
       1,
       {"out.txt"},
       old},
      {"program that may not be run",
       "exit 0\n",
       0644,
       "out.txt",
       false,
       "Error: cannot run %p: Permission denied\n",
       1,
       {"out.txt"},
       old},
      {"program killed by a signal after writing",
       "printf '2 9 8 \\n1 7 \\n\\n' > \"$last\"\n"
       "kill -KILL $$\n",
       0755,
       "out.txt",
       false,
       "Error: %p ended by signal 9 (Killed)\n",
       1,
       {"out.txt"},
       "2 9 8 \n1 7 \n\n"},
      {"out of memory, the partial file removed as the miner does",
       "printf '1 0 \\n2 3' > \"$last.tmp\"\necho 'Error: out of memory'\n"
       "rm -f \"$last.tmp\" \"$last\"\nexit 1\n",
       0755,
       "out.txt",
       false,
       "Error: out of memory\nError: cannot open file out.txt for read\n",
       1,
       {},
       ""},
      {"out of memory, a partial file left at the output",
       "printf '2 1 0 \\n3 4 5' > \"$last\"\necho 'Error: out of memory'\nexit 1\n",
       0755,
       "out.txt",
       false,
       "Error: out of memory\nError: malformed bicluster file out.txt\n",
       1,
       {"out.txt"},
       "2 1 0 \n3 4 5"},
      // The miner leaves a file, an empty one when it finds nothing; none is a failure even
      // after exit code 0 (the count of 256 biclusters, or an argument the miner refused).
      {"exit code 0, no file written",
       "rm -f \"$last\"\nexit 0\n",
       0755,
       "out.txt",
       false,
       "Error: cannot open file out.txt for read\n",
       1,
       {},
       ""},
      {"exit code of a bicluster count",
       "printf '2 3 1 \\n1 5 \\n\\n' > \"$last\"\nexit 7\n",
       0755,
       "out.txt",
       false,
       "#Biclusters loaded from out.txt: 1\n#non-maximal biclusters: 0\n"
       "#maximal biclusters: 1\n",
       0,
       {"out.txt"},
       "2 1 3 \n1 5 \n\n"},
      {"FIFO",
       "exit 0\n",
       0755,
       "out.txt",
       true,
       "Error: out.txt is not a regular file\n",
       1,
       {"out.txt"},
       ""},
      {"standard input",
       "exit 0\n",
       0755,
       "/dev/stdin",
       false,
       "Error: /dev/stdin is not a regular file\n",
       1,
       {"out.txt"},
       old},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(work(""));
    ASSERT_EQ(::mkdir(root_.file("work").c_str(), 0755), 0);
    std::string program = root_.file("bin") + "/fault";
    std::remove(program.c_str());
    if (c.body != nullptr)
      make_program(program, c.body, c.mode);
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(work(c.output).c_str(), 0644), 0);
    } else {
      write_file(work("out.txt"), old);
    }
    std::vector<std::string> args = arguments();
    args[0] = program;
    args[7] = c.output;
    RunResult result = run(args);
    std::string printed = c.printed;
    size_t at = printed.find("%p");
    if (at != std::string::npos)
      printed.replace(at, 2, program);
    EXPECT_EQ(result.out, join(args, " ") + "\n" + printed);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(directory_entries(work("")), c.left);
    if (c.left.count("out.txt") > 0 && !c.fifo) {
      EXPECT_EQ(read_file(work("out.txt")), c.content);
    }
  }
}

// Bicluster files over three column sets and rows 0 to 1999, where every other record lies
// inside one written a little before it (some of them equal to it).
std::string generated_bicluster_file(int records) {
  uint32_t x = 99;
  auto next = [&x](uint32_t bound) {
    x = x * 1664525u + 1013904223u;
    return (x >> 8) % bound;
  };
  std::vector<std::set<uint32_t>> recent(3);
  std::string out;
  for (int i = 0; i < records; ++i) {
    int first = static_cast<int>(next(3));
    out += "2 " + std::to_string(first + 1) + " " + std::to_string(first) + " \n";
    std::set<uint32_t> rows;
    if (i % 2 == 1 && !recent[static_cast<size_t>(first)].empty()) {
      for (uint32_t row : recent[static_cast<size_t>(first)]) {
        if (next(4) != 0)
          rows.insert(row);
      }
    } else {
      size_t wanted = 1 + next(40);
      while (rows.size() < wanted) rows.insert(next(2000));
      recent[static_cast<size_t>(first)] = rows;
    }
    out += std::to_string(rows.size()) + " ";
    for (uint32_t row : rows) out += std::to_string(row) + " ";
    out += "\n\n";
  }
  return out;
}

// A budget of one MiB over a file of several: the records go through sorted runs on disk and
// the result is byte for byte that of the run that holds them all.
TEST_F(PrunerRun, MemoryBudgetFarBelowTheFileGivesTheSameBytes) {
  std::string content = generated_bicluster_file(60000);
  ASSERT_GT(content.size(), size_t{4} << 20);
  prepare(content);
  RunResult unbounded = run(arguments());
  ASSERT_EQ(unbounded.exit_code, 0);
  std::string expected = read_file(work("out.txt"));
  ASSERT_NE(expected, content);
  RunOptions options;
  options.memory_mb = "1";
  RunResult bounded = run(arguments(), options);
  EXPECT_EQ(bounded.exit_code, 0);
  EXPECT_EQ(bounded.out, unbounded.out);
  EXPECT_EQ(read_file(work("out.txt")), expected);
  EXPECT_EQ(directory_entries(work("")), std::set<std::string>{"out.txt"});
}

TEST_F(PrunerRun, MemoryBudgetThatIsNotAWholeNumberOfMegabytesRunsNothing) {
  prepare("2 2 1 \n1 3 \n\n");
  for (const char* value : {"0", "-5", "1.5", "x", " 8", "64M"}) {
    SCOPED_TRACE(value);
    std::remove(work("out.txt").c_str());
    RunOptions options;
    options.memory_mb = value;
    RunResult result = run(arguments(), options);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out,
              "Error: PRUNER_MEMORY_MB must be a whole number of megabytes, at least 1\n");
    EXPECT_FALSE(file_exists(work("out.txt")));
  }
}

TEST_F(PrunerRun, RewriteOfAnotherUsersFileKeepsItsOwner) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "only the superuser can give a file away";
  write_file(work("out.txt"), "2 2 1 \n1 3 \n\n");
  ASSERT_EQ(::chown(work("out.txt").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(work("out.txt").c_str(), 0640), 0);
  RunResult result = run(arguments());
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(read_file(work("out.txt")), "2 1 2 \n1 3 \n\n");
  struct stat info;
  ASSERT_EQ(::stat(work("out.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 65534u);
  EXPECT_EQ(info.st_gid, 65534u);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
}

// Whether the process holds a file of the folder that has no name (a temporary file made
// unnamed, or one whose name is already gone).
bool holds_unnamed_file(pid_t pid, const std::string& folder) {
  std::error_code error;
  std::filesystem::directory_iterator fds("/proc/" + std::to_string(pid) + "/fd", error);
  for (; !error && fds != std::filesystem::directory_iterator(); fds.increment(error)) {
    std::string link = std::filesystem::read_symlink(fds->path(), error).string();
    if (!error && link.rfind(folder, 0) == 0 && link.find("(deleted)") != std::string::npos)
      return true;
  }
  return false;
}

// Killed at any moment of its sorting and rewriting, the pruner leaves the original or the
// complete result and nothing else. Regression: a kill left the temporary file of the rewrite,
// up to the whole size of the file.
TEST_F(PrunerRun, KillDuringTheRewriteLeavesNoTemporaryFile) {
  std::string content = generated_bicluster_file(80000);
  prepare(content);
  ASSERT_EQ(run(arguments()).exit_code, 0);
  std::string pruned = read_file(work("out.txt"));
  std::remove(root_.file("source.txt").c_str());
  std::string folder = std::filesystem::canonical(work("")).string();
  std::vector<std::string> words = arguments();
  words.insert(words.begin(), PRUNER_PATH);
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  int seen_unnamed = 0;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    write_file(work("out.txt"), content);
    std::fflush(stdout);
    pid_t child = ::fork();
    if (child == 0) {
      int out = ::open("/dev/null", O_WRONLY);
      if (out < 0 || ::dup2(out, 1) < 0 || ::chdir(folder.c_str()) != 0)
        ::_exit(126);
      // A budget below the file's size, so that sorted runs are written too.
      ::setenv("PRUNER_MEMORY_MB", "2", 1);
      ::execv(PRUNER_PATH, argv.data());
      ::_exit(127);
    }
    ASSERT_GT(child, 0);
    bool unnamed = false;
    for (int poll = 0; poll < 5000 && !unnamed; ++poll) {
      unnamed = holds_unnamed_file(child, folder);
      if (::waitpid(child, nullptr, WNOHANG) == child) {
        child = -1;
        break;
      }
      ::usleep(500);
    }
    if (child > 0) {
      seen_unnamed += unnamed ? 1 : 0;
      ::usleep(static_cast<useconds_t>(round * 6000));
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
    EXPECT_EQ(directory_entries(work("")), std::set<std::string>{"out.txt"});
    std::string left = read_file(work("out.txt"));
    EXPECT_TRUE(left == content || left == pruned) << "a mixed file of " << left.size() << " bytes";
  }
  // Where the system has unnamed files, most kills must have met one.
  if (seen_unnamed == 0)
    GTEST_LOG_(INFO) << "no kill met an unnamed file; the system may lack O_TMPFILE";
}

}  // namespace
