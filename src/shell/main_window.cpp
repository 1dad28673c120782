#include "shell/main_window.h"

#include <deque>
#include <span>
#include <mutex>
#include <utility>

#include "shell/test_observer.h"

namespace zelkor {

struct MainWindow::State {
  // Guarded by `mutex`; reached from any thread.
  std::mutex mutex;
  std::deque<std::string> pending;
  bool drain_scheduled = false;
  bool page_ready = false;  // the first page has finished loading
  bool closed = false;
  std::optional<std::string> url;

  // Main thread only.
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  GtkMenuBar* menu_bar = nullptr;
  GdkPixbuf* icon = nullptr;
  bool full_screen = false;
  NavigationDecider on_navigation;
  NewWindowHandler on_new_window;
  MenuListener on_menu;

  // Set once at creation.
  std::weak_ptr<App> app;
  std::string label;
  AppIdentity identity;
  const Window* owner = nullptr;

  ~State() {
    if (icon) g_object_unref(icon);
  }
};

namespace {

using State = MainWindow::State;
using StatePtr = std::shared_ptr<State>;

// Signal and idle data: a heap copy of the shared state, released with the connection.
StatePtr* hold(const StatePtr& state) { return new StatePtr(state); }
void release(gpointer data, GClosure* = nullptr) { delete static_cast<StatePtr*>(data); }
State& state_of(gpointer data) { return **static_cast<StatePtr*>(data); }

gboolean drain_scripts(gpointer data) {
  State& state = state_of(data);
  std::deque<std::string> batch;
  {
    std::lock_guard lock(state.mutex);
    batch.swap(state.pending);
    state.drain_scheduled = false;
  }
  // One callback drains one queue: separate idle sources would not keep the posting order.
  for (const std::string& script : batch) {
    if (!state.view) break;
    webkit_web_view_evaluate_javascript(state.view, script.data(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
  return G_SOURCE_REMOVE;
}

// Caller holds state.mutex; returns whether the caller must schedule the drain.
bool claim_drain(State& state) {
  if (!state.page_ready || state.closed || state.pending.empty() || state.drain_scheduled) {
    return false;
  }
  state.drain_scheduled = true;
  return true;
}

void schedule_drain(const StatePtr& state) {
  g_idle_add_full(G_PRIORITY_DEFAULT, drain_scripts, hold(state),
                  [](gpointer data) { release(data); });
}

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  const Asset* asset = find_asset(webkit_uri_scheme_request_get_path(request));
  if (!asset) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such asset");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(
      asset->bytes.data(), static_cast<gssize>(asset->bytes.size()), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(asset->bytes.size()),
                                   std::string(asset->mime_type).c_str());
  g_object_unref(stream);
}

// The scheme must be known to the web context before the first page loads from it.
void register_app_scheme() {
  static bool registered = false;
  if (registered) return;
  registered = true;
  webkit_web_context_register_uri_scheme(webkit_web_context_get_default(),
                                         std::string(APP_URL_SCHEME).c_str(), serve_asset,
                                         nullptr, nullptr);
}

void on_uri_changed(GObject*, GParamSpec*, gpointer data) {
  State& state = state_of(data);
  const gchar* uri = state.view ? webkit_web_view_get_uri(state.view) : nullptr;
  std::lock_guard lock(state.mutex);
  state.url = uri ? std::optional<std::string>(uri) : std::nullopt;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  const StatePtr& state = *static_cast<StatePtr*>(data);
  bool schedule = false;
  {
    std::lock_guard lock(state->mutex);
    if (state->page_ready) return;
    state->page_ready = true;
    schedule = claim_drain(*state);
  }
  if (schedule) schedule_drain(state);
}

void open_new_window(State& state, const char* uri) {
  if (!uri || !state.on_new_window) return;
  switch (state.on_new_window(uri)) {
    case NewWindow::load_here:
      if (state.view) webkit_web_view_load_uri(state.view, uri);
      break;
    case NewWindow::open_in_browser:
      // The user's browser, not a child of ours: it outlives the launcher as it should.
      g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
      break;
    case NewWindow::nothing: break;
  }
}

// Navigations come without their frame; only the link reporter below names the main frame's.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  State& state = state_of(data);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    open_new_window(state, uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (!state.on_navigation || state.on_navigation(uri ? uri : "", std::nullopt)) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// window.open: answered like a new-window decision; no second view is ever created.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  open_new_window(state_of(data),
                  webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  return nullptr;
}

// Command links clicked in the main frame are reported from a script world of their own, out
// of reach of the page's scripts and of every frame inside the page, and do not navigate: so
// a command knows the page it came from. Frames and scripts only reach the navigation decision.
constexpr const char* LINK_WORLD = "zelkor-links";
constexpr const char* LINK_HANDLER = "zelkorLink";
constexpr const char* LINK_REPORTER = R"JS(window.addEventListener('click', function (e) {
  var a = e.target && e.target.closest ? e.target.closest('a[href]') : null;
  if (!a || typeof a.href !== 'string' || !/^zelkor:/i.test(a.href)) return;
  e.preventDefault();
  window.webkit.messageHandlers.zelkorLink.postMessage(a.href);
}, true);)JS";

void on_link_clicked(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  State& state = state_of(data);
  const gchar* page = state.view ? webkit_web_view_get_uri(state.view) : nullptr;
  char* href = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  if (href && page && state.on_navigation) state.on_navigation(href, std::string(page));
  g_free(href);
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  state_of(data).full_screen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  State& state = state_of(data);
  {
    std::lock_guard lock(state.mutex);
    state.closed = true;
    state.pending.clear();
    state.url.reset();
  }
  state.window = nullptr;
  state.view = nullptr;
  state.menu_bar = nullptr;
  if (auto app = state.app.lock()) {
    if (app->find_window(state.label).get() == state.owner) app->unregister_window(state.label);
  }
}

void show_about(State& state) {
  const AppIdentity& id = state.identity;
  std::string title = "About " + id.product_name;
  gtk_show_about_dialog(state.window, "title", title.c_str(), "program-name",
                        id.product_name.c_str(), "version", id.version.c_str(), "comments",
                        id.description.c_str(), "logo", state.icon, nullptr);
}

const char* editing_command(MenuAction action) {
  switch (action) {
    case MenuAction::undo: return WEBKIT_EDITING_COMMAND_UNDO;
    case MenuAction::redo: return WEBKIT_EDITING_COMMAND_REDO;
    case MenuAction::cut: return WEBKIT_EDITING_COMMAND_CUT;
    case MenuAction::copy: return WEBKIT_EDITING_COMMAND_COPY;
    case MenuAction::paste: return WEBKIT_EDITING_COMMAND_PASTE;
    case MenuAction::select_all: return WEBKIT_EDITING_COMMAND_SELECT_ALL;
    default: return nullptr;
  }
}

struct MenuBinding {
  StatePtr state;
  MenuItem item;
};

void on_menu_item(GtkMenuItem*, gpointer data) {
  auto& binding = *static_cast<MenuBinding*>(data);
  State& state = *binding.state;
  if (!state.window) return;
  switch (binding.item.action) {
    case MenuAction::report:
      if (state.on_menu) state.on_menu(binding.item.id);
      break;
    case MenuAction::about: show_about(state); break;
    case MenuAction::hide:
    case MenuAction::minimize: gtk_window_iconify(state.window); break;
    case MenuAction::quit:
      if (gtk_main_level() > 0) gtk_main_quit();
      break;
    case MenuAction::close_window: gtk_window_close(state.window); break;
    case MenuAction::toggle_full_screen:
      if (state.full_screen) {
        gtk_window_unfullscreen(state.window);
      } else {
        gtk_window_fullscreen(state.window);
      }
      break;
    case MenuAction::zoom:
      if (gtk_window_is_maximized(state.window)) {
        gtk_window_unmaximize(state.window);
      } else {
        gtk_window_maximize(state.window);
      }
      break;
    default:
      if (const char* command = editing_command(binding.item.action)) {
        webkit_web_view_execute_editing_command(state.view, command);
      }
  }
}

GtkWidget* build_menu_bar(const AppMenu& menu, GtkAccelGroup* accels, const StatePtr& state) {
  GtkWidget* bar = gtk_menu_bar_new();
  for (const Submenu& submenu : menu.submenus) {
    GtkWidget* top = gtk_menu_item_new_with_mnemonic(mnemonic_label(submenu.title).c_str());
    GtkWidget* items = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(items), accels);
    for (const MenuItem& item : submenu.items) {
      if (item.separator) {
        gtk_menu_shell_append(GTK_MENU_SHELL(items), gtk_separator_menu_item_new());
        continue;
      }
      GtkWidget* entry = gtk_menu_item_new_with_mnemonic(mnemonic_label(item.text).c_str());
      guint key = 0;
      GdkModifierType modifiers{};
      if (parse_accelerator(item.accelerator, &key, &modifiers)) {
        gtk_widget_add_accelerator(entry, "activate", accels, key, modifiers, GTK_ACCEL_VISIBLE);
      }
      g_signal_connect_data(entry, "activate", G_CALLBACK(on_menu_item),
                            new MenuBinding{state, item},
                            [](gpointer data, GClosure*) { delete static_cast<MenuBinding*>(data); },
                            GConnectFlags{});
      gtk_menu_shell_append(GTK_MENU_SHELL(items), entry);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), items);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  return bar;
}

// A background for this widget alone; a style provider on a widget does not reach its children.
void paint_background(GtkWidget* widget, const GdkRGBA& colour) {
  gchar* colour_text = gdk_rgba_to_string(&colour);
  std::string css = std::string("box { background-color: ") + colour_text + "; }";
  g_free(colour_text);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

// The configured sizes are the page's: the in-window menu bar is added on top of them, as on
// desktops whose menu bar sits outside the window.
void set_page_size(GtkWindow* window, const WindowConfig& config, GtkMenuBar* bar) {
  int extra = 0;
  if (bar) {
    gtk_widget_show_all(GTK_WIDGET(bar));  // a hidden widget asks for no height
    gtk_widget_get_preferred_height(GTK_WIDGET(bar), nullptr, &extra);
  }
  gtk_window_set_default_size(window, config.width, config.height + extra);
  if (config.min_width > 0 || config.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = config.min_width;
    hints.min_height = config.min_height + extra;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
}

GdkPixbuf* pixbuf_from_png(std::span<const unsigned char> png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf) g_object_ref(pixbuf);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pixbuf;
}

// The sizes offered to the window manager: a larger image exceeds what GDK sends in one request.
constexpr int WINDOW_ICON_SIZES[] = {16, 32, 48, 64, 128};

// Installed, the images come by name from the icon theme; from the build tree, from the
// embedded ones, the 32 px one being the opaque raw image.
void set_window_icon(GtkWindow* window, const AppContext& context, State& state) {
  const std::string& name = context.identity.identifier;
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  const bool installed = gtk_icon_theme_has_icon(theme, name.c_str());
  const bool raw_ok = context.icon_rgba.size() == size_t{ICON_SIZE} * ICON_SIZE * 4;
  GList* icons = nullptr;
  for (int size : WINDOW_ICON_SIZES) {
    GdkPixbuf* pixbuf = nullptr;
    if (installed) {
      pixbuf = gtk_icon_theme_load_icon(theme, name.c_str(), size, GTK_ICON_LOOKUP_FORCE_SIZE,
                                        nullptr);
    } else if (size == ICON_SIZE && raw_ok) {
      pixbuf = gdk_pixbuf_new_from_data(context.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                        ICON_SIZE, ICON_SIZE, ICON_SIZE * 4, nullptr, nullptr);
    } else {
      for (const IconImage& image : context.icon_images) {
        if (image.size == size) pixbuf = pixbuf_from_png(image.png);
      }
    }
    if (!pixbuf) continue;
    icons = g_list_append(icons, pixbuf);
    if (state.icon) g_object_unref(state.icon);
    state.icon = GDK_PIXBUF(g_object_ref(pixbuf));  // the about box shows the largest
  }
  if (installed) gtk_window_set_icon_name(window, name.c_str());
  if (icons) gtk_window_set_icon_list(window, icons);
  g_list_free_full(icons, g_object_unref);
}

template <class Handler>
void connect(gpointer instance, const char* signal, Handler handler, const StatePtr& state) {
  g_signal_connect_data(instance, signal, G_CALLBACK(handler), hold(state), release,
                        GConnectFlags{});
}

}  // namespace

bool parse_accelerator(std::string_view text, guint* key, GdkModifierType* modifiers) {
  unsigned mods = 0;
  guint keyval = 0;
  while (!text.empty()) {
    size_t plus = text.find('+');
    // A trailing "+" after a separator names the plus key itself ("Ctrl++").
    if (plus == 0 && text.size() == 1) plus = std::string_view::npos;
    std::string_view token = text.substr(0, plus);
    text = plus == std::string_view::npos ? std::string_view() : text.substr(plus + 1);
    if (token == "CmdOrCtrl" || token == "CommandOrControl" || token == "Ctrl" ||
        token == "Control") {
      mods |= GDK_CONTROL_MASK;
    } else if (token == "Shift") {
      mods |= GDK_SHIFT_MASK;
    } else if (token == "Alt" || token == "Option") {
      mods |= GDK_MOD1_MASK;
    } else if (token == "Super" || token == "Cmd" || token == "Command" || token == "Meta") {
      mods |= GDK_SUPER_MASK;
    } else if (keyval != 0 || token.empty()) {
      return false;  // a second key, or an empty part
    } else if (token.size() == 1) {
      keyval = gdk_unicode_to_keyval(g_unichar_tolower(static_cast<unsigned char>(token[0])));
    } else {
      keyval = gdk_keyval_from_name(std::string(token).c_str());
      if (keyval == GDK_KEY_VoidSymbol) keyval = 0;
      if (keyval == 0) return false;
    }
  }
  if (keyval == 0) return false;
  *key = keyval;
  *modifiers = static_cast<GdkModifierType>(mods);
  return true;
}

std::string mnemonic_label(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '&') {
      if (i + 1 < text.size() && text[i + 1] == '&') {
        out += '&';
        ++i;
      } else if (i + 1 < text.size()) {
        out += '_';
      }
    } else if (c == '_') {
      out += "__";
    } else {
      out += c;
    }
  }
  return out;
}

MainWindow::MainWindow(std::shared_ptr<State> state) : state_(std::move(state)) {}

// Widgets belong to the main thread and this may run on any thread: leave them alone.
MainWindow::~MainWindow() = default;

std::shared_ptr<MainWindow> MainWindow::create(const AppContext& context,
                                               const WindowConfig& config, const AppHandle& app,
                                               WindowOptions options) {
  register_app_scheme();
  auto state = std::make_shared<State>();
  state->app = app;
  state->label = config.label;
  state->identity = context.identity;
  state->on_navigation = std::move(options.on_navigation);
  state->on_new_window = std::move(options.on_new_window);
  state->on_menu = std::move(options.on_menu);
  std::shared_ptr<MainWindow> self(new MainWindow(state));
  state->owner = self.get();

  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  state->window = window;
  gtk_window_set_title(window, config.title.c_str());
  set_window_icon(window, context, *state);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  if (options.menu) {
    GtkAccelGroup* accels = gtk_accel_group_new();
    gtk_window_add_accel_group(window, accels);
    GtkWidget* bar = build_menu_bar(*options.menu, accels, state);
    g_object_unref(accels);
    state->menu_bar = GTK_MENU_BAR(bar);
    gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  }
  set_page_size(window, config, state->menu_bar);

  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  state->view = view;
  // The view's own colour, not a window style: a style would darken the menu bar as well.
  GdkRGBA background{config.background.red / 255.0, config.background.green / 255.0,
                     config.background.blue / 255.0, config.background.alpha / 255.0};
  webkit_web_view_set_background_color(view, &background);
  // The view draws nothing until its web process is up; the box under it shows that colour.
  GtkWidget* holder = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  paint_background(holder, background);
  gtk_box_pack_start(GTK_BOX(holder), GTK_WIDGET(view), TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(box), holder, TRUE, TRUE, 0);

  attach_test_observer(view);
  connect(view, "notify::uri", on_uri_changed, state);
  connect(view, "load-changed", on_load_changed, state);
  connect(view, "decide-policy", on_decide_policy, state);
  connect(view, "create", on_create, state);
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  WebKitUserScript* reporter = webkit_user_script_new_for_world(
      LINK_REPORTER, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      LINK_WORLD, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, reporter);
  webkit_user_script_unref(reporter);
  webkit_user_content_manager_register_script_message_handler_in_world(content, LINK_HANDLER, LINK_WORLD);
  connect(content, (std::string("script-message-received::") + LINK_HANDLER).c_str(),
          on_link_clicked, state);
  connect(window, "window-state-event", on_window_state, state);
  connect(window, "destroy", on_destroy, state);

  if (app) app->register_window(config.label, self);
  gtk_widget_show_all(GTK_WIDGET(window));
  gtk_widget_grab_focus(GTK_WIDGET(view));
  webkit_web_view_load_uri(view, resolve_window_url(config.url).c_str());
  return self;
}

void MainWindow::eval_script(std::string script) {
  bool schedule = false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    state_->pending.push_back(std::move(script));
    schedule = claim_drain(*state_);
  }
  if (schedule) schedule_drain(state_);
}

std::optional<std::string> MainWindow::current_url() {
  std::lock_guard lock(state_->mutex);
  return state_->url;
}

GtkWindow* MainWindow::gtk_window() const { return state_->window; }
WebKitWebView* MainWindow::web_view() const { return state_->view; }
GtkMenuBar* MainWindow::menu_bar() const { return state_->menu_bar; }

}  // namespace zelkor
