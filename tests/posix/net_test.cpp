/*
 * Exercises the loopback socket helpers end to end: a listener on a kernel-chosen port, a client
 * connected to it, and the descriptor accepted from the listener carry data between send_all and
 * receive_once. Failures come back as error results that carry the errno value, and the tests
 * check three of them: a refused connect, a read that times out, and a send to a peer that has
 * closed. Each test builds its own sockets. The only process-wide state touched is the SIGPIPE
 * disposition, which the last test saves and restores around its sends.
 */
#include <signal.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "posix/net.h"
#include "support/test_support.h"

namespace zelkor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Net, ListenConnectSendReceive) {
  // Port 0 lets the kernel pick a free port, which local_port then reads back; a nonzero answer
  // shows the socket is bound.
  auto listener = listen_loopback(0);
  ASSERT_TRUE(listener.ok());
  auto port = local_port(listener.value().get());
  ASSERT_TRUE(port.ok());
  ASSERT_NE(port.value(), 0);
  auto client = connect_loopback(port.value(), 1s);
  ASSERT_TRUE(client.ok()) << client.error().text();
  // The connection was already completed in the listener's backlog by connect_loopback, so accept
  // returns at once.
  Fd server(::accept4(listener.value().get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(server.valid());
  EXPECT_TRUE(send_all(client.value().get(), "hello", 1s));
  auto got = receive_once(server.get(), 64, 1s);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value(), "hello");
  // A second listener on a port in use fails.
  EXPECT_FALSE(listen_loopback(port.value()).ok());
}

TEST(Net, RefusedAndTimedOut) {
  // Filled inside the block from a listener that is destroyed when the block ends, so nothing
  // listens on this port afterwards.
  uint16_t closed;
  {
    auto l = listen_loopback(0);
    ASSERT_TRUE(l.ok());
    closed = local_port(l.value().get()).value();
  }
  auto refused = connect_loopback(closed, 1s);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, ECONNREFUSED);

  auto listener = listen_loopback(0);
  ASSERT_TRUE(listener.ok());
  auto client = connect_loopback(local_port(listener.value().get()).value(), 1s);
  ASSERT_TRUE(client.ok());
  // The server side never writes, so receive_once has to wait out its whole 200 ms; the two checks
  // below bound the measured wait from both sides.
  auto start = Clock::now();
  auto silent = receive_once(client.value().get(), 64, 200ms);
  auto took = Clock::now() - start;
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(silent.error().code, ETIMEDOUT);
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 200ms + testing::SLACK);
}

TEST(Net, SendToClosedPeerRaisesNoSigpipe) {
  // With SIGPIPE at its default action this test process would die if a send raised it.
  struct sigaction old {};
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  // Forcing the default action makes the test fail loudly even when the runner starts with SIGPIPE
  // ignored; the saved action is put back once the sends are over.
  sigaction(SIGPIPE, &dfl, &old);
  auto listener = listen_loopback(0);
  ASSERT_TRUE(listener.ok());
  auto client = connect_loopback(local_port(listener.value().get()).value(), 1s);
  ASSERT_TRUE(client.ok());
  {
    // The accepted socket is closed unread when this block ends, so the client's writes go to a
    // closed peer.
    Fd server(::accept4(listener.value().get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(server.valid());
  }  // the peer closes without reading
  // A single 1 MiB write may still fit into socket buffers, so up to five sends are tried,
  // stopping at the first failure.
  std::string big(1 << 20, 'x');
  Result<void> sent;
  for (int i = 0; i < 5 && sent; ++i) sent = send_all(client.value().get(), big, 1s);
  sigaction(SIGPIPE, &old, nullptr);
  ASSERT_FALSE(sent);
  // Which of the two errors comes back depends on whether the peer's reset has arrived before the
  // failing write.
  EXPECT_TRUE(sent.error().code == EPIPE || sent.error().code == ECONNRESET) << sent.error().text();
}

}  // namespace
}  // namespace zelkor
