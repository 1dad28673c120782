#!/usr/bin/env python3
"""A minimal engine whose page is two links to outside addresses, for the package test.

  zelkor web --help
  zelkor web --port P --parent-pid X --no-browser

The page's left half is a target=_blank link to LINK_ENGINE_BLANK, its right half a button
that calls window.open(LINK_ENGINE_OPEN). Each page load appends "loaded" and the engine's pid
to LINK_ENGINE_RECORD.
"""
import http.server
import os
import sys

import fake_web  # beside this file; Python resolves the engine's symlink to find it

PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>links</title><style>
  body { margin: 0; display: flex; height: 100vh; background: #0A0A0A; }
  a, button { flex: 1; margin: 0; border: 0; color: #F5F5F7; background: #202028; font: 24px sans-serif; }
  button { background: #282020; }
</style></head><body>
<a id="blank" target="_blank" href="%s">新窗口链接</a>
<button id="open" onclick="window.open('%s')">window.open</button>
<script>fetch('/loaded');</script>
</body></html>"""


def record(line):
    with open(os.environ["LINK_ENGINE_RECORD"], "a") as f:
        f.write(line + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path == "/api/v1/meta":
            body, kind = b'{"name":"zelkor"}', "application/json"
        elif self.path == "/loaded":
            record("loaded %d" % os.getpid())
            body, kind = b"", "text/plain"
        else:
            body = (PAGE % (os.environ["LINK_ENGINE_BLANK"], os.environ["LINK_ENGINE_OPEN"]))
            body, kind = body.encode("utf-8"), "text/html; charset=utf-8"
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


if __name__ == "__main__":
    sys.exit(fake_web.serve(sys.argv[1:], Handler,
                            on_start=lambda: record("started %d" % os.getpid())))
