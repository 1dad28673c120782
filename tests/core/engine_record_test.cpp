#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>

#include "posix/process.h"
#include "core/app.h"
#include "support/test_support.h"

namespace zelkor {
namespace {

using namespace std::chrono_literals;
using State = EngineStatus::State;

pid_t start_child(const std::string& script) {
  auto spawned = spawn(Command{"sh", {"-c", script}});
  EXPECT_TRUE(spawned.ok());
  return spawned.ok() ? spawned.value().pid : -1;
}

bool alive(pid_t pid) {
  auto w = wait_nohang(pid);
  return w.ok() && !w.value().has_value();
}

TEST(EngineStatus, NotStartedRunningExitedWithStableText) {
  App app;
  EXPECT_EQ(engine_status(app).state, State::not_started);

  pid_t pid = start_child("sleep 0.3; exit 3");
  app.engine.child = EngineChild{pid, std::nullopt};
  EXPECT_EQ(engine_status(app).state, State::running);
  ASSERT_TRUE(testing::wait_until([&] { return engine_status(app).state == State::exited; }, 5s));
  // The collected status stays; the process is gone, so this must come from the record.
  for (int i = 0; i < 3; ++i) {
    auto s = engine_status(app);
    EXPECT_EQ(s.state, State::exited);
    EXPECT_EQ(s.text, "exit status: 3");
  }
  EXPECT_TRUE(app.engine.child->status.has_value());
}

TEST(EngineStatus, KilledBySignal) {
  App app;
  pid_t pid = start_child("exec sleep 30");
  app.engine.child = EngineChild{pid, std::nullopt};
  ASSERT_TRUE(send_signal(pid, SIGKILL));
  ASSERT_TRUE(testing::wait_until([&] { return engine_status(app).state == State::exited; }, 5s));
  EXPECT_EQ(engine_status(app).text, "signal: 9 (SIGKILL)");
}

TEST(StopEngine, KillsWithoutWaitingAndEmptiesTheRecord) {
  App app;
  stop_engine(app);  // nothing to stop
  EXPECT_FALSE(app.engine.child);

  pid_t pid = start_child("exec sleep 30");
  app.engine.child = EngineChild{pid, std::nullopt};
  auto start = std::chrono::steady_clock::now();
  stop_engine(app);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_FALSE(app.engine.child);
  // stop_engine did not reap it: the status is still there for us to collect.
  auto status = wait_blocking(pid);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(exit_status_text(status.value()), "signal: 9 (SIGKILL)");
}

TEST(StopEngine, CollectedChildGetsNoSignal) {
  App app;
  // A record whose status was already collected must not be signalled, whatever its pid names
  // now; a live process under that pid shows whether a signal went out.
  pid_t pid = start_child("exec sleep 30");
  app.engine.child = EngineChild{pid, 0};
  stop_engine(app);
  EXPECT_FALSE(app.engine.child);
  std::this_thread::sleep_for(50ms);  // give a wrongly sent signal time to land
  EXPECT_TRUE(alive(pid));
  send_signal(pid, SIGKILL);
  wait_blocking(pid);
}

}  // namespace
}  // namespace zelkor
