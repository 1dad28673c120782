#pragma once

#include <gdk/gdk.h>

#include <functional>

namespace zelkor {

// While it lives, a closed connection to the display (X server or Wayland compositor) ends the
// process through `leave` instead of GDK's own _exit(1), which would skip the exit event: `leave`
// runs, one line on stderr says why, and the status is 1. Main thread; one at a time.
class DisplayLossExit {
 public:
  DisplayLossExit(GdkDisplay* display, std::function<void()> leave);
  ~DisplayLossExit();
  DisplayLossExit(const DisplayLossExit&) = delete;
  DisplayLossExit& operator=(const DisplayLossExit&) = delete;

 private:
  GSource* watch_ = nullptr;
  void* previous_x_handler_ = nullptr;
};

// Whether the display's connection has hung up already (its end is on its way through the
// watch above). Drawing on it now would let GDK end the process first. Main thread.
bool display_hung_up(GdkDisplay* display);

}  // namespace zelkor
