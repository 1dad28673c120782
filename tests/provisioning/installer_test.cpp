/*
 * Tests the installer's progress display and its runner. show_progress turns the shared line list
 * into one status-text script: the message, an empty line, then at most the newest eight lines.
 * run_installer starts a command and feeds its stdout and stderr into that list through
 * collectors. It refreshes the display at the configured interval and reports a failure text for a
 * spawn error, a non-zero exit, a signal or the time limit. Each case builds a fresh
 * RecordingWindow and InstallProgress, so recorded scripts never carry over, and takes its timing
 * from a shortened Durations value.
 */
#include "provisioning/installer.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>

#include "page/scripts.h"
#include "posix/files.h"
#include "support/provisioning_support.h"

namespace zelkor::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Progress message shared by all cases; every expected status text starts with it followed by two
// newlines.
constexpr const char* MESSAGE = "首次启动:正在安装 uv(约 30 秒,需要联网)…";

// Joins prefix+from through prefix+to with newlines and no trailing newline; numbered(13, 20, "l")
// gives "l13" up to "l20", and from greater than to gives an empty string.
std::string numbered(int from, int to, const std::string& prefix = "") {
  std::string out;
  for (int i = from; i <= to; ++i) {
    if (i != from) out += '\n';
    out += prefix + std::to_string(i);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// show_progress

TEST(ShowProgress, ShowsTheMessageAnEmptyLineAndTheNewestEightLines) {
  // Counts around the eight-line window: none, fewer than eight, exactly eight, and twenty, where
  // only l13 to l20 remain; with zero lines the text still ends in the two newlines.
  const std::pair<int, std::string> cases[] = {
      {0, std::string(MESSAGE) + "\n\n"},
      {3, std::string(MESSAGE) + "\n\n" + numbered(1, 3, "l")},
      {8, std::string(MESSAGE) + "\n\n" + numbered(1, 8, "l")},
      {20, std::string(MESSAGE) + "\n\n" + numbered(13, 20, "l")},
  };
  for (const auto& [count, expected] : cases) {
    auto window = std::make_shared<RecordingWindow>();
    InstallProgress progress{window, MESSAGE};
    // Lines are appended to the shared list directly, so show_progress is exercised without any
    // process.
    for (int i = 1; i <= count; ++i) progress.lines->append("l" + std::to_string(i));
    show_progress(progress);
    // Exactly one script per call is expected; the count is streamed so a failing case can be told
    // apart.
    EXPECT_EQ(window->scripts(), std::vector<std::string>{status_text_script(expected)}) << count;
  }
}

// A window that notes whether the line list was locked while a script was queued.
class LockProbeWindow : public Window {
 public:
  explicit LockProbeWindow(SharedOutputLines lines) : lines_(std::move(lines)) {}
  void eval_script(std::string) override {
    // A failed try_lock means show_progress still holds the list's mutex while queuing the script;
    // on success the mutex is released at once so the probe itself never blocks the code under
    // test.
    if (lines_->mutex.try_lock()) {
      lines_->mutex.unlock();
      ++unlocked_;
    } else {
      ++locked_;
    }
  }
  std::optional<std::string> current_url() override { return std::nullopt; }
  int locked_ = 0, unlocked_ = 0;

 private:
  SharedOutputLines lines_;
};

// The third InstallProgress argument shares the probe's list, so the one call must reach
// eval_script exactly once, and with the mutex held.
TEST(ShowProgress, HoldsTheListUntilTheScriptIsQueued) {
  auto lines = std::make_shared<OutputLines>();
  auto window = std::make_shared<LockProbeWindow>(lines);
  InstallProgress progress{window, MESSAGE, lines};
  show_progress(progress);
  EXPECT_EQ(window->locked_, 1);
  EXPECT_EQ(window->unlocked_, 0);
}

// ---------------------------------------------------------------------------------------------
// run_installer

Command sh(const std::string& script) {
  // Wraps a script as sh -c so cases can print, exit or signal themselves without helper binaries.
  Command command;
  command.program = "sh";
  command.args = {"-c", script};
  return command;
}

// One run_installer scenario: the text failure_text must return, and the lines the final display
// must hold after the output has drained.
struct RunCase {
  const char* name;
  Command command;
  std::optional<std::string> error;  // nullopt: success
  std::string output;                // the lines shown once every collector is done
};

TEST(RunInstaller, ReportsEachOutcomeAndShowsTheLatestOutput) {
  Sandbox box;
  Command missing;
  // A path in the sandbox that is never created, so starting it fails before any child exists.
  missing.program = box.root / "no-such-installer";
  Command seq;
  // A thousand lines of output, of which only 993 to 1000 may remain shown.
  seq.program = "seq";
  seq.args = {"1000"};
  Command silent;
  silent.program = "true";
  // The signal case kills the shell itself, so the exit is reported as a signal; the sleep in the
  // stdout-and-stderr case orders lines that arrive through two separate pipes.
  const RunCase cases[] = {
      {"missing program", missing, "无法启动安装进程:No such file or directory (os error 2)", ""},
      {"exit 1", sh("echo trying; exit 1"), "安装进程退出:exit status: 1", "trying"},
      {"killed by SIGTERM", sh("echo bye; kill -TERM $$"), "安装进程退出:signal: 15 (SIGTERM)",
       "bye"},
      {"a thousand lines", seq, std::nullopt, numbered(993, 1000)},
      {"stderr only", sh("echo e1 >&2; echo e2 >&2"), std::nullopt, "e1\ne2"},
      {"stdout and stderr", sh("echo o1; sleep 0.2; echo e1 >&2"), std::nullopt, "o1\ne1"},
      {"nothing printed", silent, std::nullopt, ""},
  };
  Durations durations;
  durations.installer_refresh = milliseconds(50);
  for (const auto& c : cases) {
    auto window = std::make_shared<RecordingWindow>();
    InstallProgress progress{window, MESSAGE};
    // Snapshot of the open descriptors before the run, compared afterwards to show the pipes were
    // closed.
    const auto fds = open_fds();
    EXPECT_EQ(failure_text(run_installer(progress, c.command, durations)), c.error) << c.name;

    // A run counts as started unless its failure text carries the spawn-failure prefix; only a
    // started run may have refreshed the window, so a spawn failure must show nothing.
    const bool started = c.error == std::nullopt || c.error->find("无法启动") == std::string::npos;
    // Refreshes while the child ran: the message, an empty line, at most eight lines.
    const auto shown = status_texts(*window);
    EXPECT_EQ(shown.empty(), !started) << c.name;
    for (const auto& text : shown) {
      ASSERT_TRUE(text.starts_with(std::string(MESSAGE) + "\n\n")) << c.name;
      // The part after the message and the empty line; seven newlines at most means at most eight
      // lines.
      const std::string tail = text.substr(std::string(MESSAGE).size() + 2);
      EXPECT_LE(std::count(tail.begin(), tail.end(), '\n'), 7) << c.name;
    }
    // The collectors close their pipes at the end of the streams: nothing leaks.
    EXPECT_TRUE(wait_until([&] { return open_fds() == fds; }, milliseconds(5'000))) << c.name;
    // One more refresh after the collectors finished, so the last script holds the complete
    // output.
    show_progress(progress);
    EXPECT_EQ(window->scripts().back(), status_text_script(std::string(MESSAGE) + "\n\n" + c.output))
        << c.name;
  }
}

// The child must inherit the environment and the standard input while its stdout is a pipe: the
// script prints the variable, the target of its fd 0 and the first five characters of its fd 1
// target.
TEST(RunInstaller, InheritsTheEnvironmentAndTheStandardInput) {
  Sandbox box;
  ScopedEnv knob("ZELKOR_INSTALLER_KNOB", "kept");
  auto window = std::make_shared<RecordingWindow>();
  InstallProgress progress{window, MESSAGE};
  Durations durations;
  durations.installer_refresh = milliseconds(20);
  ASSERT_EQ(failure_text(run_installer(
                progress,
                sh("echo \"knob=$ZELKOR_INSTALLER_KNOB\"; echo \"in=$(readlink /proc/$$/fd/0)\"; "
                   "readlink /proc/$$/fd/1 | cut -c1-5"),
                durations)),
            std::nullopt);
  // The test process's own stdin target for comparison; the zeroed array and the size less one
  // keep the result terminated.
  char own_stdin[4096] = {};
  ::readlink("/proc/self/fd/0", own_stdin, sizeof own_stdin - 1);  // stays empty when closed
  // Output arrives asynchronously, so this waits for all three lines, taking the list's mutex as
  // the collectors do.
  ASSERT_TRUE(wait_until(
      [&] {
        std::lock_guard lock(progress.lines->mutex);
        return progress.lines->lines.size() == 3;
      },
      milliseconds(5'000)));
  std::lock_guard lock(progress.lines->mutex);
  EXPECT_EQ(progress.lines->lines,
            (std::vector<std::string>{"knob=kept", std::string("in=") + own_stdin, "pipe:"}));
}

// With a 600 ms limit and a 100 ms refresh, the run must end after the limit but within one more
// interval plus slack, and the child must be gone.
TEST(RunInstaller, KillsTheInstallerJustAfterTheLimit) {
  Sandbox box;
  auto window = std::make_shared<RecordingWindow>();
  InstallProgress progress{window, MESSAGE};
  Durations durations;
  durations.installer_refresh = milliseconds(100);
  durations.installer_limit = milliseconds(600);
  // The shell writes its pid here and then execs sleep, so this pid is the process that must be
  // killed.
  const std::string pid_file = box.root / "pid";
  const auto start = steady_clock::now();
  EXPECT_EQ(failure_text(run_installer(progress, sh("echo $$ > '" + pid_file + "'; exec sleep 60"),
                                       durations)),
            "安装超时(10 分钟)");
  const auto elapsed = steady_clock::now() - start;
  EXPECT_GT(elapsed, durations.installer_limit);
  EXPECT_LT(elapsed, durations.installer_limit + durations.installer_refresh + SLACK);
  // Refreshed at once and then about every interval until the kill.
  EXPECT_GE(status_texts(*window).size(), 4u);
  EXPECT_LE(status_texts(*window).size(), 8u);
  // The killed child does not stay behind, not even as a zombie.
  auto text = read_file(pid_file);
  ASSERT_TRUE(text);
  const pid_t pid = std::stoi(*text);
  EXPECT_TRUE(wait_until([&] { return process_gone(pid); }, milliseconds(5'000)));
}

// A background sleep started by the shell must not outlive the run, whether the shell exits, fails
// or is killed at the limit.
TEST(RunInstaller, LeavesNothingItStartedRunning) {
  struct Case {
    const char* name;
    const char* then;  // after starting a background child
    const char* outcome;
  };
  for (const Case& c : {Case{"exits", "exit 0", ""}, Case{"fails", "exit 4", "安装进程退出:exit status: 4"},
                        Case{"times out", "exec sleep 60", "安装超时(10 分钟)"}}) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    InstallProgress progress{std::make_shared<RecordingWindow>(), MESSAGE};
    Durations durations;
    durations.installer_refresh = milliseconds(100);
    durations.installer_limit = milliseconds(600);
    const std::string pid_file = box.root / "pid";
    EXPECT_EQ(failure_text(run_installer(
                  progress, sh("sleep 60 & echo $! > '" + pid_file + "'; " + c.then), durations))
                  .value_or(""),
              c.outcome);
    auto text = read_file(pid_file);
    ASSERT_TRUE(text);
    // Pid of the background sleep, written by the shell from $!.
    const pid_t background = std::stoi(*text);
    EXPECT_TRUE(wait_until([&] { return !process_running(background); }, milliseconds(5'000)))
        << "the installer's background child outlived it";
  }
}

}  // namespace
}  // namespace zelkor::testing
