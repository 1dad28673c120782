#pragma once

#include <functional>

namespace zelkor {

// Runs `work` on a new detached thread. A launcher that cannot start a thread cannot go on:
// it prints "failed to spawn thread: {error}" and ends with a non-zero status.
void spawn_thread(std::function<void()> work);

}  // namespace zelkor
