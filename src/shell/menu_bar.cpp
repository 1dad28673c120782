/*
 * Builds a GTK menu bar from an AppMenu: each submenu becomes a top-level item holding a menu, and
 * each row becomes an item whose "activate" handler receives a heap Binding that pairs the row
 * with one Target shared by every row of that bar. Activation dispatches on the row's action:
 * `report` ids go to the listener, window actions act on the GtkWindow, and editing actions run
 * WebKit editing commands on the view. Target's weak pointers make items inert once the window or
 * view is destroyed. parse_accelerator and mnemonic_label turn the menu's text conventions into
 * GTK's.
 */
#include "shell/menu_bar.h"

#include <memory>
#include <utility>

namespace zelkor {

namespace {

// Shared by every item of one menu bar; the pointers clear themselves when their widget goes.
struct Target {
  MenuTarget target;

  explicit Target(MenuTarget t) : target(std::move(t)) {
    // GObject nulls these fields when the widget is finalized; the destructor unregisters them so
    // a later finalize does not write into a freed Target.
    if (target.window) g_object_add_weak_pointer(G_OBJECT(target.window), weak(&target.window));
    if (target.view) g_object_add_weak_pointer(G_OBJECT(target.view), weak(&target.view));
  }
  ~Target() {
    if (target.window) g_object_remove_weak_pointer(G_OBJECT(target.window), weak(&target.window));
    if (target.view) g_object_remove_weak_pointer(G_OBJECT(target.view), weak(&target.view));
  }
  template <class T>
  static gpointer* weak(T** pointer) {
    return reinterpret_cast<gpointer*>(pointer);
  }
};

// One per item, deleted by the signal's destroy notify; the shared_ptr keeps the Target alive
// until the last item's Binding goes.
struct Binding {
  std::shared_ptr<Target> target;
  MenuItem item;
};

// The largest of the window's icons.
GdkPixbuf* largest_icon(GtkWindow* window) {
  // The list is freed here but not the pixbufs. The strict ">" keeps the earlier of equal widths,
  // and the result is nullptr when the window has no icons.
  GList* icons = gtk_window_get_icon_list(window);
  GdkPixbuf* best = nullptr;
  for (GList* i = icons; i; i = i->next) {
    auto* pixbuf = GDK_PIXBUF(i->data);
    if (!best || gdk_pixbuf_get_width(pixbuf) > gdk_pixbuf_get_width(best)) best = pixbuf;
  }
  g_list_free(icons);
  return best;
}

void show_about(const MenuTarget& target) {
  const AppIdentity& id = target.identity;
  std::string title = "About " + id.product_name;
  gtk_show_about_dialog(target.window, "title", title.c_str(), "program-name",
                        id.product_name.c_str(), "version", id.version.c_str(), "comments",
                        id.description.c_str(), "logo", largest_icon(target.window), nullptr);
}

bool has_state(GtkWindow* window, GdkWindowState flag) {
  // The GdkWindow is null until the widget is realized; an unrealized window then counts as having
  // no state flag.
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  return gdk && (gdk_window_get_state(gdk) & flag) != 0;
}

const char* editing_command(MenuAction action) {
  switch (action) {
    case MenuAction::undo: return WEBKIT_EDITING_COMMAND_UNDO;
    case MenuAction::redo: return WEBKIT_EDITING_COMMAND_REDO;
    case MenuAction::cut: return WEBKIT_EDITING_COMMAND_CUT;
    case MenuAction::copy: return WEBKIT_EDITING_COMMAND_COPY;
    case MenuAction::paste: return WEBKIT_EDITING_COMMAND_PASTE;
    case MenuAction::select_all: return WEBKIT_EDITING_COMMAND_SELECT_ALL;
    // Non-editing actions give nullptr, so the default branch in on_menu_item does nothing for
    // them.
    default: return nullptr;
  }
}

void on_menu_item(GtkMenuItem*, gpointer data) {
  auto& binding = *static_cast<Binding*>(data);
  const MenuTarget& target = binding.target->target;
  GtkWindow* window = target.window;
  // A destroyed window nulls this pointer, which skips every action, `report` included.
  if (!window) return;
  switch (binding.item.action) {
    case MenuAction::report:
      if (target.on_report) target.on_report(binding.item.id);
      break;
    case MenuAction::about: show_about(target); break;
    case MenuAction::hide:
    case MenuAction::minimize: gtk_window_iconify(window); break;
    // The only window: quitting is closing it, so the page may ask first and unloads.
    case MenuAction::quit: gtk_window_close(window); break;
    case MenuAction::close_window: gtk_window_close(window); break;
    case MenuAction::toggle_full_screen:
      if (has_state(window, GDK_WINDOW_STATE_FULLSCREEN)) {
        gtk_window_unfullscreen(window);
      } else {
        gtk_window_fullscreen(window);
      }
      break;
    case MenuAction::zoom:
      if (gtk_window_is_maximized(window)) {
        gtk_window_unmaximize(window);
      } else {
        gtk_window_maximize(window);
      }
      break;
    default:
      // The view can be gone while the window remains, so both the command and the view are
      // checked.
      if (const char* command = editing_command(binding.item.action); command && target.view) {
        webkit_web_view_execute_editing_command(target.view, command);
      }
  }
}

}  // namespace

GtkWidget* build_menu_bar(const AppMenu& menu, GtkAccelGroup* accels, MenuTarget target) {
  auto shared = std::make_shared<Target>(std::move(target));
  GtkWidget* bar = gtk_menu_bar_new();
  for (const Submenu& submenu : menu.submenus) {
    GtkWidget* top = gtk_menu_item_new_with_mnemonic(mnemonic_label(submenu.title).c_str());
    GtkWidget* items = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(items), accels);
    for (const MenuItem& item : submenu.items) {
      if (item.separator) {
        gtk_menu_shell_append(GTK_MENU_SHELL(items), gtk_separator_menu_item_new());
        continue;
      }
      GtkWidget* entry = gtk_menu_item_new_with_mnemonic(mnemonic_label(item.text).c_str());
      guint key = 0;
      GdkModifierType modifiers{};
      // An item whose accelerator is empty or unparsable still appears and activates from the
      // menu, only without a shortcut.
      if (parse_accelerator(item.accelerator, &key, &modifiers)) {
        gtk_widget_add_accelerator(entry, "activate", accels, key, modifiers, GTK_ACCEL_VISIBLE);
        // Shortcuts keep working while full screen hides the bar (GTK asks a mapped bar).
        g_signal_connect(entry, "can-activate-accel",
                         G_CALLBACK(+[](GtkWidget* widget, guint, gpointer) -> gboolean {
                           return gtk_widget_is_sensitive(widget);
                         }),
                         nullptr);
      }
      // The destroy notify deletes the Binding when the handler is disconnected or the item is
      // finalized.
      g_signal_connect_data(entry, "activate", G_CALLBACK(on_menu_item),
                            new Binding{shared, item},
                            [](gpointer data, GClosure*) { delete static_cast<Binding*>(data); },
                            GConnectFlags{});
      gtk_menu_shell_append(GTK_MENU_SHELL(items), entry);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), items);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  return bar;
}

// Parts may come in any order, and repeated modifiers OR in harmlessly. "CmdOrCtrl+Shift+R" gives
// Control, then Shift, then the lowercase "r" keyval.
bool parse_accelerator(std::string_view text, guint* key, GdkModifierType* modifiers) {
  unsigned mods = 0;
  guint keyval = 0;
  while (!text.empty()) {
    size_t plus = text.find('+');
    // A trailing "+" after a separator names the plus key itself ("Ctrl++").
    if (plus == 0 && text.size() == 1) plus = std::string_view::npos;
    std::string_view token = text.substr(0, plus);
    text = plus == std::string_view::npos ? std::string_view() : text.substr(plus + 1);
    if (token == "CmdOrCtrl" || token == "CommandOrControl" || token == "Ctrl" ||
        token == "Control") {
      mods |= GDK_CONTROL_MASK;
    } else if (token == "Shift") {
      mods |= GDK_SHIFT_MASK;
    } else if (token == "Alt" || token == "Option") {
      mods |= GDK_MOD1_MASK;
    } else if (token == "Super" || token == "Cmd" || token == "Command" || token == "Meta") {
      mods |= GDK_SUPER_MASK;
    } else if (keyval != 0 || token.empty()) {
      // "Ctrl++R" fails here on its empty middle part; "Ctrl+" ends the loop with no key and fails
      // below.
      return false;  // a second key, or an empty part
    } else if (token.size() == 1) {
      // One character is lowercased so "R" names the r key, with Shift given as its own part. The
      // unsigned char cast keeps bytes above 127 from going negative.
      keyval = gdk_unicode_to_keyval(g_unichar_tolower(static_cast<unsigned char>(token[0])));
    } else {
      // Longer parts such as "F5" or "Delete" are looked up as GDK key names.
      keyval = gdk_keyval_from_name(std::string(token).c_str());
      if (keyval == GDK_KEY_VoidSymbol) keyval = 0;
      if (keyval == 0) return false;
    }
  }
  // Text with only modifiers names no key.
  if (keyval == 0) return false;
  *key = keyval;
  *modifiers = static_cast<GdkModifierType>(mods);
  return true;
}

// "Save && C&lose" becomes "Save & C_lose". A lone "&" at the end is dropped, and a literal "_" is
// doubled so GTK shows it rather than taking it as a mnemonic.
std::string mnemonic_label(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '&') {
      if (i + 1 < text.size() && text[i + 1] == '&') {
        out += '&';
        ++i;
      } else if (i + 1 < text.size()) {
        out += '_';
      }
    } else if (c == '_') {
      out += "__";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace zelkor
