// Children in groups of their own: stopping a group, leaving an ended child uncollected, and
// the guardian and exit path that keep children from outliving the launcher (driven through
// tests/fixtures/child_group_probe.cpp, which plays the launcher).
#include <glib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "posix/child_groups.h"
#include "posix/process.h"
#include "support/test_support.h"

namespace zelkor {
namespace {

using namespace std::chrono_literals;

using testing::process_running;
using testing::process_state;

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
  Child child;
  pid_t pid = -1;
  pid_t grandchild = -1;

  explicit ShellWithGrandchild(const std::string& then,
                               Child::OnDrop on_drop = Child::OnDrop::stop) {
    Command command{"sh", {"-c", "sleep 300 & echo $!; " + then}};
    command.out = Stdio::pipe;
    auto spawned = spawn(command, on_drop);
    EXPECT_TRUE(spawned.ok());
    if (!spawned) return;
    child = std::move(spawned.value().child);
    pid = child.pid();
    grandchild = static_cast<pid_t>(std::stol("0" + read_line(spawned.value().out)));
  }
};

TEST(ChildGroups, EachChildLeadsAGroupOfItsOwn) {
  auto spawned = spawn(Command{"sleep", {"30"}});
  ASSERT_TRUE(spawned.ok());
  Child& child = spawned.value().child;
  const pid_t pid = child.pid();
  EXPECT_EQ(::getpgid(pid), pid);
  EXPECT_NE(::getpgid(pid), ::getpgrp());
  child.stop();
  EXPECT_FALSE(child);
  EXPECT_TRUE(collected(pid)) << "stop collects the child";
}

// However the owning handle lets go of a child that stops on drop, the whole group ends and
// the child is collected; a moved-from handle lets go of nothing.
TEST(ChildGroups, EveryWayOfLettingGoEndsWhatTheChildLeftInItsGroup) {
  struct Case {
    const char* leader;
    const char* then;
  };
  enum class LetGo { stop, drop, assign_over, drop_after_move };
  for (const Case& c : {Case{"still running", "wait"}, Case{"already exited", "exit 0"}}) {
    for (LetGo how : {LetGo::stop, LetGo::drop, LetGo::assign_over, LetGo::drop_after_move}) {
      SCOPED_TRACE(std::string(c.leader) + ", way " + std::to_string(static_cast<int>(how)));
      auto shell = std::make_unique<ShellWithGrandchild>(c.then);
      const pid_t pid = shell->pid, grandchild = shell->grandchild;
      ASSERT_GT(grandchild, 0);
      if (std::string(c.then) == "exit 0") {
        ASSERT_TRUE(testing::wait_until([&] { return process_state(pid) == 'Z'; }, 5s));
      }
      ASSERT_TRUE(process_running(grandchild));
      Child moved_to;
      switch (how) {
        case LetGo::stop: shell->child.stop(); break;
        case LetGo::drop: shell.reset(); break;
        case LetGo::assign_over: {
          auto other = spawn(Command{"true"});
          ASSERT_TRUE(other.ok());
          shell->child = std::move(other.value().child);
          break;
        }
        case LetGo::drop_after_move:
          moved_to = std::move(shell->child);
          shell.reset();
          EXPECT_TRUE(process_running(grandchild)) << "the moved-from handle ended the group";
          moved_to = Child();
          break;
      }
      EXPECT_TRUE(collected(pid));
      EXPECT_TRUE(testing::wait_until([&] { return !process_running(grandchild); }, 5s))
          << "the grandchild in the group is ended";
    }
  }
}

TEST(ChildGroups, ADetachedChildRunsOnAfterItsHandleIsDropped) {
  pid_t pid = -1;
  {
    ShellWithGrandchild shell("wait", Child::OnDrop::detach);
    pid = shell.pid;
    ASSERT_GT(shell.grandchild, 0);
  }
  EXPECT_TRUE(process_running(pid));
  EXPECT_FALSE(collected(pid));
  ::kill(-pid, SIGKILL);
  (void)wait_blocking(pid);
}

TEST(ChildWait, WakesWhenTheChildEndsAndAtTheLimitWhileItRuns) {
  struct Case {
    const char* script;
    std::chrono::milliseconds limit;
    bool ends;
  };
  // A child ending early must not cost the whole limit; one that runs costs exactly the limit.
  for (const Case& c : {Case{"sleep 0.2", 20s, true}, Case{"exec sleep 30", 300ms, false}}) {
    SCOPED_TRACE(c.script);
    auto spawned = spawn(Command{"sh", {"-c", c.script}});
    ASSERT_TRUE(spawned.ok());
    Child& child = spawned.value().child;
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(child.wait_exit_for(c.limit), c.ends);
    const auto took = std::chrono::steady_clock::now() - began;
    if (c.ends) {
      EXPECT_LT(took, 10s) << "the wait slept to its limit";
      auto status = child.peek_exit();
      ASSERT_TRUE(status.ok() && status.value());
    } else {
      EXPECT_GE(took, c.limit);
    }
    // A copy of the watch serves a waiter that does not hold the handle.
    Fd watch = child.exit_watch();
    EXPECT_TRUE(watch.valid());
    EXPECT_EQ(wait_exit_watch(watch, 100ms), c.ends);
  }
}

TEST(PeekExit, LeavesAnEndedChildUncollectedWithTheStatusWaitReports) {
  for (const char* script : {"exit 0", "exit 3", "kill -KILL $$", "kill -TERM $$",
                             "kill -SEGV $$"}) {
    SCOPED_TRACE(script);
    auto spawned = spawn(Command{"sh", {"-c", script}});
    ASSERT_TRUE(spawned.ok());
    Child& child = spawned.value().child;
    const pid_t pid = child.pid();
    std::optional<int> peeked;
    ASSERT_TRUE(testing::wait_until(
        [&] {
          auto p = child.peek_exit();
          if (p.ok() && p.value()) peeked = p.value();
          return peeked.has_value();
        },
        5s));
    // Still a zombie: its number, and so its group's, stays reserved until collected.
    EXPECT_EQ(process_state(pid), 'Z');
    auto again = child.peek_exit();
    ASSERT_TRUE(again.ok() && again.value());
    EXPECT_EQ(*again.value(), *peeked);
    auto waited = child.wait();
    ASSERT_TRUE(waited.ok());
    EXPECT_FALSE(child);
    EXPECT_EQ(*peeked, waited.value()) << exit_status_text(*peeked) << " vs "
                                       << exit_status_text(waited.value());
  }
}

// The probe's first line: the guardian, the child and the grandchild.
struct Probe {
  Child launcher;
  pid_t pid = -1;
  Fd out;
  pid_t guardian = -1, child = -1, grandchild = -1;

  explicit Probe(const std::string& mode) {
    Command command{testing::binary_dir() + "/child_group_probe", {mode}};
    command.out = Stdio::pipe;
    auto spawned = spawn(command);
    EXPECT_TRUE(spawned.ok()) << (spawned.ok() ? "" : spawned.error().text());
    if (!spawned) return;
    launcher = std::move(spawned.value().child);
    pid = launcher.pid();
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
    for (pid_t p : {guardian, child, grandchild}) {
      if (p > 0 && process_running(p)) ::kill(p, SIGKILL);
    }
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
      EXPECT_TRUE(process_running(probe.child));
      EXPECT_TRUE(process_running(probe.grandchild));
      ::kill(probe.pid, c.signal);
    }
    auto status = probe.launcher.wait();
    ASSERT_TRUE(status.ok());
    EXPECT_TRUE(WIFSIGNALED(status.value()) && WTERMSIG(status.value()) == c.ended_by);
    for (pid_t pid : {probe.child, probe.grandchild, probe.guardian}) {
      EXPECT_TRUE(testing::wait_until([&] { return !process_running(pid); }, 5s))
          << "process " << pid << " outlived the launcher";
    }
  }
}

TEST(ChildGuardian, ExitPathEndsEveryGroupAndRefusesNewChildren) {
  Probe probe("exit");
  ASSERT_GT(probe.grandchild, 0);
  EXPECT_EQ(read_line(probe.out), "signal: 9 (SIGKILL)");
  EXPECT_EQ(read_line(probe.out), "refused");
  auto status = probe.launcher.wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(exit_status_text(status.value()), "exit status: 0");
  for (pid_t pid : {probe.grandchild, probe.guardian}) {
    EXPECT_TRUE(testing::wait_until([&] { return !process_running(pid); }, 5s))
        << "process " << pid << " outlived the launcher";
  }
}

// The launcher is a subreaper; a test that plays it stops being one when it ends.
struct Subreaper {
  Subreaper() { EXPECT_TRUE(adopt_orphans()); }
  ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

bool reaped(pid_t pid) { return ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0; }

// A process in a session of its own whose parent has exited: adopted by this process.
pid_t orphan(const std::vector<std::pair<std::string, std::string>>& env) {
  Command command{"sh", {"-c", "setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $!"}};
  command.env = env;
  command.out = Stdio::pipe;
  auto spawned = spawn(command);
  EXPECT_TRUE(spawned.ok());
  if (!spawned) return -1;
  const pid_t pid = static_cast<pid_t>(std::stol("0" + read_line(spawned.value().out)));
  EXPECT_TRUE(spawned.value().child.wait().ok());
  EXPECT_TRUE(testing::wait_until([&] { return testing::parent_of(pid) == ::getpid(); }, 5s));
  return pid;
}

TEST(Strays, AnEnginesOrphansEndWithItOthersAreOnlyCollectedOnceDead) {
  Subreaper subreaper;
  const std::string marker = "ZELKOR_STRAY_TEST=1";
  const pid_t marked = orphan({{"ZELKOR_STRAY_TEST", "1"}});
  const pid_t unmarked = orphan({});
  ASSERT_GT(marked, 0);
  ASSERT_GT(unmarked, 0);

  collect_strays(marker);
  end_strays();
  EXPECT_TRUE(testing::wait_until(
      [&] {
        collect_strays(marker);
        return reaped(marked);
      },
      5s))
      << "the engine's orphan was not ended and collected";
  EXPECT_TRUE(process_running(unmarked)) << "an orphan of someone else's was ended";

  // Once dead, an orphan nobody owns is collected, after the age that leaves others' children
  // to their owners.
  ::kill(unmarked, SIGKILL);
  const auto died = std::chrono::steady_clock::now();
  EXPECT_TRUE(testing::wait_until(
      [&] {
        collect_strays(marker);
        return reaped(unmarked);
      },
      10s));
  EXPECT_GE(std::chrono::steady_clock::now() - died, 2s);
}

// WebKit's processes are children of the launcher that GLib watches and collects: a look for
// strays while GLib's loop is busy must leave their exit to GLib.
TEST(Strays, ChildrenThatGLibWatchesAreLeftToIt) {
  Subreaper subreaper;
  const gchar* argv[] = {"sh", "-c", "exit 3", nullptr};
  GPid pid = 0;
  ASSERT_TRUE(
      g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr,
                    static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH),
                    nullptr, nullptr, &pid, nullptr));
  ASSERT_TRUE(testing::wait_until([&] { return process_state(pid) == 'Z'; }, 5s));
  const auto busy_until = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < busy_until) {
    collect_strays("");
    std::this_thread::sleep_for(50ms);
  }
  int status = -1;
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GSource* watch = g_child_watch_source_new(pid);
  g_source_set_callback(watch, G_SOURCE_FUNC(+[](GPid, gint s, gpointer out) {
                          *static_cast<int*>(out) = s;
                          return G_SOURCE_REMOVE;
                        }),
                        &status, nullptr);
  g_source_attach(watch, context);
  EXPECT_TRUE(testing::wait_until(
      [&] {
        g_main_context_iteration(context, FALSE);
        return status != -1;
      },
      5s));
  g_source_destroy(watch);
  g_source_unref(watch);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
}

}  // namespace
}  // namespace zelkor
