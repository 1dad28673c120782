#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "page/window.h"
#include "posix/error.h"
#include "core/app.h"

namespace zelkor::testing {

// Records every script posted to it, in order; the current URL is whatever the test sets.
class RecordingWindow : public Window {
 public:
  void eval_script(std::string script) override;
  std::optional<std::string> current_url() override;

  void set_url(std::optional<std::string> url);
  std::vector<std::string> scripts();
  // Waits until some recorded script satisfies `match`; returns it, or nullopt after `limit`.
  std::optional<std::string> wait_for_script(const std::function<bool(const std::string&)>& match,
                                             std::chrono::milliseconds limit);
  // Shorthand: a script that contains `needle`.
  std::optional<std::string> wait_for_text(const std::string& needle,
                                           std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> scripts_;
  std::optional<std::string> url_;
};

// A fresh directory under $TMPDIR (or /tmp), removed with its contents at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets (or unsets, with nullopt) an environment variable and restores it at the end.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Held by one test process at a time, across the processes ctest runs side by side: for
// what tests share beyond their sandboxes (the X display, the preferred engine ports).
class CrossProcessLock {
 public:
  explicit CrossProcessLock(const std::string& name);  // blocks until taken
  ~CrossProcessLock();
  CrossProcessLock(const CrossProcessLock&) = delete;
  CrossProcessLock& operator=(const CrossProcessLock&) = delete;

 private:
  int fd_ = -1;
};

// The error text of a failed result; nullopt on success.
template <class T, class E>
std::optional<std::string> failure_text(const Result<T, E>& result) {
  if (result) return std::nullopt;
  return result.error().text();
}

// What an upper time bound allows beyond the time it expects: the suite runs on busy machines.
inline constexpr std::chrono::milliseconds SLACK{2'000};

// Polls `done` until it holds or `limit` passes; returns whether it held.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                std::chrono::milliseconds step = std::chrono::milliseconds(10));

// One-letter state from /proc ('Z' for a zombie nobody collected yet); 0 once it is gone.
char process_state(pid_t pid);
// The parent's pid from /proc/PID/stat; -1 when the process is gone.
pid_t parent_of(pid_t pid);
// Running, as opposed to gone or a zombie.
bool process_running(pid_t pid);
// Gone and collected: not even a zombie is left.
bool process_gone(pid_t pid);

// Descriptors open in this process now.
std::vector<int> open_fds();

// Path of a file under tests/fixtures in the source tree.
// The whole file, or nullopt when it cannot be opened or read.
std::optional<std::string> read_file(const std::string& path);

std::string fixture(const std::string& name);
// The source and build trees.
std::string source_dir();
std::string binary_dir();

// Writes a port that was free a moment ago as the launcher's remembered port (the port file
// under the current XDG_DATA_HOME), so engine tests stay off the preferred ports.
uint16_t remember_free_port();
// Ends whatever engine the record holds the way a restart would: its watcher is superseded,
// its child's group killed and reaped, the field left empty.
void supersede_engine(App& app);

// Writes a file (creating parent directories) and optionally makes it executable.
void write_text(const std::string& path, const std::string& text, bool executable = false);

}  // namespace zelkor::testing
