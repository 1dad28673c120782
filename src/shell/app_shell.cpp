#include "shell/app_shell.h"

#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "page/texts.h"
#include "posix/error.h"
#include "posix/files.h"
#include "posix/thread.h"
#include "provisioning/flow.h"
#include "shell/commands.h"
#include "shell/main_window.h"
#include "core/engine.h"

namespace zelkor {

namespace {

void quit_loop(GtkWidget*, gpointer) {
  if (gtk_main_level() > 0) gtk_main_quit();
}

gboolean quit_on_signal(gpointer) {
  if (gtk_main_level() > 0) gtk_main_quit();
  return G_SOURCE_CONTINUE;
}

}  // namespace

AppMenu build_app_menu(const AppContext& context) {
  const char* reported = g_get_application_name();
  const std::string name = reported ? reported : "";
  using A = MenuAction;
  AppMenu menu;
  // Services and Hide Others have no counterpart on this desktop and are left out.
  // Hide and Zoom stay, so the menu reads the same everywhere: minimize and maximize stand in.
  menu.submenus.push_back({context.identity.product_name,
                           {menu_item("About " + name, "", A::about), menu_separator(),
                            menu_item("Hide " + name, "CmdOrCtrl+H", A::hide), menu_separator(),
                            menu_item("Quit " + name, "CmdOrCtrl+Q", A::quit)}});
  menu.submenus.push_back({"File", {menu_item("C&lose Window", "CmdOrCtrl+W", A::close_window)}});
  menu.submenus.push_back({"Edit",
                           {menu_item("Undo", "CmdOrCtrl+Z", A::undo),
                            menu_item("Redo", "CmdOrCtrl+Shift+Z", A::redo), menu_separator(),
                            menu_item("Cu&t", "CmdOrCtrl+X", A::cut),
                            menu_item("&Copy", "CmdOrCtrl+C", A::copy),
                            menu_item("&Paste", "CmdOrCtrl+V", A::paste),
                            menu_item("Select &All", "CmdOrCtrl+A", A::select_all)}});
  menu.submenus.push_back(
      {"View", {menu_item("Toggle Full Screen", "CmdOrCtrl+Ctrl+F", A::toggle_full_screen)}});
  menu.submenus.push_back({"Window",
                           {menu_item("&Minimize", "CmdOrCtrl+M", A::minimize),
                            menu_item("Zoom", "", A::zoom), menu_separator(),
                            menu_item("C&lose Window", "CmdOrCtrl+W", A::close_window)}});
  menu.submenus.push_back({"Help", {}});
  menu.submenus.push_back(
      {"引擎",
       {command_item(std::string(text::COMMAND_RELOAD), "CmdOrCtrl+R", std::string(MENU_ID_RELOAD)),
        command_item(std::string(text::COMMAND_RESTART), "CmdOrCtrl+Shift+R",
                     std::string(MENU_ID_RESTART))}});
  return menu;
}

Result<void, UserError> setup_shell(const AppHandle& app, const AppContext& context) {
  AppMenu menu = build_app_menu(context);
  MenuListener on_menu = [app](const std::string& id) { handle_menu_event(app, id); };
  const WindowConfig* config = find_window_config(context, MAIN_WINDOW_LABEL);
  if (!config) fatal_error("main window config");
  auto window = MainWindow::create(
      context, *config, app,
      WindowOptions{[app](const std::string& url) { return handle_navigation(app, url); }, &menu,
                    std::move(on_menu)});
  // Closing the main window ends the application.
  g_signal_connect(window->gtk_window(), "destroy", G_CALLBACK(quit_loop), nullptr);
  // Set before any thread that could restart exists.
  app->provision = ensure_engine;
  spawn_thread([window, app] { ensure_engine(window, app); });
  return {};
}

void handle_run_event(const AppHandle& app, RunEvent event) {
  if (event != RunEvent::exit) return;
  app->engine.stop();
  // Lets tests see that the exit event was handled, and how often.
  if (env_var("ZELKOR_TRACE_EXIT")) std::fputs("zelkor: exit event: engine stopped\n", stderr);
}

Result<void, UserError> build_application(const AppContext& context) {
  g_set_prgname(context.identity.identifier.c_str());
  g_set_application_name(context.identity.product_name.c_str());
  // No arguments are handed over: the launcher takes none of its own.
  if (!gtk_init_check(nullptr, nullptr)) return UserError("cannot open the display");
  return {};
}

void run_event_loop(const Shell& shell, const AppContext& context) {
  struct Ready {
    const Shell* shell;
    const AppContext* context;
  } ready{&shell, &context};
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* r = static_cast<Ready*>(data);
        r->shell->on_event(r->shell->app, RunEvent::ready);
        if (auto set_up = r->shell->setup(r->shell->app, *r->context); !set_up) {
          fatal_error("Failed to setup app: " + set_up.error().text());
        }
        return G_SOURCE_REMOVE;
      },
      &ready, nullptr);
  // A logout or a kill from a terminal ends the loop like Quit, so the engine is stopped too.
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(signal_number, quit_on_signal, nullptr);
  }
  gtk_main();
  shell.on_event(shell.app, RunEvent::exit);
}

}  // namespace zelkor
