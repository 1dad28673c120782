/*
 * Builds the application context from resources compiled into the binary: the splash page as the
 * single asset, the window icon at each embedded PNG size, and a 32 px opaque RGBA copy of the
 * icon blended onto a fixed ground colour. Resource bytes stay referenced for the program's life,
 * so the spans and string views handed out stay valid. The asset table and the raw icon are built
 * once on first use and reused afterwards. The URL helper maps asset paths onto the application
 * prefix.
 */
#include "shell/app_context.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <mutex>

#include "build_info.h"

// The splash page and the window icons, compiled in by glib-compile-resources.
extern "C" GResource* zelkor_assets_get_resource(void);

namespace zelkor {

namespace {

constexpr const char* RESOURCE_ROOT = "/zelkor/";
constexpr const char* ICON_FOLDER = "/zelkor/icons/";
// The drawing's ground colour at the top, under the rounded corners.
constexpr unsigned char GROUND[3] = {0x2C, 0x14, 0x52};

// The bytes of a compiled-in file; they live as long as the program.
std::span<const unsigned char> resource_bytes(const std::string& path) {
  GBytes* bytes = g_resource_lookup_data(zelkor_assets_get_resource(), path.c_str(),
                                         G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!bytes) return {};
  // Held for the program's life, as the views into them are.
  static std::vector<GBytes*>* held = new std::vector<GBytes*>;
  static std::mutex mutex;
  {
    // Each lookup adds another reference, even for a path already held, so repeated lookups keep
    // growing this list.
    std::lock_guard lock(mutex);
    held->push_back(bytes);
  }
  gsize size = 0;
  const auto* data = static_cast<const unsigned char*>(g_bytes_get_data(bytes, &size));
  return {data, size};
}

const std::array<Asset, 1>& asset_table() {
  static const std::array<Asset, 1> table = [] {
    auto html = resource_bytes(std::string(RESOURCE_ROOT) + "index.html");
    return std::array<Asset, 1>{
        {{"/index.html", "text/html",
          std::string_view(reinterpret_cast<const char*>(html.data()), html.size())}}};
  }();
  return table;
}

// The window icon at every compiled-in size, smallest first.
std::vector<IconImage> icon_images() {
  std::vector<IconImage> images;
  char** names = g_resource_enumerate_children(zelkor_assets_get_resource(), ICON_FOLDER,
                                               G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  for (char** name = names; name && *name; ++name) {
    int size = 0;
    std::string_view text(*name);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), size);
    if (ec != std::errc{} || std::string_view(end) != ".png") continue;
    images.push_back({size, resource_bytes(std::string(ICON_FOLDER) + *name)});
  }
  g_strfreev(names);
  std::sort(images.begin(), images.end(),
            [](const IconImage& a, const IconImage& b) { return a.size < b.size; });
  return images;
}

// The 32 px image as opaque RGBA rows: transparent corners take the drawing's ground colour.
const std::vector<unsigned char>& raw_icon(const std::vector<IconImage>& images) {
  // Computed from the images passed on the first call only; later calls return that same result
  // whatever they pass.
  static const std::vector<unsigned char> raw = [&images] {
    std::vector<unsigned char> out;
    for (const IconImage& image : images) {
      if (image.size != ICON_SIZE) continue;
      GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
      // Without a PNG loader, the search stops and the icon may stay empty.
      if (!loader) break;
      if (gdk_pixbuf_loader_write(loader, image.png.data(), image.png.size(), nullptr) &&
          gdk_pixbuf_loader_close(loader, nullptr)) {
        GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        const int channels = gdk_pixbuf_get_n_channels(pixbuf);
        const int stride = gdk_pixbuf_get_rowstride(pixbuf);
        const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
        // Only an exactly 32x32 decode with at least three channels is converted; any other result
        // adds nothing.
        if (gdk_pixbuf_get_width(pixbuf) == ICON_SIZE &&
            gdk_pixbuf_get_height(pixbuf) == ICON_SIZE && channels >= 3) {
          for (int y = 0; y < ICON_SIZE; ++y) {
            for (int x = 0; x < ICON_SIZE; ++x) {
              // Rows are addressed by the row stride, which may exceed width times channels.
              const guchar* p = pixels + y * stride + x * channels;
              const double alpha = channels == 4 ? p[3] / 255.0 : 1.0;
              for (int c = 0; c < 3; ++c) {
                // Alpha-blends onto the ground colour. For example, a white pixel with alpha 128
                // in the red channel gives 255*0.502 + 44*0.498 ≈ 150, and a fully transparent
                // pixel takes the ground colour exactly.
                out.push_back(static_cast<unsigned char>(
                    std::lround(p[c] * alpha + GROUND[c] * (1 - alpha))));
              }
              out.push_back(255);
            }
          }
        }
      } else {
        gdk_pixbuf_loader_close(loader, nullptr);
      }
      g_object_unref(loader);
    }
    return out;
  }();
  return raw;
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
  context.icon_images = icon_images();
  const std::vector<unsigned char>& raw = raw_icon(context.icon_images);
  // The span points into the function-static vector, so it outlives this context.
  context.icon_rgba = std::span<const unsigned char>(raw.data(), raw.size());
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
