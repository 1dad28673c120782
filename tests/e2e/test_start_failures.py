"""Engines that fail to start: the user is told why, with the way out."""
import time
import unittest

from harness import LauncherTestCase, engine_port, process_gone, wait_until


class StartFailures(LauncherTestCase):
    def test_early_exit_is_reported_at_once_with_the_engine_output(self):
        self.sandbox.install_engine()
        self.launch(FAKE_ENGINE_LISTEN_DELAY=3600, FAKE_ENGINE_EXIT_AFTER=0.2,
                    FAKE_ENGINE_EXIT_CODE=3,
                    FAKE_ENGINE_STDERR="Traceback (most recent call last):\\r\\n"
                                       "OSError: <config> unreadable\\n\\n")
        run = wait_until(lambda: self.sandbox.engine_runs(), 20, what="the engine to start")[0]
        started = time.monotonic()
        state = self.wait_page(lambda s: s["overlay"] is not None, 10, "the failure overlay")
        self.assertLess(time.monotonic() - started, 2, "reported at the next status check")
        state = state["state"]
        self.assertEqual(state["overlay"], "引擎启动失败:进程已退出(exit status: 3)\n"
                                           "Traceback (most recent call last):\n"
                                           "OSError: <config> unreadable")
        self.assertEqual([c["text"] for c in state["overlayLinks"]], ["重启引擎", "重新加载"])
        self.assertTrue(process_gone(run["pid"]))

    def test_thirty_second_overlay_names_the_port(self):
        self.sandbox.install_engine()
        started = time.monotonic()
        launcher = self.launch(FAKE_ENGINE_LISTEN_DELAY=3600, FAKE_ENGINE_STDERR="starting up\n")
        report = self.wait_page(lambda s: s["overlay"] is not None, 45, "the failure overlay")
        waited = time.monotonic() - started
        state = report["state"]
        run = self.sandbox.engine_runs()[0]
        port = int(run["argv"][run["argv"].index("--port") + 1])
        self.assertEqual(state["overlay"], "引擎启动失败:30 秒没有就绪(端口 %d)\nstarting up" % port)
        self.assertEqual([c["text"] for c in state["overlayLinks"]], ["重启引擎", "重新加载"])
        self.assertGreaterEqual(waited, 30)
        self.assertLess(waited, 40)
        self.assertIsNone(engine_port(state), "the window stays on the splash page")
        self.assertFalse(process_gone(run["pid"]), "the engine is left running")
        launcher.screenshot("not-ready-overlay")


if __name__ == "__main__":
    unittest.main(verbosity=2)
