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

uint64_t Engine::record_child(Child child) {
  std::optional<Recorded> old;
  uint64_t generation = 0;
  {
    std::lock_guard lock(child_mutex_);
    old = std::exchange(child_, Recorded{std::move(child), std::nullopt});
    // Taken with the child, so two overlapping starts cannot swap their numbers.
    generation = ++generation_;
  }
  // Outside the lock: stopping the old group waits for it to die.
  if (old) old->child.stop();
  return generation;
}

EngineStatus Engine::status() {
  std::lock_guard lock(child_mutex_);
  if (!child_) return {EngineStatus::State::not_started, {}};
  if (!child_->status) {
    auto waited = child_->child.peek_exit();
    // A failing query is reported as running, not as an error.
    if (!waited || !waited.value()) return {EngineStatus::State::running, {}};
    child_->status = *waited.value();
  }
  return {EngineStatus::State::exited, exit_status_text(*child_->status)};
}

std::optional<pid_t> Engine::live_pid() const {
  std::lock_guard lock(child_mutex_);
  if (!child_ || child_->status) return std::nullopt;
  return child_->child.pid();
}

void Engine::wait_for_exit(std::chrono::milliseconds limit) const {
  Fd watch;
  {
    std::lock_guard lock(child_mutex_);
    if (!child_ || child_->status) return;
    watch = child_->child.exit_watch();
  }
  // The copy of the watch lets the wait run unlocked while a restart replaces the child.
  wait_exit_watch(watch, limit);
}

void Engine::stop() {
  std::optional<Recorded> recorded;
  {
    std::lock_guard lock(child_mutex_);
    recorded = std::exchange(child_, std::nullopt);
  }
  if (!recorded) return;
  // The launcher is ending: the group is killed, and nobody needs the zombie collected.
  recorded->child.kill();
  (void)recorded->child.release();
}

void Engine::kill_and_reap() {
  // An engine that has exited may have left a daemon or workers in its group: those go too.
  std::lock_guard lock(child_mutex_);
  auto recorded = std::exchange(child_, std::nullopt);
  if (recorded) recorded->child.stop();
}

bool Engine::claim_auto_restart(TimePoint now, std::chrono::milliseconds window) {
  std::lock_guard lock(last_auto_restart_mutex_);
  if (last_auto_restart_ && now - *last_auto_restart_ <= window) return false;
  last_auto_restart_ = now;
  return true;
}

}  // namespace zelkor
