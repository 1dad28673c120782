#include "shell/commands.h"

#include <glib.h>

#include <memory>
#include <string>

#include "page/scripts.h"
#include "page/texts.h"
#include "posix/thread.h"
#include "core/engine.h"
#include "supervision/supervisor.h"

namespace zelkor {

namespace {

constexpr std::string_view COMMAND_SCHEME = "zelkor";
constexpr std::string_view COMMAND_HOST_RESTART = "restart";
constexpr std::string_view COMMAND_HOST_RELOAD = "reload";

struct UriUnref {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};

}  // namespace

void handle_menu_event(const AppHandle& app, std::string_view id) {
  if (id == MENU_ID_RELOAD) {
    spawn_command(app, reload_command);
  } else if (id == MENU_ID_RESTART) {
    spawn_command(app, restart_command);
  }
}

bool handle_navigation(const AppHandle& app, std::string_view url) {
  std::string owned(url);
  // The scheme comes back in lower case, so "ZELKOR://restart" is a command link too.
  const char* scheme = g_uri_peek_scheme(owned.c_str());
  if (!scheme || COMMAND_SCHEME != scheme) return true;

  // A command link never navigates; only its host selects a command.
  auto flags = static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_NON_DNS);
  std::unique_ptr<GUri, UriUnref> uri(g_uri_parse(owned.c_str(), flags, nullptr));
  const char* host = uri ? g_uri_get_host(uri.get()) : nullptr;
  if (!host) return false;
  if (COMMAND_HOST_RESTART == host) {
    spawn_command(app, restart_command);
  } else if (COMMAND_HOST_RELOAD == host) {
    spawn_command(app, reload_command);
  }
  return false;
}

void spawn_command(const AppHandle& app, CommandFn command) {
  WindowHandle window = app->find_window(MAIN_WINDOW_LABEL);
  if (!window) return;
  spawn_thread([command, window = std::move(window), app] { command(window, app); });
}

void reload_command(WindowHandle window, AppHandle app) {
  if (app->engine.status().running()) {
    window->eval_script(std::string(RELOAD_SCRIPT));
    return;
  }
  restart_engine(std::move(window), std::move(app), text::OVERLAY_NOT_RUNNING);
}

void restart_command(WindowHandle window, AppHandle app) {
  restart_engine(std::move(window), std::move(app), text::OVERLAY_RESTARTING);
}

}  // namespace zelkor
