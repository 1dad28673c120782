#pragma once

#include <gtk/gtk.h>

#include "shell/app_context.h"

namespace zelkor {

// Offers the window manager the application's icon at every size one request carries:
// by name from the icon theme when installed, else from the images built into the launcher.
void set_window_icon(GtkWindow* window, const AppContext& context);

}  // namespace zelkor
