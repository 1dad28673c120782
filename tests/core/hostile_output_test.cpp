// What a hostile child prints must cost the collector bounded memory and linear time.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/output_lines.h"
#include "posix/process.h"
#include "support/test_support.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZELKOR_SANITIZED 1  // shadow memory and quarantines make resident sizes meaningless
#endif

namespace zelkor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string CUT = "\xE2\x80\xA6";

// This process's peak resident memory since the last reset, in KiB (Linux's VmHWM).
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word) {
    if (word == "VmHWM:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
  }
  return -1;
}

// Writing "5" to clear_refs resets the peak to the current resident size.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Hostile {
  const char* name;
  std::string script;  // writes to its standard output, which the collector reads
};

TEST(HostileOutput, BoundedMemoryAndLinearTime) {
  const Hostile cases[] = {
      {"one 100 MB line", "head -c 104857600 /dev/zero | tr '\\0' x; echo; echo after"},
      {"300 lines of 1 MB", "python3 -c \"import sys; [sys.stdout.buffer.write(b'x' * 1048575 + "
                            "b'\\\\n') for _ in range(300)]\"; echo after"},
      {"100 MB of \\r progress", "yes 42% | tr '\\n' '\\r' | head -c 104857600; echo; echo after"},
  };
  for (const auto& c : cases) {
    Command command;
    // A session of its own, so that a stuck case can be ended with its whole pipeline.
    command.program = "setsid";
    command.args = {"sh", "-c", c.script};
    command.in = Stdio::null;
    command.out = Stdio::pipe;
    auto spawned = spawn(command);
    ASSERT_TRUE(spawned.ok()) << spawned.error().text();
    const pid_t pid = spawned.value().child.pid();

    auto lines = std::make_shared<OutputLines>();
    std::atomic<bool> done{false};
    reset_peak_rss();
    const long base = peak_rss_kib();
    const auto began = Clock::now();
    std::thread collector([&, fd = std::move(spawned.value().out)]() mutable {
      collect_output_lines(std::move(fd), lines);
      done = true;
    });
    const bool finished = testing::wait_until([&] { return done.load(); }, 60'000ms, 20ms);
    if (!finished) ::kill(-pid, SIGKILL);
    collector.join();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
    const long growth = peak_rss_kib() - base;
    (void)spawned.value().child.wait();
    std::printf("%s: peak resident growth %ld KiB, %lld ms\n", c.name, growth,
                static_cast<long long>(took.count()));

    EXPECT_TRUE(finished) << c.name << ": still reading after 60 s";
    std::lock_guard lock(lines->mutex);
    ASSERT_GE(lines->lines.size(), 2u) << c.name;
    EXPECT_EQ(lines->lines.back(), "after") << c.name;
    const std::string& cut = lines->lines[lines->lines.size() - 2];
    EXPECT_EQ(cut.size(), MAX_LINE_BYTES + CUT.size()) << c.name;
    EXPECT_TRUE(cut.ends_with(CUT)) << c.name;
#ifndef ZELKOR_SANITIZED
    EXPECT_LT(growth, 16 * 1024) << c.name << ": KiB of peak resident growth";
#endif
  }
}

}  // namespace
}  // namespace zelkor
