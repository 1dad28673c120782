"""The engine's page as an app window: it never strands the user and loses nothing."""
import os
import signal
import subprocess
import time
import unittest

from harness import (LauncherTestCase, engine_port, find_control, on_engine_page, process_gone,
                     wait_until)

PAGE_ENGINE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "page_engine.py")
SPLASH = "app://localhost/index.html"
# The page engine's fixed layout: the middle of the link inside the shadow root.
SHADOW_LINK = {"x": 490, "y": 40}
# The middle of the button inside the page's iframe, which sends its frame to zelkor://restart.
FRAME_BUTTON = {"x": 490, "y": 240}


def launcher_page_with_links(state):
    hrefs = [c["href"] for c in state["controls"]]
    return (state["url"] == SPLASH and state["msg"] is not None and
            "页面进程已退出(崩溃)" in state["msg"] and
            "zelkor://restart" in hrefs and "zelkor://reload" in hrefs)


class PageTestCase(LauncherTestCase):
    def setUp(self):
        super().setUp()
        self.record = self.sandbox.path("page-engine.txt")
        self.sandbox.install_engine(engine=PAGE_ENGINE)

    def start(self, **env):
        launcher = self.launch(PAGE_ENGINE_RECORD=self.record, **env)
        state = self.wait_page(on_engine_page(), 30, "the engine page")["state"]
        return launcher, state

    def lines(self, prefix):
        if not os.path.exists(self.record):
            return []
        with open(self.record) as f:
            return [l[len(prefix):].strip() for l in f.read().splitlines() if l.startswith(prefix)]

    def engine_starts(self):
        return self.lines("started ")

    def load_id(self):
        return self.observer.latest(self.since)["loadId"]

    def wait_new_page(self, before, predicate, timeout, what):
        def check():
            report = self.observer.latest(self.since)
            if report and report["loadId"] != before and predicate(report["state"]):
                return report["state"]
            return None
        return wait_until(check, timeout, what=what)


class PageProcess(PageTestCase):
    def kill_page_process(self, launcher):
        pids = wait_until(launcher.page_processes, 10, what="the page process")
        for pid in pids:
            os.kill(pid, signal.SIGKILL)
        wait_until(lambda: all(process_gone(p) for p in pids), 5, what="the page process to end")

    def test_killed_page_process_comes_back_then_the_launcher_page_offers_a_way_out(self):
        launcher, state = self.start(PAGE_ENGINE_LISTEN_DELAY=3)
        launcher.click(state, find_control(state, element_id="second"))
        self.wait_page(on_engine_page("/local/second"), 10, "the second page")

        # Once: the same page is back on its own, and the engine was left alone.
        before = self.load_id()
        self.kill_page_process(launcher)
        started = time.monotonic()
        self.wait_new_page(before, on_engine_page("/local/second"), 3, "the page back")
        self.assertLess(time.monotonic() - started, 3)
        self.assertEqual(len(self.engine_starts()), 1, "the engine was restarted")

        # Twice within two minutes: the launcher's page with the failure and both commands.
        before = self.load_id()
        self.kill_page_process(launcher)
        state = self.wait_new_page(before, launcher_page_with_links, 10,
                                   "the launcher's page with the failure")
        launcher.screenshot("page-process-gave-up")
        self.assertEqual(len(self.engine_starts()), 1)

        # Its reload brings back the page the user was on, on the running engine.
        before = self.load_id()
        launcher.click(state, find_control(state, href="zelkor://reload"))
        self.wait_new_page(before, on_engine_page("/local/second"), 10, "the page after reload")
        self.assertEqual(len(self.engine_starts()), 1)

        # A restart whose way back to the engine page comes while there is no page process, or
        # while the launcher's page stands in for it: the page still comes back. The page is
        # stopped first so that it can run nothing of the restart's.
        pids = launcher.page_processes()
        for pid in pids:
            os.kill(pid, signal.SIGSTOP)
        launcher.key("ctrl+shift+r")
        wait_until(lambda: len(self.engine_starts()) == 2, 15, what="the engine's restart")
        for pid in pids:
            os.kill(pid, signal.SIGKILL)  # the engine is still starting (PAGE_ENGINE_LISTEN_DELAY)
        self.wait_page(on_engine_page("/local/second"), 30, "the engine page after the restart")

    def test_stuck_page_answers_again_after_reload(self):
        launcher, state = self.start()
        launcher.click(state, find_control(state, element_id="hang"))
        # The page reports four times a second while it runs; a stuck one goes quiet.
        def quiet():
            mark = self.observer.mark()
            time.sleep(1.0)
            return self.observer.mark() == mark
        wait_until(quiet, 10, what="the page to stop answering")
        before = self.load_id()
        launcher.key("ctrl+r")
        started = time.monotonic()
        self.wait_new_page(before, on_engine_page(), 5, "the page answering again")
        self.assertLess(time.monotonic() - started, 5)
        self.assertEqual(len(self.engine_starts()), 1, "a reload starts no engine")


class KeptBetweenLaunches(PageTestCase):
    def test_cookies_with_an_expiry_survive_and_session_cookies_do_not(self):
        launcher, state = self.start()
        launcher.click(state, find_control(state, element_id="cookie"))
        wait_until(lambda: self.lines("log cookies-set"), 10, what="the cookies to be set")
        launcher.key("ctrl+q")
        self.assertEqual(launcher.wait_exit(10), 0)

        self.start()
        cookie = wait_until(lambda: self.lines("cookie ")[-1:] if len(self.lines("cookie ")) > 1
                            else None, 10, what="the second launch's cookies")[0]
        names = sorted(c.split("=")[0].strip() for c in cookie.split(";") if c.strip())
        self.assertEqual(names, ["script", "server"], cookie)

    def test_a_second_launch_beside_the_first_keeps_the_remembered_port(self):
        first, state = self.start()
        remembered = engine_port(state)
        second = self.launch(PAGE_ENGINE_RECORD=self.record)
        other = self.wait_page(on_engine_page(), 30, "the second launch's engine page")["state"]
        self.assertNotEqual(engine_port(other), remembered)
        with open(self.sandbox.port_file()) as f:
            self.assertEqual(f.read().strip(), str(remembered))
        for launcher in (second, first):
            launcher.key("ctrl+q")
            self.assertEqual(launcher.wait_exit(10), 0)
        _, state = self.start()
        self.assertEqual(engine_port(state), remembered)


class Closing(PageTestCase):
    def test_a_page_that_asks_keeps_the_window_until_the_user_leaves(self):
        launcher, state = self.start()
        launcher.click(state, find_control(state, element_id="arm"))
        wait_until(lambda: self.lines("log armed"), 10, what="the page to arm its question")

        launcher.close_via_window_manager()
        wait_until(launcher.other_windows, 10, what="the leave-this-page question")
        launcher.screenshot("leave-question", window="root")
        launcher.dialog_key("Escape")
        wait_until(lambda: not launcher.other_windows(), 10, what="the question to go")
        # Staying keeps everything: the window, its working page and the engine.
        launcher.click(state, find_control(state, element_id="cookie"))
        wait_until(lambda: self.lines("log cookies-set"), 10, what="the page to still work")
        self.assertIsNone(launcher.proc.poll())
        self.assertFalse(process_gone(int(self.engine_starts()[0])))

        launcher.key("ctrl+q")
        launcher.dialog_key("Return")
        self.assertEqual(launcher.wait_exit(10), 0, launcher.stderr())
        self.assertIn("pagehide", self.lines("log "), "the page's last beacon was lost")
        self.assert_engines_gone()

    def test_a_stuck_page_does_not_keep_the_window(self):
        launcher, state = self.start()
        launcher.click(state, find_control(state, element_id="hang"))
        launcher.close_via_window_manager()
        started = time.monotonic()
        self.assertEqual(launcher.wait_exit(20), 0, launcher.stderr())
        # 2 s for the page's answer, 1 s to unload, and slack for a busy machine.
        self.assertLess(time.monotonic() - started, 10)
        self.assert_engines_gone()

    def test_the_last_beacon_reaches_the_engine_on_every_way_out(self):
        ways = [("close", lambda l: l.close_via_window_manager()),
                ("ctrl+w", lambda l: l.key("ctrl+w")),
                ("ctrl+q", lambda l: l.key("ctrl+q")),
                ("SIGTERM with a question armed", lambda l: l.proc.send_signal(signal.SIGTERM))]
        for name, leave in ways:
            with self.subTest(way=name):
                if os.path.exists(self.record):
                    os.remove(self.record)
                launcher, state = self.start()
                if "armed" in name:
                    launcher.click(state, find_control(state, element_id="arm"))
                    wait_until(lambda: self.lines("log armed"), 10, what="the armed question")
                leave(launcher)
                started = time.monotonic()
                self.assertEqual(launcher.wait_exit(10), 0, launcher.stderr())
                self.assertLess(time.monotonic() - started, 5)
                self.assertIn("pagehide", self.lines("log "))
                self.assertEqual(launcher.stderr().count("zelkor: exit event: engine stopped"), 1)
                wait_until(lambda: process_gone(int(self.engine_starts()[0])), 5,
                           what="the engine to end")


class AppPageStays(PageTestCase):
    def test_new_windows_go_to_the_browser_and_back_forward_work(self):
        opened = self.sandbox.register_browser()
        launcher, state = self.start()
        port = engine_port(state)
        launcher.click(state, find_control(state, element_id="blank"))
        launcher.click(state, find_control(state, element_id="open"))

        def lines():
            if not os.path.exists(opened):
                return []
            with open(opened) as f:
                return f.read().splitlines()
        wait_until(lambda: len(lines()) >= 2, 30, what="the browser to open both")
        base = "http://127.0.0.1:%d" % port
        self.assertEqual(sorted(lines()), [base + "/local/blank", base + "/local/opened"])
        self.assertTrue(on_engine_page()(self.observer.latest(self.since)["state"]),
                        "the app page was replaced")

        # Back and forward, by keys and by the mouse's side buttons.
        launcher.click(state, find_control(state, element_id="second"))
        self.wait_page(on_engine_page("/local/second"), 10, "the second page")
        launcher.key("alt+Left")
        self.wait_page(on_engine_page("/local"), 10, "back with Alt+Left")
        launcher.key("alt+Right")
        self.wait_page(on_engine_page("/local/second"), 10, "forward with Alt+Right")
        g = launcher.geometry()
        subprocess.run(["xdotool", "mousemove", str(g["X"] + 1000), str(g["Y"] + 400),
                        "click", "8"], check=True, env=launcher.x_env)
        self.wait_page(on_engine_page("/local"), 10, "back with the mouse's back button")
        subprocess.run(["xdotool", "click", "9"], check=True, env=launcher.x_env)
        self.wait_page(on_engine_page("/local/second"), 10, "forward with the forward button")


class CommandLinks(PageTestCase):
    def test_command_links_work_wherever_the_engine_draws_them(self):
        launcher, state = self.start()
        ways = [("a link inside a shadow root", lambda s: SHADOW_LINK),
                ("an SVG link", lambda s: find_control(s, element_id="svg-link")),
                ("a button that sets location", lambda s: find_control(s, element_id="scripted"))]
        for name, where in ways:
            with self.subTest(way=name):
                starts = len(self.engine_starts())
                launcher.click(state, where(state))
                wait_until(lambda: len(self.engine_starts()) == starts + 1, 15,
                           what="a restart from " + name)
                state = self.wait_page(on_engine_page(), 30, "the engine page after " + name)["state"]

        # Keyboard activation: Enter on the focused restart link.
        launcher.click(state, find_control(state, element_id="focus"))
        self.wait_page(on_engine_page("/local/focus"), 10, "the page with the focused link")
        wait_until(lambda: self.lines("log focused"), 10, what="the link to take the focus")
        starts = len(self.engine_starts())
        launcher.key("Return")
        wait_until(lambda: len(self.engine_starts()) == starts + 1, 15, what="a restart by Enter")

    def test_a_script_without_a_click_runs_nothing(self):
        launcher, state = self.start()
        # A frame's own click does not count as the main frame's.
        launcher.click(state, FRAME_BUTTON)
        launcher.click(state, find_control(state, element_id="auto"))
        wait_until(lambda: self.lines("log auto-tried"), 10, what="the page's own attempt")
        # Nothing to wait for but time: a restart would have started an engine by then.
        time.sleep(2)
        self.assertEqual(len(self.engine_starts()), 1, "a script without a click restarted")
        self.assertIsNone(launcher.proc.poll())


if __name__ == "__main__":
    unittest.main(verbosity=2)
