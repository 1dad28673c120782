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
  std::atomic<bool> restarting{false};

  std::mutex last_auto_restart_mutex;
  std::optional<std::chrono::steady_clock::time_point> last_auto_restart;
};

EngineStatus engine_status(App& app);
// Kills the engine child if there is one that has not been collected; does not wait.
void stop_engine(App& app);

}  // namespace zelkor
