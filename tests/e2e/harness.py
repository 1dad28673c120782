"""Drives the built launcher the way a user meets it, under the X display of the test run.

What the user sees is read from the pages themselves (the launcher's loopback observer hook
reports each page's URL, status line and overlay), from processes and ports, and from
screenshots saved under build/e2e-screens/.
"""
import fcntl
import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BINARY_DIR = os.environ.get("ZELKOR_BINARY_DIR", os.path.join(SOURCE_DIR, "build"))
DEMO_ENGINE = os.path.join(SOURCE_DIR, "examples", "demo-engine", "zelkor")
FAKE_UV = os.path.join(SOURCE_DIR, "tests", "fixtures", "fake_uv.py")
FAKE_UV_INSTALLER = os.path.join(SOURCE_DIR, "tests", "fixtures", "fake_uv_installer.sh")
SCREENS = os.path.join(BINARY_DIR, "e2e-screens")
APP_ID = "com.quarrowind.skyloom"


def wait_until(check, timeout, step=0.05, what="condition"):
    """Polls check() until it returns something truthy; fails the test after timeout."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError("timed out after %.1f s waiting for %s" % (timeout, what))
        time.sleep(step)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_is_free(port):
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def process_gone(pid):
    """True when the process has ended (a zombie waiting for its reaper counts as ended)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


class Observer:
    """A loopback HTTP server: collects the pages' reports and serves the uv installer to
    curl, which reaches it as its HTTP proxy."""

    def __init__(self, port=0):
        self.reports = []
        self.installer_requests = []
        self.cond = threading.Condition()
        observer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                self.send_response(204)
                self.send_header("Access-Control-Allow-Origin", "*")
                self.end_headers()
                if self.path == "/report":
                    report = json.loads(body.decode("utf-8"))
                    report["received"] = time.monotonic()
                    with observer.cond:
                        observer.reports.append(report)
                        observer.cond.notify_all()

            def do_GET(self):
                # Through a proxy the request line carries the absolute URL.
                if self.path.endswith("/uv-installer.sh"):
                    observer.installer_requests.append(self.path)
                    data = open(FAKE_UV_INSTALLER, "rb").read()
                    self.send_response(200)
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    self.wfile.write(data)
                else:
                    self.send_error(404)

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True
            allow_reuse_address = True

        self.server = Server(("127.0.0.1", port), Handler)
        self.port = self.server.server_address[1]
        self.url = "http://127.0.0.1:%d" % self.port
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()

    def latest(self, since=0):
        """The newest report among those received after mark `since`."""
        with self.cond:
            reports = self.reports[since:]
            if not reports:
                return None
            newest = max(reports, key=lambda r: r["received"])
            # Reports of one page may overtake each other; its sequence numbers keep the order.
            same = [r for r in reports if r["loadId"] == newest["loadId"]]
            return max(same, key=lambda r: r["seq"])

    def wait_for(self, predicate, timeout, what, since=0):
        """Waits until the newest report satisfies predicate(state); returns that report."""
        def check():
            report = self.latest(since)
            return report if report and predicate(report["state"]) else None
        try:
            return wait_until(check, timeout, what=what)
        except AssertionError as e:
            report = self.latest(since)
            shown = {k: report["state"].get(k) for k in ("url", "msg", "overlay")} if report else None
            raise AssertionError("%s; the page last showed %r" % (e, shown)) from None

    def mark(self):
        with self.cond:
            return len(self.reports)

    def since(self, mark):
        with self.cond:
            return [r["state"] for r in self.reports[mark:]]


class Sandbox:
    """A throw-away home, data, cache and PATH for one launcher run."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="zelkor-e2e-")
        self.home = self.path("home")
        self.data = self.path("data")
        self.bin = self.path("bin")
        for d in ("home", "data", "cache", "config", "runtime", "tmp", "bin"):
            os.makedirs(self.path(d))
        os.chmod(self.path("runtime"), 0o700)
        self.engine_record = self.path("engine-record.jsonl")
        self.uv_record = self.path("uv-record.txt")

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def env(self, observer, **extra):
        env = {
            "HOME": self.home, "XDG_DATA_HOME": self.data, "XDG_CACHE_HOME": self.path("cache"),
            "XDG_CONFIG_HOME": self.path("config"), "XDG_RUNTIME_DIR": self.path("runtime"),
            "TMPDIR": self.path("tmp"), "PATH": self.bin + ":/usr/bin:/bin",
            "DISPLAY": os.environ["DISPLAY"], "NO_AT_BRIDGE": "1", "LANG": "C.UTF-8",
            "ZELKOR_E2E_OBSERVER": observer.url, "ZELKOR_TRACE_EXIT": "1",
            "FAKE_ENGINE_RECORD": self.engine_record, "FAKE_UV_RECORD": self.uv_record,
            "FAKE_UV_SOURCE": FAKE_UV,
        }
        env.update({k: str(v) for k, v in extra.items()})
        return env

    def install_engine(self, version="1.0.5"):
        """Lays out what uv leaves for an installed engine."""
        tool = os.path.join(self.home, ".local/share/uv/tools/skyloom")
        shutil.rmtree(tool, ignore_errors=True)
        os.makedirs(os.path.join(tool, "bin"))
        os.symlink(DEMO_ENGINE, os.path.join(tool, "bin", "zelkor"))
        os.makedirs(os.path.join(tool, "lib/python3.12/site-packages/skyloom-%s.dist-info" % version))

    def link_into_path(self, name, target):
        os.symlink(target, os.path.join(self.bin, name))

    def port_file(self):
        return os.path.join(self.data, APP_ID, "engine-port")

    def remember_free_port(self):
        """Writes a port that is free now as the remembered one, keeping the launcher off the
        preferred ports that other test runs on this machine use too."""
        os.makedirs(os.path.dirname(self.port_file()), exist_ok=True)
        with open(self.port_file(), "w") as f:
            f.write(str(free_port()))

    def engine_runs(self):
        """The engine starts recorded so far (not the --help checks)."""
        if not os.path.exists(self.engine_record):
            return []
        with open(self.engine_record) as f:
            runs = [json.loads(line) for line in f if line.strip()]
        return [r for r in runs if "--port" in r["argv"]]

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


class Launcher:
    """One run of the launcher binary, with its window."""

    def __init__(self, sandbox, env, binary="skyloom-desktop", name="launcher"):
        self.sandbox = sandbox
        self.name = name
        self.stderr_path = sandbox.path(name + ".stderr")
        with open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(
                [os.path.join(BINARY_DIR, binary)], env=env, cwd=sandbox.home,
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        self.window = None

    def find_window(self, timeout=20):
        def search():
            out = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid",
                                  str(self.proc.pid)], capture_output=True, text=True).stdout
            ids = out.split()
            return ids[0] if ids else None
        self.window = wait_until(search, timeout, what="the launcher's window")
        return self.window

    def geometry(self):
        """The window's inner area on the screen (xwininfo's absolute corner is exact under a
        reparenting window manager, unlike xdotool's)."""
        out = subprocess.run(["xwininfo", "-id", self.window], capture_output=True, text=True,
                             check=True).stdout
        fields = {}
        for line in out.splitlines():
            key, _, value = line.strip().partition(":")
            fields[key] = value.strip()
        return {"X": int(fields["Absolute upper-left X"]),
                "Y": int(fields["Absolute upper-left Y"]),
                "WIDTH": int(fields["Width"]), "HEIGHT": int(fields["Height"])}

    def activate(self):
        subprocess.run(["xdotool", "windowactivate", "--sync", self.window],
                       capture_output=True, timeout=10)

    def key(self, keys):
        self.activate()
        subprocess.run(["xdotool", "key", "--clearmodifiers", keys], check=True, timeout=10)

    def click(self, state, control):
        """Clicks a control that a page report located, in the page's CSS pixels."""
        g = self.geometry()
        # The web view fills the window below the menu bar.
        left = g["X"] + (g["WIDTH"] - state["innerWidth"])
        top = g["Y"] + (g["HEIGHT"] - state["innerHeight"])
        self.activate()
        subprocess.run(["xdotool", "mousemove", str(int(left + control["x"])),
                        str(int(top + control["y"]))], check=True, timeout=10)
        # WebKit hit-tests what it has painted; a page reported a moment ago may not be yet.
        time.sleep(0.5)
        subprocess.run(["xdotool", "click", "1"], check=True, timeout=10)

    def close_via_window_manager(self):
        subprocess.run(["wmctrl", "-i", "-c", self.window], check=True, timeout=10)

    def screenshot(self, name):
        # The DOM is reported before WebKit has painted it; give the paint a moment.
        time.sleep(1.0)
        os.makedirs(SCREENS, exist_ok=True)
        path = os.path.join(SCREENS, name + ".png")
        target = self.window or "root"
        subprocess.run(["/usr/bin/import", "-window", target, path], capture_output=True,
                       timeout=30)
        return path

    def wait_exit(self, timeout):
        return self.proc.wait(timeout=timeout)

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def find_control(state, text=None, href=None, element_id=None, where="controls"):
    for c in state[where]:
        if ((text is None or c["text"].strip() == text) and (href is None or c["href"] == href)
                and (element_id is None or c["id"] == element_id)):
            return c
    return None


def engine_port(state):
    """The port of an engine page URL, else None."""
    url = state["url"]
    prefix = "http://127.0.0.1:"
    if not url.startswith(prefix):
        return None
    return int(url[len(prefix):].split("/", 1)[0])


def on_engine_page(path="/local"):
    def check(state):
        port = engine_port(state)
        return port is not None and state["url"].endswith(str(port) + path) and \
            state["overlay"] is None
    return check


class LauncherTestCase(unittest.TestCase):
    """Owns the display for the whole test, and ends every process a test started."""

    @classmethod
    def setUpClass(cls):
        if not os.environ.get("DISPLAY"):
            raise unittest.SkipTest("no X display")
        # Window tests elsewhere in the suite share the display: keep focus our own.
        display = "".join("_" if c in ":/." else c for c in os.environ["DISPLAY"])
        lock_path = "/tmp/zelkor-shell-tests-display%s.lock" % display
        cls._lock = open(lock_path, "a")
        fcntl.flock(cls._lock, fcntl.LOCK_EX)

    @classmethod
    def tearDownClass(cls):
        fcntl.flock(cls._lock, fcntl.LOCK_UN)
        cls._lock.close()

    def setUp(self):
        self.sandbox = Sandbox()
        self.observer = Observer()
        self.launchers = []
        self.addCleanup(self._clean)

    def hold_preferred_ports(self):
        """For a test that lets the launcher choose among 8792..8799: the lock the port-choice
        unit tests take, held until the test ends."""
        lock = open("/tmp/zelkor-preferred-ports.lock", "a")
        fcntl.flock(lock, fcntl.LOCK_EX)

        def release():
            self._clean()  # the engines go first, then the ports are free for others
            lock.close()
        self.addCleanup(release)

    def launch(self, binary="skyloom-desktop", preferred_ports=False, **extra_env):
        """Starts the launcher; unless `preferred_ports` or a port is remembered already, it
        finds a free port remembered."""
        if not preferred_ports and not os.path.exists(self.sandbox.port_file()):
            self.sandbox.remember_free_port()
        # Pages of an earlier launch must not answer for this one.
        self.since = self.observer.mark()
        launcher = Launcher(self.sandbox, self.sandbox.env(self.observer, **extra_env), binary,
                            name="launcher%d" % len(self.launchers))
        self.launchers.append(launcher)
        launcher.find_window()
        return launcher

    def wait_page(self, predicate, timeout, what):
        """Waits for the newest page report of the current launch to satisfy predicate."""
        return self.observer.wait_for(predicate, timeout, what, since=self.since)

    def states(self):
        """Every page report of the current launch, in arrival order."""
        return self.observer.since(self.since)

    def _clean(self):
        for launcher in self.launchers:
            launcher.stop()
        for run in self.sandbox.engine_runs():
            if not process_gone(run["pid"]):
                os.kill(run["pid"], signal.SIGKILL)
        self.observer.close()
        self.sandbox.remove()

    def assert_engines_gone(self):
        for run in self.sandbox.engine_runs():
            wait_until(lambda: process_gone(run["pid"]), 5, what="engine %d to end" % run["pid"])
