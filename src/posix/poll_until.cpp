/*
 * Calls poll until a deadline, recomputing the remaining milliseconds on each turn, so an
 * interrupted or early-woken poll resumes with only the time that is left.
 */
#include "posix/poll_until.h"

#include <cerrno>
#include <climits>

namespace zelkor {

int poll_until(pollfd* fds, nfds_t count, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    // Clamped because a far-off deadline would not fit poll's int timeout.
    const int timeout = left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
    int rc = ::poll(fds, count, timeout);
    if (rc != 0 && !(rc < 0 && errno == EINTR)) return rc;
  }
}

}  // namespace zelkor
