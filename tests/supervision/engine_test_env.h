#pragma once

// Shared set-up for the tests that start the fake engine: a private HOME, data directory and
// PATH, a fake "zelkor" on that PATH, a replaceable clock and a way to end a watched engine.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "posix/files.h"
#include "posix/net.h"
#include "posix/process.h"
#include "core/app.h"
#include "supervision/launch.h"
#include "support/test_support.h"

namespace zelkor::testing {

using namespace std::chrono_literals;

// Knobs of the fake engine; cleared so that an outer environment cannot leak into a test.
inline const char* const FAKE_ENGINE_KNOBS[] = {
    "FAKE_ENGINE_RECORD",       "FAKE_ENGINE_HELP",       "FAKE_ENGINE_HELP_EXIT",
    "FAKE_ENGINE_HELP_SLEEP",   "FAKE_ENGINE_STDERR",     "FAKE_ENGINE_STDERR_LINES",
    "FAKE_ENGINE_LISTEN_DELAY", "FAKE_ENGINE_EXIT_AFTER", "FAKE_ENGINE_EXIT_CODE",
    "FAKE_ENGINE_META"};

class EngineTestEnv {
 public:
  EngineTestEnv()
      : home_("HOME", dir_ / "home"),
        data_("XDG_DATA_HOME", dir_ / "data"),
        path_("PATH", dir_ / "bin" + ":/usr/bin:/bin"),
        repo_("SKYLOOM_ENGINE_REPO", std::nullopt) {
    ::mkdir((dir_ / "home").c_str(), 0755);
    ::mkdir((dir_ / "bin").c_str(), 0755);
    for (const char* knob : FAKE_ENGINE_KNOBS) knobs_.push_back(std::make_unique<ScopedEnv>(knob, std::nullopt));
  }

  const TempDir& dir() const { return dir_; }

  // A fake engine named "zelkor" in the private bin directory.
  std::string install_engine() {
    std::string path = dir_ / "bin/zelkor";
    if (!path_exists(path)) ::symlink(fixture("fake_engine.py").c_str(), path.c_str());
    return path;
  }

  // Sets a knob of the fake engine for the rest of the test.
  void knob(const std::string& name, const std::string& value) {
    knobs_.push_back(std::make_unique<ScopedEnv>(name, value));
  }

  uint16_t remember_free_port() { return testing::remember_free_port(); }

 private:
  TempDir dir_;
  ScopedEnv home_;
  ScopedEnv data_;
  ScopedEnv path_;
  ScopedEnv repo_;
  std::vector<std::unique_ptr<ScopedEnv>> knobs_;
};

// A clock the test moves by hand; it does not advance by itself.
struct ManualClock {
  std::shared_ptr<std::atomic<int64_t>> ms = std::make_shared<std::atomic<int64_t>>(1'000'000);
  void install(App& app) const {
    auto counter = ms;
    app.now = [counter] {
      return std::chrono::steady_clock::time_point(std::chrono::milliseconds(counter->load()));
    };
  }
  void advance(std::chrono::milliseconds by) const { *ms += by.count(); }
};

// Short waiting times for tests; the probe bounds keep one probe well under a poll interval.
inline Durations quick_durations() {
  Durations d;
  d.ready_poll = 25ms;
  d.ready_limit = 10'000ms;
  d.probe_connect_limit = 200ms;
  d.probe_receive_limit = 500ms;
  d.watch_interval = 50ms;
  d.auto_restart_window = 120'000ms;
  return d;
}

inline AppHandle make_app(const WindowHandle& window) {
  auto app = std::make_shared<App>();
  app->durations = quick_durations();
  app->register_window(MAIN_WINDOW_LABEL, window);
  return app;
}

// The pid of the engine child while its exit has not been collected.
inline std::optional<pid_t> live_child(App& app) { return app.engine.live_pid(); }

// Kills the running engine as a crash would; the watcher collects it.
inline pid_t crash_engine(App& app) {
  auto pid = live_child(app);
  EXPECT_TRUE(pid.has_value());
  if (!pid) return -1;
  ::kill(*pid, SIGKILL);
  return *pid;
}

// A thread that runs one engine operation (start, restart) and tells when it has returned.
class EngineThread {
 public:
  EngineThread() = default;
  template <class F>
  explicit EngineThread(F body) {
    auto done = done_;
    thread_ = std::thread([body = std::move(body), done]() mutable {
      body();
      *done = true;
    });
  }
  EngineThread(EngineThread&&) = default;
  EngineThread& operator=(EngineThread&&) = default;
  ~EngineThread() {
    if (thread_.joinable()) thread_.join();
  }

  bool done() const { return *done_; }
  // Waits up to `limit` for the operation to return; joins it when it has.
  bool join_within(std::chrono::milliseconds limit) {
    if (!thread_.joinable()) return true;
    if (!wait_until([this] { return done(); }, limit, 5ms)) return false;
    thread_.join();
    return true;
  }

 private:
  std::shared_ptr<std::atomic<bool>> done_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
};

// Ends an engine thread: supersedes its watcher and takes its child away until it returns
// (repeated, in case a restart was starting a new engine meanwhile).
inline void end_engine(App& app, EngineThread& thread) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    supersede_engine(app);
    if (thread.join_within(500ms)) return;
  }
  ADD_FAILURE() << "engine thread did not end";
}

}  // namespace zelkor::testing
