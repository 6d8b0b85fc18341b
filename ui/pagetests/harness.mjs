// Page tests drive the application's own window: WebKitWebDriver starts the real `pacefold` with
// "--automation" on a private Xvfb display, with a private home folder, and selenium-webdriver
// talks to it. Each app leaves a final screenshot under the build folder.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { Builder, By, until } from "selenium-webdriver";

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, "../..");

// How long a step may take before the test fails. Under a full test run on two cores the web
// process has been seen to stall for half a minute (a screenshot took 27 s), so the bound is wide:
// a wait ends as soon as its condition holds, and only a failing test waits it out.
export const WAIT_MS = 120000;

export function pacefoldProgram() {
  const candidates = [
    process.env.PF_PACEFOLD_PROGRAM,
    path.join(repoRoot, "build/release/app/pacefold"),
    path.join(repoRoot, "build/asan/app/pacefold"),
  ].filter(Boolean);
  return candidates.find((p) => fs.existsSync(p)) ?? null;
}

function which(program) {
  return spawnSync("sh", ["-c", `command -v ${program}`], { encoding: "utf8" }).status === 0;
}

export function fakeCloudProgram() {
  const candidates = [
    process.env.PF_FAKE_CLOUD,
    pacefoldProgram() && path.join(path.dirname(pacefoldProgram()), "../tests/support/fake-cloud"),
  ].filter(Boolean);
  return candidates.find((p) => fs.existsSync(p)) ?? null;
}

// Where the real files from outside the project live: shared/realdata beside some folder above
// the sources (a worktree sits deeper than the landing checkout).
export function realdataPath(relative) {
  for (let dir = repoRoot; ; dir = path.dirname(dir)) {
    const candidate = path.join(dir, "shared/realdata", relative);
    if (fs.existsSync(candidate)) return candidate;
    if (dir === path.dirname(dir)) return null;
  }
}

// The kit's fake cloud service as another process: one line asked, one line answered.
export class FakeCloudProcess {
  static async start(args, logFile) {
    const program = fakeCloudProgram();
    if (!program) throw new Error("fake-cloud is not built");
    const cloud = new FakeCloudProcess();
    const err = fs.openSync(logFile, "a");
    cloud.child = spawn(program, args, { stdio: ["pipe", "pipe", err] });
    fs.closeSync(err);
    cloud.lines = [];
    cloud.waiters = [];
    let buffered = "";
    cloud.child.stdout.setEncoding("utf8");
    cloud.child.stdout.on("data", (chunk) => {
      buffered += chunk;
      for (let at = buffered.indexOf("\n"); at >= 0; at = buffered.indexOf("\n")) {
        const line = buffered.slice(0, at);
        buffered = buffered.slice(at + 1);
        const waiter = cloud.waiters.shift();
        if (waiter) waiter(line);
        else cloud.lines.push(line);
      }
    });
    const ready = await cloud.nextLine();
    if (!ready.startsWith("ready ")) throw new Error(`fake-cloud: ${ready}`);
    cloud.origin = ready.slice("ready ".length).trim();
    return cloud;
  }

  nextLine() {
    if (this.lines.length > 0) return Promise.resolve(this.lines.shift());
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error("fake-cloud did not answer")), WAIT_MS);
      this.waiters.push((line) => {
        clearTimeout(timer);
        resolve(line);
      });
    });
  }

  ask(line) {
    this.child.stdin.write(`${line}\n`);
    return this.nextLine();
  }

  async requests(route) {
    return JSON.parse(await this.ask(`requests ${route}`));
  }

  // The next `times` requests to the route get this status and body.
  async misbehave(route, status, body = "", times = 1) {
    await this.ask(`misbehave ${route} ${status} ${times} ${body}`);
  }

  stop() {
    if (this.child.exitCode !== null) return Promise.resolve();
    return new Promise((resolve) => {
      this.child.once("exit", resolve);
      this.child.stdin.end();
    });
  }
}

// Why page tests cannot run here, or null when they can.
export function missingRequirement() {
  if (!which("WebKitWebDriver")) return "WebKitWebDriver is not installed (webkit2gtk-driver)";
  if (!which("Xvfb")) return "Xvfb is not installed";
  if (!pacefoldProgram()) return "pacefold is not built";
  if (!fs.existsSync(path.join(repoRoot, "ui/dist/index.html"))) return "the front-end is not built (ui/dist)";
  return null;
}

export function artifactDir() {
  const dir = process.env.PF_PAGE_ARTIFACTS ?? path.join(repoRoot, "build/page-tests");
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function waitFor(check, what, limit = WAIT_MS) {
  const deadline = Date.now() + limit;
  for (;;) {
    if (await check()) return;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

function startProcess(argv, env, logFile) {
  const out = fs.openSync(logFile, "a");
  const child = spawn(argv[0], argv.slice(1), { env, stdio: ["ignore", out, out], detached: true });
  fs.closeSync(out);
  return child;
}

function stopProcess(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(() => {
      try {
        process.kill(-child.pid, "SIGKILL");
      } catch {}
    }, 10000);
    child.once("exit", () => {
      clearTimeout(timer);
      resolve();
    });
    try {
      process.kill(-child.pid, "SIGTERM");
    } catch {
      resolve();
    }
  });
}

async function startDisplay(logFile) {
  for (let n = 90 + (process.pid % 200); ; n++) {
    if (fs.existsSync(`/tmp/.X11-unix/X${n}`) || fs.existsSync(`/tmp/.X${n}-lock`)) continue;
    const xvfb = startProcess(["Xvfb", `:${n}`, "-screen", "0", "1280x900x24", "-nolisten", "tcp"], process.env, logFile);
    try {
      await waitFor(() => fs.existsSync(`/tmp/.X11-unix/X${n}`) || xvfb.exitCode !== null, "Xvfb", 10000);
    } catch {}
    if (xvfb.exitCode === null && fs.existsSync(`/tmp/.X11-unix/X${n}`)) return { display: `:${n}`, xvfb };
    await stopProcess(xvfb);
  }
}

// The kit's fake cloud answers sign-in, sessions and deletes with this bearer token.
export const FAKE_BEARER = "pf-fake-bearer-7f3a9c2e51d84b60a1c7e9f2";

// A loopback stand-in for the cloud site: `reply` answers a request (the update route gets 204
// by default); a request it leaves unanswered (undefined) goes on to `forwardTo`, the kit's
// fake cloud service, when there is one.
export async function startCloudStandIn(forwardTo = null) {
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push(req.url);
    const answer = standIn.reply(req);
    res.setHeader("Access-Control-Allow-Origin", "*");
    res.setHeader("Access-Control-Allow-Headers", "*");
    if (req.method === "OPTIONS") {
      res.writeHead(204);
      res.end();
      return;
    }
    if (answer === undefined && forwardTo) {
      const upstream = http.request(new URL(req.url, forwardTo), { method: req.method, headers: req.headers }, (up) => {
        res.writeHead(up.statusCode, up.headers);
        up.pipe(res);
      });
      upstream.on("error", () => res.destroy());
      req.pipe(upstream);
      return;
    }
    const reply = answer ?? { status: 404, body: { error: "no such route" } };
    if (reply.status === 204 || reply.body === undefined) {
      res.writeHead(reply.status ?? 204);
      res.end();
      return;
    }
    res.writeHead(reply.status ?? 200, { "Content-Type": "application/json" });
    res.end(JSON.stringify(reply.body));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const standIn = {
    origin: `http://127.0.0.1:${server.address().port}`,
    requests,
    reply: (req) => (req.url.startsWith("/api/update/latest") ? { status: 204 } : undefined),
    close: () => new Promise((resolve) => server.close(resolve)),
  };
  return standIn;
}

// What the program's log says when its page process ended or a sanitizer found a fault.
const CRASH_LINE = /the page of window .* ended|AddressSanitizer|runtime error:/;

// WebKitWebDriver answered that the session it made is gone, before the window showed.
class DriverSessionLost extends Error {
  constructor(cause) {
    super(`the driver lost its session before the main window showed (${cause.message || cause.name})`);
    this.name = "DriverSessionLost";
  }
}

// One running application under WebDriver, with its own display, home folder and cloud stand-in.
export class AppUnderTest {
  // The page and the back end reach one cloud origin: the stand-in, which answers what
  // `cloudReply` answers and hands the rest to the kit's fake cloud service (sign-in, sessions,
  // deletes), whose signed-in user has `role`.
  static async start({ name, prepareHome, cloudReply, role = "user" } = {}) {
    for (let attempt = 1; ; attempt++) {
      const app = new AppUnderTest();
      try {
        await app.#launch({ name, prepareHome, cloudReply, role });
        return app;
      } catch (e) {
        // What was started must not outlive the failure: a driver, a window or a server left
        // running keeps the file's process alive until its budget runs out.
        await app.stop().catch(() => {});
        // On a loaded machine WebKitWebDriver now and then drops the session it has just made
        // while the program's window goes on loading. That says nothing of the program, so the
        // launch is made once more; a program that crashed or reported a fault is never retried.
        if (!(e instanceof DriverSessionLost) || attempt >= 2 || CRASH_LINE.test(app.logText())) throw e;
        console.error(`${app.name}: ${e.message}; launching again`);
      }
    }
  }

  async #launch({ name, prepareHome, cloudReply, role }) {
    const app = this;
    app.name = name ?? "page";
    app.home = fs.mkdtempSync(path.join(os.tmpdir(), "pf-page-"));
    app.log = path.join(app.home, "driver.log");
    for (const dir of ["data", "config", "runtime", "docs"]) fs.mkdirSync(path.join(app.home, dir), { mode: 0o700 });
    if (prepareHome) await prepareHome(app.home);
    if (fakeCloudProgram()) app.fakeCloud = await FakeCloudProcess.start(["--role", role], app.log);
    app.cloud = await startCloudStandIn(app.fakeCloud?.origin);
    if (cloudReply) app.cloud.reply = cloudReply;
    const origin = app.cloud.origin;
    const { display, xvfb } = await startDisplay(app.log);
    app.xvfb = xvfb;
    app.display = display;
    const port = await freePort();
    const env = {
      ...process.env,
      HOME: app.home,
      XDG_DATA_HOME: path.join(app.home, "data"),
      XDG_CONFIG_HOME: path.join(app.home, "config"),
      XDG_RUNTIME_DIR: path.join(app.home, "runtime"),
      XDG_DOCUMENTS_DIR: path.join(app.home, "docs"),
      DISPLAY: display,
      WAYLAND_DISPLAY: "",
      NO_COLOR: "1",
      PACEFOLD_LOG: "info,shell::gtk=debug",
      WEBKIT_DISABLE_COMPOSITING_MODE: "1",
      PF_PAGE_CONSOLE: "1",
      PF_TEST_CLOUD_ORIGIN: origin,
      PACEFOLD_CLOUD_ORIGIN: origin,
      // The page's own AT-SPI bridge has no bus to talk to here.
      NO_AT_BRIDGE: "1",
    };
    app.env = env;
    app.driverProcess = startProcess(["WebKitWebDriver", `--port=${port}`], env, app.log);
    const server = `http://127.0.0.1:${port}`;
    await waitFor(
      () =>
        fetch(`${server}/status`)
          .then((r) => r.ok)
          .catch(() => false),
      "WebKitWebDriver",
    );
    // The session request waits on the program's window without a bound of its own: a program
    // that never shows one fails here instead of holding the file past its budget.
    let bound;
    app.driver = await Promise.race([
      new Builder()
        .usingServer(server)
        .withCapabilities({
          browserName: "Pacefold",
          "webkitgtk:browserOptions": { binary: pacefoldProgram(), args: ["--automation"] },
        })
        .build(),
      new Promise((_, reject) => {
        bound = setTimeout(() => reject(new Error(`the program's window did not come within ${WAIT_MS} ms`)), WAIT_MS);
      }),
    ]).finally(() => clearTimeout(bound));
    // While the window loads its first page the driver may answer a lookup with an error rather
    // than an empty list; that is the page not being there yet, not a failure.
    // A session the driver no longer knows never comes back: that ends the wait at once.
    let lastError = null;
    await waitFor(
      () =>
        app.driver.findElements(app.byTestId("main-window")).then(
          (found) => found.length > 0,
          (e) => {
            if (e?.name === "NoSuchSessionError") throw new DriverSessionLost(e);
            lastError = e;
            return false;
          },
        ),
      "the main window",
    ).catch((e) => {
      if (e instanceof DriverSessionLost) throw e;
      throw lastError ? new Error(`${e.message} (the last lookup failed: ${lastError.message || lastError.name})`) : e;
    });
  }

  async stop() {
    // A window that no longer answers must not hold the file past its budget: the driver's
    // requests have no bound of their own.
    const bounded = (promise) => Promise.race([promise.catch(() => {}), new Promise((r) => setTimeout(r, WAIT_MS).unref())]);
    try {
      if (this.driver) await bounded(this.screenshot("final"));
      if (this.driver) await bounded(this.driver.quit());
    } finally {
      await stopProcess(this.driverProcess);
      await stopProcess(this.xvfb);
      await this.cloud?.close();
      await this.fakeCloud?.stop();
      // WebKit ends the driver's session with the page's process: the program's log says why.
      for (const line of this.logText().split("\n")) {
        if (CRASH_LINE.test(line)) console.error(`${this.name}: ${line}`);
      }
    }
  }

  // Starts the program once more with these arguments, as a person or the browser would; it
  // hands them to the running one and ends. Answers its exit code.
  launchAgain(...args) {
    const child = startProcess([pacefoldProgram(), ...args], this.env, this.log);
    return new Promise((resolve) => child.once("exit", (code) => resolve(code)));
  }

  // Answers these commands in the page instead of the back end (dialogs, the system browser);
  // each call is kept in window.__pfStubCalls. An answer { reject: text } fails the call with that
  // text. Lasts until the page loads again.
  async stubCommands(answers) {
    await this.driver.executeScript((stubs) => {
      const native = window.__PACEFOLD__;
      window.__pfStubs = stubs;
      window.__pfStubCalls = window.__pfStubCalls ?? [];
      if (!native.__pfOriginalInvoke) native.__pfOriginalInvoke = native.invoke;
      native.invoke = (cmd, args) => {
        if (Object.prototype.hasOwnProperty.call(window.__pfStubs, cmd)) {
          window.__pfStubCalls.push({ cmd, args });
          const answer = window.__pfStubs[cmd];
          if (answer && typeof answer === "object" && typeof answer.reject === "string") return Promise.reject(new Error(answer.reject));
          return Promise.resolve(answer);
        }
        return native.__pfOriginalInvoke.call(native, cmd, args);
      };
    }, answers);
  }

  logText() {
    try {
      return fs.readFileSync(this.log, "utf8");
    } catch {
      return "";
    }
  }

  // WebKit takes seconds over a screenshot (twenty, now and then) even on an idle machine, which
  // would be a quarter of a full run: the steps' screenshots are kept only when asked for
  // (PF_PAGE_SCREENSHOTS=1), the final one of each app always. Answers the file, or null.
  async screenshot(label) {
    if (label !== "final" && process.env.PF_PAGE_SCREENSHOTS !== "1") return null;
    const file = path.join(artifactDir(), `${this.name}-${label}.png`);
    fs.writeFileSync(file, await this.driver.takeScreenshot(), "base64");
    return file;
  }

  byTestId(id) {
    return By.css(`[data-testid="${id}"]`);
  }

  async waitForTestId(id, limit = WAIT_MS) {
    return this.driver.wait(until.elementLocated(this.byTestId(id)), limit, `no element ${id}`);
  }

  // Picks lap `n` in the open comparison. A toggle's click counts once the lap shows as picked; a
  // click a busy window lost or refused (its row laid out anew) is given again, never one that
  // counted: a second click would put the lap back.
  async pickLap(n, limit = WAIT_MS) {
    const css = `[data-testid="compare-lap-row"][data-lap="${n}"] [data-testid="compare-lap-toggle"]`;
    const picked = () => this.driver.executeScript((c) => document.querySelector(c)?.textContent === "Selected", css);
    const deadline = Date.now() + limit;
    while (!(await picked())) {
      if (Date.now() > deadline) throw new Error(`lap ${n} not picked`);
      await this.driver
        .findElement({ css })
        .then((el) => el.click())
        .catch(() => {});
      await this.driver.wait(picked, 5000).catch(() => {});
    }
  }

  // Clicks the element (a test id, or a locator such as { css }) until `fn` (run in the page, given
  // `args`) holds: a click that lands while the window lays itself out anew (a status update, a
  // list polled again) is given again.
  async clickUntil(target, fn, what, limit = WAIT_MS, ...args) {
    const locator = typeof target === "string" ? this.byTestId(target) : target;
    const deadline = Date.now() + limit;
    for (;;) {
      await this.driver
        .wait(until.elementLocated(locator), Math.max(1, deadline - Date.now()), `no element ${what}`)
        .then((el) => el.click())
        .catch(() => {});
      try {
        return await this.until(fn, what, 5000, ...args);
      } catch (e) {
        if (Date.now() > deadline) throw e;
      }
    }
  }

  async gone(id, limit = WAIT_MS) {
    await this.driver.wait(async () => (await this.driver.findElements(this.byTestId(id))).length === 0, limit, `${id} stays`);
  }

  async textOf(id) {
    return (await this.waitForTestId(id)).getText();
  }

  // Waits until fn (run in the page) returns a truthy value, and returns it.
  async until(fn, what, limit = WAIT_MS, ...args) {
    let value;
    await this.driver.wait(
      async () => {
        value = await this.driver.executeScript(fn, ...args);
        return !!value;
      },
      limit,
      what,
    );
    return value;
  }

  // Every resource the page has asked for, by address.
  async requestedUrls() {
    return this.driver.executeScript(() => performance.getEntriesByType("resource").map((e) => e.name));
  }

  // Makes the window with that label (its shell label, "main", "viewer", "live-debug", ...) the
  // one the session drives; waits for the window to appear.
  async switchToWindow(label, limit = WAIT_MS) {
    await this.driver.wait(
      async () => {
        for (const handle of await this.driver.getAllWindowHandles()) {
          await this.driver.switchTo().window(handle);
          const here = await this.driver.executeScript(() => window.__PACEFOLD__?.label ?? null).catch(() => null);
          if (here === label) return true;
        }
        return false;
      },
      limit,
      `no window ${label}`,
    );
  }

  // Runs a command from the page of the current window and returns its answer (or {error}).
  async invoke(cmd, args = {}) {
    return this.driver.executeAsyncScript(
      (c, a, done) =>
        (window.__PACEFOLD__.__pfOriginalInvoke ?? window.__PACEFOLD__.invoke)
          .call(window.__PACEFOLD__, c, a)
          .then((v) => done(v ?? null), (e) => done({ error: String(e?.message ?? e) })),
      cmd,
      args,
    );
  }

  // What a sign-in leaves behind, in place from the next page load: the user and the expiry in
  // the page, the token in the back end.
  async signIn(user = { id: "u-1", email: "driver@example.test", name: "Test Driver", image: null, role: "member" }) {
    const held = await this.invoke("set_auth_token", { token: FAKE_BEARER });
    if (held?.error) throw new Error(held.error);
    await this.driver.executeScript(
      (record) => window.localStorage.setItem("pacefold_auth", record),
      JSON.stringify({ user, expiresAt: Date.now() + 3600000 }),
    );
    await this.driver.navigate().refresh();
    await this.waitForTestId("tab-live");
  }
}

// Plays the kit's Le Mans Ultimate under the game's image name until stopped.
// `args` adds the kit's other script options (for instance "--track-length", "--corner-depth").
export function startLmuGame({ laps = 4, lapSeconds = [6], rate = 60, logFile, args = [] }) {
  const kit = process.env.PF_LMU_SIM ?? path.join(path.dirname(pacefoldProgram()), "../tests/support/lmu-sim");
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "pf-lmu-"));
  const image = path.join(dir, "LMU.exe");
  fs.symlinkSync(kit, image);
  const child = startProcess(
    [image, "--laps", String(laps), "--lap-seconds", lapSeconds.join(","), "--rate", String(rate), "--quit-when-done", ...args],
    process.env,
    logFile,
  );
  return { child, stop: () => stopProcess(child) };
}
