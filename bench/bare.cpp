// The floor the launcher is measured against: the smallest GTK 3 + WebKitGTK program that shows
// one page in a window of the launcher's size. Usage: bare [--like-launcher] [--policy P] URL
// --like-launcher gives WebKit the launcher's settings: compositing off without a GPU render
// node, and the page process in WebKit's sandbox; without it, WebKit's defaults. --policy sets
// the hardware-acceleration policy (never, always), after --like-launcher.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

static bool gpu_render_node_present() {
  GDir* dir = g_dir_open("/dev/dri", 0, nullptr);
  if (!dir) return false;
  bool found = false;
  while (const gchar* name = g_dir_read_name(dir)) {
    if (g_str_has_prefix(name, "renderD")) found = true;
  }
  g_dir_close(dir);
  return found;
}

int main(int argc, char** argv) {
  bool like_launcher = false;
  const char* policy = nullptr;
  int i = 1;
  for (; i < argc - 1; ++i) {
    if (std::strcmp(argv[i], "--like-launcher") == 0) {
      like_launcher = true;
    } else if (std::strcmp(argv[i], "--policy") == 0 && i + 1 < argc - 1) {
      policy = argv[++i];
    } else {
      break;
    }
  }
  if (i != argc - 1) {
    std::fprintf(stderr, "usage: %s [--like-launcher] [--policy never|always] URL\n", argv[0]);
    return 2;
  }
  const char* url = argv[argc - 1];
  gtk_init(nullptr, nullptr);
  if (like_launcher) webkit_web_context_set_sandbox_enabled(webkit_web_context_get_default(), TRUE);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GtkWidget* view = webkit_web_view_new();
  if (like_launcher && !gpu_render_node_present()) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  if (policy) {
    webkit_settings_set_hardware_acceleration_policy(
        webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
        std::strcmp(policy, "never") == 0 ? WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER
                                          : WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
  gtk_main();
  return 0;
}
