"""Web content: the page process in a sandbox, permissions that fit a trusted local app, and
nothing for pages of any other origin."""
import http.server
import json
import os
import subprocess
import threading
import unittest

from harness import BINARY_DIR, LauncherTestCase, find_control, on_engine_page, wait_until
import web_content_engine

WEB_CONTENT_ENGINE = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                  "web_content_engine.py")
NOTIFICATIONS = os.path.join(BINARY_DIR, "fake_notifications")
# The engine page's fixed layout: the middle of the probe button inside the foreign iframe.
FRAME_PROBE = {"x": 150, "y": 170}
UPLOAD = {"x": 790, "y": 50}  # the file input, which page reports do not list
NO_SANDBOX = "zelkor: pages run without a sandbox"


class ForeignSite:
    """Another origin on this machine: serves the probe page and keeps what its pages report."""

    def __init__(self):
        self.reports = []
        self.file_page = None  # when set, the site's main-frame page tries to go there
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def reply(self, body=b"", kind="text/plain"):
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                if self.path.startswith("/report?"):
                    site.reports.append((self.path[len("/report?"):], json.loads(body)))
                self.reply()

            def do_GET(self):
                page = web_content_engine.PROBE_PAGE
                if site.file_page:
                    page += ("<script>if (window.top === window) location.href = 'file://%s';"
                             "</script>" % site.file_page)
                self.reply(page.encode("utf-8"), "text/html; charset=utf-8")

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def report(self, tag, timeout=30):
        return wait_until(lambda: next((r for t, r in self.reports if t == tag), None), timeout,
                          what="the foreign page's %s report" % tag)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class SessionBus:
    """A private session bus with a desktop notification server on it."""

    def __init__(self, record):
        self.record = record
        self.daemon = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.daemon.stdout.readline().strip()
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.address)
        self.server = subprocess.Popen([NOTIFICATIONS, record], env=env, stdout=subprocess.PIPE,
                                       text=True)
        if self.server.stdout.readline().strip() != "ready":
            raise AssertionError("the notification server did not start")

    def notifications(self):
        if not os.path.exists(self.record):
            return []
        with open(self.record) as f:
            return [line.rstrip("\n").split("\t") for line in f if line.startswith("notify ")]

    def close(self):
        for proc in (self.server, self.daemon):
            proc.kill()
            proc.wait()
            proc.stdout.close()


class WebContentTestCase(LauncherTestCase):
    def setUp(self):
        super().setUp()
        self.record = self.sandbox.path("web-content.txt")
        self.sandbox.install_engine(engine=WEB_CONTENT_ENGINE)
        self.foreign = ForeignSite()
        self.addCleanup(self.foreign.close)
        self.bus = SessionBus(self.sandbox.path("notifications.txt"))
        self.addCleanup(self.bus.close)
        self.browser = self.sandbox.register_browser()

    def start(self, prefix=()):
        launcher = self.launch(prefix=prefix, WEB_CONTENT_RECORD=self.record,
                               WEB_CONTENT_FOREIGN=self.foreign.url,
                               DBUS_SESSION_BUS_ADDRESS=self.bus.address)
        state = self.wait_page(on_engine_page(), 30, "the engine page")["state"]
        return launcher, state

    def engine_report(self, tag, timeout=30):
        def find():
            if not os.path.exists(self.record):
                return None
            with open(self.record) as f:
                for line in f:
                    _, got, body = line.rstrip("\n").split(" ", 2)
                    if got == tag:
                        return json.loads(body)
            return None
        return wait_until(find, timeout, what="the engine page's %s report" % tag)

    def engine_reports(self, tag):
        if not os.path.exists(self.record):
            return 0
        with open(self.record) as f:
            return sum(1 for line in f if line.split(" ", 2)[1] == tag)

    def opened_in_browser(self):
        if not os.path.exists(self.browser):
            return []
        with open(self.browser) as f:
            return f.read().split()


def runs(command):
    return subprocess.run(command, capture_output=True).returncode == 0


def namespace(pid, kind):
    return os.readlink("/proc/%d/ns/%s" % (pid, kind))


class Sandbox(WebContentTestCase):
    def test_the_page_process_is_walled_off_and_the_page_still_works(self):
        if not runs(["/usr/bin/bwrap", "--unshare-pid", "--unshare-net", "--ro-bind", "/", "/",
                     "/bin/true"]):
            self.skipTest("this machine's bubblewrap cannot make namespaces")
        secret = os.path.join(self.sandbox.home, "secret.txt")
        with open(secret, "w") as f:
            f.write("private")
        upload = os.path.join(self.sandbox.home, "upload.txt")
        with open(upload, "w") as f:
            f.write("上传的内容")
        launcher, state = self.start()
        pages = wait_until(launcher.page_processes, 10, what="the page process")
        for pid in pages:
            self.assertNotEqual(namespace(pid, "mnt"), namespace(launcher.proc.pid, "mnt"))
            self.assertNotEqual(namespace(pid, "net"), namespace(launcher.proc.pid, "net"))
            root = "/proc/%d/root" % pid
            self.assertTrue(os.path.exists(root + "/usr/lib"), "the page process's own root")
            self.assertFalse(os.path.exists(root + secret), "the home is out of the page's sight")
        self.assertNotIn(NO_SANDBOX, launcher.stderr())

        # A file the user picks still reaches the page: the chooser runs in the launcher.
        launcher.click(state, UPLOAD)
        launcher.dialog_key("ctrl+l")
        subprocess.run(["xdotool", "type", "--delay", "20", upload], check=True, timeout=30,
                       env=launcher.x_env)
        # Return until the chooser goes: the first may only take the entry's completion.
        def chosen():
            windows = launcher.other_windows()
            if not windows:
                return True
            subprocess.run(["xdotool", "windowactivate", windows[0]], capture_output=True,
                           timeout=10, env=launcher.x_env)
            subprocess.run(["xdotool", "key", "--clearmodifiers", "Return"], capture_output=True,
                           timeout=10, env=launcher.x_env)
            return False
        wait_until(chosen, 30, step=1, what="the file chooser to take the file")
        self.assertEqual(self.engine_report("upload")["upload"], "上传的内容")

    def fail_bwrap(self, how):
        """A prefix that runs the launcher where /usr/bin/bwrap is `how`, in a mount namespace
        of its own: the machine's bubblewrap is never touched."""
        if os.geteuid() != 0 or not runs(["unshare", "--mount", "true"]):
            self.skipTest("replacing bubblewrap in a mount namespace needs root and namespaces")
        if how == "refused":
            stand_in = self.sandbox.path("bwrap")
            with open(stand_in, "w") as f:
                f.write("#!/bin/sh\necho 'bwrap: No permissions to create new namespace, likely "
                        "because the kernel does not allow non-privileged user namespaces.' >&2\n"
                        "exit 1\n")
            os.chmod(stand_in, 0o755)
        else:
            stand_in = "/dev/null"  # not executable: as good as missing
        return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                'mount --bind "$0" /usr/bin/bwrap && exec "$1"', stand_in]

    def test_pages_show_where_the_sandbox_cannot_run(self):
        for how, said in [("refused", "No permissions to create new namespace"),
                          ("missing", "/usr/bin/bwrap is missing")]:
            with self.subTest(how):
                launcher, _ = self.start(prefix=self.fail_bwrap(how))
                pages = wait_until(launcher.page_processes, 10, what="the page process")
                self.assertEqual(namespace(pages[0], "mnt"), namespace(launcher.proc.pid, "mnt"))
                lines = [l for l in launcher.stderr().splitlines() if l.startswith(NO_SANDBOX)]
                self.assertEqual(len(lines), 1, launcher.stderr())
                self.assertIn(said, lines[0])
                launcher.stop()


class Permissions(WebContentTestCase):
    def test_the_engine_page_gets_what_an_app_window_gets(self):
        clipboard = subprocess.Popen(["xclip", "-quiet", "-selection", "clipboard", "-t",
                                      "text/plain;charset=utf-8"],  # as GTK programs offer it
                                     stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, text=True)
        clipboard.stdin.write("剪贴板里的字")
        clipboard.stdin.close()
        self.addCleanup(clipboard.wait)
        self.addCleanup(clipboard.kill)
        launcher, state = self.start()

        launcher.click(state, find_control(state, element_id="probe"))
        launcher.dialog_key("alt+a")  # the microphone question: allow
        report = self.engine_report("engine-click")
        self.assertEqual(report["notificationBefore"], "default")
        self.assertEqual(report["notification"], "granted")
        self.assertEqual(report["notificationAfter"], "granted")
        self.assertEqual(report["queryNotifications"], "granted")
        self.assertEqual(report["queryMicrophone"], "prompt")
        self.assertEqual(report["clipboard"], "剪贴板里的字")
        self.assertEqual(report["microphone"], "granted")
        self.assertNotEqual(report["queryGeolocation"], "granted")
        self.assertEqual(report["geolocation"], "error:code1")
        self.assertTrue(report["localFile"].startswith("error:"), report["localFile"])
        shown = wait_until(lambda: [n for n in self.bus.notifications()
                                    if n[1] == "探针 engine-click"], 10,
                           what="the desktop notification")
        self.assertIn(report["origin"], shown[0][2])

        # Asked once a run: the second request is answered without a question.
        launcher.click(state, find_control(state, element_id="probe"))
        wait_until(lambda: self.engine_reports("engine-click") == 2, 30, what="a second report")
        self.assertEqual(launcher.other_windows(), [])
        with open(self.record) as f:
            second = json.loads([l for l in f if " engine-click " in l][1].split(" ", 2)[2])
        self.assertEqual(second["microphone"], "granted")
        self.assertEqual(second["queryMicrophone"], "granted")

        # A refusal is kept too.
        launcher.click(state, find_control(state, element_id="camera"))
        launcher.dialog_key("Escape")
        camera = self.engine_report("camera")
        self.assertEqual(camera["camera"], "error:NotAllowedError")
        self.assertNotEqual(camera["queryCamera"], "granted")
        launcher.click(state, find_control(state, element_id="camera"))
        wait_until(lambda: self.engine_reports("camera") == 2, 30, what="a second camera report")
        self.assertEqual(launcher.other_windows(), [])

    def assert_got_nothing(self, report, where):
        for key in ("notification", "notificationAfter", "queryMicrophone", "queryGeolocation"):
            self.assertNotEqual(report[key], "granted", "%s: %s" % (where, key))
        for key in ("clipboard", "microphone", "geolocation", "localFile"):
            self.assertTrue(report[key].startswith("error:"), "%s: %s = %s" % (where, key, report[key]))

    def test_pages_of_other_origins_get_nothing(self):
        # A local page that would tell the foreign site if it ever ran.
        planted = os.path.join(self.sandbox.home, "hostile.html")
        with open(planted, "w") as f:
            f.write("<script>fetch('%s/report?file-page', {method: 'POST', body: '{}'});"
                    "</script>" % self.foreign.url)
        self.foreign.file_page = planted
        launcher, state = self.start()
        engines = len(self.sandbox.engine_runs())

        # A frame of another origin inside the engine's page, as it loads and on a click.
        self.assert_got_nothing(self.foreign.report("frame-load"), "frame, no click")
        launcher.click(state, FRAME_PROBE)
        self.assert_got_nothing(self.foreign.report("frame-click"), "frame, click")

        # Another site in the main frame, as it loads and on a click.
        launcher.click(state, find_control(state, element_id="foreign"))
        self.assert_got_nothing(self.foreign.report("main-load"), "foreign page, no click")
        foreign = self.wait_page(lambda s: s["url"].startswith(self.foreign.url), 30,
                                 "the foreign page")["state"]
        launcher.click(foreign, find_control(foreign, element_id="probe"))
        self.assert_got_nothing(self.foreign.report("main-click"), "foreign page, click")

        # The foreign page tried to go to the local page as it loaded: it never ran, and the
        # foreign page stayed (its click report came seconds later, from the same page).
        self.assertNotIn("file-page", [tag for tag, _ in self.foreign.reports])
        self.assertTrue(self.observer.latest(self.since)["state"]["url"].startswith(self.foreign.url))
        self.assertEqual(self.bus.notifications(), [])
        self.assertEqual(launcher.other_windows(), [])
        self.assertFalse([u for u in self.opened_in_browser() if "/popup?" in u and "-load" in u])
        self.assertEqual(len(self.sandbox.engine_runs()), engines, "no restart from a hostile page")
        self.assertIsNone(launcher.proc.poll())


if __name__ == "__main__":
    unittest.main(verbosity=2)
