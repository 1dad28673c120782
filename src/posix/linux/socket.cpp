// Linux: SOCK_CLOEXEC and SOCK_NONBLOCK in socket(). macOS: socket, then fcntl for FD_CLOEXEC
// and O_NONBLOCK.
#include <sys/socket.h>

#include "posix/platform.h"

namespace zelkor::platform {

Result<Fd> tcp_socket(bool nonblocking) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0));
  if (!fd.valid()) return last_error("socket");
  return fd;
}

}  // namespace zelkor::platform
