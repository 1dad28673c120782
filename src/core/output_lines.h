#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "posix/fd.h"

namespace zelkor {

// Lines captured from a child's pipe, shared by its collector threads and the readers.
struct OutputLines {
  mutable std::mutex mutex;
  std::vector<std::string> lines;  // guarded by mutex; never more than 401

  // Appends under the lock, first dropping the oldest 200 when more than 400 are held.
  void append(std::string line);
};

using SharedOutputLines = std::shared_ptr<OutputLines>;

// Reads the pipe to its end (or to the first line that is not UTF-8, or a read error),
// appending each line without its line end; closes the pipe. Runs on its own thread.
void collect_output_lines(Fd read_end, SharedOutputLines lines);
// Starts collect_output_lines on a detached thread.
void spawn_output_collector(Fd read_end, SharedOutputLines lines);
// The last `count` of `lines` (fewer when fewer exist) joined with "\n"; the caller holds the
// list's lock.
std::string join_last_lines(const std::vector<std::string>& lines, size_t count);
// The last 12 lines joined with "\n".
std::string output_tail(const OutputLines& lines);

}  // namespace zelkor
