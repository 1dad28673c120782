"""Turns a saved bench run into the table, docs/performance.md and docs/performance.svg."""
import os
import statistics

# (metric, figure, unit); ms figures are medians with their spread.
ROWS = [
    ("first_paint", "exec → first web content painted", "ms"),
    ("first_paint_loaded", "… with busy processes added (loaded)", "ms"),
    ("cpu_to_paint", "CPU used from exec to first paint, all processes", "ms"),
    ("engine_cpu_to_paint", "… of which Python (desktop-mode check, engine start)", "ms"),
    ("dark", "exec → window painted dark", "ms"),
    ("engine_page", "exec → engine page painted", "ms"),
    ("engine_page_loaded", "… with busy processes added (loaded)", "ms"),
    ("engine_path", "engine alone, no window: desktop-mode check, start, first 200 (250 ms probes)", "ms"),
    ("engine_path_loaded", "… loaded", "ms"),
    ("request_to_page", "engine page requested → painted", "ms"),
    ("request_to_page_loaded", "… loaded", "ms"),
    ("listen_to_request", "engine listening → page requested", "ms"),
    ("listen_to_page", "engine listening → engine page painted", "ms"),
    ("kill_to_spawn", "engine killed → new engine spawned", "ms"),
    ("kill_to_request", "engine killed → page requested again", "ms"),
    ("kill_to_page", "engine killed → page painted again", "ms"),
    ("restart_spawn_to_listening", "… of which: new engine spawned → listening", "ms"),
    ("restart_listening_to_request", "… of which: listening → page requested", "ms"),
    ("pss", "PSS, program + WebKit processes, engine page idle", "MB"),
    ("private", "private memory (Private_Clean + Private_Dirty)", "MB"),
    ("idle_cpu", "idle CPU, % of a core", "%"),
    ("flood_cpu", "engine writing 10 MB/s to stderr: launcher CPU, % of a core", "%"),
    ("flood_rss", "… launcher RSS at start → end (max)", "rss"),
    ("flood_rate", "… stderr rate the engine achieved", "MB/s"),
    ("stripped_kb", "stripped binary", "KB"),
]

TIMELINE = [
    ("dark", "window painted dark"),
    ("first_paint", "first web content painted"),
    ("t_check", "desktop-mode check spawned (`zelkor web --help`)"),
    ("t_spawn", "engine spawned"),
    ("t_listening", "engine listening"),
    ("t_request", "engine page requested"),
    ("engine_page", "engine page painted"),
]

COLUMNS = [("launcher", "launcher"), ("before", "before"), ("bare", "bare WebKitGTK"),
           ("bare_like", "bare, launcher's WebKit settings"), ("engine", "engine alone"),
           ("chromium", "Chromium --app")]


def median(values):
    return statistics.median(values) if values else None


def spread(values):
    """The middle half (25th to 75th percentile) of the values."""
    if len(values) < 2:
        return None
    q = statistics.quantiles(values, n=4, method="inclusive")
    return q[0], q[2]


def values(saved, who, metric):
    return saved["results"].get(who, {}).get(metric, [])


def columns(saved):
    return [(k, title) for k, title in COLUMNS if k in saved["results"]]


def cell(saved, who, metric, unit):
    if unit == "rss":
        start, end = values(saved, who, "flood_rss_start"), values(saved, who, "flood_rss_end")
        top = values(saved, who, "flood_rss_max")
        if not start:
            return "–"
        return "%.1f → %.1f MB (%.1f)" % (median(start), median(end), median(top))
    vals = values(saved, who, metric)
    if not vals:
        return "–"
    m = median(vals)
    if unit == "ms":
        s = spread(vals)
        return "%.0f (%.0f–%.0f)" % (m, s[0], s[1]) if s else "%.0f" % m
    if unit == "%":
        return "%.2f %%" % m
    if unit == "MB":
        s = spread(vals)
        return "%.0f (%.0f–%.0f)" % (m, s[0], s[1]) if s else "%.0f" % m
    if unit == "MB/s":
        return "%.1f MB/s" % m
    return "%.0f %s" % (m, unit)


def ratio(saved, a, b, metric):
    x, y = median(values(saved, a, metric)), median(values(saved, b, metric))
    if x is None or y is None or y == 0:
        return "–"
    return "%.2f ×" % (x / y)


def ratio_columns(saved):
    have = saved["results"]
    out = []
    if "bare" in have:
        out.append(("launcher ÷ bare", "launcher", "bare"))
    if "bare_like" in have:
        out.append(("launcher ÷ bare (same settings)", "launcher", "bare_like"))
    if "chromium" in have:
        out.append(("launcher ÷ Chromium", "launcher", "chromium"))
    if "before" in have:
        out.append(("after ÷ before", "launcher", "before"))
    return out


def table_rows(saved):
    cols = columns(saved)
    ratios = ratio_columns(saved)
    head = ["figure"] + ["%s" % t for _, t in cols] + [r[0] for r in ratios]
    rows = []
    for metric, label, unit in ROWS:
        line = [label] + [cell(saved, who, metric, unit) for who, _ in cols]
        if all(c == "–" for c in line[1:]):
            continue
        key = "flood_rss_end" if unit == "rss" else metric
        line += [ratio(saved, a, b, key) if unit not in ("%", "MB/s") else "–" for _, a, b in ratios]
        rows.append(line)
    return head, rows


def targets(saved):
    """(target, measured, met) for every goal that this run can judge."""
    out = []

    def med(who, metric):
        return median(values(saved, who, metric))

    def add(text, measured, ok):
        out.append((text, measured, "met" if ok else "not met"))

    for metric, what in (("first_paint", "as the machine is"), ("first_paint_loaded", "loaded")):
        a, b = med("launcher", metric), med("bare", metric)
        if a and b:
            add("exec → first paint ≤ 1.05 × bare, %s" % what, "%.2f ×" % (a / b), a <= 1.05 * b)
    # The engine page's floor: whichever comes later, the engine ready (measured alone) or the
    # window's first paint (bare), and then the bare program's own request → paint.
    for suffix, what in (("", "as the machine is"), ("_loaded", "loaded")):
        engine, paint = med("engine", "engine_path" + suffix), med("bare", "first_paint" + suffix)
        tail, a = med("bare", "request_to_page" + suffix), med("launcher", "engine_page" + suffix)
        if engine and paint and tail and a:
            floor = max(engine, paint) + tail
            add("exec → engine page painted ≤ floor + 150 ms, %s (floor %.0f ms)" % (what, floor),
                "%+.0f ms" % (a - floor), a <= floor + 150)
        # The same floor from the bare program with the launcher's WebKit settings.
        paint = med("bare_like", "first_paint" + suffix)
        tail = med("bare_like", "request_to_page" + suffix)
        if engine and paint and tail and a:
            floor = max(engine, paint) + tail
            add("… the same from bare with the launcher's settings, %s (floor %.0f ms)"
                % (what, floor), "%+.0f ms" % (a - floor), a <= floor + 150)
    for metric in ("pss", "private"):
        a, b = med("launcher", metric), med("bare_like", metric)
        if a and b:
            add("%s ≤ 1.05 × bare with the launcher's settings" %
                ("PSS" if metric == "pss" else "private memory"), "%.2f ×" % (a / b), a <= 1.05 * b)
    for metric, limit in (("kill_to_spawn", 150), ("kill_to_request", 400)):
        a = med("launcher", metric)
        if a is not None:
            add("%s ≤ %d ms" % (dict((r[0], r[1]) for r in ROWS)[metric], limit), "%.0f ms" % a,
                a <= limit)
    a, b = med("launcher", "listen_to_page"), med("before", "listen_to_page")
    if a and b:
        add("engine listening → page painted ≤ 0.5 × before", "%.2f ×" % (a / b), a <= 0.5 * b)
    for metric, limit in (("pss", 0.5), ("private", 0.6)):
        a, b = med("launcher", metric), med("chromium", metric)
        if a and b:
            add("%s ≤ %.1f × Chromium" % ("PSS" if metric == "pss" else "private memory", limit),
                "%.2f ×" % (a / b), a <= limit * b)
    a, b = med("launcher", "idle_cpu"), med("bare", "idle_cpu")
    if a is not None and b is not None:
        add("idle CPU ≤ bare + 0.02 % of a core", "%+.3f %%" % (a - b), a <= b + 0.02)
    a = med("launcher", "stripped_kb")
    if a is not None:
        add("stripped binary ≤ 300 KB", "%.0f KB" % a, a <= 300)
    return out


def timeline_rows(saved):
    whos = [w for w in ("launcher", "before") if w in saved["results"]]
    rows = []
    for metric, label in TIMELINE:
        cells = []
        for who in whos:
            m = median(values(saved, who, metric))
            cells.append("%.0f" % m if m is not None else "–")
        if any(c != "–" for c in cells):
            rows.append([label] + cells)
    return ["ms after exec (median)"] + whos, rows


FPS_WORKLOADS = [("canvas", "canvas 2D, 2000 rectangles a frame"),
                 ("table", "5000-row table scrolled every frame"),
                 ("transform", "300 boxes in CSS transform animations"),
                 ("webgl", "WebGL, 20000 triangles a frame")]
FPS_TITLES = {"launcher": "launcher", "bare:never": "bare, compositing off (the launcher's)",
              "bare:always": "bare, compositing on (WebKit's default)",
              "bare:always_cpu": "bare, compositing on, CPU painting",
              "bare:always_cpu_2threads": "bare, compositing on, CPU painting, 2 threads",
              "chromium": "Chromium --app"}


def fps_programs(saved):
    return [w for w in FPS_TITLES if "fps:" + w in saved["results"]]


def fps_rows(saved):
    """Frames per second by workload (quiet, then loaded), one column per program, then PSS
    after the canvas workload; with launcher ÷ Chromium."""
    whos = fps_programs(saved)
    if not whos:
        return None
    head = ["workload"] + [FPS_TITLES[w] for w in whos]
    if "chromium" in whos:
        head.append("launcher ÷ Chromium")
    rows = []
    for suffix, note in (("", ""), ("_loaded", ", loaded")):
        for workload, label in FPS_WORKLOADS:
            meds = [median(values(saved, "fps:" + w, workload + suffix)) for w in whos]
            if all(m is None for m in meds):
                continue
            line = [label + note] + ["%.1f" % m if m is not None else "–" for m in meds]
            if "chromium" in whos:
                a, b = meds[whos.index("launcher")], meds[whos.index("chromium")]
                line.append("%.2f ×" % (a / b) if a and b else "–")
            rows.append(line)
    for metric, label in (("pss", "PSS after the canvas workload, MB"),
                          ("private", "private memory after the canvas workload, MB")):
        meds = [median(values(saved, "fps:" + w, metric)) for w in whos]
        line = [label] + ["%.0f" % m if m is not None else "–" for m in meds]
        if "chromium" in whos:
            a, b = meds[whos.index("launcher")], meds[whos.index("chromium")]
            line.append("%.2f ×" % (a / b) if a and b else "–")
        rows.append(line)
    return head, rows


def fps_targets(saved):
    out = []
    for suffix, note in (("", "quiet"), ("_loaded", "loaded")):
        for workload, _ in FPS_WORKLOADS:
            a = median(values(saved, "fps:launcher", workload + suffix))
            b = median(values(saved, "fps:chromium", workload + suffix))
            if a and b:
                out.append(("%s ≥ 0.9 × Chromium's frame rate, %s" % (workload, note),
                            "%.2f ×" % (a / b), "met" if a >= 0.9 * b else "not met"))
    a = median(values(saved, "fps:launcher", "pss"))
    b = median(values(saved, "fps:chromium", "pss"))
    if a and b:
        out.append(("PSS on a workload page ≤ 0.7 × Chromium's", "%.2f ×" % (a / b),
                    "met" if a <= 0.7 * b else "not met"))
    return out


def text_table(head, rows):
    widths = [max(len(r[i]) for r in [head] + rows) for i in range(len(head))]
    def line(r):
        return "  ".join(c.ljust(widths[i]) for i, c in enumerate(r)).rstrip()
    return "\n".join([line(head), line(["-" * w for w in widths])] + [line(r) for r in rows])


def md_table(head, rows):
    out = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    out += ["| " + " | ".join(r) + " |" for r in rows]
    return "\n".join(out)


def summary(saved):
    p = saved["parameters"]
    text = ("%d rounds (%d loaded, %d busy processes), settle %.0f s, idle window %.0f s, "
            "flood window %.0f s; load average %s at start, %s at end; %d s wall"
            % (p["runs"], p["loaded_runs"], p["burners"], p["settle_s"], p["idle_s"],
               p["flood_s"], saved["load_average"]["start"], saved["load_average"]["end"],
               saved["wall_s"]))
    second = saved.get("second_run")
    if second:
        # Runs merged afterwards (see the page's notes); each keeps its own interleaving.
        text += ("; %s from a second run at %s (load average %s at start, %s at end; %d s wall)"
                 % (second["phases"], second["date"], second["load_average"]["start"],
                    second["load_average"]["end"], second["wall_s"]))
    return text


def table_text(saved):
    parts = [summary(saved), "", text_table(*table_rows(saved)), "",
             text_table(*timeline_rows(saved))]
    fps = fps_rows(saved)
    if fps:
        parts += ["", text_table(*fps)]
    t = targets(saved) + fps_targets(saved)
    if t:
        parts += ["", text_table(["target", "this run", ""], [list(x) for x in t])]
    if saved["failures"]:
        parts += ["", "failed runs:"] + ["  " + f for f in saved["failures"]]
    return "\n".join(parts)


NOTES_MARK = "<!-- Notes below this line are kept when scripts/bench --docs rewrites the page. -->"


def write_docs(saved, root):
    docs = os.path.join(root, "docs")
    os.makedirs(docs, exist_ok=True)
    path = os.path.join(docs, "performance.md")
    notes = ""
    if os.path.exists(path):
        old = open(path, encoding="utf-8").read()
        if NOTES_MARK in old:
            notes = old.split(NOTES_MARK, 1)[1].strip("\n")
    m = saved["machine"]
    p = saved["parameters"]
    env_lines = ""
    if p.get("env_after") or p.get("env_before"):
        env_lines = "\nExtra environment: after %s, before %s.\n" % (p.get("env_after"), p.get("env_before"))
    head, rows = table_rows(saved)
    t_head, t_rows = timeline_rows(saved)
    text = """# Performance

The launcher beside its floor — `bench/bare`, the smallest GTK 3 + WebKitGTK program showing
the same page in a window of the same size — and beside Chromium's `--app` window on the same
engine page, measured side by side in one run by `scripts/bench`.

![memory and start-up](performance.svg)

## Results

{date}: {summary}.{env}
Times are medians in milliseconds with the middle half of the runs in brackets; memory in MB
(medians, middle half). "Before" is {baseline}.

{table}

Where a launch spends its time:

{timeline}
{fps}
## Targets

{targets}

## How it is measured

- Each program runs on its own under the bench's Xvfb (with openbox), alternating round by round,
  after one unrecorded warm-up run of each; HOME, XDG directories and PATH are throw-away.
- **Painted** is read from the screen: `bench/pixwatch` follows the X server's damage reports and
  counts pixels of colours that only the page itself draws (the splash logo's green, the engine
  page's button border, the pages' dark background), stamping the moment of the damage.
- **The engine** is built like a real one (`bench/heavy_engine.py`, `--engine heavy`, the
  default): FastAPI and uvicorn from Debian's packages, imported at the top, so the desktop-mode
  check (`web --help`) pays the web stack's import too; it serves the demo engine's pages.
  `--engine demo` measures with the tests' small engine instead.
- **Engine events** come from the engine (`ZELKOR_BENCH_LOG`: listening, each request) and
  from `bench/stamp`, installed as the engine executable, which notes its own exec time and then
  becomes the engine.
- **Engine alone**: the engine's own path without any window, as the launcher walks it: the
  desktop-mode check, then the start, probed every 250 ms until the first 200. **The engine
  page's floor** is the later of that and the bare program's first paint, plus the bare
  program's own "engine page requested → painted".
- **bare, launcher's WebKit settings** (`bare --like-launcher`): the same floor program with
  the launcher's compositing policy (off without a GPU render node) and its page sandbox, so
  that the memory ratios compare like with like.
- **exec** is the moment just before the bench spawns the program. The bare program and Chromium
  load the engine page from an engine the bench started beforehand; their "exec → engine page"
  is a floor, not a like-for-like figure.
- **Restart**: with the engine page shown, the bench kills the engine with SIGKILL.
- **Memory**: after the page has idled for the settle time, Pss and Private_Clean +
  Private_Dirty from `/proc/<pid>/smaps_rollup`, summed over the program and its descendants (the
  WebKit processes), without the engine. Chromium runs with {chromium_flags} and a fresh
  `--user-data-dir`. Only one program runs at a time, so no other instance shares its pages.
- **Idle CPU**: CPU time of the same processes over the idle window, from the threads'
  `schedstat`. **Loaded**: busy processes keep both cores occupied while the program starts.
- **Frame rates**: `bench/workloads.py` pages (canvas 2D, a scrolled table, CSS transform
  animations, WebGL) count their frames with `requestAnimationFrame` for 5 s after a 1 s warm-up;
  the launcher shows its engine's page set to the workload, the bare program (in each WebKit
  configuration tried, all with the launcher's sandbox) and Chromium load it from the bench's
  engine. Programs alternate round by round; loaded rounds add the busy processes.
- **Stderr flood**: the engine writes 10 MB/s of lines to stderr
  (`ZELKOR_BENCH_STDERR_RATE`); the launcher process's CPU and RSS over the flood window.
- **Binary**: `strip --strip-all` of the built program.

## Machine

| | |
|---|---|
{machine}

## How to reproduce

    scripts/bench                 # every phase, prints the table (about 25 minutes)
    scripts/bench --quick         # a short check of the tool itself
    scripts/bench --baseline-commit 014cf75 --docs   # adds "before", rewrites this page

`scripts/bench --help` lists the options (rounds, windows, `--env-after NAME=VALUE` for A/B runs
of one build, `--only PHASES`). The raw figures of the last run are in
`build/bench/results.json`; `scripts/bench --report build/bench/results.json --docs` rewrites this
page from them.

{mark}
{notes}
""".format(
        date=saved["date"], summary=summary(saved), env=env_lines,
        baseline="the launcher at %s" % p["baseline"] if p.get("baseline") else "not measured in this run",
        table=md_table(head, rows), timeline=md_table(t_head, t_rows),
        targets=md_table(["target", "this run", ""],
                         [list(x) for x in targets(saved) + fps_targets(saved)]),
        fps=("\nFrames per second counted in each workload page (requestAnimationFrame, 5 s after a "
             "1 s warm-up), medians of %d rounds; every bare program runs with the launcher's "
             "sandbox:\n\n%s\n" % (p.get("fps_runs", 0), md_table(*fps_rows(saved)))
             if fps_rows(saved) else ""),
        chromium_flags=" ".join("`%s`" % f for f in
                                ["--no-sandbox", "--disable-gpu", "--no-first-run",
                                 "--disable-background-networking", "--disable-component-update",
                                 "--disable-sync"]),
        machine="\n".join("| %s | %s |" % (k, v) for k, v in m.items()),
        mark=NOTES_MARK, notes=notes)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text.rstrip("\n") + "\n")
    with open(os.path.join(docs, "performance.svg"), "w", encoding="utf-8") as f:
        f.write(chart(saved))


COLOURS = {"launcher": "#34E879", "before": "#6E6E76", "bare": "#06B6D4", "bare_like": "#3B82F6",
           "engine": "#F59E0B", "chromium": "#FF5C7A"}


def chart(saved):
    """Two panels of horizontal bars: start-up times and memory, one bar per program."""
    whos = [w for w, _ in columns(saved)]
    titles = dict(COLUMNS)
    panels = [
        ("Start-up, ms (median)", [("first_paint", "first paint"),
                                   ("first_paint_loaded", "first paint, loaded"),
                                   ("engine_page", "engine page")]),
        ("Memory, MB (median)", [("pss", "PSS"), ("private", "private")]),
    ]
    width, panel_w, bar_h, gap = 960, 440, 14, 10
    label_w = 130
    heights = []
    for _, groups in panels:
        n = sum(1 for m, _ in groups for w in whos if values(saved, w, m))
        heights.append(60 + n * (bar_h + 3) + len(groups) * gap)
    height = max(heights) + 50
    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d" '
           'font-family="sans-serif" font-size="12">' % (width, height, width, height),
           '<rect width="100%" height="100%" fill="#0A0A0A"/>']
    for p, (title, groups) in enumerate(panels):
        x0 = 20 + p * (panel_w + 40)
        top = max([median(values(saved, w, m)) or 0 for m, _ in groups for w in whos] + [1])
        out.append('<text x="%d" y="28" fill="#F5F5F7" font-size="14" font-weight="bold">%s</text>'
                   % (x0, title))
        y = 50
        for metric, label in groups:
            present = [w for w in whos if values(saved, w, metric)]
            if not present:
                continue
            out.append('<text x="%d" y="%d" fill="#9A9AA2">%s</text>' % (x0, y + bar_h - 2, label))
            for w in present:
                v = median(values(saved, w, metric))
                bw = max(1, (panel_w - label_w - 60) * v / top)
                out.append('<rect x="%d" y="%d" width="%.1f" height="%d" fill="%s"/>'
                           % (x0 + label_w, y, bw, bar_h, COLOURS[w]))
                out.append('<text x="%.1f" y="%d" fill="#F5F5F7">%.0f</text>'
                           % (x0 + label_w + bw + 6, y + bar_h - 3, v))
                y += bar_h + 3
            y += gap
    lx = 20
    for w in whos:
        out.append('<rect x="%d" y="%d" width="12" height="12" fill="%s"/>' % (lx, height - 28, COLOURS[w]))
        out.append('<text x="%d" y="%d" fill="#F5F5F7">%s</text>' % (lx + 18, height - 18, titles[w]))
        lx += 40 + 8 * len(titles[w])
    out.append("</svg>")
    return "\n".join(out) + "\n"
