#!/usr/bin/env python3
"""Measures the launcher beside its floor and its rival, side by side in one run.

The floor is `bare`, the smallest GTK 3 + WebKitGTK program showing the same page; the rival is
Chromium's app window on the same engine page. "Painted" is read from the screen (bench/pixwatch
follows the X server's damage and counts pixels of the pages' own colours); engine events come
from the demo engine's bench log and from bench/stamp, which stands in for the installed engine
executable and notes the moment it is spawned. Run through scripts/bench, which builds the
helpers and starts the X display.
"""
import argparse
import json
import os
import platform
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import report  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build")
HELPERS = os.path.join(BUILD, "bench")
ENGINES = {
    # Built like a real engine: FastAPI and uvicorn imported before anything else happens.
    "heavy": os.path.join(ROOT, "bench", "heavy_engine.py"),
    # The small stand-in of the tests: a plain http.server, ready in about 140 ms.
    "demo": os.path.join(ROOT, "examples", "demo-engine", "zelkor"),
}
ENGINE = ENGINES["heavy"]  # set from --engine
SPLASH_PAGE = os.path.join(ROOT, "assets", "index.html")
APP_ID = "com.quarrowind.skyloom"

# Colours that exist only once the page itself is on screen: the splash logo's green (also in the
# engine page's logo), the engine page's crash-button border, and the dark page and window.
WATCHES = {"green": ("34E879", 20), "pink": ("FF5C7A", 50), "dark": ("0A0A0A", 300000)}
MS = 1e6

# The WebKit configurations the frame-rate phase tries in the bare program (with the launcher's
# sandbox): the hardware-acceleration policy, and Skia's CPU painting with composition.
FPS_CONFIGS = [
    ("never", ["--policy", "never"], {}),
    ("always", ["--policy", "always"], {}),
    ("always_cpu", ["--policy", "always"], {"WEBKIT_SKIA_ENABLE_CPU_RENDERING": "1"}),
    ("always_cpu_2threads", ["--policy", "always"],
     {"WEBKIT_SKIA_ENABLE_CPU_RENDERING": "1", "WEBKIT_SKIA_CPU_PAINTING_THREADS": "2"}),
]
WORKLOADS = ["canvas", "table", "transform", "webgl"]

CHROMIUM_FLAGS = ["--no-sandbox", "--disable-gpu", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update",
                  "--disable-sync", "--window-size=1200,800"]


class Timeout(Exception):
    pass


def now_ns():
    return time.monotonic_ns()


def wait_for(check, timeout, what):
    """Polls check() until it gives something other than None; Timeout after `timeout` s."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value is not None:
            return value
        if time.monotonic() >= deadline:
            raise Timeout("timed out after %.0f s waiting for %s" % (timeout, what))
        time.sleep(0.01)


class PixWatch:
    """The screen watcher's reports: (ns, name, count, "up"|"down"), in order."""

    def __init__(self):
        args = [os.path.join(HELPERS, "pixwatch")]
        args += ["%s=%s:%d" % (name, rgb, least) for name, (rgb, least) in WATCHES.items()]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.events = []
        self.shown = {name: False for name in WATCHES}
        self.cond = threading.Condition()
        first = self.proc.stdout.readline()
        if not first.startswith("ready "):
            raise RuntimeError("pixwatch did not start: %r" % first)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            ns, name, count, direction = line.split()
            with self.cond:
                self.events.append((int(ns), name, int(count), direction))
                self.shown[name] = direction == "up"
                self.cond.notify_all()

    def first(self, name, direction, after):
        with self.cond:
            for ns, n, _, d in self.events:
                if n == name and d == direction and ns >= after:
                    return ns
        return None

    def wait(self, name, direction, after, timeout):
        return wait_for(lambda: self.first(name, direction, after), timeout,
                        "%s %s on screen" % (name, direction))

    def wait_clear(self, timeout=20):
        """Waits until none of the watched colours is on screen (the previous window is gone)."""
        def clear():
            with self.cond:
                return True if not any(self.shown.values()) else None
        wait_for(clear, timeout, "an empty screen")

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=5)


class BenchLog:
    """Entries the stamp and the demo engine append: (kind, ns, pid, rest)."""

    def __init__(self, path):
        self.path = path

    def entries(self):
        try:
            with open(self.path) as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return []
        out = []
        for line in lines:
            parts = line.split(" ", 3)
            if len(parts) >= 3:
                out.append((parts[0], int(parts[1]), int(parts[2]), parts[3] if len(parts) > 3 else ""))
        return out

    def first(self, kind, after, test=lambda rest: True):
        for k, ns, pid, rest in self.entries():
            if k == kind and ns >= after and test(rest):
                return ns, pid
        return None

    def wait(self, kind, after, timeout, test=lambda rest: True, what=None):
        return wait_for(lambda: self.first(kind, after, test), timeout, what or kind)


def is_engine_start(rest):
    return "--port" in rest.split()


def is_page_request(rest):
    return not rest.startswith("/api/")


# ---------------------------------------------------------------- processes and /proc


def proc_table():
    """{pid: (ppid, name)} of every process now."""
    table = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        table[int(entry)] = (ppid, name)
    return table


def descendants(root, table=None):
    table = table or proc_table()
    children = {}
    for pid, (ppid, _) in table.items():
        children.setdefault(ppid, []).append(pid)
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        if pid in table:
            out.append(pid)
        todo.extend(children.get(pid, []))
    return out


def cmdline_has(pid, marker):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return marker.encode() in f.read()
    except OSError:
        return False


def program_pids(root, exclude=(), marker=None):
    """The program's processes: `root` and its descendants, without the trees in `exclude`;
    with `marker`, also processes that left the tree but carry it on their command line."""
    table = proc_table()
    excluded = set()
    for pid in exclude:
        excluded.update(descendants(pid, table))
    pids = [p for p in descendants(root, table) if p not in excluded]
    if marker:
        pids += [p for p in table if p not in pids and p not in excluded and cmdline_has(p, marker)]
    return pids


def memory_kb(pids, by_process=None):
    """Summed Pss and Private_Clean + Private_Dirty of the processes, in kB; with a dict in
    `by_process`, also each process's own figures under its name."""
    pss = private = 0
    table = proc_table() if by_process is not None else {}
    for pid in pids:
        mine = [0, 0]
        try:
            with open("/proc/%d/smaps_rollup" % pid) as f:
                for line in f:
                    key, _, rest = line.partition(":")
                    if key == "Pss":
                        mine[0] += int(rest.split()[0])
                    elif key in ("Private_Clean", "Private_Dirty"):
                        mine[1] += int(rest.split()[0])
        except (OSError, ValueError):
            continue
        pss += mine[0]
        private += mine[1]
        if by_process is not None:
            name = "%s[%d]" % (table.get(pid, (0, "?"))[1], pid)
            by_process[name] = mine
    return pss, private


def thread_cpu_ns(pids):
    """{(pid, tid): nanoseconds on a CPU} of every thread of the processes now."""
    out = {}
    for pid in pids:
        try:
            tids = os.listdir("/proc/%d/task" % pid)
        except OSError:
            continue
        for tid in tids:
            try:
                with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                    out[(pid, int(tid))] = int(f.read().split()[0])
            except OSError:
                pass
    return out


class CpuMeter:
    """CPU time of a changing set of processes over a window, per process. Threads are sampled
    through the window and keep their last value after they end, so a thread that exits does not
    take its time away with it (the time of one that lives and dies between two samples is lost)."""

    def __init__(self, pids):
        self.pids = pids
        self.start = thread_cpu_ns(pids())
        self.last = dict(self.start)

    def sample(self):
        self.last.update(thread_cpu_ns(self.pids()))

    def used(self):
        """{pid: nanoseconds used since the start}."""
        self.sample()
        out = {}
        for key, value in self.last.items():
            out[key[0]] = out.get(key[0], 0) + value - self.start.get(key, 0)
        return out


def stat_cpu_ms(pid):
    """User + system CPU of a whole process (its ended threads included), in ms."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except OSError:
        return None
    fields = stat[stat.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) * 1000 // os.sysconf("SC_CLK_TCK")


class StartCpu:
    """CPU spent by a program's processes from its exec until stop(), split into the engine
    (Python: the desktop-mode check and the engine) and the rest. Sampled every 20 ms, so a
    process keeps what it had used at its last sample after it ends."""

    def __init__(self, root):
        self.root = root
        self.used = {}
        self.engine = set()
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.done.is_set():
            table = proc_table()
            for pid in descendants(self.root, table):
                value = stat_cpu_ms(pid)
                if value is not None:
                    self.used[pid] = value
                    if table[pid][1] in ("python3", "zelkor", "heavy_engine.py"):
                        self.engine.add(pid)
            self.done.wait(0.02)

    def stop(self):
        """(all ms, engine ms) used so far."""
        self.done.set()
        self.thread.join()
        return sum(self.used.values()), sum(v for p, v in self.used.items() if p in self.engine)


def meta_ok(port):
    """One probe as the launcher sends it: true on a 200 from /api/v1/meta."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as c:
            c.sendall(b"GET /api/v1/meta HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            return c.recv(64).startswith(b"HTTP/1.1 200 ")
    except OSError:
        return False


def rss_kb(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def stop(proc, pids, how=signal.SIGTERM):
    """Ends a program we started and waits until every process of it is gone."""
    if proc.poll() is None:
        proc.send_signal(how)
    try:
        proc.wait(timeout=15)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    try:
        wait_for(lambda: True if not any(alive(p) for p in pids) else None, 10, "its processes to end")
    except Timeout:
        for pid in pids:
            if alive(pid):
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---------------------------------------------------------------- sandbox


class Sandbox:
    """Throw-away HOME, XDG directories and PATH; the engine "installed" as uv leaves it, with
    bench/stamp as its executable."""

    def __init__(self, root):
        self.root = root
        for d in ("home", "data", "cache", "config", "runtime", "tmp", "bin", "logs"):
            os.makedirs(self.path(d), exist_ok=True)
        os.chmod(self.path("runtime"), 0o700)
        tool = self.path("home", ".local/share/uv/tools/skyloom")
        os.makedirs(os.path.join(tool, "bin"), exist_ok=True)
        os.makedirs(os.path.join(tool, "lib/python3.12/site-packages/skyloom-1.0.5.dist-info"),
                    exist_ok=True)
        shutil.copy(os.path.join(HELPERS, "stamp"), os.path.join(tool, "bin", "zelkor"))
        self.count = 0

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def new_log(self):
        self.count += 1
        return self.path("logs", "run-%03d.log" % self.count)

    def env(self, log, extra=None):
        env = {
            "HOME": self.path("home"), "XDG_DATA_HOME": self.path("data"),
            "XDG_CACHE_HOME": self.path("cache"), "XDG_CONFIG_HOME": self.path("config"),
            "XDG_RUNTIME_DIR": self.path("runtime"), "TMPDIR": self.path("tmp"),
            "PATH": self.path("bin") + ":/usr/bin:/bin", "DISPLAY": os.environ["DISPLAY"],
            "NO_AT_BRIDGE": "1", "LANG": "C.UTF-8",
            "ZELKOR_BENCH_LOG": log, "ZELKOR_BENCH_ENGINE": ENGINE,
        }
        env.update(extra or {})
        return env

    def remember_port(self, port):
        """The launcher's port file, so that its engine takes a port no one else is using."""
        d = self.path("data", APP_ID)
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "engine-port"), "w") as f:
            f.write(str(port))


class StandaloneEngine:
    """The engine started by the bench itself, for the bare program and Chromium."""

    def __init__(self, sandbox):
        self.log = BenchLog(sandbox.new_log())
        started = now_ns()
        self.proc = subprocess.Popen(
            [ENGINE, "web", "--port", str(free_port()), "--parent-pid", str(os.getpid()),
             "--no-browser"], env=sandbox.env(self.log.path), stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        self.log.wait("listening", started, 30)
        self.port = int(next(e[3] for e in self.log.entries() if e[0] == "listening"))
        self.url = "http://127.0.0.1:%d/local" % self.port

    def close(self):
        stop(self.proc, [self.proc.pid], signal.SIGKILL)


# ---------------------------------------------------------------- one run of each program


class Bench:
    def __init__(self, args):
        self.args = args
        self.results = {}
        self.failures = []
        self.details = {}
        self.tmp = tempfile.mkdtemp(prefix="zelkor-bench-")
        self.sandbox = Sandbox(os.path.join(self.tmp, "sandbox"))
        self.screen = PixWatch()
        self.engine = StandaloneEngine(self.sandbox)
        self.launchers = {"launcher": (args.launcher, dict(args.env_after))}
        if args.baseline:
            self.launchers["before"] = (args.baseline, dict(args.env_before))

    def close(self):
        self.engine.close()
        self.screen.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def memory(self, who, pids):
        detail = {}
        pss, private = memory_kb(pids, detail)
        self.note(who, "pss", pss / 1024)
        self.note(who, "private", private / 1024)
        self.details.setdefault(who, {})["memory_kb"] = detail

    def note(self, who, metric, value):
        self.results.setdefault(who, {}).setdefault(metric, []).append(value)

    def fail(self, who, what, error):
        """Notes a failed run, with a screenshot of the moment, and goes on with the next."""
        shot = os.path.join(HELPERS, "failures", "%s-%d.png" % (who, len(self.failures) + 1))
        os.makedirs(os.path.dirname(shot), exist_ok=True)
        subprocess.run(["import", "-window", "root", shot], capture_output=True)
        self.failures.append("%s, %s: %s (screen: %s)" % (who, what, error, shot))
        print("  ! %s" % self.failures[-1], file=sys.stderr)

    def launch(self, argv, env, log_name):
        out = open(self.sandbox.path("logs", log_name), "ab")
        started = now_ns()
        proc = subprocess.Popen(argv, env=env, stdout=out, stderr=out, stdin=subprocess.DEVNULL)
        out.close()
        return proc, started

    def splash_painted(self, who, t0, start_cpu, record, metric_suffix):
        """Waits for the splash's first paint and its dark background, notes both and the CPU
        used until the paint; returns the engine's share of that CPU."""
        first = self.screen.wait("green", "up", t0, 60)
        total_cpu, engine_cpu = start_cpu.stop()
        dark = self.screen.wait("dark", "up", t0, 5)
        if record:
            self.note(who, "first_paint" + metric_suffix, (first - t0) / MS)
            self.note(who, "dark" + metric_suffix, (dark - t0) / MS)
            self.note(who, "cpu_to_paint" + metric_suffix, total_cpu)
        return engine_cpu

    def run_launcher(self, who, record=True, extra_env=None, metric_suffix="", hold=None):
        """One launcher run: splash, engine page, memory, then a killed engine and its restart.
        `hold(pids, proc, engine_pid, log)` runs once the page is up and idle, instead of the
        restart; pids() lists the launcher's processes without the engine."""
        binary, env_extra = self.launchers[who]
        log = BenchLog(self.sandbox.new_log())
        env = self.sandbox.env(log.path, {**env_extra, **(extra_env or {})})
        self.sandbox.remember_port(free_port())
        self.screen.wait_clear()
        proc, t0 = self.launch([binary], env, "%s.out" % who)
        start_cpu = StartCpu(proc.pid)
        pids = [proc.pid]
        engine_pid = None
        try:
            engine_cpu = self.splash_painted(who, t0, start_cpu, record, metric_suffix)
            if record:
                self.note(who, "engine_cpu_to_paint" + metric_suffix, engine_cpu)
            if metric_suffix:
                page = self.screen.wait("pink", "up", t0, 60)
                if record:
                    self.note(who, "engine_page" + metric_suffix, (page - t0) / MS)
                return
            spawn_ns, engine_pid = log.wait("spawn", t0, 60, is_engine_start, "engine spawn")
            listen_ns, _ = log.wait("listening", t0, 60)
            request_ns, _ = log.wait("request", listen_ns, 60, is_page_request, "page request")
            page = self.screen.wait("pink", "up", t0, 60)
            if record:
                check = log.first("spawn", t0, lambda rest: "--help" in rest.split())
                if check:
                    self.note(who, "t_check", (check[0] - t0) / MS)
                self.note(who, "t_spawn", (spawn_ns - t0) / MS)
                self.note(who, "t_listening", (listen_ns - t0) / MS)
                self.note(who, "t_request", (request_ns - t0) / MS)
                self.note(who, "engine_page", (page - t0) / MS)
                self.note(who, "listen_to_request", (request_ns - listen_ns) / MS)
                self.note(who, "listen_to_page", (page - listen_ns) / MS)
            time.sleep(self.args.settle)  # the definition of "loaded and idle", not a wait
            pids = program_pids(proc.pid, exclude=[engine_pid])
            if record:
                self.memory(who, pids)
            if hold:
                hold(lambda: program_pids(proc.pid, exclude=[engine_pid]), proc, engine_pid, log)
                return
            killed = now_ns()
            os.kill(engine_pid, signal.SIGKILL)
            respawn, engine_pid = log.wait("spawn", killed, 30, is_engine_start, "respawn")
            if record:
                self.note(who, "kill_to_spawn", (respawn - killed) / MS)
            again, _ = log.wait("request", killed, 30, is_page_request, "page request again")
            if record:
                self.note(who, "kill_to_request", (again - killed) / MS)
                relisten = log.first("listening", respawn)
                if relisten:
                    self.note(who, "restart_spawn_to_listening", (relisten[0] - respawn) / MS)
                    self.note(who, "restart_listening_to_request", (again - relisten[0]) / MS)
            # The overlay hides the page between the two; the page counts as back once its
            # colours return.
            gone = self.screen.wait("pink", "down", killed, 30)
            back = self.screen.wait("pink", "up", gone, 30)
            if record:
                self.note(who, "kill_to_page", (back - killed) / MS)
        except Timeout as e:
            self.fail(who, "run", e)
        finally:
            start_cpu.stop()
            pids = list(set(pids + program_pids(proc.pid)))
            if engine_pid:
                pids.append(engine_pid)
            stop(proc, pids)

    def run_bare(self, url, who="bare", record=True, metric_suffix="", hold=None):
        """The bare program on the splash page (file URL) or on the engine's page; as "bare_like"
        with the launcher's WebKit settings (compositing policy, page sandbox)."""
        on_engine = url.startswith("http")
        self.screen.wait_clear()
        flags = ["--like-launcher"] if who == "bare_like" else []
        proc, t0 = self.launch([os.path.join(HELPERS, "bare")] + flags + [url],
                               self.sandbox.env(self.sandbox.new_log()), "%s.out" % who)
        start_cpu = StartCpu(proc.pid)
        pids = [proc.pid]
        try:
            if on_engine:
                page = self.screen.wait("pink", "up", t0, 60)
                if record:
                    self.note(who, "engine_page" + metric_suffix, (page - t0) / MS)
                    request = self.engine.log.first("request", t0, is_page_request)
                    if request:
                        self.note(who, "request_to_page" + metric_suffix, (page - request[0]) / MS)
                if metric_suffix:
                    return
                time.sleep(self.args.settle)
                pids = program_pids(proc.pid)
                if record:
                    self.memory(who, pids)
                if hold:
                    hold(lambda: program_pids(proc.pid), proc, None, None)
            else:
                self.splash_painted(who, t0, start_cpu, record, metric_suffix)
        except Timeout as e:
            self.fail(who, "run", e)
        finally:
            start_cpu.stop()
            stop(proc, list(set(pids + program_pids(proc.pid))))

    def run_engine_alone(self, record=True, metric_suffix=""):
        """The engine's own path, no window: the desktop-mode check, then the start, probed
        every 250 ms (as the launcher does) until the first 200."""
        env = self.sandbox.env(self.sandbox.new_log())
        port = free_port()
        t0 = now_ns()
        subprocess.run([ENGINE, "web", "--help"], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True)
        proc = subprocess.Popen([ENGINE, "web", "--port", str(port), "--parent-pid",
                                 str(os.getpid()), "--no-browser"], env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 60
            while True:
                if meta_ok(port):
                    break
                if time.monotonic() > deadline or proc.poll() is not None:
                    self.fail("engine", "run", "no answer on port %d" % port)
                    return
                time.sleep(0.25)  # the launcher's own probe interval
            if record:
                self.note("engine", "engine_path" + metric_suffix, (now_ns() - t0) / MS)
        finally:
            stop(proc, [proc.pid], signal.SIGKILL)

    def run_chromium(self, record=True, hold=None):
        profile = tempfile.mkdtemp(prefix="chromium-", dir=self.tmp)
        self.screen.wait_clear()
        argv = [self.args.chromium, "--app=" + self.engine.url, "--user-data-dir=" + profile]
        proc, t0 = self.launch(argv + CHROMIUM_FLAGS, self.sandbox.env(self.sandbox.new_log()),
                               "chromium.out")
        pids = [proc.pid]
        try:
            page = self.screen.wait("pink", "up", t0, 90)
            if record:
                self.note("chromium", "engine_page", (page - t0) / MS)
            time.sleep(self.args.settle)
            pids = program_pids(proc.pid, marker=profile)
            if record:
                self.memory("chromium", pids)
            if hold:
                hold(lambda: program_pids(proc.pid, marker=profile), proc, None, None)
        except Timeout as e:
            self.fail("chromium", "run", e)
        finally:
            stop(proc, list(set(pids + program_pids(proc.pid, marker=profile))))
            shutil.rmtree(profile, ignore_errors=True)

    def run_fps(self, who, workload, suffix):
        """One program on one workload page; notes the frame rate the page counted, and the
        memory once the canvas workload has stopped drawing."""
        self.screen.wait_clear()
        base = "http://127.0.0.1:%d/bench/%s" % (self.engine.port, workload)
        profile = None
        log = self.engine.log
        if who == "launcher":
            binary, env_extra = self.launchers["launcher"]
            log = BenchLog(self.sandbox.new_log())
            env = self.sandbox.env(log.path, {**env_extra, "ZELKOR_BENCH_WORKLOAD": workload})
            self.sandbox.remember_port(free_port())
            argv = [binary]
        elif who == "chromium":
            profile = tempfile.mkdtemp(prefix="chromium-", dir=self.tmp)
            argv = [self.args.chromium, "--app=" + base, "--user-data-dir=" + profile] + CHROMIUM_FLAGS
            env = self.sandbox.env(self.sandbox.new_log())
        else:
            flags, extra = next((f, e) for name, f, e in FPS_CONFIGS if "bare:" + name == who)
            argv = [os.path.join(HELPERS, "bare"), "--like-launcher"] + flags + [base]
            env = self.sandbox.env(self.sandbox.new_log(), extra)
        proc, t0 = self.launch(argv, env, "fps.out")
        pids = [proc.pid]
        key = "fps:" + who
        try:
            _, rest = wait_for(lambda: next(
                ((ns, r) for k, ns, _, r in log.entries()
                 if k == "fps" and ns >= t0 and r.split()[0] == workload), None), 60,
                "%s frame rate of %s" % (workload, who))
            self.note(key, workload + suffix, float(rest.split()[1]))
            if workload == "canvas" and not suffix:
                engine = log.first("spawn", t0, is_engine_start) if who == "launcher" else None
                pids = program_pids(proc.pid, exclude=[engine[1]] if engine else [], marker=profile)
                pss, private = memory_kb(pids)
                self.note(key, "pss", pss / 1024)
                self.note(key, "private", private / 1024)
        except Timeout as e:
            self.fail(who, "fps " + workload + suffix, e)
        finally:
            stop(proc, list(set(pids + program_pids(proc.pid, marker=profile))))
            if profile:
                shutil.rmtree(profile, ignore_errors=True)

    # ------------------------------------------------------------ phases

    def phase_fps(self):
        """Frame rates of the workload pages, quiet and with the cores busy, interleaved."""
        programs = ["launcher"] + ["bare:" + name for name, _, _ in FPS_CONFIGS]
        if self.args.chromium:
            programs.append("chromium")
        for suffix in ("", "_loaded"):
            burners = [subprocess.Popen([sys.executable, "-c", "while True: pass"])
                       for _ in range(self.args.burners if suffix else 0)]
            try:
                for i in range(self.args.fps_runs):
                    print("fps round %d/%d%s" % (i + 1, self.args.fps_runs, suffix), file=sys.stderr)
                    for workload in WORKLOADS:
                        for who in self.rotate(programs, i):
                            # Chromium with its GPU off has no WebGL: the page never counts.
                            if who == "chromium" and workload == "webgl":
                                continue
                            self.run_fps(who, workload, suffix)
            finally:
                for b in burners:
                    b.kill()
                    b.wait()

    def rotate(self, jobs, i):
        k = i % len(jobs)
        return jobs[k:] + jobs[:k]

    def phase_runs(self):
        splash = "file://" + SPLASH_PAGE
        jobs = [lambda w=w: self.run_launcher(w) for w in self.launchers]
        jobs += [lambda: self.run_bare(splash), lambda: self.run_bare(self.engine.url),
                 lambda: self.run_bare(splash, who="bare_like"),
                 lambda: self.run_bare(self.engine.url, who="bare_like"),
                 self.run_engine_alone]
        if self.args.chromium:
            jobs.append(self.run_chromium)
        print("warm-up: one unrecorded run of each", file=sys.stderr)
        for w in self.launchers:
            self.run_launcher(w, record=False)
        self.run_bare(splash, record=False)
        self.run_bare(self.engine.url, record=False)
        self.run_bare(self.engine.url, who="bare_like", record=False)
        self.run_engine_alone(record=False)
        if self.args.chromium:
            self.run_chromium(record=False)
        for i in range(self.args.runs):
            print("round %d/%d" % (i + 1, self.args.runs), file=sys.stderr)
            for job in self.rotate(jobs, i):
                job()

    def phase_loaded(self):
        """exec -> first paint again, with two busy processes competing for the two cores."""
        burners = [subprocess.Popen([sys.executable, "-c", "while True: pass"])
                   for _ in range(self.args.burners)]
        splash = "file://" + SPLASH_PAGE
        try:
            jobs = [lambda w=w: self.run_launcher(w, metric_suffix="_loaded") for w in self.launchers]
            jobs += [lambda: self.run_bare(splash, metric_suffix="_loaded"),
                     lambda: self.run_bare(self.engine.url, metric_suffix="_loaded"),
                     lambda: self.run_engine_alone(metric_suffix="_loaded")]
            for i in range(self.args.loaded_runs):
                print("loaded round %d/%d" % (i + 1, self.args.loaded_runs), file=sys.stderr)
                for job in self.rotate(jobs, i):
                    job()
        finally:
            for b in burners:
                b.kill()
                b.wait()

    def idle_hold(self, who):
        def hold(pids, proc, engine_pid, log):
            meter = CpuMeter(pids)
            t0 = now_ns()
            end_at = time.monotonic() + self.args.idle
            while time.monotonic() < end_at:  # the measurement window itself
                time.sleep(min(0.25, max(0.0, end_at - time.monotonic())))
                meter.sample()
            used = meter.used()
            elapsed = now_ns() - t0
            self.note(who, "idle_cpu", 100.0 * sum(used.values()) / elapsed)
            table = proc_table()
            self.details.setdefault(who, {})["idle_cpu_percent"] = {
                "%s[%d]" % (table.get(p, (0, "?"))[1], p): round(100.0 * v / elapsed, 3)
                for p, v in used.items()}
        return hold

    def phase_idle(self):
        for who in self.launchers:
            print("idle: %s" % who, file=sys.stderr)
            self.run_launcher(who, record=False, hold=self.idle_hold(who))
        print("idle: bare", file=sys.stderr)
        self.run_bare(self.engine.url, record=False, hold=self.idle_hold("bare"))
        if self.args.chromium:
            print("idle: chromium", file=sys.stderr)
            self.run_chromium(record=False, hold=self.idle_hold("chromium"))

    def flood_hold(self, who):
        def hold(pids, proc, engine_pid, log):
            rss = [rss_kb(proc.pid)]
            meter = CpuMeter(lambda: [proc.pid])
            t0 = now_ns()
            w0 = self.flood_written(log, engine_pid)
            end_at = time.monotonic() + self.args.flood
            while time.monotonic() < end_at:
                time.sleep(min(1.0, max(0.0, end_at - time.monotonic())))  # RSS once a second
                rss.append(rss_kb(proc.pid))
                meter.sample()
            used = meter.used().get(proc.pid, 0)
            elapsed = now_ns() - t0
            w1 = self.flood_written(log, engine_pid)
            self.note(who, "flood_cpu", 100.0 * used / elapsed)
            self.note(who, "flood_rss_start", rss[0] / 1024)
            self.note(who, "flood_rss_end", rss[-1] / 1024)
            self.note(who, "flood_rss_max", max(r for r in rss if r) / 1024)
            if w0 and w1 and w1[0] > w0[0]:
                self.note(who, "flood_rate", (w1[1] - w0[1]) / ((w1[0] - w0[0]) / 1e9) / 1e6)
        return hold

    @staticmethod
    def flood_written(log, engine_pid):
        """(ns, bytes) of the engine's latest stderr total."""
        entries = [e for e in log.entries() if e[0] == "stderr" and e[2] == engine_pid]
        return (entries[-1][1], int(entries[-1][3])) if entries else None

    def phase_flood(self):
        for who in self.launchers:
            print("stderr flood: %s" % who, file=sys.stderr)
            self.run_launcher(who, record=False, hold=self.flood_hold(who),
                              extra_env={"ZELKOR_BENCH_STDERR_RATE": "10000000"})

    def phase_sizes(self):
        for who, (binary, _) in self.launchers.items():
            self.note(who, "stripped_kb", stripped_size(binary) / 1024)
        self.note("bare", "stripped_kb", stripped_size(os.path.join(HELPERS, "bare")) / 1024)


def stripped_size(binary):
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "stripped")
        subprocess.run(["strip", "--strip-all", "-o", out, binary], check=True)
        return os.path.getsize(out)


def machine_facts():
    def first_line(cmd):
        try:
            return subprocess.run(cmd, capture_output=True, text=True).stdout.strip().splitlines()[0]
        except (OSError, IndexError):
            return "?"
    cpu = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        mem_gib = int(f.readline().split()[1]) / 1024 / 1024
    debian = "?"
    if os.path.exists("/etc/debian_version"):
        debian = open("/etc/debian_version").read().strip()
    return {
        "cpu": "%s, %d cores" % (cpu, os.cpu_count()),
        "memory": "%.0f GiB" % mem_gib,
        "system": "Debian %s, Linux %s" % (debian, platform.release()),
        "webkitgtk": first_line(["pkg-config", "--modversion", "webkit2gtk-4.1"]),
        "gtk": first_line(["pkg-config", "--modversion", "gtk+-3.0"]),
        "chromium": first_line(["chromium", "--version"]) if shutil.which("chromium") else "not installed",
        "display": "Xvfb 1600x1000x24, openbox, software rendering",
    }


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def parse_env(pairs):
    out = []
    for pair in pairs:
        key, sep, value = pair.partition("=")
        if not sep:
            raise argparse.ArgumentTypeError("expected NAME=VALUE, got %r" % pair)
        out.append((key, value))
    return out


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--launcher", default=os.path.join(BUILD, "skyloom-desktop"))
    p.add_argument("--baseline", help="another skyloom-desktop, measured as the 'before' column")
    p.add_argument("--baseline-label", help="how the docs name the baseline (default: its path)")
    p.add_argument("--runs", type=int, help="recorded rounds (default 15)")
    p.add_argument("--loaded-runs", type=int, help="rounds with busy cores (default 10)")
    p.add_argument("--burners", type=int, default=2, help="busy processes when loaded (default 2)")
    p.add_argument("--settle", type=float, help="seconds a loaded page idles before memory is read (default 3)")
    p.add_argument("--idle", type=float, help="idle CPU window in seconds (default 60)")
    p.add_argument("--flood", type=float, help="stderr flood window in seconds (default 20)")
    p.add_argument("--quick", action="store_true",
                   help="defaults for a short check: 2 rounds, 1 loaded, settle 1 s, idle 5 s, flood 3 s")
    p.add_argument("--no-chromium", action="store_true")
    p.add_argument("--engine", choices=sorted(ENGINES), default="heavy",
                   help="heavy: FastAPI + uvicorn, like a real engine (default); demo: the tests' engine")
    p.add_argument("--env-after", action="append", default=[], metavar="NAME=VALUE",
                   help="extra environment for the launcher's runs")
    p.add_argument("--env-before", action="append", default=[], metavar="NAME=VALUE",
                   help="extra environment for the baseline's runs")
    p.add_argument("--fps-runs", type=int, default=2, help="rounds of the frame-rate phase (default 2)")
    p.add_argument("--only", default="runs,loaded,idle,flood,sizes,fps",
                   help="comma-separated phases to run (runs, loaded, idle, flood, sizes, fps)")
    p.add_argument("--json", default=os.path.join(HELPERS, "results.json"))
    p.add_argument("--docs", action="store_true", help="write docs/performance.md and .svg")
    p.add_argument("--report", metavar="JSON", help="only print (and with --docs write) a saved run")
    args = p.parse_args()
    if args.report:
        with open(args.report) as f:
            saved = json.load(f)
        print(report.table_text(saved))
        if args.docs:
            report.write_docs(saved, ROOT)
        return 0
    defaults = dict(runs=2, loaded_runs=1, settle=1.0, idle=5.0, flood=3.0) if args.quick else \
        dict(runs=15, loaded_runs=10, settle=3.0, idle=60.0, flood=20.0)
    for name, value in defaults.items():
        if getattr(args, name) is None:
            setattr(args, name, value)
    args.env_after = parse_env(args.env_after)
    args.env_before = parse_env(args.env_before)
    args.chromium = None if args.no_chromium else shutil.which("chromium")
    global ENGINE
    ENGINE = ENGINES[args.engine]
    phases = args.only.split(",")

    bench = Bench(args)
    load_before = load_average()
    started = time.time()
    try:
        if "runs" in phases:
            bench.phase_runs()
        if "loaded" in phases and args.loaded_runs > 0:
            bench.phase_loaded()
        if "idle" in phases:
            bench.phase_idle()
        if "flood" in phases:
            bench.phase_flood()
        if "sizes" in phases:
            bench.phase_sizes()
        if "fps" in phases:
            bench.phase_fps()
    finally:
        bench.close()
    saved = {
        "results": bench.results, "failures": bench.failures, "details": bench.details,
        "machine": machine_facts(),
        "parameters": {"runs": args.runs, "loaded_runs": args.loaded_runs, "burners": args.burners,
                       "settle_s": args.settle, "idle_s": args.idle, "flood_s": args.flood,
                       "baseline": args.baseline_label or args.baseline, "env_after": args.env_after,
                       "env_before": args.env_before, "phases": phases, "engine": args.engine,
                       "fps_runs": args.fps_runs},
        "load_average": {"start": load_before, "end": load_average()},
        "wall_s": round(time.time() - started),
        "date": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
    }
    os.makedirs(os.path.dirname(args.json), exist_ok=True)
    with open(args.json, "w") as f:
        json.dump(saved, f, indent=1)
    print(report.table_text(saved))
    if args.docs:
        report.write_docs(saved, ROOT)
    return 1 if bench.failures else 0


if __name__ == "__main__":
    sys.exit(main())
