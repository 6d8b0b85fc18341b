// The hovered or pinned place on the lap, shared by the charts and the map of a comparison
// without re-rendering the page at every pointer move.
export interface HoverPoint {
  pct: number | null;
  distance: number | null;
}

export interface HoverStore {
  get(): HoverPoint;
  set(pct: number | null, trackLength: number): void;
  subscribe(listener: () => void): () => void;
}

export function createHoverStore(): HoverStore {
  let point: HoverPoint = { pct: null, distance: null };
  const listeners = new Set<() => void>();
  return {
    get: () => point,
    set(pct, trackLength) {
      if (pct === point.pct && (pct === null || pct * trackLength === point.distance)) return;
      point = { pct, distance: pct === null ? null : pct * trackLength };
      for (const l of [...listeners]) l();
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}
