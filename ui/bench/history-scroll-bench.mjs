// History scrolling over 10,000 sessions in the application's own web engine (WebKitGTK under
// WebDriver): the History tab's virtualised list next to the same rows all rendered at once, in
// the same run. Each list is scrolled 400 px per frame for 240 frames; per frame it reports the
// interval between animation frames (what a person sees) and the script and layout work of the
// step (the scroll handled, the rows rendered and laid out before the frame ends).
// Run: npm run bench:history (needs a built pacefold).
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { AppUnderTest, missingRequirement, repoRoot } from "../pagetests/harness.mjs";

const COUNT = 10000;
// 10,000 rows mounted at once keep WebKit's page busy long enough for the driver to give the page
// up as hung; the reference renders this many at once instead.
const PLAIN_COUNT = 1500;
const missing = missingRequirement();
if (missing) {
  console.log(`history benchmark skipped: ${missing}`);
  process.exit(0);
}
const uiDir = path.join(repoRoot, "ui");
execFileSync("npx", ["vite", "build", "--config", "bench/vite.history.config.ts", "--logLevel", "error"], { cwd: uiDir, stdio: "inherit" });
const script = fs.readFileSync(path.join(repoRoot, "build/bench-history/history.js"), "utf8");

const app = await AppUnderTest.start({ name: "bench-history" });
try {
  await app.driver.manage().setTimeouts({ script: 600000 });
  await app.driver.executeScript(script);
  // The page measures on its own, with requestAnimationFrame, and leaves the figures on the window:
  // WebKitWebDriver fails a script that runs long (the 10,000 rows mounted at once), so the script
  // only schedules the run and its result is read back by polling.
  const measure = async (kind, count) => {
    await app.driver.executeScript(
      (k, count) => {
        window.__pfHistoryResult = null;
        const done = (r) => {
          window.__pfHistoryResult = r;
        };
        const frame = () => new Promise((r) => requestAnimationFrame(r));
        const host = document.createElement("div");
        host.style.cssText = "position:fixed;left:0;top:0;width:760px;height:520px;z-index:1000;background:#050607;padding:8px";
        document.body.appendChild(host);
        const later = () => new Promise((r) => setTimeout(r, 300));
        (async () => {
          await later();
          const t0 = performance.now();
          const unmount = window.pfHistoryBench.mount(k, host, count);
          await frame();
          await frame();
          const mountMs = performance.now() - t0;
          const scroller = host.querySelector('[data-testid="history-list"]');
          const intervals = [];
          const work = [];
          let last = await frame();
          for (let i = 0; i < 240; i++) {
            const ts = await frame();
            intervals.push(ts - last);
            last = ts;
            const w0 = performance.now();
            scroller.scrollTop += 400;
            scroller.dispatchEvent(new Event("scroll"));
            void scroller.scrollHeight;
            void host.querySelectorAll('[data-testid="history-row"]')[0]?.getBoundingClientRect();
            work.push(performance.now() - w0);
          }
          const rows = host.querySelectorAll('[data-testid="history-row"]').length;
          const reached = scroller.scrollTop;
          unmount();
          host.remove();
          done({ mountMs, intervals, work, rows, reached });
        })().catch((e) => done({ error: String(e) }));
      },
      kind,
      count,
    );
    let result = null;
    await app.driver.wait(
      async () => {
        // A poll that lands while the page is busy mounting may be refused: ask again.
        result = await app.driver.executeScript(() => window.__pfHistoryResult).catch((e) => {
          if (process.env.PF_BENCH_DEBUG) console.log("poll refused:", e.name, e.message);
          return null;
        });
        return result !== null;
      },
      600000,
      `history ${kind} measurement`,
      500,
    );
    return result;
  };
  const virtual = await measure("virtual", COUNT);
  const plain = await measure("plain", PLAIN_COUNT);
  for (const r of [virtual, plain]) if (r.error) throw new Error(r.error);
  const pct = (xs, p) => {
    const s = [...xs].sort((a, b) => a - b);
    return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
  };
  const fps = (r) => (1000 * r.intervals.length) / r.intervals.reduce((a, b) => a + b, 0);
  const line = (name, r) =>
    console.log(
      `${name.padEnd(22)} mount ${r.mountMs.toFixed(0).padStart(6)} ms   frame p50 ${pct(r.intervals, 50).toFixed(1).padStart(6)} ms  p95 ${pct(r.intervals, 95).toFixed(1).padStart(6)} ms   ` +
        `step work p50 ${pct(r.work, 50).toFixed(2).padStart(6)} ms  p95 ${pct(r.work, 95).toFixed(2).padStart(6)} ms   rows in DOM ${r.rows}   ` +
        `${fps(r).toFixed(1)} frames/s`,
    );
  console.log(`History list, ${COUNT.toLocaleString("en-US")} sessions, 240 frames of 400 px`);
  line("virtualised (the tab)", virtual);
  line(`all ${PLAIN_COUNT.toLocaleString("en-US")} rows (reference)`, plain);
  const v95 = pct(virtual.intervals, 95);
  console.log(
    `frame p95 ratio virtualised / reference ${(v95 / pct(plain.intervals, 95)).toFixed(2)}; mount ratio ${(virtual.mountMs / plain.mountMs).toFixed(3)}; ` +
      `step work p95 under 16 ms: ${pct(virtual.work, 95) < 16 ? "met" : "MISSED"}; frame p95 under 16.7 ms (one 60 Hz frame): ${v95 < 16.7 ? "met" : "MISSED"}; ` +
      `at least 55 frames/s: ${fps(virtual) >= 55 ? "met" : "MISSED"}`,
  );
} finally {
  await app.stop();
}
