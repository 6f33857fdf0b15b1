// Drives Debian's chromium, headless, over the DevTools protocol (run with node --experimental-websocket)
// through the console page of a running driver:
//
//   node --experimental-websocket console_browser.js URL TABLE SCREENSHOT
//
// Loads URL at 1280x800, waits for TABLE's row to say "connected", opens its traffic, waits for a
// published payload to appear, and takes a screenshot. Prints "console: ..." lines (the payload
// seen, every request the page made) and exits 0, or prints the failure and exits 1.
"use strict";
const {spawn} = require("child_process");
const fs = require("fs");
const os = require("os");
const path = require("path");

const [url, table, shot] = process.argv.slice(2);
const chromium = process.env.CHROMIUM || "chromium";
const profile = fs.mkdtempSync(path.join(os.tmpdir(), "wsdriver-console-"));
const args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
              "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile,
              "--remote-debugging-port=0", "--window-size=1280,800", "about:blank"];
// Chromium refuses to start as root without this; it turns off its protection, so only then.
if (process.getuid && process.getuid() === 0) args.unshift("--no-sandbox");
const browser = spawn(chromium, args, {stdio: ["ignore", "ignore", "pipe"]});

let done = false;
function finish(code, text) {
  if (done) return;
  done = true;
  console.log(text);
  try { browser.kill("SIGKILL"); } catch (e) {}
  setTimeout(() => { fs.rmSync(profile, {recursive: true, force: true}); process.exit(code); }, 200);
}
setTimeout(() => finish(1, "console: timed out"), 90000);
browser.on("exit", (c) => finish(1, "console: chromium exited (" + c + ")"));

let stderr = "";
browser.stderr.on("data", (d) => {
  stderr += d;
  const m = stderr.match(/DevTools listening on (ws:\/\/\S+)/);
  if (m && !ws) connect(m[1]);
});

let ws = null, nextId = 1;
const pending = new Map(), requests = [];
function send(method, params = {}, sessionId) {
  const id = nextId++;
  ws.send(JSON.stringify({id, method, params, sessionId}));
  return new Promise((resolve, reject) => pending.set(id, {resolve, reject, method}));
}

function connect(endpoint) {
  ws = new WebSocket(endpoint);
  ws.onmessage = (m) => {
    const msg = JSON.parse(m.data);
    if (msg.id && pending.has(msg.id)) {
      const p = pending.get(msg.id);
      pending.delete(msg.id);
      if (msg.error) p.reject(new Error(p.method + ": " + msg.error.message));
      else p.resolve(msg.result);
    } else if (msg.method === "Network.requestWillBeSent") {
      requests.push(msg.params.request.url);
    }
  };
  ws.onopen = () => run().then(() => finish(0, "console: ok"), (e) => finish(1, "console: " + e.message));
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function run() {
  const {targetId} = await send("Target.createTarget", {url: "about:blank"});
  const {sessionId} = await send("Target.attachToTarget", {targetId, flatten: true});
  const s = (method, params) => send(method, params, sessionId);
  await s("Network.enable");
  await s("Page.enable");
  await s("Emulation.setDeviceMetricsOverride", {width: 1280, height: 800, deviceScaleFactor: 1, mobile: false});
  await s("Page.navigate", {url});
  const evaluate = async (expr) => (await s("Runtime.evaluate", {expression: expr, returnByValue: true})).result.value;
  const until = async (what, expr, seconds) => {
    for (let i = 0; i < seconds * 10; i++) {
      const v = await evaluate(expr);
      if (v) return v;
      await sleep(100);
    }
    throw new Error("no " + what + " within " + seconds + " s");
  };
  const row = `document.querySelector('tr[data-table=${JSON.stringify(table)}]')`;
  await until("connected row of " + table, `(${row} && ${row}.querySelector('.state').textContent === 'connected')`, 30);
  console.log("console: row " + (await evaluate(`${row}.innerText.replace(/\\s+/g, ' ')`)));
  await evaluate(`${row}.querySelector('button.open').click()`);
  const payload = await until("published payload", `(() => { const p = document.querySelector('#frames .publish');
      return p && p.textContent; })()`, 30);
  console.log("console: " + payload);
  await sleep(600);  // a few more frames and the next overview, for the picture
  const {data} = await s("Page.captureScreenshot", {format: "png"});
  fs.writeFileSync(shot, Buffer.from(data, "base64"));
  for (const r of requests) console.log("console: request " + r);
}
