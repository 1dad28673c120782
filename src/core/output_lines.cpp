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
  if (lines.size() > KEEP_LIMIT) lines.erase(lines.begin(), lines.begin() + DROP_COUNT);
  lines.push_back(std::move(line));
}

void collect_output_lines(Fd read_end, SharedOutputLines lines) {
  std::string pending;
  char buf[READ_BUFFER];
  for (;;) {
    ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a read error ends the collection; what was collected stays
    }
    if (n == 0) {
      // Bytes after the last line end form a final line; its "\r" is not a line end.
      if (!pending.empty() && is_valid_utf8(pending)) lines->append(std::move(pending));
      return;
    }
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      size_t end = nl;
      if (end > start && pending[end - 1] == '\r') --end;
      std::string_view line(pending.data() + start, end - start);
      if (!is_valid_utf8(line)) return;
      lines->append(std::string(line));
    }
    pending.erase(0, start);
  }
}

void spawn_output_collector(Fd read_end, SharedOutputLines lines) {
  // std::function needs a copyable callable: the descriptor travels as a plain number.
  int fd = read_end.release();
  spawn_thread([fd, lines = std::move(lines)] { collect_output_lines(Fd(fd), lines); });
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

}  // namespace zelkor
