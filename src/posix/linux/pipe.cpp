// Linux: pipe2 with O_CLOEXEC. macOS has no pipe2: pipe, then FD_CLOEXEC on both ends; a child
// spawned in between still drops them, as spawn closes everything above 2 in the child.
#include <fcntl.h>
#include <unistd.h>

#include "posix/process.h"

namespace zelkor {

Result<std::pair<Fd, Fd>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return last_error("pipe");
  return std::pair<Fd, Fd>(Fd(fds[0]), Fd(fds[1]));
}

}  // namespace zelkor
