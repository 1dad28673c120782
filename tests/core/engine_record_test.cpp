#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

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

bool process_is_zombie(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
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

TEST(StopEngine, AnExitedEngineStaysUncollectedAndWhatItLeftInItsGroupIsEnded) {
  App app;
  // The engine exits at once, leaving a child (a daemon, a worker) in its group.
  Command command{"sh", {"-c", "sleep 30 & echo $!; exit 0"}};
  command.out = Stdio::pipe;
  auto spawned = spawn(command);
  ASSERT_TRUE(spawned.ok());
  const pid_t pid = spawned.value().pid;
  char line[32] = {};
  ASSERT_GT(::read(spawned.value().out.get(), line, sizeof line - 1), 0);
  const pid_t left_behind = static_cast<pid_t>(std::atol(line));
  app.engine.child = EngineChild{pid, std::nullopt};
  ASSERT_TRUE(testing::wait_until([&] { return engine_status(app).state == State::exited; }, 5s));
  EXPECT_EQ(engine_status(app).text, "exit status: 0");
  // Not collected: the zombie keeps the number, so the group can still be killed safely.
  EXPECT_TRUE(process_is_zombie(pid));
  EXPECT_EQ(::kill(left_behind, 0), 0);

  stop_engine(app);
  EXPECT_FALSE(app.engine.child);
  EXPECT_TRUE(testing::wait_until(
      [&] { return ::kill(left_behind, 0) != 0 || process_is_zombie(left_behind); },
      5s))
      << "what the engine left in its group outlived the exit";
  auto status = wait_blocking(pid);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(exit_status_text(status.value()), "exit status: 0");
}

}  // namespace
}  // namespace zelkor
