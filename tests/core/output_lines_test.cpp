#include "core/output_lines.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "posix/process.h"
#include "support/test_support.h"

namespace zelkor {
namespace {

using namespace std::chrono_literals;
using testing::open_fds;

const std::string R = "\xEF\xBF\xBD";    // U+FFFD
const std::string CUT = "\xE2\x80\xA6";  // the marker of a cut line
constexpr size_t CAP = 16 * 1024;

// Runs the collector over `bytes` fed into a pipe by a writer thread.
std::vector<std::string> collect(const std::string& bytes) {
  auto pipe = make_pipe();
  EXPECT_TRUE(pipe.ok());
  auto& [read_end, write_end] = pipe.value();
  std::thread writer([&bytes, fd = write_end.release()] {
    std::string_view rest(bytes);
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    ::close(fd);
  });
  auto lines = std::make_shared<OutputLines>();
  collect_output_lines(std::move(read_end), lines);
  writer.join();
  std::lock_guard lock(lines->mutex);
  return lines->lines;
}

struct Case {
  const char* name;
  std::string input;
  std::vector<std::string> expected;
};

TEST(CollectOutputLines, SplitsStreamIntoLines) {
  const std::string big(8190, 'x');
  const std::string crlf_edge(8191, 'y');
  const Case cases[] = {
      {"lf", "one\ntwo\n", {"one", "two"}},
      {"crlf", "one\r\ntwo\r\n", {"one", "two"}},
      {"only one cr removed", "one\r\r\n", {"one\r"}},
      {"final line without lf", "one\ntwo", {"one", "two"}},
      {"final cr is kept", "one\ntwo\r", {"one", "two\r"}},
      {"empty lines", "\n\r\n\n", {"", "", ""}},
      {"empty stream", "", {}},
      {"utf8 and nul", std::string("引擎\n") + std::string("a\0b\n", 4),
       {"引擎", std::string("a\0b", 3)}},
      // Invalid UTF-8 is decoded lossily and reading goes on.
      {"invalid utf8 is replaced", "before\nbad \xff line\nafter\n",
       {"before", "bad " + R + " line", "after"}},
      {"truncated utf8 at end", "before\nend \xe5\xbc", {"before", "end " + R}},
      {"surrogate is replaced", "ok\n\xed\xa0\x80\nafter\n", {"ok", R + R + R, "after"}},
      // The three bytes of "中" straddle the first 8192-byte read.
      {"character across read boundary", big + "中\nnext\n", {big + "中", "next"}},
      // The "\r" is the last byte of one read and the "\n" the first of the next.
      {"crlf across read boundary", crlf_edge + "\r\nnext\n", {crlf_edge, "next"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(collect(c.input), c.expected) << c.name;
  }
}

TEST(CollectOutputLines, CapsEachLineAndMarksTheCut) {
  const std::string x(CAP, 'x');
  const Case cases[] = {
      {"exactly the cap", x + "\nnext\n", {x, "next"}},
      {"the cap and a crlf", x + "\r\nnext\n", {x, "next"}},
      {"one byte over", x + "y\nnext\n", {x + CUT, "next"}},
      {"far over", x + std::string(200'000, 'y') + "\nnext\n", {x + CUT, "next"}},
      {"over at the end of the stream", x + "yz", {x + CUT}},
      // A character that would cross the cap is left out whole.
      {"character across the cap", std::string(CAP - 1, 'x') + "中\n",
       {std::string(CAP - 1, 'x') + CUT}},
      // Replacement characters take more room than the bytes they stand for.
      {"replacements past the cap", std::string(CAP / 2, '\xff') + "\n",
       {[] {
          std::string r;
          while (r.size() + R.size() <= CAP) r += R;
          return r + CUT;
        }()}},
      {"progress stream without line ends", [] {
         std::string s;
         while (s.size() < 3 * CAP) s += "42%\r";
         return s + "\ndone\n";
       }(), {[] {
         std::string s;
         while (s.size() < CAP) s += "42%\r";
         return s.substr(0, CAP) + CUT;
       }(), "done"}},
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

TEST(OutputLines, WaitDrainedFollowsEveryCollectorOfTheList) {
  auto out = make_pipe(), err = make_pipe();
  ASSERT_TRUE(out.ok() && err.ok());
  auto lines = std::make_shared<OutputLines>();
  spawn_output_collector(std::move(out.value().first), lines);
  spawn_output_collector(std::move(err.value().first), lines);
  EXPECT_FALSE(lines->wait_drained(50ms)) << "both writers are still open";
  out.value().second.reset();
  EXPECT_FALSE(lines->wait_drained(50ms)) << "one writer is still open";
  ASSERT_EQ(::write(err.value().second.get(), "last words", 10), 10);
  err.value().second.reset();
  // The final line without a line end is appended before the stream counts as ended.
  EXPECT_EQ(drained_tail(*lines, 5000ms), "last words");
  EXPECT_TRUE(lines->wait_drained(0ms));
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

TEST(OutputLines, KeepsAtMostOneMebibyteDroppingTheOldestHalf) {
  OutputLines lines;
  const std::string block(CAP, 'b');  // 64 of them fill the byte bound exactly
  for (int i = 1; i <= 64; ++i) lines.append(std::to_string(i % 10) + block.substr(1));
  ASSERT_EQ(lines.lines.size(), 64u);
  // The next one would pass 1 MiB: the oldest go until at most half of it is kept.
  lines.append("new");
  ASSERT_EQ(lines.lines.size(), 33u);
  EXPECT_EQ(lines.lines.front()[0], '3');  // line 33 is the oldest kept
  EXPECT_EQ(lines.lines.back(), "new");

  // Whatever arrives, the bytes stay bounded and the newest line is kept.
  for (int i = 0; i < 1000; ++i) lines.append(std::string(CAP + i % 7, 'c'));
  size_t bytes = 0;
  for (const auto& line : lines.lines) bytes += line.size();
  EXPECT_LE(bytes, 1024u * 1024u);
  EXPECT_EQ(lines.lines.back().size(), CAP + 999 % 7);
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
