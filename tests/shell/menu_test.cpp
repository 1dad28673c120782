// The application menu: its texts and shortcuts, and what its items do in the real window.
#include <gtest/gtest.h>

#include "shell/app_shell.h"
#include "shell/shell_support.h"

namespace zelkor {
namespace {

using namespace shelltest;

TEST(MenuText, MnemonicsBecomeUnderscores) {
  // Cases: & marks the mnemonic and becomes _, && is a literal &, a literal _ is doubled so it is
  // not taken as a mnemonic, a trailing lone & is dropped, and text with neither passes unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"C&lose Window", "C_lose Window"}, {"Select &All", "Select _All"},
      {"Salt && Pepper", "Salt & Pepper"}, {"snake_case", "snake__case"},
      {"trailing&", "trailing"},           {"重新加载", "重新加载"},
  };
  for (const auto& [text, label] : cases) EXPECT_EQ(mnemonic_label(text), label) << text;
}

TEST(MenuText, AcceleratorsParse) {
  struct Case {
    std::string text;
    bool ok;
    guint key;
    unsigned mods;
  };
  // Cases: CmdOrCtrl maps to Control, so adding Ctrl gives the same mask; letters come back
  // lowercase; Ctrl++ means the plus key; an empty text, no key, a modifier alone, two keys or an
  // unknown key name all fail.
  const Case cases[] = {
      {"CmdOrCtrl+R", true, GDK_KEY_r, GDK_CONTROL_MASK},
      {"CmdOrCtrl+Shift+R", true, GDK_KEY_r, GDK_CONTROL_MASK | GDK_SHIFT_MASK},
      {"CmdOrCtrl+Ctrl+F", true, GDK_KEY_f, GDK_CONTROL_MASK},
      {"CmdOrCtrl+Alt+H", true, GDK_KEY_h, GDK_CONTROL_MASK | GDK_MOD1_MASK},
      {"F11", true, GDK_KEY_F11, 0},
      {"Ctrl++", true, GDK_KEY_plus, GDK_CONTROL_MASK},
      {"", false, 0, 0},
      {"CmdOrCtrl+", false, 0, 0},
      {"CmdOrCtrl+Shift", false, 0, 0},
      {"Ctrl+R+T", false, 0, 0},
      {"Ctrl+NoSuchKey", false, 0, 0},
  };
  for (const Case& c : cases) {
    guint key = 0;
    GdkModifierType mods{};
    EXPECT_EQ(parse_accelerator(c.text, &key, &mods), c.ok) << c.text;
    // On failure the outputs are not compared.
    if (!c.ok) continue;
    EXPECT_EQ(key, c.key) << c.text;
    EXPECT_EQ(static_cast<unsigned>(mods), c.mods) << c.text;
  }
}

// The shortcut installed for the item in the window's accelerator group.
std::string shortcut_text(GtkWidget* item) {
  std::string out;
  // Walks every accelerator closure on the item, finds its group, and looks up the key bound to
  // that exact closure.
  GList* closures = gtk_widget_list_accel_closures(item);
  for (GList* c = closures; c; c = c->next) {
    auto* closure = static_cast<GClosure*>(c->data);
    GtkAccelGroup* group = gtk_accel_group_from_accel_closure(closure);
    GtkAccelKey* key = gtk_accel_group_find(
        group, [](GtkAccelKey*, GClosure* candidate, gpointer wanted) -> gboolean {
          return candidate == wanted;
        },
        closure);
    if (!key) continue;
    out += " [";
    // Modifiers are written in a fixed order, so Ctrl+Shift+Z reads back as [Ctrl+Shift+Z]; an
    // item with no shortcut adds nothing.
    if (key->accel_mods & GDK_CONTROL_MASK) out += "Ctrl+";
    if (key->accel_mods & GDK_SHIFT_MASK) out += "Shift+";
    if (key->accel_mods & GDK_MOD1_MASK) out += "Alt+";
    // The keyval is upper-cased before naming, so the letter z is shown as Z.
    out += gdk_keyval_name(gdk_keyval_to_upper(key->accel_key));
    out += "]";
  }
  g_list_free(closures);
  return out;
}

// Each submenu as "Title: item | item [shortcut] | -", read back from the widgets.
std::vector<std::string> describe(GtkMenuBar* bar) {
  std::vector<std::string> rows;
  GList* tops = gtk_container_get_children(GTK_CONTAINER(bar));
  for (GList* t = tops; t; t = t->next) {
    GtkMenuItem* top = GTK_MENU_ITEM(t->data);
    // A top item with no submenu yields its title and colon alone, as the Help row shows.
    std::string row = std::string(gtk_menu_item_get_label(top)) + ":";
    GtkWidget* submenu = gtk_menu_item_get_submenu(top);
    GList* items = submenu ? gtk_container_get_children(GTK_CONTAINER(submenu)) : nullptr;
    for (GList* i = items; i; i = i->next) {
      GtkWidget* item = GTK_WIDGET(i->data);
      // The first item follows the colon after one space, later ones after " | ", and separators
      // print as "-".
      row += i == items ? " " : " | ";
      if (GTK_IS_SEPARATOR_MENU_ITEM(item)) {
        row += "-";
      } else {
        row += gtk_menu_item_get_label(GTK_MENU_ITEM(item)) + shortcut_text(item);
      }
    }
    g_list_free(items);
    rows.push_back(row);
  }
  g_list_free(tops);
  return rows;
}

// Returns the first non-separator item whose label, underscores included, matches exactly under
// the named top item, or null when none does.
GtkMenuItem* find_item(GtkMenuBar* bar, const std::string& top_label, const std::string& label) {
  GtkMenuItem* found = nullptr;
  GList* tops = gtk_container_get_children(GTK_CONTAINER(bar));
  for (GList* t = tops; t && !found; t = t->next) {
    if (top_label != gtk_menu_item_get_label(GTK_MENU_ITEM(t->data))) continue;
    GList* items =
        gtk_container_get_children(GTK_CONTAINER(gtk_menu_item_get_submenu(GTK_MENU_ITEM(t->data))));
    for (GList* i = items; i && !found; i = i->next) {
      if (GTK_IS_SEPARATOR_MENU_ITEM(i->data)) continue;
      if (label == gtk_menu_item_get_label(GTK_MENU_ITEM(i->data))) found = GTK_MENU_ITEM(i->data);
    }
    g_list_free(items);
  }
  g_list_free(tops);
  return found;
}

class MenuWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    app = std::make_shared<App>();
    // menu is declared before window, so it outlives the window that is given its address below.
    menu = build_app_menu(test_context());
    window = MainWindow::create(test_context(), main_config(), app,
                                {{}, {}, &menu, [this](const std::string& id) { ids.push_back(id); }});
    ASSERT_TRUE(wait_loaded(window->web_view()));
    // The window must be mapped to have an X window id that key presses can target.
    ASSERT_TRUE(wait_mapped(window->gtk_window()));
    xid = std::to_string(xid_of(window->gtk_window()));
  }
  void TearDown() override {
    // The check covers a test that has already closed the window through its menu item.
    if (window->gtk_window()) gtk_widget_destroy(GTK_WIDGET(window->gtk_window()));
    pump_for(50ms);
  }
  // Real key presses into the focused window, as a user types them.
  void press(const std::string& keys) {
    // Activates the window and waits for that before sending the keys; keys is a space-separated
    // list of combinations such as ctrl+shift+r.
    run_command("xdotool windowactivate --sync " + xid + " >/dev/null 2>&1; xdotool key " + keys);
  }
  WebKitWebView* view() { return window->web_view(); }
  std::string eval(const std::string& expression) { return js(view(), expression); }
  // Polls for up to 5 s until the expression's JSON equals the expected text.
  bool page_value_is(const std::string& expression, const std::string& json) {
    return pump_until([&] { return eval(expression) == json; }, 5s);
  }
  GtkMenuItem* item(const std::string& top, const std::string& label) {
    GtkMenuItem* found = find_item(window->menu_bar(), top, label);
    EXPECT_NE(found, nullptr) << top << " / " << label;
    return found;
  }
  bool window_state(GdkWindowState flag) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window->gtk_window()));
    return (gdk_window_get_state(gdk) & flag) != 0;
  }

  DisplayLock lock;
  AppHandle app;
  AppMenu menu;
  std::vector<std::string> ids;
  std::shared_ptr<MainWindow> window;
  std::string xid;
};

TEST_F(MenuWindow, StandardMenusThenTheEngineMenuAboveThePage) {
  EXPECT_EQ(describe(window->menu_bar()),
            (std::vector<std::string>{
                "Zelkor: About Zelkor | - | Hide Zelkor [Ctrl+H] | - | Quit Zelkor [Ctrl+Q]",
                "File: C_lose Window [Ctrl+W]",
                "Edit: Undo [Ctrl+Z] | Redo [Ctrl+Shift+Z] | - | Cu_t [Ctrl+X] | _Copy [Ctrl+C] | "
                "_Paste [Ctrl+V] | Select _All [Ctrl+A]",
                "View: Toggle Full Screen [F11]",
                "Window: _Minimize [Ctrl+M] | Zoom | - | C_lose Window [Ctrl+W]",
                "Help:",
                "引擎: 重新加载 [Ctrl+R] | 重启引擎 [Ctrl+Shift+R]",
            }));
}

TEST_F(MenuWindow, EngineShortcutsReachTheListenerWhileThePageHasFocus) {
  eval("(() => { document.body.insertAdjacentHTML('beforeend', '<input id=\"field\">'); "
       "document.getElementById('field').focus(); return 0; })()");
  // The web view holds keyboard focus, so each key goes to the window with the page focused.
  ASSERT_EQ(gtk_window_get_focus(window->gtk_window()), GTK_WIDGET(view()));
  // A plain key must reach the field first, showing the page has focus before shortcuts are tried.
  press("x");
  ASSERT_TRUE(page_value_is("document.getElementById('field').value", "\"x\""))
      << "typing does not reach the page";
  press("ctrl+r");
  ASSERT_TRUE(pump_until([&] { return ids.size() == 1; }, 5s));
  press("ctrl+shift+r");
  ASSERT_TRUE(pump_until([&] { return ids.size() == 2; }, 5s));
  // Each shortcut reported its id exactly once, in press order.
  EXPECT_EQ(ids, (std::vector<std::string>{"reload", "restart"}));
  // The shortcuts went to the menu, not into the page.
  EXPECT_EQ(eval("document.getElementById('field').value"), "\"x\"");
  // Zoom keys do not zoom the page.
  std::string width = eval("window.innerWidth");
  // Zoom keys leave the zoom level at 1.0 and the layout width unchanged.
  press("ctrl+plus ctrl+equal ctrl+minus ctrl+0");
  pump_for(300ms);
  EXPECT_EQ(webkit_web_view_get_zoom_level(view()), 1.0);
  EXPECT_EQ(eval("window.innerWidth"), width);

  // Activating the items directly reports the same ids; standard items report nothing.
  gtk_menu_item_activate(item("引擎", "重启引擎"));
  gtk_menu_item_activate(item("Edit", "Select _All"));
  gtk_menu_item_activate(item("引擎", "重新加载"));
  // Select _All sits between the two engine items yet adds no id.
  EXPECT_EQ(ids, (std::vector<std::string>{"reload", "restart", "restart", "reload"}));
}

TEST_F(MenuWindow, EditItemsActOnTheFocusedFieldAndTheirShortcutsActOnce) {
  eval("(() => { document.body.insertAdjacentHTML('beforeend', '<textarea id=\"t\">hello</textarea>'); "
       "document.getElementById('t').focus(); return 0; })()");
  const std::string value = "document.getElementById('t').value";
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  // A known clipboard value, so copying hello shows up as a change.
  gtk_clipboard_set_text(clipboard, "before", -1);
  auto activate = [&](const char* label) { gtk_menu_item_activate(item("Edit", label)); };

  activate("Select _All");
  activate("_Copy");
  // The copy lands asynchronously; gtk_clipboard_wait_for_text runs a nested loop while it waits.
  ASSERT_TRUE(pump_until(
      [&] {
        gchar* text = gtk_clipboard_wait_for_text(clipboard);
        bool copied = text && std::string(text) == "hello";
        g_free(text);
        return copied;
      },
      5s));
  activate("Cu_t");
  EXPECT_TRUE(page_value_is(value, "\"\""));
  activate("_Paste");
  EXPECT_TRUE(page_value_is(value, "\"hello\""));
  activate("_Paste");
  EXPECT_TRUE(page_value_is(value, "\"hellohello\""));
  // Undo removes only the second paste; Redo restores it.
  activate("Undo");
  EXPECT_TRUE(page_value_is(value, "\"hello\""));
  activate("Redo");
  EXPECT_TRUE(page_value_is(value, "\"hellohello\""));

  // A shortcut runs its item once; the page does not handle the key a second time.
  press("ctrl+a ctrl+x");
  EXPECT_TRUE(page_value_is(value, "\"\""));
  press("ctrl+v");
  EXPECT_TRUE(page_value_is(value, "\"hellohello\""));
  // The pause lets a late second paste arrive before the field is read again.
  pump_for(200ms);
  EXPECT_EQ(eval(value), "\"hellohello\"");
  press("ctrl+z");
  EXPECT_TRUE(page_value_is(value, "\"\""));
  // Edit items and their shortcuts report nothing to the listener.
  EXPECT_TRUE(ids.empty());
}

TEST_F(MenuWindow, WindowItemsActOnTheWindow) {
  GtkWindow* gw = window->gtk_window();
  // Zoom toggles maximisation, so two activations maximise and then restore.
  gtk_menu_item_activate(item("Window", "Zoom"));
  EXPECT_TRUE(pump_until([&] { return gtk_window_is_maximized(gw); }, 5s));
  gtk_menu_item_activate(item("Window", "Zoom"));
  EXPECT_TRUE(pump_until([&] { return !gtk_window_is_maximized(gw); }, 5s));

  // Full screen gives the page the whole screen; the shortcuts still work without the bar.
  GtkWidget* bar = GTK_WIDGET(window->menu_bar());
  gtk_menu_item_activate(item("View", "Toggle Full Screen"));
  EXPECT_TRUE(pump_until([&] { return window_state(GDK_WINDOW_STATE_FULLSCREEN); }, 5s));
  EXPECT_TRUE(pump_until([&] { return !gtk_widget_get_visible(bar); }, 5s));
  // With the bar hidden, a shortcut still reaches the listener.
  press("ctrl+shift+r");
  EXPECT_TRUE(pump_until([&] { return ids == std::vector<std::string>{"restart"}; }, 5s));
  ids.clear();
  press("F11");
  EXPECT_TRUE(pump_until([&] { return !window_state(GDK_WINDOW_STATE_FULLSCREEN); }, 5s));
  EXPECT_TRUE(pump_until([&] { return gtk_widget_get_visible(bar); }, 5s));
  // The page's own request (a video's full-screen button) hides the bar the same way.
  run_js(view(), "document.body.requestFullscreen(); 1");
  EXPECT_TRUE(pump_until([&] { return window_state(GDK_WINDOW_STATE_FULLSCREEN); }, 5s));
  EXPECT_TRUE(pump_until([&] { return !gtk_widget_get_visible(bar); }, 5s));
  run_js(view(), "document.exitFullscreen(); 1");
  EXPECT_TRUE(pump_until([&] { return !window_state(GDK_WINDOW_STATE_FULLSCREEN); }, 5s));
  EXPECT_TRUE(pump_until([&] { return gtk_widget_get_visible(bar); }, 5s));
  // Ctrl+F belongs to the page (its own find), not to the window.
  eval("(() => { window.__finds = 0; document.addEventListener('keydown', e => { "
       "if (e.ctrlKey && e.key === 'f') window.__finds++; }); return 0; })()");
  // Ctrl+F reaches the page's own listener once and leaves the window out of full screen.
  press("ctrl+f");
  EXPECT_TRUE(page_value_is("window.__finds", "1"));
  EXPECT_FALSE(window_state(GDK_WINDOW_STATE_FULLSCREEN));

  // Both items iconify the window; present restores it before the next one is tried.
  for (const auto& [top, label] : {std::pair{"Window", "_Minimize"}, {"Zelkor", "Hide Zelkor"}}) {
    SCOPED_TRACE(label);
    gtk_menu_item_activate(item(top, label));
    EXPECT_TRUE(pump_until([&] { return window_state(GDK_WINDOW_STATE_ICONIFIED); }, 5s));
    gtk_window_present(gw);
    EXPECT_TRUE(pump_until([&] { return !window_state(GDK_WINDOW_STATE_ICONIFIED); }, 5s));
  }

  gtk_menu_item_activate(item("Zelkor", "About Zelkor"));
  GtkAboutDialog* about = nullptr;
  ASSERT_TRUE(pump_until(
      [&] {
        // The dialog is found among the visible toplevels.
        GList* all = gtk_window_list_toplevels();
        for (GList* w = all; w; w = w->next) {
          if (GTK_IS_ABOUT_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) {
            about = GTK_ABOUT_DIALOG(w->data);
          }
        }
        g_list_free(all);
        return about != nullptr;
      },
      5s));
  EXPECT_STREQ(gtk_about_dialog_get_program_name(about), "Zelkor");
  EXPECT_STREQ(gtk_about_dialog_get_version(about), "1.0.5");
  EXPECT_STREQ(gtk_about_dialog_get_comments(about),
               "SkyLoom desktop shell \u2014 thin wrapper over `zelkor web`");
  GdkPixbuf* logo = gtk_about_dialog_get_logo(about);
  ASSERT_NE(logo, nullptr);
  // The logo is checked at 128 pixels wide.
  EXPECT_EQ(gdk_pixbuf_get_width(logo), 128);
  gtk_widget_destroy(GTK_WIDGET(about));

  gtk_menu_item_activate(item("File", "C_lose Window"));
  // Closing destroys the widget, so gtk_window() reads null and the window drops out of the app's
  // registry.
  EXPECT_TRUE(pump_until([&] { return window->gtk_window() == nullptr; }, 5s));
  EXPECT_EQ(app->find_window("main"), nullptr);
}

}  // namespace
}  // namespace zelkor
