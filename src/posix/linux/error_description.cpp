// Linux: GNU strerror_r. Elsewhere (macOS) the XSI strerror_r fills the buffer and returns int.
#include <cstring>

#include "posix/platform.h"

namespace zelkor::platform {

std::string error_description(int code) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  return strerror_r(code, buf, sizeof buf);
}

}  // namespace zelkor::platform
