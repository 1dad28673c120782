#pragma once

#include <memory>
#include <optional>
#include <string>

namespace zelkor {

// The core's only way into the window. The shell implements it; tests record.
class Window {
 public:
  virtual ~Window() = default;
  // Queues a script for the web view. Any thread; never blocks; scripts run on the UI thread
  // in posting order; dropped once the window is gone.
  virtual void eval_script(std::string script) = 0;
  // The web view's current URL; nullopt when it cannot be told. Any thread.
  virtual std::optional<std::string> current_url() = 0;
};

using WindowHandle = std::shared_ptr<Window>;

}  // namespace zelkor
