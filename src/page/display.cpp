/*
 * Turns each display request into a script built in page/scripts and posts it to the window, so
 * callers on any thread never touch the web view themselves.
 */
#include "page/display.h"

#include "page/scripts.h"

namespace zelkor {

void show_status(Window& window, std::string_view html) { window.eval_script(status_script(html)); }

void show_status_text(Window& window, std::string_view text) {
  window.eval_script(status_text_script(text));
}

void show_install_failure(Window& window, std::string_view message,
                          std::string_view manual_command) {
  window.eval_script(install_failure_script(message, manual_command));
}

void show_overlay(Window& window, std::string_view text, bool with_buttons) {
  window.eval_script(overlay_script(text, with_buttons));
}

// The removal script is a fixed constant, copied into a string because eval_script takes its
// script by value.
void remove_overlay(Window& window) { window.eval_script(std::string(REMOVE_OVERLAY_SCRIPT)); }

}  // namespace zelkor
