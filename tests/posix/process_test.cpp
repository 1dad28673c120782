/*
 * Tests the process and file helpers: spawning a Command, waiting for the child, describing a raw
 * wait status and replacing a file. spawn takes a program, its arguments, a working directory,
 * extra environment entries and a Stdio choice for each of the three standard streams, and it
 * returns the Child together with descriptors for the piped streams. run_capture pipes stdout,
 * reads it to end of file and only then waits. The tests check what reaches the child (argv, cwd,
 * environment, descriptors 0 to 2 only), that a failed spawn reports an errno rather than an exit
 * status and leaks no descriptors, that a child is reaped exactly once, and the exact wording of
 * exit_status_text.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "posix/files.h"
#include "posix/process.h"
#include "support/test_support.h"

namespace zelkor {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::TempDir;

// Loops until read returns 0 at end of file or -1 on error, returning whatever was read up to
// then.
std::string read_all(Fd& fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

struct RunResult {
  int status;
  std::string out;
};

// Output is drained before waiting because the child may block on a full pipe until it is read. A
// failed spawn or wait yields status -1.
RunResult run_capture(Command c) {
  c.out = Stdio::pipe;
  auto spawned = spawn(c);
  EXPECT_TRUE(spawned.ok()) << (spawned.ok() ? "" : spawned.error().text());
  if (!spawned) return {-1, {}};
  std::string out = read_all(spawned.value().out);
  auto status = spawned.value().child.wait();
  EXPECT_TRUE(status.ok());
  return {status.ok() ? status.value() : -1, out};
}

TEST(Spawn, MissingProgramIsASpawnErrorNotAChildExit) {
  // One path containing a slash and one bare name looked up through PATH; both must fail inside
  // the launcher, not as a child that exits.
  for (const char* program : {"/nonexistent/zelkor", "zelkor-no-such-program-anywhere"}) {
    auto before = testing::open_fds();
    auto spawned = spawn(Command{program, {}, {}, {}, Stdio::inherit, Stdio::pipe, Stdio::pipe});
    ASSERT_FALSE(spawned.ok()) << program;
    EXPECT_EQ(spawned.error().code, ENOENT);
    // text() is the strerror wording followed by "(os error N)".
    EXPECT_EQ(spawned.error().text(), "No such file or directory (os error 2)");
    EXPECT_EQ(testing::open_fds(), before) << "the pipes of a failed spawn must be closed";
  }
}

TEST(Spawn, ArgumentsWorkingDirectoryAndEnvironmentReachTheChild) {
  TempDir dir;
  // The parent's ZELKOR_INHERITED must pass through to the child, while the parent's PYTHONUTF8=0
  // must lose to the Command's own entry of 1.
  testing::ScopedEnv inherited("ZELKOR_INHERITED", "kept");
  testing::ScopedEnv replaced("PYTHONUTF8", "0");
  // With sh -c the word after the script fills $0, so $1 is the last word; it is passed without
  // shell parsing, so its semicolon and $(...) arrive literally.
  Command c{"sh",
            {"-c", "printf '%s|%s|%s|%s|' \"$1\" \"$(pwd)\" \"$ZELKOR_INHERITED\" \"$PYTHONUTF8\"",
             "sh", "two words; $(not expanded)"},
            dir.path(),
            {{"PYTHONUTF8", "1"}}};
  RunResult r = run_capture(c);
  EXPECT_EQ(r.out, "two words; $(not expanded)|" + dir.path() + "|kept|1|");
  EXPECT_TRUE(exited_successfully(r.status));
}

TEST(Spawn, ChildHoldsOnlyItsStandardDescriptors) {
  // A descriptor opened without close-on-exec (as a library might) must not leak either.
  int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  auto before = testing::open_fds();
  // The child lists /proc/self/fd and keeps only entries that fstat accepts, because the
  // descriptor used to read that directory is listed but is already closed by then.
  RunResult r = run_capture(Command{
      "python3",
      {"-c",
       "import os\n"
       "fds=[int(f) for f in os.listdir('/proc/self/fd')]\n"
       "def alive(f):\n"
       "  try: os.fstat(f); return True\n"
       "  except OSError: return False\n"
       "print(sorted(f for f in fds if alive(f)))"}});
  ::close(stray);
  EXPECT_EQ(r.out, "[0, 1, 2]\n");
  // before was taken while stray was open and after is taken once it is closed, so adding stray
  // back and sorting must reproduce before exactly.
  auto after = testing::open_fds();
  after.push_back(stray);
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, before) << "spawning must not leave descriptors behind in the launcher";
}

TEST(Spawn, NullAndPipedStreams) {
  // Writes one line to each stream and copies stdin to stdout between them, so stdout also shows
  // that stdin was empty.
  Command c{"sh", {"-c", "echo out; echo err >&2; cat; echo done"}};
  c.in = Stdio::null;
  c.out = Stdio::pipe;
  c.err = Stdio::pipe;
  auto spawned = spawn(c);
  ASSERT_TRUE(spawned.ok());
  EXPECT_EQ(read_all(spawned.value().out), "out\ndone\n");  // cat saw end of input at once
  EXPECT_EQ(read_all(spawned.value().err), "err\n");
  EXPECT_TRUE(spawned.value().child.wait().ok());
}

TEST(Wait, RunningThenCollectedOnce) {
  auto spawned = spawn(Command{"sleep", {"30"}});
  ASSERT_TRUE(spawned.ok());
  Child& child = spawned.value().child;
  const pid_t pid = child.pid();
  // peek_exit reports a running child as an empty optional without reaping it.
  auto running = child.peek_exit();
  ASSERT_TRUE(running.ok());
  EXPECT_FALSE(running.value().has_value());
  ASSERT_TRUE(send_signal(pid, SIGKILL));
  auto status = child.wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(exit_status_text(status.value()), "signal: 9 (SIGKILL)");
  // The child was reaped by wait, so another wait on the same pid has no child to collect.
  auto again = wait_blocking(pid);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code, ECHILD);
}

// Each script exits or signals its own shell, so the status passed to exit_status_text is a real
// wait status.
TEST(ExitStatusText, Table) {
  struct Case {
    const char* script;
    std::string text;
  } cases[] = {
      {"exit 0", "exit status: 0"},
      {"exit 3", "exit status: 3"},
      {"kill -TERM $$", "signal: 15 (SIGTERM)"},
      {"kill -HUP $$", "signal: 1 (SIGHUP)"},
      {"kill -SYS $$", "signal: 31 (SIGSYS)"},
      {"kill -s 34 $$", "signal: 34"},  // real-time signals have no name here
  };
  for (const auto& c : cases) {
    RunResult r = run_capture(Command{"sh", {"-c", c.script}});
    EXPECT_EQ(exit_status_text(r.status), c.text) << c.script;
  }
  // A raw wait status built by hand: the signal number in the low bits plus WCOREFLAG adds the
  // core-dump suffix.
  EXPECT_EQ(exit_status_text(SIGSEGV | WCOREFLAG), "signal: 11 (SIGSEGV) (core dumped)");
  // Every name, as the wording has always had it (29 is SIGIO, not its alias SIGPOLL).
  const char* const names[] = {
      "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",   "SIGTRAP", "SIGABRT", "SIGBUS",  "SIGFPE",
      "SIGKILL", "SIGUSR1",   "SIGSEGV", "SIGUSR2",  "SIGPIPE", "SIGALRM", "SIGTERM", "SIGSTKFLT",
      "SIGCHLD", "SIGCONT",   "SIGSTOP", "SIGTSTP",  "SIGTTIN", "SIGTTOU", "SIGURG",  "SIGXCPU",
      "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGWINCH", "SIGIO",   "SIGPWR",  "SIGSYS"};
  // A bare signal number as a wait status means the process was killed by that signal; names[sig -
  // 1] gives the expected name.
  for (int sig = 1; sig <= 31; ++sig) {
    EXPECT_EQ(exit_status_text(sig),
              "signal: " + std::to_string(sig) + " (" + names[sig - 1] + ")");
  }
  EXPECT_EQ(exit_status_text(34), "signal: 34");  // real-time signals have no name here
  // A wait status of 0 is a normal exit with code 0.
  EXPECT_TRUE(exited_successfully(0));
  EXPECT_FALSE(exited_successfully(SIGKILL));
}

TEST(Files, ReplaceCreatesWithModeAndOverwrites) {
  TempDir dir;
  std::string path = dir / "engine-port";
  // A fixed umask makes the expected 0644 mode deterministic. The second write is shorter than the
  // first, so reading back exactly "8792" shows that no tail of the old contents remains.
  mode_t old = umask(022);
  ASSERT_TRUE(replace_file(path, "65535"));
  ASSERT_TRUE(replace_file(path, "8792"));
  umask(old);
  EXPECT_EQ(read_file(path), "8792");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Missing parent directories are not created, and the open's ENOENT is passed back.
  auto written = replace_file(dir / "missing/dir/file", "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, ENOENT);
  EXPECT_FALSE(read_file(dir / "absent"));
  EXPECT_TRUE(path_exists(path));
  EXPECT_TRUE(path_exists(dir.path()));  // a directory counts
  // path_exists follows symlinks, so a link whose target is missing counts as absent.
  ASSERT_EQ(symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
  EXPECT_FALSE(path_exists(dir / "dangling"));
}

}  // namespace
}  // namespace zelkor
