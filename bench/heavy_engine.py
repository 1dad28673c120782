#!/usr/bin/python3
"""An engine built like a real one, for scripts/bench: FastAPI and uvicorn (Debian's packages,
hence Debian's own Python above) are imported at the top, so "web --help" pays the web stack's
import as a real engine's does. It serves the demo engine's pages, the workload pages of
bench/workloads.py (their frame rates go to the log as "fps NAME N"), writes the same
ZELKOR_BENCH_LOG lines ("listening" once the server accepts, "request" for each GET) and floods
stderr on ZELKOR_BENCH_STDERR_RATE as the demo engine does.

  zelkor web --help
  zelkor web --port P --parent-pid X --no-browser
"""
import os
import sys
import threading
import types

import fastapi
import uvicorn
from fastapi.responses import HTMLResponse, JSONResponse

import workloads  # beside this file

DEMO_PATH = os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "examples",
                         "demo-engine", "zelkor")


def load_demo():
    """The demo engine's file as a module of its own (it has no .py name to import by)."""
    module = types.ModuleType("demo_engine")
    module.__file__ = DEMO_PATH
    with open(DEMO_PATH, encoding="utf-8") as f:
        exec(compile(f.read(), DEMO_PATH, "exec"), module.__dict__)
    return module


demo = load_demo()
app = fastapi.FastAPI()
PORT = 0


@app.middleware("http")
async def log_request(request, call_next):
    demo.bench_log(["request", request.url.path])
    return await call_next(request)


@app.get("/api/v1/meta")
def meta():
    return JSONResponse({"name": "zelkor"})


@app.post("/api/v1/fps")
def fps(w: str, fps: float):
    demo.bench_log(["fps", w, "%.2f" % fps])
    return JSONResponse({})


@app.get("/bench/{name}")
def workload(name: str):
    return HTMLResponse(workloads.page(name))


@app.get("/{path:path}")
def page(path: str):
    # The launcher shows its engine's page: with a workload named, that page is the workload.
    name = os.environ.get("ZELKOR_BENCH_WORKLOAD")
    if name:
        return HTMLResponse(workloads.page(name))
    return HTMLResponse(demo.PAGE.replace("{port}", str(PORT)).replace("{pid}", str(os.getpid())))


class Server(uvicorn.Server):
    async def startup(self, sockets=None):
        await super().startup(sockets)
        demo.bench_log(["listening", str(PORT)])


def main(args):
    global PORT
    if args[:1] != ["web"]:
        return 2
    if "--help" in args:
        sys.stdout.write(demo.help_text())
        return 0
    PORT = int(args[args.index("--port") + 1])
    rate = demo.env_float("ZELKOR_BENCH_STDERR_RATE")
    if rate:
        threading.Thread(target=demo.flood_stderr, args=(rate,), daemon=True).start()
    Server(uvicorn.Config(app, host="127.0.0.1", port=PORT, log_level="warning",
                          access_log=False)).run()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
