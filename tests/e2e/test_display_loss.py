"""The display going away under a running launcher (X server or Wayland compositor killed):
the launcher leaves through its exit event, so the engine goes too, and says why."""
import re
import unittest

from harness import (Launcher, LauncherTestCase, Weston, XServer, engine_port, on_engine_page,
                     port_is_free, wait_until)

REASONS = {"x11": "zelkor: lost the connection to the X server; exiting",
           "wayland": "zelkor: lost the connection to the Wayland compositor; exiting"}

# The headless compositor offers a seat without a keyboard, which GDK complains about.
NO_KEYBOARD = re.compile(r"Gdk-CRITICAL .*gdk_seat_get_keyboard: assertion 'GDK_IS_SEAT \(seat\)'")
# The test machine has no session bus; the page process in its sandbox says so.
NO_SESSION_BUS = re.compile(r"\(WebKitWebProcess:\d+\): .*(Can't connect to a11y bus|"
                            r"Settings portal not found)")
WEB_PROCESS_GOODBYE = re.compile(r"^Gdk-Message: [0-9:.]+: Error reading events from display: ")


class DisplayLoss(LauncherTestCase):
    def test_killed_display_ends_the_launcher_and_its_engine(self):
        for kind in ("x11", "wayland"):
            with self.subTest(display=kind):
                server = XServer() if kind == "x11" else Weston(self.sandbox, "wayland-" + kind)
                self.addCleanup(server.kill)
                self.sandbox.install_engine()
                since = self.observer.mark()
                launcher = Launcher(self.sandbox, self.sandbox.env(self.observer, **server.env),
                                    name="launcher-" + kind)
                self.launchers.append(launcher)
                report = self.observer.wait_for(on_engine_page(), 60, "the engine page",
                                                since=since)
                port = engine_port(report["state"])

                server.kill()
                status = launcher.wait_exit(20)
                self.assertNotEqual(status, 0)
                lines = launcher.stderr().splitlines()
                # The exit event ran once, and one line says why.
                self.assertEqual(lines.count("zelkor: exit event: engine stopped"), 1, lines)
                self.assertEqual(lines.count(REASONS[kind]), 1, lines)
                others = [l for l in lines if l and l not in REASONS.values()
                          and l != "zelkor: exit event: engine stopped"
                          and not NO_KEYBOARD.search(l) and not NO_SESSION_BUS.search(l)]
                if kind == "wayland":
                    # WebKit's web process is a client of the compositor too, and says its own
                    # goodbye; GDK's in the launcher would have come instead of the lines above.
                    self.assertLessEqual(len(others), 1, lines)
                    others = [l for l in others if not WEB_PROCESS_GOODBYE.search(l)]
                self.assertEqual(others, [], lines)
                self.assert_engines_gone()
                wait_until(lambda: port_is_free(port), 5, what="the engine's port to be free")


if __name__ == "__main__":
    unittest.main(verbosity=2)
