// The viewer's comparison in the application's own window (WebKitGTK under WebDriver), over a
// session recorded from the kit's Le Mans Ultimate at 60 Hz: adding a lap not served before, from
// the click to its trace painted, and pointer moves over the Speed chart of three laps, from each
// move to the next frame painted and the share of frames over 33 ms. Each measure has its
// reference in the same run: the same steps over a plain page of the same size (a canvas that
// draws the lap's samples; a line that follows the pointer).
// Run: npm run bench:viewer (needs a built pacefold). PF_BENCH_LAP_SECONDS shortens the laps.
import { spawnSync } from "node:child_process";
import { fileURLToPath } from "node:url";
import { AppUnderTest, freePort, missingRequirement, startLmuGame, WAIT_MS } from "../pagetests/harness.mjs";

// The application watches the machine's processes for games: run in private pid, mount and network
// namespaces (as the page tests are), so that no other game on this machine is found.
if (!process.env.PF_BENCH_IN_NS && spawnSync("sh", ["-c", "command -v unshare"]).status === 0) {
  const setup = "ip link set lo up && mount -t tmpfs -o mode=1777 tmpfs /dev/shm && exec \"$0\" \"$@\"";
  const r = spawnSync("unshare", ["--pid", "--fork", "--kill-child", "--mount-proc", "--net", "sh", "-c", setup, process.execPath, fileURLToPath(import.meta.url)], {
    stdio: "inherit",
    env: { ...process.env, PF_BENCH_IN_NS: "1" },
  });
  process.exit(r.status ?? 1);
}

const missing = missingRequirement();
if (missing) {
  console.log(`viewer benchmark skipped: ${missing}`);
  process.exit(0);
}
const LAP_SECONDS = Number(process.env.PF_BENCH_LAP_SECONDS ?? 90);
const MOVES = 60;

const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length === 0 ? NaN : s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};

// In the page: from now on, each pointer move's time to the next painted frame (a message posted
// from the frame's callback runs once the frame is drawn), the script time of the move's handlers,
// and every frame's interval.
function armMoves() {
  const m = { toFrame: [], script: [], intervals: [], running: true };
  window.__pfMoves = m;
  let waiting = null;
  const channel = new MessageChannel();
  channel.port1.onmessage = () => {
    if (waiting !== null) m.toFrame.push(performance.now() - waiting);
    waiting = null;
  };
  let start = 0;
  document.addEventListener("mousemove", (e) => {
    start = performance.now();
    if (waiting === null) {
      waiting = e.timeStamp;
      requestAnimationFrame(() => channel.port2.postMessage(0));
    }
  }, { capture: true });
  window.addEventListener("mousemove", () => m.script.push(performance.now() - start));
  let last = null;
  const tick = (ts) => {
    if (last !== null) m.intervals.push(ts - last);
    last = ts;
    if (m.running) requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
}

// In the page: a plain page of the window's size over everything, with a line that follows the
// pointer and a canvas the size of the Speed chart.
function plainPage(chartBox) {
  const host = document.createElement("div");
  host.id = "pf-plain";
  host.style.cssText = "position:fixed;inset:0;z-index:100000;background:#050607";
  const canvas = document.createElement("canvas");
  canvas.width = Math.round(chartBox.width * devicePixelRatio);
  canvas.height = Math.round(chartBox.height * devicePixelRatio);
  canvas.style.cssText = `position:absolute;left:${chartBox.left}px;top:${chartBox.top}px;width:${chartBox.width}px;height:${chartBox.height}px`;
  const line = document.createElement("div");
  line.style.cssText = `position:absolute;top:${chartBox.top}px;height:${chartBox.height}px;width:1px;left:0;background:#d44`;
  const button = document.createElement("button");
  button.id = "pf-plain-add";
  button.textContent = "Add";
  button.style.cssText = "position:absolute;left:8px;top:8px";
  host.append(canvas, line, button);
  host.addEventListener("mousemove", (e) => {
    line.style.transform = `translateX(${e.clientX}px)`;
  });
  document.body.appendChild(host);
}

async function main() {
  const app = await AppUnderTest.start({ name: "bench-viewer" });
  let game;
  try {
    await app.driver.manage().setTimeouts({ script: 300000 });
    const port = await freePort();
    await app.invoke("set_preference", { key: "viewerPort", value: port });
    await app.invoke("set_preference", { key: "localApiEnabled", value: true });
    let sessionId = null;
    game = startLmuGame({ lapSeconds: [LAP_SECONDS], laps: 5, rate: 60, logFile: app.log, args: ["--track-length", String(Math.round(LAP_SECONDS * 45))] });
    await app.driver.wait(async () => {
      const status = await app.invoke("get_recorder_status");
      sessionId = status.state === "recording" ? status.sessionId : sessionId;
      return !!sessionId;
    }, WAIT_MS, "recording");
    await app.driver.wait(async () => (await app.invoke("get_recorder_status")).state === "idle", LAP_SECONDS * 8000 + WAIT_MS, "recorder idle");
    await game.stop();
    game = null;

    const label = await app.invoke("open_local_viewer", { sessionId: null });
    await app.switchToWindow(label);
    await app.until((id) => document.querySelector(`[data-testid="session-row"][data-session-id="${id}"]`), "session listed", WAIT_MS, sessionId);
    // Straight to the comparison (the detail would read its outline lap first): no lap's telemetry
    // has been served before it is added.
    await (await app.waitForTestId("sessions-new-compare")).click();
    await app.waitForTestId("compare-page");
    await app.driver.executeScript((id) => {
      const select = document.querySelector('[data-testid="compare-slot-session"]');
      const set = Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set;
      set.call(select, id);
      select.dispatchEvent(new Event("change", { bubbles: true }));
    }, sessionId);
    const laps = await app.until(() => {
      const rows = [...document.querySelectorAll('[data-testid="compare-lap-row"]')].filter((r) => !r.querySelector('[data-testid="compare-lap-toggle"]').disabled);
      return rows.length >= 4 ? rows.map((r) => Number(r.dataset.lap)) : null;
    }, "four comparable laps");
    const [a, b, c, d] = laps;
    const added = [];
    const splits = [];
    for (const n of [a, b, c]) {
      await app.driver.executeScript(() => {
        const r = { t0: null, t1: null };
        window.__pfAdd = r;
        document.addEventListener("click", (e) => {
          if (r.t0 === null) r.t0 = e.timeStamp;
        }, { capture: true, once: true });
      });
      await (await app.driver.findElement({ css: `[data-testid="compare-lap-row"][data-lap="${n}"] [data-testid="compare-lap-toggle"]` })).click();
      const ms = await app.driver.executeAsyncScript((count, done) => {
        const r = window.__pfAdd;
        const check = () => {
          const chart = document.querySelector('[data-testid="chart-speed"]');
          if (chart && Number(chart.dataset.drawnLaps) >= count) {
            const ch = new MessageChannel();
            ch.port1.onmessage = () => done(performance.now() - r.t0);
            requestAnimationFrame(() => ch.port2.postMessage(0));
          } else requestAnimationFrame(check);
        };
        check();
      }, added.length + 1);
      added.push(ms);
      // Where the time went, from the page's own marks: the click to the lap's request, the request
      // to its samples decoded, and from there to the trace painted.
      const split = await app.driver.executeScript((id, total) => {
        const at = (name) => performance.getEntriesByName(name).at(-1)?.startTime ?? null;
        const fetched = at(`pf-lap-fetch:${id}`);
        const decoded = at(`pf-lap-decoded:${id}`);
        const t0 = window.__pfAdd.t0;
        if (fetched === null || decoded === null) return performance.getEntriesByType("mark").map((m) => m.name).filter((m) => m.startsWith("pf-")).join(" ") || "no marks";
        return [fetched - t0, decoded - fetched, t0 + total - decoded];
      }, `${sessionId}-${n}`, ms);
      if (Array.isArray(split)) splits.push(split);
      else console.log(`  marks of lap ${n}: ${split}`);
    }

    // Moves over the Speed chart of three laps.
    await app.driver.executeScript(() => document.querySelector('[data-testid="chart-speed"]').scrollIntoView({ block: "center" }));
    const box = await app.driver.executeScript(() => {
      const r = document.querySelector('[data-testid="chart-speed"] .u-over').getBoundingClientRect();
      return { left: r.left, top: r.top, width: r.width, height: r.height };
    });
    const sweep = async () => {
      await app.driver.executeScript(armMoves);
      const actions = app.driver.actions({ async: true });
      for (let i = 0; i < MOVES; i++) {
        const x = Math.round(box.left + 4 + ((box.width - 8) * i) / (MOVES - 1));
        actions.move({ x, y: Math.round(box.top + box.height / 2), duration: 16 });
      }
      await actions.perform();
      await app.driver.executeAsyncScript((done) => requestAnimationFrame(() => requestAnimationFrame(() => done())));
      return app.driver.executeScript(() => {
        window.__pfMoves.running = false;
        return window.__pfMoves;
      });
    };
    const hover = await sweep();
    // Where the time of a move goes: the same sweep with one part of the page left out at a time.
    const parts = [];
    if (process.env.PF_BENCH_DIAG) {
      const variants = {
        "without the track map": '[data-testid="compare-map"] .tm { display: none !important; }',
        "without the map's markers": '[data-testid="track-map-marker"], [data-testid="track-map-car"] { display: none !important; }',
        "without the map's lap lines": '[data-testid="track-map-trace"] { display: none !important; }',
        "without the mini map": '[data-testid="compare-map"] .tm .rzpp-mini-map, [data-testid="compare-map"] .tm-mini { display: none !important; }',
        "without the charts' cursors": ".u-cursor-x, .u-cursor-pt, .ldc-hover { display: none !important; }",
        "without the tooltip": ".ldc-tip { display: none !important; }",
        "without the other charts": '.ldc:not([data-testid="chart-speed"]) .ldc-plot { visibility: hidden !important; }',
      };
      for (const [name, css] of Object.entries(variants)) {
        await app.driver.executeScript((text) => {
          const st = document.createElement("style");
          st.id = "pf-diag";
          st.textContent = text;
          document.head.appendChild(st);
        }, css);
        parts.push([name, await sweep()]);
        await app.driver.executeScript(() => document.getElementById("pf-diag").remove());
      }
    }

    // The plain page of the same size, in the same window.
    await app.driver.executeScript(plainPage, box);
    const plainHover = await sweep();
    await app.driver.executeScript(() => {
      window.__pfAdd = { t0: null };
      document.getElementById("pf-plain-add").addEventListener("click", (e) => {
        window.__pfAdd.t0 = e.timeStamp;
      }, { once: true });
    });
    await app.driver.findElement({ css: "#pf-plain-add" }).click();
    const plainAdd = await app.driver.executeAsyncScript((url, done) => {
      const t0 = window.__pfAdd.t0 ?? performance.now();
      fetch(url)
        .then((r) => r.json())
        .then((t) => {
          const canvas = document.querySelector("#pf-plain canvas");
          const ctx = canvas.getContext("2d");
          const s = t.samples ?? [];
          ctx.strokeStyle = "#6aa4ff";
          ctx.beginPath();
          s.forEach((p, i) => {
            const x = (p.trackPct ?? i / s.length) * canvas.width;
            const y = canvas.height - ((p.speedKmh ?? 0) / 350) * canvas.height;
            if (i === 0) ctx.moveTo(x, y);
            else ctx.lineTo(x, y);
          });
          ctx.stroke();
          const ch = new MessageChannel();
          ch.port1.onmessage = () => done(performance.now() - t0);
          requestAnimationFrame(() => ch.port2.postMessage(0));
        }, () => done(NaN));
    }, `http://127.0.0.1:${port}/api/sessions/${encodeURIComponent(sessionId)}/laps/${d}/telemetry`);

    const over33 = (m) => (100 * m.intervals.filter((v) => v > 33).length) / Math.max(1, m.intervals.length);
    const fmt = (v) => v.toFixed(1).padStart(6);
    console.log(`Viewer comparison in the application's window, laps of ${LAP_SECONDS} s at 60 Hz`);
    console.log(
      `adding a lap, click to painted (ms): ${added.map((v) => v.toFixed(0)).join(", ")}   worst ${fmt(Math.max(...added))}   ` +
        `reference (plain page: fetch, decode, draw) ${fmt(plainAdd)}   ratio ${(Math.max(...added) / plainAdd).toFixed(2)}   ` +
        `goal <= 150 ms: ${Math.max(...added) <= 150 ? "met" : "MISSED"}`,
    );
    for (const [i, [toFetch, fetchDecode, toPaint]] of splits.entries())
      console.log(`  lap ${i + 1}: click to request ${toFetch.toFixed(0)} ms, request to decoded ${fetchDecode.toFixed(0)} ms, decoded to painted ${toPaint.toFixed(0)} ms`);
    for (const [name, m] of [["Speed chart, 3 laps", hover], ...parts, ["plain page (reference)", plainHover]]) {
      console.log(
        `${name.padEnd(30)} moves ${String(m.toFrame.length).padStart(3)}   move to frame p50 ${fmt(pct(m.toFrame, 50))} p90 ${fmt(pct(m.toFrame, 90))} max ${fmt(Math.max(...m.toFrame))} ms   ` +
          `handlers p50 ${fmt(pct(m.script, 50))} max ${fmt(Math.max(...m.script))} ms   frames over 33 ms ${over33(m).toFixed(1)} % of ${m.intervals.length}`,
      );
    }
    console.log(
      `move to frame p50 ratio ${(pct(hover.toFrame, 50) / pct(plainHover.toFrame, 50)).toFixed(2)}; goal p50 <= 8 ms: ${pct(hover.toFrame, 50) <= 8 ? "met" : "MISSED"}; ` +
        `goal frames over 33 ms <= 2 %: ${over33(hover) <= 2 ? "met" : "MISSED"}`,
    );
  } finally {
    await game?.stop();
    await app.stop();
  }
}

await main();
