#include "posix/thread.h"

#include <system_error>
#include <thread>

#include "posix/error.h"

namespace zelkor {

void spawn_thread(std::function<void()> work) {
  try {
    std::thread(std::move(work)).detach();
  } catch (const std::system_error& e) {
    // 101, not 1: the launcher broke inside, as opposed to a start-up failure it could explain.
    fatal_error("failed to spawn thread: " + os_error_text(e.code().value()), 101);
  }
}

}  // namespace zelkor
