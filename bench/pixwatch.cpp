// Watches the screen's pixels and reports when a colour appears or disappears, so "painted" is
// read from what a person would see instead of guessed with a sleep.
//
// Usage: pixwatch NAME=RRGGBB:MIN ...
// Prints "ready <ns>" once, then "<ns> NAME <count> up|down" whenever the number of screen
// pixels of exactly that colour reaches MIN or falls below it again. <ns> is CLOCK_MONOTONIC at
// the moment the server reported the damage. Ends when standard input closes.
//
// The screen is followed through the DAMAGE extension: only damaged rectangles are fetched (via
// MIT-SHM) and the per-colour counts are updated from the old and new pixels, so watching costs
// next to nothing while the screen is still.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Watch {
  std::string name;
  uint32_t rgb;
  long min;
  long count = 0;
  bool shown = false;
};

long long now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "pixwatch: %s\n", what);
  std::exit(1);
}

bool parse_watch(const char* arg, Watch* out) {
  const char* eq = std::strchr(arg, '=');
  const char* colon = eq ? std::strchr(eq, ':') : nullptr;
  if (!eq || !colon || colon - eq != 7) return false;
  out->name.assign(arg, eq);
  out->rgb = static_cast<uint32_t>(std::strtoul(std::string(eq + 1, colon).c_str(), nullptr, 16));
  out->min = std::strtol(colon + 1, nullptr, 10);
  return !out->name.empty() && out->min > 0;
}

class Frame {
 public:
  Frame(Display* dpy, std::vector<Watch>* watches) : dpy_(dpy), watches_(watches) {
    int screen = DefaultScreen(dpy);
    root_ = RootWindow(dpy, screen);
    width_ = DisplayWidth(dpy, screen);
    height_ = DisplayHeight(dpy, screen);
    visual_ = DefaultVisual(dpy, screen);
    depth_ = DefaultDepth(dpy, screen);
    if (!XShmQueryExtension(dpy)) die("the X server has no MIT-SHM");
    shm_.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(width_) * height_ * 4, IPC_CREAT | 0600);
    if (shm_.shmid < 0) die("shmget failed");
    shm_.shmaddr = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    shm_.readOnly = False;
    if (!XShmAttach(dpy, &shm_)) die("XShmAttach failed");
    XSync(dpy, False);
    // Marked for removal now: the segment goes away with the last detach, even after a kill.
    shmctl(shm_.shmid, IPC_RMID, nullptr);
    frame_.assign(static_cast<size_t>(width_) * height_, 0xFFFFFFFFu);
    for (Watch& w : *watches_) w.count = 0;
  }

  // Fetches one rectangle of the screen and brings the colour counts up to date.
  void update(int x, int y, int w, int h) {
    if (x < 0) w += x, x = 0;
    if (y < 0) h += y, y = 0;
    if (x + w > width_) w = width_ - x;
    if (y + h > height_) h = height_ - y;
    if (w <= 0 || h <= 0) return;
    XImage* image = XShmCreateImage(dpy_, visual_, depth_, ZPixmap, shm_.shmaddr, &shm_, w, h);
    if (!image) die("XShmCreateImage failed");
    if (!XShmGetImage(dpy_, root_, image, x, y, AllPlanes)) die("XShmGetImage failed");
    const bool plain = image->bits_per_pixel == 32 && image->red_mask == 0xFF0000 &&
                       image->green_mask == 0x00FF00 && image->blue_mask == 0x0000FF;
    for (int row = 0; row < h; ++row) {
      uint32_t* old_row = &frame_[static_cast<size_t>(y + row) * width_ + x];
      const auto* new_row =
          reinterpret_cast<const uint32_t*>(image->data + static_cast<size_t>(row) * image->bytes_per_line);
      for (int col = 0; col < w; ++col) {
        uint32_t pixel = plain ? (new_row[col] & 0xFFFFFF)
                               : static_cast<uint32_t>(XGetPixel(image, col, row)) & 0xFFFFFF;
        uint32_t old = old_row[col];
        if (pixel == old) continue;
        old_row[col] = pixel;
        for (Watch& watch : *watches_) {
          if (old == watch.rgb) --watch.count;
          if (pixel == watch.rgb) ++watch.count;
        }
      }
    }
    image->data = nullptr;  // the segment is ours, not the image's
    XDestroyImage(image);
  }

  void update_all() { update(0, 0, width_, height_); }

 private:
  Display* dpy_;
  std::vector<Watch>* watches_;
  Window root_;
  int width_ = 0, height_ = 0, depth_ = 0;
  Visual* visual_ = nullptr;
  XShmSegmentInfo shm_{};
  std::vector<uint32_t> frame_;
};

void report(std::vector<Watch>& watches, long long at) {
  for (Watch& w : watches) {
    bool on = w.count >= w.min;
    if (on == w.shown) continue;
    w.shown = on;
    std::printf("%lld %s %ld %s\n", at, w.name.c_str(), w.count, on ? "up" : "down");
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Watch> watches;
  for (int i = 1; i < argc; ++i) {
    Watch w;
    if (!parse_watch(argv[i], &w)) {
      std::fprintf(stderr, "usage: %s NAME=RRGGBB:MIN ...\n", argv[0]);
      return 2;
    }
    watches.push_back(w);
  }
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) die("cannot open the display");
  int damage_event = 0, damage_error = 0, fixes_event = 0, fixes_error = 0;
  if (!XDamageQueryExtension(dpy, &damage_event, &damage_error)) die("no DAMAGE extension");
  if (!XFixesQueryExtension(dpy, &fixes_event, &fixes_error)) die("no XFIXES extension");
  Frame screen(dpy, &watches);
  Window root = DefaultRootWindow(dpy);
  Damage damage = XDamageCreate(dpy, root, XDamageReportNonEmpty);
  XserverRegion parts = XFixesCreateRegion(dpy, nullptr, 0);
  screen.update_all();
  std::printf("ready %lld\n", now_ns());
  report(watches, now_ns());

  pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  for (;;) {
    if (XPending(dpy) == 0) {
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) {
        char buf[256];
        if (read(STDIN_FILENO, buf, sizeof buf) <= 0) break;
      }
    }
    bool damaged = false;
    while (XPending(dpy) > 0) {
      XEvent event;
      XNextEvent(dpy, &event);
      if (event.type == damage_event + XDamageNotify) damaged = true;
    }
    if (!damaged) continue;
    const long long at = now_ns();
    XDamageSubtract(dpy, damage, None, parts);
    int count = 0;
    XRectangle bounds{};
    XRectangle* rects = XFixesFetchRegionAndBounds(dpy, parts, &count, &bounds);
    // Many small rectangles cost a round trip each; past a few, one fetch of their bounds wins.
    if (count > 16) {
      screen.update(bounds.x, bounds.y, bounds.width, bounds.height);
    } else {
      for (int i = 0; i < count; ++i) {
        screen.update(rects[i].x, rects[i].y, rects[i].width, rects[i].height);
      }
    }
    if (rects) XFree(rects);
    report(watches, at);
  }
  XDamageDestroy(dpy, damage);
  XFixesDestroyRegion(dpy, parts);
  XCloseDisplay(dpy);
  return 0;
}
