#include "shell/app_shell.h"

#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "core/discovery.h"
#include "core/engine.h"
#include "page/texts.h"
#include "posix/child_groups.h"
#include "posix/error.h"
#include "posix/files.h"
#include "posix/thread.h"
#include "provisioning/flow.h"
#include "shell/commands.h"
#include "shell/display_loss.h"
#include "shell/main_window.h"
#include "shell/web_sandbox.h"

namespace zelkor {

namespace {

void quit_loop(GtkWidget*, gpointer) {
  if (gtk_main_level() > 0) gtk_main_quit();
}

// The window a signal closes; set once it exists.
std::weak_ptr<MainWindow>& signalled_window() {
  static std::weak_ptr<MainWindow> window;
  return window;
}

// Nobody is there to answer a question, but the page still unloads (within a bound) so what
// it sends on leaving reaches the engine. A second signal ends the loop at once.
gboolean quit_on_signal(gpointer) {
  static bool closing = false;
  auto window = signalled_window().lock();
  if (!closing && window && window->gtk_window()) {
    closing = true;
    window->close(false);
  } else if (gtk_main_level() > 0) {
    gtk_main_quit();
  }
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
  // F11 is full screen on Linux desktops; Ctrl+F stays with the page's own find.
  menu.submenus.push_back(
      {"View", {menu_item("Toggle Full Screen", "F11", A::toggle_full_screen)}});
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
      WindowOptions{[app](const std::string& url, const std::optional<std::string>& from_page) {
                      return handle_navigation(app, url, from_page);
                    },
                    [app](const std::string& url) { return handle_new_window(app, url); },
                    &menu, std::move(on_menu),
                    [app](const std::string& origin) { return is_engine_page(*app, origin); }});
  // Closing the main window ends the application.
  g_signal_connect(window->gtk_window(), "destroy", G_CALLBACK(quit_loop), nullptr);
  signalled_window() = window;
  // Set before any thread that could restart exists.
  app->provision = ensure_engine;
  // At once, beside the web process's start: a real engine's checks and start are Python
  // imports of a web stack, seconds on a small machine, and the page the user waits for is the
  // engine's, not the splash.
  spawn_thread([window, app] { ensure_engine(window, app); });
  return {};
}

void handle_run_event(const AppHandle& app, RunEvent event) {
  if (event != RunEvent::exit) return;
  app->engine.stop();
  // An engine's daemon adopted since the watcher's last look is found now, and ended below.
  collect_strays(engine_marker());
  // Installers and checks under way go too, and nothing new starts from here on.
  end_all_child_groups();
  remove_installer_downloads();
  // Lets tests see that the exit event was handled, and how often.
  if (env_var("ZELKOR_TRACE_EXIT")) std::fputs("zelkor: exit event: engine stopped\n", stderr);
}

Result<void, UserError> build_application(const AppContext& context) {
  // WM_CLASS (both halves) and the Wayland app id name the desktop entry, so the desktop
  // matches the window to its launcher and icon.
  g_set_prgname(context.identity.identifier.c_str());
  g_set_application_name(context.identity.product_name.c_str());
  // Bubblewrap answers while the toolkit starts; the first view needs the answer.
  launcher_sandbox_probe();
  // No arguments are handed over: the launcher takes none of its own.
  if (!gtk_init_check(nullptr, nullptr)) return UserError("cannot open the display");
  // After the toolkit's start, which would otherwise capitalise the class.
  gdk_set_program_class(context.identity.identifier.c_str());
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
  // Quit, a signal and a lost display all end here, so the exit event runs once.
  std::atomic<bool> exited{false};
  auto exit_event = [&shell, &exited] {
    if (!exited.exchange(true)) shell.on_event(shell.app, RunEvent::exit);
  };
  DisplayLossExit display_loss(gdk_display_get_default(), exit_event);
  gtk_main();
  exit_event();
}

}  // namespace zelkor
