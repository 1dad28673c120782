#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "page/window.h"
#include "core/app.h"
#include "core/output_lines.h"

namespace zelkor {

// Watches the engine of one start on the thread that started it. When the engine dies it
// returns the automatic-restart message for the caller to restart with, unless it died again
// within the automatic-restart window: then it shows the give-up overlay and returns nullopt,
// as it does when a newer start or a restart has taken over.
std::optional<std::string> watch_engine(Window& window, App& app, uint64_t generation,
                                        const OutputLines& lines);
// Stops the engine, remembers the engine page shown, and starts the recorded target again
// (or provisions when nothing was ever started). A restart during another's stop does nothing.
void restart_engine(WindowHandle window, AppHandle app, std::string_view message);
// Path, "?query" and "#fragment" of an engine page URL (host exactly 127.0.0.1), else nullopt.
std::optional<std::string> return_path_from_url(std::string_view url);

}  // namespace zelkor
