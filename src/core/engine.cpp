#include "core/engine.h"

#include <utility>

#include "posix/process.h"

namespace zelkor {

void Engine::record_target(EngineTarget target) {
  std::lock_guard lock(target_mutex_);
  target_ = std::move(target);
}

std::optional<EngineTarget> Engine::target() const {
  std::lock_guard lock(target_mutex_);
  return target_;
}

uint64_t Engine::record_child(EngineChild child) {
  std::optional<EngineChild> old;
  {
    std::lock_guard lock(child_mutex_);
    old = std::exchange(child_, child);
  }
  if (old) stop_group(old->pid);
  return ++generation_;
}

EngineStatus Engine::status() {
  std::lock_guard lock(child_mutex_);
  if (!child_) return {EngineStatus::State::not_started, {}};
  if (!child_->status) {
    auto waited = peek_exit(child_->pid);
    // A failing query is reported as running, not as an error.
    if (!waited || !waited.value()) return {EngineStatus::State::running, {}};
    child_->status = *waited.value();
  }
  return {EngineStatus::State::exited, exit_status_text(*child_->status)};
}

std::optional<pid_t> Engine::live_pid() const {
  std::lock_guard lock(child_mutex_);
  if (!child_ || child_->status) return std::nullopt;
  return child_->pid;
}

bool Engine::superseded(pid_t pid) const {
  std::lock_guard lock(child_mutex_);
  return child_ && child_->pid != pid;
}

void Engine::stop() {
  std::optional<EngineChild> child;
  {
    std::lock_guard lock(child_mutex_);
    child = std::exchange(child_, std::nullopt);
  }
  if (child) kill_group(child->pid);
}

void Engine::kill_and_reap() {
  // An engine that has exited may have left a daemon or workers in its group: those go too.
  std::lock_guard lock(child_mutex_);
  auto child = std::exchange(child_, std::nullopt);
  if (child) stop_group(child->pid);
}

bool Engine::claim_auto_restart(TimePoint now, std::chrono::milliseconds window) {
  std::lock_guard lock(last_auto_restart_mutex_);
  if (last_auto_restart_ && now - *last_auto_restart_ <= window) return false;
  last_auto_restart_ = now;
  return true;
}

}  // namespace zelkor
