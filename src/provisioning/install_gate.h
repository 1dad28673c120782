#pragma once

#include <cstddef>

namespace zelkor {

// Keeps provisioning passes from overlapping: one pass at a time decides, installs and hands
// over to the start; later passes wait for it to leave.
enum class InstallGateEntry {
  entered,      // this pass holds the gate now
  retry,        // another pass held it and failed: look again from the start
  handed_over,  // another pass held it and went on to start the engine: nothing left to do
};

// Takes the gate, or blocks (holding no lock) until the pass that holds it has left.
InstallGateEntry enter_install_gate();
// Leaves the gate; `starting_engine` tells waiting passes that an engine is being started.
void leave_install_gate(bool starting_engine);
// Passes blocked in enter_install_gate now.
size_t install_gate_waiters();

// Holds the gate for one scope; leaves it as failed unless handed over first.
class InstallGateHold {
 public:
  InstallGateHold() = default;
  InstallGateHold(const InstallGateHold&) = delete;
  InstallGateHold& operator=(const InstallGateHold&) = delete;
  ~InstallGateHold() { leave(false); }
  void leave(bool starting_engine) {
    if (held_) leave_install_gate(starting_engine);
    held_ = false;
  }

 private:
  bool held_ = true;
};

}  // namespace zelkor
