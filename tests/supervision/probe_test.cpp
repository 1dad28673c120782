/*
 * Tests the engine readiness probe: the exact request bytes it sends, and probe_engine's verdict
 * against a small loopback server that answers with scripted pieces, stays silent or resets each
 * connection. The server runs on its own thread and watches a stop pipe in every poll; the
 * destructor closes the pipe's write end and joins the thread. Status-line cases require
 * "HTTP/1.0" or "HTTP/1.1", then " 200 ", then a reason of printable bytes or tabs, and a CRLF
 * line end. Timing cases check that refused, silent and never-accepting peers end within the
 * connect and receive limits.
 */
#include "supervision/probe.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "posix/net.h"
#include "posix/process.h"
#include "support/test_support.h"

namespace zelkor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One-second limits leave clear margin between a bounded wait and the SLACK tolerance in the
// timing checks.
constexpr auto CONNECT_LIMIT = 1000ms;
constexpr auto RECEIVE_LIMIT = 1000ms;

// A loopback listener on a port the system picks, answering each connection in one way.
class TestServer {
 public:
  enum class Mode { answer, silent, reset };

  TestServer(Mode mode, std::vector<std::string> answer = {})
      : mode_(mode), answer_(std::move(answer)) {
    auto listener = listen_loopback(0);
    EXPECT_TRUE(listener.ok());
    listener_ = std::move(listener.value());
    port_ = local_port(listener_.get()).value();
    auto stop = make_pipe();
    EXPECT_TRUE(stop.ok());
    std::tie(stop_read_, stop_write_) = std::move(stop.value());
    // The thread starts last, after the listener, port and stop pipe are all set, because serve
    // reads them.
    thread_ = std::thread([this] { serve(); });
  }
  ~TestServer() {
    stop_write_.reset();  // the server sees the end of the stop pipe and returns
    thread_.join();
  }

  uint16_t port() const { return port_; }
  std::string first_request() {
    std::lock_guard lock(mutex_);
    return request_;
  }

 private:
  // Waits until fd is readable (true) or the server is told to stop (false); fd -1 waits for the
  // stop alone.
  bool wait_readable(int fd, int ms = -1) {
    // The stop pipe comes first so that a stop request wins over a readable connection.
    pollfd p[2] = {{stop_read_.get(), POLLIN, 0}, {fd, POLLIN, 0}};
    for (;;) {
      int rc = ::poll(p, fd < 0 ? 1 : 2, ms);
      if (rc < 0 && errno == EINTR) continue;
      // True only when the stop pipe is quiet and fd is readable or hung up; a timeout (rc 0), a
      // stop request or a poll error all return false.
      return rc > 0 && p[0].revents == 0 && (p[1].revents & (POLLIN | POLLHUP)) != 0;
    }
  }

  void serve() {
    for (;;) {
      if (!wait_readable(listener_.get())) return;
      // A failed accept is retried by going back to the wait.
      Fd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn.valid()) continue;
      if (mode_ == Mode::reset) {
        linger hard{1, 0};  // close with a reset instead of an orderly end
        ::setsockopt(conn.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        // The connection closes at the end of the iteration, and the zero linger turns that close
        // into a reset.
        continue;
      }
      std::string request;
      char buf[512];
      // Reads until the blank line that ends the headers, a closed peer, or two seconds without
      // data.
      while (request.find("\r\n\r\n") == std::string::npos && wait_readable(conn.get(), 2000)) {
        ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        // Only the first request is kept, so later connections cannot overwrite it.
        if (request_.empty()) request_ = request;
      }
      if (mode_ == Mode::silent) {
        // Silent mode serves a single connection: it holds it open, then returns once the server
        // is told to stop.
        wait_readable(-1);  // holds the connection open until the server stops
        return;
      }
      int one = 1;  // each piece leaves in a segment of its own
      ::setsockopt(conn.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      for (size_t i = 0; i < answer_.size(); ++i) {
        // Pieces a moment apart reach the probe in separate receives.
        if (i > 0) std::this_thread::sleep_for(30ms);
        ::send(conn.get(), answer_[i].data(), answer_[i].size(), MSG_NOSIGNAL);
      }
    }
  }

  Mode mode_;
  std::vector<std::string> answer_;
  Fd listener_;
  uint16_t port_ = 0;
  Fd stop_read_, stop_write_;
  std::mutex mutex_;
  std::string request_;
  std::thread thread_;
};

TEST(ProbeRequest, ExactBytes) {
  EXPECT_EQ(probe_request(8792),
            "GET /api/v1/meta HTTP/1.1\r\nHost: 127.0.0.1:8792\r\nConnection: close\r\n\r\n");
}

TEST(ProbeEngine, ReadyOnlyWithA200StatusLine) {
  struct Case {
    const char* name;
    std::vector<std::string> answer;  // sent piece by piece
    bool ready;
  };
  const std::string headers = "Content-Length: 2\r\n\r\n{}";
  const Case cases[] = {
      {"200 with reason", {"HTTP/1.1 200 OK\r\n" + headers}, true},
      {"HTTP/1.0 with other reason", {"HTTP/1.0 200 Fine\r\n\r\n"}, true},
      {"empty reason", {"HTTP/1.1 200 \r\n\r\n"}, true},
      {"reason with tab and non-ASCII", {"HTTP/1.1 200 \tgut \xc3\xa4\r\n\r\n"}, true},
      {"reason longer than the bound", {"HTTP/1.1 200 " + std::string(60, 'r') + "\r\n\r\n"}, true},
      {"status line in pieces", {"HTTP/1.1 2", "00 OK\r", "\n" + headers}, true},
      {"404", {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"}, false},
      {"200 without reason", {"HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n"}, false},
      {"marker in a header", {"HTTP/1.1 404 Not Found\r\nX-Note: 200 \r\n\r\n"}, false},
      {"marker in the reason", {"HTTP/1.1 503 was 200 before\r\n\r\n"}, false},
      {"garbage around the marker", {"\xff\xfe 200 \r\n\r\n"}, false},
      {"blank before the version", {" HTTP/1.1 200 OK\r\n\r\n"}, false},
      {"lower-case version", {"http/1.1 200 OK\r\n\r\n"}, false},
      {"HTTP/2", {"HTTP/2 200 OK\r\n\r\n"}, false},
      {"two-digit minor version", {"HTTP/1.10 200 OK\r\n\r\n"}, false},
      {"control byte in the reason", {"HTTP/1.1 200 O\x01K\r\n\r\n"}, false},
      {"bare line feed", {"HTTP/1.1 200 OK\nContent-Length: 0\n\n"}, false},
      {"closed before the line end", {"HTTP/1.1 200 OK"}, false},
      {"empty answer", {""}, false},
  };
  for (const auto& c : cases) {
    TestServer server(TestServer::Mode::answer, c.answer);
    EXPECT_EQ(probe_engine(server.port(), CONNECT_LIMIT, RECEIVE_LIMIT), c.ready) << c.name;
    // Each probe must send exactly probe_request's bytes, whatever the answer.
    EXPECT_EQ(server.first_request(), probe_request(server.port())) << c.name;
  }
}

TEST(ProbeEngine, RefusedConnectionIsNotReady) {
  uint16_t port;
  {
    // The listener closes at the end of the scope, so a later connection to its port is refused.
    auto listener = listen_loopback(0);
    ASSERT_TRUE(listener.ok());
    port = local_port(listener.value().get()).value();
  }
  auto began = Clock::now();
  EXPECT_FALSE(probe_engine(port, CONNECT_LIMIT, RECEIVE_LIMIT));
  // A refusal must come back at once, well inside the one-second connect limit.
  EXPECT_LT(Clock::now() - began, testing::SLACK);
}

TEST(ProbeEngine, SilentEngineIsBoundedByReceiveLimit) {
  TestServer server(TestServer::Mode::silent);
  auto began = Clock::now();
  EXPECT_FALSE(probe_engine(server.port(), CONNECT_LIMIT, RECEIVE_LIMIT));
  auto took = Clock::now() - began;
  // The 20 ms tolerance allows for clock granularity between the probe's deadline and this
  // measurement.
  EXPECT_GE(took, RECEIVE_LIMIT - 20ms);
  EXPECT_LT(took, RECEIVE_LIMIT + testing::SLACK);
}

TEST(ProbeEngine, ListenerThatNeverAcceptsIsBounded) {
  // The kernel completes the connection from the backlog; nobody ever reads or answers.
  auto listener = listen_loopback(0);
  ASSERT_TRUE(listener.ok());
  uint16_t port = local_port(listener.value().get()).value();
  auto began = Clock::now();
  EXPECT_FALSE(probe_engine(port, CONNECT_LIMIT, RECEIVE_LIMIT));
  // Only the receive limit can end this probe, since the kernel completes the connection although
  // nothing is ever accepted.
  EXPECT_LT(Clock::now() - began, RECEIVE_LIMIT + testing::SLACK);
}

TEST(ProbeEngine, PeerResettingDuringSendDoesNotKillTheProcess) {
  // A reset that lands before or during the send must end as "not ready", never as SIGPIPE.
  TestServer server(TestServer::Mode::reset);
  // Fifty attempts give a reset many chances to land during the send; a SIGPIPE would end the
  // whole test process rather than fail one check.
  for (int i = 0; i < 50; ++i) {
    EXPECT_FALSE(probe_engine(server.port(), CONNECT_LIMIT, RECEIVE_LIMIT)) << "attempt " << i;
  }
}

}  // namespace
}  // namespace zelkor
