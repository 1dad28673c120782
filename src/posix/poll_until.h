#pragma once

#include <poll.h>

#include <chrono>

namespace zelkor {

// poll(2) until `deadline`: the remaining time is rounded up to whole milliseconds, so the
// wait never ends before the deadline, and interrupted calls resume. Returns poll's own
// answer: the number of ready descriptors, 0 once the deadline has passed, -1 with errno set.
// With `count` 0 it sleeps until the deadline.
int poll_until(pollfd* fds, nfds_t count, std::chrono::steady_clock::time_point deadline);

}  // namespace zelkor
