#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "page/window.h"
#include "core/settings.h"
#include "core/durations.h"
#include "core/engine.h"

namespace zelkor {

// The running application as every thread reaches it: the engine record, the windows by
// label, the build-time settings and the durations.
struct App {
  Engine engine;
  Durations durations;
  ProvisioningSettings settings;
  // Monotonic clock used for the automatic-restart window; tests replace it.
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
  // What a restart runs when no engine was ever started (provisioning failed before any start).
  // The provisioning layer fills it in at set-up, so supervision need not reach up to it.
  std::function<void(WindowHandle, std::shared_ptr<App>)> provision;

  void register_window(std::string label, WindowHandle window);
  void unregister_window(std::string_view label);
  WindowHandle find_window(std::string_view label);

 private:
  std::mutex windows_mutex_;
  std::map<std::string, WindowHandle, std::less<>> windows_;
};

using AppHandle = std::shared_ptr<App>;

inline constexpr const char* MAIN_WINDOW_LABEL = "main";

}  // namespace zelkor
