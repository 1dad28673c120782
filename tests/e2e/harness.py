"""Drives the built launcher the way a user meets it, under the X display of the test run.

What the user sees is read from the pages themselves (the end-to-end variant of the launcher,
skyloom-desktop-e2e, carries a loopback observer that reports each page's URL, status line and
overlay; the shipped binary has none), from processes and ports, and from screenshots saved
under build/e2e-screens/.
"""
import fcntl
import http.server
import json
import os
import resource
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
E2E_BINARY = "skyloom-desktop-e2e"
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


def processes_with_env(entry):
    """Live processes (not zombies) whose environment holds the exact entry "NAME=value"."""
    wanted = entry.encode()
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        pid = int(name)
        try:
            with open("/proc/%d/environ" % pid, "rb") as f:
                env = f.read().split(b"\0")
            exe = os.readlink("/proc/%d/exe" % pid)
        except OSError:
            continue
        if wanted in env and not process_gone(pid):
            found.append((pid, exe))
    return found


def memory_kib(pid, field):
    """A size from /proc/PID/status ("VmRSS", "VmHWM") in KiB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s for process %d" % (field, pid))


def reset_peak_memory(pid):
    """Restarts the peak-RSS count of a process; False where the system does not allow it."""
    try:
        with open("/proc/%d/clear_refs" % pid, "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


class XServer:
    """A private Xvfb for one test, on a display number it picks itself."""

    def __init__(self):
        read_end, write_end = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x900x24",
             "-nolisten", "tcp"], pass_fds=(write_end,), stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            number = f.readline().strip()  # written once the server accepts clients
        if not number:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("Xvfb did not start")
        self.env = {"DISPLAY": ":" + number}

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class PrivateDisplay:
    """An X server and window manager of one test's own, which the test may kill."""

    def __init__(self):
        self.server = XServer()
        self.display = self.server.env["DISPLAY"]
        env = dict(os.environ, DISPLAY=self.display)
        self.wm = subprocess.Popen(["openbox"], env=env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        wait_until(lambda: subprocess.run(["wmctrl", "-m"], env=env,
                                          capture_output=True).returncode == 0,
                   20, what="the window manager of the private display")

    def kill_server(self):
        self.server.kill()

    def close(self):
        if self.wm.poll() is None:
            self.wm.kill()
        self.wm.wait()
        self.server.kill()


class Weston:
    """A headless Wayland compositor whose socket lies in the sandbox's runtime directory."""

    def __init__(self, sandbox, name="zelkor-wayland"):
        runtime = sandbox.path("runtime")
        self.log_path = sandbox.path("weston.log")
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(
                ["weston", "--backend=headless-backend.so", "--socket=" + name,
                 "--idle-time=0", "--no-config"],
                env={"XDG_RUNTIME_DIR": runtime, "PATH": "/usr/bin:/bin", "HOME": sandbox.home},
                stdout=log, stderr=subprocess.STDOUT)
        socket_path = os.path.join(runtime, name)

        def accepting():
            if self.proc.poll() is not None:
                raise AssertionError("weston ended: " + self.log())
            with socket.socket(socket.AF_UNIX) as s:
                try:
                    s.connect(socket_path)
                    return True
                except OSError:
                    return False
        wait_until(accepting, 30, what="weston's socket")
        # GDK_BACKEND keeps GTK from falling back to X; the display variable is dropped too.
        self.env = {"WAYLAND_DISPLAY": name, "GDK_BACKEND": "wayland", "DISPLAY": None}

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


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
        env.update({k: str(v) for k, v in extra.items() if v is not None})
        for k in [k for k, v in extra.items() if v is None]:
            env.pop(k, None)  # None removes a variable
        return env

    def install_engine(self, version="1.0.5", engine=DEMO_ENGINE):
        """Lays out what uv leaves for an installed engine."""
        tool = os.path.join(self.home, ".local/share/uv/tools/skyloom")
        shutil.rmtree(tool, ignore_errors=True)
        os.makedirs(os.path.join(tool, "bin"))
        os.symlink(engine, os.path.join(tool, "bin", "zelkor"))
        os.makedirs(os.path.join(tool, "lib/python3.12/site-packages/skyloom-%s.dist-info" % version))

    def register_browser(self):
        """Makes a recording script the default browser for http and https, the freedesktop
        way; returns the file where it appends each address it is asked to open."""
        opened = self.path("browser.txt")
        browser = self.path("browser.sh")
        with open(browser, "w") as f:
            f.write("#!/bin/sh\nprintf '%%s\\n' \"$1\" >> '%s'\n" % opened)
        os.chmod(browser, 0o755)
        apps = os.path.join(self.data, "applications")
        os.makedirs(apps, exist_ok=True)
        with open(os.path.join(apps, "fake-browser.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Fake browser\nExec=%s %%u\n"
                    "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n" % browser)
        with open(self.path("config", "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\nx-scheme-handler/http=fake-browser.desktop\n"
                    "x-scheme-handler/https=fake-browser.desktop\n")
        return opened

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

    def engine_entries(self):
        if not os.path.exists(self.engine_record):
            return []
        with open(self.engine_record) as f:
            return [json.loads(line) for line in f if line.strip()]

    def engine_runs(self):
        """The engine starts recorded so far (not the --help checks)."""
        return [r for r in self.engine_entries() if "--port" in r.get("argv", [])]

    def engine_helpers(self, kind):
        """Pids of the processes the engines forked: kind "worker" or "daemon"."""
        return [r[kind] for r in self.engine_entries() if kind in r]

    def uv_runs(self):
        """Pids of the fake uv's "run zelkor" calls."""
        if not os.path.exists(self.uv_record):
            return []
        with open(self.uv_record) as f:
            return [int(line.split()[1]) for line in f if line.startswith("run ")]

    def marker(self):
        """An environment entry that every process started for this sandbox inherits."""
        return "FAKE_ENGINE_RECORD=" + self.engine_record

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


class Launcher:
    """One run of the launcher binary, with its window."""

    def __init__(self, sandbox, env, binary=E2E_BINARY, name="launcher", prefix=()):
        """`prefix`: a command that execs the launcher (given as its last argument) in place."""
        self.sandbox = sandbox
        self.name = name
        self.stderr_path = sandbox.path(name + ".stderr")
        # The X tools talk to the launcher's display, which a test may have made its own.
        self.x_env = dict(os.environ)
        if env.get("DISPLAY"):
            self.x_env["DISPLAY"] = env["DISPLAY"]
        with open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(
                list(prefix) + [os.path.join(BINARY_DIR, binary)], env=env, cwd=sandbox.home,
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err,
                preexec_fn=no_core_files)
        self.window = None

    def find_window(self, timeout=20):
        def search():
            out = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid",
                                  str(self.proc.pid)], capture_output=True, text=True,
                                 env=self.x_env).stdout
            ids = out.split()
            return ids[0] if ids else None
        self.window = wait_until(search, timeout, what="the launcher's window")
        return self.window

    def geometry(self):
        """The window's inner area on the screen (xwininfo's absolute corner is exact under a
        reparenting window manager, unlike xdotool's)."""
        out = subprocess.run(["xwininfo", "-id", self.window], capture_output=True, text=True,
                             check=True, env=self.x_env).stdout
        fields = {}
        for line in out.splitlines():
            key, _, value = line.strip().partition(":")
            fields[key] = value.strip()
        return {"X": int(fields["Absolute upper-left X"]),
                "Y": int(fields["Absolute upper-left Y"]),
                "WIDTH": int(fields["Width"]), "HEIGHT": int(fields["Height"])}

    def activate(self):
        subprocess.run(["xdotool", "windowactivate", "--sync", self.window],
                       capture_output=True, timeout=10, env=self.x_env)

    def key(self, keys):
        self.activate()
        subprocess.run(["xdotool", "key", "--clearmodifiers", keys], check=True, timeout=10,
                       env=self.x_env)

    def click(self, state, control):
        """Clicks a control that a page report located, in the page's CSS pixels."""
        g = self.geometry()
        # The web view fills the window below the menu bar.
        left = g["X"] + (g["WIDTH"] - state["innerWidth"])
        top = g["Y"] + (g["HEIGHT"] - state["innerHeight"])
        self.activate()
        subprocess.run(["xdotool", "mousemove", str(int(left + control["x"])),
                        str(int(top + control["y"]))], check=True, timeout=10, env=self.x_env)
        # WebKit hit-tests what it has painted; a page reported a moment ago may not be yet.
        time.sleep(0.5)
        subprocess.run(["xdotool", "click", "1"], check=True, timeout=10, env=self.x_env)

    def page_processes(self):
        """Pids of the launcher's live page processes (WebKit's web processes), which run
        under bubblewrap's processes when they are sandboxed."""
        children = {}
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % name) as f:
                    stat = f.read()
                with open("/proc/%s/cmdline" % name, "rb") as f:
                    program = f.read().split(b"\0")[0]
            except OSError:
                continue
            state, ppid = stat.rsplit(")", 1)[1].split()[:2]
            if state != "Z":
                children.setdefault(int(ppid), []).append((int(name), program))
        found, todo = [], [self.proc.pid]
        while todo:
            for pid, program in children.get(todo.pop(), []):
                todo.append(pid)
                if os.path.basename(program) == b"WebKitWebProcess":
                    found.append(pid)
        return found

    def other_windows(self):
        """The launcher's visible windows other than its main window (dialogs)."""
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(self.proc.pid)],
                             capture_output=True, text=True, env=self.x_env).stdout
        return [w for w in out.split() if w != self.window]

    def dialog_key(self, keys):
        """Presses keys in the launcher's one dialog window."""
        dialog = wait_until(lambda: (self.other_windows() or [None])[0], 10, what="a dialog")
        subprocess.run(["xdotool", "windowactivate", "--sync", dialog], capture_output=True,
                       timeout=10, env=self.x_env)
        subprocess.run(["xdotool", "key", "--clearmodifiers", keys], check=True, timeout=10,
                       env=self.x_env)

    def close_via_window_manager(self):
        subprocess.run(["wmctrl", "-i", "-c", self.window], check=True, timeout=10,
                       env=self.x_env)

    def screenshot(self, name, window=None):
        # The DOM is reported before WebKit has painted it; give the paint a moment.
        time.sleep(1.0)
        os.makedirs(SCREENS, exist_ok=True)
        path = os.path.join(SCREENS, name + ".png")
        target = window or self.window or "root"
        subprocess.run(["/usr/bin/import", "-window", target, path], capture_output=True,
                       timeout=30, env=self.x_env)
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


def no_core_files():
    # A launcher ended by SIGABRT must not spend the test's seconds writing a core file.
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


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

    def launch(self, binary=E2E_BINARY, preferred_ports=False, prefix=(), **extra_env):
        """Starts the launcher; unless `preferred_ports` or a port is remembered already, it
        finds a free port remembered."""
        if not preferred_ports and not os.path.exists(self.sandbox.port_file()):
            self.sandbox.remember_free_port()
        # Pages of an earlier launch must not answer for this one.
        self.since = self.observer.mark()
        launcher = Launcher(self.sandbox, self.sandbox.env(self.observer, **extra_env), binary,
                            name="launcher%d" % len(self.launchers), prefix=prefix)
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
        # Whatever a launcher left behind: engines, uv, their children.
        for pid, _ in processes_with_env(self.sandbox.marker()):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        self.observer.close()
        self.sandbox.remove()

    def assert_engines_gone(self):
        for run in self.sandbox.engine_runs():
            wait_until(lambda: process_gone(run["pid"]), 5, what="engine %d to end" % run["pid"])
