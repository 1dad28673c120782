"""Leaving the application: the engine goes with it and its port is free again."""
import signal
import time
import unittest

from harness import LauncherTestCase, engine_port, on_engine_page, port_is_free, wait_until


class Exit(LauncherTestCase):
    def run_and_leave(self, leave):
        self.sandbox.install_engine()
        launcher = self.launch()
        report = self.wait_page(on_engine_page(), 30, "the engine page")
        port = engine_port(report["state"])
        leave(launcher)
        started = time.monotonic()
        self.assertEqual(launcher.wait_exit(10), 0)
        self.assertLess(time.monotonic() - started, 5)
        self.assertEqual(launcher.stderr().count("zelkor: exit event: engine stopped"), 1,
                         launcher.stderr())
        self.assert_engines_gone()
        wait_until(lambda: port_is_free(port), 5, what="the engine's port to be free")

    def test_window_closed_through_the_window_manager(self):
        self.run_and_leave(lambda launcher: launcher.close_via_window_manager())

    def test_quit_shortcut(self):
        self.run_and_leave(lambda launcher: launcher.key("ctrl+q"))

    def test_termination_signal(self):
        for sig in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                self.run_and_leave(lambda launcher: launcher.proc.send_signal(sig))


if __name__ == "__main__":
    unittest.main(verbosity=2)
