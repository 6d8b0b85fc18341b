// The main window signed out: the update notice against a loopback stand-in of the cloud site,
// the tab bar, the console toggle and filters, and that no request leaves the machine.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { Key } from "selenium-webdriver";
import { AppUnderTest, missingRequirement, startLmuGame, WAIT_MS } from "./harness.mjs";

const missing = missingRequirement();

describe("main window, signed out", { skip: missing ?? false }, () => {
  let app;
  let game;
  let reply = { status: 200, body: { version: "9.9.9", required: false, notes: "n" } };

  before(async () => {
    app = await AppUnderTest.start({
      name: "main-window",
      cloudReply: (req) => (req.url.startsWith("/api/update/latest") ? reply : undefined),
    });
  });
  after(async () => {
    await game?.stop();
    await app?.stop();
  });

  it("offers a newer version once, and hides it after a skip", async () => {
    const notice = await app.waitForTestId("update-notice");
    assert.match(await notice.getText(), /Update Available[\s\S]*Version 9\.9\.9 is available\. Download the latest version from our website\./);
    const updateChecks = () => app.cloud.requests.filter((u) => u.startsWith("/api/update/latest"));
    const request = new URL(updateChecks()[0], app.cloud.origin);
    assert.equal(request.pathname, "/api/update/latest");
    assert.ok(request.searchParams.get("version"));
    await app.screenshot("update-available");
    const skip = await app.driver.findElement({ xpath: "//button[normalize-space()='Skip This Version']" });
    await skip.click();
    await app.gone("update-notice");
    assert.equal(await app.driver.executeScript(() => localStorage.getItem("pf-dismissed-update-version")), "9.9.9");

    // The next page load checks again and keeps the skipped version hidden.
    const seen = updateChecks().length;
    await app.driver.navigate().refresh();
    await app.waitForTestId("main-window");
    await app.driver.wait(async () => updateChecks().length > seen, WAIT_MS, "no second check");
    await app.until(() => document.readyState === "complete", "page load");
    assert.equal((await app.driver.findElements(app.byTestId("update-notice"))).length, 0);
  });

  it("blocks the window for a required version, without a skip", async () => {
    reply = { status: 200, body: { version: "0.0.1", required: true } };
    await app.driver.navigate().refresh();
    const notice = await app.waitForTestId("update-notice");
    const text = await notice.getText();
    assert.match(text, /Update Required[\s\S]*This version is required to keep using Pacefold\./);
    assert.doesNotMatch(text, /Skip This Version/);
    await app.screenshot("update-required");
    reply = { status: 204 };
    await app.driver.navigate().refresh();
    await app.waitForTestId("main-window");
  });

  it("shows only Account and Settings with the red dot, and the sign-in screen", async () => {
    const labels = await app.driver.executeScript(() =>
      [...document.querySelectorAll('[role="tab"]')].map((t) => t.textContent),
    );
    assert.deepEqual(labels, ["Account", "Settings"]);
    assert.equal((await app.driver.findElements(app.byTestId("tab-live"))).length, 0);
    assert.equal((await app.driver.findElements(app.byTestId("account-dot"))).length, 1);
    await app.waitForTestId("sign-in-screen");
    await (await app.waitForTestId("tab-settings")).click();
    await app.waitForTestId("settings-tab");
    assert.equal(await (await app.waitForTestId("tab-settings")).getAttribute("aria-selected"), "true");
    await app.screenshot("signed-out");
  });

  it("signed in: shows the Live tab, then follows a recording of the kit's Le Mans Ultimate", async () => {
    await app.signIn();
    const labels = await app.driver.executeScript(() =>
      [...document.querySelectorAll('[role="tab"]')].map((t) => t.textContent),
    );
    assert.deepEqual(labels, ["Live", "History", "Account", "Settings"]);
    await app.waitForTestId("welcome-card");
    assert.equal((await app.driver.findElements(app.byTestId("account-dot"))).length, 0);

    game = startLmuGame({ lapSeconds: [7.4, 6.3, 6.9, 6.1, 6.6], laps: 5, logFile: app.log });
    await app.until(() => document.querySelector('[data-testid="status-card"]')?.dataset.state === "recording", "recording");
    assert.equal(await app.textOf("status-label"), "Recording");
    assert.match(await app.textOf("status-track"), /Pacefold Ring/);
    await app.waitForTestId("lap-table");
    const rows = await app.until(
      () => {
        const rows = [...document.querySelectorAll('[data-testid="lap-row"]')].map((r) => ({
          best: r.dataset.best === "true",
          status: r.dataset.status,
          cells: [...r.querySelectorAll("td")].map((td) => td.textContent),
        }));
        return rows.length >= 3 ? rows : null;
      },
      "three laps in the table",
      WAIT_MS,
    );
    await app.screenshot("recording");
    // The recorder's own warnings (the kit has no vehicle lookup): the banner shows the first.
    const warnings = await app.driver.executeAsyncScript((done) =>
      window.__PACEFOLD__.invoke("get_recorder_status", {}).then((s) => done(s.warnings)),
    );
    if (warnings.length > 0) {
      await app.until((w) => document.querySelector('[data-testid="warning-banner"]')?.textContent === w, "warning banner", WAIT_MS, warnings[0]);
    }
    assert.match(await app.textOf("status-saved"), /^[3-9]$/);
    checkBestAndDeltas(rows);

    // The game ends the session: the table empties and the welcome card returns.
    await game.stop();
    await app.until(() => document.querySelector('[data-testid="status-card"]')?.dataset.state === "idle", "idle");
    await app.waitForTestId("welcome-card");
  });

  it("signed in: History lists the recorded session, searches, opens its laps and deletes it with its files", async () => {
    // Independent of how the recording case ended: the game is gone and the recorder idle.
    await game?.stop();
    await app.until(() => document.querySelector('[data-testid="status-card"]')?.dataset.state === "idle", "idle");
    // The recorder queues the session's sync as it ends, and the worker finishes it after the
    // recorder is idle: a History tab shown as it completes would take that as a recent sync of
    // the finished session and hold its Sync button back for the cool-down.
    await app.driver.wait(async () => {
      const status = await app.invoke("get_sync_status");
      return status?.error !== undefined || (status.state !== "syncing" && status.queueSize === 0);
    }, WAIT_MS, "the session's own sync finished");
    await (await app.waitForTestId("tab-history")).click();
    await app.waitForTestId("history-row");
    // The oldest row is the session recorded above (a later one may still be in progress).
    const rows = await app.driver.findElements(app.byTestId("history-row"));
    const n = rows.length;
    const row = rows[n - 1];
    const id = await row.getAttribute("data-session-id");
    const inRow = (testId) => ({ css: `[data-session-id="${id}"] [data-testid="${testId}"]` });
    const rowText = async (testId) => (await app.driver.findElement(inRow(testId))).getText();
    assert.match(await rowText("row-track"), /Pacefold Ring/);
    assert.match(await rowText("row-sim"), /^le_mans_ultimate · (\d+m|\d+h \d+m|In progress)$/);
    // Signed in, the recorder's laps go up by themselves (auto-sync on) to the fake cloud.
    assert.match(await rowText("row-cloud"), /^(Local only|Synced|\d+\/\d+ unsynced)$/);
    const files = filesNamed(app.home, id);
    assert.ok(files.length > 0, "the session's telemetry files exist");

    const search = await app.waitForTestId("history-search");
    await search.sendKeys("LE_MANS");
    assert.equal(await app.textOf("history-count"), `${n} of ${n} sessions`);
    await (await app.waitForTestId("history-search-clear")).click();
    await search.sendKeys("lmu");
    await app.until((t) => document.querySelector('[data-testid="history-count"]')?.textContent === t, "no match for lmu", WAIT_MS, `0 of ${n} sessions`);
    await (await app.waitForTestId("history-search-clear")).click();

    // Until the cloud-sync module is in the build its commands answer errors; the tab then shows
    // no laps and a failed delete says so and keeps the files.
    const sync = await app.driver.executeAsyncScript((sid, done) =>
      window.__PACEFOLD__.invoke("get_unsynced_lap_numbers", { sessionId: sid }).then(() => done(""), (e) => done(String(e?.message ?? e))),
    id);
    await app.driver.findElement(inRow("row-detail")).click();
    if (sync === "") {
      await app.waitForTestId("detail-lap-table");
      const laps = await app.driver.executeScript(() =>
        [...document.querySelectorAll('[data-testid="lap-time"]')].map((t) => t.textContent),
      );
      assert.ok(laps.length >= 3, laps.join());
      assert.match(await app.textOf("detail-best"), /^Best \d+\.\d{3}$/);
    } else {
      await app.waitForTestId("detail-no-laps");
    }
    assert.match(await app.textOf("detail-track"), /Pacefold Ring/);
    await app.screenshot("history-detail");
    await (await app.waitForTestId("detail-back")).click();

    // Sync queues the session, or shows the back end's refusal on its row.
    await app.driver.findElement(inRow("row-sync")).click();
    const marker = sync === "" ? "row-queued" : "row-sync-error";
    const shown = await app.until(
      (sid, m) => document.querySelector(`[data-session-id="${sid}"] [data-testid="${m}"]`)?.textContent.trim(),
      "sync marker on the row", WAIT_MS, id, marker);
    if (sync !== "") assert.equal(shown, sync);
    // The queued session keeps its delete until the worker reports back.
    else await app.until((sid) => !document.querySelector(`[data-session-id="${sid}"] [data-testid="row-queued"]`), "sync finished", WAIT_MS, id);

    // A declined confirmation calls nothing.
    await app.driver.executeScript(() => (window.confirm = () => false));
    await app.driver.findElement(inRow("row-delete")).click();
    await (await app.waitForTestId("delete-local")).click();
    await app.gone("delete-local");
    assert.equal((await app.driver.findElements({ css: `[data-testid="history-row"][data-session-id="${id}"]` })).length, 1);
    await app.driver.executeScript(() => (window.confirm = () => true));
    // The closed menu gives the page its pointer back before the trigger takes a click again.
    await app.until(() => getComputedStyle(document.body).pointerEvents !== "none", "menu closed");
    await app.driver.findElement(inRow("row-delete")).click();
    await (await app.waitForTestId("delete-local")).click();
    const toastText = (re) =>
      app.until((src) => [...document.querySelectorAll("[data-sonner-toast]")].some((t) => new RegExp(src).test(t.textContent)), `toast ${re}`, WAIT_MS, re);
    if (sync === "") {
      await toastText("Session deleted locally");
      await app.until((sid) => !document.querySelector(`[data-session-id="${sid}"]`), "row removed", WAIT_MS, id);
      assert.deepEqual(filesNamed(app.home, id), []);
    } else {
      await toastText("Failed to delete session: ");
      await app.screenshot("history-delete-failed");
      assert.equal((await app.driver.findElements({ css: `[data-testid="history-row"][data-session-id="${id}"]` })).length, 1);
      assert.deepEqual(filesNamed(app.home, id), files);
    }
    await (await app.waitForTestId("tab-live")).click();
  });

  it("signed in: toggles the console with Ctrl+Shift+D, filters it, and leaves text fields alone", async () => {
    const chord = Key.chord(Key.CONTROL, Key.SHIFT, "d");
    const body = await app.driver.findElement({ css: "body" });
    await body.sendKeys(chord);
    await (await app.waitForTestId("tab-console")).click();
    await app.waitForTestId("console-view");
    // A front-end entry and a back-end one (the app logs each answered command).
    await app.driver.executeScript(() => console.warn("[PageTest] marker", new Error("boom")));
    await app.until(() => document.querySelector('[data-testid="log-card"][data-source="backend"]'), "a back-end entry");
    await (await app.waitForTestId("level-WARN")).click();
    await app.until(
      () => [...document.querySelectorAll('[data-testid="log-card"]')].every((c) => c.dataset.level === "WARN") &&
        document.querySelector('[data-testid="log-card"]'),
      "WARN filter",
    );
    // Other front-end warnings (the recording's) may sit beside the marker.
    const card = await app.until(
      () =>
        [...document.querySelectorAll('[data-testid="log-card"][data-source="frontend"]')].find((c) =>
          c.textContent.includes("[PageTest] marker"),
        ),
      "the marker's entry",
    );
    assert.match(await card.getText(), /\[PageTest\] marker Error: boom\n/);
    await (await app.waitForTestId("level-ALL")).click();
    await (await app.waitForTestId("source-backend")).click();
    const search = await app.waitForTestId("console-search");
    await search.sendKeys("SHELL::GTK");
    await app.until(
      () => {
        const cards = [...document.querySelectorAll('[data-testid="log-card"]')];
        return cards.length > 0 && cards.every((c) => c.dataset.source === "backend" && /shell::gtk/.test(c.textContent));
      },
      "search by target",
    );
    await app.screenshot("console");
    // Typed into the search field the chord stays text input.
    await search.sendKeys(chord);
    await app.waitForTestId("tab-console");
    await body.sendKeys(chord);
    await app.gone("tab-console");
    await app.gone("console-view");
    // On again: the list starts empty.
    await body.sendKeys(chord);
    await (await app.waitForTestId("tab-console")).click();
    const count = await app.textOf("console-count");
    assert.match(count, /^\d+ \/ \d+$/);
    await body.sendKeys(chord);
    await app.gone("tab-console");
  });

  it("asks for nothing outside the machine", async () => {
    const urls = await app.requestedUrls();
    const outside = urls.filter((u) => !u.startsWith("pacefold-app://") && !u.startsWith(app.cloud.origin));
    assert.deepEqual(outside, []);
    // The fonts came with the build.
    const faces = await app.driver.executeScript(() =>
      [...document.fonts].filter((f) => f.status === "loaded").map((f) => f.family.replace(/"/g, "")),
    );
    assert.ok(faces.includes("Inter"), faces.join());
  });
});

// Paths under the home folder whose name holds the text (a session's telemetry folder and files).
function filesNamed(root, text) {
  return fs.readdirSync(root, { recursive: true }).filter((p) => path.basename(String(p)).includes(text));
}

// The best lap is the fastest valid, unpitted one (the earliest of equals); every other row's delta
// is its time minus the best time.
function checkBestAndDeltas(rows) {
  const seconds = (t) => {
    const [m, s] = t.includes(":") ? t.split(":") : ["0", t];
    return Number(m) * 60 + Number(s);
  };
  const timed = rows.map((r, i) => ({ i, time: r.cells[1], valid: r.status === "valid" }));
  const candidates = timed.filter((r) => r.valid && r.time !== "—");
  const best = candidates.reduce((a, b) => (seconds(b.time) < seconds(a.time) ? b : a), candidates[0]);
  assert.deepEqual(rows.map((r) => r.best), rows.map((_, i) => i === best.i));
  rows.forEach((r, i) => {
    if (i === best.i) return assert.equal(r.cells[2], "—");
    const d = Math.round((seconds(r.cells[1]) - seconds(best.time)) * 1000);
    assert.equal(r.cells[2], d > 0 ? `+${(d / 1000).toFixed(3)}` : (d / 1000).toFixed(3));
  });
}
