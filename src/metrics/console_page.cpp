// The console page served at GET / of the metrics listener. Everything it needs is in this one
// document; it reads /api/overview and /api/errors (polled) and /tap (server-sent events).
#include "metrics/console.h"

namespace metrics {

namespace {

const char* const kPage = R"PAGE(<!doctype html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>wsdriver console</title>
<style>
body{font:14px/1.4 system-ui,sans-serif;margin:0;color:#1d232a;background:#f4f6f8}
header{background:#1d2b3a;color:#fff;padding:8px 16px;display:flex;flex-wrap:wrap;gap:4px 24px;align-items:baseline}
header h1{font-size:17px;margin:0 12px 0 0}
main{padding:12px 16px;display:grid;gap:12px}
section{background:#fff;border:1px solid #d5dbe1;border-radius:6px;padding:8px 12px;min-width:0}
h2{font-size:15px;margin:4px 0 8px}
.wrap{overflow-x:auto}
table{border-collapse:collapse;width:100%}
th,td{text-align:left;padding:4px 8px;border-bottom:1px solid #e6e9ed;white-space:nowrap}
td.err{max-width:360px;overflow:hidden;text-overflow:ellipsis;color:#9b1c1c}
tr.sel{background:#e8f1fb}
.ok{color:#17702f;font-weight:600}.bad{color:#9b1c1c;font-weight:600}.dim{color:#6a7580}
button{font:inherit;padding:2px 10px;border:1px solid #9aa7b4;border-radius:4px;background:#fff;cursor:pointer}
button:hover{background:#eef2f6}
#traffic .bar{display:flex;flex-wrap:wrap;gap:8px;align-items:center;margin-bottom:6px}
#frames{max-height:480px;overflow:auto;font:12px/1.35 ui-monospace,monospace}
.frame{border-top:1px solid #e6e9ed;padding:4px 0}
.frame div{white-space:pre-wrap;word-break:break-all}
.k{display:inline-block;min-width:64px;color:#4a5866;font-weight:600}
.e{color:#9b1c1c}.w{color:#8a5a00}
#errors{max-height:320px;overflow:auto;font-size:13px}
.line{border-top:1px solid #e6e9ed;padding:4px 0}
.line .f{color:#4a5866;font-size:12px}
@media (min-width:1100px){main{grid-template-columns:3fr 2fr}#tables{grid-column:1/3}}
</style></head><body>
<header><h1>wsdriver console</h1><span id="ident">connecting…</span><span id="link"></span><span id="broker"></span></header>
<main>
<section id="tables"><h2>Tables</h2><div class="wrap"><table>
<thead><tr><th>Table</th><th>Connection</th><th>Since</th><th>Frames</th><th>Points published</th><th>Parse failures</th><th>Publish failures</th><th>Last error</th><th></th></tr></thead>
<tbody id="rows"></tbody></table></div></section>
<section id="traffic"><h2 id="ttitle">Traffic</h2>
<div class="bar"><button id="pause" disabled>Pause</button><button id="clear">Clear</button><button id="download" disabled>Download recording</button><span id="tstate" class="dim">Choose a table to see its frames as they arrive.</span></div>
<div id="frames"></div></section>
<section id="recent"><h2>Recent errors and warnings</h2><div id="errors" class="dim">none</div></section>
</main>
<script>
"use strict";
const $ = (id) => document.getElementById(id);
const el = (tag, cls, text) => { const e = document.createElement(tag); if (cls) e.className = cls; if (text !== undefined) e.textContent = text; return e; };
const time = (ms) => ms ? new Date(ms).toLocaleString() : "–";
const ago = (s) => s < 120 ? s + " s" : s < 7200 ? Math.round(s / 60) + " min" : Math.round(s / 3600) + " h";
const MAX_FRAMES = 200;
let current = null, source = null, paused = false, frames = [], block = null;

async function getJson(path) { const r = await fetch(path, {cache: "no-store"}); if (!r.ok) throw new Error(r.status); return r.json(); }

async function overview() {
  let o;
  try { o = await getJson("/api/overview"); } catch (e) { $("ident").textContent = "the driver does not answer"; return; }
  $("ident").textContent = "service " + (o.service || "–") + " · driver " + (o.driver || "–") + " · " + o.version + " · up " + ago(o.uptimeSeconds) + (o.stopping ? " · stopping" : "");
  $("link").textContent = "link: " + o.link.streamsOpen + "/" + o.link.streamsExpected + " streams, health " + o.link.health;
  const b = o.broker;
  $("broker").textContent = "broker: " + (b.connected === null ? "not reported" : b.connected ? "connected" : "not connected") + (b.buffer ? " · " + b.buffer.points + " points waiting" : "");
  const rows = $("rows");
  rows.textContent = "";
  for (const t of o.tables) {
    const tr = el("tr");
    tr.dataset.table = t.id;
    if (t.id === current) tr.className = "sel";
    tr.appendChild(el("td", null, t.id));
    tr.appendChild(el("td", t.connected ? "ok state" : "bad state", t.connected ? "connected" : "not connected"));
    tr.appendChild(el("td", "dim", time(t.since)));
    for (const k of ["frames", "points", "parseFailures", "publishFailures"]) tr.appendChild(el("td", null, String(t[k])));
    const err = el("td", "err", t.lastError ? t.lastError.msg : "");
    if (t.lastError) err.title = t.lastError.msg;
    tr.appendChild(err);
    const td = el("td"), btn = el("button", "open", t.id === current ? "Watching" : "Traffic");
    btn.onclick = () => watch(t.id);
    td.appendChild(btn);
    tr.appendChild(td);
    rows.appendChild(tr);
  }
}

async function errors() {
  let o;
  try { o = await getJson("/api/errors"); } catch (e) { return; }
  const box = $("errors");
  box.textContent = "";
  box.className = o.lines.length ? "" : "dim";
  if (!o.lines.length) box.textContent = "none";
  for (const r of o.lines.slice().reverse()) {
    const d = el("div", "line");
    const head = el("div");
    head.appendChild(el("span", r.level === "ERROR" ? "e" : "w", r.level + " "));
    head.appendChild(el("span", "dim", (r.time || "") + (r.table ? " · table " + r.table : "") + " "));
    d.appendChild(head);
    d.appendChild(el("div", null, r.msg));
    const rest = Object.keys(r).filter((k) => !["time", "level", "msg", "table"].includes(k));
    if (rest.length) d.appendChild(el("div", "f", rest.map((k) => k + ": " + (typeof r[k] === "string" ? r[k] : JSON.stringify(r[k]))).join(" · ")));
    box.appendChild(d);
  }
}

function hexText(hex) { return hex.length > 512 ? hex.slice(0, 512) + "…" : hex; }
function line(parent, kind, text, cls) { const d = el("div", cls); d.appendChild(el("span", "k", kind)); d.appendChild(document.createTextNode(text)); parent.appendChild(d); }

function add(ev) {
  const box = $("frames");
  if (ev.kind === "frame" || !block) {
    block = el("div", "frame");
    block.dataset.kind = ev.kind;
    box.appendChild(block);
    if (box.children.length > MAX_FRAMES) box.removeChild(box.firstChild);
  }
  switch (ev.kind) {
    case "frame":
      if (!ev.truncated) frames.push({time: ev.time, type: ev.type, hex: ev.hex});
      if (frames.length > MAX_FRAMES) frames.shift();
      if (ev.passed) line(block, "passed", ev.passed + " frames before this one were not tapped (at most 50 a second are)", "dim");
      line(block, "frame", time(ev.time) + " · " + (ev.type === 1 ? "text" : "binary") + " · " + ev.size + " bytes" + (ev.truncated ? " (cut)" : ""));
      line(block, "hex", hexText(ev.hex), "dim");
      line(block, "text", ev.text);
      break;
    case "records": line(block, "records", JSON.stringify(ev.records)); break;
    case "point": if (ev.point) line(block, "point", ev.point.id + " " + JSON.stringify(Object.fromEntries(ev.point.fields.map((f) => [f.tag.id, f.value])))); break;
    case "publish": line(block, "publish", ev.topic.join("/") + " " + JSON.stringify(ev.payload) + (ev.error ? "  ✗ " + ev.error : ""), ev.error ? "e publish" : "publish"); break;
    case "error": line(block, "error", ev.error, "e"); break;
    case "log": line(block, ev.level.toLowerCase(), ev.record.msg, ev.level === "ERROR" ? "e" : "w"); break;
    case "missed": line(block, "missed", ev.count + " events (the view fell behind)", "w"); break;
    case "end": state("stopped: " + ev.reason + ". Choose the table again to go on."); stop(); break;
  }
  box.scrollTop = box.scrollHeight;
}

function state(text) { $("tstate").textContent = text; }
function stop() { if (source) { source.close(); source = null; } $("pause").disabled = true; }

function watch(table) {
  stop();
  current = table;
  paused = false;
  $("ttitle").textContent = "Traffic of table " + table;
  $("pause").textContent = "Pause";
  $("pause").disabled = false;
  $("download").disabled = false;
  history.replaceState(null, "", "#table=" + encodeURIComponent(table));
  source = new EventSource("/tap?table=" + encodeURIComponent(table) + "&backlog=1");
  source.onopen = () => state("listening (at most 50 frames a second are shown)");
  source.onerror = () => { state("not connected to the driver; retrying"); };
  source.onmessage = (m) => { if (!paused) add(JSON.parse(m.data)); };
  overview();
}

$("pause").onclick = () => { paused = !paused; $("pause").textContent = paused ? "Resume" : "Pause"; state(paused ? "paused: new frames are not shown" : "listening"); };
$("clear").onclick = () => { $("frames").textContent = ""; frames = []; block = null; };
$("download").onclick = () => {
  const text = frames.map((f) => JSON.stringify({time: f.time, type: f.type, hex: f.hex})).join("\n") + (frames.length ? "\n" : "");
  const a = el("a");
  a.href = URL.createObjectURL(new Blob([text], {type: "application/x-ndjson"}));
  a.download = (current || "table") + ".rec";
  document.body.appendChild(a); a.click(); a.remove();
};

const m = location.hash.match(/^#table=(.+)$/);
if (m) watch(decodeURIComponent(m[1]));
overview(); errors();
setInterval(overview, 2000);
setInterval(errors, 5000);
</script></body></html>
)PAGE";

}  // namespace

const std::string& ConsolePage() {
  static const std::string page(kPage);
  return page;
}

}  // namespace metrics
