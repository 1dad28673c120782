/*
 * Serializes provisioning passes through one process-wide gate under a single mutex. The first
 * caller marks it busy and goes on. Later callers sleep until some pass leaves, then learn from
 * the handover counter whether that pass started an engine.
 */
#include "provisioning/install_gate.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace zelkor {

namespace {

struct Gate {
  std::mutex mutex;
  std::condition_variable left;
  bool busy = false;
  uint64_t leaves = 0;     // passes that left the gate
  uint64_t handovers = 0;  // of them, those that went on to start an engine
  size_t waiters = 0;
};

Gate& gate() {
  static Gate instance;
  return instance;
}

}  // namespace

InstallGateEntry enter_install_gate() {
  Gate& g = gate();
  std::unique_lock lock(g.mutex);
  if (!g.busy) {
    g.busy = true;
    return InstallGateEntry::entered;
  }
  const uint64_t seen_leaves = g.leaves;
  const uint64_t seen_handovers = g.handovers;
  ++g.waiters;
  // The wait is on counters, not on busy: another pass may re-enter before this waiter wakes, yet
  // every waiter still sees the leave.
  g.left.wait(lock, [&] { return g.leaves != seen_leaves; });
  --g.waiters;
  return g.handovers != seen_handovers ? InstallGateEntry::handed_over : InstallGateEntry::retry;
}

void leave_install_gate(bool starting_engine) {
  Gate& g = gate();
  {
    std::lock_guard lock(g.mutex);
    g.busy = false;
    ++g.leaves;
    if (starting_engine) ++g.handovers;
  }
  g.left.notify_all();
}

size_t install_gate_waiters() {
  Gate& g = gate();
  std::lock_guard lock(g.mutex);
  return g.waiters;
}

}  // namespace zelkor
