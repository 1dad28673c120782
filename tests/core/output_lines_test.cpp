#include "core/output_lines.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "posix/process.h"
#include "support/test_support.h"

namespace zelkor {
namespace {

using namespace std::chrono_literals;
using testing::open_fds;

// Runs the collector over `bytes` written into a pipe (all of it fits the pipe buffer).
std::vector<std::string> collect(const std::string& bytes) {
  auto pipe = make_pipe();
  EXPECT_TRUE(pipe.ok());
  auto& [read_end, write_end] = pipe.value();
  EXPECT_EQ(::write(write_end.get(), bytes.data(), bytes.size()),
            static_cast<ssize_t>(bytes.size()));
  write_end.reset();
  auto lines = std::make_shared<OutputLines>();
  collect_output_lines(std::move(read_end), lines);
  std::lock_guard lock(lines->mutex);
  return lines->lines;
}

struct CollectCase {
  const char* name;
  std::string input;
  std::vector<std::string> expected;
};

TEST(CollectOutputLines, SplitsStreamIntoLines) {
  const std::string big(8190, 'x');
  const std::string crlf_edge(8191, 'y');
  const CollectCase cases[] = {
      {"lf", "one\ntwo\n", {"one", "two"}},
      {"crlf", "one\r\ntwo\r\n", {"one", "two"}},
      {"only one cr removed", "one\r\r\n", {"one\r"}},
      {"final line without lf", "one\ntwo", {"one", "two"}},
      {"final cr is kept", "one\ntwo\r", {"one", "two\r"}},
      {"empty lines", "\n\r\n\n", {"", "", ""}},
      {"empty stream", "", {}},
      {"utf8 and nul", std::string("引擎\n") + std::string("a\0b\n", 4),
       {"引擎", std::string("a\0b", 3)}},
      {"invalid utf8 ends collection", "before\nbad \xff line\nafter\n", {"before"}},
      {"truncated utf8 at end", "before\nend \xe5\xbc", {"before"}},
      {"surrogate is invalid", "ok\n\xed\xa0\x80\nafter\n", {"ok"}},
      // The three bytes of "中" straddle the first 8192-byte read.
      {"character across read boundary", big + "中\nnext\n", {big + "中", "next"}},
      // The "\r" is the last byte of one read and the "\n" the first of the next.
      {"crlf across read boundary", crlf_edge + "\r\nnext\n", {crlf_edge, "next"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(collect(c.input), c.expected) << c.name;
  }
}

TEST(CollectOutputLines, ClosesItsReadEndAndStopsOnReadError) {
  auto before = open_fds();
  collect("line\n");
  EXPECT_EQ(open_fds(), before) << "the pipe's read end leaked";

  // Reading a directory fails: the collection ends at once with nothing and closes it.
  int dir = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  auto lines = std::make_shared<OutputLines>();
  collect_output_lines(Fd(dir), lines);
  EXPECT_TRUE(lines->lines.empty());
  EXPECT_EQ(::fcntl(dir, F_GETFD), -1) << "descriptor still open after a read error";
}

TEST(CollectOutputLines, DetachedCollectorDrainsLiveWriter) {
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe.ok());
  auto& [read_end, write_end] = pipe.value();
  auto lines = std::make_shared<OutputLines>();
  spawn_output_collector(std::move(read_end), lines);
  std::string first = "first\n", second = "second";
  ASSERT_EQ(::write(write_end.get(), first.data(), first.size()), 6);
  ASSERT_TRUE(testing::wait_until([&] { return output_tail(*lines) == "first"; }, 2000ms));
  ASSERT_EQ(::write(write_end.get(), second.data(), second.size()), 6);
  write_end.reset();
  EXPECT_TRUE(testing::wait_until([&] { return output_tail(*lines) == "first\nsecond"; }, 2000ms));
}

TEST(OutputLines, DropsOldestTwoHundredPastFourHundred) {
  OutputLines lines;
  for (int i = 1; i <= 401; ++i) lines.append("line " + std::to_string(i));
  ASSERT_EQ(lines.lines.size(), 401u);
  EXPECT_EQ(lines.lines.front(), "line 1");

  lines.append("line 402");
  ASSERT_EQ(lines.lines.size(), 202u);
  EXPECT_EQ(lines.lines.front(), "line 201");
  EXPECT_EQ(lines.lines.back(), "line 402");

  // Never more than 401, whatever arrives.
  for (int i = 403; i <= 2000; ++i) lines.append("line " + std::to_string(i));
  EXPECT_LE(lines.lines.size(), 401u);
  EXPECT_EQ(lines.lines.back(), "line 2000");
}

TEST(OutputTail, LastTwelveJoinedWithoutFinalLineEnd) {
  struct Case {
    int count;
    std::string expected;
  };
  std::string last_twelve;
  for (int i = 289; i <= 300; ++i) last_twelve += (i == 289 ? "" : "\n") + std::to_string(i);
  const Case cases[] = {{0, ""}, {1, "1"}, {5, "1\n2\n3\n4\n5"}, {12, "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12"},
                        {300, last_twelve}};
  for (const auto& c : cases) {
    OutputLines lines;
    for (int i = 1; i <= c.count; ++i) lines.append(std::to_string(i));
    EXPECT_EQ(output_tail(lines), c.expected) << c.count << " lines";
  }
}

}  // namespace
}  // namespace zelkor
