#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace zelkor {

struct App;

// How the engine is started: a source checkout run through uv, or the installed executable.
struct EngineTarget {
  enum class Kind { repository, executable };
  Kind kind = Kind::executable;
  std::string path;
  bool operator==(const EngineTarget&) const = default;
};

// The engine process started last; its raw wait status once collected.
struct EngineChild {
  pid_t pid = -1;
  std::optional<int> status;
};

// A child's state as a value.
struct EngineStatus {
  enum class State { not_started, running, exited };
  State state = State::not_started;
  std::string text;  // exit-status text when exited
  bool running() const { return state == State::running; }
};

// The one shared record of the running engine. Each mutex guards one field; none is held
// across a sleep, a page script or network traffic, and never two at once.
struct Engine {
  std::mutex target_mutex;
  std::optional<EngineTarget> target;

  std::mutex child_mutex;
  std::optional<EngineChild> child;

  std::atomic<uint64_t> generation{0};
  // The loopback port of the engine started last (0: none yet); its page's origin.
  std::atomic<uint16_t> port{0};
  std::atomic<bool> restarting{false};

  std::mutex last_auto_restart_mutex;
  std::optional<std::chrono::steady_clock::time_point> last_auto_restart;
};

// Leaves an ended child uncollected (see peek_exit): its group is stopped by a restart or exit.
EngineStatus engine_status(App& app);
// Kills the engine child's whole group, if there is a child, even one that has exited: what it
// left in its group (a daemon, workers) goes too. Does not wait.
void stop_engine(App& app);
// Stores a freshly spawned child. A child still held is never just replaced: its group is
// stopped (killed and reaped) first, so two starts that overlap leave one engine.
void record_engine_child(App& app, pid_t pid);
// Whether the record holds a child other than `pid`: a newer start has taken over.
bool engine_superseded(App& app, pid_t pid);

}  // namespace zelkor
