#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/engine.h"
#include "posix/process.h"
#include "support/test_support.h"

namespace zelkor {
namespace {

using namespace std::chrono_literals;
using State = EngineStatus::State;

// Starts the script as the engine's child and records it; its pid, or -1.
pid_t record_child(Engine& engine, const std::string& script) {
  auto spawned = spawn(Command{"sh", {"-c", script}});
  EXPECT_TRUE(spawned.ok());
  if (!spawned) return -1;
  const pid_t pid = spawned.value().child.pid();
  engine.record_child(std::move(spawned.value().child));
  return pid;
}

using testing::process_gone;
using testing::process_state;

TEST(EngineStatus, NotStartedRunningExitedWithStableText) {
  Engine engine;
  EXPECT_EQ(engine.status().state, State::not_started);

  pid_t pid = record_child(engine, "sleep 0.3; exit 3");
  EXPECT_EQ(engine.status().state, State::running);
  EXPECT_EQ(engine.live_pid(), pid);
  ASSERT_TRUE(testing::wait_until([&] { return engine.status().state == State::exited; }, 5s));
  // Not collected: the zombie keeps the number, so the group can still be killed safely.
  EXPECT_TRUE(process_state(pid) == 'Z');
  for (int i = 0; i < 3; ++i) {
    auto s = engine.status();
    EXPECT_EQ(s.state, State::exited);
    EXPECT_EQ(s.text, "exit status: 3");
  }
  EXPECT_EQ(engine.live_pid(), std::nullopt);
}

TEST(EngineStatus, KilledBySignal) {
  Engine engine;
  pid_t pid = record_child(engine, "exec sleep 30");
  ASSERT_TRUE(send_signal(pid, SIGKILL));
  ASSERT_TRUE(testing::wait_until([&] { return engine.status().state == State::exited; }, 5s));
  EXPECT_EQ(engine.status().text, "signal: 9 (SIGKILL)");
}

TEST(EngineRecord, EachRecordedChildAndEachSupersedeMoveTheGenerationOn) {
  Engine engine;
  EXPECT_EQ(engine.generation(), 0u);
  pid_t first = record_child(engine, "exec sleep 30");
  EXPECT_EQ(engine.generation(), 1u);
  engine.supersede();
  EXPECT_EQ(engine.generation(), 2u);
  // A child still held is never just replaced: its group is stopped, so one engine is left.
  pid_t second = record_child(engine, "exec sleep 30");
  EXPECT_EQ(engine.generation(), 3u);
  EXPECT_EQ(engine.live_pid(), second);
  EXPECT_TRUE(process_gone(first));
  engine.kill_and_reap();
}

// Two starts that overlap: whichever child the record keeps must own the current generation,
// or its watcher would take itself for superseded and never restart a crashed engine. Both
// starts stop an older child first, which is what lets one overtake the other.
TEST(EngineRecord, OverlappingStartsLeaveTheLiveChildWithTheCurrentGeneration) {
  int mismatches = 0;
  for (int round = 0; round < 40; ++round) {
    Engine engine;
    record_child(engine, "exec sleep 30");
    std::vector<std::pair<pid_t, uint64_t>> starts(2);
    std::vector<Child> children;
    for (int i = 0; i < 2; ++i) {
      auto spawned = spawn(Command{"sh", {"-c", "exec sleep 30"}});
      ASSERT_TRUE(spawned.ok());
      starts[i].first = spawned.value().child.pid();
      children.push_back(std::move(spawned.value().child));
    }
    std::thread other([&] { starts[1].second = engine.record_child(std::move(children[1])); });
    starts[0].second = engine.record_child(std::move(children[0]));
    other.join();
    const pid_t live = *engine.live_pid();
    const uint64_t held = live == starts[0].first ? starts[0].second : starts[1].second;
    if (held != engine.generation()) ++mismatches;
    EXPECT_NE(starts[0].second, starts[1].second);
    engine.kill_and_reap();
  }
  EXPECT_EQ(mismatches, 0) << "rounds in which the live child's start held a stale generation";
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

  pid_t pid = record_child(engine, "exec sleep 30");
  engine.stop();
  EXPECT_EQ(engine.status().state, State::not_started);
  // Not reaped by stop: the status is still there for us to collect.
  auto status = wait_blocking(pid);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(exit_status_text(status.value()), "signal: 9 (SIGKILL)");
}

TEST(StopEngine, AnExitedEngineStaysUncollectedAndWhatItLeftInItsGroupIsEnded) {
  Engine engine;
  // The engine exits at once, leaving a child (a daemon, a worker) in its group.
  Command command{"sh", {"-c", "sleep 30 & echo $!; exit 0"}};
  command.out = Stdio::pipe;
  auto spawned = spawn(command);
  ASSERT_TRUE(spawned.ok());
  const pid_t pid = spawned.value().child.pid();
  char line[32] = {};
  ASSERT_GT(::read(spawned.value().out.get(), line, sizeof line - 1), 0);
  const pid_t left_behind = static_cast<pid_t>(std::atol(line));
  engine.record_child(std::move(spawned.value().child));
  ASSERT_TRUE(testing::wait_until([&] { return engine.status().state == State::exited; }, 5s));
  EXPECT_EQ(engine.status().text, "exit status: 0");
  // Not collected: the zombie keeps the number, so the group can still be killed safely.
  EXPECT_TRUE(process_state(pid) == 'Z');
  EXPECT_EQ(::kill(left_behind, 0), 0);

  engine.stop();
  EXPECT_EQ(engine.status().state, State::not_started);
  EXPECT_TRUE(testing::wait_until(
      [&] { return ::kill(left_behind, 0) != 0 || process_state(left_behind) == 'Z'; },
      5s))
      << "what the engine left in its group outlived the exit";
  auto status = wait_blocking(pid);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(exit_status_text(status.value()), "exit status: 0");
}

// The watcher's wait: over at once without a live engine, at the engine's end (or a restart's
// kill) rather than at the limit, and at the limit while the engine runs.
TEST(EngineRecord, WaitForExitEndsWithTheEngineOrAtTheLimit) {
  using Clock = std::chrono::steady_clock;
  auto took = [](auto&& wait) {
    const auto began = Clock::now();
    wait();
    return Clock::now() - began;
  };
  Engine engine;
  EXPECT_LT(took([&] { engine.wait_for_exit(20s); }), 10s) << "no engine recorded";

  record_child(engine, "sleep 0.2");
  EXPECT_LT(took([&] { engine.wait_for_exit(20s); }), 10s) << "the engine ended";
  ASSERT_EQ(engine.status().state, State::exited);
  EXPECT_LT(took([&] { engine.wait_for_exit(20s); }), 10s) << "the end was seen already";

  record_child(engine, "exec sleep 30");
  EXPECT_GE(took([&] { engine.wait_for_exit(300ms); }), 300ms) << "the engine runs";

  std::thread restart([&] {
    std::this_thread::sleep_for(200ms);  // lets the wait begin; a late start only shortens it
    engine.kill_and_reap();
  });
  EXPECT_LT(took([&] { engine.wait_for_exit(20s); }), 10s) << "a restart killed the engine";
  restart.join();
}

TEST(KillAndReap, LeavesNeitherProcessNorZombieAndEmptiesTheRecord) {
  Engine engine;
  engine.kill_and_reap();  // nothing to stop
  pid_t pid = record_child(engine, "exec sleep 30");
  engine.kill_and_reap();
  EXPECT_TRUE(process_gone(pid));
  EXPECT_EQ(engine.status().state, State::not_started);
}

}  // namespace
}  // namespace zelkor
