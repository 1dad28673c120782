#include "shell/permissions.h"

#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "page/texts.h"
#include "shell/navigation.h"
#include "shell/signal_data.h"

namespace zelkor {

namespace {

struct Permissions {
  GtkWindow* parent = nullptr;  // holds the view, so it outlives every call from the view
  std::string product_name;
  EngineOriginCheck is_engine_origin;
  // What was decided this run, by origin and feature: the user's answers, and the grants the
  // rule made (so a query reads "granted" once the page has been granted, as the page's
  // Notification.permission does).
  std::map<std::pair<std::string, Feature>, bool> answers;
};
using PermissionsPtr = std::shared_ptr<Permissions>;

Permissions& permissions_of(gpointer data) { return *shared_from<Permissions>(data); }

// "scheme://host:port" of an address, or empty when it has no origin of its own.
std::string origin_of(const char* uri) {
  if (!uri) return {};
  WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(uri);
  if (!origin) return {};
  gchar* text = webkit_security_origin_to_string(origin);
  std::string out = text ? text : "";
  g_free(text);
  webkit_security_origin_unref(origin);
  return out;
}

bool from_engine(Permissions& p, const std::string& origin) {
  return !origin.empty() && p.is_engine_origin && p.is_engine_origin(origin);
}

// The origins whose notifications were granted, for every page process, present and to come:
// Notification.permission then reads what was decided, in a process started after the grant too.
void share_notification_grants(Permissions& p) {
  GList* allowed = nullptr;
  for (const auto& [key, granted] : p.answers) {
    if (key.second != Feature::notifications || !granted) continue;
    if (WebKitSecurityOrigin* o = webkit_security_origin_new_for_uri(key.first.c_str())) {
      allowed = g_list_prepend(allowed, o);
    }
  }
  webkit_web_context_initialize_notification_permissions(webkit_web_context_get_default(),
                                                         allowed, nullptr);
  g_list_free_full(allowed, reinterpret_cast<GDestroyNotify>(webkit_security_origin_unref));
}

void on_initialize_notifications(WebKitWebContext*, gpointer data) {
  share_notification_grants(permissions_of(data));
}

struct Question {
  PermissionsPtr permissions;
  WebKitPermissionRequest* request;
  std::string origin;
  std::vector<Feature> devices;
};

void answer_question(GtkDialog* dialog, gint response, gpointer data) {
  auto* question = static_cast<Question*>(data);
  bool allowed = response == GTK_RESPONSE_ACCEPT;
  for (Feature device : question->devices) {
    question->permissions->answers[{question->origin, device}] = allowed;
  }
  if (allowed) {
    webkit_permission_request_allow(question->request);
  } else {
    webkit_permission_request_deny(question->request);
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void ask(const PermissionsPtr& p, WebKitPermissionRequest* request, const std::string& origin,
         std::vector<Feature> devices) {
  std::string_view what = devices.size() > 1                  ? text::MEDIA_BOTH
                          : devices[0] == Feature::microphone ? text::MEDIA_MICROPHONE
                                                              : text::MEDIA_CAMERA;
  std::string question_text = format_text(text::MEDIA_QUESTION, {p->product_name, what});
  GtkWidget* dialog = gtk_message_dialog_new(
      p->parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", question_text.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                           std::string(text::MEDIA_DETAIL).c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), std::string(text::MEDIA_DENY).c_str(),
                        GTK_RESPONSE_REJECT);
  gtk_dialog_add_button(GTK_DIALOG(dialog), std::string(text::MEDIA_ALLOW).c_str(),
                        GTK_RESPONSE_ACCEPT);
  // A device is opened only on a deliberate yes.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_REJECT);
  if (p->parent) gtk_window_set_title(GTK_WINDOW(dialog), gtk_window_get_title(p->parent));
  auto* question = new Question{p, WEBKIT_PERMISSION_REQUEST(g_object_ref(request)), origin,
                                std::move(devices)};
  g_signal_connect_data(dialog, "response", G_CALLBACK(answer_question), question,
                        [](gpointer data, GClosure*) {
                          auto* q = static_cast<Question*>(data);
                          // Unanswered (the window went first): the request is refused.
                          g_object_unref(q->request);
                          delete q;
                        },
                        GConnectFlags{});
  gtk_widget_show(dialog);
}

gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request,
                               gpointer data) {
  const PermissionsPtr& p = shared_from<Permissions>(data);
  // WebKit does not say which frame asks. Frames of other origins never get here for the
  // microphone, camera or geolocation (WebKit's permissions policy) or for notifications
  // (WebKit refuses them itself), so the page's origin stands for the asker; the clipboard
  // is held to a click in the main frame below.
  std::string origin = origin_of(webkit_web_view_get_uri(view));
  bool engine = from_engine(*p, origin);
  std::vector<Feature> devices;
  Feature feature = Feature::other;
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) {
    feature = Feature::notifications;
  } else if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) {
    feature = Feature::clipboard_read;
  } else if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) {
    feature = Feature::geolocation;
  } else if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    // Sharing the screen is not something the engine's page needs.
    if (!webkit_user_media_permission_is_for_display_device(media)) {
      if (webkit_user_media_permission_is_for_audio_device(media)) {
        devices.push_back(Feature::microphone);
      }
      if (webkit_user_media_permission_is_for_video_device(media)) {
        devices.push_back(Feature::camera);
      }
    }
  }
  if (!devices.empty()) {
    bool all_known = true;
    bool all_allowed = true;
    for (Feature device : devices) {
      if (permission_rule(device, engine) == Decision::refuse) {
        webkit_permission_request_deny(request);
        return TRUE;
      }
      auto known = p->answers.find({origin, device});
      if (known == p->answers.end()) {
        all_known = false;
      } else {
        all_allowed = all_allowed && known->second;
      }
    }
    if (all_known && all_allowed) {
      webkit_permission_request_allow(request);
    } else if (all_known || !p->parent) {
      webkit_permission_request_deny(request);
    } else {
      ask(p, request, origin, std::move(devices));
    }
    return TRUE;
  }
  // WebKit names the page's origin for a frame's clipboard request too: only a click or key in
  // the main frame itself lets the page read the clipboard.
  if (feature == Feature::clipboard_read && !main_frame_had_gesture(view)) engine = false;
  if (permission_rule(feature, engine) == Decision::grant) {
    webkit_permission_request_allow(request);
    bool first = !std::exchange(p->answers[{origin, feature}], true);
    if (first && feature == Feature::notifications) share_notification_grants(*p);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

gboolean on_query_permission_state(WebKitWebView*, WebKitPermissionStateQuery* query,
                                   gpointer data) {
  Permissions& p = permissions_of(data);
  Feature feature = feature_named(webkit_permission_state_query_get_name(query));
  gchar* origin_text =
      webkit_security_origin_to_string(webkit_permission_state_query_get_security_origin(query));
  std::string origin = origin_text ? origin_text : "";
  g_free(origin_text);
  WebKitPermissionState state = WEBKIT_PERMISSION_STATE_DENIED;
  // Refused outright, or not decided yet (the page has not asked), or what was decided.
  if (permission_rule(feature, from_engine(p, origin)) != Decision::refuse) {
    auto known = p.answers.find({origin, feature});
    state = known == p.answers.end() ? WEBKIT_PERMISSION_STATE_PROMPT
            : known->second          ? WEBKIT_PERMISSION_STATE_GRANTED
                                     : WEBKIT_PERMISSION_STATE_DENIED;
  }
  webkit_permission_state_query_finish(query, state);
  return TRUE;
}

}  // namespace

Decision permission_rule(Feature feature, bool engine_origin) {
  if (!engine_origin) return Decision::refuse;
  switch (feature) {
    case Feature::notifications:
    case Feature::clipboard_read: return Decision::grant;
    case Feature::microphone:
    case Feature::camera: return Decision::ask;
    case Feature::geolocation:  // a local app has no use for where the user is
    case Feature::other: return Decision::refuse;
  }
  return Decision::refuse;
}

Feature feature_named(std::string_view query_name) {
  static const std::pair<std::string_view, Feature> NAMES[] = {
      {"notifications", Feature::notifications}, {"clipboard-read", Feature::clipboard_read},
      {"microphone", Feature::microphone},       {"camera", Feature::camera},
      {"geolocation", Feature::geolocation},
  };
  for (const auto& [name, feature] : NAMES) {
    if (name == query_name) return feature;
  }
  return Feature::other;
}

void attach_permissions(WebKitWebView* view, GtkWindow* parent, std::string product_name,
                        EngineOriginCheck is_engine_origin) {
  auto p = std::make_shared<Permissions>();
  p->parent = parent;
  p->product_name = std::move(product_name);
  p->is_engine_origin = std::move(is_engine_origin);
  // One context serves every view; the first view's record answers for it.
  static bool context_connected = false;
  if (!context_connected) {
    context_connected = true;
    connect_shared(webkit_web_context_get_default(), "initialize-notification-permissions",
                   on_initialize_notifications, p);
  }
  connect_shared(view, "permission-request", on_permission_request, p);
  connect_shared(view, "query-permission-state", on_query_permission_state, p);
}

}  // namespace zelkor
