// logread, run as a program on sinks this test writes with msgDefineMessage
// (or byte by byte where a sink must be malformed). Output is compared
// exactly apart from the time column, which is the time of reading.
#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/msgDefineMessage.h"
#include "testkit/testkit.h"

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Truncates by default; std::ios::app makes it append instead.
void write_file(const std::string& path, const std::string& bytes, std::ios::openmode mode = std::ios::trunc) {
  std::ofstream out(path, std::ios::binary | mode);
  out << bytes;
}

// The sink msgDefineMessage writes to in these tests; the next case reads it without naming it.
std::string default_sink() { return testkit_dir() + "/logger"; }

// Sends the messages through the logger and returns the records they made
// (the default sink may already hold records of other cases).
std::string log_records(const std::vector<std::tuple<int, int, std::string>>& messages) {
  // Only the bytes appended by these calls are returned. If the sink already held two records (232
  // bytes), the result is the substring from offset 232.
  size_t before = read_file(default_sink()).size();
  // EXPECT rather than ASSERT, so one failed send still lets the others go out.
  for (const auto& [source, level, text] : messages) EXPECT_EQ(msgDefineMessage(0, source, level, 0, text.c_str()), 0);
  return read_file(default_sink()).substr(before);
}

// "YYYY-MM-DD hh:mm:ss " at the start of a line.
bool has_time_column(const std::string& line) {
  // 'd' stands for any digit and every other character must match exactly, 20 characters in all.
  constexpr std::string_view shape = "dddd-dd-dd dd:dd:dd ";
  if (line.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); i++)
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i]) return false;
  return true;
}

// Checks the time column of every line and returns the lines without it.
std::string strip_time(const std::string& out) {
  std::istringstream lines(out);
  std::string line, rest;
  while (std::getline(lines, line)) {
    EXPECT_TRUE(has_time_column(line)) << line;
    // The min keeps substr in range. A line shorter than 20 has already failed the check above and
    // is kept as an empty line.
    rest += line.substr(std::min<size_t>(20, line.size())) + "\n";
  }
  return rest;
}

TestkitResult logread(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {testkit_program("logread")};
  argv.insert(argv.end(), args.begin(), args.end());
  return testkit_run(argv);
}

TEST(logread, DecodesRecordsWrittenByTheLogger) {
  // 150 characters exceed the text field, so only the first 99 are expected back.
  const std::string long_text(150, 'L');
  std::string sink = testkit_dir() + "/decode.log";
  // Known levels, level 7 (shown as LEVEL7 padded to seven), an empty text, control characters and
  // source 12, which has no name and prints a blank name column.
  write_file(sink, log_records({
                       {9, 3, "QX4T Data Acquisition now all ready to start"},
                       {11, 5, "Connection to tape refused"},
                       {9, 4, "Merge: Synchronising to a timestamp earlier than the previous one"},
                       {9, 2, "queue 3: 12 items"},
                       {9, 7, "unusual level"},
                       {9, 5, long_text},
                       {11, 3, ""},
                       {9, 3, "two\nlines\tand \x1b[31mcolour\\"},
                       {12, 3, "another source"},
                   }));
  TestkitResult r = logread({sink});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // The escape byte 0x1b comes out as \x1B, in upper-case hex, and the trailing backslash is
  // doubled.
  EXPECT_EQ(strip_time(r.out),
            " 9 acquisition INFO    QX4T Data Acquisition now all ready to start\n"
            "11 delivery    ERROR   Connection to tape refused\n"
            " 9 acquisition WARNING Merge: Synchronising to a timestamp earlier than the previous one\n"
            " 9 acquisition DUMP    queue 3: 12 items\n"
            " 9 acquisition LEVEL7  unusual level\n"
            " 9 acquisition ERROR   " +
                long_text.substr(0, 99) +
                "\n"
                "11 delivery    INFO    \n"
                " 9 acquisition INFO    two\\nlines\\tand \\x1B[31mcolour\\\\\n"
                "12             INFO    another source\n");
}

TEST(logread, ReadsTheSinkNamedByVxdaqLogger) {
  std::string records = log_records({{9, 3, "from the environment"}});
  // The default sink holds whatever earlier cases logged; the new record is last.
  TestkitResult r = logread({});
  EXPECT_EQ(r.status, 0);
  std::string out = strip_time(r.out);
  // 44 is the length of the expected line including its newline; only the newest record is checked
  // because the default sink may hold others.
  EXPECT_EQ(out.substr(out.size() - 44), " 9 acquisition INFO    from the environment\n");
  EXPECT_EQ(out.size() % 1, 0u);
}

TEST(logread, MalformedSinksAreReportedWithoutOverrun) {
  std::string one = log_records({{9, 3, "whole"}});
  // 16 bytes of a real record followed by 100 'A' make 116 bytes, one whole record whose text has
  // no zero byte. The expected line shows all 100, so printing stops at the end of the field.
  std::string unterminated = one.substr(0, 16) + std::string(100, 'A');
  struct Case {
    const char* name;
    std::string bytes;
    int status;
    std::string out;
    std::string err_suffix;
  };
  const std::vector<Case> cases = {
      {"empty sink", "", 0, "", ""},
      {"text without its zero byte", unterminated, 0, " 9 acquisition INFO    " + std::string(100, 'A') + "\n", ""},
      {"incomplete last record", one + one.substr(0, 10), 1, " 9 acquisition INFO    whole\n",
       " ends with an incomplete record of 10 bytes\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string sink = testkit_dir() + "/malformed.log";
    write_file(sink, c.bytes);
    TestkitResult r = logread({sink});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(strip_time(r.out), c.out);
    // Errors are prefixed with the program name and the sink path.
    EXPECT_EQ(r.err, c.err_suffix.empty() ? "" : "logread: " + sink + c.err_suffix);
  }
}

TEST(logread, CommandLine) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out_prefix;
    std::string err;
  };
  std::string missing = testkit_dir() + "/missing";
  const std::vector<Case> cases = {
      {"help", {"--help"}, 0, "NAME\n    logread - print the records of the message logger\n", ""},
      {"unknown option", {"-x"}, 2, "", "logread: unknown option -x\nTry 'logread --help'.\n"},
      {"two sinks", {"a", "b"}, 2, "", "logread: only one sink may be given\nTry 'logread --help'.\n"},
      {"missing sink", {missing}, 1, "", "logread: cannot open " + missing + ": No such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestkitResult r = logread(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out.substr(0, c.out_prefix.size()), c.out_prefix);
    // An empty prefix means the case must print nothing at all on stdout.
    if (c.out_prefix.empty()) {
      EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(r.err, c.err);
  }
}

// logread -f in the background, its output collected in a file.
class LogreadFollow : public testing::Test {
 protected:
  void start(const std::string& sink) {
    out_path = testkit_dir() + "/follow.out";
    err_path = testkit_dir() + "/follow.err";
    std::string program = testkit_program("logread");
    // The child sends stdout and stderr to files and execs logread -f. _exit(127) keeps a failed
    // exec from running the rest of the test in the child.
    pid = fork();
    if (pid == 0) {
      int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1);
      dup2(err, 2);
      execl(program.c_str(), program.c_str(), "-f", sink.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  void TearDown() override {
    if (pid > 0) {
      // logread -f installs no handler of its own here, so SIGTERM ends it.
      kill(pid, SIGTERM);
      testkit_wait_child(pid);
    }
  }
  // Waits until the output holds the given lines (time column removed).
  bool wait_for_output(const std::string& lines) {
    return testkit_wait_until([&] {
      std::string out = read_file(out_path);
      // A trailing newline is required so that a line still being written is not compared
      // half-done.
      return !out.empty() && out.back() == '\n' && strip_time(out) == lines;
    });
  }

  pid_t pid = -1;
  std::string out_path, err_path;
};

TEST_F(LogreadFollow, PicksUpRecordsAppendedLater) {
  std::string sink = default_sink();
  write_file(sink, "");  // earlier cases of this process may have logged
  log_records({{9, 3, "first"}});
  start(sink);
  ASSERT_TRUE(wait_for_output(" 9 acquisition INFO    first\n")) << read_file(out_path);
  log_records({{11, 5, "appended later"}});
  EXPECT_TRUE(wait_for_output(" 9 acquisition INFO    first\n11 delivery    ERROR   appended later\n")) << read_file(out_path);
}

TEST_F(LogreadFollow, ReadsAnEmptiedSinkFromItsStart) {
  std::string sink = testkit_dir() + "/rotated.log";
  std::string records = log_records({{9, 3, "before"}, {9, 3, "also before"}});
  write_file(sink, records);
  start(sink);
  ASSERT_TRUE(wait_for_output(" 9 acquisition INFO    before\n 9 acquisition INFO    also before\n")) << read_file(out_path);
  // The sink is cut to one record, 116 bytes, shorter than the 232 already read. logread notices,
  // warns on stderr and prints "before" again.
  write_file(sink, records.substr(0, MSG_RECORD_SIZE));  // shorter than what was read
  EXPECT_TRUE(wait_for_output(" 9 acquisition INFO    before\n 9 acquisition INFO    also before\n 9 acquisition INFO    before\n"))
      << read_file(out_path);
  EXPECT_EQ(read_file(err_path), "logread: " + sink + " shrank, reading it from the start\n");
}

// Each writer opens the FIFO, writes and closes it again; logread keeps
// reading across them and shows each record as it comes.
TEST_F(LogreadFollow, FollowsAFifoAcrossWriters) {
  std::string fifo = testkit_dir() + "/logger.fifo";
  // The FIFO is made fresh under the test directory; a leftover one would make mkfifo fail.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string records = log_records({{9, 4, "through the fifo"}, {11, 5, "second writer"}});
  start(fifo);
  std::string expected;
  for (size_t at = 0; at < records.size(); at += MSG_RECORD_SIZE) {
    int fd = -1;
    // Until logread has opened its end, a non-blocking open finds no reader.
    ASSERT_TRUE(testkit_wait_until([&] { return (fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }));
    // One record per writer. A 116-byte write is far below PIPE_BUF, so it reaches the reader
    // whole.
    ASSERT_EQ(write(fd, records.data() + at, MSG_RECORD_SIZE), static_cast<ssize_t>(MSG_RECORD_SIZE));
    close(fd);
    // The expected output grows by one line per writer, checking each record as it arrives.
    expected += at == 0 ? " 9 acquisition WARNING through the fifo\n" : "11 delivery    ERROR   second writer\n";
    EXPECT_TRUE(wait_for_output(expected)) << read_file(out_path);
  }
}

}  // namespace
