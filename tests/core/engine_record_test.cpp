#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>

#include "core/engine.h"
#include "posix/process.h"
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

// Ends a live child with SIGTERM and names what ended it: a SIGKILL sent earlier wins, because
// the kernel marks the process as dying when that signal is sent, so the later one is dropped.
std::string terminate_and_collect(pid_t pid) {
  send_signal(pid, SIGTERM);
  auto status = wait_blocking(pid);
  return status ? exit_status_text(status.value()) : "wait failed";
}

bool reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(EngineStatus, NotStartedRunningExitedWithStableText) {
  Engine engine;
  EXPECT_EQ(engine.status().state, State::not_started);

  pid_t pid = start_child("sleep 0.3; exit 3");
  engine.record_child({pid, std::nullopt});
  EXPECT_EQ(engine.status().state, State::running);
  EXPECT_EQ(engine.live_pid(), pid);
  ASSERT_TRUE(testing::wait_until([&] { return engine.status().state == State::exited; }, 5s));
  // The process is reaped now, so the repeated answer must come from the record.
  EXPECT_TRUE(reaped(pid));
  for (int i = 0; i < 3; ++i) {
    auto s = engine.status();
    EXPECT_EQ(s.state, State::exited);
    EXPECT_EQ(s.text, "exit status: 3");
  }
  EXPECT_EQ(engine.live_pid(), std::nullopt);
}

TEST(EngineStatus, KilledBySignal) {
  Engine engine;
  pid_t pid = start_child("exec sleep 30");
  engine.record_child({pid, std::nullopt});
  ASSERT_TRUE(send_signal(pid, SIGKILL));
  ASSERT_TRUE(testing::wait_until([&] { return engine.status().state == State::exited; }, 5s));
  EXPECT_EQ(engine.status().text, "signal: 9 (SIGKILL)");
}

TEST(EngineRecord, EachRecordedChildAndEachSupersedeMoveTheGenerationOn) {
  Engine engine;
  EXPECT_EQ(engine.generation(), 0u);
  pid_t first = start_child("exec sleep 30");
  EXPECT_EQ(engine.record_child({first, std::nullopt}), 1u);
  engine.supersede();
  EXPECT_EQ(engine.generation(), 2u);
  // A newer child replaces the handle without signalling the old process.
  pid_t second = start_child("exec sleep 30");
  EXPECT_EQ(engine.record_child({second, std::nullopt}), 3u);
  EXPECT_EQ(engine.live_pid(), second);
  EXPECT_EQ(terminate_and_collect(first), "signal: 15 (SIGTERM)");
  engine.kill_and_reap();
}

TEST(EngineRecord, TargetIsKeptAndOverwrittenNeverCleared) {
  Engine engine;
  EXPECT_EQ(engine.target(), std::nullopt);
  EngineTarget checkout{EngineTarget::Kind::repository, "/src/engine"};
  EngineTarget installed{EngineTarget::Kind::executable, "/bin/zelkor"};
  engine.record_target(checkout);
  EXPECT_EQ(engine.target(), checkout);
  engine.record_target(installed);
  engine.kill_and_reap();
  engine.stop();
  EXPECT_EQ(engine.target(), installed);
}

TEST(EngineRecord, OneRestartAtATimeInTheStoppingPhase) {
  Engine engine;
  EXPECT_TRUE(engine.begin_restart());
  EXPECT_TRUE(engine.restarting());
  EXPECT_FALSE(engine.begin_restart());
  engine.end_restart();
  EXPECT_FALSE(engine.restarting());
  EXPECT_TRUE(engine.begin_restart());
}

TEST(EngineRecord, AutomaticRestartSlotIncludesTheWindowsBound) {
  using Clock = std::chrono::steady_clock;
  const auto window = 120'000ms;
  const Clock::time_point t0{std::chrono::hours(1)};
  Engine engine;
  EXPECT_TRUE(engine.claim_auto_restart(t0, window)) << "the first claim always succeeds";
  struct Case {
    std::chrono::milliseconds after_t0;
    bool claimed;
  };
  // A refused claim leaves the slot where it was, so every case measures from t0.
  const Case cases[] = {{0ms, false}, {60'000ms, false}, {120'000ms, false}, {120'001ms, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(engine.claim_auto_restart(t0 + c.after_t0, window), c.claimed) << c.after_t0.count();
  }
  // The successful claim moved the slot: the window now starts at t0 + 120.001 s.
  EXPECT_FALSE(engine.claim_auto_restart(t0 + 240'001ms, window));
  EXPECT_TRUE(engine.claim_auto_restart(t0 + 240'002ms, window));
}

TEST(StopEngine, KillsWithoutWaitingAndEmptiesTheRecord) {
  Engine engine;
  engine.stop();  // nothing to stop
  EXPECT_EQ(engine.status().state, State::not_started);

  pid_t pid = start_child("exec sleep 30");
  engine.record_child({pid, std::nullopt});
  engine.stop();
  EXPECT_EQ(engine.status().state, State::not_started);
  // Not reaped by stop: the status is still there for us to collect.
  auto status = wait_blocking(pid);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(exit_status_text(status.value()), "signal: 9 (SIGKILL)");
}

TEST(KillAndReap, LeavesNeitherProcessNorZombieAndEmptiesTheRecord) {
  Engine engine;
  engine.kill_and_reap();  // nothing to stop
  pid_t pid = start_child("exec sleep 30");
  engine.record_child({pid, std::nullopt});
  engine.kill_and_reap();
  EXPECT_TRUE(reaped(pid));
  EXPECT_EQ(engine.status().state, State::not_started);
}

TEST(StopAndKillAndReap, ACollectedChildGetsNoSignal) {
  // A record whose status was already collected must not be signalled, whatever its pid names
  // now; a live process under that pid shows whether a SIGKILL went out.
  for (bool reap : {false, true}) {
    SCOPED_TRACE(reap ? "kill_and_reap" : "stop");
    Engine engine;
    pid_t pid = start_child("exec sleep 30");
    engine.record_child({pid, 0});
    if (reap) {
      engine.kill_and_reap();
    } else {
      engine.stop();
    }
    EXPECT_EQ(engine.status().state, State::not_started);
    EXPECT_EQ(terminate_and_collect(pid), "signal: 15 (SIGTERM)");
  }
}

}  // namespace
}  // namespace zelkor
