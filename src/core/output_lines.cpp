#include "core/output_lines.h"

#include <cerrno>

#include "posix/thread.h"
#include "core/utf8.h"

namespace zelkor {

namespace {

constexpr size_t READ_BUFFER = 8192;
constexpr size_t KEEP_LIMIT = 400;   // more than this and the oldest are dropped
constexpr size_t DROP_COUNT = 200;
constexpr size_t TAIL_LINES = 12;

}  // namespace

void OutputLines::append(std::string line) {
  std::lock_guard lock(mutex);
  size_t drop = lines.size() > KEEP_LIMIT ? DROP_COUNT : 0;
  size_t bytes = kept_bytes;
  for (size_t i = 0; i < drop; ++i) bytes -= lines[i].size();
  if (bytes + line.size() > MAX_KEPT_BYTES) {
    // Dropped in bulk, like the line rule, so that each byte is moved a bounded number of times.
    while (drop < lines.size() && bytes > MAX_KEPT_BYTES / 2) bytes -= lines[drop++].size();
  }
  lines.erase(lines.begin(), lines.begin() + static_cast<ptrdiff_t>(drop));
  kept_bytes = bytes + line.size();
  lines.push_back(std::move(line));
}

bool OutputLines::wait_drained(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex);
  return streams_ended.wait_for(lock, limit, [this] { return open_streams == 0; });
}

void LineSplitter::feed(std::string_view bytes, const Emit& emit) {
  while (!bytes.empty()) {
    const size_t nl = bytes.find('\n');
    const std::string_view part = bytes.substr(0, nl);
    // One byte beyond the cap is kept: it may be the "\r" of a line that fits exactly.
    const size_t room = MAX_LINE_BYTES + 1 - pending_.size();
    pending_.append(part.substr(0, room));
    if (part.size() > room) cut_ = true;
    if (nl == std::string_view::npos) return;
    emit(finish_line(true));
    bytes.remove_prefix(nl + 1);
  }
}

void LineSplitter::finish(const Emit& emit) {
  if (!pending_.empty()) emit(finish_line(false));
}

std::string LineSplitter::finish_line(bool strip_cr) {
  std::string_view raw(pending_);
  if (strip_cr && !cut_ && !raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  std::string line = utf8_lossy(raw);
  if (cut_ || line.size() > MAX_LINE_BYTES) {
    line.resize(utf8_prefix_length(line, MAX_LINE_BYTES));
    line += LINE_CUT_MARKER;
  }
  pending_.clear();
  cut_ = false;
  return line;
}

void collect_output_lines(Fd read_end, SharedOutputLines lines) {
  LineSplitter splitter;
  const LineSplitter::Emit emit = [&lines](std::string line) { lines->append(std::move(line)); };
  char buf[READ_BUFFER];
  for (;;) {
    ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a read error ends the collection; what was collected stays
    }
    if (n == 0) {
      splitter.finish(emit);
      return;
    }
    splitter.feed(std::string_view(buf, static_cast<size_t>(n)), emit);
  }
}

void spawn_output_collector(Fd read_end, SharedOutputLines lines) {
  {
    std::lock_guard lock(lines->mutex);
    ++lines->open_streams;
  }
  // std::function needs a copyable callable: the descriptor travels as a plain number.
  int fd = read_end.release();
  spawn_thread([fd, lines = std::move(lines)] {
    collect_output_lines(Fd(fd), lines);
    {
      std::lock_guard lock(lines->mutex);
      --lines->open_streams;
    }
    lines->streams_ended.notify_all();
  });
}

std::string join_last_lines(const std::vector<std::string>& lines, size_t count) {
  size_t first = lines.size() > count ? lines.size() - count : 0;
  std::string out;
  for (size_t i = first; i < lines.size(); ++i) {
    if (i != first) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string output_tail(const OutputLines& lines) {
  std::lock_guard lock(lines.mutex);
  return join_last_lines(lines.lines, TAIL_LINES);
}

std::string drained_tail(const OutputLines& lines, std::chrono::milliseconds limit) {
  (void)lines.wait_drained(limit);
  return output_tail(lines);
}

}  // namespace zelkor
