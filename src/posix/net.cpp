/*
 * Provides IPv4 loopback TCP helpers: a listener, a connect, and sends and receives, each bounded
 * by a deadline fixed once when the call starts, so interrupted retries never extend it. Waiting
 * goes through wait_for, which uses poll_until and turns its answer into an errno value. The
 * connecting socket is non-blocking, so connect answers EINPROGRESS and its outcome is read from
 * SO_ERROR once the socket becomes writable.
 */
#include "posix/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "posix/platform.h"
#include "posix/poll_until.h"

namespace zelkor {

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Waits for `events` on fd until the deadline; 0 on readiness, else an errno value.
int wait_for(int fd, short events, Clock::time_point deadline) {
  pollfd p{fd, events, 0};
  int rc = poll_until(&p, 1, deadline);
  if (rc > 0) return 0;
  // poll answering 0 means the deadline passed; a negative answer leaves poll's own errno. A
  // descriptor that reports POLLERR or POLLHUP also counts as ready, and the caller's next call
  // reports the error.
  return rc == 0 ? ETIMEDOUT : errno;
}

}  // namespace

Result<Fd> listen_loopback(uint16_t port) {
  auto socket = platform::tcp_socket(false);
  if (!socket) return socket.error();
  Fd fd = std::move(socket.value());
  int one = 1;
  // Lets the port be bound again while earlier connections on it linger in TIME_WAIT.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return last_error("setsockopt");
  }
  sockaddr_in addr = loopback(port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return last_error("bind");
  }
  if (::listen(fd.get(), 128) != 0) return last_error("listen");
  return fd;
}

Result<uint16_t> local_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return last_error("getsockname");
  }
  return static_cast<uint16_t>(ntohs(addr.sin_port));
}

Result<Fd> connect_loopback(uint16_t port, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  auto socket = platform::tcp_socket(true);
  if (!socket) return socket.error();
  Fd fd = std::move(socket.value());
  sockaddr_in addr = loopback(port);
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    // A connect retried after an interruption may find the connection already made.
    if (errno == EISCONN) break;
    if (errno == EINTR) continue;
    // EALREADY means an earlier attempt is still in progress, so it is waited on like EINPROGRESS.
    if (errno != EINPROGRESS && errno != EALREADY) return last_error("connect");
    if (int err = wait_for(fd.get(), POLLOUT, deadline); err != 0) return SysError{"connect", err};
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) {
      return last_error("getsockopt");
    }
    // SO_ERROR holds the result of the non-blocking connect, for example ECONNREFUSED when nothing
    // listens on the port.
    if (so_error != 0) return SysError{"connect", so_error};
    break;
  }
  return fd;
}

Result<void> send_all(int fd, std::string_view data, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (!data.empty()) {
    // With MSG_NOSIGNAL a closed peer gives EPIPE here instead of raising SIGPIPE.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return last_error("send");
    if (int err = wait_for(fd, POLLOUT, deadline); err != 0) return SysError{"send", err};
  }
  return {};
}

Result<std::string> receive_once(int fd, size_t max, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  // The buffer is sized to `max` and then cut down to what arrived; a reply of 0 bytes means the
  // peer closed, and the result is an empty string.
  std::string buf(max, '\0');
  for (;;) {
    // MSG_DONTWAIT keeps this call from blocking even on a blocking socket, so only wait_for
    // waits, and only until the deadline.
    ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n >= 0) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return last_error("recv");
    if (int err = wait_for(fd, POLLIN, deadline); err != 0) return SysError{"recv", err};
  }
}

}  // namespace zelkor
