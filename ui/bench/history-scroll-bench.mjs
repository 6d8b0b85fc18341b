// Scrolling the lists of sessions in the application's own windows (WebKitGTK under WebDriver):
// the viewer's sessions list at its cap of 200 sessions and the History tab over the same store,
// filled by importing the kit's MoTeC sample through the application's own command. Each list is
// scrolled a steady 40 px per frame; per frame the interval between animation frames (what a
// person sees). The reference, in the same run and window: a plain page of the same size with as
// many plain rows, scrolled the same way.
// Run: npm run bench:history (needs a built pacefold). PF_BENCH_SESSIONS changes the count.
import { spawnSync } from "node:child_process";
import { fileURLToPath } from "node:url";
import { AppUnderTest, freePort, missingRequirement, realdataPath, WAIT_MS } from "../pagetests/harness.mjs";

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

const COUNT = Number(process.env.PF_BENCH_SESSIONS ?? 200);
const FRAMES = 240;
const SAMPLE = realdataPath("motec/output.ld") ?? realdataPath("motec/Sample1.ld");
const missing = missingRequirement() ?? (SAMPLE ? null : "no MoTeC sample in shared/realdata");
if (missing) {
  console.log(`history benchmark skipped: ${missing}`);
  process.exit(0);
}

// In the page: scrolls `selector` (the document when null) 40 px a frame and reports the frames.
function scrollRun(selector, frames, done) {
  // Without a selector: the element the sessions list scrolls in (its nearest scrolling ancestor).
  let el = selector ? document.querySelector(selector) : document.querySelector('[data-testid="session-row"]');
  if (!selector) {
    while (el && !/(auto|scroll)/.test(getComputedStyle(el).overflowY)) el = el.parentElement;
    el = el ?? document.scrollingElement;
  }
  el.scrollTop = 0;
  const intervals = [];
  let last = null;
  let n = 0;
  const step = (ts) => {
    if (last !== null) intervals.push(ts - last);
    last = ts;
    if (++n > frames || el.scrollTop + el.clientHeight >= el.scrollHeight - 1) {
      done({ intervals, reached: el.scrollTop, height: el.scrollHeight });
      return;
    }
    el.scrollTop += 40;
    requestAnimationFrame(step);
  };
  requestAnimationFrame(step);
}

// In the page: a plain page of the window's size with `count` rows of `rowHeight` px.
function plainList(count, rowHeight) {
  const host = document.createElement("div");
  host.id = "pf-plain";
  host.style.cssText = "position:fixed;inset:0;z-index:100000;overflow-y:auto;background:#050607;color:#e6e7e9;font:12px sans-serif";
  for (let i = 0; i < count; i++) {
    const row = document.createElement("div");
    row.style.cssText = `height:${rowHeight - 8}px;margin:0 16px 8px;border:1px solid #222;border-radius:8px;padding:8px`;
    row.textContent = `Session ${i} · Track · Car · 0:00.000`;
    host.appendChild(row);
  }
  document.body.appendChild(host);
}

const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};
const fps = (r) => (1000 * r.intervals.length) / r.intervals.reduce((a, b) => a + b, 0);
const line = (name, r) =>
  r.intervals.length < 2 ? console.log(`${name.padEnd(34)} not scrolled (scroll height ${r.height}, reached ${r.reached})`) : console.log(
    `${name.padEnd(34)} ${fps(r).toFixed(1).padStart(6)} frames/s   frame p50 ${pct(r.intervals, 50).toFixed(1).padStart(6)} p95 ${pct(r.intervals, 95).toFixed(1).padStart(6)} ` +
      `worst ${Math.max(...r.intervals).toFixed(1).padStart(6)} ms   over 25 ms ${r.intervals.filter((v) => v > 25).length} of ${r.intervals.length}`,
  );

const app = await AppUnderTest.start({ name: "bench-history" });
try {
  await app.driver.manage().setTimeouts({ script: 120000 });
  const t0 = Date.now();
  for (let i = 0; i < COUNT; i++) {
    const r = await app.invoke("import_motec", { ldPath: SAMPLE, ldxPath: null });
    if (r?.error) throw new Error(`import ${i}: ${r.error}`);
  }
  console.log(`${COUNT} sessions imported in ${((Date.now() - t0) / 1000).toFixed(0)} s`);
  const port = await freePort();
  await app.invoke("set_preference", { key: "viewerPort", value: port });
  await app.invoke("set_preference", { key: "localApiEnabled", value: true });

  const results = [];
  const measure = async (name, selector) => {
    const r = await app.driver.executeAsyncScript(scrollRun, selector, FRAMES);
    results.push([name, r]);
    return r;
  };

  // The viewer's list.
  const label = await app.invoke("open_local_viewer", { sessionId: null });
  await app.switchToWindow(label);
  await app.until((n) => document.querySelector('[data-testid="sessions-count"]')?.textContent.includes(`Showing ${n} of ${n}`), "the viewer's list", WAIT_MS, Math.min(COUNT, 200));
  // Settled: every listed session's laps read (the list reads them once, a few at a time).
  await app.until((n) => performance.getEntriesByType("resource").filter((e) => /\/laps$/.test(e.name)).length >= n, "the lists' laps read", WAIT_MS, Math.min(COUNT, 200));
  const rowHeight = await app.driver.executeScript(() => {
    const rows = [...document.querySelectorAll('[data-testid="session-row"]')];
    return rows.length > 1 ? rows[1].getBoundingClientRect().top - rows[0].getBoundingClientRect().top : 72;
  });
  await measure("viewer sessions list", null);
  if (process.env.PF_BENCH_DIAG) {
    for (const [name, css] of [
      ["  without the rows' icons", '[data-testid="session-row"] svg { display: none !important; }'],
      ["  without the sticky header", ".vw-header { position: static !important; }"],
      ["  without the rows' cards", '[data-testid="session-row"] { border: 0 !important; border-radius: 0 !important; background: none !important; }'],
    ]) {
      await app.driver.executeScript((text) => {
        const st = document.createElement("style");
        st.id = "pf-diag";
        st.textContent = text;
        document.head.appendChild(st);
      }, css);
      await measure(name, null);
      await app.driver.executeScript(() => document.getElementById("pf-diag").remove());
    }
  }
  await app.driver.executeScript(plainList, Math.min(COUNT, 200), rowHeight);
  await measure("plain page, same rows (reference)", "#pf-plain");
  await app.driver.executeScript(() => document.getElementById("pf-plain").remove());

  // History in the main window (signed in, so that the tab is there).
  await app.switchToWindow("main");
  await app.signIn();
  await (await app.waitForTestId("tab-history")).click();
  await app.until(() => document.querySelectorAll('[data-testid="history-row"]').length > 0, "History's rows");
  await measure("History tab", '[data-testid="history-list"]');
  await app.driver.executeScript(plainList, Math.min(COUNT, 200), rowHeight);
  await measure("plain page, same rows (reference)", "#pf-plain");

  console.log(`Lists of ${COUNT} sessions scrolled 40 px a frame, up to ${FRAMES} frames`);
  for (const [name, r] of results) line(name, r);
  const viewer = results[0][1];
  const ref = results.find(([name]) => name.startsWith("plain"))[1];
  console.log(
    `viewer list frames/s ratio to reference ${(fps(viewer) / fps(ref)).toFixed(2)}; goal >= 55 frames/s: ${fps(viewer) >= 55 ? "met" : "MISSED"}`,
  );
} finally {
  await app.stop();
}
