#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "page/window.h"
#include "supervision/app.h"
#include "supervision/engine.h"
#include "supervision/output_lines.h"

// The pieces of watching and restarting, so that a chain of automatic restarts runs as a loop
// on one thread instead of nesting one call deeper per restart.
namespace zelkor::supervision_steps {

// Watches one start; returns the automatic-restart message when the engine died and is to
// be restarted, nullopt when the watcher ends otherwise (superseded, gave up).
std::optional<std::string> watch_until_restart(Window& window, App& app, uint64_t generation,
                                               const OutputLines& lines);

// What a restart starts next: the recorded target (none: provision) and the page to reopen.
struct RestartPlan {
  std::optional<EngineTarget> target;
  std::optional<std::string> return_path;
};

// The stopping phase of a restart; nullopt when another restart is already stopping the engine.
std::optional<RestartPlan> stop_for_restart(Window& window, App& app, std::string_view message);

}  // namespace zelkor::supervision_steps
