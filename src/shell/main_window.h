#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "page/window.h"
#include "shell/app_context.h"
#include "shell/menu.h"
#include "shell/menu_bar.h"
#include "shell/navigation.h"
#include "shell/permissions.h"
#include "core/app.h"

namespace zelkor {

struct WindowOptions {
  NavigationDecider on_navigation;  // empty: every navigation proceeds
  NewWindowHandler on_new_window;   // empty: new-window requests do nothing
  const AppMenu* menu = nullptr;    // menu bar along the top of the window, or none
  MenuListener on_menu;
  EngineOriginCheck is_engine_origin{};  // empty: no page is the engine's, none gets a permission
};

// The launcher's window: a GTK window holding an optional menu bar and one web view.
// Created, shown and destroyed on the main thread; the Window operations work from any thread.
class MainWindow final : public Window {
 public:
  // Builds and shows the window, starts loading its URL and registers it in `app` under its
  // label until the window is destroyed.
  static std::shared_ptr<MainWindow> create(const AppContext& context, const WindowConfig& config,
                                            const AppHandle& app, WindowOptions options);
  ~MainWindow() override;

  // Queues the script; the queue is drained in order on the main thread once the first page
  // has finished loading. Dropped after the window is destroyed.
  void eval_script(std::string script) override;
  // The page the user is on: while the launcher's page stands in for one whose process failed,
  // that page.
  std::optional<std::string> current_url() override;
  // Reloads the page in posting order with the scripts. A page that does not act on it (its
  // process stuck) is ended and loaded again; on the launcher's stand-in page, the page that
  // failed is loaded again.
  void reload();
  // Main thread. With `ask`, the page may ask whether to leave (beforeunload) and staying
  // keeps the window; without, it may not. Either way the page unloads within a bound before
  // the window is destroyed.
  void close(bool ask);

  // Main thread only; nullptr once the window has been destroyed.
  GtkWindow* gtk_window() const;
  WebKitWebView* web_view() const;
  GtkMenuBar* menu_bar() const;

  struct State;

 private:
  explicit MainWindow(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace zelkor
