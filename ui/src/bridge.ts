// The page <-> native bridge. The desktop shell runs its page script before the page's own, which
// defines `window.__PACEFOLD__` (invoke / listen over the "pacefold" message handler). A page
// opened in a plain browser has no native side and every call is rejected.

type Listener = (payload: unknown) => void;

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

export function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const native = window.__PACEFOLD__;
  if (!native) return Promise.reject(new Error("Not running inside Pacefold"));
  return native.invoke(cmd, args) as Promise<T>;
}

export function listen(event: string, listener: Listener): () => void {
  const native = window.__PACEFOLD__;
  if (!native) return () => {};
  return native.listen(event, (e) => listener(e.payload));
}

// The label of the window this page runs in ("main", "viewer", ...), or null outside Pacefold.
export function windowLabel(): string | null {
  return window.__PACEFOLD__?.label ?? null;
}
