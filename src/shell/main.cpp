// Entry point: assembles the application and gives the main thread to the event loop.
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>

#include "build_settings.h"
#include "posix/child_groups.h"
#include "posix/error.h"
#include "shell/app_context.h"
#include "shell/app_shell.h"
#include "core/app.h"
#include "provisioning/flow.h"

namespace {

// A fixed 8 MiB stack: building the generated context must not depend on the main thread's limit.
constexpr size_t CONTEXT_THREAD_STACK = 8 * 1024 * 1024;

struct ContextJob {
  std::optional<zelkor::AppContext> context;
};

void* build_context(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->context = zelkor::build_app_context();
  } catch (...) {
    // Reported by the main thread, which finds no context.
  }
  return nullptr;
}

zelkor::AppContext build_context_on_large_stack() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, CONTEXT_THREAD_STACK);
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, build_context, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    zelkor::fatal_error("unable to create thread with 8MiB stack: " + zelkor::os_error_text(rc));
  }
  pthread_join(thread, nullptr);
  // 101, not 1: the launcher broke inside, as opposed to a start-up failure it could explain.
  if (!job.context) zelkor::fatal_error("failed to create the generated application context", 101);
  return std::move(*job.context);
}

}  // namespace

int main() {
  // First, while this is the only thread: the guardian is a fork of this process, and the
  // launcher adopts its children's orphans so that stopping a child collects its whole group.
  zelkor::start_child_guardian();
  zelkor::adopt_orphans();
  // The engine record lives in the application's shared state from the first moment.
  auto app = std::make_shared<zelkor::App>();
  app->settings = {ZELKOR_UV_INSTALLER_URL, ZELKOR_UV_INSTALLER_SHA256,
                   ZELKOR_MANUAL_INSTALL_COMMAND};
  // The engine's own path is the longest of a start: its first check begins now, beside the
  // toolkit's and the web process's start.
  zelkor::start_early_engine_check(app);
  zelkor::Shell shell{app, zelkor::setup_shell, zelkor::handle_run_event};
  zelkor::AppContext context = build_context_on_large_stack();
  if (auto built = zelkor::build_application(context); !built) {
    zelkor::fatal_error("failed to build the application: " + built.error().text());
  }
  zelkor::run_event_loop(shell, context);
  // The engine is stopped by now. Detached workers (installers, watchers, commands) may still
  // be inside the App, GLib or WebKit: running static destructors and library exit handlers
  // under them can crash or hang, and nothing is left to flush, so end here.
  std::fflush(nullptr);
  _exit(0);
}
