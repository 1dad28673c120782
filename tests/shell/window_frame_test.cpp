// The main window as the window manager and the screen see it.
#include <gtest/gtest.h>

#include "posix/net.h"
#include "shell/app_shell.h"
#include "shell/shell_support.h"

namespace zelkor {
namespace {

using namespace shelltest;

// gtk_window_get_size gives the window's size as GTK knows it, without the frame the window
// manager draws.
std::pair<int, int> size_of(GtkWindow* window) {
  int width = 0, height = 0;
  gtk_window_get_size(window, &width, &height);
  return {width, height};
}

// The page's own area: the web view's allocation.
std::pair<int, int> page_size(MainWindow& window) {
  GtkAllocation view{};
  gtk_widget_get_allocation(GTK_WIDGET(window.web_view()), &view);
  return {view.width, view.height};
}

// The sizes xprop lists in the window's _NET_WM_ICON.
std::vector<std::string> icon_sizes(const std::string& xid) {
  // xprop lists each icon as "Icon (W x H)". The text between "Icon (", which is six characters
  // long, and the next ')' is kept, so "Icon (16 x 16):" gives "16 x 16".
  std::string out = run_command("xprop -id " + xid + " _NET_WM_ICON");
  std::vector<std::string> sizes;
  for (size_t at = out.find("Icon ("); at != std::string::npos; at = out.find("Icon (", at + 1)) {
    sizes.push_back(out.substr(at + 6, out.find(')', at) - at - 6));
  }
  return sizes;
}

TEST(WindowFrame, PageGets1200x800BelowTheMenuBarAndAtLeast800x600) {
  DisplayLock lock;
  auto app = std::make_shared<App>();
  AppMenu menu = build_app_menu(test_context());
  // Passing the menu gives the window a menu bar above the page.
  auto window = MainWindow::create(test_context(), main_config(), app, {{}, {}, &menu, {}});
  GtkWindow* gw = window->gtk_window();
  ASSERT_TRUE(wait_mapped(gw));
  const std::string xid = std::to_string(xid_of(gw));

  EXPECT_STREQ(gtk_window_get_title(gw), "Zelkor");
  EXPECT_NE(run_command("xprop -id " + xid + " _NET_WM_NAME").find("\"Zelkor\""),
            std::string::npos);
  // The desktop entry's StartupWMClass names both halves.
  EXPECT_NE(run_command("xprop -id " + xid + " WM_CLASS")
                .find("= \"com.quarrowind.skyloom\", \"com.quarrowind.skyloom\""),
            std::string::npos);

  GtkAllocation bar{};
  gtk_widget_get_allocation(GTK_WIDGET(window->menu_bar()), &bar);
  ASSERT_GT(bar.height, 0);
  EXPECT_EQ(bar.y, 0);
  EXPECT_EQ(page_size(*window), std::make_pair(1200, 800));
  // The window is the page plus the bar: with a bar 30 px high, it must measure 1200x830.
  EXPECT_EQ(size_of(gw), std::make_pair(1200, 800 + bar.height));
  std::string info = run_command("xwininfo -id " + xid);
  EXPECT_NE(info.find("Height: " + std::to_string(800 + bar.height) + "\n"), std::string::npos)
      << info;

  // The window manager keeps the page's minimum and sets no upper limit.
  run_command("xdotool windowsize " + xid + " 300 200");
  // Asked for 300x200, the window manager must stop at the window's minimum, which leaves the page
  // exactly 800x600.
  EXPECT_TRUE(pump_until([&] { return page_size(*window) == std::make_pair(800, 600); }, 5s))
      << page_size(*window).first << "x" << page_size(*window).second;
  // A size larger than the default is accepted as asked, which shows that no maximum is set.
  run_command("xdotool windowsize " + xid + " 1500 950");
  EXPECT_TRUE(pump_until([&] { return size_of(gw) == std::make_pair(1500, 950); }, 5s))
      << size_of(gw).first << "x" << size_of(gw).second;
  gtk_widget_destroy(GTK_WIDGET(gw));
}

// Points the default icon theme at `dirs` for the test's duration.
class IconThemePath {
 public:
  // The current search path is saved and restored by the destructor, so later tests see the theme
  // unchanged. The pointers refer into dirs, which need to live only through this call.
  explicit IconThemePath(const std::vector<std::string>& dirs) {
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    gtk_icon_theme_get_search_path(theme, &saved_, &count_);
    std::vector<const gchar*> paths;
    for (const std::string& dir : dirs) paths.push_back(dir.c_str());
    gtk_icon_theme_set_search_path(theme, paths.data(), static_cast<gint>(paths.size()));
  }
  ~IconThemePath() {
    gtk_icon_theme_set_search_path(gtk_icon_theme_get_default(),
                                   const_cast<const gchar**>(saved_), count_);
    // The saved copy from gtk_icon_theme_get_search_path belongs to this object and is freed here.
    g_strfreev(saved_);
  }

 private:
  gchar** saved_ = nullptr;
  gint count_ = 0;
};

TEST(WindowFrame, IconFromTheEmbeddedImagesOrByNameFromTheInstalledTheme) {
  DisplayLock lock;
  auto app = std::make_shared<App>();
  testing::TempDir themes;
  {
    // From the build tree: no theme knows the icon; the embedded images, 32 px the raw one.
    IconThemePath path({themes.path()});
    auto window = MainWindow::create(test_context(), main_config(), app, {});
    GtkWindow* gw = window->gtk_window();
    ASSERT_TRUE(wait_mapped(gw));
    EXPECT_EQ(icon_sizes(std::to_string(xid_of(gw))),
              (std::vector<std::string>{"16 x 16", "32 x 32", "48 x 48", "64 x 64", "128 x 128"}));
    GList* icons = gtk_window_get_icon_list(gw);
    GdkPixbuf* icon32 = nullptr;
    for (GList* i = icons; i; i = i->next) {
      if (gdk_pixbuf_get_width(GDK_PIXBUF(i->data)) == 32) icon32 = GDK_PIXBUF(i->data);
    }
    ASSERT_NE(icon32, nullptr);
    // A 32-pixel row at four bytes per pixel is 128 bytes. Checking this rules out row padding
    // before the whole buffer is compared.
    ASSERT_EQ(gdk_pixbuf_get_rowstride(icon32), 128);
    const guchar* pixels = gdk_pixbuf_read_pixels(icon32);
    const AppContext context = test_context();
    // 32 x 32 pixels x 4 bytes gives 4096, so the raw image is compared byte for byte.
    ASSERT_EQ(context.icon_rgba.size(), 4096u);
    EXPECT_TRUE(std::equal(pixels, pixels + 4096, context.icon_rgba.data()));
    g_list_free(icons);
    gtk_widget_destroy(GTK_WIDGET(gw));
  }
  {
    // Installed: the theme's icon by name, at every size (scaled from what the theme has).
    std::string apps = themes / "hicolor/48x48/apps";
    // Builds a minimal hicolor theme with the standard index and only the 48 px image. The
    // trailing echo prints ok only if every step succeeded.
    ASSERT_EQ(run_command("mkdir -p " + apps + " && cp /usr/share/icons/hicolor/index.theme " +
                          (themes / "hicolor") + " && cp " + testing::binary_dir() +
                          "/icons/hicolor/48x48/apps/com.quarrowind.skyloom.png " + apps +
                          " && echo ok"),
              "ok\n");
    IconThemePath path({themes.path()});
    auto window = MainWindow::create(test_context(), main_config(), app, {});
    GtkWindow* gw = window->gtk_window();
    ASSERT_TRUE(wait_mapped(gw));
    EXPECT_STREQ(gtk_window_get_icon_name(gw), "com.quarrowind.skyloom");
    EXPECT_EQ(icon_sizes(std::to_string(xid_of(gw))),
              (std::vector<std::string>{"16 x 16", "32 x 32", "48 x 48", "64 x 64", "128 x 128"}));
    // Not the embedded image: the theme's 48 px file, scaled, has no opaque corners.
    GList* icons = gtk_window_get_icon_list(gw);
    ASSERT_NE(icons, nullptr);
    // The first list entry is taken, and its width must be 16.
    GdkPixbuf* icon16 = GDK_PIXBUF(icons->data);
    EXPECT_EQ(gdk_pixbuf_get_width(icon16), 16);
    // Byte 3 is the alpha of the top-left pixel.
    EXPECT_LT(gdk_pixbuf_get_pixels(icon16)[3], 255);
    g_list_free(icons);
    gtk_widget_destroy(GTK_WIDGET(gw));
  }
}

TEST(WindowFrame, ContentIsDarkFromTheFirstFrameUntilThePagePaints) {
  DisplayLock lock;
  // A server that accepts and never answers: the first page never arrives.
  auto listener = listen_loopback(0);
  ASSERT_TRUE(listener);
  uint16_t port = local_port(listener.value().get()).value();
  auto app = std::make_shared<App>();
  AppMenu menu = build_app_menu(test_context());
  auto window = MainWindow::create(
      test_context(), main_config("http://127.0.0.1:" + std::to_string(port) + "/"), app,
      {{}, {}, &menu, {}});
  GtkWindow* gw = window->gtk_window();
  bool drawn = false;
  // Connected after the default handler, so the flag is set only once the window has drawn a
  // frame. Returning FALSE lets other handlers run.
  g_signal_connect_after(gw, "draw",
                         G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer flag) -> gboolean {
                           *static_cast<bool*>(flag) = true;
                           return FALSE;
                         }),
                         &drawn);

  GtkWidget* view = GTK_WIDGET(window->web_view());
  auto expect_dark = [&](const char* when) {
    GtkAllocation area{};
    gtk_widget_get_allocation(view, &area);
    // Samples five points, given as fractions of the view's area: near two corners, the centre,
    // and two other spots. In a 1200x800 view, 0.5 gives (600, 400).
    for (auto [fx, fy] : {std::pair{0.02, 0.02}, {0.5, 0.5}, {0.98, 0.98}, {0.1, 0.9}, {0.9, 0.1}}) {
      int x = 0, y = 0;
      // View coordinates are moved into the window's coordinates, so the menu bar above the view
      // is accounted for before the screen is read.
      ASSERT_TRUE(gtk_widget_translate_coordinates(view, GTK_WIDGET(gw),
                                                   static_cast<int>(area.width * fx),
                                                   static_cast<int>(area.height * fy), &x, &y));
      std::vector<unsigned char> rgb = screen_pixel(gw, x, y);
      ASSERT_EQ(rgb.size(), 3u);
      for (unsigned char channel : rgb) {
        // Every channel of every sampled point must lie within 3 of 10.
        EXPECT_NEAR(channel, 10, 3) << when << ": pixel at " << x << "," << y;
      }
    }
  };
  // The first frame on screen, before the web view has drawn anything of its own.
  ASSERT_TRUE(pump_until([&] { return drawn; }, 10s));
  expect_dark("first frame");
  pump_for(800ms);
  // The load must still be in progress, so the second check sees the view before the page has
  // painted anything.
  ASSERT_TRUE(webkit_web_view_is_loading(window->web_view()));
  expect_dark("while the page loads");
  gtk_widget_destroy(GTK_WIDGET(gw));
}

}  // namespace
}  // namespace zelkor
