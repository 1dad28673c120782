#include "shell/page_script.h"

namespace zelkor {

namespace {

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

}  // namespace

void run_page_script(WebKitWebView* view, std::string_view script, const char* world) {
  webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()),
                                      world, nullptr, value_unread(), nullptr, nullptr);
}

}  // namespace zelkor
