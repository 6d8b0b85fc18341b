// The page <-> native bridge. The desktop shell injects `window.webkit.messageHandlers.pacefold`
// and answers through `window.__pacefold.resolve` / `window.__pacefold.emit`; a page opened in a
// plain browser has no native side and every call is rejected.

type Pending = { resolve: (v: unknown) => void; reject: (e: unknown) => void };
type Listener = (payload: unknown) => void;

interface NativeChannel {
  postMessage(message: string): void;
}

interface BridgeGlobal {
  resolve(id: number, ok: boolean, payload: unknown): void;
  emit(event: string, payload: unknown): void;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { pacefold?: NativeChannel } };
    __pacefold?: BridgeGlobal;
  }
}

const pending = new Map<number, Pending>();
const listeners = new Map<string, Set<Listener>>();
let nextId = 1;

window.__pacefold = {
  resolve(id, ok, payload) {
    const p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if (ok) p.resolve(payload);
    else p.reject(payload);
  },
  emit(event, payload) {
    listeners.get(event)?.forEach((l) => l(payload));
  },
};

export function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const channel = window.webkit?.messageHandlers?.pacefold;
  if (!channel) return Promise.reject(new Error("Not running inside Pacefold"));
  const id = nextId++;
  return new Promise<T>((resolve, reject) => {
    pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
    channel.postMessage(JSON.stringify({ kind: "invoke", id, cmd, args }));
  });
}

export function listen(event: string, listener: Listener): () => void {
  let set = listeners.get(event);
  if (!set) {
    set = new Set();
    listeners.set(event, set);
  }
  set.add(listener);
  return () => set!.delete(listener);
}
