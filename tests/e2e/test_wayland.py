"""The launcher on Wayland (weston's headless backend): it reaches the engine's page, names the
desktop entry as its app id, and a termination signal ends it cleanly with its engine."""
import re
import signal
import unittest

from harness import Launcher, LauncherTestCase, Weston, engine_port, on_engine_page, port_is_free, \
    wait_until, APP_ID


class Wayland(LauncherTestCase):
    def test_engine_page_app_id_and_clean_exit(self):
        weston = Weston(self.sandbox)
        self.addCleanup(weston.kill)
        self.sandbox.install_engine()
        since = self.observer.mark()
        # The client's protocol log shows what the window tells the compositor.
        env = self.sandbox.env(self.observer, WAYLAND_DEBUG=1, **weston.env)
        launcher = Launcher(self.sandbox, env, name="wayland")
        self.launchers.append(launcher)
        report = self.observer.wait_for(on_engine_page(), 60, "the engine page", since=since)
        port = engine_port(report["state"])
        log = launcher.stderr()
        app_ids = set(re.findall(r'xdg_toplevel@\d+\.set_app_id\("([^"]*)"\)', log))
        self.assertEqual(app_ids, {APP_ID})

        launcher.proc.send_signal(signal.SIGTERM)
        self.assertEqual(launcher.wait_exit(20), 0)
        self.assertEqual(launcher.stderr().count("zelkor: exit event: engine stopped"), 1)
        self.assert_engines_gone()
        wait_until(lambda: port_is_free(port), 5, what="the engine's port to be free")
        self.assertIsNone(weston.proc.poll(), "the compositor went down with the launcher")


if __name__ == "__main__":
    unittest.main(verbosity=2)
