#pragma once

#include <chrono>

namespace zelkor {

using std::chrono::milliseconds;

// Every waiting time of the launcher, in one place; tests shorten them.
struct Durations {
  milliseconds ready_poll{250};             // between readiness probes
  milliseconds ready_limit{30'000};         // an engine not ready by then has failed
  milliseconds probe_connect_limit{1'000};  // one probe's connect
  milliseconds probe_receive_limit{2'000};  // one probe's wait for the first answer bytes
  milliseconds output_drain_limit{1'000};  // an exit report waits this long for the pipe's end
  milliseconds watch_interval{1'000};       // longest look; the watcher wakes at an end
  milliseconds auto_restart_window{120'000};  // a second death within it is not restarted
  milliseconds installer_refresh{300};      // progress refresh while an installer runs
  milliseconds installer_limit{600'000};    // an installer running longer is killed
  milliseconds desktop_mode_check_limit{30'000};  // "web --help" taking longer counts as no
  milliseconds page_answer_limit{2'000};  // a reload or close the page has not acted on: stuck
  milliseconds unload_limit{1'000};  // closing waits at most this long for the page's last words
  milliseconds unload_grace{500};    // after the page unloaded, for its last requests to leave
  milliseconds sandbox_probe_limit{3'000};  // bubblewrap not done by then: no sandbox
};

}  // namespace zelkor
