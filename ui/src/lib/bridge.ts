// The page <-> back-end bridge. The desktop shell runs its page script before the page's own; it
// defines `window.__PACEFOLD__` (invoke / listen over the "pacefold" message handler). A page
// opened in a plain browser has no native side and every call is rejected.

interface NativeBridge {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (e: { event: string; payload: unknown }) => void): () => void;
  label: string;
}

declare global {
  interface Window {
    __PACEFOLD__?: NativeBridge;
  }
}

export interface BackendEvent<T> {
  payload: T;
}

export type Unlisten = () => void;

const NOT_NATIVE = "Not running inside Pacefold";

// Sends a command with its named (camelCase) arguments; fails with the command's error value.
export function invokeCommand<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const native = window.__PACEFOLD__;
  if (!native) return Promise.reject(new Error(NOT_NATIVE));
  return native.invoke(cmd, args) as Promise<T>;
}

// Subscribes to a back-end event from any source; completes with the unsubscribe operation.
export function listenEvent<T>(event: string, handler: (e: BackendEvent<T>) => void): Promise<Unlisten> {
  const native = window.__PACEFOLD__;
  if (!native) return Promise.resolve(() => {});
  const stop = native.listen(event, (e) => handler({ payload: e.payload as T }));
  return Promise.resolve(stop);
}

// Opens the URL in the desktop's default browser.
export function openExternalUrl(url: string): Promise<void> {
  return invokeCommand<null>("plugin:opener|open_url", { url }).then(() => undefined);
}

export function getAppVersion(): Promise<string> {
  return invokeCommand<string>("plugin:app|version");
}

export function getAppName(): Promise<string> {
  return invokeCommand<string>("plugin:app|name");
}

// The label of the window this page runs in ("main", "viewer", ...), or null outside Pacefold.
export function currentWindowLabel(): string | null {
  return window.__PACEFOLD__?.label ?? null;
}

// Turns a command's rejection (an error text from the back end, or an Error) into text.
export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  try {
    return JSON.stringify(error);
  } catch {
    return String(error);
  }
}
