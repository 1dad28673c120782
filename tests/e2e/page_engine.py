#!/usr/bin/env python3
"""An engine whose page tries what users do all day, for the page tests.

  zelkor web --help
  zelkor web --port P --parent-pid X --no-browser

Every page under /local is the same fixed layout of controls (see PAGE); two add a script
(see SCRIPTS). Each engine start, each /log?… request
and each Cookie header the page's /cookies request carries is appended to PAGE_ENGINE_RECORD:
"started PID", "log WHAT", "cookie HEADER". PAGE_ENGINE_LISTEN_DELAY (seconds) delays each
start's listening after its "started" line.
"""
import http.server
import os
import sys
import time

import fake_web  # beside this file; Python resolves the engine's symlink to find it

# Fixed places, so that a test can click what the page reports no position for (a link inside a
# shadow root): each control is 180 x 80 CSS pixels at (left, top).
PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>page engine</title><style>
  body { margin: 0; background: #0A0A0A; color: #F5F5F7; font: 16px sans-serif; }
  .c { position: absolute; width: 180px; height: 80px; margin: 0; border: 0; padding: 0;
       display: block; color: #F5F5F7; background: #202028; font: 16px sans-serif; }
</style></head><body>
<a class="c" id="blank" style="left:0;top:0" target="_blank" href="/local/blank">新窗口</a>
<button class="c" id="open" style="left:200px;top:0" onclick="window.open('/local/opened')">window.open</button>
<div class="c" id="shadow-host" style="left:400px;top:0"></div>
<svg class="c" style="left:600px;top:0" width="180" height="80"><a id="svg-link" href="zelkor://restart"><rect width="180" height="80" fill="#284028"/></a></svg>
<button class="c" id="scripted" style="left:800px;top:0" onclick="location.href='zelkor://restart'">脚本重启</button>
<button class="c" id="hang" style="left:0;top:100px" onclick="while (true) {}">卡住</button>
<button class="c" id="arm" style="left:200px;top:100px">挽留</button>
<button class="c" id="cookie" style="left:400px;top:100px">cookie</button>
<a class="c" id="second" style="left:600px;top:100px" href="/local/second">第二页</a>
<a class="c" id="restart" style="left:800px;top:100px" href="zelkor://restart">重启</a>
<a class="c" id="focus" style="left:0;top:200px" href="/local/focus">键盘</a>
<a class="c" id="auto" style="left:200px;top:200px" href="/local/auto">自动</a>
<iframe class="c" style="left:400px;top:200px" srcdoc="<body style='margin:0'><button style='width:180px;height:80px' onclick='location.href=&quot;zelkor://restart&quot;'>框架</button></body>"></iframe>
<script>
  document.getElementById('shadow-host').attachShadow({mode: 'open'}).innerHTML =
      '<style>a { display: block; width: 180px; height: 80px; color: #F5F5F7; }</style>' +
      '<a href="zelkor://restart">影子链接</a>';
  document.getElementById('arm').onclick = function () {
    window.addEventListener('beforeunload', function (e) { e.preventDefault(); e.returnValue = ''; });
    navigator.sendBeacon('/log?armed');
  };
  document.getElementById('cookie').onclick = function () {
    document.cookie = 'script=1; max-age=3600; path=/';
    fetch('/set-cookie').then(function () { navigator.sendBeacon('/log?cookies-set'); });
  };
  window.addEventListener('pagehide', function () { navigator.sendBeacon('/log?pagehide'); });
  fetch('/cookies');
  %s
</script>
</body></html>"""

SCRIPTS = {
    # Tries a command link as it loads, with no click, then says so.
    "/local/auto": "location.href = 'zelkor://restart'; navigator.sendBeacon('/log?auto-tried');",
    # Puts the keyboard focus on the restart link, for Enter to activate it.
    "/local/focus": "document.getElementById('restart').focus();"
                    "navigator.sendBeacon('/log?focused');",
}


def record(line):
    with open(os.environ["PAGE_ENGINE_RECORD"], "a") as f:
        f.write(line + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, body=b"", kind="text/plain", headers=()):
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        # sendBeacon posts.
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path.startswith("/log?"):
            record("log " + self.path[len("/log?"):])
        self.reply()

    def do_GET(self):
        if self.path == "/api/v1/meta":
            self.reply(b'{"name":"zelkor"}', "application/json")
        elif self.path == "/cookies":
            record("cookie " + self.headers.get("Cookie", ""))
            self.reply()
        elif self.path == "/set-cookie":
            self.reply(headers=[("Set-Cookie", "server=1; Max-Age=3600; Path=/; HttpOnly"),
                                ("Set-Cookie", "session=1; Path=/")])
        else:
            page = PAGE % SCRIPTS.get(self.path, "")
            self.reply(page.encode("utf-8"), "text/html; charset=utf-8")


def start():
    record("started %d" % os.getpid())
    # A slow start, as a real engine's imports make it: the time between "started" and ready.
    time.sleep(float(os.environ.get("PAGE_ENGINE_LISTEN_DELAY", "0")))


if __name__ == "__main__":
    sys.exit(fake_web.serve(sys.argv[1:], Handler, on_start=start))
