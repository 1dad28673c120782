#pragma once

#include <string_view>

#include "page/window.h"
#include "core/app.h"

namespace zelkor {

using CommandFn = void (*)(WindowHandle window, AppHandle app);

// Menu item ids of the launcher's own commands.
inline constexpr std::string_view MENU_ID_RELOAD = "reload";
inline constexpr std::string_view MENU_ID_RESTART = "restart";

void handle_menu_event(const AppHandle& app, std::string_view id);
// Navigation decision for the main window: false cancels. "zelkor://restart" and
// "zelkor://reload" run their commands; every other scheme is allowed.
bool handle_navigation(const AppHandle& app, std::string_view url);
// Runs the command on a new detached thread with the main window; returns at once.
void spawn_command(const AppHandle& app, CommandFn command);
void reload_command(WindowHandle window, AppHandle app);
void restart_command(WindowHandle window, AppHandle app);

}  // namespace zelkor
