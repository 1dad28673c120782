#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "page/window.h"
#include "core/app.h"

namespace zelkor {

using CommandFn = void (*)(WindowHandle window, AppHandle app);

// Menu item ids of the launcher's own commands.
inline constexpr std::string_view MENU_ID_RELOAD = "reload";
inline constexpr std::string_view MENU_ID_RESTART = "restart";

void handle_menu_event(const AppHandle& app, std::string_view id);
// Navigation decision for the main window: false cancels. "file:" is cancelled (a dropped
// file must not replace the app), every other scheme is allowed; "zelkor:" is always cancelled, and
// "zelkor://restart" and "zelkor://reload" run their commands only when `from_page` (set for a link
// clicked in the main frame: that frame's page) is the launcher's own page or the engine's.
bool handle_navigation(const AppHandle& app, std::string_view url,
                       const std::optional<std::string>& from_page);
// Whether a page at this address may run commands: app://localhost/… or the engine's
// http://127.0.0.1:<port>/….
bool is_trusted_page(const App& app, std::string_view page_url);
// Whether an origin or address is the engine's own: http://127.0.0.1:<the engine's port>.
bool is_engine_page(const App& app, std::string_view page_url);

// What a request for a new window (target=_blank, window.open) does.
enum class NewWindow {
  nothing,          // commands and other schemes: nothing more to do
  open_in_browser,  // other web addresses go to the user's default browser
};
// What the shell does with a new-window request; a command link there runs nothing (the main
// frame's links reach handle_navigation before any new window is asked for).
NewWindow handle_new_window(const AppHandle& app, std::string_view url);
// Runs the command on a new detached thread with the main window; returns at once.
void spawn_command(const AppHandle& app, CommandFn command);
void reload_command(WindowHandle window, AppHandle app);
void restart_command(WindowHandle window, AppHandle app);

}  // namespace zelkor
