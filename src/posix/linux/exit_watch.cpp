// Linux: a pidfd (5.3 and later), readable once the process ends; always close-on-exec. macOS:
// a kqueue holding an EVFILT_PROC / NOTE_EXIT filter for the pid is readable in the same way.
#include <sys/syscall.h>
#include <unistd.h>

#include "posix/platform.h"

namespace zelkor::platform {

Fd exit_watch(pid_t pid) {
#ifdef SYS_pidfd_open
  return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
  (void)pid;
  return Fd();
#endif
}

}  // namespace zelkor::platform
