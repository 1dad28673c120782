#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>

#include "shell/commands.h"

namespace zelkor {

// Decides a navigation of the web view: true lets it proceed, false cancels it. Also receives
// each "zelkor:" link clicked in the main frame, with that frame's page as `from_page`;
// navigations themselves come without one.
using NavigationDecider =
    std::function<bool(const std::string& url, const std::optional<std::string>& from_page)>;
// Answers a request for a new window (target=_blank, window.open), which never opens one.
using NewWindowHandler = std::function<NewWindow(const std::string& url)>;

// Routes the view's navigations, command links and new-window requests to the handlers for
// the view's lifetime. An empty decider lets every navigation proceed; an empty new-window
// handler makes those requests do nothing.
void attach_navigation(WebKitWebView* view, NavigationDecider on_navigation,
                       NewWindowHandler on_new_window);

// Whether the view's main frame had a trusted click or key within the last second, as
// attach_navigation's script world (out of the page's reach) reports them; a frame's clicks
// never reach it. Main thread.
bool main_frame_had_gesture(WebKitWebView* view);

}  // namespace zelkor
