"""The Debian package: built from the install rules, accepted by Debian's tools, installed with
apt, run from /usr/bin as a user would, and removed without a trace."""
import os
import shutil
import signal
import subprocess
import tempfile
import unittest

from harness import (APP_ID, BINARY_DIR, SOURCE_DIR, Launcher, LauncherTestCase, process_gone,
                     wait_until)

PACKAGE = "skyloom-desktop"
LINK_ENGINE = os.path.join(SOURCE_DIR, "tests", "e2e", "link_engine.py")
ICON_SIZES = (16, 32, 48, 64, 128, 256, 512)
EXPECTED_FILES = {
    "/usr/bin/skyloom-desktop",
    "/usr/share/applications/%s.desktop" % APP_ID,
    "/usr/share/metainfo/%s.metainfo.xml" % APP_ID,
    "/usr/share/icons/hicolor/scalable/apps/%s.svg" % APP_ID,
    "/usr/share/doc/skyloom-desktop/copyright",
    "/usr/share/doc/skyloom-desktop/changelog.gz",
    "/usr/share/man/man1/skyloom-desktop.1.gz",
} | {"/usr/share/icons/hicolor/%dx%d/apps/%s.png" % (s, s, APP_ID) for s in ICON_SIZES}


def run(*argv, **kwargs):
    return subprocess.run(argv, capture_output=True, text=True, timeout=600, **kwargs)


def window_property(window, name):
    return run("xprop", "-id", window, name).stdout


class Package(LauncherTestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("installing the package needs root (as on CI)")
        super().setUpClass()
        cls.work = tempfile.mkdtemp(prefix="zelkor-package-")
        built = run("cpack", "-G", "DEB", "--config", os.path.join(BINARY_DIR, "CPackConfig.cmake"),
                    "-B", cls.work, cwd=BINARY_DIR)
        assert built.returncode == 0, built.stdout + built.stderr
        debs = [f for f in os.listdir(cls.work) if f.endswith(".deb")]
        arch = run("dpkg", "--print-architecture").stdout.strip()
        assert debs == ["%s_1.0.5_%s.deb" % (PACKAGE, arch)], debs
        cls.deb = os.path.join(cls.work, debs[0])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)
        super().tearDownClass()

    def test_contents_depends_and_debians_validators(self):
        listing = run("dpkg-deb", "-c", self.deb).stdout.splitlines()
        files = {line.split()[-1][1:] for line in listing if not line.startswith("d")}
        self.assertEqual(files, EXPECTED_FILES)
        depends = run("dpkg-deb", "-f", self.deb, "Depends").stdout.strip()
        entries = [d.strip() for d in depends.split(",")]
        self.assertIn("curl", entries)
        self.assertIn("fonts-noto-cjk | fonts-wqy-microhei", entries)
        for sandbox in ("bubblewrap", "xdg-dbus-proxy"):  # the page process's sandbox
            self.assertIn(sandbox, entries)
        for library in ("libwebkit2gtk-4.1-0", "libgtk-3-0"):
            self.assertTrue(any(e.startswith(library + " ") for e in entries), depends)
        self.assertNotIn("not stripped", run("file", "-L", self.unpacked("usr/bin/skyloom-desktop")).stdout)

        desktop = run("desktop-file-validate", self.unpacked("usr/share/applications/%s.desktop" % APP_ID))
        self.assertEqual((desktop.returncode, desktop.stdout), (0, ""), desktop.stderr)
        with open(self.unpacked("usr/share/applications/%s.desktop" % APP_ID), encoding="utf-8") as f:
            entry = f.read()
        for line in ("Name=Zelkor", "Icon=" + APP_ID, "StartupWMClass=" + APP_ID, "Exec=skyloom-desktop"):
            self.assertIn(line + "\n", entry)
        metainfo = run("appstreamcli", "validate", "--no-net",
                       self.unpacked("usr/share/metainfo/%s.metainfo.xml" % APP_ID))
        self.assertEqual(metainfo.returncode, 0, metainfo.stdout + metainfo.stderr)
        lint = run("lintian", "--allow-root", self.deb)
        errors = [l for l in lint.stdout.splitlines() if l.startswith("E:")]
        self.assertEqual(errors, [], lint.stdout)

    def unpacked(self, path):
        root = os.path.join(self.work, "root")
        if not os.path.isdir(root):
            subprocess.run(["dpkg-deb", "-x", self.deb, root], check=True)
        return os.path.join(root, path)

    def test_installed_app_runs_from_the_menu_entry_and_leaves_nothing_behind(self):
        self.assertNotEqual(run("dpkg", "-s", PACKAGE).returncode, 0, "already installed")
        self.addCleanup(run, "apt-get", "purge", "-y", "-o", "DPkg::Lock::Timeout=300", PACKAGE)
        installed = run("apt-get", "install", "-y", "--no-install-recommends",
                        "-o", "DPkg::Lock::Timeout=300", self.deb,
                        env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)
        owned = set(run("dpkg", "-L", PACKAGE).stdout.split())
        self.assertTrue(EXPECTED_FILES <= owned, EXPECTED_FILES - owned)

        self.run_installed_app()

        removed = run("apt-get", "purge", "-y", "-o", "DPkg::Lock::Timeout=300", PACKAGE,
                      env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        self.assertEqual(removed.returncode, 0, removed.stdout + removed.stderr)
        self.assertNotEqual(run("dpkg", "-s", PACKAGE).returncode, 0)
        left = [f for f in EXPECTED_FILES | {"/usr/share/doc/skyloom-desktop"} if os.path.lexists(f)]
        self.assertEqual(left, [])

    def run_installed_app(self):
        sandbox = self.sandbox
        record = sandbox.path("link-engine.txt")
        # The installed engine is the link engine; uv's layout as the launcher finds it.
        tool = os.path.join(sandbox.home, ".local/share/uv/tools/skyloom")
        os.makedirs(os.path.join(tool, "bin"))
        os.symlink(LINK_ENGINE, os.path.join(tool, "bin", "zelkor"))
        os.makedirs(os.path.join(tool, "lib/python3.12/site-packages/skyloom-1.0.5.dist-info"))
        opened = sandbox.register_browser()

        env = sandbox.env(self.observer, LINK_ENGINE_RECORD=record,
                          LINK_ENGINE_BLANK="http://outside.example/blank?x=1",
                          LINK_ENGINE_OPEN="https://outside.example/open#y")
        launcher = Launcher(sandbox, env, binary="/usr/bin/skyloom-desktop", name="installed")
        self.launchers.append(launcher)
        window = launcher.find_window()

        def lines(path):
            if not os.path.exists(path):
                return []
            with open(path) as f:
                return f.read().splitlines()
        wait_until(lambda: any(l.startswith("loaded") for l in lines(record)), 60,
                   what="the engine page")
        engine_pid = int(lines(record)[0].split()[1])
        self.addCleanup(lambda: process_gone(engine_pid) or os.kill(engine_pid, signal.SIGKILL))

        wm_class = window_property(window, "WM_CLASS")
        self.assertIn('= "%s", "%s"' % (APP_ID, APP_ID), wm_class)
        icons = window_property(window, "_NET_WM_ICON")
        # By name from the installed theme: every size up to what one X request carries.
        for size in (16, 32, 48, 64, 128):
            self.assertIn("Icon (%d x %d)" % (size, size), icons)

        def full_screen():
            return "_NET_WM_STATE_FULLSCREEN" in window_property(window, "_NET_WM_STATE")
        launcher.key("ctrl+f")
        launcher.key("F11")
        try:
            wait_until(full_screen, 10, what="full screen after F11")
        except AssertionError:
            launcher.screenshot("installed-app-f11")
            print(run("xdotool", "getactivewindow").stdout, window, launcher.stderr(),
                  window_property(window, "_NET_WM_STATE"))
            raise
        launcher.key("F11")
        wait_until(lambda: not full_screen(), 10, what="the window back from full screen")
        launcher.key("ctrl+f")
        # Ctrl+F is the page's: a round trip through the X server, then still not full screen.
        run("xdotool", "sync")
        window_property(window, "WM_NAME")
        self.assertFalse(full_screen(), "Ctrl+F toggled full screen")
        launcher.screenshot("installed-app")

        g = launcher.geometry()
        for fx in (0.25, 0.75):
            launcher.activate()
            subprocess.run(["xdotool", "mousemove", str(int(g["X"] + g["WIDTH"] * fx)),
                            str(int(g["Y"] + g["HEIGHT"] * 0.6)), "click", "1"], check=True)
        wait_until(lambda: len(lines(opened)) >= 2, 30, what="the default browser to open both")
        self.assertEqual(sorted(lines(opened)),
                         ["http://outside.example/blank?x=1", "https://outside.example/open#y"])

        # The observer address was set, but the shipped binary carries no page observer.
        self.assertEqual(self.observer.since(0), [])

        launcher.key("ctrl+q")
        self.assertEqual(launcher.wait_exit(20), 0, launcher.stderr())
        wait_until(lambda: process_gone(engine_pid), 5, what="the engine to end")


if __name__ == "__main__":
    unittest.main(verbosity=2)
