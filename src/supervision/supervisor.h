#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "page/window.h"
#include "supervision/app.h"
#include "supervision/output_lines.h"

namespace zelkor {

// Watches the engine of one start; restarts it once automatically, gives up on a second
// death within the automatic-restart window. Runs on the thread that started the engine.
void watch_engine(WindowHandle window, AppHandle app, uint64_t generation,
                  SharedOutputLines lines);
// Stops the engine, remembers the engine page shown, and starts the recorded target again
// (or provisions when nothing was ever started). A restart during another's stop does nothing.
void restart_engine(WindowHandle window, AppHandle app, std::string_view message);
// Path, "?query" and "#fragment" of an engine page URL (host exactly 127.0.0.1), else nullopt.
std::optional<std::string> return_path_from_url(std::string_view url);

}  // namespace zelkor
