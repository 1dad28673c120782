#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "page/window.h"
#include "core/app.h"
#include "core/engine.h"
#include "core/output_lines.h"

// The stopping half of a restart, shared with start_engine so that a chain of automatic
// restarts runs as a loop on one thread instead of nesting one call deeper per restart.
namespace zelkor::supervision_steps {

// What a restart starts next: the recorded target (none: provision) and the page to reopen.
struct RestartPlan {
  std::optional<EngineTarget> target;
  std::optional<std::string> return_path;
};

// The stopping phase of a restart; nullopt when another restart is already stopping the engine.
std::optional<RestartPlan> stop_for_restart(Window& window, App& app, std::string_view message);

}  // namespace zelkor::supervision_steps
