#include "core/engine.h"

#include "posix/process.h"
#include "core/app.h"

namespace zelkor {

EngineStatus engine_status(App& app) {
  Engine& engine = app.engine;
  std::lock_guard lock(engine.child_mutex);
  if (!engine.child) return {EngineStatus::State::not_started, {}};
  EngineChild& child = *engine.child;
  if (!child.status) {
    auto waited = peek_exit(child.pid);
    // A failing query is reported as running, not as an error.
    if (!waited || !waited.value()) return {EngineStatus::State::running, {}};
    child.status = *waited.value();
  }
  return {EngineStatus::State::exited, exit_status_text(*child.status)};
}

void stop_engine(App& app) {
  std::optional<EngineChild> child;
  {
    std::lock_guard lock(app.engine.child_mutex);
    child = std::exchange(app.engine.child, std::nullopt);
  }
  if (child) kill_group(child->pid);
}

void record_engine_child(App& app, pid_t pid) {
  std::optional<EngineChild> old;
  {
    std::lock_guard lock(app.engine.child_mutex);
    old = std::exchange(app.engine.child, EngineChild{pid, std::nullopt});
  }
  if (old) stop_group(old->pid);
}

bool engine_superseded(App& app, pid_t pid) {
  std::lock_guard lock(app.engine.child_mutex);
  return app.engine.child && app.engine.child->pid != pid;
}

}  // namespace zelkor
