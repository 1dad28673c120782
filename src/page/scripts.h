#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zelkor {

// Makes text safe inside a single-quoted script string literal: backslash, quotes and line
// feed escaped, carriage returns dropped, everything else unchanged (not HTML-escaped).
std::string js_escape(std::string_view text);

// The overlay's two command buttons, a fixed HTML tail.
extern const std::string OVERLAY_BUTTONS;
inline constexpr std::string_view RELOAD_SCRIPT = "window.location.reload()";
inline constexpr std::string_view DEFAULT_RETURN_PATH = "/local";
// Opens an engine page, replacing the current history entry. Replacing a page by the same
// address with a fragment would only scroll, leaving the old document (and a restart overlay)
// in place, so that case reloads as well.
inline constexpr std::string_view NAVIGATE_FUNCTION =
    "(function(u){var same=location.href.split('#')[0]===u.split('#')[0];"
    "window.location.replace(u);if(same&&u.indexOf('#')>=0){window.location.reload();}})";
// Removes the error overlay so that the status line beneath it can be seen again.
inline constexpr std::string_view REMOVE_OVERLAY_SCRIPT =
    "(function(){var d=document.getElementById('zlk-ov');if(d){d.remove();}})()";

// Scripts, built on the calling thread; the display operations post them.
std::string status_script(std::string_view html);
std::string status_text_script(std::string_view text);
// The failure message, then the command to run by hand, then a retry link.
std::string install_failure_script(std::string_view message, std::string_view manual_command);
std::string overlay_script(std::string_view text, bool with_buttons);
// NAVIGATE_FUNCTION applied to 'http://127.0.0.1:{port}{path}', the path escaped.
std::string navigation_script(uint16_t port, std::string_view path);

}  // namespace zelkor
