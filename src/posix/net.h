#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "posix/error.h"
#include "posix/fd.h"

namespace zelkor {

// IPv4 TCP listener on 127.0.0.1 (address reuse on, backlog 128); port 0 lets the system choose.
Result<Fd> listen_loopback(uint16_t port);
// The port a socket is bound to.
Result<uint16_t> local_port(int fd);
// Connects to 127.0.0.1:port, giving up after `limit`.
Result<Fd> connect_loopback(uint16_t port, std::chrono::milliseconds limit);
// Sends everything (partial and interrupted sends continue); never raises SIGPIPE.
Result<void> send_all(int fd, std::string_view data, std::chrono::milliseconds limit);
// One receive of at most `max` bytes, waiting at most `limit` for data.
Result<std::string> receive_once(int fd, size_t max, std::chrono::milliseconds limit);

}  // namespace zelkor
