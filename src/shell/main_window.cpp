#include "shell/main_window.h"

#include <deque>
#include <mutex>
#include <string_view>
#include <utility>

#include "page/scripts.h"
#include "page/texts.h"
#include "shell/app_scheme.h"
#include "shell/display_loss.h"
#include "shell/downloads.h"
#include "shell/page_script.h"
#include "shell/signal_data.h"
#include "shell/view_extension.h"
#include "shell/web_context.h"
#include "shell/window_icon.h"
#include "supervision/port_file.h"

namespace zelkor {

// One entry of the script queue: a script, or a reload of the page the window shows.
struct Pending {
  std::string script;
  bool reload = false;
};

enum class Closing {
  no,
  asked,      // the page was asked whether it may close
  unloading,  // the window is hidden; the page unloads, then the window goes
};

struct MainWindow::State {
  // Guarded by `mutex`; reached from any thread.
  std::mutex mutex;
  std::deque<Pending> pending;
  bool drain_scheduled = false;
  bool page_ready = false;  // the first page has finished loading
  // False from the end of a page process until the next page has loaded: a script evaluated
  // meanwhile would be dropped by WebKit, so it waits in the queue.
  bool page_alive = true;
  bool closed = false;
  std::optional<std::string> url;
  // While the launcher's page stands in for a page whose process failed twice: that page.
  std::optional<std::string> failed_url;

  // Main thread only.
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  GtkMenuBar* menu_bar = nullptr;
  std::optional<std::chrono::steady_clock::time_point> last_page_recovery;
  unsigned loads_started = 0;
  unsigned questions_asked = 0;                // leave-this-page questions the page made us ask
  unsigned questions_at_close = 0;             // the count when closing was asked
  std::pair<unsigned, unsigned> reload_marks;  // both counts when the last reload was asked
  GtkWidget* question = nullptr;               // the one on screen
  WebKitScriptDialog* question_dialog = nullptr;
  Closing closing = Closing::no;
  bool leave_without_asking = false;

  // Set once at creation.
  std::weak_ptr<App> app;
  std::string label;
  std::string home_url;
  const Window* owner = nullptr;
  Durations durations;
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

State& state_of(gpointer data) { return *shared_from<State>(data); }
const StatePtr& shared_of(gpointer data) { return shared_from<State>(data); }

// Runs `then` once after `limit` on the main thread, holding the state.
void after(const StatePtr& state, std::chrono::milliseconds limit, void (*then)(const StatePtr&)) {
  struct Later {
    StatePtr state;
    void (*then)(const StatePtr&);
  };
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(limit.count()),
      [](gpointer data) -> gboolean {
        auto* later = static_cast<Later*>(data);
        later->then(later->state);
        return G_SOURCE_REMOVE;
      },
      new Later{state, then}, [](gpointer data) { delete static_cast<Later*>(data); });
}

// Ends a page process that does not answer and loads its page again in a new one.
void reload_stuck_page(const StatePtr& state) {
  if (!state->view) return;
  webkit_web_view_terminate_web_process(state->view);
  webkit_web_view_reload(state->view);
}

// A reload the page acted on starts a load or asks to leave; one that did neither within the
// limit went to a page that no longer runs its scripts (an endless loop, say).
void reload_page(const StatePtr& state) {
  WebKitWebView* view = state->view;
  if (!view) return;
  std::optional<std::string> failed;
  {
    std::lock_guard lock(state->mutex);
    failed = state->failed_url;
  }
  if (failed) {
    webkit_web_view_load_uri(view, failed->c_str());
    return;
  }
  if (!webkit_web_view_get_is_web_process_responsive(view)) {
    reload_stuck_page(state);
    return;
  }
  run_page_script(view, RELOAD_SCRIPT);
  state->reload_marks = {state->loads_started, state->questions_asked};
  after(state, state->durations.page_answer_limit, [](const StatePtr& s) {
    if (s->reload_marks == std::pair(s->loads_started, s->questions_asked) &&
        s->closing == Closing::no) {
      reload_stuck_page(s);
    }
  });
}

gboolean drain_scripts(gpointer data) {
  const StatePtr& state = shared_of(data);
  std::deque<Pending> batch;
  {
    std::lock_guard lock(state->mutex);
    state->drain_scheduled = false;
    // The page ended after the drain was claimed: the next page's load drains.
    if (!state->page_alive) return G_SOURCE_REMOVE;
    batch.swap(state->pending);
  }
  // One callback drains one queue: separate idle sources would not keep the posting order.
  for (const Pending& entry : batch) {
    if (!state->view) break;
    if (entry.reload) {
      reload_page(state);
    } else {
      run_page_script(state->view, entry.script);
    }
  }
  return G_SOURCE_REMOVE;
}

// Caller holds state.mutex; returns whether the caller must schedule the drain.
bool claim_drain(State& state) {
  if (!state.page_ready || !state.page_alive || state.closed || state.pending.empty() ||
      state.drain_scheduled) {
    return false;
  }
  state.drain_scheduled = true;
  return true;
}

void schedule_drain(const StatePtr& state) {
  g_idle_add_full(G_PRIORITY_DEFAULT, drain_scripts, hold_shared(state),
                  [](gpointer data) { release_shared<State>(data); });
}

void post(const StatePtr& state, Pending entry) {
  bool schedule = false;
  {
    std::lock_guard lock(state->mutex);
    if (state->closed) return;
    state->pending.push_back(std::move(entry));
    schedule = claim_drain(*state);
  }
  if (schedule) schedule_drain(state);
}

void on_uri_changed(GObject*, GParamSpec*, gpointer data) {
  State& state = state_of(data);
  const gchar* uri = state.view ? webkit_web_view_get_uri(state.view) : nullptr;
  std::lock_guard lock(state.mutex);
  state.url = uri ? std::optional<std::string>(uri) : std::nullopt;
}

bool page_alive(State& state) {
  std::lock_guard lock(state.mutex);
  return state.page_alive;
}

// Destroying the window ends the application (the shell quits the loop on it).
void close_now(const StatePtr& state) {
  if (state->window) gtk_widget_destroy(GTK_WIDGET(state->window));
}

void finish_question(const StatePtr& state, bool leave) {
  WebKitScriptDialog* dialog = std::exchange(state->question_dialog, nullptr);
  GtkWidget* question = std::exchange(state->question, nullptr);
  if (!dialog) return;
  webkit_script_dialog_confirm_set_confirmed(dialog, leave);
  webkit_script_dialog_close(dialog);
  webkit_script_dialog_unref(dialog);
  if (!leave && state->closing == Closing::asked) state->closing = Closing::no;
  if (question) gtk_widget_destroy(question);
}

void answer_question(GtkDialog*, gint response, gpointer data) {
  finish_question(shared_of(data), response == GTK_RESPONSE_ACCEPT);
}

// The page agreed to close. The window leaves the screen at once; the page is then unloaded
// (pagehide and unload run, and what they send gets under way) before the window is destroyed
// and the engine stopped, within a bound.
void unload_then_close(const StatePtr& state) {
  if (state->closing == Closing::unloading || !state->window) return;
  state->closing = Closing::unloading;
  state->leave_without_asking = true;
  gtk_widget_hide(GTK_WIDGET(state->window));
  if (!state->view || !page_alive(*state)) {
    close_now(state);
    return;
  }
  after(state, state->durations.unload_limit, close_now);
  webkit_web_view_load_uri(state->view, "about:blank");
}

// Only the answer to the launcher's own close: a page's window.close() does not end the app.
void on_view_close(WebKitWebView*, gpointer data) {
  const StatePtr& state = shared_of(data);
  if (state->closing == Closing::asked) unload_then_close(state);
}

// Closing asks the page first (beforeunload). A page that neither closes nor asks within the
// limit is stuck, and is closed anyway: a hung page never keeps the window.
void request_close(const StatePtr& state, bool ask) {
  if (!state->window || state->closing == Closing::unloading) return;
  if (!ask) {
    // Nobody is there to answer: the page may not ask, and the whole close is bounded.
    state->leave_without_asking = true;
    if (state->question) finish_question(state, true);
    after(state, state->durations.unload_limit, close_now);
  }
  if (state->question) {
    gtk_window_present(GTK_WINDOW(state->question));
    return;
  }
  if (!state->view || !page_alive(*state) ||
      !webkit_web_view_get_is_web_process_responsive(state->view)) {
    unload_then_close(state);
    return;
  }
  state->closing = Closing::asked;
  state->questions_at_close = state->questions_asked;
  webkit_web_view_try_close(state->view);
  after(state, state->durations.page_answer_limit, [](const StatePtr& s) {
    if (s->closing == Closing::asked && !s->question &&
        s->questions_asked == s->questions_at_close) {
      unload_then_close(s);
    }
  });
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  request_close(shared_of(data), true);
  return TRUE;
}

// In full screen (F11, or the page's own request) the page has the whole screen.
gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  State& state = state_of(data);
  if (state.menu_bar && (event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN)) {
    gtk_widget_set_visible(GTK_WIDGET(state.menu_bar),
                           !(event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN));
  }
  return FALSE;
}

// Back and forward for a user who followed a link away from the engine's page: Alt+Left and
// Alt+Right, and the mouse's side buttons. There is no toolbar to offer them.
gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
  State& state = state_of(data);
  if (!state.view || (event->state & gtk_accelerator_get_default_mod_mask()) != GDK_MOD1_MASK) {
    return FALSE;
  }
  if (event->keyval == GDK_KEY_Left || event->keyval == GDK_KEY_KP_Left) {
    webkit_web_view_go_back(state.view);
    return TRUE;
  }
  if (event->keyval == GDK_KEY_Right || event->keyval == GDK_KEY_KP_Right) {
    webkit_web_view_go_forward(state.view);
    return TRUE;
  }
  return FALSE;
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  State& state = state_of(data);
  if (!state.view || event->type != GDK_BUTTON_PRESS) return FALSE;
  if (event->button == 8) {
    webkit_web_view_go_back(state.view);
    return TRUE;
  }
  if (event->button == 9) {
    webkit_web_view_go_forward(state.view);
    return TRUE;
  }
  return FALSE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  const StatePtr& state = shared_of(data);
  if (event == WEBKIT_LOAD_STARTED) ++state->loads_started;
  if (event == WEBKIT_LOAD_COMMITTED) {
    // Any page but the launcher's own ends its standing in for the page that failed.
    const gchar* uri = webkit_web_view_get_uri(view);
    if (uri && state->home_url != uri) {
      std::lock_guard lock(state->mutex);
      state->failed_url.reset();
    }
  }
  if (event != WEBKIT_LOAD_FINISHED) return;
  if (state->closing == Closing::unloading) {
    // The page has unloaded; its last requests get a moment to leave before the engine goes.
    after(state, state->durations.unload_grace, close_now);
    return;
  }
  bool schedule = false;
  {
    std::lock_guard lock(state->mutex);
    if (state->page_ready && state->page_alive) return;
    state->page_ready = true;
    state->page_alive = true;
    schedule = claim_drain(*state);
  }
  if (schedule) schedule_drain(state);
}

// The page's process ended (a crash, the memory limit, or the launcher itself). Loads the page
// again once; a second failure within the automatic-restart window shows the launcher's page
// with the failure and both commands, as a second engine death does.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  const StatePtr& state = shared_of(data);
  {
    std::lock_guard lock(state->mutex);
    state->page_alive = false;
  }
  if (state->closing == Closing::unloading) {
    close_now(state);
    return;
  }
  // The launcher's own ending of a stuck page reloads it right away.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  // The display went and took the page's process with it: the launcher is about to leave
  // through its exit path, and drawing a new page now would let GDK end it first.
  if (display_hung_up(gtk_widget_get_display(GTK_WIDGET(view)))) return;
  const auto now = std::chrono::steady_clock::now();
  if (!state->last_page_recovery ||
      now - *state->last_page_recovery > state->durations.auto_restart_window) {
    state->last_page_recovery = now;
    webkit_web_view_reload(view);
    return;
  }
  std::string_view why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                             ? text::PAGE_REASON_MEMORY
                             : text::PAGE_REASON_CRASHED;
  // A fixed text: no markup of anyone else's enters the status line.
  std::string message = format_text(text::PAGE_GAVE_UP, {why}) + OVERLAY_BUTTONS;
  {
    std::lock_guard lock(state->mutex);
    const gchar* uri = webkit_web_view_get_uri(view);
    if (!state->failed_url && uri && state->home_url != uri) state->failed_url = uri;
    // Ahead of whatever waited for a page: a restart's way back to the engine page comes after.
    state->pending.push_front(Pending{status_script(message)});
  }
  webkit_web_view_load_uri(view, state->home_url.c_str());
}

// The question a page with a beforeunload handler asks before it is left, as a dialog of the
// launcher's own, in the launcher's language. Answered at once while the launcher is closing
// without asking (a signal).
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  const StatePtr& state = shared_of(data);
  if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
    return FALSE;
  }
  ++state->questions_asked;
  if (state->leave_without_asking || !state->window) {
    webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
    return TRUE;
  }
  GtkWidget* question = gtk_message_dialog_new(
      state->window, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", std::string(text::LEAVE_QUESTION).c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(question), "%s",
                                           std::string(text::LEAVE_DETAIL).c_str());
  gtk_dialog_add_button(GTK_DIALOG(question), std::string(text::LEAVE_STAY).c_str(),
                        GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(question), std::string(text::LEAVE_GO).c_str(),
                        GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(GTK_DIALOG(question), GTK_RESPONSE_ACCEPT);
  gtk_window_set_title(GTK_WINDOW(question), gtk_window_get_title(state->window));
  state->question = question;
  state->question_dialog = webkit_script_dialog_ref(dialog);
  connect_shared(question, "response", answer_question, state);
  gtk_widget_show(question);
  return TRUE;
}

void on_destroy(GtkWidget*, gpointer data) {
  State& state = state_of(data);
  if (WebKitScriptDialog* dialog = std::exchange(state.question_dialog, nullptr)) {
    webkit_script_dialog_close(dialog);
    webkit_script_dialog_unref(dialog);
  }
  state.question = nullptr;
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
  state->home_url = resolve_window_url(config.url);
  if (app) state->durations = app->durations;
  configure_web_context(webkit_web_context_get_default(), app_data_dir(),
                        state->durations.sandbox_probe_limit);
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
  harden_view_settings(webkit_web_view_get_settings(view));
  // The view's own colour, not a window style: a style would darken the menu bar as well.
  GdkRGBA background{config.background.red / 255.0, config.background.green / 255.0,
                     config.background.blue / 255.0, config.background.alpha / 255.0};
  webkit_web_view_set_background_color(view, &background);
  extend_view(view);
  connect_shared(view, "notify::uri", on_uri_changed, state);
  connect_shared(view, "load-changed", on_load_changed, state);
  connect_shared(view, "web-process-terminated", on_web_process_terminated, state);
  connect_shared(view, "script-dialog", on_script_dialog, state);
  connect_shared(view, "close", on_view_close, state);
  connect_shared(view, "button-press-event", on_button_press, state);
  // What pages may ask for is decided by their origin: the engine's page is the user's app.
  attach_permissions(view, window, context.identity.product_name,
                     std::move(options.is_engine_origin));
  attach_navigation(view, std::move(options.on_navigation), std::move(options.on_new_window));
  connect_shared(window, "destroy", on_destroy, state);
  connect_shared(window, "delete-event", on_delete, state);
  connect_shared(window, "window-state-event", on_window_state, state);
  connect_shared(window, "key-press-event", on_key_press, state);
  // Loading starts the web process, the slowest part of the start: it goes first, and the
  // window is assembled while that process starts.
  webkit_web_view_load_uri(view, state->home_url.c_str());

  gtk_window_set_title(window, config.title.c_str());
  // Screen readers name the window after the product, whatever page it shows.
  atk_object_set_name(gtk_widget_get_accessible(GTK_WIDGET(window)),
                      context.identity.product_name.c_str());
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

void MainWindow::eval_script(std::string script) { post(state_, Pending{std::move(script)}); }

void MainWindow::reload() { post(state_, Pending{{}, true}); }

void MainWindow::close(bool ask) { request_close(state_, ask); }

std::optional<std::string> MainWindow::current_url() {
  std::lock_guard lock(state_->mutex);
  // The launcher's stand-in page is not where the user was.
  if (state_->failed_url) return state_->failed_url;
  return state_->url;
}

GtkWindow* MainWindow::gtk_window() const { return state_->window; }
WebKitWebView* MainWindow::web_view() const { return state_->view; }
GtkMenuBar* MainWindow::menu_bar() const { return state_->menu_bar; }

}  // namespace zelkor
