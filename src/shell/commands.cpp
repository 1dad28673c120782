#include "shell/commands.h"

#include <glib.h>

#include <memory>
#include <string>

#include "core/engine.h"
#include "page/scripts.h"
#include "page/texts.h"
#include "posix/thread.h"
#include "shell/app_context.h"
#include "shell/main_window.h"
#include "supervision/supervisor.h"

namespace zelkor {

namespace {

constexpr std::string_view COMMAND_SCHEME = "zelkor";
constexpr std::string_view COMMAND_HOST_RESTART = "restart";
constexpr std::string_view COMMAND_HOST_RELOAD = "reload";

// Owned by the caller (g_autoptr); nullptr when the text is no URI.
GUri* parse_uri(std::string_view url) {
  auto flags = static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_NON_DNS);
  return g_uri_parse(std::string(url).c_str(), flags, nullptr);
}

bool is_scheme(const char* scheme, std::string_view expected) {
  return scheme && expected == scheme;
}

// http://127.0.0.1:<the engine's port>, the engine's own origin.
bool is_engine_origin(const App& app, GUri* uri) {
  uint16_t port = app.engine.port();
  const char* host = g_uri_get_host(uri);
  return port != 0 && is_scheme(g_uri_get_scheme(uri), "http") && host &&
         std::string_view(host) == "127.0.0.1" && g_uri_get_port(uri) == port;
}

}  // namespace

void handle_menu_event(const AppHandle& app, std::string_view id) {
  if (id == MENU_ID_RELOAD) {
    spawn_command(app, reload_command);
  } else if (id == MENU_ID_RESTART) {
    spawn_command(app, restart_command);
  }
}

bool is_engine_page(const App& app, std::string_view page_url) {
  g_autoptr(GUri) uri = parse_uri(page_url);
  return uri && is_engine_origin(app, uri);
}

bool is_trusted_page(const App& app, std::string_view page_url) {
  g_autoptr(GUri) uri = parse_uri(page_url);
  if (!uri) return false;
  const char* host = g_uri_get_host(uri);
  if (is_scheme(g_uri_get_scheme(uri), APP_URL_SCHEME)) {
    return host && std::string_view(host) == "localhost";
  }
  return is_engine_origin(app, uri);
}

bool handle_navigation(const AppHandle& app, std::string_view url,
                       const std::optional<std::string>& from_page) {
  std::string owned(url);
  // The scheme comes back in lower case, so "ZELKOR://restart" is a command link too.
  const char* scheme = g_uri_peek_scheme(owned.c_str());
  // A file dropped where the page does not take it would replace the app with a file view;
  // no page of the engine's is a file.
  if (scheme && is_scheme(scheme, "file")) return false;
  if (!scheme || COMMAND_SCHEME != scheme) return true;

  // A command link never navigates; only its host selects a command, and only for a link in
  // the launcher's or the engine's page: other sites and frames get no power over the engine.
  if (!from_page || !is_trusted_page(*app, *from_page)) return false;
  g_autoptr(GUri) uri = parse_uri(owned);
  const char* host = uri ? g_uri_get_host(uri) : nullptr;
  if (!host) return false;
  if (COMMAND_HOST_RESTART == host) {
    spawn_command(app, restart_command);
  } else if (COMMAND_HOST_RELOAD == host) {
    spawn_command(app, reload_command);
  }
  return false;
}

NewWindow handle_new_window(const AppHandle& app, std::string_view url) {
  if (!handle_navigation(app, url, std::nullopt)) return NewWindow::nothing;
  g_autoptr(GUri) uri = parse_uri(url);
  if (!uri) return NewWindow::nothing;
  // The engine's own pages too: the window has no way back, and the engine answers the browser.
  const char* scheme = g_uri_get_scheme(uri);
  if (is_scheme(scheme, "http") || is_scheme(scheme, "https")) return NewWindow::open_in_browser;
  return NewWindow::nothing;
}

void spawn_command(const AppHandle& app, CommandFn command) {
  WindowHandle window = app->find_window(MAIN_WINDOW_LABEL);
  if (!window) return;
  spawn_thread([command, window = std::move(window), app] { command(window, app); });
}

void reload_command(WindowHandle window, AppHandle app) {
  if (app->engine.status().running()) {
    // The window's own reload also recovers a page whose process is stuck or gone.
    if (auto* main = dynamic_cast<MainWindow*>(window.get())) {
      main->reload();
    } else {
      window->eval_script(std::string(RELOAD_SCRIPT));
    }
    return;
  }
  restart_engine(std::move(window), std::move(app), text::OVERLAY_NOT_RUNNING);
}

void restart_command(WindowHandle window, AppHandle app) {
  restart_engine(std::move(window), std::move(app), text::OVERLAY_RESTARTING);
}

}  // namespace zelkor
