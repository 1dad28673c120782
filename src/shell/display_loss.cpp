#include "shell/display_loss.h"

#include <glib-unix.h>
#include <poll.h>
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

// Runs ahead of GDK's own event source, whose prepare, check and dispatch end the process at a
// hang-up before anything else could run.
gboolean on_hang_up(gpointer) { end_for_lost_display(); }

int connection_fd(GdkDisplay* display) {
  if (GDK_IS_X11_DISPLAY(display)) return ConnectionNumber(GDK_DISPLAY_XDISPLAY(display));
#ifdef GDK_WINDOWING_WAYLAND
  if (GDK_IS_WAYLAND_DISPLAY(display)) {
    return wl_display_get_fd(gdk_wayland_display_get_wl_display(display));
  }
#endif
  return -1;
}

bool fd_hung_up(int fd) {
  pollfd p{fd, 0, 0};  // hang-ups and errors are reported whatever is asked for
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

// Ready in the prepare phase already: a ready source of high priority keeps the sources below
// it from being prepared, and GDK's Wayland source ends the process in its prepare when its
// flush meets a closed connection.
struct HangUpSource {
  GSource source;
  int fd;
};

GSourceFuncs hang_up_funcs = {
    [](GSource* source, gint* timeout) -> gboolean {
      *timeout = -1;
      return fd_hung_up(reinterpret_cast<HangUpSource*>(source)->fd);
    },
    [](GSource* source) -> gboolean {
      return fd_hung_up(reinterpret_cast<HangUpSource*>(source)->fd);
    },
    [](GSource*, GSourceFunc callback, gpointer data) -> gboolean {
      return callback ? callback(data) : G_SOURCE_REMOVE;
    },
    nullptr, nullptr, nullptr};

}  // namespace

bool display_hung_up(GdkDisplay* display) {
  int fd = display ? connection_fd(display) : -1;
  return fd >= 0 && fd_hung_up(fd);
}

DisplayLossExit::DisplayLossExit(GdkDisplay* display, std::function<void()> leave) {
  leave_now = std::move(leave);
  if (!display) return;
  display_kind = GDK_IS_X11_DISPLAY(display) ? "X server" : "Wayland compositor";
  if (GDK_IS_X11_DISPLAY(display)) {
    previous_x_handler_ = reinterpret_cast<void*>(XSetIOErrorHandler(on_x_io_error));
  }
  int fd = connection_fd(display);
  if (fd < 0) return;
  watch_ = g_source_new(&hang_up_funcs, sizeof(HangUpSource));
  reinterpret_cast<HangUpSource*>(watch_)->fd = fd;
  // Polled with the rest, so a hang-up that comes while the loop waits wakes it.
  g_source_add_unix_fd(watch_, fd, static_cast<GIOCondition>(G_IO_HUP | G_IO_ERR));
  g_source_set_priority(watch_, G_PRIORITY_HIGH);
  g_source_set_callback(watch_, on_hang_up, nullptr, nullptr);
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
