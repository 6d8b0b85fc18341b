// Viewer benchmarks in the application's own web engine (WebKitGTK under WebDriver), against an
// in-memory stand-in of the local API: a session detail with a 7,200-sample lap to its map drawn,
// the comparison of 4 laps x 3,500 samples to every chart drawn, one hover across the seven charts,
// and a live-debug drawing of 2,000 points, each beside a reference measured in the same run.
// Run: npm run bench:viewer (needs a built pacefold).
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { AppUnderTest, missingRequirement, repoRoot } from "../pagetests/harness.mjs";

const missing = missingRequirement();
if (missing) {
  console.log(`viewer benchmark skipped: ${missing}`);
  process.exit(0);
}
const uiDir = path.join(repoRoot, "ui");
execFileSync("npx", ["vite", "build", "--config", "bench/vite.viewer-bench.config.ts", "--logLevel", "error"], { cwd: uiDir, stdio: "inherit" });
const out = path.join(repoRoot, "build/bench-viewer");
const script = fs.readFileSync(path.join(out, "viewer.js"), "utf8");
const css = fs.readFileSync(path.join(out, "viewer.css"), "utf8");

const app = await AppUnderTest.start({ name: "bench-viewer" });
try {
  await app.driver.manage().setTimeouts({ script: 300000 });
  await app.driver.executeScript((text) => {
    const style = document.createElement("style");
    style.textContent = text;
    document.head.appendChild(style);
  }, css);
  await app.driver.executeScript(script);
  const run = (name, ...args) =>
    app.driver.executeAsyncScript(
      (n, a, done) => Promise.resolve(window.pfViewerBench[n](...a)).then(done, (e) => done({ error: String(e) })),
      name,
      args,
    );
  const best = async (n, fn) => {
    let v = Infinity;
    for (let i = 0; i < n; i++) v = Math.min(v, await fn());
    return v;
  };
  const open = await best(5, () => run("openSession", 7200));
  const openRef = await best(5, () => run("reference", 1, 7200));
  const compare3 = await best(3, () => run("compare", 3, 3500));
  const compare3Ref = await best(5, () => run("reference", 3, 3500));
  const compare = await best(3, () => run("compare", 4, 3500));
  const compareRef = await best(5, () => run("reference", 4, 3500));
  const hover = await best(5, () => run("hover", 60));
  const rebuild = await best(3, () => run("rowsRebuild", 4, 3500));
  const live = await run("liveDraw", 2000);
  const row = (name, ms, ref, refName, target) =>
    console.log(
      `${name.padEnd(40)} ${ms.toFixed(2).padStart(8)} ms   ${refName} ${ref.toFixed(2).padStart(7)} ms   ratio ${(ms / ref).toFixed(2)}` +
        (target ? `   target < ${target} ms: ${ms < target ? "met" : "MISSED"}` : ""),
    );
  row("session detail, 7,200-sample lap, to map", open, openRef, "normalise ref", null);
  row("compare 3 laps x 3,500, to charts drawn", compare3, compare3Ref, "normalise ref", 200);
  row("compare 4 laps x 3,500, to charts drawn", compare, compareRef, "normalise ref", 200);
  row("hover across seven charts (per move)", hover, rebuild, "rows rebuild", 16);
  row("live debug draw, 2,000 points", live.draw, live.bare, "bare polyline", 16);
} finally {
  await app.stop();
}
