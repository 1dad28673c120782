"""A dying engine: automatic restart to the same route, giving up, and the user's commands."""
import os
import signal
import unittest

from harness import LauncherTestCase, engine_port, find_control, on_engine_page, wait_until

ROUTE = "/local/projects?tab=recent#top"


def shows_overlay(prefix):
    return lambda s: s["overlay"] is not None and s["overlay"].startswith(prefix)


class Supervision(LauncherTestCase):
    def engine_page(self, path, what):
        return self.wait_page(on_engine_page(path), 30, what)["state"]

    def crash(self, launcher, state):
        launcher.click(state, find_control(state, element_id="crash"))

    def test_crashes_restarts_give_up_and_commands(self):
        self.sandbox.install_engine()
        launcher = self.launch()
        state = self.engine_page("/local", "the engine page")

        # The user moves to another route inside the page (history.pushState, no load).
        launcher.click(state, find_control(state, text="项目"))
        state = self.engine_page(ROUTE, "the pushState route")
        first_port = engine_port(state)

        # First death: the automatic restart overlay, then the same route on the new engine.
        self.crash(launcher, state)
        notice = self.wait_page(shows_overlay("引擎意外退出("), 10, "the restart notice")["state"]
        self.assertEqual(notice["overlay"], "引擎意外退出(exit status: 1),正在自动重启…")
        self.assertEqual(notice["overlayLinks"], [], "the restart notice has no buttons")
        state = self.engine_page(ROUTE, "the route on the restarted engine")
        launcher.screenshot("restarted-on-same-route")
        runs = self.sandbox.engine_runs()
        self.assertEqual(len(runs), 2)
        self.assertNotEqual(runs[0]["pid"], runs[1]["pid"])
        self.assertEqual(engine_port(state), first_port, "the remembered port is reused")

        # Second death within two minutes: the engine's output and both buttons, no restart.
        self.crash(launcher, state)
        gave_up = self.wait_page(shows_overlay("引擎进程已退出("), 10, "the give-up overlay")
        gave_up = gave_up["state"]
        self.assertIn("RuntimeError: crash requested from the page", gave_up["overlay"])
        self.assertIn("点「重启引擎」再试一次", gave_up["overlay"])
        self.assertEqual([(c["text"], c["href"]) for c in gave_up["overlayLinks"]],
                         [("重启引擎", "zelkor://restart"), ("重新加载", "zelkor://reload")])
        launcher.screenshot("gave-up-overlay")
        self.assertEqual(len(self.sandbox.engine_runs()), 2, "no restart after giving up")

        # Clicking the overlay's restart button recovers, on the same route.
        launcher.click(gave_up, find_control(gave_up, text="重启引擎", where="overlayLinks"))
        state = self.engine_page(ROUTE, "the engine page after the restart button")
        self.assertEqual(len(self.sandbox.engine_runs()), 3)

        # A manual restart does not reopen the window: the next death gives up again, and the
        # overlay's reload button, finding no engine, restarts it.
        self.crash(launcher, state)
        gave_up = self.wait_page(shows_overlay("引擎进程已退出("), 10,
                                 "the second give-up overlay")["state"]
        mark = self.observer.mark()
        launcher.click(gave_up, find_control(gave_up, text="重新加载", where="overlayLinks"))
        self.observer.wait_for(shows_overlay("引擎没有在运行,正在重启…"), 10,
                               "the not-running notice after the reload button", since=mark)
        state = self.engine_page(ROUTE, "the engine page after the reload button")
        self.assertEqual(len(self.sandbox.engine_runs()), 4)

        # Killed from outside this time; Ctrl+R with the engine dead restarts it, saying so.
        os.kill(self.sandbox.engine_runs()[-1]["pid"], signal.SIGKILL)
        gave_up = self.wait_page(shows_overlay("引擎进程已退出("), 10,
                                 "the give-up overlay after a kill")["state"]
        self.assertTrue(gave_up["overlay"].startswith("引擎进程已退出(signal: 9 (SIGKILL))\n\n"),
                        gave_up["overlay"])
        mark = self.observer.mark()
        launcher.key("ctrl+r")
        self.observer.wait_for(shows_overlay("引擎没有在运行,正在重启…"), 10,
                               "the not-running notice after Ctrl+R", since=mark)
        state = self.engine_page(ROUTE, "the engine page after Ctrl+R")
        self.assertEqual(len(self.sandbox.engine_runs()), 5)

        # Ctrl+R with the engine running reloads the page: a new document, the same engine.
        loaded = self.observer.latest(self.since)["loadId"]
        launcher.key("ctrl+r")
        wait_until(lambda: self.observer.latest(self.since)["loadId"] != loaded, 10,
                   what="the page to reload")
        self.engine_page(ROUTE, "the reloaded engine page")
        self.assertEqual(len(self.sandbox.engine_runs()), 5, "a reload starts no engine")

    def test_restart_shortcut_and_page_link(self):
        self.sandbox.install_engine()
        launcher = self.launch()
        state = self.engine_page("/local", "the engine page")

        mark = self.observer.mark()
        launcher.key("ctrl+shift+r")
        self.observer.wait_for(shows_overlay("正在重启引擎…"), 10, "the restart notice",
                               since=mark)
        state = self.engine_page("/local", "the engine page after Ctrl+Shift+R")
        self.assertEqual(len(self.sandbox.engine_runs()), 2)

        # A link to zelkor://restart inside the engine's own page runs the same command.
        launcher.click(state, find_control(state, href="zelkor://restart"))
        wait_until(lambda: len(self.sandbox.engine_runs()) == 3, 15, what="a third engine")
        self.engine_page("/local", "the engine page after the page link")


if __name__ == "__main__":
    unittest.main(verbosity=2)
