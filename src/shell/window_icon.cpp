/*
 * Gives a window its icon list, one pixbuf per offered size. Each pixbuf comes from one of three
 * sources: the installed icon theme by name, the raw RGBA image at ICON_SIZE, or the PNGs embedded
 * in the context, decoded by pixbuf_from_png. Each listed pixbuf holds its own reference, and
 * g_list_free_full drops these after GTK has been given the list.
 */
#include "shell/window_icon.h"

#include <span>

namespace zelkor {

namespace {

// Returns a new reference, or null when the loader cannot be made or the bytes do not decode as
// PNG.
GdkPixbuf* pixbuf_from_png(std::span<const unsigned char> png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns its pixbuf; the extra reference keeps it alive past the unref below.
    if (pixbuf) g_object_ref(pixbuf);
  } else {
    // Closed on the failure path as well, so the loader is finished before it is released.
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pixbuf;
}

// The sizes offered to the window manager: a larger image exceeds what GDK sends in one request.
constexpr int WINDOW_ICON_SIZES[] = {16, 32, 48, 64, 128};

}  // namespace

// From the build tree the 32 px image is the opaque raw one.
void set_window_icon(GtkWindow* window, const AppContext& context) {
  const std::string& name = context.identity.identifier;
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  const bool installed = gtk_icon_theme_has_icon(theme, name.c_str());
  // The raw image is used only when it holds exactly ICON_SIZE × ICON_SIZE pixels of four bytes
  // each.
  const bool raw_ok = context.icon_rgba.size() == size_t{ICON_SIZE} * ICON_SIZE * 4;
  GList* icons = nullptr;
  for (int size : WINDOW_ICON_SIZES) {
    GdkPixbuf* pixbuf = nullptr;
    if (installed) {
      pixbuf = gtk_icon_theme_load_icon(theme, name.c_str(), size, GTK_ICON_LOOKUP_FORCE_SIZE,
                                        nullptr);
    } else if (size == ICON_SIZE && raw_ok) {
      // Passing no destroy function means the pixbuf borrows the context's bytes rather than
      // owning them.
      pixbuf = gdk_pixbuf_new_from_data(context.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                        ICON_SIZE, ICON_SIZE, ICON_SIZE * 4, nullptr, nullptr);
    } else {
      for (const IconImage& image : context.icon_images) {
        // Sizes with no matching embedded image are simply left out of the list.
        if (image.size == size) pixbuf = pixbuf_from_png(image.png);
      }
    }
    if (pixbuf) icons = g_list_append(icons, pixbuf);
  }
  if (installed) gtk_window_set_icon_name(window, name.c_str());
  if (icons) gtk_window_set_icon_list(window, icons);
  g_list_free_full(icons, g_object_unref);
}

}  // namespace zelkor
