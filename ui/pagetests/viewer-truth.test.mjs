// The local viewer with the default preferences over a session recorded from the kit's Le Mans
// Ultimate at 60 Hz on a 1,000 m track whose slowest corner is a hairpin at about 63 km/h: the
// viewer says the local API is off and turns it on in one click; the detail shows the stored
// tyre life, wind, standings, lap numbers and fuel; the comparison draws the hairpin's real
// minimum; the native controls are readable on the dark theme; a deleted session leaves the
// comparison.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { AppUnderTest, artifactDir, freePort, missingRequirement, startLmuGame, WAIT_MS } from "./harness.mjs";

const missing = missingRequirement();

const TRACK_M = 1000;
const LAPS = 5;

// WCAG contrast of two "rgb(...)" / "rgba(...)" colours, the second opaque.
function contrast(fg, bg) {
  const parse = (c) => c.match(/[\d.]+/g).map(Number);
  const lum = ([r, g, b]) => {
    const ch = (v) => {
      const s = v / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    };
    return 0.2126 * ch(r) + 0.7152 * ch(g) + 0.0722 * ch(b);
  };
  const [l1, l2] = [lum(parse(fg)), lum(parse(bg))].sort((a, b) => b - a);
  return (l1 + 0.05) / (l2 + 0.05);
}

// Always kept: the look of the detail and the comparison over the slow corner.
async function keepScreenshot(app, label) {
  fs.writeFileSync(path.join(artifactDir(), `viewer-truth-${label}.png`), await app.driver.takeScreenshot(), "base64");
}

describe("local viewer over a recording with a hairpin, default preferences", { skip: missing ?? false }, () => {
  let app;
  let game;
  let sessionId;
  let port;

  const api = (route) =>
    app.driver.executeAsyncScript(
      (url, done) => fetch(url).then((r) => r.json()).then(done, (e) => done({ error: String(e) })),
      `http://127.0.0.1:${port}${route}`,
    );

  before(async () => {
    app = await AppUnderTest.start({ name: "viewer-truth" });
    port = await freePort();
    const prefs = await app.invoke("set_preference", { key: "viewerPort", value: port });
    assert.equal(prefs.viewerPort, port);
    // The default: the local API is off.
    assert.equal(prefs.localApiEnabled, false);
    game = startLmuGame({
      lapSeconds: [20],
      laps: LAPS,
      rate: 60,
      logFile: app.log,
      args: ["--track-length", String(TRACK_M), "--corner-depth", "0.65"],
    });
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
  });
  after(async () => {
    await game?.stop();
    await app?.stop();
  });

  it("says the local API is off, turns it on in one click and lists the session at once", async () => {
    await (await app.driver.findElement({ xpath: "//button[normalize-space()='Open Local']" })).click();
    await app.switchToWindow("viewer");
    await app.waitForTestId("viewer-api-off");
    assert.match(await app.textOf("viewer-api-off"), /local API is off/);
    assert.equal((await app.driver.findElements(app.byTestId("viewer-error"))).length, 0);
    assert.equal((await app.driver.findElements(app.byTestId("sessions-empty"))).length, 0);
    await (await app.waitForTestId("viewer-api-enable")).click();
    await app.until((id) => document.querySelector(`[data-testid="session-row"][data-session-id="${id}"]`), "the session listed", WAIT_MS, sessionId);
    await app.gone("viewer-api-off");
    assert.equal((await app.invoke("get_preferences")).localApiEnabled, true);
  });

  it("draws the filters' text readably on the dark theme", async () => {
    const pairs = await app.driver.executeScript(() => {
      const opaque = (el) => {
        for (let e = el; e; e = e.parentElement) {
          const bg = getComputedStyle(e).backgroundColor;
          const alpha = bg.startsWith("rgba") ? Number(bg.match(/[\d.]+/g)[3]) : 1;
          if (bg !== "transparent" && alpha > 0.5) return bg;
        }
        return "rgb(255, 255, 255)";
      };
      return ["filter-sim", "filter-type"].map((id) => {
        const el = document.querySelector(`[data-testid="${id}"]`);
        const style = getComputedStyle(el);
        return [id, style.color, opaque(el), style.webkitAppearance ?? style.appearance];
      });
    });
    for (const [id, fg, bg, appearance] of pairs) {
      assert.ok(contrast(fg, bg) >= 4.5, `${id}: ${fg} on ${bg}`);
      // Drawn natively, WebKitGTK paints the desktop theme's light field whatever the colours say.
      assert.equal(appearance, "none", `${id} is drawn by the page, not the desktop theme`);
    }
  });

  it("shows the stored tyre life, wind, standings, lap numbers and fuel on the detail", async () => {
    await (await app.driver.findElement({ css: `[data-testid="session-row"][data-session-id="${sessionId}"]` })).click();
    await app.waitForTestId("session-detail");
    await app.waitForTestId("summary-fuel");
    await app.waitForTestId("detail-standings");
    const session = await api(`/api/sessions/${encodeURIComponent(sessionId)}`);
    const laps = (session.laps ?? (await api(`/api/sessions/${encodeURIComponent(sessionId)}/laps`))).sort((a, b) => a.lapNumber - b.lapNumber);
    const summary = (await api(`/api/sessions/${encodeURIComponent(sessionId)}/extended/summary`)).laps;
    const lapNumbers = laps.map((l) => l.lapNumber);

    // Lap numbers: the summaries number the laps as the lap table does (the car drives on past the
    // flag, so a lap without a record may follow).
    const chipLaps = await app.driver.executeScript(() => [...document.querySelectorAll('[data-testid="summary-fuel-lap"]')].map((c) => Number(c.dataset.lap)));
    for (const n of lapNumbers) assert.ok(chipLaps.includes(n), `lap ${n} not in the summaries ${chipLaps}`);
    for (const n of chipLaps) assert.ok(n >= lapNumbers[0] - 1 && n <= lapNumbers[lapNumbers.length - 1] + 1, `summary lap ${n} beside ${lapNumbers}`);

    // Fuel: the lap records' figure (the kit burns 2.5 L a lap), as History shows it.
    const fuel = await app.driver.executeScript(() =>
      Object.fromEntries([...document.querySelectorAll('[data-testid="summary-fuel-lap"]')].map((c) => [c.dataset.lap, c.querySelector('[data-testid="summary-fuel-value"]').textContent])),
    );
    laps.forEach((lap, i) => {
      if (!(lap.lapNumber in fuel)) return;
      const next = laps[i + 1];
      let litres = next && lap.fuelAtStart != null && next.fuelAtStart != null ? lap.fuelAtStart - next.fuelAtStart : JSON.parse(lap.metadata ?? "{}").fuelUsed;
      if (typeof litres !== "number") return;
      assert.equal(fuel[lap.lapNumber], litres > 0 ? `${litres.toFixed(2)} L` : "-", `lap ${lap.lapNumber}`);
    });
    const full = laps.find((l, i) => i > 0 && String(l.lapNumber) in fuel && laps[i + 1]);
    if (full) assert.equal(fuel[full.lapNumber], "2.50 L");

    // Tyre life: new tyres, a fraction of a percent worn a lap.
    const life = await app.driver.executeScript(() =>
      [...document.querySelectorAll('[data-testid="summary-tire-life-value"]')].map((c) => [Number(c.dataset.lap), Number(c.dataset.wheel), c.textContent]),
    );
    for (const [lap, wheel, text] of life) {
      const worn = summary.find((s) => s.lap === lap).tireWearEnd[wheel];
      assert.equal(text, `${Math.max(0, 100 - (worn / 255) * 100).toFixed(0)}% left`);
      assert.ok(Number.parseFloat(text) >= 90, text);
    }

    // Wind: the game's 2.5 m/s.
    const meta = JSON.parse(session.session?.metadata ?? session.metadata ?? "{}");
    const wind = await app.driver.executeScript(() => document.querySelector('[data-testid="detail-condition"][data-name="Wind"] dd')?.textContent ?? null);
    assert.equal(wind, `${(meta.windSpeed * 3.6).toFixed(0)} km/h · ${(meta.windDir ?? 0).toFixed(0)}°`);
    assert.match(wind, /^9 km\/h/);

    // Standings: the player's row agrees with the Drivers card, on the laps driven.
    const finish = await app.textOf("detail-finish");
    const player = await app.driver.executeScript(() => {
      const row = document.querySelector('[data-testid="standings-row"][data-player="true"]');
      return row ? [...row.querySelectorAll("td")].map((td) => td.textContent) : null;
    });
    assert.ok(player, "the player's standings row");
    assert.equal(`P${player[0]}`, finish);
    assert.ok(Number(player[4]) >= LAPS - 1, `laps ${player[4]}`);
    await keepScreenshot(app, "detail");
  });

  it("draws the hairpin's minimum speed in the comparison as stored", async () => {
    // The recorder may find the game some seconds into a lap (a lap joined part-way is partial and
    // cannot be compared), and a busy machine makes it miss some frames of a game that runs in real
    // time: the lap looked at is the timed one that holds the most of its frames (20 s at 60 Hz).
    const rows = await api(`/api/sessions/${encodeURIComponent(sessionId)}/laps`);
    const comparable = (n) => rows.some((l) => l.lapNumber === n && l.lapTime != null && l.isValid && !l.isOutLap && !l.pitted);
    const candidates = [2, 3, 4, 5].filter(comparable);
    let lap;
    let samples = [];
    for (const n of candidates) {
      const telemetry = await api(`/api/sessions/${encodeURIComponent(sessionId)}/laps/${n}/telemetry`);
      if ((telemetry.samples?.length ?? 0) > samples.length) {
        lap = n;
        samples = telemetry.samples;
      }
    }
    assert.ok(lap && samples.length >= 20 * 60 * 0.5, `a lap with its trace: ${lap}, ${samples.length} samples`);
    // The first hairpin, a sixth of the way round.
    const corner = samples.filter((s) => s.trackPct > 0.1 && s.trackPct < 0.25);
    const slowest = corner.reduce((m, s) => (s.speedKmh < m.speedKmh ? s : m));
    assert.ok(slowest.speedKmh < 70, `stored minimum ${slowest.speedKmh}`);

    await (await app.waitForTestId("detail-open-compare")).click();
    await app.waitForTestId("compare-page");
    await app.pickLap(lap);
    await app.until(() => document.querySelectorAll('[data-testid="compare-analysis-lap"]').length === 1, "one analysis lap");
    await app.waitForTestId("chart-speed");

    const over = await app.driver.findElement({ css: '[data-testid="chart-speed"] .u-over' });
    const width = await app.driver.executeScript(() => document.querySelector('[data-testid="chart-speed"] .u-over').getBoundingClientRect().width);
    // Reads the tooltip at x pixels from the plot's left edge: the distance and the lap's value.
    const at = async (x) => {
      await app.driver.actions().move({ origin: over, x: Math.round(x - width / 2), y: 0 }).perform();
      return app.until(() => {
        const tip = document.querySelector('[data-testid="chart-speed"] .ldc-tip');
        if (!tip || tip.style.display === "none") return null;
        const head = tip.querySelector(".ldc-tip-head").textContent;
        const value = tip.querySelector(".ldc-tip-val")?.textContent;
        const metres = head.endsWith(" km") ? Number.parseFloat(head) * 1000 : Number.parseFloat(head);
        return value === undefined ? null : { metres, speed: Number.parseFloat(value.replace(/,/g, "")) };
      }, "the speed tooltip");
    };
    const left = await at(2);
    const right = await at(width - 3);
    const pxOf = (m) => 2 + ((m - left.metres) / (right.metres - left.metres)) * (width - 5);
    const centre = pxOf(slowest.trackPct * TRACK_M);
    let drawn = Infinity;
    for (let x = Math.max(2, centre - 30); x <= Math.min(width - 3, centre + 30); x += 1) drawn = Math.min(drawn, (await at(x)).speed);
    assert.ok(Math.abs(drawn - slowest.speedKmh) <= 2, `drawn minimum ${drawn} km/h, stored ${slowest.speedKmh} km/h`);

    // Three laps for the picture.
    let drawnLaps = 1;
    for (const more of candidates.filter((n) => n !== lap)) {
      const t = (await app.driver.findElements({ css: `[data-testid="compare-lap-row"][data-lap="${more}"] [data-testid="compare-lap-toggle"]` }))[0];
      if (drawnLaps < 3 && t && (await t.isEnabled())) {
        await app.pickLap(more);
        drawnLaps += 1;
      }
    }
    await app.until(() => document.querySelectorAll('[data-testid="compare-analysis-lap"]').length === 3, "three analysis laps");
    const redrawn = await app.driver.findElement({ css: '[data-testid="chart-speed"] .u-over' });
    await app.driver.actions().move({ origin: redrawn, x: Math.round(centre - width / 2), y: 0 }).perform();
    await keepScreenshot(app, "compare-hairpin");
  });

  it("drops a session deleted elsewhere from the open comparison", async () => {
    assert.equal(await app.driver.executeScript(() => document.querySelectorAll('[data-testid="compare-analysis-lap"]').length), 3);
    await app.switchToWindow("main");
    assert.equal(await app.invoke("delete_session_local", { sessionId }), null);
    await app.switchToWindow("viewer");
    await app.until(() => document.querySelectorAll('[data-testid="compare-analysis-lap"]').length === 0, "the deleted session's laps leave the comparison", WAIT_MS);
    const chosen = await app.driver.executeScript(() => [...document.querySelectorAll('[data-testid="compare-slot-session"]')].map((s) => s.value));
    assert.ok(!chosen.includes(sessionId), chosen.join());
  });
});
