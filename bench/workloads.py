"""Page workloads for the frame-rate phase of scripts/bench: each page draws something every
frame for a while and then posts its frame rate, counted with requestAnimationFrame, to
/api/v1/fps?w=NAME&fps=N on its own origin. Served by bench/heavy_engine.py under /bench/NAME,
and at every page path when ZELKOR_BENCH_WORKLOAD=NAME (the launcher shows its engine's page)."""

# Frames in the first second are not counted: the page is still settling.
COUNTER = r"""
function zlkMeasure(name, step) {
  var WARM = 1000, SPAN = 5000, start = null, first = null, last = null, frames = 0;
  function tick(t) {
    step(t);
    if (start === null) start = t;
    if (t - start >= WARM) {
      if (first === null) first = t; else { frames++; last = t; }
    }
    if (t - start < WARM + SPAN) { requestAnimationFrame(tick); return; }
    var fps = frames * 1000 / (last - first);
    fetch('/api/v1/fps?w=' + name + '&fps=' + fps.toFixed(2), {method: 'POST'});
  }
  requestAnimationFrame(tick);
}
"""

PAGES = {
    # 2000 rectangles a frame on a canvas the size of the window.
    "canvas": """<canvas id="c" width="1200" height="760"></canvas><script>%s
var ctx = document.getElementById('c').getContext('2d'), seed = 1;
function rnd() { seed = (seed * 16807) %% 2147483647; return seed / 2147483647; }
zlkMeasure('canvas', function () {
  ctx.fillStyle = '#0A0A0A'; ctx.fillRect(0, 0, 1200, 760);
  for (var i = 0; i < 2000; i++) {
    ctx.fillStyle = 'hsl(' + Math.floor(rnd() * 360) + ',70%%,55%%)';
    ctx.fillRect(rnd() * 1180, rnd() * 740, 20, 20);
  }
});
</script>""",
    # A 5000-row table scrolled a little every frame.
    "table": """<table id="t" style="border-collapse:collapse;width:100%%"></table><script>%s
var rows = [];
for (var i = 0; i < 5000; i++) {
  rows.push('<tr><td>' + i + '</td><td>名称 ' + i + '</td><td>' + (i * 7919 %% 10007) +
            '</td><td style="color:hsl(' + (i %% 360) + ',60%%,60%%)">状态</td><td>' +
            new Date(1700000000000 + i * 3600000).toISOString() + '</td></tr>');
}
document.getElementById('t').innerHTML = rows.join('');
var scroller = document.scrollingElement;
zlkMeasure('table', function () {
  scroller.scrollTop = (scroller.scrollTop + 9) %% (scroller.scrollHeight - innerHeight);
});
</script>""",
    # 300 boxes moved and turned by CSS animations.
    "transform": """<style>
.b { position: absolute; width: 40px; height: 40px; border-radius: 6px;
     animation: spin 2s linear infinite; }
@keyframes spin { from { transform: translateX(0) rotate(0deg); }
                  to { transform: translateX(300px) rotate(360deg); } }
</style><div id="h"></div><script>%s
var html = [];
for (var i = 0; i < 300; i++) {
  html.push('<div class="b" style="left:' + (i %% 20) * 45 + 'px;top:' + Math.floor(i / 20) * 48 +
            'px;background:hsl(' + i + ',70%%,55%%);animation-delay:-' + (i %% 40) / 20 + 's"></div>');
}
document.getElementById('h').innerHTML = html.join('');
zlkMeasure('transform', function () {});
</script>""",
    # 20000 triangles turned by the vertex shader every frame.
    "webgl": """<canvas id="g" width="1200" height="760"></canvas><script>%s
var gl = document.getElementById('g').getContext('webgl');
function shader(type, src) { var s = gl.createShader(type); gl.shaderSource(s, src); gl.compileShader(s); return s; }
var p = gl.createProgram();
gl.attachShader(p, shader(gl.VERTEX_SHADER,
  'attribute vec2 a; uniform float t; varying vec3 c;' +
  'void main() { float s = sin(t + a.x * 3.0), k = cos(t + a.y * 3.0);' +
  ' gl_Position = vec4(a.x * k - a.y * s, a.x * s + a.y * k, 0.0, 1.0); c = vec3(abs(a), 0.6); }'));
gl.attachShader(p, shader(gl.FRAGMENT_SHADER,
  'precision mediump float; varying vec3 c; void main() { gl_FragColor = vec4(c, 1.0); }'));
gl.linkProgram(p); gl.useProgram(p);
var n = 20000, v = new Float32Array(n * 6), seed = 7;
function rnd() { seed = (seed * 16807) %% 2147483647; return seed / 2147483647 * 2 - 1; }
for (var i = 0; i < n; i++) {
  var x = rnd(), y = rnd();
  v.set([x, y, x + 0.02, y, x, y + 0.02], i * 6);
}
gl.bindBuffer(gl.ARRAY_BUFFER, gl.createBuffer());
gl.bufferData(gl.ARRAY_BUFFER, v, gl.STATIC_DRAW);
var loc = gl.getAttribLocation(p, 'a');
gl.enableVertexAttribArray(loc); gl.vertexAttribPointer(loc, 2, gl.FLOAT, false, 0, 0);
var tl = gl.getUniformLocation(p, 't');
zlkMeasure('webgl', function (t) {
  gl.clearColor(0.04, 0.04, 0.04, 1); gl.clear(gl.COLOR_BUFFER_BIT);
  gl.uniform1f(tl, t / 1000); gl.drawArrays(gl.TRIANGLES, 0, n * 3);
});
</script>""",
}


def page(name):
    body = PAGES[name] % COUNTER
    return ("<!doctype html><html><head><meta charset='utf-8'><title>%s</title></head>"
            "<body style='margin:0;background:#0A0A0A;color:#F5F5F7;font:14px sans-serif'>%s"
            "</body></html>" % (name, body))
