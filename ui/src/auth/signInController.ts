// Signing in to the cloud without a password in this window: the system browser opens the site's
// sign-in page, the site sends it back through "pacefold://auth/callback" with a one-time token,
// and the back end trades that token for a session. The bearer token stays in the back end (a
// private file of its own); this page stores only the user and the expiry, and asks the back end
// whether the session is still good.
import type { BackendEvent, Unlisten } from "../lib/bridge";

export interface CrossDomainExchangeUser {
  id: string;
  email: string;
  name: string;
  image: string | null;
  role: string | null;
}

export interface SessionCheck {
  status: "idle" | "checking" | "ok" | "error";
  message: string | null;
  checkedAt: number | null;
}

export interface RefreshResult {
  ok: boolean;
  error: string | null;
}

export interface SignInSnapshot {
  user: CrossDomainExchangeUser | null;
  isLoading: boolean;
  error: string | null;
  sessionCheck: SessionCheck;
}

export const AUTH_STORAGE_KEY = "pacefold_auth";
export const DEEP_LINK_SCHEME = "pacefold";
export const RETURN_LINK = "pacefold://auth/callback";
export const COMMAND_TIMEOUT_MS = 10_000;
export const CHECK_PERIOD_MS = 600_000;
export const REFRESH_THRESHOLD_MS = 1_800_000;
export const IDLE_CHECK: SessionCheck = { status: "idle", message: null, checkedAt: null };

// What is kept under AUTH_STORAGE_KEY: never the token.
interface StoredAuthSession {
  user: CrossDomainExchangeUser;
  expiresAt: number;
}

interface Validated {
  ok: boolean;
  error: string | null;
  user?: CrossDomainExchangeUser;
  token?: string;
  expiresAt?: number;
}

interface ExchangeReply {
  user?: CrossDomainExchangeUser;
  sessionToken?: string;
  expiresAt?: string;
  error?: string;
}

export interface SignInDeps {
  invoke: <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
  listen: <T>(event: string, handler: (e: BackendEvent<T>) => void) => Promise<Unlisten>;
  openExternal: (url: string) => Promise<void>;
  openWindow: (url: string) => void;
  storage: () => Storage | null;
  origin: () => string;
  now: () => number;
  setTimer: (fn: () => void, ms: number) => unknown;
  setRepeat: (fn: () => void, ms: number) => unknown;
  clearRepeat: (handle: unknown) => void;
}

export function isOurLink(url: unknown): url is string {
  return typeof url === "string" && url.startsWith(`${DEEP_LINK_SCHEME}://`);
}

// The link as log lines show it: without query and fragment, where sign-in tokens travel.
export function withoutQuery(url: string): string {
  const cut = url.search(/[?#]/);
  return cut < 0 ? url : url.slice(0, cut);
}

export function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (error === undefined || error === null) return "";
  return String(error);
}

export function signInPageUrl(origin: string, returnLink: string): string {
  return `${origin}/signin?returnTo=${encodeURIComponent(returnLink)}&auto=1`;
}

export class SignInController {
  private snapshot: SignInSnapshot = { user: null, isLoading: true, error: null, sessionCheck: IDLE_CHECK };
  private readonly listeners = new Set<() => void>();
  private processing = false;
  private checkTimer: unknown = null;
  private subscriptions: Promise<Unlisten>[] = [];
  private started = false;
  private disposed = false;

  constructor(private readonly deps: SignInDeps) {}

  getSnapshot = (): SignInSnapshot => this.snapshot;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private update(patch: Partial<SignInSnapshot>) {
    if (this.disposed) return;
    const before = this.snapshot.user;
    this.snapshot = { ...this.snapshot, ...patch };
    for (const l of this.listeners) l();
    if (!before && this.snapshot.user) this.startChecks();
    else if (before && !this.snapshot.user) this.stopChecks();
  }

  // Restores the stored session and takes in sign-in links; once per controller.
  start() {
    // A view library may discard and start the same owner again (development checks).
    if (this.disposed) {
      this.disposed = false;
      this.started = false;
    }
    if (this.started) return;
    this.started = true;
    void this.restore();
    void this.intake();
  }

  dispose() {
    this.disposed = true;
    this.stopChecks();
    for (const s of this.subscriptions) s.then((stop) => stop()).catch(() => {});
    this.subscriptions = [];
  }

  // ---- storage -------------------------------------------------------------------------------

  private store(): Storage | null {
    try {
      return this.deps.storage();
    } catch {
      return null;
    }
  }

  private readText(): string | null {
    return this.store()?.getItem(AUTH_STORAGE_KEY) ?? null;
  }

  private removeRecord() {
    try {
      this.store()?.removeItem(AUTH_STORAGE_KEY);
    } catch {
      // nothing stored, nothing to remove
    }
  }

  private writeRecord(user: CrossDomainExchangeUser, expiresAt: number) {
    const record: StoredAuthSession = { user, expiresAt };
    try {
      this.store()?.setItem(AUTH_STORAGE_KEY, JSON.stringify(record));
    } catch {
      // the session holds for this page only
    }
  }

  // ---- back-end calls ------------------------------------------------------------------------

  callWithTimeout<T>(cmd: string, args: Record<string, unknown> = {}, limit = COMMAND_TIMEOUT_MS): Promise<T> {
    return new Promise<T>((resolve, reject) => {
      let settled = false;
      this.deps.setTimer(() => {
        if (settled) return;
        settled = true;
        reject(new Error(`${cmd} timed out after ${Math.round(limit / 1000)}s`));
      }, limit);
      this.deps.invoke<T>(cmd, args).then(
        (v) => {
          if (settled) return;
          settled = true;
          resolve(v);
        },
        (e) => {
          if (settled) return;
          settled = true;
          reject(e);
        },
      );
    });
  }

  private async pushSessionToBackend(token?: string) {
    try {
      await this.callWithTimeout("set_auth_api_base", { apiBase: this.deps.origin() });
      if (token) await this.callWithTimeout("set_auth_token", { token });
    } catch {
      // the back end keeps what it had
    }
  }

  private clearBackendToken() {
    this.callWithTimeout("clear_auth_token").catch(() => {});
  }

  // Checks the session the back end holds against the cloud; writes nothing itself.
  async validateStoredSession(): Promise<Validated> {
    const text = this.readText();
    if (!text) return { ok: false, error: "Not signed in" };
    let stored: Partial<StoredAuthSession>;
    try {
      stored = JSON.parse(text) as Partial<StoredAuthSession>;
    } catch {
      this.removeRecord();
      return { ok: false, error: "Stored session is invalid" };
    }
    if (!(Number(stored?.expiresAt) > this.deps.now())) {
      this.removeRecord();
      return { ok: false, error: "Session expired. Please sign in again." };
    }
    let reply: { user?: CrossDomainExchangeUser; token?: string; expiresAt?: string };
    try {
      reply = await this.callWithTimeout("validate_auth_session", { apiBase: this.deps.origin() });
    } catch (e) {
      const text = messageOf(e);
      if (text.includes("401")) return { ok: false, error: "Server rejected the current session. Please sign in again." };
      if (text.toLowerCase().includes("timed out")) {
        return { ok: false, error: "Session check timed out. Please verify the web app is running and sign in again." };
      }
      return { ok: false, error: text || "Unable to validate session" };
    }
    if (!reply?.user) return { ok: false, error: "Session response is missing user data" };
    const parsed = reply.expiresAt ? Date.parse(reply.expiresAt) : NaN;
    return {
      ok: true,
      error: null,
      user: reply.user,
      token: reply.token || undefined,
      expiresAt: Number.isFinite(parsed) ? parsed : Number(stored.expiresAt),
    };
  }

  // ---- sign-in links -------------------------------------------------------------------------

  private async exchangeSignInToken(token: string): Promise<ExchangeReply> {
    const exchangeUrl = `${this.deps.origin()}/api/auth/cross-domain/exchange`;
    console.log("[Pacefold Auth] Exchanging token via native command:", exchangeUrl);
    try {
      return await this.deps.invoke<ExchangeReply>("exchange_cross_domain_token", { exchangeUrl, token });
    } catch (e) {
      console.error("[Pacefold Auth] Token exchange request error", messageOf(e));
      return { error: messageOf(e) || "Unable to reach authentication server" };
    }
  }

  async handleAuthDeepLink(url: string): Promise<void> {
    if (this.processing) return;
    let cdToken: string | null;
    try {
      cdToken = new URL(url).searchParams.get("cdToken");
    } catch (e) {
      console.error("[Pacefold Auth] Deep link processing failed", messageOf(e));
      return;
    }
    if (!cdToken) return;
    // Only the link of the sign-in started in this run, with its state, and only once: the back
    // end holds that sign-in and answers the link's token, or null for any other link.
    let claimed: string | null;
    try {
      claimed = await this.callWithTimeout<string | null>("claim_sign_in_link", { url });
    } catch {
      claimed = null;
    }
    if (!claimed || this.processing) return;
    this.processing = true;
    this.update({ isLoading: true, error: null });
    try {
      const result = await Promise.race<ExchangeReply>([
        this.exchangeSignInToken(claimed),
        new Promise<ExchangeReply>((resolve) =>
          this.deps.setTimer(() => resolve({ error: "Authentication timed out. Please try signing in again." }), COMMAND_TIMEOUT_MS),
        ),
      ]);
      if (result.error !== undefined) {
        this.processing = false;
        const text = result.error;
        throw new Error(
          text.includes("expired") || text.includes("used")
            ? "This sign-in link was already used or expired. Please sign in again."
            : text || "Authentication failed",
        );
      }
      if (!result.user || !result.sessionToken) {
        this.processing = false;
        throw new Error("Authentication failed");
      }
      const expiresAt = Date.parse(result.expiresAt ?? "");
      this.writeRecord(result.user, expiresAt);
      this.update({
        user: result.user,
        isLoading: false,
        sessionCheck: { status: "ok", message: "Signed in successfully", checkedAt: this.deps.now() },
      });
      await this.pushSessionToBackend(result.sessionToken);
    } catch (e) {
      this.processing = false;
      console.error("[Pacefold Auth] Deep link processing failed", messageOf(e));
      this.update({ error: messageOf(e) || "Login failed", isLoading: false });
    }
  }

  private async intake() {
    try {
      const links = await this.deps.invoke<string[] | null>("plugin:deep-link|get_current");
      for (const link of links ?? []) {
        if (!isOurLink(link)) continue;
        console.log("[Pacefold Auth] Startup deep link:", withoutQuery(link));
        await this.handleAuthDeepLink(link);
      }
    } catch {
      // no current link
    }
    if (this.disposed) return;
    this.subscriptions.push(
      this.deps
        .listen<string[]>("deep-link://new-url", ({ payload }) => {
          for (const link of Array.isArray(payload) ? payload : []) {
            if (!isOurLink(link)) continue;
            console.log("[Pacefold Auth] onOpenUrl deep link:", withoutQuery(link));
            void this.handleAuthDeepLink(link);
          }
        })
        .catch(() => () => {}),
      this.deps
        .listen<string>("deep-link-received", ({ payload }) => {
          if (!isOurLink(payload)) return;
          console.log("[Pacefold Auth] single-instance deep link:", withoutQuery(payload));
          void this.handleAuthDeepLink(payload);
        })
        .catch(() => () => {}),
    );
  }

  // ---- restore and checks --------------------------------------------------------------------

  private async restore() {
    try {
      const text = this.readText();
      if (!text) {
        // Signed out here, so signed out in the back end too.
        this.clearBackendToken();
      } else {
        const record = JSON.parse(text) as StoredAuthSession & { token?: unknown };
        if (!record || !record.user) throw new Error("no user");
        // A record of an earlier version still holds the token: hand it over, keep it no more.
        const legacyToken = typeof record.token === "string" && record.token ? record.token : undefined;
        if (legacyToken) this.writeRecord(record.user, record.expiresAt);
        if (Number(record.expiresAt) > this.deps.now()) {
          if (record.user.role) {
            this.update({ user: record.user });
            await this.pushSessionToBackend(legacyToken);
          } else {
            if (legacyToken) await this.pushSessionToBackend(legacyToken);
            const v = await this.validateStoredSession();
            if (v.ok && v.user && v.expiresAt) {
              this.writeRecord(v.user, v.expiresAt);
              this.update({ user: v.user });
              await this.pushSessionToBackend(v.token);
            } else {
              this.update({ user: record.user });
              await this.pushSessionToBackend();
            }
          }
        } else {
          this.removeRecord();
          this.clearBackendToken();
        }
      }
    } catch {
      this.removeRecord();
      this.clearBackendToken();
    }
    this.update({ isLoading: false });
  }

  private startChecks() {
    if (this.checkTimer !== null || this.disposed) return;
    void this.periodicCheck();
    this.checkTimer = this.deps.setRepeat(() => void this.periodicCheck(), CHECK_PERIOD_MS);
  }

  private stopChecks() {
    if (this.checkTimer === null) return;
    this.deps.clearRepeat(this.checkTimer);
    this.checkTimer = null;
  }

  async periodicCheck(): Promise<void> {
    try {
      const text = this.readText();
      if (!text) return;
      const record = JSON.parse(text) as StoredAuthSession;
      const remaining = Number(record.expiresAt) - this.deps.now();
      if (!(remaining > 0)) {
        this.removeRecord();
        this.update({ user: null });
        this.clearBackendToken();
        return;
      }
      if (remaining > REFRESH_THRESHOLD_MS) return;
      const v = await this.validateStoredSession();
      if (!v.ok || !v.user || !v.expiresAt) return;
      this.writeRecord(v.user, v.expiresAt);
      this.update({ user: v.user });
      // The back end compares nothing: a token it already holds is simply kept.
      if (v.token) await this.pushSessionToBackend(v.token);
    } catch {
      // the next check tries again
    }
  }

  // ---- operations ----------------------------------------------------------------------------

  login = async (): Promise<void> => {
    this.processing = false;
    this.update({ error: null });
    let returnLink: string;
    try {
      returnLink = await this.callWithTimeout<string>("begin_sign_in");
    } catch (e) {
      console.error("[Pacefold Auth] Could not start sign-in", messageOf(e));
      this.update({ error: messageOf(e) || "Login failed" });
      return;
    }
    const url = signInPageUrl(this.deps.origin(), returnLink);
    console.log("Opening browser for login...", url);
    try {
      await this.deps.openExternal(url);
    } catch {
      this.deps.openWindow(url);
    }
  };

  logout = (): void => {
    this.removeRecord();
    this.update({ user: null, sessionCheck: IDLE_CHECK });
    this.clearBackendToken();
  };

  refreshSession = async (): Promise<RefreshResult> => {
    this.update({ sessionCheck: { status: "checking", message: "Checking session...", checkedAt: this.deps.now() } });
    try {
      const v = await this.validateStoredSession();
      if (!v.ok) {
        const error = v.error ?? "Unable to validate session";
        this.removeRecord();
        this.update({ user: null });
        this.clearBackendToken();
        this.update({ sessionCheck: { status: "error", message: error, checkedAt: this.deps.now() } });
        return { ok: false, error };
      }
      if (!v.user || !v.expiresAt) return { ok: false, error: null };
      this.writeRecord(v.user, v.expiresAt);
      this.update({ user: v.user });
      await this.pushSessionToBackend(v.token);
      this.update({ sessionCheck: { status: "ok", message: "Session validated against API", checkedAt: this.deps.now() } });
      return { ok: true, error: null };
    } catch (e) {
      const error = messageOf(e) || "Unable to validate session";
      this.update({ sessionCheck: { status: "error", message: error, checkedAt: this.deps.now() } });
      return { ok: false, error };
    }
  };
}
