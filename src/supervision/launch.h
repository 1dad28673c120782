#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/app.h"
#include "core/engine.h"
#include "page/window.h"
#include "posix/process.h"
#include "supervision/engine_command.h"
#include "supervision/port_file.h"

namespace zelkor {

// Starts the engine, waits for it to become ready, shows its page, then watches it.
// Returns when the start failed or the watcher ended; every outcome is shown in the page.
void start_engine(WindowHandle window, AppHandle app, EngineTarget target,
                  std::optional<std::string> return_path);

}  // namespace zelkor
