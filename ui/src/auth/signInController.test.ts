import { describe, expect, it } from "vitest";
import { AUTH_STORAGE_KEY, CHECK_PERIOD_MS, SignInController, type SignInDeps } from "./signInController";

const ORIGIN = "http://127.0.0.1:9";
const USER = { id: "u-1", email: "d@x.test", name: "driver", image: null, role: "user" };
const EXPIRES = "2030-01-01T00:00:00.000Z";

class MemoryStorage {
  data = new Map<string, string>();
  getItem(k: string) {
    return this.data.get(k) ?? null;
  }
  setItem(k: string, v: string) {
    this.data.set(k, v);
  }
  removeItem(k: string) {
    this.data.delete(k);
  }
}

type Handler = (cmd: string, args: Record<string, unknown>) => unknown;

// A back end that answers from `handlers` (a thrown value rejects), a clock the test moves, and
// event sources the test fires.
function harness(handlers: Record<string, Handler> = {}, start = Date.parse("2029-12-31T00:00:00Z")) {
  const calls: Array<[string, Record<string, unknown>]> = [];
  const listeners = new Map<string, (e: { payload: unknown }) => void>();
  const timers: Array<{ at: number; fn: () => void; every?: number; id: number }> = [];
  const storage = new MemoryStorage();
  const opened: string[] = [];
  let now = start;
  let nextId = 1;
  const deps: SignInDeps = {
    invoke: <T>(cmd: string, args: Record<string, unknown> = {}) => {
      calls.push([cmd, args]);
      const h = handlers[cmd];
      if (!h) return Promise.resolve(null as T);
      try {
        const v = h(cmd, args);
        return v instanceof Promise ? (v as Promise<T>) : Promise.resolve(v as T);
      } catch (e) {
        return Promise.reject(e);
      }
    },
    listen: <T>(event: string, handler: (e: { payload: T }) => void) => {
      listeners.set(event, handler as (e: { payload: unknown }) => void);
      return Promise.resolve(() => listeners.delete(event));
    },
    openExternal: (url) => {
      opened.push(url);
      return Promise.resolve();
    },
    openWindow: (url) => opened.push(`window:${url}`),
    storage: () => storage as unknown as Storage,
    origin: () => ORIGIN,
    now: () => now,
    setTimer: (fn, ms) => timers.push({ at: now + ms, fn, id: nextId++ }),
    setRepeat: (fn, ms) => {
      const id = nextId++;
      timers.push({ at: now + ms, fn, every: ms, id });
      return id;
    },
    clearRepeat: (id) => {
      const i = timers.findIndex((t) => t.id === id);
      if (i >= 0) timers.splice(i, 1);
    },
  };
  const settle = async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  };
  const advance = async (ms: number) => {
    const until = now + ms;
    for (;;) {
      timers.sort((a, b) => a.at - b.at);
      const t = timers[0];
      if (!t || t.at > until) break;
      now = t.at;
      if (t.every) t.at += t.every;
      else timers.shift();
      t.fn();
      await settle();
    }
    now = until;
    await settle();
  };
  const controller = new SignInController(deps);
  const fire = async (event: string, payload: unknown) => {
    listeners.get(event)?.({ payload });
    await settle();
  };
  const named = (cmd: string) => calls.filter(([c]) => c === cmd);
  return { controller, calls, named, storage, opened, settle, advance, fire, now: () => now };
}

const stored = (h: ReturnType<typeof harness>) => JSON.parse(h.storage.getItem(AUTH_STORAGE_KEY) ?? "null");
const link = (state: string, token = "one-time") => `pacefold://auth/callback?state=${state}&cdToken=${token}`;

function signInBackend(extra: Record<string, Handler> = {}) {
  let pending: string | null = null;
  return {
    begin_sign_in: () => {
      pending = "s-1";
      return "pacefold://auth/callback?state=s-1";
    },
    claim_sign_in_link: (_: string, a: Record<string, unknown>) => {
      const url = new URL(String(a.url));
      if (!pending || url.searchParams.get("state") !== pending) return null;
      pending = null;
      return url.searchParams.get("cdToken");
    },
    exchange_cross_domain_token: () => ({ user: USER, sessionToken: "bearer-xyz", expiresAt: EXPIRES }),
    ...extra,
  };
}

describe("sign-in links", () => {
  it("signs in once from the link of the sign-in started here, keeping the token out of storage", async () => {
    const h = harness(signInBackend());
    h.controller.start();
    await h.settle();
    expect(h.controller.getSnapshot()).toMatchObject({ user: null, isLoading: false });

    // A link nobody asked for is ignored without an exchange.
    await h.fire("deep-link-received", link("forged"));
    expect(h.named("exchange_cross_domain_token")).toHaveLength(0);

    await h.controller.login();
    expect(h.opened).toEqual([`${ORIGIN}/signin?returnTo=${encodeURIComponent("pacefold://auth/callback?state=s-1")}&auto=1`]);
    // A second launch delivers the same link through both events.
    await h.fire("deep-link://new-url", [link("s-1")]);
    await h.fire("deep-link-received", link("s-1"));
    expect(h.named("exchange_cross_domain_token")).toEqual([
      ["exchange_cross_domain_token", { exchangeUrl: `${ORIGIN}/api/auth/cross-domain/exchange`, token: "one-time" }],
    ]);
    expect(h.controller.getSnapshot()).toMatchObject({ user: USER, isLoading: false, error: null, sessionCheck: { status: "ok", message: "Signed in successfully" } });
    expect(stored(h)).toEqual({ user: USER, expiresAt: Date.parse(EXPIRES) });
    expect(h.storage.getItem(AUTH_STORAGE_KEY)).not.toContain("bearer-xyz");
    expect(h.named("set_auth_token")).toEqual([["set_auth_token", { token: "bearer-xyz" }]]);
    expect(h.named("set_auth_api_base").at(-1)).toEqual(["set_auth_api_base", { apiBase: ORIGIN }]);
  });

  it.each([
    ["Invalid one-time token: already used", "This sign-in link was already used or expired. Please sign in again."],
    ["token expired", "This sign-in link was already used or expired. Please sign in again."],
    ["Authentication server returned 500 Internal Server Error", "Authentication server returned 500 Internal Server Error"],
    ["", "Unable to reach authentication server"],
  ])("an exchange failing with %j shows %j and stores nothing", async (failure, shown) => {
    const h = harness(
      signInBackend({
        exchange_cross_domain_token: () => {
          throw failure;
        },
      }),
    );
    h.controller.start();
    await h.settle();
    await h.controller.login();
    await h.fire("deep-link-received", link("s-1"));
    expect(h.controller.getSnapshot()).toMatchObject({ user: null, isLoading: false, error: shown });
    expect(h.storage.getItem(AUTH_STORAGE_KEY)).toBeNull();
  });

  it("gives up on an exchange that does not answer within 10 s and drops its late reply", async () => {
    let answer: (v: unknown) => void = () => {};
    const h = harness(signInBackend({ exchange_cross_domain_token: () => new Promise((r) => (answer = r)) }));
    h.controller.start();
    await h.settle();
    await h.controller.login();
    await h.fire("deep-link-received", link("s-1"));
    expect(h.controller.getSnapshot().isLoading).toBe(true);
    await h.advance(10_000);
    expect(h.controller.getSnapshot()).toMatchObject({ isLoading: false, error: "Authentication timed out. Please try signing in again." });
    answer({ user: USER, sessionToken: "late", expiresAt: EXPIRES });
    await h.settle();
    expect(h.controller.getSnapshot().user).toBeNull();
  });
});

describe("restore at start", () => {
  it.each([
    ["nothing stored", null, null, true],
    ["broken JSON", "{", null, true],
    ["expired", JSON.stringify({ user: USER, expiresAt: 1 }), null, true],
    ["with a role, no cloud call", JSON.stringify({ user: USER, expiresAt: Date.parse(EXPIRES) }), USER, false],
  ])("%s", async (_name, text, user, cleared) => {
    const h = harness();
    if (text) h.storage.setItem(AUTH_STORAGE_KEY, text);
    h.controller.start();
    await h.settle();
    expect(h.controller.getSnapshot()).toMatchObject({ user, isLoading: false });
    expect(h.named("clear_auth_token").length > 0).toBe(cleared);
    expect(h.named("validate_auth_session")).toHaveLength(0);
    if (!user) expect(h.storage.getItem(AUTH_STORAGE_KEY)).toBeNull();
  });

  it("hands an earlier version's stored token to the back end and stores it no more", async () => {
    const h = harness();
    h.storage.setItem(AUTH_STORAGE_KEY, JSON.stringify({ user: USER, token: "old-bearer", expiresAt: Date.parse(EXPIRES) }));
    h.controller.start();
    await h.settle();
    expect(h.named("set_auth_token")).toEqual([["set_auth_token", { token: "old-bearer" }]]);
    expect(stored(h)).toEqual({ user: USER, expiresAt: Date.parse(EXPIRES) });
  });

  it("validates a user without a role once, and keeps the stored user when that fails", async () => {
    const noRole = { ...USER, role: null };
    const h = harness({
      validate_auth_session: () => {
        throw "Failed to contact auth server: Couldn't connect to server";
      },
    });
    h.storage.setItem(AUTH_STORAGE_KEY, JSON.stringify({ user: noRole, expiresAt: Date.parse(EXPIRES) }));
    h.controller.start();
    await h.settle();
    expect(h.controller.getSnapshot().user).toEqual(noRole);
    // The back end checks its own token: the page sends none.
    expect(h.named("validate_auth_session")[0]).toEqual(["validate_auth_session", { apiBase: ORIGIN }]);
  });
});

describe("session checks", () => {
  it("leave the cloud alone with more than 30 minutes left, validate inside them, sign out at expiry", async () => {
    let validations = 0;
    const h = harness({
      validate_auth_session: () => {
        validations++;
        if (validations === 1) throw "offline";
        return { user: USER, token: "bearer-2", expiresAt: new Date(h.now() + 5 * 60_000).toISOString() };
      },
    });
    const expiresAt = h.now() + 65 * 60_000;
    h.storage.setItem(AUTH_STORAGE_KEY, JSON.stringify({ user: USER, expiresAt }));
    h.controller.start();
    await h.settle();
    await h.advance(3 * CHECK_PERIOD_MS); // 35 min left
    expect(validations).toBe(0);
    await h.advance(CHECK_PERIOD_MS); // 25 min left: the check fails, nothing changes
    expect(validations).toBe(1);
    expect(stored(h).expiresAt).toBe(expiresAt);
    expect(h.controller.getSnapshot().user).toEqual(USER);
    await h.advance(CHECK_PERIOD_MS); // the next one renews, for 5 minutes
    expect(validations).toBe(2);
    expect(stored(h).expiresAt).toBe(h.now() + 5 * 60_000);
    expect(h.named("set_auth_token").at(-1)).toEqual(["set_auth_token", { token: "bearer-2" }]);
    await h.advance(CHECK_PERIOD_MS); // past the renewed expiry: signed out without a call
    expect(validations).toBe(2);
    expect(h.controller.getSnapshot().user).toBeNull();
    expect(h.storage.getItem(AUTH_STORAGE_KEY)).toBeNull();
    expect(h.named("clear_auth_token")).toHaveLength(1);
  });

  it("refreshSession after a 401 signs out with the server's reason", async () => {
    const h = harness({
      validate_auth_session: () => {
        throw "Authentication server returned 401 Unauthorized";
      },
    });
    h.storage.setItem(AUTH_STORAGE_KEY, JSON.stringify({ user: USER, expiresAt: Date.parse(EXPIRES) }));
    h.controller.start();
    await h.settle();
    const result = await h.controller.refreshSession();
    const reason = "Server rejected the current session. Please sign in again.";
    expect(result).toEqual({ ok: false, error: reason });
    expect(h.controller.getSnapshot()).toMatchObject({ user: null, sessionCheck: { status: "error", message: reason } });
    expect(h.storage.getItem(AUTH_STORAGE_KEY)).toBeNull();
  });

  it("a command that never answers fails after 10 s with the command's name", async () => {
    const h = harness({ validate_auth_session: () => new Promise(() => {}) });
    h.storage.setItem(AUTH_STORAGE_KEY, JSON.stringify({ user: USER, expiresAt: Date.parse(EXPIRES) }));
    h.controller.start();
    await h.settle();
    const pending = h.controller.refreshSession();
    await h.advance(10_000);
    expect(await pending).toEqual({
      ok: false,
      error: "Session check timed out. Please verify the web app is running and sign in again.",
    });
  });
});
