#include "shell/main_window.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "shell/app_scheme.h"
#include "shell/downloads.h"
#include "shell/view_extension.h"
#include "shell/window_icon.h"

namespace zelkor {

struct MainWindow::State {
  // Guarded by `mutex`; reached from any thread.
  std::mutex mutex;
  std::condition_variable first_page;  // page_ready or closed changed
  std::deque<std::string> pending;
  bool drain_scheduled = false;
  bool page_ready = false;  // the first page has finished loading
  bool closed = false;
  std::optional<std::string> url;

  // Main thread only.
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  GtkMenuBar* menu_bar = nullptr;

  // Set once at creation.
  std::weak_ptr<App> app;
  std::string label;
  const Window* owner = nullptr;
};

namespace {

using State = MainWindow::State;
using StatePtr = std::shared_ptr<State>;

// Whether the kernel offers a GPU render node (/dev/dri/renderD*), which hardware-accelerated
// GL needs; without one, Mesa renders in software.
bool gpu_render_node_present() {
  GDir* dir = g_dir_open("/dev/dri", 0, nullptr);
  if (!dir) return false;
  bool found = false;
  while (const gchar* name = g_dir_read_name(dir)) {
    if (g_str_has_prefix(name, "renderD")) found = true;
  }
  g_dir_close(dir);
  return found;
}

// Signal and idle data: a heap copy of the shared state, released with the connection.
StatePtr* hold(const StatePtr& state) { return new StatePtr(state); }
void release(gpointer data, GClosure* = nullptr) { delete static_cast<StatePtr*>(data); }
State& state_of(gpointer data) { return **static_cast<StatePtr*>(data); }

// Handed to every page script: the launcher never reads a script's value, and a request
// cancelled from the start still runs its script but leaves the value unconverted. Converting
// it would give this process a JavaScript engine of its own, whose heap upkeep then wakes it
// about once a second for good.
GCancellable* value_unread() {
  static GCancellable* const cancelled = [] {
    GCancellable* cancellable = g_cancellable_new();
    g_cancellable_cancel(cancellable);
    return cancellable;
  }();
  return cancelled;
}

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
                                        value_unread(), nullptr, nullptr);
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
  state->first_page.notify_all();
  if (schedule) schedule_drain(state);
}

void on_destroy(GtkWidget*, gpointer data) {
  State& state = state_of(data);
  {
    std::lock_guard lock(state.mutex);
    state.closed = true;
    state.pending.clear();
    state.url.reset();
  }
  state.first_page.notify_all();
  state.window = nullptr;
  state.view = nullptr;
  state.menu_bar = nullptr;
  if (auto app = state.app.lock()) {
    if (app->find_window(state.label).get() == state.owner) app->unregister_window(state.label);
  }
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

template <class Handler>
void connect(gpointer instance, const char* signal, Handler handler, const StatePtr& state) {
  g_signal_connect_data(instance, signal, G_CALLBACK(handler), hold(state), release,
                        GConnectFlags{});
}

}  // namespace

MainWindow::MainWindow(std::shared_ptr<State> state) : state_(std::move(state)) {}

// Widgets belong to the main thread and this may run on any thread: leave them alone.
MainWindow::~MainWindow() = default;

std::shared_ptr<MainWindow> MainWindow::create(const AppContext& context,
                                               const WindowConfig& config, const AppHandle& app,
                                               WindowOptions options) {
  register_app_scheme();
  ask_before_downloading(webkit_web_context_get_default());
  auto state = std::make_shared<State>();
  state->app = app;
  state->label = config.label;
  std::shared_ptr<MainWindow> self(new MainWindow(state));
  state->owner = self.get();

  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  state->window = window;
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  state->view = view;
  // Without a GPU, compositing runs through software GL: a quarter more memory and a slower
  // first paint for nothing. Canvas and WebGL still work; machines with a GPU keep the default.
  if (!gpu_render_node_present()) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  // The view's own colour, not a window style: a style would darken the menu bar as well.
  GdkRGBA background{config.background.red / 255.0, config.background.green / 255.0,
                     config.background.blue / 255.0, config.background.alpha / 255.0};
  webkit_web_view_set_background_color(view, &background);
  extend_view(view);
  connect(view, "notify::uri", on_uri_changed, state);
  connect(view, "load-changed", on_load_changed, state);
  attach_navigation(view, std::move(options.on_navigation), std::move(options.on_new_window));
  connect(window, "destroy", on_destroy, state);
  // Loading starts the web process, the slowest part of the start: it goes first, and the
  // window is assembled while that process starts.
  webkit_web_view_load_uri(view, resolve_window_url(config.url).c_str());

  gtk_window_set_title(window, config.title.c_str());
  set_window_icon(window, context);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  if (options.menu) {
    GtkAccelGroup* accels = gtk_accel_group_new();
    gtk_window_add_accel_group(window, accels);
    GtkWidget* bar = build_menu_bar(*options.menu, accels,
                                    MenuTarget{window, view, context.identity,
                                               std::move(options.on_menu)});
    g_object_unref(accels);
    state->menu_bar = GTK_MENU_BAR(bar);
    gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  }
  set_page_size(window, config, state->menu_bar);
  // The view draws nothing until its web process is up; the box under it shows that colour.
  GtkWidget* holder = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  paint_background(holder, background);
  gtk_box_pack_start(GTK_BOX(holder), GTK_WIDGET(view), TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(box), holder, TRUE, TRUE, 0);

  if (app) app->register_window(config.label, self);
  gtk_widget_show_all(GTK_WIDGET(window));
  gtk_widget_grab_focus(GTK_WIDGET(view));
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

bool MainWindow::wait_for_first_page(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  state_->first_page.wait_for(lock, limit, [this] { return state_->page_ready || state_->closed; });
  return state_->page_ready;
}

std::optional<std::string> MainWindow::current_url() {
  std::lock_guard lock(state_->mutex);
  return state_->url;
}

GtkWindow* MainWindow::gtk_window() const { return state_->window; }
WebKitWebView* MainWindow::web_view() const { return state_->view; }
GtkMenuBar* MainWindow::menu_bar() const { return state_->menu_bar; }

}  // namespace zelkor
