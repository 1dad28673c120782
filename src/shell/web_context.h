#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zelkor {

// What every page of the launcher shares: the page process in WebKit's sandbox where the
// machine can run it (else one line on stderr says why not), cookies kept in `data_dir`
// (SQLite, so a cookie with an expiry outlives the launch as it does in a browser; session
// cookies are not kept), and spell checking in the user's languages. Before the context's
// first page process; main thread; repeats for the same context do nothing.
void configure_web_context(WebKitWebContext* context, const std::optional<std::string>& data_dir,
                           std::chrono::milliseconds sandbox_probe_limit);

// The view settings no page of any origin gets around: no file access across file: pages, no
// universal access, no windows opened without a click, no clipboard access from scripts
// without one, and the web inspector only in debug builds.
void harden_view_settings(WebKitSettings* settings);

// The spell-checking languages for a locale list as g_get_language_names gives it
// ("zh_CN.UTF-8", "zh_CN", "zh", "C"): the plain "ll" and "ll_CC" names, in order, once each.
std::vector<std::string> spelling_languages(const char* const* language_names);

}  // namespace zelkor
