// The local analysis viewer and the live track-map debug window in their own windows, against the
// real back end with the local API on and a session recorded from the kit's Le Mans Ultimate:
// "Open Local" lists the session as it is recorded, its detail, the comparison of its laps with
// focus, pin and map zoom, the live debug window following the recording, and a session whose lap
// files are gone.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { AppUnderTest, freePort, missingRequirement, startLmuGame, WAIT_MS } from "./harness.mjs";

const missing = missingRequirement();

const LAPS = 9;

describe("local analysis viewer", { skip: missing ?? false }, () => {
  let app;
  let game;
  let sessionId;
  let lapCount;

  before(async () => {
    app = await AppUnderTest.start({ name: "viewer" });
    const port = await freePort();
    assert.equal((await app.invoke("set_preference", { key: "viewerPort", value: port })).viewerPort, port);
    assert.equal((await app.invoke("set_preference", { key: "localApiEnabled", value: true })).localApiEnabled, true);
  });
  after(async () => {
    await game?.stop();
    await app?.stop();
  });

  const idle = async () => {
    await app.switchToWindow("main");
    await app.driver.wait(async () => (await app.invoke("get_recorder_status")).state === "idle", WAIT_MS, "recorder idle");
  };

  it("Open Local lists the session once its first lap is timed; the live debug window follows the recording", async () => {
    await (await app.driver.findElement({ xpath: "//button[normalize-space()='Open Local']" })).click();
    await app.switchToWindow("viewer");
    // Nothing of this test is recorded yet (a machine shared with other games may list theirs).
    await app.waitForTestId("sessions-page");
    assert.equal((await app.driver.findElements(app.byTestId("viewer-error"))).length, 0);

    game = startLmuGame({ lapSeconds: [7.2, 6.4, 6.2, 6.6, 6.3, 6.5, 6.8, 6.4, 6.7], laps: LAPS, logFile: app.log });
    await app.switchToWindow("main");
    await app.driver.wait(
      async () => {
        const status = await app.invoke("get_recorder_status");
        sessionId = status.state === "recording" ? status.sessionId : null;
        return !!sessionId;
      },
      WAIT_MS,
      "recording",
    );
    await app.invoke("open_live_debug");
    await app.switchToWindow("live-debug");
    await app.waitForTestId("live-debug");
    // The preview follows the live laps: samples grow and the lap buttons appear, or the back end's
    // refusal shows under the header.
    const live = await app.until(
      () => {
        const samples = Number(document.querySelector('[data-testid="live-samples"]')?.textContent.replace("Samples: ", ""));
        const err = document.querySelector('[data-testid="live-error"]')?.textContent;
        if (err) return { err };
        return samples > 0 && document.querySelector('[data-testid="live-lap-live"]') ? { samples } : null;
      },
      "live preview",
      WAIT_MS,
    );
    if (live.err === undefined) {
      assert.match(await app.textOf("live-track"), /Pacefold Ring/);
      const first = live.samples;
      await app.until((n) => Number(document.querySelector('[data-testid="live-samples"]').textContent.replace("Samples: ", "")) > n, "samples grow", WAIT_MS, first);
      // Three wheel notches up zoom to 1.5x.
      await app.driver.executeScript(() => {
        const canvas = document.querySelector('[data-testid="live-canvas"]');
        for (let i = 0; i < 3; i++) canvas.dispatchEvent(new WheelEvent("wheel", { deltaY: -100, bubbles: true, cancelable: true }));
      });
      await app.until(() => document.querySelector('[data-testid="live-zoom"]').textContent === "Zoom: 1.5x", "zoom 1.5x");
      await (await app.waitForTestId("live-pause")).click();
      assert.equal(await app.textOf("live-pause"), "Resume");
      await (await app.waitForTestId("live-pause")).click();
    }
    await app.screenshot("live-debug");

    // The viewer's 8 s poll brings the session in while it is being recorded.
    await app.switchToWindow("viewer");
    const track = await app.until(
      (id) => document.querySelector(`[data-session-id="${id}"] [data-testid="row-track"]`)?.textContent,
      "the recorded session's row",
      WAIT_MS,
      sessionId,
    );
    assert.match(track, /Pacefold Ring/);
  });

  it("opens the recorded session: laps, best lap, standings, map; filters and refresh on the list", async () => {
    await idle();
    await app.switchToWindow("viewer");
    await (await app.waitForTestId("sessions-refresh")).click();
    // The lap count the API holds for the session recorded above (other sessions may sit beside it).
    const port = (await app.invoke("get_preferences")).viewerPort;
    const apiLaps = await app.driver.executeAsyncScript(
      (url, done) => fetch(url).then((r) => r.json()).then((laps) => done(laps.length), (e) => done(String(e))),
      `http://127.0.0.1:${port}/api/sessions/${encodeURIComponent(sessionId)}/laps`,
    );
    assert.ok(apiLaps >= 5, `laps: ${apiLaps}`);
    lapCount = apiLaps;
    const inRow = (id) => `[data-session-id="${sessionId}"] [data-testid="${id}"]`;
    await app.until((sel, n) => document.querySelector(sel)?.textContent === String(n), "lap count on the row", WAIT_MS, inRow("row-laps"), apiLaps);
    assert.match(await (await app.driver.findElement({ css: inRow("row-best") })).getText(), /^0:0\d\.\d{3}$/);
    const rows = (await app.driver.findElements(app.byTestId("session-row"))).length;
    assert.equal(await app.textOf("sessions-count"), `Showing ${rows} of ${rows} sessions`);

    const types = await app.driver.executeScript(() => [...document.querySelectorAll('[data-testid="filter-type"] option')].map((o) => o.textContent));
    assert.deepEqual(types, ["All Types", "Practice"]);
    await app.driver.executeScript(() => {
      const select = document.querySelector('[data-testid="filter-sim"]');
      const setter = Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set;
      setter.call(select, "le_mans_ultimate");
      select.dispatchEvent(new Event("change", { bubbles: true }));
    });
    await app.waitForTestId("filter-clear");
    await (await app.waitForTestId("filter-clear")).click();
    await app.gone("filter-clear");

    await (await app.driver.findElement({ css: `[data-testid="session-row"][data-session-id="${sessionId}"]` })).click();
    await app.waitForTestId("session-detail");
    await app.until((n) => document.querySelectorAll('[data-testid="detail-lap-row"]').length === n, "lap rows", WAIT_MS, lapCount);
    assert.equal(await app.textOf("detail-lap-count"), String(lapCount));
    const best = await app.textOf("detail-best");
    assert.match(best, /^0:0\d\.\d{3}$/);
    const times = await app.driver.executeScript(() => [...document.querySelectorAll('[data-testid="detail-lap-time"]')].map((t) => t.textContent));
    assert.ok(times.some((t) => t.startsWith(best) && t.endsWith("BEST")), times.join());
    // The session ended: standings and summaries were written.
    await app.waitForTestId("detail-standings");
    const standings = await app.driver.findElements(app.byTestId("standings-row"));
    assert.equal(standings.length, 4);
    assert.match(await standings[0].getText(), /Leader/);
    await app.waitForTestId("summary-fuel");
    await app.waitForTestId("track-map-outline");
    await app.screenshot("detail");
  });

  it("compares four laps (a fifth refused), pins, focuses a range and zooms the map onto it", async () => {
    await (await app.waitForTestId("detail-open-compare")).click();
    await app.waitForTestId("compare-page");
    await app.waitForTestId("compare-lap-row");
    const toggles = async () => app.driver.findElements(app.byTestId("compare-lap-toggle"));
    for (let i = 0; i < 4; i++) {
      await (await toggles())[i].click();
      await app.until((n) => document.querySelector('[data-testid="compare-selected-count"]').textContent === `${n}/4 laps selected`, "selection count", WAIT_MS, i + 1);
    }
    const rest = (await toggles()).slice(4);
    assert.ok(rest.length > 0, "a fifth lap is listed");
    for (const t of rest) assert.equal(await t.isEnabled(), false);
    await app.until(() => document.querySelectorAll('[data-testid="compare-analysis-lap"]').length === 4, "four analysis laps");
    await app.until(() => document.querySelectorAll('[data-testid="track-map-trace"]').length === 4, "four traces on the map");
    // Every chart draws on its canvas.
    const charts = await app.driver.executeScript(() => [...document.querySelectorAll('[data-testid^="chart-"] canvas')].length);
    assert.ok(charts >= 7, `charts: ${charts}`);
    await app.screenshot("compare-four");

    // Hover shows the car on the map; a click pins it, a second click at the same place unpins.
    const speed = await app.driver.findElement({ css: '[data-testid="chart-speed"] .u-over' });
    await app.driver.actions().move({ origin: speed, x: -40, y: 0 }).perform();
    await app.waitForTestId("track-map-car");
    await app.driver.actions().move({ origin: speed, x: -40, y: 0 }).click().perform();
    await app.driver.actions().move({ origin: speed, x: 120, y: 0 }).perform();
    await app.waitForTestId("track-map-car");
    await app.until(() => document.querySelectorAll('[data-testid="track-map-marker"]').length === 4, "numbered markers");
    assert.equal(await app.driver.executeScript(() => getComputedStyle(document.querySelector('[data-testid="chart-rpm"] .ldc-hover')).opacity), "1");

    // A drag beyond 10 m is a new selection; applied, it focuses the charts and zooms the map.
    await app.driver.actions().move({ origin: speed, x: -12, y: 0 }).press().move({ origin: speed, x: 0, y: 0 }).move({ origin: speed, x: 12, y: 0 }).release().perform();
    await app.waitForTestId("compare-new-selection");
    const zoomBefore = Number(await (await app.waitForTestId("track-map")).getAttribute("data-zoom"));
    await (await app.waitForTestId("compare-apply-focus")).click();
    const focus = await app.textOf("compare-focus");
    assert.match(focus, /^\d+ m - \d+ m$/);
    await app.waitForTestId("track-map-range");
    await app.screenshot("compare-focus-applied");
    await app.until((z) => Number(document.querySelector('[data-testid="track-map"]').dataset.zoom) > z + 0.5, "map zoomed to the range", WAIT_MS, zoomBefore);
    // The focused charts start and end inside the range.
    const [lo, hi] = focus.split(" m - ").map((t) => Number.parseFloat(t));
    assert.ok(hi - lo > 10 && hi - lo < 600, focus);
    await app.screenshot("compare-focus");
    await (await app.waitForTestId("compare-clear-focus")).click();
    await app.until(() => Number(document.querySelector('[data-testid="track-map"]').dataset.zoom) === 1, "map back to scale 1");

    // Hiding the base lap moves the base to the next visible lap.
    await (await app.driver.findElements(app.byTestId("compare-lap-visibility")))[0].click();
    await app.until(() => document.querySelectorAll('[data-testid="track-map-trace"]').length === 3, "three traces");
    const bases = await app.driver.executeScript(() => [...document.querySelectorAll('[data-testid="compare-use-base"]')].map((b) => b.textContent));
    assert.deepEqual(bases, ["Use As Base", "Base Lap", "Use As Base", "Use As Base"]);

    // The first lap leaves: the others keep the colours they came with.
    const colours = () =>
      app.driver.executeScript(() => Object.fromEntries([...document.querySelectorAll('[data-testid="compare-analysis-lap"]')].map((n) => [n.dataset.lapId, n.querySelector('input[type="color"]').value])));
    const before = await colours();
    await (await toggles())[0].click();
    await app.until(() => document.querySelectorAll('[data-testid="compare-analysis-lap"]').length === 3, "three analysis laps");
    const after = await colours();
    assert.equal(Object.keys(after).length, 3);
    for (const [id, colour] of Object.entries(after)) assert.equal(colour, before[id], id);
  });

  it("zooms the map with its buttons and keeps the mini map", async () => {
    const zoom = () => app.driver.executeScript(() => Number(document.querySelector('[data-testid="track-map"]').dataset.zoom));
    const before = await zoom();
    await (await app.waitForTestId("track-map-zoom-in")).click();
    await app.until((z) => Number(document.querySelector('[data-testid="track-map"]').dataset.zoom) > z, "zoomed in", WAIT_MS, before);
    await app.waitForTestId("track-map-minimap");
    const mini = await app.driver.executeScript(() => document.querySelector('[data-testid="track-map-minimap"] svg path') !== null);
    assert.ok(mini);
    await (await app.waitForTestId("track-map-reset")).click();
    await app.until(() => Number(document.querySelector('[data-testid="track-map"]').dataset.zoom) === 1, "reset");
  });

  it("shows a session whose lap files are gone, without its outline", async () => {
    const folder = fs
      .readdirSync(app.home, { recursive: true })
      .map(String)
      .find((p) => path.basename(p) === sessionId && fs.statSync(path.join(app.home, p)).isDirectory());
    assert.ok(folder, "the session's telemetry folder");
    for (const f of fs.readdirSync(path.join(app.home, folder))) if (f.startsWith("lap_")) fs.rmSync(path.join(app.home, folder, f));
    await (await app.waitForTestId("nav-sessions")).click();
    await (await app.driver.findElement({ css: `[data-testid="session-row"][data-session-id="${sessionId}"]` })).click();
    await app.waitForTestId("session-detail");
    await app.until((n) => document.querySelectorAll('[data-testid="detail-lap-row"]').length === n, "lap rows", WAIT_MS, lapCount);
    assert.equal((await app.driver.findElements(app.byTestId("detail-not-found"))).length, 0);
    await app.screenshot("detail-without-lap-files");
  });
});
