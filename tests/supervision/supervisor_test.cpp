#include "supervision/supervisor.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "page/scripts.h"
#include "page/texts.h"
#include "posix/files.h"
#include "posix/net.h"
#include "provisioning/flow.h"
#include "supervision/launch.h"
#include "support/provisioning_support.h"

namespace zelkor {
namespace {

using namespace std::chrono_literals;
using namespace zelkor::testing;
using Clock = std::chrono::steady_clock;

constexpr auto ENGINE_WAIT = 10'000ms;  // an engine start, Python included, on a busy machine

TEST(ReturnPath, KeepsPathQueryAndFragmentOfEnginePagesOnly) {
  struct Case {
    const char* url;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8792/local", "/local"},
      {"http://127.0.0.1:8792/p/a%20b?q=%E4%B8%AD&x=1#frag%20y", "/p/a%20b?q=%E4%B8%AD&x=1#frag%20y"},
      {"http://127.0.0.1:1/x?#", "/x?#"},
      {"http://127.0.0.1:8792", "/"},
      {"http://127.0.0.1/only#f", "/only#f"},
      {"http://127.0.0.1:8792/bad%zz?q=%zz", "/bad%zz?q=%zz"},
      {"http://user@127.0.0.1:8792/x?y", "/x?y"},
      {"http://localhost:8792/local", std::nullopt},
      {"http://127.0.0.10:8792/local", std::nullopt},
      {"http://[::1]:8792/local", std::nullopt},
      {"zelkor-app://localhost/index.html", std::nullopt},
      {"about:blank", std::nullopt},
      {"", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(return_path_from_url(c.url), c.expected) << c.url;
}

// A window whose URL query blocks until the test lets it go, to hold a restart mid-stop.
class GatedWindow : public RecordingWindow {
 public:
  std::optional<std::string> current_url() override {
    std::unique_lock lock(gate_mutex_);
    entered_ = true;
    gate_.notify_all();
    gate_.wait(lock, [this] { return open_; });
    lock.unlock();
    return RecordingWindow::current_url();
  }
  bool wait_entered(std::chrono::milliseconds limit) {
    std::unique_lock lock(gate_mutex_);
    return gate_.wait_for(lock, limit, [this] { return entered_; });
  }
  void open() {
    std::lock_guard lock(gate_mutex_);
    open_ = true;
    gate_.notify_all();
  }

 private:
  std::mutex gate_mutex_;
  std::condition_variable gate_;
  bool entered_ = false;
  bool open_ = false;
};

class Supervision : public ::testing::Test {
 protected:
  Sandbox env;
  std::shared_ptr<GatedWindow> window = std::make_shared<GatedWindow>();
  AppHandle app = make_app(window);
  ManualClock clock;
  std::vector<EngineThread> threads;

  Supervision() {
    window->open();
    clock.install(*app);
  }
  ~Supervision() override {
    window->open();  // a test that stopped early may have left a restart at the gate
    for (auto& t : threads) end_engine(*app, t);
  }

  EngineTarget engine_target() { return {EngineTarget::Kind::executable, env.install_engine()}; }

  void start(std::optional<std::string> return_path = std::nullopt) {
    threads.emplace_back([this, target = engine_target(), return_path] {
      start_engine(window, app, target, return_path);
    });
  }
  void restart_in_background(std::string message) {
    threads.emplace_back([this, message] { restart_engine(window, app, message); });
  }

  static std::string nav(uint16_t port, const std::string& path) {
    return std::string(NAVIGATE_FUNCTION) + "('http://127.0.0.1:" + std::to_string(port) + path +
           "')";
  }
  size_t count(const std::string& script) {
    auto all = window->scripts();
    return static_cast<size_t>(std::count(all.begin(), all.end(), script));
  }
  // Waits until `script` has been posted at least `n` times.
  bool wait_count(const std::string& script, size_t n, std::chrono::milliseconds limit = ENGINE_WAIT) {
    return wait_until([&] { return count(script) >= n; }, limit);
  }
  std::string last_script() {
    auto all = window->scripts();
    return all.empty() ? "" : all.back();
  }
};

const std::string KILLED = "signal: 9 (SIGKILL)";

std::string auto_restart_overlay() {
  return overlay_script(format_text(text::OVERLAY_AUTO_RESTART, {KILLED}), false);
}

TEST_F(Supervision, CrashRestartsAtSamePageThenSecondCrashGivesUp) {
  env.knob("FAKE_ENGINE_STDERR", "  first\\n  second  \\n");
  uint16_t first_port = env.remember_free_port();
  start();
  ASSERT_TRUE(wait_count(nav(first_port, "/local"), 1));
  window->set_url("http://127.0.0.1:" + std::to_string(first_port) +
                  "/some/page?q=it's&r=%20#frag");
  // The next start finds another remembered port, so the navigation must name the new one.
  uint16_t second_port = env.remember_free_port();
  uint64_t generation = app->engine.generation();

  pid_t first = crash_engine(*app);
  ASSERT_TRUE(wait_count(auto_restart_overlay(), 1));
  std::string back = nav(second_port, "/some/page?q=it\\'s&r=%20#frag");
  ASSERT_TRUE(wait_count(back, 1)) << last_script();
  auto scripts = window->scripts();
  EXPECT_EQ(scripts.size(), 3u);  // navigation, restart notice, navigation back
  EXPECT_EQ(scripts[1], auto_restart_overlay());
  EXPECT_EQ(app->engine.generation(), generation + 2);
  EXPECT_TRUE(process_gone(first));

  // Same instant on the manual clock: within the window, so no second automatic restart.
  crash_engine(*app);
  std::string gave_up = overlay_script(
      format_text(text::OVERLAY_GAVE_UP, {KILLED, "  first\n  second  "}), true);
  ASSERT_TRUE(wait_count(gave_up, 1)) << last_script();
  ASSERT_TRUE(threads[0].join_within(2000ms)) << "the watcher did not end after giving up";
  EXPECT_EQ(window->scripts().size(), 4u);
  EXPECT_EQ(app->engine.generation(), generation + 2);
  EXPECT_EQ(app->engine.status().text, KILLED);
}

TEST_F(Supervision, RestartWindowIncludesItsBound) {
  struct Case {
    std::chrono::milliseconds since_last;
    bool restarts;
  };
  const Case cases[] = {{120'000ms, false}, {120'001ms, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.since_last.count());
    // A fresh application for each case: the last automatic restart belongs to the record.
    window = std::make_shared<GatedWindow>();
    window->open();
    app = make_app(window);
    clock.install(*app);
    uint16_t port = env.remember_free_port();
    start();
    ASSERT_TRUE(wait_count(nav(port, "/local"), 1));
    crash_engine(*app);
    ASSERT_TRUE(wait_count(nav(port, "/local"), 2)) << "first crash was not restarted";

    clock.advance(c.since_last);
    crash_engine(*app);
    if (c.restarts) {
      EXPECT_TRUE(wait_count(auto_restart_overlay(), 2));
      EXPECT_TRUE(wait_count(nav(port, "/local"), 3));
    } else {
      auto gave_up = window->wait_for_text("点「重启引擎」再试一次", ENGINE_WAIT);
      ASSERT_TRUE(gave_up.has_value());
      EXPECT_EQ(count(auto_restart_overlay()), 1u);
    }
    end_engine(*app, threads.back());
  }
}

TEST_F(Supervision, ManualRestartDoesNotReopenAutomaticRestartWindow) {
  uint16_t port = env.remember_free_port();
  start();
  ASSERT_TRUE(wait_count(nav(port, "/local"), 1));
  crash_engine(*app);
  ASSERT_TRUE(wait_count(nav(port, "/local"), 2));

  clock.advance(60'000ms);
  pid_t before_manual = *live_child(*app);
  restart_in_background(std::string(text::OVERLAY_RESTARTING));
  ASSERT_TRUE(wait_count(overlay_script(text::OVERLAY_RESTARTING, false), 1));
  ASSERT_TRUE(wait_count(nav(port, "/local"), 3));
  EXPECT_TRUE(process_gone(before_manual)) << "the restart did not reap the old engine";
  // The first thread's watcher was superseded by the manual restart.
  EXPECT_TRUE(threads[0].join_within(2000ms));

  crash_engine(*app);
  ASSERT_TRUE(window->wait_for_text("点「重启引擎」再试一次", ENGINE_WAIT)) << last_script();
  EXPECT_EQ(count(auto_restart_overlay()), 1u);
  EXPECT_TRUE(threads[1].join_within(2000ms));
}

TEST_F(Supervision, RestartDuringAnotherRestartsStopIsDropped) {
  uint16_t port = env.remember_free_port();
  start();
  ASSERT_TRUE(wait_count(nav(port, "/local"), 1));

  window = std::make_shared<GatedWindow>();  // closed gate: the URL query will hold
  auto gated = window;
  restart_in_background("first restart");
  ASSERT_TRUE(gated->wait_entered(5000ms));
  EXPECT_TRUE(app->engine.restarting());

  auto began = Clock::now();
  restart_engine(gated, app, "second restart");
  EXPECT_LT(Clock::now() - began, SLACK);  // the first restart is held at the gate meanwhile
  EXPECT_EQ(gated->scripts(), std::vector<std::string>{overlay_script("first restart", false)});

  gated->open();
  EXPECT_TRUE(gated->wait_for_script([&](const std::string& s) { return s == nav(port, "/local"); },
                                     ENGINE_WAIT));
  EXPECT_FALSE(gated->wait_for_text("second restart", 0ms).has_value());
}

// A restart empties the record before the new start fills it; a start still waiting for its
// engine must see that it was superseded, not that its engine stopped.
TEST_F(Supervision, ARestartDuringTheReadinessWaitShowsNoStartFailure) {
  env.knob("FAKE_ENGINE_LISTEN_DELAY", "3");
  app->durations.ready_poll = 10ms;
  uint16_t port = env.remember_free_port();
  start();
  ASSERT_TRUE(wait_until([&] { return live_child(*app).has_value(); }, ENGINE_WAIT));
  auto first = window;
  window = std::make_shared<GatedWindow>();  // holds the restart with the record empty
  auto gated = window;
  restart_in_background(std::string(text::OVERLAY_RESTARTING));
  ASSERT_TRUE(gated->wait_entered(5000ms));
  // The first start looks every 10 ms: it must end, and end quietly, while the gate holds.
  EXPECT_TRUE(threads[0].join_within(2000ms));
  EXPECT_FALSE(first->wait_for_text("引擎启动失败", 0ms).has_value());
  gated->open();
  EXPECT_TRUE(gated->wait_for_script([&](const std::string& s) { return s == nav(port, "/local"); },
                                     ENGINE_WAIT));
  EXPECT_FALSE(gated->wait_for_text("引擎启动失败", 0ms).has_value());
}

TEST_F(Supervision, ACrashIsSeenWhenItHappensNotAtTheNextLook) {
  // Far beyond the wait below: only a watcher that wakes at the engine's end can pass.
  app->durations.watch_interval = 120'000ms;
  uint16_t port = env.remember_free_port();
  start();
  ASSERT_TRUE(wait_count(nav(port, "/local"), 1));
  crash_engine(*app);
  EXPECT_TRUE(wait_count(auto_restart_overlay(), 1, ENGINE_WAIT)) << last_script();
}

TEST_F(Supervision, SupersededWatcherEndsQuietlyWithinAnInterval) {
  app->durations.watch_interval = 300ms;
  uint16_t port = env.remember_free_port();
  start();
  ASSERT_TRUE(wait_count(nav(port, "/local"), 1));
  size_t scripts = window->scripts().size();

  app->engine.supersede();
  auto began = Clock::now();
  ASSERT_TRUE(threads[0].join_within(300ms + SLACK));
  EXPECT_LT(Clock::now() - began, 300ms + SLACK);
  EXPECT_EQ(window->scripts().size(), scripts);
  EXPECT_TRUE(app->engine.status().running()) << "a superseded watcher must leave the engine alone";
}

TEST_F(Supervision, RestartAwayFromEnginePageOpensLocal) {
  const std::optional<std::string> urls[] = {"zelkor-app://localhost/index.html",
                                             "http://localhost:8792/elsewhere", std::nullopt};
  uint16_t port = env.remember_free_port();
  start("/first");
  ASSERT_TRUE(wait_count(nav(port, "/first"), 1));
  size_t restarts = 0;
  for (const auto& url : urls) {
    SCOPED_TRACE(url.value_or("(no url)"));
    window->set_url(url);
    restart_in_background(std::string(text::OVERLAY_RESTARTING));
    ASSERT_TRUE(wait_count(nav(port, "/local"), ++restarts));
  }
}

TEST_F(Supervision, RestartWithoutTargetHandsOverToProvisioning) {
  // Nothing was ever started: the restart runs the provisioning hook with the same window and
  // app, after its overlay, and the page to return to is dropped.
  std::atomic<int> calls{0};
  std::atomic<bool> same_handles{false};
  app->provision = [&](WindowHandle w, AppHandle a) {
    same_handles = w == window && a == app;
    ++calls;
  };
  window->set_url("http://127.0.0.1:1/kept?not=really");

  restart_engine(window, app, text::OVERLAY_RESTARTING);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(same_handles.load());
  EXPECT_EQ(window->scripts(),
            std::vector<std::string>{overlay_script(text::OVERLAY_RESTARTING, false)});
  EXPECT_FALSE(app->engine.restarting());
}

TEST_F(Supervision, RestartWithoutTargetProvisionsAgain) {
  // A developer checkout whose "uv run zelkor" is the fake engine.
  std::string engine = env.install_engine();
  std::string checkout = env.dir() / "checkout";
  write_text(checkout + "/pyproject.toml", "[project]\nname = \"skyloom\"\n");
  write_text(env.dir() / "home/.local/bin/uv",
             "#!/bin/sh\n[ \"$1 $2\" = 'run zelkor' ] || exit 9\nshift 2\nexec '" + engine +
                 "' \"$@\"\n",
             true);
  env.knob("SKYLOOM_ENGINE_REPO", checkout);
  uint16_t port = env.remember_free_port();
  app->provision = ensure_engine;  // what the shell installs at set-up
  // A page to return to is dropped when provisioning runs.
  window->set_url("http://127.0.0.1:1/kept?not=really");

  restart_in_background(std::string(text::OVERLAY_RESTARTING));
  ASSERT_TRUE(wait_count(nav(port, "/local"), 1)) << last_script();
  EXPECT_EQ(window->scripts().front(), overlay_script(text::OVERLAY_RESTARTING, false));
  EXPECT_EQ(app->engine.target(),
            (EngineTarget{EngineTarget::Kind::repository,
                          std::filesystem::canonical(checkout).string()}));
}

}  // namespace
}  // namespace zelkor
