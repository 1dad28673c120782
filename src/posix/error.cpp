#include "posix/error.h"

#include <cerrno>
#include <cstring>

namespace zelkor {

std::string os_error_text(int code) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* desc = strerror_r(code, buf, sizeof buf);
  return std::string(desc) + " (os error " + std::to_string(code) + ")";
}

SysError last_error(std::string step) { return SysError{std::move(step), errno}; }

}  // namespace zelkor
