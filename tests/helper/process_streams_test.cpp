// A program's standard input streamed from a file through a line filter, and
// two programs joined by a pipe.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "helper/process.h"
#include "helper/process_support.h"
#include "support/process_facts.h"

namespace korvex {
namespace {

using proc_test::error_of;

std::vector<std::string> sh(const std::string& line) { return {"/bin/sh", "-c", line}; }

using test::children_of;

class StreamsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::prepare_app_dir(); }
};

bool drops_marked(std::string_view head) { return !head.starts_with("DROP"); }

TEST_F(StreamsTest, LineFilterKeepsWholeLinesAcrossBufferBoundaries) {
  const std::string dir = proc_test::scratch_dir("line-filter");
  // Lines of many lengths, some longer than the judged head, so lines cross
  // every read boundary; the last line has no line end.
  std::string input, expected;
  for (int i = 0; i < 400; ++i) {
    const size_t len = (i % 7 == 0) ? kLineHeadBytes + 1000 + i : static_cast<size_t>(i * 37 % 5000);
    const bool drop = i % 3 == 0;
    std::string line = (drop ? "DROP" : "keep") + std::string(len, static_cast<char>('a' + i % 26));
    line += (i == 399) ? "" : "\n";
    input += line;
    if (!drop) expected += line;
  }
  input += "DROP-last-without-line-end";
  std::ofstream(dir + "in.txt", std::ios::binary) << input;

  CommandOptions options;
  options.stdin_file = dir + "in.txt";
  options.stdin_line_filter = drops_marked;
  CommandResult result = run_command_result({"cat"}, options);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out.size(), expected.size());
  EXPECT_TRUE(result.out == expected);
}

TEST_F(StreamsTest, LineFilterStopsWhenTheProgramStopsReading) {
  const std::string dir = proc_test::scratch_dir("line-filter-stop");
  {
    std::ofstream out(dir + "big.txt", std::ios::binary);
    for (int i = 0; i < 200000; ++i) out << "line " << i << " of a file larger than any pipe buffer\n";
  }
  CommandOptions options;
  options.stdin_file = dir + "big.txt";
  options.stdin_line_filter = [](std::string_view) { return true; };
  CommandResult result = run_command_result({"head", "-c", "7"}, options);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "line 0 ");
}

TEST_F(StreamsTest, PipelineReportsBothStatusesAndErrorOutputs) {
  struct Case {
    const char* name;
    std::string first, second;
    int first_code, second_code;
    std::string out, first_err, second_err;
  } cases[] = {
      {"both succeed", "printf 'a\\nb\\n'", "wc -l", 0, 0, "2\n", "", ""},
      {"first fails", "echo part; echo boom >&2; exit 3", "cat", 3, 0, "part\n", "boom\n", ""},
      {"second fails", "echo data", "cat >/dev/null; echo bad >&2; exit 4", 0, 4, "", "", "bad\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PipelineResult r = run_pipeline(sh(c.first), sh(c.second));
    EXPECT_EQ(r.first.exit_code, c.first_code);
    EXPECT_EQ(r.second.exit_code, c.second_code);
    EXPECT_EQ(r.second.out, c.out);
    EXPECT_EQ(r.first.err, c.first_err);
    EXPECT_EQ(r.second.err, c.second_err);
  }
  EXPECT_EQ(children_of(::getpid()), std::vector<pid_t>{});
}

TEST_F(StreamsTest, PipelineGivesEachSideOnlyItsOwnEnvironment) {
  CommandOptions second;
  second.env["KORVEX_PIPE_SECRET"] = "s3cret";
  PipelineResult r = run_pipeline(sh("printf '%s' \"${KORVEX_PIPE_SECRET-unset}\" >&2"),
                                  sh("cat; printf '%s' \"$KORVEX_PIPE_SECRET\""), {}, second);
  EXPECT_EQ(r.first.err, "unset");
  EXPECT_EQ(r.second.out, "s3cret");
  EXPECT_EQ(::getenv("KORVEX_PIPE_SECRET"), nullptr);
}

TEST_F(StreamsTest, PipelineWhoseSecondProgramCannotStartLeavesNothingRunning) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of([] { run_pipeline(sh("sleep 20"), {"/nonexistent/korvex-prog"}); }),
            "cannot run /nonexistent/korvex-prog: No such file or directory");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(children_of(::getpid()), std::vector<pid_t>{});
}

}  // namespace
}  // namespace korvex
