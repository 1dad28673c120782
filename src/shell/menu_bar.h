#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <string_view>

#include "shell/app_context.h"
#include "shell/menu.h"

namespace zelkor {

// Receives the id of each activated menu item whose action is `report`.
using MenuListener = std::function<void(const std::string& id)>;

// What the standard items act on. The window and view may be destroyed before the menu is:
// items then do nothing.
struct MenuTarget {
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  AppIdentity identity;  // for the about box
  MenuListener on_report;
};

// The menu bar for `menu`, its shortcuts in `accels`; each item acts on `target`.
GtkWidget* build_menu_bar(const AppMenu& menu, GtkAccelGroup* accels, MenuTarget target);

// "CmdOrCtrl+Shift+R" as a GTK key and modifiers; false when the text names no usable key.
bool parse_accelerator(std::string_view text, guint* key, GdkModifierType* modifiers);
// A menu text with "&" mnemonics in GTK's underscore form ("C&lose" -> "C_lose").
std::string mnemonic_label(std::string_view text);

}  // namespace zelkor
