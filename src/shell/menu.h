#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zelkor {

// What a standard menu item does; `report` items only tell the menu listener their id.
enum class MenuAction {
  report,
  about,
  hide,
  quit,
  close_window,
  undo,
  redo,
  cut,
  copy,
  paste,
  select_all,
  toggle_full_screen,
  minimize,
  zoom,
};

// One row of a submenu. Texts mark mnemonics with "&" ("&&" shows one ampersand);
// accelerators read like "CmdOrCtrl+Shift+R".
struct MenuItem {
  bool separator = false;
  std::string text;
  std::string accelerator;
  std::string id;
  MenuAction action = MenuAction::report;
};

struct Submenu {
  std::string title;
  std::vector<MenuItem> items;
};

// The application menu, left to right.
struct AppMenu {
  std::vector<Submenu> submenus;
};

inline MenuItem menu_separator() {
  MenuItem item;
  item.separator = true;
  return item;
}

// A standard item: the shell performs `action`.
inline MenuItem menu_item(std::string text, std::string accelerator, MenuAction action) {
  MenuItem item;
  item.text = std::move(text);
  item.accelerator = std::move(accelerator);
  item.action = action;
  return item;
}

// One of the launcher's own items: its activation reports `id` to the menu listener.
inline MenuItem command_item(std::string text, std::string accelerator, std::string id) {
  MenuItem item;
  item.text = std::move(text);
  item.accelerator = std::move(accelerator);
  item.id = std::move(id);
  return item;
}

}  // namespace zelkor
