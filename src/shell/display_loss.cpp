#include "shell/display_loss.h"

#include <glib-unix.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#include <wayland-client.h>
#endif

namespace zelkor {

namespace {

// Xlib's handler takes no user data, so the exit lives here while a guard is installed.
std::function<void()> leave_now;
const char* display_kind = "display";

[[noreturn]] void end_for_lost_display() {
  if (leave_now) leave_now();
  std::fprintf(stderr, "zelkor: lost the connection to the %s; exiting\n", display_kind);
  std::fflush(nullptr);
  // As after Quit: workers may still be inside GLib or WebKit, so no exit handlers run.
  _exit(1);
}

// Xlib ends the process itself if this returns.
int on_x_io_error(Display*) { end_for_lost_display(); }

// Polled ahead of GDK's own event source, whose check and dispatch end the process at a hang-up
// before anything else could run.
gboolean on_hang_up(gint, GIOCondition, gpointer) { end_for_lost_display(); }

int connection_fd(GdkDisplay* display) {
  if (GDK_IS_X11_DISPLAY(display)) return ConnectionNumber(GDK_DISPLAY_XDISPLAY(display));
#ifdef GDK_WINDOWING_WAYLAND
  if (GDK_IS_WAYLAND_DISPLAY(display)) {
    return wl_display_get_fd(gdk_wayland_display_get_wl_display(display));
  }
#endif
  return -1;
}

}  // namespace

DisplayLossExit::DisplayLossExit(GdkDisplay* display, std::function<void()> leave) {
  leave_now = std::move(leave);
  if (!display) return;
  display_kind = GDK_IS_X11_DISPLAY(display) ? "X server" : "Wayland compositor";
  if (GDK_IS_X11_DISPLAY(display)) {
    previous_x_handler_ = reinterpret_cast<void*>(XSetIOErrorHandler(on_x_io_error));
  }
  int fd = connection_fd(display);
  if (fd < 0) return;
  watch_ = g_unix_fd_source_new(fd, static_cast<GIOCondition>(G_IO_HUP | G_IO_ERR));
  g_source_set_priority(watch_, G_PRIORITY_HIGH);
  g_source_set_callback(watch_, G_SOURCE_FUNC(on_hang_up), nullptr, nullptr);
  g_source_attach(watch_, nullptr);
}

DisplayLossExit::~DisplayLossExit() {
  if (watch_) {
    g_source_destroy(watch_);
    g_source_unref(watch_);
  }
  if (previous_x_handler_) {
    XSetIOErrorHandler(reinterpret_cast<XIOErrorHandler>(previous_x_handler_));
  }
  leave_now = nullptr;
}

}  // namespace zelkor
