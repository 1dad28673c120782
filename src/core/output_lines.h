#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "posix/fd.h"

namespace zelkor {

// A captured line longer than this keeps its head and ends in LINE_CUT_MARKER.
inline constexpr size_t MAX_LINE_BYTES = 16 * 1024;
inline constexpr std::string_view LINE_CUT_MARKER = "\xE2\x80\xA6";  // "…"
// Kept lines never hold more bytes than this together.
inline constexpr size_t MAX_KEPT_BYTES = 1024 * 1024;

// Lines captured from a child's pipe, shared by its collector threads and the readers.
struct OutputLines {
  mutable std::mutex mutex;
  std::vector<std::string> lines;  // guarded by mutex; never more than 401 or MAX_KEPT_BYTES
  size_t kept_bytes = 0;           // guarded by mutex
  int open_streams = 0;            // guarded by mutex: collectors still reading into the list
  mutable std::condition_variable streams_ended;

  // Appends under the lock, first dropping the oldest 200 when more than 400 are held, and
  // the oldest until at most half of MAX_KEPT_BYTES is left when the line would not fit.
  void append(std::string line);
  // Waits until every collector started with spawn_output_collector has reached the end of
  // its stream, at most `limit` (a grandchild can hold a pipe open); true when they all have.
  bool wait_drained(std::chrono::milliseconds limit) const;
};

using SharedOutputLines = std::shared_ptr<OutputLines>;

// Splits a byte stream into lines at "\n" (one "\r" before it removed), looking at each byte
// once. Lines are decoded lossily as UTF-8 and cut at MAX_LINE_BYTES; the bytes held while a
// line is open stay under MAX_LINE_BYTES + 1 whatever its length.
class LineSplitter {
 public:
  using Emit = std::function<void(std::string)>;
  void feed(std::string_view bytes, const Emit& emit);
  // The stream has ended: bytes after the last "\n" form a final line (its "\r" kept).
  void finish(const Emit& emit);

 private:
  std::string finish_line(bool strip_cr);
  std::string pending_;
  bool cut_ = false;  // bytes of the open line were dropped
};

// Reads the pipe to its end (or a read error), appending each line without its line end;
// closes the pipe. Runs on its own thread.
void collect_output_lines(Fd read_end, SharedOutputLines lines);
// Starts collect_output_lines on a detached thread, counted in the list's open streams.
void spawn_output_collector(Fd read_end, SharedOutputLines lines);
// The last `count` of `lines` (fewer when fewer exist) joined with "\n"; the caller holds the
// list's lock.
std::string join_last_lines(const std::vector<std::string>& lines, size_t count);
// The last 12 lines joined with "\n".
std::string output_tail(const OutputLines& lines);
// output_tail once the collectors have drained their pipes, or after `limit`.
std::string drained_tail(const OutputLines& lines, std::chrono::milliseconds limit);

}  // namespace zelkor
