// Children in groups of their own: stopping a group, leaving an ended child uncollected, and
// the guardian and exit path that keep children from outliving the launcher (driven through
// tests/fixtures/child_group_probe.cpp, which plays the launcher).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "posix/process.h"
#include "support/test_support.h"

namespace zelkor {
namespace {

using namespace std::chrono_literals;

// One-letter state from /proc ('Z' for a zombie); 0 when the process is gone.
char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto paren = text.rfind(')');
  return paren == std::string::npos || paren + 2 >= text.size() ? 0 : text[paren + 2];
}

bool running(pid_t pid) {
  char state = process_state(pid);
  return state != 0 && state != 'Z';
}

bool collected(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD; }

std::string read_line(Fd& fd) {
  std::string line;
  char c;
  while (::read(fd.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

std::vector<long> numbers(const std::string& line) {
  std::istringstream in(line);
  std::vector<long> out;
  for (long n; in >> n;) out.push_back(n);
  return out;
}

// A shell that starts "sleep 300" in its own group, prints its pid, then runs `then`.
struct ShellWithGrandchild {
  pid_t pid = -1;
  pid_t grandchild = -1;

  explicit ShellWithGrandchild(const std::string& then) {
    Command command{"sh", {"-c", "sleep 300 & echo $!; " + then}};
    command.out = Stdio::pipe;
    auto spawned = spawn(command);
    EXPECT_TRUE(spawned.ok());
    if (!spawned) return;
    pid = spawned.value().pid;
    grandchild = static_cast<pid_t>(std::stol("0" + read_line(spawned.value().out)));
  }
};

TEST(ChildGroups, EachChildLeadsAGroupOfItsOwn) {
  auto spawned = spawn(Command{"sleep", {"30"}});
  ASSERT_TRUE(spawned.ok());
  const pid_t pid = spawned.value().pid;
  EXPECT_EQ(::getpgid(pid), pid);
  EXPECT_NE(::getpgid(pid), ::getpgrp());
  stop_group(pid);
  EXPECT_TRUE(collected(pid)) << "stop_group collects the child";
}

TEST(ChildGroups, StopGroupEndsWhatTheChildLeftInItsGroup) {
  struct Case {
    const char* leader;
    const char* then;
  };
  for (const Case& c : {Case{"still running", "wait"}, Case{"already exited", "exit 0"}}) {
    SCOPED_TRACE(c.leader);
    ShellWithGrandchild shell(c.then);
    ASSERT_GT(shell.grandchild, 0);
    if (std::string(c.then) == "exit 0") {
      ASSERT_TRUE(testing::wait_until([&] { return process_state(shell.pid) == 'Z'; }, 5s));
    }
    ASSERT_TRUE(running(shell.grandchild));
    stop_group(shell.pid);
    EXPECT_TRUE(collected(shell.pid));
    EXPECT_TRUE(testing::wait_until([&] { return !running(shell.grandchild); }, 5s))
        << "the grandchild in the group is ended";
  }
}

TEST(PeekExit, LeavesAnEndedChildUncollectedWithTheStatusWaitReports) {
  for (const char* script : {"exit 0", "exit 3", "kill -KILL $$", "kill -TERM $$",
                             "kill -SEGV $$"}) {
    SCOPED_TRACE(script);
    auto spawned = spawn(Command{"sh", {"-c", script}});
    ASSERT_TRUE(spawned.ok());
    const pid_t pid = spawned.value().pid;
    std::optional<int> peeked;
    ASSERT_TRUE(testing::wait_until(
        [&] {
          auto p = peek_exit(pid);
          if (p.ok() && p.value()) peeked = p.value();
          return peeked.has_value();
        },
        5s));
    // Still a zombie: its number, and so its group's, stays reserved until collected.
    EXPECT_EQ(process_state(pid), 'Z');
    auto again = peek_exit(pid);
    ASSERT_TRUE(again.ok() && again.value());
    EXPECT_EQ(*again.value(), *peeked);
    auto waited = wait_blocking(pid);
    ASSERT_TRUE(waited.ok());
    EXPECT_EQ(*peeked, waited.value()) << exit_status_text(*peeked) << " vs "
                                       << exit_status_text(waited.value());
  }
}

// The probe's first line: the guardian, the child and the grandchild.
struct Probe {
  pid_t pid = -1;
  Fd out;
  pid_t guardian = -1, child = -1, grandchild = -1;

  explicit Probe(const std::string& mode) {
    Command command{testing::binary_dir() + "/child_group_probe", {mode}};
    command.out = Stdio::pipe;
    auto spawned = spawn(command);
    EXPECT_TRUE(spawned.ok()) << (spawned.ok() ? "" : spawned.error().text());
    if (!spawned) return;
    pid = spawned.value().pid;
    out = std::move(spawned.value().out);
    auto pids = numbers(read_line(out));
    EXPECT_EQ(pids.size(), 3u);
    if (pids.size() != 3) return;
    guardian = static_cast<pid_t>(pids[0]);
    child = static_cast<pid_t>(pids[1]);
    grandchild = static_cast<pid_t>(pids[2]);
  }
  // A failing case leaves nothing running behind it.
  ~Probe() {
    for (pid_t p : {pid, guardian, child, grandchild}) {
      if (p > 0 && running(p)) ::kill(p, SIGKILL);
    }
    if (pid > 0) (void)wait_nohang(pid);
  }
};

TEST(ChildGuardian, EndsTheGroupsOfALauncherThatDiesAfterItsSpawningThreadEnded) {
  struct Case {
    const char* mode;
    int signal;  // sent from here; 0: the probe crashes by itself
    int ended_by;
  };
  for (const Case& c : {Case{"wait", SIGKILL, SIGKILL}, Case{"abort", 0, SIGABRT}}) {
    SCOPED_TRACE(c.mode);
    Probe probe(c.mode);
    ASSERT_GT(probe.grandchild, 0);
    ASSERT_GT(probe.guardian, 0);
    if (c.signal) {
      EXPECT_TRUE(running(probe.child));
      EXPECT_TRUE(running(probe.grandchild));
      ::kill(probe.pid, c.signal);
    }
    auto status = wait_blocking(probe.pid);
    ASSERT_TRUE(status.ok());
    EXPECT_TRUE(WIFSIGNALED(status.value()) && WTERMSIG(status.value()) == c.ended_by);
    for (pid_t pid : {probe.child, probe.grandchild, probe.guardian}) {
      EXPECT_TRUE(testing::wait_until([&] { return !running(pid); }, 5s))
          << "process " << pid << " outlived the launcher";
    }
  }
}

TEST(ChildGuardian, ExitPathEndsEveryGroupAndRefusesNewChildren) {
  Probe probe("exit");
  ASSERT_GT(probe.grandchild, 0);
  EXPECT_EQ(read_line(probe.out), "signal: 9 (SIGKILL)");
  EXPECT_EQ(read_line(probe.out), "refused");
  auto status = wait_blocking(probe.pid);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(exit_status_text(status.value()), "exit status: 0");
  for (pid_t pid : {probe.grandchild, probe.guardian}) {
    EXPECT_TRUE(testing::wait_until([&] { return !running(pid); }, 5s))
        << "process " << pid << " outlived the launcher";
  }
}

}  // namespace
}  // namespace zelkor
