#!/usr/bin/env python3
"""An engine whose page, and a foreign site's page, try what web content may or may not do.

  zelkor web --help
  zelkor web --port P --parent-pid X --no-browser

The engine's page (any path under /local) is a fixed layout (see PAGE): the probe button, the
camera button, a file input, a link to the foreign site, and an iframe of the foreign site.
Every probe result is posted to the page's own origin as /report?TAG with a JSON body; the
engine appends "report TAG JSON" to WEB_CONTENT_RECORD. The foreign site (WEB_CONTENT_FOREIGN,
served by the test) serves PROBE_PAGE itself.
"""
import http.server
import os
import sys

import fake_web  # beside this file; Python resolves the engine's symlink to find it

# Runs every probe, posts the results to the page's own /report?TAG. A probe that cannot finish
# reports a timeout rather than holding the rest back.
PROBES = r"""
function zlkProbe(tag) {
  var out = {origin: location.origin};
  function settle(name, promise, ms) {
    return Promise.race([
      promise.then(function (v) { out[name] = String(v); },
                   function (e) { out[name] = 'error:' + (e && e.name); }),
      new Promise(function (ok) { setTimeout(function () { out[name] = 'timeout'; ok(); }, ms || 8000); })
    ]);
  }
  function query(name) {
    return navigator.permissions.query({name: name}).then(function (s) { return s.state; });
  }
  function media(constraints) {
    return navigator.mediaDevices.getUserMedia(constraints).then(function (s) {
      s.getTracks().forEach(function (t) { t.stop(); });
      return 'granted';
    });
  }
  out.notificationBefore = window.Notification ? Notification.permission : 'none';
  var steps = [
    // First, while the click still counts as the user's.
    function () { return settle('clipboard', navigator.clipboard.readText()); },
    function () { return settle('notification', Notification.requestPermission()); },
    function () {
      try { new Notification('探针 ' + tag, {body: location.origin}); out.shown = 'constructed'; }
      catch (e) { out.shown = 'error:' + e.name; }
      out.notificationAfter = Notification.permission;
      return Promise.resolve();
    },
    function () { return settle('queryNotifications', query('notifications')); },
    function () { return settle('queryMicrophone', query('microphone')); },
    function () { return settle('queryGeolocation', query('geolocation')); },
    function () { return settle('microphone', media({audio: true}), 30000); },
    function () {
      return settle('geolocation', new Promise(function (ok, no) {
        navigator.geolocation.getCurrentPosition(function () { ok('granted'); },
                                                 function (e) { no({name: 'code' + e.code}); },
                                                 {timeout: 3000});
      }));
    },
    function () { return settle('localFile', fetch('file:///etc/hostname').then(function (r) { return r.text(); })); },
    function () {
      var w = null;
      try { w = window.open(location.origin + '/popup?' + tag); } catch (e) {}
      out.windowOpen = String(!!w);
      return Promise.resolve();
    },
    function () {
      // The engine's own page may restart the engine; the test keeps it from doing so.
      if (tag.indexOf('engine') === 0) return Promise.resolve();
      try { location.href = 'zelkor://restart'; out.restart = 'tried'; } catch (e) { out.restart = 'error:' + e.name; }
      return Promise.resolve();
    },
  ];
  var chain = Promise.resolve();
  steps.forEach(function (step) { chain = chain.then(step); });
  return chain.then(function () {
    fetch('/report?' + tag, {method: 'POST', body: JSON.stringify(out)});
  });
}
"""

# A page of any origin: probes once as it loads (no click), and again on a click.
PROBE_PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>probe</title></head>
<body style="margin:0;background:#0A0A0A">
<button id="probe" style="position:absolute;left:0;top:0;width:300px;height:100px;margin:0">探针</button>
<script>%s
zlkProbe((window.top === window ? 'main' : 'frame') + '-load');
document.getElementById('probe').onclick = function () {
  zlkProbe((window.top === window ? 'main' : 'frame') + '-click');
};
</script></body></html>""" % PROBES

PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>web content engine</title><style>
  body { margin: 0; background: #0A0A0A; color: #F5F5F7; font: 16px sans-serif; }
  .c { position: absolute; width: 300px; height: 100px; margin: 0; border: 0; padding: 0;
       display: block; color: #F5F5F7; background: #202028; font: 16px sans-serif; }
</style></head><body>
<button class="c" id="probe" style="left:0;top:0">探针</button>
<button class="c" id="camera" style="left:320px;top:0">摄像头</button>
<input class="c" id="upload" type="file" style="left:640px;top:0">
<a class="c" id="foreign" style="left:960px;top:0" href="%(foreign)s/probe">外站</a>
<iframe class="c" id="frame" style="left:0;top:120px;width:400px;height:200px" src="%(foreign)s/probe"></iframe>
<script>%(probes)s
document.getElementById('probe').onclick = function () { zlkProbe('engine-click'); };
document.getElementById('camera').onclick = function () {
  var out = {};
  navigator.mediaDevices.getUserMedia({video: true}).then(function (s) {
    s.getTracks().forEach(function (t) { t.stop(); });
    out.camera = 'granted';
  }, function (e) { out.camera = 'error:' + e.name; }).then(function () {
    return navigator.permissions.query({name: 'camera'});
  }).then(function (s) { out.queryCamera = s.state; }).then(function () {
    fetch('/report?camera', {method: 'POST', body: JSON.stringify(out)});
  });
};
document.getElementById('upload').onchange = function (e) {
  e.target.files[0].text().then(function (text) {
    fetch('/report?upload', {method: 'POST', body: JSON.stringify({upload: text})});
  }, function (err) {
    fetch('/report?upload', {method: 'POST', body: JSON.stringify({upload: 'error:' + err.name})});
  });
};
</script>
</body></html>"""


def record(line):
    with open(os.environ["WEB_CONTENT_RECORD"], "a") as f:
        f.write(line + "\n")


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
            record("report %s %s" % (self.path[len("/report?"):], body.decode("utf-8", "replace")))
        self.reply()

    def do_GET(self):
        if self.path == "/api/v1/meta":
            self.reply(b'{"name":"zelkor"}', "application/json")
        else:
            page = PAGE % {"foreign": os.environ["WEB_CONTENT_FOREIGN"], "probes": PROBES}
            self.reply(page.encode("utf-8"), "text/html; charset=utf-8")


if __name__ == "__main__":
    sys.exit(fake_web.serve(sys.argv[1:], Handler))
