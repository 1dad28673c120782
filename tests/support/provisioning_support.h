#pragma once

// Shared set-up for the tests that run the fake engine, uv and installers: a sandboxed home,
// the fakes installed into it, an App with short durations, and threads that run one engine
// operation (a start, a restart, a provisioning pass) and end what it started.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "core/app.h"
#include "posix/process.h"

namespace zelkor::testing {

using namespace std::chrono_literals;

// The text a status-text script shows, decoded from its string literal; nullopt for any
// other script.
std::optional<std::string> decode_status_text(const std::string& script);
// The progress messages shown (each status text up to its empty line), repeats collapsed.
std::vector<std::string> status_messages(RecordingWindow& window);
// Every status text shown, in order.
std::vector<std::string> status_texts(RecordingWindow& window);

// Lines of a file, empty when it does not exist.
std::vector<std::string> read_lines(const std::string& path);

// Knobs of the fake engine; cleared so that an outer environment cannot leak into a test.
inline const char* const FAKE_ENGINE_KNOBS[] = {
    "FAKE_ENGINE_RECORD",       "FAKE_ENGINE_HELP",       "FAKE_ENGINE_HELP_EXIT",
    "FAKE_ENGINE_HELP_SLEEP",   "FAKE_ENGINE_STDERR",     "FAKE_ENGINE_STDERR_LINES",
    "FAKE_ENGINE_LISTEN_DELAY", "FAKE_ENGINE_EXIT_AFTER", "FAKE_ENGINE_EXIT_CODE",
    "FAKE_ENGINE_META",         "FAKE_ENGINE_DAEMONIZE"};

// Where a fake engine is put: on PATH (the private bin directory), or in uv's tool directory
// as an installed engine.
enum class EngineAt { path, tool_dir };

// HOME, USERPROFILE, XDG_*, TMPDIR and PATH inside one temporary directory; PATH keeps
// /usr/bin:/bin for sh, curl and python3. SKYLOOM_ENGINE_REPO and the fake engine's knobs
// are unset.
class Sandbox {
 public:
  Sandbox();
  TempDir root;
  const std::string home, bin, tmp, data;

  const TempDir& dir() const { return root; }
  // A fake engine "zelkor". In the tool directory it gets a distribution record for
  // `version` (none when nullopt) and, unless `desktop_mode`, a help text without
  // "--no-browser"; on PATH it is the fake engine itself.
  std::string install_engine(EngineAt at = EngineAt::path,
                             std::optional<std::string> version = std::nullopt,
                             bool desktop_mode = true);
  // Sets a knob of the fake engine for the rest of the test.
  void knob(const std::string& name, const std::string& value);
  uint16_t remember_free_port() { return testing::remember_free_port(); }

 private:
  ScopedEnv home_, profile_, data_home_, config_home_, cache_home_, state_home_, runtime_,
      tmpdir_, path_, repo_;
  std::vector<std::unique_ptr<ScopedEnv>> knobs_;
};

// The fake uv as $HOME/.local/bin/uv.
std::string install_fake_uv(const std::string& home);
// What Sandbox::install_engine puts in the tool directory, under another home.
std::string install_tool_engine(const std::string& home, std::optional<std::string> version,
                                bool desktop_mode = true);

// A static HTTP server for one directory on 127.0.0.1 (Python's http.server, port 0).
class HttpServer {
 public:
  explicit HttpServer(const std::string& directory);
  uint16_t port() const { return port_; }
  std::string url(const std::string& name) const;

 private:
  Child server_;  // stopped with the server object
  uint16_t port_ = 0;
};

// A port where nothing listens.
uint16_t closed_port();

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

// An App with short durations (one probe stays well under a poll interval) and settings that
// point at nothing in particular; the window, when given, is registered as the main window.
AppHandle make_app(const WindowHandle& window = nullptr);

// The pid of the engine child while its exit has not been collected.
inline std::optional<pid_t> live_child(App& app) { return app.engine.live_pid(); }
// Kills the running engine as a crash would; the watcher collects it.
pid_t crash_engine(App& app);

// A thread that runs one engine operation (a start, a restart, a provisioning pass) and tells
// when it has returned. Given the App, it ends whatever engine is running when it is dropped.
class EngineThread {
 public:
  EngineThread() = default;
  template <class F>
  explicit EngineThread(F body, AppHandle ends_engine_of = nullptr)
      : app_(std::move(ends_engine_of)) {
    auto done = done_;
    thread_ = std::thread([body = std::move(body), done]() mutable {
      body();
      *done = true;
    });
  }
  EngineThread(EngineThread&&) = default;
  EngineThread& operator=(EngineThread&&) = default;
  ~EngineThread();

  bool done() const { return *done_; }
  // Waits up to `limit` for the operation to return by itself.
  bool wait_done(std::chrono::milliseconds limit) const;
  // Waits up to `limit` for the operation to return; joins it when it has.
  bool join_within(std::chrono::milliseconds limit);

 private:
  AppHandle app_;
  std::shared_ptr<std::atomic<bool>> done_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
};

// Ends an engine thread: supersedes its watcher and takes its child away until it returns
// (repeated, in case a restart or pass was on its way to a new engine meanwhile).
void end_engine(App& app, EngineThread& thread);

// A provisioning pass (ensure_engine) on its own thread, ending its engine when dropped.
EngineThread provisioning_pass(WindowHandle window, AppHandle app);

// Kills every engine the fake engine recorded in `record_file` that still runs.
void kill_recorded_engines(const std::string& record_file);
// Recorded fake-engine runs whose arguments contain `word`.
size_t count_engine_runs(const std::string& record_file, const std::string& word);

inline constexpr auto WAIT = std::chrono::seconds(30);

}  // namespace zelkor::testing
