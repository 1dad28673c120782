#pragma once

#include <webkit2/webkit2.h>

#include <string_view>

namespace zelkor {

// Runs a script in the view's main frame (in `world`, or the page's own), leaving its value
// unread. Main thread.
void run_page_script(WebKitWebView* view, std::string_view script, const char* world = nullptr);

}  // namespace zelkor
