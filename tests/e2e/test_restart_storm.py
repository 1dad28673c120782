"""A restart storm: the user's commands and engine deaths at random moments, from several
threads at once, through the real window. Afterwards one engine runs, watched, and nothing the
page showed was a false failure."""
import os
import random
import signal
import threading
import time
import unittest

from harness import (DEMO_ENGINE, LauncherTestCase, find_control, on_engine_page, process_gone,
                     processes_with_env, wait_until)

STORM_SECONDS = 60
# A start that saw its own engine taken by a restart, reported as a failure.
FALSE_FAILURE = "已停止"


def open_descriptors(pid):
    """What each descriptor of the process refers to ("pipe:[…]", "anon_inode:[pidfd]", …).
    WebKit's memory monitor opens files under /proc and /sys once, on a schedule of its own:
    those are left out."""
    found = {}
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if not target.startswith(("/proc/", "/sys/")):
            found[int(fd)] = target
    return found


def thread_count(pid):
    return len(os.listdir("/proc/%d/task" % pid))


class RestartStorm(LauncherTestCase):
    def engines(self):
        """Live engine processes of this sandbox (the demo engine, not its --help checks)."""
        found = []
        for pid, _ in processes_with_env(self.sandbox.marker()):
            try:
                with open("/proc/%d/cmdline" % pid, "rb") as f:
                    argv = f.read().split(b"\0")
            except OSError:
                continue
            if any(a.endswith(b"zelkor") for a in argv) and b"--port" in argv:
                found.append(pid)
        return found

    def test_storm_leaves_one_watched_engine_and_no_false_failure(self):
        self.sandbox.install_engine()
        # A slower start widens the moments a restart can meet a start still waiting.
        launcher = self.launch(FAKE_ENGINE_LISTEN_DELAY="0.4")
        self.wait_page(on_engine_page(), 30, "the engine page")
        # Counted once the first start has become the watcher and its page has settled.
        time.sleep(1.0)
        pid = launcher.proc.pid
        fds_before, threads_before = open_descriptors(pid), thread_count(pid)

        x_lock = threading.Lock()  # one xdotool at a time: modifiers of two would mix
        stop = threading.Event()
        errors = []
        rng = random.Random(int(os.environ.get("ZELKOR_STORM_SEED", time.time())))

        def act(name, action, low, high):
            def loop():
                try:
                    while not stop.wait(rng.uniform(low, high)):
                        action()
                except Exception as e:  # reported by the main thread
                    errors.append("%s: %r" % (name, e))
            return threading.Thread(target=loop, name=name, daemon=True)

        def keys(combo):
            def press():
                with x_lock:
                    launcher.key(combo)
            return press

        def click_restart_link():
            report = self.observer.latest(self.since)
            control = report and find_control(report["state"], href="zelkor://restart")
            if control:
                with x_lock:
                    launcher.click(report["state"], control)

        def kill_an_engine():
            for pid in self.engines():
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass

        workers = [act("restart keys", keys("ctrl+shift+r"), 0.5, 2.5),
                   act("reload keys", keys("ctrl+r"), 0.5, 2.5),
                   act("restart link", click_restart_link, 0.5, 2.5),
                   act("engine killer", kill_an_engine, 0.2, 3.0)]
        for w in workers:
            w.start()
        time.sleep(STORM_SECONDS)
        stop.set()
        for w in workers:
            w.join(30)
        self.assertEqual(errors, [])

        # Settle: one more restart brings the engine page back whatever the storm left.
        launcher.key("ctrl+shift+r")
        self.wait_page(on_engine_page(), 30, "the engine page after the storm")
        wait_until(lambda: len(self.engines()) == 1, 10, what="exactly one engine")
        self.assertIsNone(launcher.proc.poll(), launcher.stderr())

        shown = [s for s in self.states() if FALSE_FAILURE in (s.get("overlay") or "") or
                 FALSE_FAILURE in (s.get("msg") or "")]
        self.assertEqual(shown, [], "the page showed a false start failure")

        try:
            wait_until(lambda: len(open_descriptors(pid)) <= len(fds_before) and
                       thread_count(pid) <= threads_before, 20,
                       what="the launcher's descriptors and threads back to their counts")
        except AssertionError:
            after = open_descriptors(pid)
            added = sorted(v for k, v in after.items() if fds_before.get(k) != v)
            raise AssertionError("descriptors %d -> %d (new: %r), threads %d -> %d" % (
                len(fds_before), len(after), added, threads_before, thread_count(pid)))

        # The engine is watched: its death is noticed (restarted, or the give-up overlay if an
        # automatic restart happened within the last two minutes).
        engine = self.engines()[0]
        mark = self.observer.mark()
        os.kill(engine, signal.SIGKILL)
        wait_until(lambda: process_gone(engine), 5, what="the engine to end")

        def noticed():
            if any(p != engine for p in self.engines()):
                return True
            return any((s.get("overlay") or "").startswith("引擎进程已退出(")
                       for s in self.observer.since(mark))
        wait_until(noticed, 10, what="the watcher to notice the engine's death")


if __name__ == "__main__":
    unittest.main(verbosity=2)
