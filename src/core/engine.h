#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "posix/process.h"

namespace zelkor {

// How the engine is started: a source checkout run through uv, or the installed executable.
struct EngineTarget {
  enum class Kind { repository, executable };
  Kind kind = Kind::executable;
  std::string path;
  bool operator==(const EngineTarget&) const = default;
};

// A child's state as a value.
struct EngineStatus {
  enum class State { not_started, running, exited };
  State state = State::not_started;
  std::string text;  // exit-status text when exited
  bool running() const { return state == State::running; }
};

// The one shared record of the running engine. Each mutex guards one field and is held only
// inside these methods: never across a sleep, a page script or network traffic, never two at once.
class Engine {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // The target of the newest start, which a restart starts again; never cleared.
  void record_target(EngineTarget target);
  std::optional<EngineTarget> target() const;

  // Stores a freshly spawned child and moves the generation on; returns that start's own
  // generation. A child still held is never just replaced: its group is stopped (killed and
  // reaped) first, so two starts that overlap leave one engine.
  uint64_t record_child(Child child);
  // Not started, running, or exited with its status text. An ended child is left uncollected
  // (see peek_exit): its group is stopped by a restart or exit.
  EngineStatus status();
  // The child's process id while it has not been seen to end.
  std::optional<pid_t> live_pid() const;
  // Blocks until the recorded child ends or `limit` passes, without holding the record; at
  // once when no live child is recorded. Only a bound: callers look at status() afterwards.
  void wait_for_exit(std::chrono::milliseconds limit) const;
  // Exit: takes the child out and kills its whole group, even if the child has exited: what it
  // left in its group (a daemon, workers) goes too. Does not wait.
  void stop();
  // Restart: takes the child out and stops its whole group (kill and reap), all under the child
  // lock so that nobody sees a half-stopped engine.
  void kill_and_reap();

  // The loopback port of the engine started last (0: none yet); its page's origin.
  void record_port(uint16_t port) { port_ = port; }
  uint16_t port() const { return port_.load(); }

  // Moves the generation on, so the start or watcher of the current child ends at its next
  // look. A restart calls it before it stops the child, so whoever then sees the child gone
  // also sees the generation moved on.
  void supersede() { ++generation_; }
  uint64_t generation() const { return generation_.load(); }

  // Enters the stopping phase of a restart; false when another restart is in it already.
  bool begin_restart() { return !restarting_.exchange(true); }
  void end_restart() { restarting_ = false; }
  bool restarting() const { return restarting_.load(); }

  // Takes the automatic-restart slot at `now`, unless the previous automatic restart was no
  // more than `window` earlier (bounds included): then false and nothing changes.
  bool claim_auto_restart(TimePoint now, std::chrono::milliseconds window);

 private:
  mutable std::mutex target_mutex_;
  std::optional<EngineTarget> target_;

  // The engine process started last, and its raw wait status once it has been seen to end.
  struct Recorded {
    Child child;
    std::optional<int> status;
  };
  mutable std::mutex child_mutex_;
  std::optional<Recorded> child_;

  std::atomic<uint64_t> generation_{0};
  std::atomic<uint16_t> port_{0};
  std::atomic<bool> restarting_{false};

  std::mutex last_auto_restart_mutex_;
  std::optional<TimePoint> last_auto_restart_;
};

}  // namespace zelkor
