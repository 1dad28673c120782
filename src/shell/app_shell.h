#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "posix/error.h"
#include "shell/app_context.h"
#include "shell/menu.h"
#include "core/app.h"

namespace zelkor {

// What the event loop reports to the run-event callback.
enum class RunEvent { ready, exit };

// Installs the menu, opens the main window and starts the provisioning worker.
Result<void, UserError> setup_shell(const AppHandle& app, const AppContext& context);
// Stops the engine on the exit event; every other event passes without effect.
void handle_run_event(const AppHandle& app, RunEvent event);
// The standard menus followed by the launcher's own "引擎" menu.
AppMenu build_app_menu(const AppContext& context);

// The pieces the event loop calls back into.
struct Shell {
  AppHandle app;
  std::function<Result<void, UserError>(const AppHandle&, const AppContext&)> setup;
  std::function<void(const AppHandle&, RunEvent)> on_event;
};

// Initialises the toolkit and the application's name.
Result<void, UserError> build_application(const AppContext& context);
// Runs the loop on the calling thread: the ready event and `setup` once the loop runs, the exit
// event exactly once when it ends. Ends when the main window is destroyed or Quit is chosen.
void run_event_loop(const Shell& shell, const AppContext& context);

}  // namespace zelkor
