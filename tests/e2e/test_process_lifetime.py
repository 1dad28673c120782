"""No engine, uv or engine child outlives the launcher, however it ends, or a restart.

Every case runs the engine with a worker child that shares its listening socket, so a
surviving grandchild also keeps the port taken. The checkout cases go through the fake uv,
which stays the engine's parent as the real one does.
"""
import glob
import os
import signal
import socket
import time
import unittest

from harness import (FAKE_UV, LauncherTestCase, PrivateDisplay, engine_port,
                     on_engine_page, port_is_free, process_gone, processes_with_env, wait_until)

# How long after the launcher is gone its processes and the port may take to go.
AFTERMATH = 2.0
WEBKIT_HELPERS = "/webkit2gtk-"


def parent_of(pid):
    with open("/proc/%d/stat" % pid) as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])


def kill_launcher(sig):
    return lambda case, launcher: launcher.proc.send_signal(sig)


def kill_display(case, launcher):
    case.display.kill_server()


def quit_shortcut(case, launcher):
    launcher.key("ctrl+q")


ENDINGS = {
    "sigkill": kill_launcher(signal.SIGKILL),
    "sigabrt": kill_launcher(signal.SIGABRT),
    "display_killed": kill_display,
    "sigterm": kill_launcher(signal.SIGTERM),
    "quit": quit_shortcut,
}
ENGINES = ("installed", "checkout")


class ProcessLifetime(LauncherTestCase):
    def start(self, engine, **extra):
        if engine == "installed":
            self.sandbox.install_engine()
        else:
            repo = self.sandbox.path("engine-checkout")
            os.makedirs(repo)
            open(os.path.join(repo, "pyproject.toml"), "w").close()
            self.sandbox.link_into_path("uv", FAKE_UV)
            extra["SKYLOOM_ENGINE_REPO"] = repo
        launcher = self.launch(FAKE_ENGINE_WORKER=1, **extra)
        report = self.wait_page(on_engine_page(), 30, "the engine page")
        return launcher, engine_port(report["state"])

    def family(self, engine, runs=1):
        """Pids of the engines, their workers and (checkout) the uv runs, once all are up."""
        def complete():
            family = {"engine": [r["pid"] for r in self.sandbox.engine_runs()],
                      "worker": self.sandbox.engine_helpers("worker"),
                      "uv": self.sandbox.uv_runs() if engine == "checkout" else []}
            want = {"engine": runs, "worker": runs, "uv": runs if engine == "checkout" else 0}
            return family if all(len(family[k]) == want[k] for k in want) else None
        return wait_until(complete, 10, what="the engine, its worker and uv to be recorded")

    def leftovers(self, webkit):
        """Processes started for this sandbox that still run; WebKit's own helpers, which end
        by themselves once their connection to the launcher closes, or all the others."""
        return [(pid, exe) for pid, exe in processes_with_env(self.sandbox.marker())
                if pid not in {l.proc.pid for l in self.launchers}
                and (WEBKIT_HELPERS in exe) == webkit]

    def check_ending(self, engine, ending):
        extra = {}
        if ending == "display_killed":
            self.display = PrivateDisplay()
            self.addCleanup(self.display.close)
            extra["DISPLAY"] = self.display.display
        launcher, port = self.start(engine, **extra)
        family = self.family(engine)
        for kind, pids in family.items():
            for pid in pids:
                self.assertFalse(process_gone(pid), "%s %d runs before the launcher ends"
                                 % (kind, pid))
        if engine == "checkout":
            self.assertEqual(parent_of(family["engine"][0]), family["uv"][0],
                             "uv stays the engine's parent")

        ENDINGS[ending](self, launcher)
        launcher.wait_exit(20)
        gone = time.monotonic()
        try:
            wait_until(lambda: not self.leftovers(webkit=False), AFTERMATH,
                       what="the launcher's processes")
        except AssertionError:
            self.fail("%.1f s after the launcher ended these still run: %r (engine family %r)"
                      % (AFTERMATH, self.leftovers(webkit=False), family))
        wait_until(lambda: port_is_free(port), max(0.1, gone + AFTERMATH - time.monotonic()),
                   what="the engine's port to be free")
        wait_until(lambda: not self.leftovers(webkit=True), 10, what="WebKit's helpers to end")

    def test_restart_in_a_checkout_leaves_exactly_one_engine(self):
        launcher, port = self.start("checkout")
        old = self.family("checkout")
        mark = self.observer.mark()
        launcher.key("ctrl+shift+r")
        wait_until(lambda: len(self.sandbox.engine_runs()) == 2, 20, what="a second engine")
        report = self.observer.wait_for(on_engine_page(), 30, "the engine page after the restart",
                                        since=mark)
        new = self.family("checkout", runs=2)
        for kind, pids in old.items():
            self.assertTrue(process_gone(pids[0]), "the old %s %d is gone" % (kind, pids[0]))
        alive = {kind: [pid for pid in pids if not process_gone(pid)]
                 for kind, pids in new.items()}
        self.assertEqual(alive, {kind: pids[1:] for kind, pids in new.items()},
                         "exactly one engine, worker and uv after the restart")
        # The old group was gone before the new engine chose its port: the port is reused.
        self.assertEqual(engine_port(report["state"]), port)

    def test_restart_while_the_first_pass_checks_the_engine_leaves_one_engine(self):
        self.sandbox.install_engine()
        launcher = self.launch(FAKE_ENGINE_HELP_SLEEP=4)

        def help_checks():
            return [r for r in self.sandbox.engine_entries() if "--help" in r.get("argv", [])]
        wait_until(help_checks, 20, what="the desktop-mode check")
        launcher.key("ctrl+shift+r")
        report = self.wait_page(on_engine_page(), 30, "the engine page")
        # Every pass that checked the engine has gone on to start one by now.
        wait_until(lambda: len(self.sandbox.engine_runs()) >= len(help_checks()), 20,
                   what="an engine start for each check")
        runs = self.sandbox.engine_runs()
        wait_until(lambda: [r["pid"] for r in runs if not process_gone(r["pid"])] ==
                   [runs[-1]["pid"]], AFTERMATH, what="exactly one engine, the newest")
        self.assertEqual(engine_port(self.observer.latest(self.since)["state"]),
                         int(runs[-1]["argv"][runs[-1]["argv"].index("--port") + 1]),
                         "the page shows the engine that runs: %r" % report["state"]["url"])

    def check_installer_termination(self, installer, sig):
        program, knobs = INSTALLERS[installer]
        if installer == "download":
            # Nothing answers on this port: the download waits until it is stopped.
            stall = socket.socket()
            stall.bind(("127.0.0.1", 0))
            stall.listen(8)
            self.addCleanup(stall.close)
            knobs = dict(knobs, http_proxy="http://127.0.0.1:%d" % stall.getsockname()[1])
        else:
            os.makedirs(os.path.join(self.sandbox.home, ".local/bin"))
            os.symlink(FAKE_UV, os.path.join(self.sandbox.home, ".local/bin/uv"))
        launcher = self.launch("skyloom-desktop-e2e", no_proxy="127.0.0.1,localhost", **knobs)
        running = wait_until(lambda: [p for p in self.leftovers(webkit=False) if program in p[1]],
                             30, what="the %s to run" % installer)
        downloads = glob.glob(self.sandbox.path("tmp", "zelkor-uv-*"))
        if installer == "download":
            self.assertTrue(downloads, "curl downloads into a directory of the launcher's")
        launcher.proc.send_signal(sig)
        launcher.wait_exit(20)
        try:
            wait_until(lambda: not self.leftovers(webkit=False), AFTERMATH,
                       what="the installer to end")
        except AssertionError:
            self.fail("after %s still running: %r (was %r)"
                      % (sig.name, self.leftovers(webkit=False), running))
        # Killed outright, the launcher leaves the removal to its guardian.
        wait_until(lambda: glob.glob(self.sandbox.path("tmp", "*")) == [], AFTERMATH,
                   what="the download directory %r to be removed" % downloads)


class EscapedDaemon(LauncherTestCase):
    """An engine that daemonises through setsid and a double fork leaves the launcher's groups;
    the launcher adopts the daemon and ends it however it ends itself."""

    def check(self, ending):
        self.sandbox.install_engine()
        launcher = self.launch(FAKE_ENGINE_DAEMONIZE="setsid")
        daemon = wait_until(lambda: self.sandbox.engine_helpers("daemon"), 20,
                            what="the daemon")[0]
        wait_until(lambda: parent_of(daemon) == launcher.proc.pid, 10,
                   what="the launcher to adopt the daemon")
        # The start's verdict on the engine that exited comes after its last look for strays.
        self.wait_page(lambda s: (s["overlay"] or "").startswith("引擎启动失败"), 30,
                       "the start's verdict")
        self.assertFalse(process_gone(daemon), "the daemon runs while the launcher does")
        ENDINGS[ending](self, launcher)
        launcher.wait_exit(20)
        wait_until(lambda: process_gone(daemon), AFTERMATH,
                   what="the daemon to end after %s" % ending)


def add_daemon_cases():
    for ending in ("sigkill", "sigterm", "quit"):
        def case(self, ending=ending):
            self.check(ending)
        case.__name__ = "test_%s_ends_the_escaped_daemon" % ending
        setattr(EscapedDaemon, case.__name__, case)


# The installer a termination interrupts: its program, and the knobs that keep it busy.
INSTALLERS = {
    "download": ("/curl", {}),
    "engine_install": ("/python", {"FAKE_UV_SLEEP": 3600}),
}


def add_installer_cases():
    for installer in INSTALLERS:
        for sig in (signal.SIGTERM, signal.SIGKILL):
            def case(self, installer=installer, sig=sig):
                self.check_installer_termination(installer, sig)
            ending = "termination" if sig == signal.SIGTERM else "sigkill"
            case.__name__ = "test_%s_during_the_%s_leaves_nothing_behind" % (ending, installer)
            setattr(ProcessLifetime, case.__name__, case)


def add_ending_cases():
    for engine in ENGINES:
        for ending in ENDINGS:
            def case(self, engine=engine, ending=ending):
                self.check_ending(engine, ending)
            case.__name__ = "test_%s_%s_leaves_nothing_running" % (engine, ending)
            setattr(ProcessLifetime, case.__name__, case)


add_ending_cases()
add_installer_cases()
add_daemon_cases()

if __name__ == "__main__":
    unittest.main(verbosity=2)
