#include "supervision/probe.h"

#include "posix/net.h"
#include "core/utf8.h"

namespace zelkor {

namespace {

constexpr size_t ANSWER_BYTES = 64;  // only the status line matters
constexpr std::string_view READY_MARKER = " 200 ";

}  // namespace

std::string probe_request(uint16_t port) {
  return "GET /api/v1/meta HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nConnection: close\r\n\r\n";
}

bool probe_engine(uint16_t port, std::chrono::milliseconds connect_limit,
                  std::chrono::milliseconds receive_limit) {
  auto socket = connect_loopback(port, connect_limit);
  if (!socket) return false;
  // The request fits any socket buffer; the connect bound also keeps a stuck send short.
  if (!send_all(socket.value().get(), probe_request(port), connect_limit)) return false;
  auto answer = receive_once(socket.value().get(), ANSWER_BYTES, receive_limit);
  if (!answer) return false;
  return utf8_lossy(answer.value()).find(READY_MARKER) != std::string::npos;
}

}  // namespace zelkor
