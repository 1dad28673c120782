#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app_context.h"
#include "shell/menu.h"
#include "core/app.h"

namespace zelkor {

// What the event loop reports to the run-event callback.
enum class RunEvent { ready, exit };

// Installs the menu, opens the main window and starts the provisioning worker.
// Returns the error text when the setup failed.
std::optional<std::string> setup_shell(const AppHandle& app, const AppContext& context);
// Stops the engine on the exit event; every other event passes without effect.
void handle_run_event(const AppHandle& app, RunEvent event);
// The standard menus followed by the launcher's own "引擎" menu.
AppMenu build_app_menu(const AppContext& context);

// The pieces the event loop calls back into.
struct Shell {
  AppHandle app;
  std::function<std::optional<std::string>(const AppHandle&, const AppContext&)> setup;
  std::function<void(const AppHandle&, RunEvent)> on_event;
};

// Initialises the toolkit and the application's name; false with a reason when it cannot.
bool build_application(const AppContext& context, std::string* error);
// Runs the loop on the calling thread: the ready event and `setup` once the loop runs, the exit
// event exactly once when it ends. Ends when the main window is destroyed or Quit is chosen.
void run_event_loop(const Shell& shell, const AppContext& context);

}  // namespace zelkor
