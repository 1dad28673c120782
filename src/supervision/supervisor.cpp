#include "supervision/supervisor.h"

#include <glib.h>

#include <chrono>
#include <memory>
#include <thread>

#include "core/discovery.h"
#include "page/display.h"
#include "page/texts.h"
#include "posix/child_groups.h"
#include "supervision/launch.h"
#include "supervision/restart_steps.h"

namespace zelkor {

namespace {

constexpr std::string_view ENGINE_HOST = "127.0.0.1";

}  // namespace

std::optional<std::string> return_path_from_url(std::string_view url) {
  std::string owned(url);
  // Encoded flags keep the page's own escaping; relaxed parsing accepts what browsers keep.
  auto flags = static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_PARSE_RELAXED);
  g_autoptr(GUri) uri = g_uri_parse(owned.c_str(), flags, nullptr);
  if (!uri) return std::nullopt;
  const char* host = g_uri_get_host(uri);
  if (!host || ENGINE_HOST != host) return std::nullopt;
  std::string path = g_uri_get_path(uri);
  // A web address always has a path; "http://127.0.0.1:8792" means its root.
  if (path.empty()) path.push_back('/');
  if (const char* query = g_uri_get_query(uri)) path += std::string("?") + query;
  if (const char* fragment = g_uri_get_fragment(uri)) path += std::string("#") + fragment;
  return path;
}

std::optional<std::string> watch_engine(Window& window, App& app, uint64_t generation,
                                        const OutputLines& lines) {
  Engine& engine = app.engine;
  const std::string marker = engine_marker();
  for (;;) {
    // Wakes when the engine ends; the interval stays the upper bound of a look.
    const auto look_began = std::chrono::steady_clock::now();
    engine.wait_for_exit(app.durations.watch_interval);
    collect_strays(marker);
    if (engine.generation() != generation) return std::nullopt;
    EngineStatus status = engine.status();
    if (status.state == EngineStatus::State::running) {
      // A wake that the status cannot confirm must not turn the watch into a spin.
      std::this_thread::sleep_until(look_began + app.durations.watch_interval);
      continue;
    }
    if (status.state == EngineStatus::State::not_started) return std::nullopt;

    if (!engine.claim_auto_restart(app.now(), app.durations.auto_restart_window)) {
      std::string tail = drained_tail(lines, app.durations.output_drain_limit);
      show_overlay(window, format_text(text::OVERLAY_GAVE_UP, {status.text, tail}), true);
      return std::nullopt;
    }
    return format_text(text::OVERLAY_AUTO_RESTART, {status.text});
  }
}

namespace supervision_steps {

std::optional<RestartPlan> stop_for_restart(Window& window, App& app, std::string_view message) {
  Engine& engine = app.engine;
  if (!engine.begin_restart()) return std::nullopt;
  show_overlay(window, message, false);
  engine.supersede();
  engine.kill_and_reap();
  // What the old engine left running outside its group goes with it.
  end_strays();
  RestartPlan plan;
  if (auto url = window.current_url()) plan.return_path = return_path_from_url(*url);
  plan.target = engine.target();
  engine.end_restart();
  return plan;
}

}  // namespace supervision_steps

void restart_engine(WindowHandle window, AppHandle app, std::string_view message) {
  auto plan = supervision_steps::stop_for_restart(*window, *app, message);
  if (!plan) return;
  if (plan->target) {
    start_engine(std::move(window), std::move(app), *plan->target, std::move(plan->return_path));
  } else if (app->provision) {
    auto provision = app->provision;
    provision(std::move(window), std::move(app));
  }
}

}  // namespace zelkor
