#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <string_view>

namespace zelkor {

// What a page may ask for.
enum class Feature { notifications, clipboard_read, microphone, camera, geolocation, other };

enum class Decision {
  grant,
  refuse,
  ask,  // the user decides, once per run
};

// The launcher's rule: the engine's own page is the user's app and gets what an installed app
// window gets; nothing else (other sites, frames of other origins) gets anything, unasked.
Decision permission_rule(Feature feature, bool engine_origin);

// The feature a permissions.query() name stands for ("notifications", "microphone", …).
Feature feature_named(std::string_view query_name);

// Whether an origin ("http://127.0.0.1:8792") or address is the engine's own.
using EngineOriginCheck = std::function<bool(const std::string& origin_or_url)>;

// Answers the view's permission requests and permission queries by the rule above, asking the
// user in a dialog over `parent` (which names the product) where the rule says so and keeping
// the answer for the run. Notifications of the engine's page go to the desktop. Main thread,
// for the view's lifetime.
void attach_permissions(WebKitWebView* view, GtkWindow* parent, std::string product_name,
                        EngineOriginCheck is_engine_origin);

}  // namespace zelkor
