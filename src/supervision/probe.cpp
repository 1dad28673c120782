#include "supervision/probe.h"

#include "posix/net.h"

namespace zelkor {

namespace {

constexpr size_t ANSWER_BYTES = 64;  // only the status line matters
constexpr std::string_view READY_PREFIX = "HTTP/1.";
constexpr std::string_view READY_CODE = " 200 ";
constexpr std::string_view LINE_END = "\r\n";

using Clock = std::chrono::steady_clock;

// Reason-phrase bytes: blank, tab, visible ASCII and anything above ASCII (RFC 9112).
bool is_reason_byte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

// The answer's bytes up to and including the first CRLF, or the first ANSWER_BYTES when no
// CRLF comes before them; ends early at the end of the stream, an error or the deadline.
std::string receive_status_line(int fd, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::string answer;
  while (answer.size() < ANSWER_BYTES && answer.find(LINE_END) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    auto piece = receive_once(fd, ANSWER_BYTES - answer.size(), left);
    if (!piece || piece.value().empty()) break;
    answer += piece.value();
  }
  return answer;
}

}  // namespace

std::string probe_request(uint16_t port) {
  return "GET /api/v1/meta HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nConnection: close\r\n\r\n";
}

bool is_ready_status_line(std::string_view answer) {
  answer = answer.substr(0, ANSWER_BYTES);
  const size_t end = answer.find(LINE_END);
  // A line neither ended nor cut by the bound was left unfinished.
  if (end == std::string_view::npos && answer.size() < ANSWER_BYTES) return false;
  const std::string_view line = answer.substr(0, end);
  const size_t code_at = READY_PREFIX.size() + 1;
  if (!line.starts_with(READY_PREFIX) || line.size() < code_at + READY_CODE.size()) return false;
  if (line[READY_PREFIX.size()] < '0' || line[READY_PREFIX.size()] > '9') return false;
  if (line.substr(code_at, READY_CODE.size()) != READY_CODE) return false;
  for (unsigned char c : line.substr(code_at + READY_CODE.size())) {
    if (!is_reason_byte(c)) return false;
  }
  return true;
}

bool probe_engine(uint16_t port, std::chrono::milliseconds connect_limit,
                  std::chrono::milliseconds receive_limit) {
  auto socket = connect_loopback(port, connect_limit);
  if (!socket) return false;
  // The request fits any socket buffer; the connect bound also keeps a stuck send short.
  if (!send_all(socket.value().get(), probe_request(port), connect_limit)) return false;
  return is_ready_status_line(receive_status_line(socket.value().get(), receive_limit));
}

}  // namespace zelkor
