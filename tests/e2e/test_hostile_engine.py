"""Engines that misbehave cannot exhaust the launcher, kill themselves through it, or outlive it.

Bound stated here: while an engine prints 64 MB to 256 MB on its error stream, the launcher
process's peak RSS grows by less than 64 MiB, the whole output is read within 30 s, the engine
keeps running and its page stays up.
"""
import http.client
import os
import json
import time
import unittest

from harness import (LauncherTestCase, engine_port, memory_kib, on_engine_page, port_is_free,
                     process_gone, processes_with_env, reset_peak_memory, wait_until)

MIB = 1024 * 1024
RSS_GROWTH_LIMIT_KIB = 64 * 1024
READ_ALL_WITHIN = 30
AFTERMATH = 2.0

# name: (engine knobs, what the engine writes on request: mode and size)
OUTPUT_CASES = {
    "endless_one_megabyte_lines": ({}, ("lines", 256 * MIB)),
    "one_hundred_megabyte_line": ({}, ("one-line", 100 * MIB)),
    "carriage_return_progress_stream": ({}, ("cr", 128 * MIB)),
    # Far more than a pipe buffer follows the bad line, so a reader that stopped would
    # leave the engine writing into a closed pipe.
    "invalid_utf8_with_default_sigpipe": ({"FAKE_ENGINE_SIGPIPE": "default"},
                                          ("bad-utf8", 1 * MIB)),
}


def engine_request(port, method, path, body=None):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        connection.request(method, path, body=json.dumps(body) if body is not None else None,
                           headers={"Content-Type": "application/json"})
        return json.loads(connection.getresponse().read())
    finally:
        connection.close()


def engine_stats(port):
    """The engine's counters, or None when it does not answer."""
    try:
        return engine_request(port, "GET", "/api/v1/stats")
    except (OSError, http.client.HTTPException):
        return None


class HostileEngine(LauncherTestCase):
    def engine(self):
        run = wait_until(lambda: self.sandbox.engine_runs(), 20, what="the engine to start")[0]
        return run["pid"], int(run["argv"][run["argv"].index("--port") + 1])

    def quit_and_check_nothing_left(self, launcher, port):
        launcher.key("ctrl+q")
        launcher.wait_exit(20)

        def ours():
            return [p for p in processes_with_env(self.sandbox.marker())
                    if "/webkit2gtk-" not in p[1] and p[0] != launcher.proc.pid]
        try:
            wait_until(lambda: not ours(), AFTERMATH, what="the engine's processes")
        except AssertionError:
            self.fail("%.1f s after the launcher ended these still run: %r"
                      % (AFTERMATH, ours()))
        wait_until(lambda: port_is_free(port), AFTERMATH, what="the engine's port to be free")

    def check_output(self, knobs, spew):
        self.sandbox.install_engine()
        launcher = self.launch(**knobs)
        report = self.wait_page(on_engine_page(), 30, "the engine page")
        pid, port = self.engine()
        self.assertEqual(engine_port(report["state"]), port)
        if reset_peak_memory(launcher.proc.pid):
            baseline = memory_kib(launcher.proc.pid, "VmRSS")
        else:
            baseline = memory_kib(launcher.proc.pid, "VmHWM")

        mode, size = spew
        try:
            engine_request(port, "POST", "/api/v1/spew", {"mode": mode, "bytes": size})
        except (OSError, http.client.HTTPException):
            pass  # an engine that died of its own output is reported below
        started = time.monotonic()
        stats = engine_stats(port)
        while stats and time.monotonic() - started < READ_ALL_WITHIN:
            stats = engine_stats(port)
            if not stats or stats["spew_done"]:
                break
            time.sleep(0.1)
        self.assertIsNotNone(stats, "the engine stopped answering (alive: %s)"
                             % (not process_gone(pid)))
        self.assertTrue(stats["spew_done"], "after %d s the launcher had read only %d of %d bytes"
                        % (READ_ALL_WITHIN, stats["spewed"], size))
        self.assertFalse(process_gone(pid), "the engine is alive")
        self.assertIsNone(launcher.proc.poll(), "the launcher is alive")
        growth = memory_kib(launcher.proc.pid, "VmHWM") - baseline
        # The figures docs/reliability.md quotes; ctest -V shows them.
        print("%s: launcher peak RSS growth %d KiB, %d bytes read in %.1f s"
              % (self.id().rsplit(".", 1)[1], growth, size, time.monotonic() - started),
              flush=True)
        self.assertLess(growth, RSS_GROWTH_LIMIT_KIB,
                        "peak RSS grew by %d KiB while reading %d bytes" % (growth, size))
        self.wait_page(on_engine_page(), 10, "the engine page, still without an overlay")
        self.assertEqual(len(self.sandbox.engine_runs()), 1, "the engine was not restarted")
        self.quit_and_check_nothing_left(launcher, port)

    def test_garbage_probe_answer_is_not_ready(self):
        self.sandbox.install_engine()
        launcher = self.launch(FAKE_ENGINE_META="garbage")
        pid, port = self.engine()
        def shown():
            return [s["url"] for s in self.states() if engine_port(s) is not None]
        # Two seconds of probes, each answered "xx 200 yy", unless the launcher took one.
        wait_until(lambda: shown() or (engine_stats(port) or {}).get("meta_requests", 0) >= 8,
                   20, what="eight readiness probes")
        self.assertEqual(shown(), [], "the window stays on the splash page")
        self.assertFalse(process_gone(pid), "the engine is alive")
        self.quit_and_check_nothing_left(launcher, port)

    def test_daemonising_engine_does_not_outlive_the_launcher(self):
        # Forked within the engine's group, or out of it through setsid and a second fork.
        for mode in ("1", "setsid"):
            with self.subTest(daemonize=mode):
                self.check_daemon(mode)

    def check_daemon(self, mode):
        if os.path.exists(self.sandbox.engine_record):
            os.remove(self.sandbox.engine_record)
        self.sandbox.install_engine()
        launcher = self.launch(FAKE_ENGINE_DAEMONIZE=mode)
        _, port = self.engine()
        daemon = wait_until(lambda: self.sandbox.engine_helpers("daemon"), 20,
                            what="the daemon")[0]
        wait_until(lambda: engine_stats(port), 20, what="the daemon to serve")
        # Whatever the page shows about the exited parent, the launcher stays responsive.
        self.wait_page(lambda s: s["overlay"] is not None or engine_port(s) is not None, 30,
                       "the launcher's verdict on the engine")
        self.assertFalse(process_gone(daemon), "the daemon runs while the launcher does")
        self.quit_and_check_nothing_left(launcher, port)


def add_output_cases():
    for name, (knobs, spew) in OUTPUT_CASES.items():
        def case(self, knobs=knobs, spew=spew):
            self.check_output(knobs, spew)
        case.__name__ = "test_%s" % name
        setattr(HostileEngine, case.__name__, case)


add_output_cases()

if __name__ == "__main__":
    unittest.main(verbosity=2)
