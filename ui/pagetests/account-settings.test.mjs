// A person's way through the main window against the kit's fake cloud service: sign-in through
// the link a second launch hands over, the account, every setting, a MoTeC import that History
// then lists, its sync and delete everywhere, and signing out.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { Key } from "selenium-webdriver";
import { AppUnderTest, FAKE_BEARER, fakeCloudProgram, freePort, missingRequirement, realdataPath, WAIT_MS } from "./harness.mjs";

const ONE_TIME = "pf-one-time-5b2e8d1f";
const BEARER = FAKE_BEARER;
const SAMPLE_LD = realdataPath("motec/Sample1.ld");
const missing = missingRequirement() ?? (fakeCloudProgram() ? null : "fake-cloud is not built");

describe("main window against the fake cloud", { skip: missing ?? false }, () => {
  let app;
  let importedId = null;
  const dataDir = () => path.join(app.home, "data/pacefold");
  const preferences = () => JSON.parse(fs.readFileSync(path.join(dataDir(), "preferences.json"), "utf8"));
  const backendLog = async () => {
    const logs = await app.invoke("get_app_logs");
    return (Array.isArray(logs) ? logs : []).map((e) => `${e.target} ${e.message}`).join("\n");
  };
  const pageConsole = () => app.driver.executeScript(() => (window.__pfConsole ?? []).join("\n"));

  before(async () => {
    app = await AppUnderTest.start({ name: "account-settings", role: "admin" });
  });
  after(async () => {
    await app?.stop();
  });

  it("signs in once through the link a second launch hands over, and keeps the token out of the page", async () => {
    await app.waitForTestId("sign-in-screen");
    // No browser on this desktop: the page says where to sign in, and says it only until signed in.
    await app.stubCommands({ "plugin:opener|open_url": { reject: "no browser found" } });
    await app.driver.executeScript(() => {
      window.open = () => null;
    });
    await app.driver.executeScript(() => {
      window.__pfConsole = [];
      for (const level of ["log", "warn", "error"]) {
        const original = console[level].bind(console);
        console[level] = (...args) => {
          window.__pfConsole.push(args.map(String).join(" "));
          original(...args);
        };
      }
    });

    // A link nobody asked for: ignored, no exchange.
    assert.equal(await app.launchAgain(`pacefold://auth/callback?cdToken=${ONE_TIME}`), 0);
    await app.driver.wait(async () => /Ignored sign-in link pacefold:\/\/auth\/callback: no sign-in is pending/.test(await backendLog()), WAIT_MS, "unsolicited link ignored");

    await (await app.waitForTestId("sign-in-button")).click();
    const opened = await app.until(() => window.__pfStubCalls.find((c) => c.cmd === "plugin:opener|open_url")?.args.url, "the sign-in page opened");
    const notOpened = () => [...document.querySelectorAll("[data-sonner-toast]")].some((n) => /Could not open your browser/.test(n.textContent));
    await app.until(notOpened, "the notice that the browser did not open");
    const page = new URL(opened);
    assert.equal(page.origin, app.cloud.origin);
    assert.equal(page.pathname, "/signin");
    assert.equal(page.searchParams.get("auto"), "1");
    const returnTo = page.searchParams.get("returnTo");
    assert.match(returnTo, /^pacefold:\/\/auth\/callback\?state=[0-9a-f]{32}$/);

    // A link with another state is ignored too.
    assert.equal(await app.launchAgain(`pacefold://auth/callback?state=${"0".repeat(32)}&cdToken=${ONE_TIME}`), 0);
    await app.driver.wait(async () => /its state does not match the pending sign-in/.test(await backendLog()), WAIT_MS, "forged link ignored");
    assert.deepEqual(await app.fakeCloud.requests("/api/auth/cross-domain/exchange"), []);

    // The site's return: the second launch delivers it through both events, exchanged once.
    assert.equal(await app.launchAgain(`${returnTo}&cdToken=${ONE_TIME}`), 0);
    await app.waitForTestId("tab-live");
    await app.until(
      () => {
        const lines = (window.__pfConsole ?? []).join("\n");
        return lines.includes("[Pacefold Auth] onOpenUrl deep link: pacefold://auth/callback") &&
          lines.includes("[Pacefold Auth] single-instance deep link: pacefold://auth/callback");
      },
      "both deliveries of the link",
    );
    await app.until(() => document.querySelector('[data-testid="tab-live"]'), "still signed in");
    // Signed in: the notice is gone (it covered History's Sync and Delete).
    await app.until(
      () => ![...document.querySelectorAll("[data-sonner-toast]")].some((n) => /Could not open your browser/.test(n.textContent)),
      "the browser notice gone once signed in",
    );
    const exchanges = await app.fakeCloud.requests("/api/auth/cross-domain/exchange");
    assert.equal(exchanges.length, 1);
    assert.deepEqual(JSON.parse(exchanges[0].body), { token: ONE_TIME });

    // The record is written before the window changes, yet a read right after it has come back
    // empty once on a busy machine: read until it is there.
    const stored = JSON.parse(await app.until(() => localStorage.getItem("pacefold_auth"), "the stored session", WAIT_MS));
    assert.deepEqual(Object.keys(stored), ["user", "expiresAt"]);
    assert.equal(stored.user.email, "driver@example.com");
    assert.equal(stored.expiresAt, Date.parse("2030-01-01T00:00:00.000Z"));
    // The page shows the user first, then hands the token to the back end.
    const tokenFile = path.join(dataDir(), "auth-token");
    await app.driver.wait(async () => (await app.invoke("get_auth_status")) === true, WAIT_MS, "token handed over");
    assert.equal(fs.readFileSync(tokenFile, "utf8"), BEARER);
    assert.equal(fs.statSync(tokenFile).mode & 0o777, 0o600);
    const everything = [JSON.stringify(await app.driver.executeScript(() => ({ ...localStorage }))), await backendLog(), await pageConsole(), app.logText()].join("\n");
    for (const secret of [BEARER, ONE_TIME]) assert.ok(!everything.includes(secret), `${secret} shows in a log or the page's storage`);
    await app.screenshot("signed-in");
  });

  it("shows the account and validates it against the cloud", async () => {
    await (await app.waitForTestId("tab-account")).click();
    await app.waitForTestId("account-tab");
    const shown = await app.driver.executeScript(() =>
      ["account-name", "account-email", "account-avatar"].map((id) => document.querySelector(`[data-testid="${id}"]`)?.textContent),
    );
    assert.deepEqual(shown, ["Test Driver", "driver@example.com", "T"]);
    const before = (await app.fakeCloud.requests("/api/auth/get-session")).length;
    // A click that lands while the tab still lays itself out is lost: given again until the check
    // is under way or done.
    await app.clickUntil(
      "account-refresh",
      () => {
        const line = document.querySelector('[data-testid="account-check"]');
        return line?.dataset.status === "checking" || line?.textContent === "Session validated against API";
      },
      "the check begun",
    );
    await app.until(() => document.querySelector('[data-testid="account-check"]')?.dataset.status === "ok" &&
      document.querySelector('[data-testid="account-check"]').textContent === "Session validated against API", "session validated");
    const checks = await app.fakeCloud.requests("/api/auth/get-session");
    assert.equal(checks.length, before + 1);
    assert.equal(checks.at(-1).authorization, `Bearer ${BEARER}`);
    await app.screenshot("account");
  });

  it("saves every setting through the back end at once", async () => {
    await (await app.waitForTestId("tab-settings")).click();
    await app.waitForTestId("settings-tab");
    const checked = (id) => app.driver.executeScript((i) => document.querySelector(`[data-testid="toggle-${i}"]`).getAttribute("aria-checked"), id);
    // A click that lands while the tab lays itself out anew is lost. Each save asked of the back
    // end is counted in the page, so a switch is clicked again only while its click has asked for
    // nothing: never twice for one save, however slowly the back end answers.
    await app.driver.executeScript(() => {
      const native = window.__PACEFOLD__;
      if (native.__pfSavesCounted) return;
      native.__pfSavesCounted = true;
      window.__pfSaves = {};
      const invoke = native.invoke;
      native.invoke = (cmd, args) => {
        if (cmd === "set_preference") window.__pfSaves[args.key] = (window.__pfSaves[args.key] ?? 0) + 1;
        return invoke.call(native, cmd, args);
      };
    });
    const flipAndCheck = async (key) => {
      const was = (await checked(key)) === "true";
      const saves = await app.driver.executeScript((k) => window.__pfSaves[k] ?? 0, key);
      await app.clickUntil(`toggle-${key}`, (k, n) => (window.__pfSaves[k] ?? 0) > n, `${key} saved`, WAIT_MS, key, saves);
      await app.until((i, w) => document.querySelector(`[data-testid="toggle-${i}"]`).getAttribute("aria-checked") === String(!w), `${key} switched`, WAIT_MS, key, was);
      assert.equal(preferences()[key], !was, key);
    };
    // Each toggle there and back; the administrator's row is shown for an admin.
    for (const key of ["autoUpload", "autostart", "hideEmptySessions", "localApiEnabled", "experimentalSimAutoDetect"]) {
      await flipAndCheck(key);
      await flipAndCheck(key);
    }
    assert.match(await app.textOf("row-localApiEnabled"), /http:\/\/127\.0\.0\.1:4061/);

    await (await app.waitForTestId("close-quit")).click();
    await app.driver.wait(() => preferences().closeBehavior === "quit", WAIT_MS, "quit saved");
    await (await app.waitForTestId("close-tray")).click();
    await app.driver.wait(() => preferences().closeBehavior === "tray", WAIT_MS, "tray saved");

    // Replay recording only through its warning.
    await (await app.waitForTestId("toggle-recordReplays")).click();
    await app.waitForTestId("replay-warning");
    await (await app.waitForTestId("replay-cancel")).click();
    await app.gone("replay-warning");
    assert.equal(await app.textOf("state-recordReplays"), "Off");
    assert.equal(preferences().recordReplays, false);
    await (await app.waitForTestId("toggle-recordReplays")).click();
    await (await app.waitForTestId("replay-enable")).click();
    await app.until(() => document.querySelector('[data-testid="state-recordReplays"]')?.textContent === "On", "replays on");
    assert.equal(preferences().recordReplays, true);
    await (await app.waitForTestId("toggle-recordReplays")).click();
    await app.until(() => document.querySelector('[data-testid="state-recordReplays"]')?.textContent === "Off", "replays off");

    // The port is kept within 1..65535 when the field is left; a fraction is refused.
    const port = await app.waitForTestId("fh6-port");
    const typePort = async (text) => {
      await port.click();
      await port.sendKeys(Key.END, ...Array(10).fill(Key.BACK_SPACE), ...(text ? [text] : []), Key.TAB);
    };
    const portNote = () => document.querySelector('[data-testid="fh6-port-note"]')?.textContent ?? null;
    for (const [typed, saved, note] of [
      ["70000", 65535, "Ports run from 1 to 65535: saved 65535"],
      ["", 5300, null],
      ["-5", 1, "Ports run from 1 to 65535: saved 1"],
      ["20777", 20777, null],
    ]) {
      await typePort(typed);
      await app.driver.wait(() => preferences().fh6DataOutPort === saved, WAIT_MS, `port ${typed} saved as ${saved}`);
      await app.until((v) => document.querySelector('[data-testid="fh6-port"]').value === v, `field shows ${saved}`, WAIT_MS, String(saved));
      await app.until((want) => (document.querySelector('[data-testid="fh6-port-note"]')?.textContent ?? null) === want, `note after ${typed}`, WAIT_MS, note);
    }
    await typePort("5300.5");
    await app.driver.wait(async () => /FH6 Data Out port must be a number/.test(await pageConsole()), WAIT_MS, "fraction refused");
    await app.until(
      () => document.querySelector('[data-testid="fh6-port-note"]')?.textContent === "FH6 Data Out port must be a number. The saved port stays 20777.",
      "the refusal names the port in effect",
    );
    assert.equal(preferences().fh6DataOutPort, 20777);
    assert.equal(await port.getAttribute("value"), "5300.5");
    assert.equal(await app.driver.executeScript(portNote), "FH6 Data Out port must be a number. The saved port stays 20777.");

    // The Assetto Corsa folder through the folder dialog, and cleared again.
    const folder = fs.mkdtempSync(path.join(app.home, "ac-"));
    await app.stubCommands({ "plugin:dialog|open": folder });
    await (await app.waitForTestId("ac-browse")).click();
    await app.until((f) => document.querySelector('[data-testid="ac-folder"]')?.textContent === f, "folder shown", WAIT_MS, folder);
    assert.equal(preferences().acInstallDir, folder);
    const dialog = await app.driver.executeScript(() => window.__pfStubCalls.at(-1));
    assert.deepEqual(dialog, { cmd: "plugin:dialog|open", args: { options: { directory: true, multiple: false, title: "Select Assetto Corsa Install Folder" } } });
    await (await app.waitForTestId("ac-clear")).click();
    await app.until(() => document.querySelector('[data-testid="ac-folder"]')?.textContent === "Auto-detect (may fail on some systems)", "override cleared");
    assert.equal(preferences().acInstallDir, null);
    await app.waitForTestId("ac-detected");
    assert.match(await app.textOf("settings-version"), /^Pacefold v \d+\.\d+\.\d+ — Preferences saved automatically$/);
    await app.screenshot("settings");
  });

  it("imports a MoTeC log through the file dialog, and History lists it", { skip: SAMPLE_LD ? false : "no shared/realdata" }, async () => {
    const box = async (testId) => (await app.driver.findElements(app.byTestId(testId))).length;
    const importWith = async (answer) => {
      await app.stubCommands({ "plugin:dialog|open": answer });
      await (await app.waitForTestId("motec-import")).click();
    };
    await importWith(path.join(app.home, "missing.ld"));
    await app.until(() => document.querySelector('[data-testid="motec-error"]')?.textContent === "Selected .ld file does not exist", "import error");
    await importWith(null); // cancelled: the old outcome is gone
    await app.gone("motec-error");
    assert.equal(await box("motec-success"), 0);

    const before = (await app.invoke("list_recorded_sessions", { limit: 200 })).map((s) => s.id);
    await importWith(SAMPLE_LD);
    await app.waitForTestId("motec-success");
    const call = await app.driver.executeScript(() => window.__pfStubCalls.at(-1));
    assert.deepEqual(call.args.options, { multiple: false, title: "Select MoTeC .ld file", filters: [{ name: "MoTeC Log", extensions: ["ld"] }] });
    assert.match(await app.textOf("motec-car-track"), /^.+ @ .+$/);
    assert.match(await app.textOf("motec-counts"), /^[1-9]\d* laps — [\d,.\u202f\u00a0]+ samples at \d+Hz$/);
    await app.screenshot("motec-imported");

    const after = (await app.invoke("list_recorded_sessions", { limit: 200 }));
    const added = after.filter((s) => !before.includes(s.id));
    assert.equal(added.length, 1);
    importedId = added[0].id;
    await (await app.waitForTestId("tab-history")).click();
    await app.until((id) => document.querySelector(`[data-testid="history-row"][data-session-id="${id}"]`), "the imported session listed", WAIT_MS, importedId);
  });

  it("lists the imported session in the viewer with the default filter", async (t) => {
    if (!importedId) return t.skip("nothing imported");
    const port = await freePort();
    await app.invoke("set_preference", { key: "viewerPort", value: port });
    const prefs = await app.invoke("set_preference", { key: "localApiEnabled", value: true });
    assert.notEqual(prefs.hideEmptySessions, false, "the default filter");
    const label = await app.invoke("open_local_viewer", { sessionId: null });
    assert.equal(typeof label, "string", JSON.stringify(label));
    await app.switchToWindow(label);
    try {
      await app.until((id) => document.querySelector(`[data-testid="session-row"][data-session-id="${id}"]`), "the imported session listed", WAIT_MS, importedId);
    } finally {
      await app.switchToWindow("main");
    }
  });

  it("syncs the imported session and deletes it everywhere after the cloud's 500, then its 404", async (t) => {
    if (!importedId) return t.skip("nothing imported");
    const sync = await app.invoke("get_unsynced_lap_numbers", { sessionId: importedId });
    if (sync?.error) return t.skip(`cloud sync not in this build: ${sync.error}`);
    const inRow = (testId) => ({ css: `[data-session-id="${importedId}"] [data-testid="${testId}"]` });
    await app.driver.findElement(inRow("row-sync")).click();
    await app.until((id) => {
      const badge = document.querySelector(`[data-session-id="${id}"] [data-testid="row-cloud"]`);
      return badge && badge.textContent.trim() !== "Local only" && !document.querySelector(`[data-session-id="${id}"] [data-testid="row-queued"]`);
    }, "the session synced", WAIT_MS, importedId);
    const sessions = JSON.parse(await app.fakeCloud.ask("sessions"));
    assert.equal(sessions.length, 1);

    await app.driver.executeScript(() => (window.confirm = () => true));
    const deleteEverywhere = async () => {
      await app.until(() => getComputedStyle(document.body).pointerEvents !== "none", "menu closed");
      // The row is drawn again as the sync and the failed delete settle, which can drop a click
      // on its menu button: clicked until the menu shows.
      await app.clickUntil(inRow("row-delete"), () => document.querySelector('[data-testid="delete-everywhere"]'), "delete-everywhere");
      await (await app.waitForTestId("delete-everywhere")).click();
    };
    const toast = (re) =>
      app.until((src) => [...document.querySelectorAll("[data-sonner-toast]")].some((n) => new RegExp(src).test(n.textContent)), `toast ${re}`, WAIT_MS, re);
    await app.fakeCloud.misbehave("/api/trpc/telemetry.deleteSession", 500, '{"error":"boom"}');
    await deleteEverywhere();
    await toast("Failed to delete session: Delete session error 500 Internal Server Error");
    assert.ok((await app.invoke("list_recorded_sessions", { limit: 200 })).some((s) => s.id === importedId));

    await app.fakeCloud.misbehave("/api/trpc/telemetry.deleteSession", 404, '{"error":"gone"}');
    await deleteEverywhere();
    await toast("Session deleted locally and from cloud");
    await app.until((id) => !document.querySelector(`[data-session-id="${id}"]`), "row removed", WAIT_MS, importedId);
    assert.ok(!(await app.invoke("list_recorded_sessions", { limit: 200 })).some((s) => s.id === importedId));
  });

  it("signs out after the confirmation, and the back end forgets the token", async () => {
    await (await app.waitForTestId("tab-account")).click();
    await app.clickUntil("account-sign-out", () => document.querySelector('[data-testid="sign-out-dialog"]'), "the confirmation");
    await app.clickUntil("sign-out-cancel", () => !document.querySelector('[data-testid="sign-out-dialog"]'), "the confirmation closed");
    await app.waitForTestId("account-tab");
    assert.equal(await app.invoke("get_auth_status"), true);
    await app.clickUntil("account-sign-out", () => document.querySelector('[data-testid="sign-out-dialog"]'), "the confirmation");
    await (await app.waitForTestId("sign-out-confirm")).click();
    await app.waitForTestId("sign-in-screen");
    await app.driver.wait(async () => (await app.invoke("get_auth_status")) === false, WAIT_MS, "back end signed out");
    assert.equal(fs.existsSync(path.join(dataDir(), "auth-token")), false);
    assert.equal(await app.driver.executeScript(() => localStorage.getItem("pacefold_auth")), null);
  });
});
