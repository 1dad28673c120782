/*
 * Tests how navigation requests, new-window requests and menu ids map to the reload and restart
 * commands, how spawn_command runs a command on its own thread, and what those commands script
 * into the window. Each case builds a CommandEnv whose engine target cannot be spawned, so a
 * restart ends in a start-failure overlay instead of a real engine. expect_effect then reads the
 * window's recorded scripts to tell which command ran, waiting for it to finish. The environment
 * variables point into a temporary directory for the life of each CommandEnv.
 */
#include "shell/commands.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "page/scripts.h"
#include "page/texts.h"
#include "posix/process.h"
#include "support/test_support.h"

namespace zelkor {
namespace {

using namespace std::chrono_literals;
using namespace zelkor::testing;

// Long enough for a command thread to have shown something if it was going to.
constexpr auto QUIET_PERIOD = 300ms;
// Upper bound on waiting for a command's final script.
constexpr auto COMMAND_WAIT = 5000ms;

// A recorded target that cannot be spawned, so a restart ends at once with a start failure
// instead of running a real engine or provisioning.
class CommandEnv {
 public:
  // HOME, XDG_DATA_HOME and PATH point into the temporary directory and the engine repo variable
  // is unset, so nothing outside the test directory is found.
  CommandEnv()
      : home_("HOME", dir_ / "home"),
        data_("XDG_DATA_HOME", dir_ / "data"),
        path_("PATH", dir_ / "bin:/usr/bin:/bin"),
        repo_("SKYLOOM_ENGINE_REPO", std::nullopt) {
    // The commands find the window under MAIN_WINDOW_LABEL; without it they do nothing, as
    // WithoutMainWindowDoesNothing checks.
    app->register_window(MAIN_WINDOW_LABEL, window);
    // A target path that does not exist, so every restart fails to start with "No such file or
    // directory".
    app->engine.record_target(
        EngineTarget{EngineTarget::Kind::executable, dir_ / "missing-engine"});
  }
  // Kills and reaps whatever engine child the case left, so no sleep outlives it.
  ~CommandEnv() { app->engine.kill_and_reap(); }

  // Records a live child as the running engine.
  pid_t run_fake_child() {
    // All three standard streams go to null so the sleep neither reads nor writes the test's
    // terminal.
    auto spawned = spawn(Command{"sleep", {"60"}, {}, {}, Stdio::null, Stdio::null, Stdio::null});
    EXPECT_TRUE(spawned.ok());
    const pid_t pid = spawned.value().child.pid();
    app->engine.record_child(std::move(spawned.value().child));
    return pid;
  }

  // The restart's last word: the recorded target cannot be started.
  std::string start_failure() const {
    // Exact script expected last, compared as a string against the recorded scripts.
    return overlay_script("引擎启动失败:No such file or directory (os error 2)", true);
  }

  // Declared first so it is constructed before the ScopedEnv members that take paths inside it,
  // and destroyed after them.
  TempDir dir_;
  ScopedEnv home_, data_, path_, repo_;
  std::shared_ptr<RecordingWindow> window = std::make_shared<RecordingWindow>();
  AppHandle app = std::make_shared<App>();
};

// Expected outcome: no script, the restart notice followed by the start failure, or the reload
// script alone.
enum class Effect { none, restart, reload };

const std::optional<std::string> LAUNCHER_PAGE = "app://localhost/index.html";

// Checks which command ran, waiting for the restart to end so no thread outlives the test.
void expect_effect(CommandEnv& env, Effect effect, const std::string& what) {
  const std::string restart_notice = overlay_script(text::OVERLAY_RESTARTING, false);
  const std::string reload = std::string(RELOAD_SCRIPT);
  switch (effect) {
    case Effect::none:
      // Nothing to wait for, so a fixed quiet period gives a wrongly started command time to
      // script something.
      std::this_thread::sleep_for(QUIET_PERIOD);
      // The streamed front() is evaluated only when the expectation fails, so it never reads an
      // empty list.
      EXPECT_TRUE(env.window->scripts().empty()) << what << ": " << env.window->scripts().front();
      break;
    case Effect::restart:
      // The failure overlay is the restart's last script, so once it appears the exact-list check
      // sees the complete output.
      ASSERT_TRUE(env.window->wait_for_text(env.start_failure(), COMMAND_WAIT)) << what;
      EXPECT_EQ(env.window->scripts(),
                (std::vector<std::string>{restart_notice, env.start_failure()}))
          << what;
      break;
    case Effect::reload:
      ASSERT_TRUE(env.window->wait_for_text(reload, COMMAND_WAIT)) << what;
      // After the reload script appears, a quiet period checks that nothing else, such as a
      // restart, follows it.
      std::this_thread::sleep_for(QUIET_PERIOD);
      EXPECT_EQ(env.window->scripts(), std::vector<std::string>{reload}) << what;
      break;
  }
}

// A scheme matched case-insensitively with the exact host restart or reload runs that command
// whatever the path, query or fragment; every zelkor URL is refused, other schemes are allowed,
// and file URLs are refused.
TEST(HandleNavigation, CommandLinksAreCancelledAndRunTheirCommand) {
  struct Case {
    const char* url;
    bool allow;
    Effect effect;
  };
  const Case cases[] = {
      {"zelkor://restart", false, Effect::restart},
      {"zelkor://restart/", false, Effect::restart},
      {"zelkor://restart?x#y", false, Effect::restart},
      {"zelkor://restart/some/path?q=1#f", false, Effect::restart},
      {"ZELKOR://restart", false, Effect::restart},
      {"Zelkor://reload", false, Effect::reload},
      {"zelkor://reload", false, Effect::reload},
      {"zelkor://RESTART", false, Effect::none},
      {"zelkor://Reload", false, Effect::none},
      {"zelkor://other", false, Effect::none},
      {"zelkor:", false, Effect::none},
      {"zelkor://", false, Effect::none},
      {"zelkor:restart", false, Effect::none},
      {"http://127.0.0.1:8792/local", true, Effect::none},
      {"http://127.0.0.1:8792/restart?zelkor://restart", true, Effect::none},
      {"zelkor-app://localhost/index.html", true, Effect::none},
      {"about:blank", true, Effect::none},
      {"https://example.com/docs", true, Effect::none},
      {"zelkorx://restart", true, Effect::none},
      // A file dropped outside the page's drop zone must not replace the app.
      {"file:///home/user/notes.txt", false, Effect::none},
      {"FILE:///tmp/x.html", false, Effect::none},
  };
  for (const auto& c : cases) {
    CommandEnv env;
    // A live engine child makes reload a page reload rather than a restart.
    env.run_fake_child();
    // The third argument is the main-frame page the link came from; the launcher page is one whose
    // commands act.
    EXPECT_EQ(handle_navigation(env.app, c.url, LAUNCHER_PAGE), c.allow) << c.url;
    expect_effect(env, c.effect, c.url);
  }
}

TEST(HandleNavigation, CommandsActOnlyForTheLaunchersAndTheEnginesPageInTheMainFrame) {
  struct Case {
    std::optional<std::string> from_page;
    Effect effect;
  };
  const Case cases[] = {
      {"app://localhost/index.html", Effect::restart},
      {"app://localhost/index.html?error=x", Effect::restart},
      {"http://127.0.0.1:8795/local/projects#top", Effect::restart},
      {"http://127.0.0.1:8795", Effect::restart},
      // Not the main frame's own link: an iframe, or a script.
      {std::nullopt, Effect::none},
      // Other origins the view may have been taken to.
      {"http://127.0.0.1:8796/local", Effect::none},
      {"https://127.0.0.1:8795/local", Effect::none},
      {"http://localhost:8795/local", Effect::none},
      {"http://127.0.0.1/local", Effect::none},
      {"https://example.com/", Effect::none},
      {"app://elsewhere/index.html", Effect::none},
      {"about:blank", Effect::none},
      {"file:///tmp/page.html", Effect::none},
      {"", Effect::none},
  };
  for (const auto& c : cases) {
    const std::string what = c.from_page.value_or("(no main-frame link)");
    CommandEnv env;
    // Port 8795 is recorded as the engine's, so only pages on it count as the engine's own.
    env.app->engine.record_port(8795);
    env.run_fake_child();
    EXPECT_FALSE(handle_navigation(env.app, "zelkor://restart", c.from_page)) << what;
    expect_effect(env, c.effect, what);
  }
  // Before any engine has started, no http page is the engine's.
  CommandEnv env;
  env.run_fake_child();
  EXPECT_FALSE(handle_navigation(env.app, "zelkor://restart", "http://127.0.0.1:0/"));
  expect_effect(env, Effect::none, "no engine port yet");
}

// http and https URLs of any case and host open in the browser, the engine's included, every other
// scheme yields nothing, and no case runs a command.
TEST(HandleNewWindow, WebAddressesGoToTheBrowserTheEnginesToo) {
  struct Case {
    const char* url;
    NewWindow action;
    Effect effect;
  };
  const Case cases[] = {
      // The app page is never replaced by a new-window request: the engine answers the browser.
      {"http://127.0.0.1:8795/local/other", NewWindow::open_in_browser, Effect::none},
      {"http://127.0.0.1:8796/local", NewWindow::open_in_browser, Effect::none},
      {"https://example.com/docs?x=1#y", NewWindow::open_in_browser, Effect::none},
      {"HTTP://example.com/", NewWindow::open_in_browser, Effect::none},
      {"http://localhost:8795/", NewWindow::open_in_browser, Effect::none},
      {"zelkor://restart", NewWindow::nothing, Effect::none},
      {"zelkor://other", NewWindow::nothing, Effect::none},
      {"app://localhost/index.html", NewWindow::nothing, Effect::none},
      {"file:///etc/passwd", NewWindow::nothing, Effect::none},
      {"javascript:alert(1)", NewWindow::nothing, Effect::none},
      {"about:blank", NewWindow::nothing, Effect::none},
      {"", NewWindow::nothing, Effect::none},
  };
  for (const auto& c : cases) {
    CommandEnv env;
    env.app->engine.record_port(8795);
    env.run_fake_child();
    EXPECT_EQ(handle_new_window(env.app, c.url), c.action) << c.url;
    expect_effect(env, c.effect, c.url);
  }
}

// Ids must equal reload or restart byte for byte: case, surrounding blanks and a trailing NUL
// inside the string all make an id unknown.
TEST(HandleMenuEvent, OnlyExactIdsRunCommands) {
  struct Case {
    std::string id;
    Effect effect;
  };
  const Case cases[] = {
      {"reload", Effect::reload},   {"restart", Effect::restart},  {"Reload", Effect::none},
      {"RESTART", Effect::none},    {" restart", Effect::none},    {"restart ", Effect::none},
      {std::string("reload\0", 7), Effect::none}, {"", Effect::none}, {"about", Effect::none},
  };
  for (const auto& c : cases) {
    CommandEnv env;
    env.run_fake_child();
    handle_menu_event(env.app, c.id);
    expect_effect(env, c.effect, "id '" + c.id + "'");
  }
}

// A command that reports where it ran and waits for the test before returning.
struct ProbeCommand {
  // Static state shared with the test thread, guarded by mutex and signalled through changed; only
  // one test uses it, since it persists across tests.
  static inline std::mutex mutex;
  static inline std::condition_variable changed;
  static inline bool entered = false;
  static inline bool release = false;
  static inline std::thread::id thread;
  static inline Window* window = nullptr;
  static inline App* app = nullptr;

  // Records the calling thread and the window and app it was given, signals entry, then blocks
  // until release is set, keeping the command thread alive while the test checks it.
  static void run(WindowHandle w, AppHandle a) {
    std::unique_lock lock(mutex);
    entered = true;
    thread = std::this_thread::get_id();
    window = w.get();
    app = a.get();
    changed.notify_all();
    changed.wait(lock, [] { return release; });
  }
};

TEST(SpawnCommand, RunsOnItsOwnThreadWithoutWaiting) {
  CommandEnv env;
  spawn_command(env.app, ProbeCommand::run);  // returns although the command blocks
  std::unique_lock lock(ProbeCommand::mutex);
  // Bounded wait, so a command that never starts fails the test instead of hanging it.
  ASSERT_TRUE(ProbeCommand::changed.wait_for(lock, COMMAND_WAIT, [] { return ProbeCommand::entered; }));
  EXPECT_NE(ProbeCommand::thread, std::this_thread::get_id());
  EXPECT_EQ(ProbeCommand::window, env.window.get());
  EXPECT_EQ(ProbeCommand::app, env.app.get());
  // Lets the command thread return; the lock is still held here, so it resumes only after the test
  // body releases the lock at scope end.
  ProbeCommand::release = true;
  ProbeCommand::changed.notify_all();
}

// Counts calls made on command threads, hence atomic.
std::atomic<int> calls{0};
void count_call(WindowHandle, AppHandle) { ++calls; }

// With the main label removed and the window registered under another label, spawn_command, a
// restart menu event and a command link all do nothing, and the link is still refused.
TEST(SpawnCommand, WithoutMainWindowDoesNothing) {
  CommandEnv env;
  env.app->unregister_window(MAIN_WINDOW_LABEL);
  env.app->register_window("other", env.window);
  spawn_command(env.app, count_call);
  handle_menu_event(env.app, "restart");
  EXPECT_FALSE(handle_navigation(env.app, "zelkor://restart", LAUNCHER_PAGE));
  std::this_thread::sleep_for(QUIET_PERIOD);
  EXPECT_EQ(calls.load(), 0);
  EXPECT_TRUE(env.window->scripts().empty());
}

// Caps the address space at the current size plus one megabyte, so a new thread's stack cannot be
// mapped; spawn_command must then end the process with a non-zero status and the thread error, and
// _Exit(0) marks the path where it did not.
TEST(SpawnCommandDeathTest, ThreadThatCannotStartIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        CommandEnv env;
        // Leave no room for another thread's stack.
        long pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + (1 << 20);
        ::setrlimit(RLIMIT_AS, &limit);
        spawn_command(env.app, count_call);
        std::_Exit(0);
      },
      [](int status) { return WIFEXITED(status) && WEXITSTATUS(status) != 0; },
      "failed to spawn thread: ");
}

// With a live engine, reload scripts only a page reload and leaves the child running; with no
// child, or one that has exited, it shows the not-running notice and then restarts, ending in the
// start failure.
TEST(ReloadCommand, ReloadsWhileRunningElseRestarts) {
  {
    CommandEnv env;
    pid_t pid = env.run_fake_child();
    reload_command(env.window, env.app);
    EXPECT_EQ(env.window->scripts(), std::vector<std::string>{std::string(RELOAD_SCRIPT)});
    // kill with signal 0 only checks that the pid still exists.
    EXPECT_EQ(::kill(pid, 0), 0) << "the engine must keep running";
  }
  const std::string not_running = overlay_script(text::OVERLAY_NOT_RUNNING, false);
  {
    CommandEnv env;  // no child at all
    reload_command(env.window, env.app);
    EXPECT_EQ(env.window->scripts(), (std::vector<std::string>{not_running, env.start_failure()}));
  }
  {
    CommandEnv env;  // a child that has exited
    pid_t pid = env.run_fake_child();
    ::kill(pid, SIGKILL);
    // The engine status notices the exit asynchronously, so the test waits for exited before
    // reloading.
    ASSERT_TRUE(wait_until([&] { return env.app->engine.status().state == EngineStatus::State::exited; },
                           COMMAND_WAIT));
    reload_command(env.window, env.app);
    EXPECT_EQ(env.window->scripts(), (std::vector<std::string>{not_running, env.start_failure()}));
    // After the failed restart the engine reads as not started rather than exited.
    EXPECT_EQ(env.app->engine.status().state, EngineStatus::State::not_started);
  }
}

TEST(RestartCommand, StopsRunningEngineAndStartsRecordedTarget) {
  CommandEnv env;
  pid_t pid = env.run_fake_child();
  restart_command(env.window, env.app);
  // restart_command is called directly, so its scripts are complete when it returns.
  EXPECT_EQ(env.window->scripts(),
            (std::vector<std::string>{overlay_script(text::OVERLAY_RESTARTING, false),
                                      env.start_failure()}));
  // Signal 0 failing means the pid is gone, which requires the old child to be both killed and
  // reaped.
  EXPECT_NE(::kill(pid, 0), 0) << "the old engine was not killed and reaped";
  EXPECT_EQ(env.app->engine.status().state, EngineStatus::State::not_started);
}

}  // namespace
}  // namespace zelkor
