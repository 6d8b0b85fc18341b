// Front-end benchmarks in the application's own web engine (WebKitGTK under WebDriver):
// normalizeLap on 10,000 samples and buildOutline on 4 laps (fastest of 15 batches), each with the ratio to a reference
// measured in the same run (copying and sorting the same samples by lap fraction), and the main
// window's first paint after start-up. Run: npm run bench:page (needs a built pacefold).
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { AppUnderTest, missingRequirement, pacefoldProgram, repoRoot } from "../pagetests/harness.mjs";

const missing = missingRequirement();
if (missing) {
  console.log(`page benchmark skipped: ${missing}`);
  process.exit(0);
}
const uiDir = path.join(repoRoot, "ui");
execFileSync("npx", ["vite", "build", "--config", "bench/vite.bench.config.ts", "--logLevel", "error"], { cwd: uiDir, stdio: "inherit" });
const helpers = fs.readFileSync(path.join(uiDir, "../build/bench-helpers/helpers.js"), "utf8");

const started = Date.now();
const app = await AppUnderTest.start({ name: "bench" });
const toMainWindow = Date.now() - started;
try {
  const paint = await app.driver.executeScript(() => {
    const fcp = performance.getEntriesByType("paint").find((e) => e.name === "first-contentful-paint");
    return { fcp: fcp ? fcp.startTime : null, domContentLoaded: performance.getEntriesByType("navigation")[0]?.domContentLoadedEventEnd ?? null };
  });
  await app.driver.manage().setTimeouts({ script: 300000 });
  await app.driver.executeScript(helpers);
  const results = await app.driver.executeScript(() => {
    const lap = (n, phase) =>
      Array.from({ length: n }, (_, i) => {
        const pct = (i / n + phase) % 1;
        const a = pct * 2 * Math.PI;
        return {
          sessionTime: 100 + i / 60, trackPct: pct, lap: 3, replayFrame: 0, throttle: 200, brake: 0, clutch: 0,
          steering: 0, gear: 4, speedKmh: 180, rpm: 9000, fuelDl: 400, worldX: 500 * Math.cos(a), worldY: 300 * Math.sin(a),
          latG: 0, lonG: 0, tireTempAvg: 40, flags: 1,
        };
      });
    // The page's clock ticks in whole milliseconds: each timing covers a batch of 10 calls.
    const fastest = (fn, runs) => {
      const times = [];
      for (let r = 0; r < runs; r++) {
        const t0 = performance.now();
        for (let b = 0; b < 10; b++) fn();
        times.push((performance.now() - t0) / 10);
      }
      times.sort((a, b) => a - b);
      // The fastest run: the least disturbed by whatever else the machine does.
      return times[0];
    };
    const big = lap(10000, 0.3);
    const four = [lap(5400, 0), lap(5400, 0.1), lap(5400, 0.2), lap(5400, 0.7)];
    const reference = (rows) => rows.map((s) => ({ ...s })).sort((a, b) => a.trackPct - b.trackPct);
    const { normalizeLap, buildOutline } = window.pfBench;
    for (let i = 0; i < 5; i++) {
      normalizeLap(big);
      buildOutline(four);
      reference(big);
    }
    const norm = fastest(() => normalizeLap(big), 15);
    const normRef = fastest(() => reference(big), 15);
    const outline = fastest(() => buildOutline(four), 15);
    const outlineRef = fastest(() => four.forEach(reference), 15);
    return { norm, normRef, outline, outlineRef, points: buildOutline(four).length, kept: normalizeLap(big).length };
  });
  const row = (name, ms, ref) =>
    console.log(`${name.padEnd(34)} ${ms.toFixed(2).padStart(8)} ms   reference ${ref.toFixed(2).padStart(7)} ms   ratio ${(ms / ref).toFixed(2)}   target < 10 ms: ${ms < 10 ? "met" : "MISSED"}`);
  row("normalizeLap, 10,000 samples", results.norm, results.normRef);
  row("buildOutline, 4 laps x 5,400", results.outline, results.outlineRef);
  console.log(`(normalised lap keeps ${results.kept} samples; outline has ${results.points} points)`);
  console.log(`first contentful paint after navigation start: ${paint.fcp === null ? "n/a" : paint.fcp.toFixed(1) + " ms"}; DOM ready ${paint.domContentLoaded?.toFixed(1)} ms`);
  console.log(`program start to main window under WebDriver: ${toMainWindow} ms (${pacefoldProgram()})`);
} finally {
  await app.stop();
}
