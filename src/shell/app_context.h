#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelkor {

// Who the application is; fixed at build time.
struct AppIdentity {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_name;
  std::string description;
};

struct Rgba {
  uint8_t red = 0, green = 0, blue = 0, alpha = 255;
};

// One window the application may open. Sizes are logical pixels of the inner area.
struct WindowConfig {
  std::string label;
  bool create_at_start = true;  // false: the shell leaves it to setup_shell
  std::string url;              // an asset path ("index.html") or an absolute URL
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  Rgba background;
};

// A page built into the launcher, served under the application URL scheme.
struct Asset {
  std::string_view path;  // "/index.html"
  std::string_view mime_type;
  std::string_view bytes;
};

// One image of the window icon, as a PNG file's bytes.
struct IconImage {
  int size = 0;
  std::span<const unsigned char> png;
};

// Identity, windows and built-in assets, handed to the shell once before the loop starts.
struct AppContext {
  AppIdentity identity;
  std::span<const unsigned char> icon_rgba;  // the 32x32 window icon, RGBA rows
  std::vector<IconImage> icon_images;        // the window icon at every embedded size
  std::vector<WindowConfig> windows;
  std::span<const Asset> assets;
};

// The scheme under which built-in assets are served ("<scheme>://localhost/index.html").
inline constexpr std::string_view APP_URL_SCHEME = "app";
inline constexpr std::string_view APP_URL_PREFIX = "app://localhost/";
inline constexpr int ICON_SIZE = 32;

AppContext build_app_context();
// The built-in asset at `path` ("/index.html"), or nullptr.
const Asset* find_asset(std::string_view path);
// The first window configuration labelled exactly `label`, or nullptr.
const WindowConfig* find_window_config(const AppContext& context, std::string_view label);
// A window URL as the web view loads it: asset paths become application URLs.
std::string resolve_window_url(std::string_view url);

}  // namespace zelkor
