// The local viewer over a session recorded from the kit's Le Mans Ultimate, as a racer meets it:
// a lap whose file is gone says so on the detail and in the comparison; tyre zones sit under their
// own wheels; the comparison shows one tooltip, inside the chart under the pointer, also at the
// right-hand column's edge; the Line Distance chart of laps that share a line is not stretched out
// of noise; a session deleted elsewhere leaves the comparison with a notice.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, it as nodeIt } from "node:test";
import { AppUnderTest, artifactDir, freePort, missingRequirement, realdataPath, startLmuGame, WAIT_MS } from "./harness.mjs";

const missing = missingRequirement();
const MOTEC = realdataPath("motec/output.ld") ?? realdataPath("motec/Sample1.ld");
const LAP_SECONDS = 15;
const RATE = 60;

async function keepScreenshot(app, label) {
  fs.writeFileSync(path.join(artifactDir(), `viewer-trust-${label}.png`), await app.driver.takeScreenshot(), "base64");
}

function findFile(dir, tail) {
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) {
      const found = findFile(full, tail);
      if (found) return found;
    } else if (full.endsWith(tail)) return full;
  }
  return null;
}

// Page-side: is rectangle a inside rectangle b (a pixel's rounding allowed)?
const inside = (a, b) => a.left >= b.left - 1 && a.right <= b.right + 1 && a.top >= b.top - 1 && a.bottom <= b.bottom + 1;

describe("local viewer a racer can trust", { skip: missing ?? false }, () => {
  // Each case goes on from where the one before left the window. Once one fails, the cases after
  // it say so and stop, rather than each waiting out its bound for a page that will not come: the
  // bounds of seven cases are more than the file's budget, and the first failure would be lost in
  // a time-out. `alone` marks a case that sets up its own page.
  let failed = null;
  const it = (name, options, fn = options) =>
    nodeIt(name, typeof options === "function" ? {} : options, async (t) => {
      if (failed && !options.alone) return t.skip(`"${failed}" failed before it`);
      try {
        await fn(t);
      } catch (e) {
        failed ??= name;
        throw e;
      }
    });
  let app;
  let game;
  let sessionId;
  let port;
  let missingLap;
  let fullLaps;

  const api = (route) =>
    app.driver.executeAsyncScript(
      (url, done) => fetch(url).then((r) => r.json()).then(done, (e) => done({ error: String(e) })),
      `http://127.0.0.1:${port}${route}`,
    );
  // Moves the pointer over a chart's plot at `dx` from its centre until the tooltip of that chart
  // shows: a move made while the page still lays itself out (the map fitted, a panel measured) may
  // end beside the chart, and is made again.
  const hoverChart = async (chart, dx) => {
    const css = `[data-testid="${chart}"] .u-over`;
    const deadline = Date.now() + WAIT_MS;
    for (let attempt = 0; ; attempt++) {
      await app.driver.executeScript((c) => document.querySelector(`[data-testid="${c}"]`).scrollIntoView({ block: "center" }), chart);
      const over = await app.driver.findElement({ css });
      const width = await app.driver.executeScript((q) => document.querySelector(q).getBoundingClientRect().width, css);
      // A pixel aside on every other try: a move to where the pointer already is moves nothing.
      await app.driver.actions().move({ origin: over, x: dx(width) - (attempt % 2), y: 0 }).perform();
      try {
        return await app.until((c) => document.querySelector(`[data-testid="${c}"] .ldc-tip`)?.style.display === "block", `the ${chart} tooltip`, 5000, chart);
      } catch (e) {
        if (Date.now() > deadline) throw e;
      }
    }
  };

  before(async () => {
    app = await AppUnderTest.start({ name: "viewer-trust" });
    port = await freePort();
    await app.invoke("set_preference", { key: "viewerPort", value: port });
    await app.invoke("set_preference", { key: "localApiEnabled", value: true });
    game = startLmuGame({ lapSeconds: [LAP_SECONDS], laps: 6, rate: RATE, logFile: app.log, args: ["--track-length", "1000"] });
    await app.driver.wait(
      async () => {
        const status = await app.invoke("get_recorder_status");
        sessionId = status.state === "recording" ? status.sessionId : sessionId;
        return !!sessionId;
      },
      WAIT_MS,
      "recording",
    );
    await app.driver.wait(async () => (await app.invoke("get_recorder_status")).state === "idle", WAIT_MS * 2, "recorder idle");
    const label = await app.invoke("open_local_viewer", { sessionId: null });
    assert.equal(typeof label, "string", JSON.stringify(label));
    await app.switchToWindow(label);
    await app.until((id) => document.querySelector(`[data-testid="session-row"][data-session-id="${id}"]`), "the session listed", WAIT_MS, sessionId);

    // The detail draws its outline from the fastest clean timed lap (the first of equals): that
    // lap's file goes. The three other clean laps that hold the most of their frames are compared:
    // a busy machine makes the recorder miss frames of a game that runs in real time (each lap
    // counts them), and a lap with holes still has its trace over the whole lap, which is what the
    // cases need: samples from its start to its end, none a tenth of the lap from the next.
    const laps = (await api(`/api/sessions/${encodeURIComponent(sessionId)}`)).laps;
    const clean = laps.filter((l) => l.lapTime != null && l.isValid && !l.isOutLap && !l.pitted && (l.incidentCount ?? 0) === 0);
    assert.ok(clean.length > 0, "a clean lap");
    missingLap = clean.reduce((m, l) => (l.lapTime < m.lapTime ? l : m)).lapNumber;
    const held = [];
    for (const lap of clean) {
      if (lap.lapNumber === missingLap) continue;
      const t = await api(`/api/sessions/${encodeURIComponent(sessionId)}/laps/${lap.lapNumber}/telemetry`);
      const pct = (t.samples ?? []).map((x) => x.trackPct);
      let gap = pct.length > 0 ? Math.max(pct[0], 1 - pct[pct.length - 1]) : 1;
      for (let k = 1; k < pct.length; k++) gap = Math.max(gap, pct[k] - pct[k - 1]);
      held.push({ lap: lap.lapNumber, samples: pct.length, gap: Number(gap.toFixed(3)) });
    }
    held.sort((a, b) => b.samples - a.samples || a.lap - b.lap);
    fullLaps = held.filter((h) => h.gap <= 0.1).slice(0, 3).map((h) => h.lap);
    assert.equal(fullLaps.length, 3, `laps with their trace: ${JSON.stringify(held)}`);
    const file = findFile(app.home, path.join(sessionId, `lap_${String(missingLap).padStart(3, "0")}.bin`));
    assert.ok(file, "the lap's telemetry file");
    fs.renameSync(file, `${file}.gone`);
  });
  after(async () => {
    await game?.stop();
    await app?.stop();
  });

  it("says on the detail why the lap without its file has no outline, and keeps the rest", async () => {
    // The list is drawn again at each poll: a click that lands meanwhile is given again.
    await app.clickUntil({ css: `[data-testid="session-row"][data-session-id="${sessionId}"]` }, () => document.querySelector('[data-testid="session-detail"]'), "the detail");
    const text = await app.textOf("detail-lap-error");
    assert.match(text, new RegExp(`^Lap ${missingLap}: .*Telemetry file not found`));
    await app.waitForTestId("detail-laps");
  });

  it("prints each wheel's inner, middle and outer temperatures under that wheel", async () => {
    await app.waitForTestId("summary-tire-temps");
    const placed = await app.until(() => {
      const zones = [...document.querySelectorAll('[data-testid="summary-tire-temps"] [data-testid="summary-tire-zones"]')];
      return zones.length > 0 ? zones.map((z) => [z.closest('[data-testid="summary-wheel"]')?.dataset.wheel ?? null, z.dataset.wheel]) : null;
    }, "the tyre zones");
    for (const [cell, wheel] of placed) assert.equal(cell, wheel, "a wheel's zones in another wheel's cell");
    // Drawn there too: each zone line within its wheel's column, the four side by side.
    const boxes = await app.driver.executeScript(() =>
      [...document.querySelectorAll('[data-testid="summary-tire-temps"] [data-testid="summary-tire-zones"]')].slice(0, 4).map((z) => {
        const a = z.getBoundingClientRect();
        const b = z.closest('[data-testid="summary-wheel"]').getBoundingClientRect();
        return { zone: [a.left, a.right], wheel: [b.left, b.right] };
      }),
    );
    for (const { zone, wheel } of boxes) assert.ok(zone[0] >= wheel[0] - 1 && zone[1] <= wheel[1] + 1, `zone ${zone} outside wheel ${wheel}`);
    assert.ok(boxes.length < 2 || boxes[1].zone[0] >= boxes[0].wheel[1] - 1, "the second wheel's zones right of the first wheel");
  });

  it("says in the comparison why a picked lap has no trace, and draws the others", async () => {
    await app.clickUntil("detail-open-compare", () => document.querySelector('[data-testid="compare-page"]'), "the comparison");
    await app.pickLap(missingLap);
    const shown = await app.until(() => document.querySelector('[data-testid="compare-lap-error"]')?.textContent, "the lap's error");
    assert.match(shown, /Telemetry file not found/);
    for (const n of fullLaps) await app.pickLap(n);
    await app.until(() => document.querySelectorAll('[data-testid="compare-analysis-lap"]').length === 3, "three analysis laps");
    assert.equal(await app.driver.executeScript(() => document.querySelectorAll('[data-testid="compare-lap-error"]').length), 1);
  });

  it("keeps the Line Distance chart of laps that share a line at ±0.5 m at least, the time delta at ±0.1 s", async () => {
    const [lo, hi] = await app.until(() => {
      const el = document.querySelector('[data-testid="chart-line"]');
      return el?.dataset.yMin !== undefined ? [Number(el.dataset.yMin), Number(el.dataset.yMax)] : null;
    }, "the line chart's range");
    assert.ok(lo <= -0.5 && hi >= 0.5, `y range ${lo} .. ${hi}`);
    // Laps of one pace: the time delta is not a sub-frame jitter stretched over the chart either.
    const [dlo, dhi] = await app.driver.executeScript(() => {
      const el = document.querySelector('[data-testid="chart-delta"]');
      return [Number(el.dataset.yMin), Number(el.dataset.yMax)];
    });
    assert.ok(dlo <= -0.1 && dhi >= 0.1, `delta range ${dlo} .. ${dhi}`);
    await hoverChart("chart-line", () => 0);
    const values = await app.driver.executeScript(() => [...document.querySelectorAll('[data-testid="chart-line"] .ldc-tip-val')].map((v) => v.textContent));
    for (const v of values) assert.doesNotMatch(v, /^-0\.00 m$/);
    await keepScreenshot(app, "line-distance");
  });

  it("shows one tooltip, inside the hovered chart's box, at the right-hand column's edge", async () => {
    await hoverChart("chart-speed", (width) => Math.floor(width / 2) - 3);
    const seen = await app.until(
      () => {
        const tips = [...document.querySelectorAll(".ldc-tip")].filter((t) => t.style.display === "block");
        const mine = document.querySelector('[data-testid="chart-speed"] .ldc-tip');
        if (!mine || mine.style.display !== "block" || mine.querySelectorAll(".ldc-tip-row").length < 3) return null;
        const box = (el) => {
          const r = el.getBoundingClientRect();
          return { left: r.left, right: r.right, top: r.top, bottom: r.bottom };
        };
        return {
          shown: tips.length,
          tip: box(mine),
          chart: box(document.querySelector('[data-testid="chart-speed"]')),
          header: box(document.querySelector(".vw-header")),
          window: document.documentElement.clientWidth,
          names: [...mine.querySelectorAll(".ldc-tip-name")].map((n) => ({ text: n.textContent, cut: n.scrollWidth > n.clientWidth + 1 })),
          values: [...mine.querySelectorAll(".ldc-tip-val")].map((v) => ({ text: v.textContent, cut: v.getBoundingClientRect().right > mine.getBoundingClientRect().right })),
        };
      },
      "the speed tooltip",
    );
    assert.equal(seen.shown, 1, "tooltips shown at once");
    assert.ok(inside(seen.tip, seen.chart), `tooltip ${JSON.stringify(seen.tip)} outside its chart ${JSON.stringify(seen.chart)}`);
    assert.ok(seen.tip.right <= seen.window, "past the window's edge");
    assert.ok(seen.tip.top >= seen.header.bottom || seen.tip.bottom <= seen.header.top, "over the header");
    for (const n of seen.names) assert.ok(!n.cut, `name cut: ${n.text}`);
    for (const v of seen.values) assert.ok(!v.cut && /km\/h$/.test(v.text), `value ${v.text}`);
    assert.equal(new Set(seen.names.map((n) => n.text)).size, seen.names.length, "two laps named alike");
    await keepScreenshot(app, "compare-tooltip-right-edge");
  });

  it("tells that a session deleted elsewhere left the comparison", async () => {
    await app.switchToWindow("main");
    assert.equal(await app.invoke("delete_session_local", { sessionId }), null);
    await app.switchToWindow("viewer");
    const notice = await app.until(() => document.querySelector('[data-testid="compare-notice"]')?.textContent, "the notice", WAIT_MS);
    assert.match(notice, /was deleted and left the comparison/);
    assert.equal(await app.driver.executeScript(() => document.querySelectorAll('[data-testid="compare-analysis-lap"]').length), 0);
  });

  it("draws the last session of a long list when the list is scrolled to its end", { skip: MOTEC ? false : "no shared/realdata", alone: true }, async () => {
    await app.switchToWindow("viewer");
    const COUNT = 40;
    for (let i = 0; i < COUNT; i++) {
      const r = await app.invoke("import_motec", { ldPath: MOTEC, ldxPath: null });
      assert.ok(!r?.error, r?.error);
    }
    await app.clickUntil("nav-sessions", () => document.querySelector('[data-testid="sessions-page"]'), "the sessions list");
    await app.until((n) => document.querySelector('[data-testid="sessions-count"]')?.textContent === `Showing ${n} of ${n} sessions`, "the long list", WAIT_MS, COUNT);
    // Scroll as a person would, to the end of the list: the last row is drawn where it belongs.
    await app.until(
      (n) => {
        const list = document.querySelector('[data-testid="session-row"]')?.parentElement?.parentElement;
        if (!list) return null;
        let scroller = list.parentElement;
        while (scroller && !/(auto|scroll)/.test(getComputedStyle(scroller).overflowY)) scroller = scroller.parentElement;
        scroller = scroller ?? document.scrollingElement;
        scroller.scrollTop = scroller.scrollHeight;
        const rows = [...document.querySelectorAll('[data-testid="session-row"]')];
        const end = rows.find((r) => r.parentElement.dataset.index === String(n - 1));
        if (!end) return null;
        const box = end.getBoundingClientRect();
        return box.bottom <= window.innerHeight + 1 && box.top >= 0;
      },
      "the last session in view",
      WAIT_MS,
      COUNT,
    );
  });
});
