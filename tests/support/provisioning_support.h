#pragma once

#include <sys/types.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "core/app.h"
#include "posix/process.h"

namespace zelkor::testing {

// The text a status-text script shows, decoded from its string literal; nullopt for any
// other script.
std::optional<std::string> decode_status_text(const std::string& script);
// The progress messages shown (each status text up to its empty line), repeats collapsed.
std::vector<std::string> status_messages(RecordingWindow& window);
// Every status text shown, in order.
std::vector<std::string> status_texts(RecordingWindow& window);

// Lines of a file, empty when it does not exist.
std::vector<std::string> read_lines(const std::string& path);

// HOME, USERPROFILE, XDG_*, TMPDIR and PATH inside one temporary directory; PATH keeps
// /usr/bin:/bin for sh, curl and python3. SKYLOOM_ENGINE_REPO is unset.
class Sandbox {
 public:
  Sandbox();
  TempDir root;
  const std::string home, bin, tmp, data;

 private:
  ScopedEnv home_, profile_, data_home_, config_home_, cache_home_, state_home_, runtime_,
      tmpdir_, path_, repo_;
};

// The fake uv as $HOME/.local/bin/uv.
std::string install_fake_uv(const std::string& home);
// A fake engine in the tool directory, with a distribution record for `version` (none when
// nullopt) and, unless `desktop_mode`, a help text without "--no-browser".
std::string install_fake_engine(const std::string& home, std::optional<std::string> version,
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

// Runs ensure_engine on its own thread; stops the engine it started the way an exit would.
class PassThread {
 public:
  PassThread(WindowHandle window, AppHandle app);
  ~PassThread();
  bool finished() const { return done_->load(); }
  // Waits for the pass to end by itself.
  bool wait_finished(std::chrono::milliseconds limit);
  // Ends the watcher (generation bump), kills and reaps the engine, joins the thread.
  void stop_engine_and_join();

 private:
  AppHandle app_;
  std::shared_ptr<std::atomic<bool>> done_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
};

// An App with test durations and settings pointing at nothing in particular.
AppHandle test_app();

// Kills every engine the fake engine recorded in `record_file` that still runs.
void kill_recorded_engines(const std::string& record_file);
// Recorded fake-engine runs whose arguments contain `word`.
size_t count_engine_runs(const std::string& record_file, const std::string& word);

inline constexpr auto WAIT = std::chrono::seconds(30);

}  // namespace zelkor::testing
