#include "shell/navigation.h"

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "page/scripts.h"
#include "shell/page_script.h"
#include "shell/signal_data.h"

namespace zelkor {

namespace {

struct Routes {
  WebKitWebView* view = nullptr;  // cleared when the view is destroyed
  NavigationDecider on_navigation;
  NewWindowHandler on_new_window;
  std::optional<std::chrono::steady_clock::time_point> last_gesture;  // in the main frame
};
using RoutesPtr = std::shared_ptr<Routes>;

Routes& routes_of(gpointer data) { return *shared_from<Routes>(data); }

void open_new_window(Routes& routes, const char* uri) {
  if (!uri || !routes.on_new_window) return;
  switch (routes.on_new_window(uri)) {
    case NewWindow::open_in_browser:
      // The user's browser, not a child of ours: it outlives the launcher as it should.
      g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
      break;
    case NewWindow::nothing: break;
  }
}

void confirm_gesture_navigation(Routes& routes, const char* uri);

// Navigations come without their frame; only the link reporter below names the main frame's.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  Routes& routes = routes_of(data);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    open_new_window(routes, uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (!routes.on_navigation || routes.on_navigation(uri ? uri : "", std::nullopt)) return FALSE;
  // A command link set by a script after a click (location.href = 'zelkor://restart'): only
  // the main frame's link world can tell whether that frame had the click.
  if (uri && webkit_navigation_action_is_user_gesture(action) && g_str_has_prefix(uri, "zelkor:")) {
    confirm_gesture_navigation(routes, uri);
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// window.open: answered like a new-window decision; no second view is ever created.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  open_new_window(routes_of(data),
                  webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  return nullptr;
}

// Command links clicked in the main frame are reported from a script world of their own, out
// of reach of the page's scripts and of every frame inside the page, and do not navigate: so
// a command knows the page it came from. Frames and scripts only reach the navigation decision.
// The link is found through the click's composed path, so links inside shadow roots and SVG
// links count; a script's navigation to a command link counts only right after a click or key
// in the main frame itself (a frame's clicks never reach this window).
constexpr const char* LINK_WORLD = "zelkor-links";
constexpr const char* LINK_HANDLER = "zelkorLink";
constexpr const char* GESTURE_HANDLER = "zelkorGesture";
constexpr const char* ROUTES_KEY = "zelkor-routes";
constexpr std::chrono::milliseconds GESTURE_SPAN{1'000};
constexpr const char* LINK_REPORTER = R"JS(var zelkorGestureAt = -1e9;
function zelkorReport(href) { window.webkit.messageHandlers.zelkorLink.postMessage(href); }
function zelkorConfirm(href) {
  if (performance.now() - zelkorGestureAt < 1000) zelkorReport(href);
}
(function () {
  var SVG = 'http://www.w3.org/2000/svg', HTML = 'http://www.w3.org/1999/xhtml';
  var told = -1e9;
  function mark(e) {
    if (!e.isTrusted) return;
    zelkorGestureAt = performance.now();
    // Ahead of whatever the gesture lets the page ask for; at most five times a second.
    if (zelkorGestureAt - told > 200) {
      told = zelkorGestureAt;
      window.webkit.messageHandlers.zelkorGesture.postMessage(0);
    }
  }
  function hrefOf(el) {
    if (!el || el.nodeType !== 1) return null;
    if (el.namespaceURI === SVG && el.localName === 'a') {
      var raw = el.getAttribute('href');
      if (raw === null) raw = el.getAttributeNS('http://www.w3.org/1999/xlink', 'href');
      if (raw === null) return null;
      try { return new URL(raw, el.baseURI).href; } catch (e) { return null; }
    }
    if (el.namespaceURI === HTML && (el.localName === 'a' || el.localName === 'area') &&
        el.hasAttribute('href') && typeof el.href === 'string') return el.href;
    return null;
  }
  window.addEventListener('keydown', mark, true);
  window.addEventListener('pointerdown', mark, true);
  window.addEventListener('click', function (e) {
    mark(e);
    var path = e.composedPath ? e.composedPath() : [];
    for (var i = 0; i < path.length; i++) {
      var href = hrefOf(path[i]);
      if (href === null) continue;
      if (!/^zelkor:/i.test(href)) return;
      e.preventDefault();
      zelkorReport(href);
      return;
    }
  }, true);
})();)JS";

// Asks the main frame's link world to report the command link if that frame had a gesture
// just now; the report then takes the path of a clicked link.
void confirm_gesture_navigation(Routes& routes, const char* uri) {
  if (!routes.view) return;
  run_page_script(routes.view, "zelkorConfirm('" + js_escape(uri) + "')", LINK_WORLD);
}

void on_link_clicked(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  Routes& routes = routes_of(data);
  const gchar* page = routes.view ? webkit_web_view_get_uri(routes.view) : nullptr;
  char* href = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  if (href && page && routes.on_navigation) routes.on_navigation(href, std::string(page));
  g_free(href);
}

void on_gesture(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data) {
  routes_of(data).last_gesture = std::chrono::steady_clock::now();
}

void on_view_destroyed(GtkWidget*, gpointer data) { routes_of(data).view = nullptr; }

}  // namespace

bool main_frame_had_gesture(WebKitWebView* view) {
  auto* routes = static_cast<Routes*>(g_object_get_data(G_OBJECT(view), ROUTES_KEY));
  return routes && routes->last_gesture &&
         std::chrono::steady_clock::now() - *routes->last_gesture < GESTURE_SPAN;
}

void attach_navigation(WebKitWebView* view, NavigationDecider on_navigation,
                       NewWindowHandler on_new_window) {
  auto routes = std::make_shared<Routes>();
  routes->view = view;
  routes->on_navigation = std::move(on_navigation);
  routes->on_new_window = std::move(on_new_window);
  connect_shared(view, "destroy", on_view_destroyed, routes);
  connect_shared(view, "decide-policy", on_decide_policy, routes);
  connect_shared(view, "create", on_create, routes);

  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  WebKitUserScript* reporter = webkit_user_script_new_for_world(
      LINK_REPORTER, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, LINK_WORLD, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, reporter);
  webkit_user_script_unref(reporter);
  webkit_user_content_manager_register_script_message_handler_in_world(content, LINK_HANDLER,
                                                                       LINK_WORLD);
  connect_shared(content, (std::string("script-message-received::") + LINK_HANDLER).c_str(),
                 on_link_clicked, routes);
  webkit_user_content_manager_register_script_message_handler_in_world(content, GESTURE_HANDLER,
                                                                       LINK_WORLD);
  connect_shared(content, (std::string("script-message-received::") + GESTURE_HANDLER).c_str(),
                 on_gesture, routes);
  // The view's own routes, held by its signal connections as long as the view lives.
  g_object_set_data(G_OBJECT(view), ROUTES_KEY, routes.get());
}

}  // namespace zelkor
