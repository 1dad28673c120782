#pragma once

#include <string_view>

#include "page/window.h"

namespace zelkor {

// Each builds its script and posts it to the window; none waits or reports failure.
void show_status(Window& window, std::string_view html);
void show_status_text(Window& window, std::string_view text);
void show_install_failure(Window& window, std::string_view message,
                          std::string_view manual_command);
void show_overlay(Window& window, std::string_view text, bool with_buttons);
void remove_overlay(Window& window);

}  // namespace zelkor
