#include "posix/thread.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include "posix/error.h"

namespace zelkor {

void spawn_thread(std::function<void()> work) {
  try {
    std::thread(std::move(work)).detach();
  } catch (const std::system_error& e) {
    std::string line = "failed to spawn thread: " + os_error_text(e.code().value()) + "\n";
    std::fflush(stdout);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::_Exit(101);
  }
}

}  // namespace zelkor
