#include "supervision/launch.h"

#include <thread>

#include "core/discovery.h"
#include "core/output_lines.h"
#include "core/utf8.h"
#include "page/display.h"
#include "page/scripts.h"
#include "page/texts.h"
#include "posix/child_groups.h"
#include "supervision/engine_command.h"
#include "supervision/port_file.h"
#include "supervision/probe.h"
#include "supervision/restart_steps.h"
#include "supervision/supervisor.h"

namespace zelkor {

namespace {

// One start that became ready: its generation and its captured error output.
struct ReadyStart {
  uint64_t generation;
  SharedOutputLines lines;
};

// Records the target, spawns the engine and waits for it; navigates once it is ready.
// Failures are shown in the page and end in nullopt.
std::optional<ReadyStart> start_until_ready(Window& window, App& app, const EngineTarget& target,
                                            const std::optional<std::string>& return_path) {
  Engine& engine = app.engine;
  engine.record_target(target);
  uint16_t port = choose_port();
  engine.record_port(port);

  auto spawned = spawn(build_engine_command(target, port));
  if (!spawned) {
    show_overlay(window, format_text(text::OVERLAY_START_FAILED, {spawned.error().text()}), true);
    return std::nullopt;
  }
  auto lines = std::make_shared<OutputLines>();
  spawn_output_collector(std::move(spawned.value().err), lines);
  const uint64_t generation = engine.record_child(std::move(spawned.value().child));

  // The status check comes before each probe so that an early exit is reported at once.
  const Durations& durations = app.durations;
  const std::string marker = engine_marker();
  auto wait_began = std::chrono::steady_clock::now();
  for (;;) {
    // An engine that daemonises leaves its group before it is ready.
    collect_strays(marker);
    // A restart or a newer start has taken over (and stopped this engine); it reports for
    // itself. Asked again after a stopped status: the restart moved the generation on first.
    if (engine.generation() != generation) return std::nullopt;
    EngineStatus status = engine.status();
    if (status.state != EngineStatus::State::running) {
      if (engine.generation() != generation) return std::nullopt;
      std::string_view what =
          status.state == EngineStatus::State::exited ? status.text : text::STATUS_STOPPED;
      // The last words of a dying engine may still be in the pipe.
      std::string tail = drained_tail(*lines, durations.output_drain_limit);
      collect_strays(marker);  // what it left running is adopted by now
      show_overlay(window, format_text(text::OVERLAY_EXITED_EARLY, {what, trim_whitespace(tail)}),
                   true);
      return std::nullopt;
    }
    if (probe_engine(port, durations.probe_connect_limit, durations.probe_receive_limit)) break;
    if (std::chrono::steady_clock::now() - wait_began >= durations.ready_limit) {
      std::string tail = output_tail(*lines);
      show_overlay(window,
                   format_text(text::OVERLAY_NOT_READY,
                               {std::to_string(port), trim_whitespace(tail)}),
                   true);
      return std::nullopt;
    }
    std::this_thread::sleep_for(durations.ready_poll);
  }

  std::string_view path = return_path ? std::string_view(*return_path) : DEFAULT_RETURN_PATH;
  window.eval_script(navigation_script(port, path));
  return ReadyStart{generation, std::move(lines)};
}

}  // namespace

void start_engine(WindowHandle window, AppHandle app, EngineTarget target,
                  std::optional<std::string> return_path) {
  // Each automatic restart continues this loop, so a long run of them does not nest calls.
  for (;;) {
    auto ready = start_until_ready(*window, *app, target, return_path);
    if (!ready) return;
    auto message = watch_engine(*window, *app, ready->generation, *ready->lines);
    if (!message) return;
    auto plan = supervision_steps::stop_for_restart(*window, *app, *message);
    // The target recorded by this start is still there: restarts never clear it.
    if (!plan || !plan->target) return;
    target = std::move(*plan->target);
    return_path = std::move(plan->return_path);
  }
}

}  // namespace zelkor
