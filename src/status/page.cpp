// The status page's text.
#include "status/page.hpp"

namespace vantrel::status {

namespace {

constexpr std::string_view kPage = R"html(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>vantrel status</title>
<style>
body{font:14px system-ui,sans-serif;margin:16px;color:#222;background:#fafafa}
h1{font-size:18px;margin:0 0 8px}h2{font-size:15px;margin:16px 0 6px}
#tunnels div{overflow-wrap:anywhere}
.charts{display:flex;flex-wrap:wrap;gap:16px}
.chart{background:#fff;border:1px solid #ddd;padding:8px;flex:1 1 460px;max-width:460px;min-width:0;box-sizing:border-box}
canvas{display:block;width:100%;height:160px}.legend span{margin-right:12px;white-space:nowrap}
.up{color:#d9480f}.down{color:#1971c2}.conns{color:#2b8a3e}
.rows{overflow-x:auto;max-width:100%}
table{border-collapse:collapse;background:#fff;width:100%;max-width:940px}
th,td{border:1px solid #ddd;padding:3px 8px;text-align:left}th{cursor:pointer;background:#f1f3f5;user-select:none}
td:first-child{overflow-wrap:anywhere}
td.n{text-align:right;font-variant-numeric:tabular-nums}#state.bad{color:#c92a2a}.direct{color:#5f3dc4}
@media (max-width:520px){body{margin:8px}.chart{max-width:none;flex-basis:100%}th,td{padding:2px 4px}}
</style></head><body>
<h1>vantrel status <small id="state">loading</small></h1>
<div id="tunnels"></div>
<div class="charts">
<div class="chart"><div class="legend"><b>Throughput, last 5 minutes</b>
<span class="up">&#9632; up <span id="rate-up"></span></span><span class="down">&#9632; down <span id="rate-down"></span></span></div>
<canvas id="throughput" width="460" height="160"></canvas></div>
<div class="chart"><div class="legend"><b>Open connections</b> <span class="conns" id="open-now"></span></div>
<canvas id="connections" width="460" height="160"></canvas></div>
</div>
<h2>Connections <small id="totals"></small></h2>
<div class="rows"><table><thead><tr><th data-k="target">Target</th><th data-k="front_end">Front end</th>
<th data-k="tunnel">Tunnel</th><th data-k="bytes_up">Up</th><th data-k="bytes_down">Down</th>
<th data-k="age_seconds">Age</th></tr></thead><tbody id="rows"></tbody></table></div>
<script>
"use strict";
var S = window.vantrelStatus = {updates: 0, up: [], down: [], connections: [], rows: [], sort: "age_seconds", desc: true};
function $(id) { return document.getElementById(id); }
function bytes(n) {
  var u = ["B", "KiB", "MiB", "GiB", "TiB"], i = 0;
  while (n >= 1024 && i < u.length - 1) { n /= 1024; i++; }
  return (i ? n.toFixed(1) : n) + " " + u[i];
}
function age(s) {
  s = Math.floor(s);
  return s < 60 ? s + " s" : s < 3600 ? Math.floor(s / 60) + " min " + s % 60 + " s" : Math.floor(s / 3600) + " h " + Math.floor(s % 3600 / 60) + " min";
}
function plot(canvas, series, colors, label) {
  // Drawn at the width the layout gives it, so a narrow window gets a whole chart.
  if (canvas.clientWidth > 0 && canvas.width !== canvas.clientWidth) canvas.width = canvas.clientWidth;
  var g = canvas.getContext("2d"), w = canvas.width, h = canvas.height, max = 1, i, j;
  for (i = 0; i < series.length; i++) for (j = 0; j < series[i].length; j++) max = Math.max(max, series[i][j]);
  canvas.setAttribute("data-series", JSON.stringify(series));
  g.clearRect(0, 0, w, h);
  g.strokeStyle = "#eee"; g.fillStyle = "#888"; g.font = "11px sans-serif";
  for (i = 0; i <= 4; i++) { var y = Math.round(h - 14 - i * (h - 28) / 4) + 0.5; g.beginPath(); g.moveTo(0, y); g.lineTo(w, y); g.stroke(); }
  g.fillText(label(max), 4, 12); g.fillText("-5 min", 4, h - 2); g.fillText("now", w - 24, h - 2);
  for (i = 0; i < series.length; i++) {
    var s = series[i], dx = w / 299;
    g.strokeStyle = colors[i]; g.lineWidth = 1.5; g.beginPath();
    for (j = 0; j < s.length; j++) {
      var x = w - (s.length - 1 - j) * dx, yv = h - 14 - s[j] / max * (h - 28);
      if (j) g.lineTo(x, yv); else g.moveTo(x, yv);
    }
    g.stroke();
  }
}
function cell(tr, text, numeric) {
  var td = document.createElement("td"); td.textContent = text; if (numeric) td.className = "n"; tr.appendChild(td);
}
function table() {
  var k = S.sort, d = S.desc ? -1 : 1, rows = S.rows.slice(), body = $("rows");
  // Direct routes have no tunnel: they sort after every tunnel.
  function key(c) { return k === "tunnel" && c.direct ? Infinity : c[k]; }
  rows.sort(function (a, b) { return key(a) < key(b) ? -d : key(a) > key(b) ? d : 0; });
  body.textContent = "";
  // A browser redraws a few hundred rows a second with ease, not thousands.
  if (rows.length > 500) {
    var more = document.createElement("tr");
    cell(more, "showing the first 500 of " + rows.length);
    more.firstChild.colSpan = 6;
    body.appendChild(more);
    rows.length = 500;
  }
  rows.forEach(function (c) {
    var tr = document.createElement("tr");
    cell(tr, c.target); cell(tr, c.front_end);
    if (c.direct) { cell(tr, "direct"); tr.lastChild.className = "direct"; } else cell(tr, c.tunnel, true);
    cell(tr, bytes(c.bytes_up), true); cell(tr, bytes(c.bytes_down), true); cell(tr, age(c.age_seconds), true);
    body.appendChild(tr);
  });
}
function show(st) {
  var h = st.history, last = h.up.length - 1, up = 0, t = st.totals;
  S.up = h.up; S.down = h.down; S.connections = h.connections; S.rows = st.connections; S.updates++;
  plot($("throughput"), [h.up, h.down], ["#d9480f", "#1971c2"], function (m) { return bytes(m) + "/s"; });
  plot($("connections"), [h.connections], ["#2b8a3e"], function (m) { return m + ""; });
  // The header's rates are the mean of the last seconds; the chart keeps each second.
  $("rate-up").textContent = last >= 0 ? bytes(st.rate.up) + "/s" : "";
  $("rate-down").textContent = last >= 0 ? bytes(st.rate.down) + "/s" : "";
  var direct = t.direct.open;
  $("open-now").textContent = (st.connections.length - direct) + " now" + (direct ? ", " + direct + " direct" : "");
  $("totals").textContent = t.connections + " since start, " + bytes(t.bytes_up) + " up, " + bytes(t.bytes_down) +
      " down; failed: " + t.failed.stalled + " stalled, " + t.failed.target_unreachable + " target unreachable, " + t.failed.tunnel_lost + " tunnel lost";
  var box = $("tunnels"); box.textContent = "";
  st.tunnels.forEach(function (tu) {
    var p = document.createElement("div");
    if (tu.up) up++;
    p.textContent = "Tunnel " + tu.index + " to " + tu.remote + ": " +
        (tu.up ? "connected since " + new Date(tu.connected_since).toLocaleString() : "reconnecting") +
        ", " + tu.reconnects + " reconnects, ping " + (tu.ping_ms === null ? "not measured yet" : tu.ping_ms.toFixed(1) + " ms") +
        ", " + bytes(tu.bytes_up) + " up, " + bytes(tu.bytes_down) + " down" +
        (tu.spilling ? ", " + bytes(tu.spilled_bytes) + " on disk for " + tu.spilling + " slow connections" : "") +
        (tu.reader_wait_seconds >= 0.1 ? ", reader waited " + tu.reader_wait_seconds.toFixed(1) + " s for room" : "");
    box.appendChild(p);
  });
  $("state").textContent = up === st.tunnels.length ? "connected" : up ? "partly connected" : "reconnecting";
  $("state").className = up === st.tunnels.length ? "" : "bad";
  table();
}
function poll() {
  fetch("status.json", {cache: "no-store"}).then(function (r) { return r.json(); }).then(show, function () {
    $("state").textContent = "client not reachable"; $("state").className = "bad";
  }).finally(function () { setTimeout(poll, 1000); });
}
document.querySelectorAll("th").forEach(function (th) {
  th.addEventListener("click", function () {
    var k = th.getAttribute("data-k");
    S.desc = S.sort === k ? !S.desc : k !== "target" && k !== "front_end"; S.sort = k; table();
  });
});
poll();
</script></body></html>
)html";

}  // namespace

std::string_view StatusPage() { return kPage; }

}  // namespace vantrel::status
