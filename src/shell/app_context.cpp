#include "shell/app_context.h"

#include <array>

#include "build_info.h"
#include "shell/embedded_assets.h"

namespace zelkor {

namespace {

const std::array<Asset, 1>& asset_table() {
  static const std::array<Asset, 1> table{{
      {"/index.html", "text/html",
       std::string_view(reinterpret_cast<const char*>(ZELKOR_INDEX_HTML), ZELKOR_INDEX_HTML_SIZE)},
  }};
  return table;
}

}  // namespace

AppContext build_app_context() {
  AppContext context;
  context.identity = {
      .product_name = "Zelkor",
      .version = APP_VERSION,
      .identifier = APP_IDENTIFIER,
      .package_name = "skyloom-desktop",
      .description = "SkyLoom desktop shell \u2014 thin wrapper over `zelkor web`",
  };
  context.icon_rgba = std::span<const unsigned char>(ZELKOR_ICON_RGBA, sizeof ZELKOR_ICON_RGBA);
  for (size_t i = 0; i < ZELKOR_ICON_PNG_COUNT; ++i) {
    const EmbeddedIcon& icon = ZELKOR_ICON_PNGS[i];
    context.icon_images.push_back({icon.size, {icon.png, icon.png_size}});
  }
  context.windows.push_back({
      .label = "main",
      .create_at_start = false,
      .url = "index.html",
      .title = "Zelkor",
      .width = 1200,
      .height = 800,
      .min_width = 800,
      .min_height = 600,
      .background = {10, 10, 10, 255},
  });
  context.assets = asset_table();
  return context;
}

const Asset* find_asset(std::string_view path) {
  for (const Asset& asset : asset_table()) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

const WindowConfig* find_window_config(const AppContext& context, std::string_view label) {
  for (const WindowConfig& config : context.windows) {
    if (config.label == label) return &config;
  }
  return nullptr;
}

std::string resolve_window_url(std::string_view url) {
  if (url.find("://") != std::string_view::npos || url.starts_with("about:")) {
    return std::string(url);
  }
  while (url.starts_with('/')) url.remove_prefix(1);
  return std::string(APP_URL_PREFIX) + std::string(url);
}

}  // namespace zelkor
