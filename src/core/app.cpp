/*
 * Keeps the App's windows by label; every change and lookup runs under windows_mutex_, so any
 * thread may call these methods.
 */
#include "core/app.h"

namespace zelkor {

void App::register_window(std::string label, WindowHandle window) {
  std::lock_guard lock(windows_mutex_);
  // A label already registered is overwritten, so the newer window replaces the older one.
  windows_[std::move(label)] = std::move(window);
}

void App::unregister_window(std::string_view label) {
  std::lock_guard lock(windows_mutex_);
  if (auto it = windows_.find(label); it != windows_.end()) windows_.erase(it);
}

WindowHandle App::find_window(std::string_view label) {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

}  // namespace zelkor
