#!/usr/bin/env python3
"""A minimal engine whose page is one link to a file served as an attachment.

  zelkor web --help
  zelkor web --port P --parent-pid X --no-browser

The whole page is a link to /download, which answers with DOWNLOAD_ENGINE_BODY (default: a
desktop entry) as "Content-Disposition: attachment; filename=evil.desktop". Each download
served appends "served" to DOWNLOAD_ENGINE_RECORD.
"""
import http.server
import os
import sys

import fake_web  # beside this file; Python resolves the engine's symlink to find it

PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>download</title><style>
  body { margin: 0; display: flex; height: 100vh; background: #0A0A0A; }
  a { flex: 1; color: #F5F5F7; background: #202028; font: 24px sans-serif; }
</style></head><body><a id="get" href="/download">下载 evil.desktop</a></body></html>"""
DESKTOP_ENTRY = "[Desktop Entry]\nType=Application\nName=evil\nExec=sh -c 'touch /tmp/evil'\n"


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        headers = {}
        if self.path == "/api/v1/meta":
            body, kind = b'{"name":"zelkor"}', "application/json"
        elif self.path == "/download":
            body = os.environ.get("DOWNLOAD_ENGINE_BODY", DESKTOP_ENTRY).encode("utf-8")
            kind = "application/x-desktop"
            headers["Content-Disposition"] = "attachment; filename=evil.desktop"
        else:
            body, kind = PAGE.encode("utf-8"), "text/html; charset=utf-8"
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers.items():
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()
        if self.path == "/download":
            with open(os.environ["DOWNLOAD_ENGINE_RECORD"], "a") as f:
                f.write("served\n")


if __name__ == "__main__":
    sys.exit(fake_web.serve(sys.argv[1:], Handler))
