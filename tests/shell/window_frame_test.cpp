// The main window as the window manager and the screen see it.
#include <gtest/gtest.h>

#include "posix/net.h"
#include "shell/app_shell.h"
#include "shell/embedded_assets.h"
#include "shell/shell_support.h"

namespace zelkor {
namespace {

using namespace shelltest;

std::pair<int, int> size_of(GtkWindow* window) {
  int width = 0, height = 0;
  gtk_window_get_size(window, &width, &height);
  return {width, height};
}

TEST(WindowFrame, OpensAt1200x800WithTitleIconAndAMinimumOf800x600) {
  DisplayLock lock;
  auto app = std::make_shared<App>();
  AppMenu menu = build_app_menu(test_context());
  auto window = MainWindow::create(test_context(), main_config(), app, {{}, &menu, {}});
  GtkWindow* gw = window->gtk_window();
  ASSERT_TRUE(wait_mapped(gw));
  const std::string xid = std::to_string(xid_of(gw));

  EXPECT_STREQ(gtk_window_get_title(gw), "Zelkor");
  EXPECT_NE(run_command("xprop -id " + xid + " _NET_WM_NAME").find("\"Zelkor\""),
            std::string::npos);

  // The inner size holds the menu bar and the web view.
  EXPECT_EQ(size_of(gw), std::make_pair(1200, 800));
  std::string info = run_command("xwininfo -id " + xid);
  EXPECT_NE(info.find("Width: 1200\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 800\n"), std::string::npos) << info;
  GtkAllocation bar{}, view{};
  gtk_widget_get_allocation(GTK_WIDGET(window->menu_bar()), &bar);
  gtk_widget_get_allocation(GTK_WIDGET(window->web_view()), &view);
  EXPECT_GT(bar.height, 0);
  EXPECT_EQ(bar.y, 0);
  EXPECT_EQ(view.y, bar.height);
  EXPECT_EQ(view.height + bar.height, 800);

  GdkPixbuf* icon = gtk_window_get_icon(gw);
  ASSERT_NE(icon, nullptr);
  ASSERT_EQ(gdk_pixbuf_get_width(icon), 32);
  ASSERT_EQ(gdk_pixbuf_get_height(icon), 32);
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(icon));
  ASSERT_EQ(gdk_pixbuf_get_rowstride(icon), 128);
  const guchar* pixels = gdk_pixbuf_read_pixels(icon);
  EXPECT_TRUE(std::equal(pixels, pixels + 4096, ZELKOR_ICON_RGBA));
  EXPECT_NE(run_command("xprop -id " + xid + " _NET_WM_ICON").find("Icon (32 x 32)"),
            std::string::npos);

  // The window manager keeps the minimum and sets no upper limit.
  run_command("xdotool windowsize " + xid + " 300 200");
  EXPECT_TRUE(pump_until([&] { return size_of(gw) == std::make_pair(800, 600); }, 5s))
      << size_of(gw).first << "x" << size_of(gw).second;
  run_command("xdotool windowsize " + xid + " 1500 950");
  EXPECT_TRUE(pump_until([&] { return size_of(gw) == std::make_pair(1500, 950); }, 5s))
      << size_of(gw).first << "x" << size_of(gw).second;
  gtk_widget_destroy(GTK_WIDGET(gw));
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
      {{}, &menu, {}});
  GtkWindow* gw = window->gtk_window();
  bool drawn = false;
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
    for (auto [fx, fy] : {std::pair{0.02, 0.02}, {0.5, 0.5}, {0.98, 0.98}, {0.1, 0.9}, {0.9, 0.1}}) {
      int x = 0, y = 0;
      ASSERT_TRUE(gtk_widget_translate_coordinates(view, GTK_WIDGET(gw),
                                                   static_cast<int>(area.width * fx),
                                                   static_cast<int>(area.height * fy), &x, &y));
      std::vector<unsigned char> rgb = screen_pixel(gw, x, y);
      ASSERT_EQ(rgb.size(), 3u);
      for (unsigned char channel : rgb) {
        EXPECT_NEAR(channel, 10, 3) << when << ": pixel at " << x << "," << y;
      }
    }
  };
  // The first frame on screen, before the web view has drawn anything of its own.
  ASSERT_TRUE(pump_until([&] { return drawn; }, 10s));
  expect_dark("first frame");
  pump_for(800ms);
  ASSERT_TRUE(webkit_web_view_is_loading(window->web_view()));
  expect_dark("while the page loads");
  gtk_widget_destroy(GTK_WIDGET(gw));
}

}  // namespace
}  // namespace zelkor
