// The live debug drawing's geometry: the world-to-canvas transform, the per-sample centre line and
// edges rebuilt from each sample's lateral offset and track-edge distance, and the hover lookup.

export type RawPoint = [number, number, number, number, number, number, number];
type P = { x: number; y: number };

export interface LiveTransform {
  toCanvas(x: number, y: number): P;
  toWorld(x: number, y: number): P;
}

export function liveTransform(
  points: readonly P[],
  canvasW: number,
  canvasH: number,
  dpr: number,
  zoom: number,
  pan: P,
): LiveTransform | null {
  if (points.length === 0) return null;
  let minX = Infinity;
  let maxX = -Infinity;
  let minY = Infinity;
  let maxY = -Infinity;
  for (const p of points) {
    if (p.x < minX) minX = p.x;
    if (p.x > maxX) maxX = p.x;
    if (p.y < minY) minY = p.y;
    if (p.y > maxY) maxY = p.y;
  }
  const spanX = maxX - minX || 1;
  const spanY = maxY - minY || 1;
  const margin = 40 * dpr;
  const scale = Math.min((canvasW - 2 * margin) / spanX, (canvasH - 2 * margin) / spanY) * zoom;
  const wcx = (minX + maxX) / 2;
  const wcy = (minY + maxY) / 2;
  const ccx = canvasW / 2 + pan.x;
  const ccy = canvasH / 2 + pan.y;
  return {
    toCanvas: (x, y) => ({ x: ccx + (x - wcx) * scale, y: ccy - (y - wcy) * scale }),
    toWorld: (x, y) => ({ x: wcx + (x - ccx) / scale, y: wcy - (y - ccy) / scale }),
  };
}

function normalAt(raw: readonly RawPoint[], i: number): P {
  const prev = raw[Math.max(0, i - 1)];
  const next = raw[Math.min(raw.length - 1, i + 1)];
  const dx = next[0] - prev[0];
  const dy = next[1] - prev[1];
  const len = Math.hypot(dx, dy) || 1;
  return { x: -dy / len, y: dx / len };
}

// Centre, left and right of one sample; zeroWidth is the half width used when trackEdge is 0.
export function sampleTrack(raw: readonly RawPoint[], i: number, zeroWidth: number): { center: P; left: P; right: P } {
  const [x, y, lateral, edge] = raw[i];
  const n = normalAt(raw, i);
  const center = { x: x + n.x * lateral, y: y + n.y * lateral };
  const half = edge === 0 ? zeroWidth : Math.abs(edge);
  return {
    center,
    left: { x: center.x - n.x * half, y: center.y - n.y * half },
    right: { x: center.x + n.x * half, y: center.y + n.y * half },
  };
}

function smooth(points: readonly P[]): P[] {
  if (points.length < 7) return points.slice();
  const last = points.length - 1;
  return points.map((_, i) => {
    let x = 0;
    let y = 0;
    for (let d = -3; d <= 3; d++) {
      const p = points[Math.max(0, Math.min(last, i + d))];
      x += p.x;
      y += p.y;
    }
    return { x: x / 7, y: y / 7 };
  });
}

export function perSampleTrack(raw: readonly RawPoint[]): { center: P[]; left: P[]; right: P[] } | null {
  if (raw.length <= 20) return null;
  const center: P[] = [];
  const left: P[] = [];
  const right: P[] = [];
  for (let i = 0; i < raw.length; i++) {
    const t = sampleTrack(raw, i, 6);
    center.push(t.center);
    left.push(t.left);
    right.push(t.right);
  }
  return { center: smooth(center), left: smooth(left), right: smooth(right) };
}

// The centre position of the car: the last raw point moved by its lateral offset along the last step's normal.
export function vehicleCenter(raw: readonly RawPoint[]): P | null {
  if (raw.length <= 2) return null;
  const a = raw[raw.length - 2];
  const b = raw[raw.length - 1];
  const dx = b[0] - a[0];
  const dy = b[1] - a[1];
  const len = Math.hypot(dx, dy);
  if (!(len > 0.01)) return null;
  return { x: b[0] + (-dy / len) * b[2], y: b[1] + (dx / len) * b[2] };
}

export function nearestRawPoint(raw: readonly RawPoint[], world: P): number | null {
  let best: number | null = null;
  let bestD = Infinity;
  raw.forEach((p, i) => {
    const d = (p[0] - world.x) ** 2 + (p[1] - world.y) ** 2;
    if (d < bestD) {
      bestD = d;
      best = i;
    }
  });
  return best !== null && bestD < 10000 ? best : null;
}

export function hoverLines(raw: readonly RawPoint[], i: number): { head: string[]; center: string; left: string; right: string } {
  const [x, y, lateral, edge, pct, lateralRaw, edgeRaw] = raw[i];
  const t = sampleTrack(raw, i, 0);
  const at = (p: P) => `: (${p.x.toFixed(1)}, ${p.y.toFixed(1)})`;
  return {
    head: [
      `Pos: (${x.toFixed(2)}, ${y.toFixed(2)})  TrackPct: ${(pct * 100).toFixed(2)}%`,
      `PathLat: ${lateral.toFixed(4)}m (raw ${lateralRaw.toFixed(0)})  TrackEdge: ${edge.toFixed(4)}m (raw ${edgeRaw})`,
    ],
    center: at(t.center),
    left: at(t.left),
    right: at(t.right),
  };
}

export const ZOOM_STEP = 1.15;

export function wheelZoom(zoom: number, deltaY: number): number {
  const next = deltaY < 0 ? zoom * ZOOM_STEP : deltaY > 0 ? zoom / ZOOM_STEP : zoom;
  return Math.max(0.1, Math.min(50, next));
}
