#include "posix/error.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "posix/platform.h"

namespace zelkor {

std::string os_error_text(int code) {
  return platform::error_description(code) + " (os error " + std::to_string(code) + ")";
}

SysError last_error(std::string step) { return SysError{std::move(step), errno}; }

void fatal_error(std::string_view message, int status) {
  std::string line = std::string(message) + "\n";
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  // Other threads may still be running: no exit handlers or static destructors under them.
  _exit(status);
}

}  // namespace zelkor
