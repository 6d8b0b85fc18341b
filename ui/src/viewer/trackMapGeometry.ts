// The geometry of the track map: fitting world points into the view box with one shared bounds,
// points at a lap fraction, the highlighted range and the transform that zooms onto it.
import type { OutlinePoint } from "../lib/telemetry";

export interface Bounds {
  minX: number;
  maxX: number;
  minY: number;
  maxY: number;
}

export function mapPadding(width: number, height: number): number {
  return Math.max(12, Math.min(32, Math.round(Math.min(width, height) * 0.04)));
}

export function boundsOf(...lists: readonly (readonly OutlinePoint[])[]): Bounds | null {
  let b: Bounds | null = null;
  for (const list of lists) {
    for (const p of list) {
      if (!b) b = { minX: p.x, maxX: p.x, minY: p.y, maxY: p.y };
      else {
        if (p.x < b.minX) b.minX = p.x;
        if (p.x > b.maxX) b.maxX = p.x;
        if (p.y < b.minY) b.minY = p.y;
        if (p.y > b.maxY) b.maxY = p.y;
      }
    }
  }
  return b;
}

// The last fit of each list: a lap joining the comparison rarely moves the shared bounds (the
// track's edges hold them), so the other laps, the outline and the edges keep theirs and the paths
// drawn from them.
const fits = new WeakMap<readonly OutlinePoint[], { key: string; fitted: OutlinePoint[] }>();

export function fitPoints(
  points: readonly OutlinePoint[],
  bounds: Bounds | null,
  width: number,
  height: number,
  flipY: boolean,
): OutlinePoint[] {
  if (points.length === 0 || !bounds) return [];
  const key = `${bounds.minX},${bounds.maxX},${bounds.minY},${bounds.maxY},${width},${height},${flipY}`;
  const known = fits.get(points);
  if (known?.key === key) return known.fitted;
  const fitted = fitUncached(points, bounds, width, height, flipY);
  fits.set(points, { key, fitted });
  return fitted;
}

function fitUncached(points: readonly OutlinePoint[], bounds: Bounds, width: number, height: number, flipY: boolean): OutlinePoint[] {
  const pad = mapPadding(width, height);
  const spanX = bounds.maxX - bounds.minX || 1;
  const spanY = bounds.maxY - bounds.minY || 1;
  const aw = width - 2 * pad;
  const ah = height - 2 * pad;
  const scale = Math.min(aw / spanX, ah / spanY);
  const offX = (aw - spanX * scale) / 2 + pad;
  const offY = (ah - spanY * scale) / 2 + pad;
  return points.map((p) => ({
    x: (p.x - bounds.minX) * scale + offX,
    y: (flipY ? bounds.maxY - p.y : p.y - bounds.minY) * scale + offY,
  }));
}

export interface FittedMap {
  outline: OutlinePoint[];
  leftEdge: OutlinePoint[];
  rightEdge: OutlinePoint[];
  traces: OutlinePoint[][];
}

// With both edges the map and traces share one bounds; with traces alone, outline and traces; else
// the outline is fitted by its own bounds.
export function fitMap(
  outline: readonly OutlinePoint[],
  leftEdge: readonly OutlinePoint[],
  rightEdge: readonly OutlinePoint[],
  traces: readonly (readonly OutlinePoint[])[],
  width: number,
  height: number,
  flipY: boolean,
): FittedMap {
  const edges = leftEdge.length > 0 && rightEdge.length > 0;
  const bounds = edges
    ? boundsOf(outline, leftEdge, rightEdge, ...traces)
    : traces.length > 0
      ? boundsOf(outline, ...traces)
      : boundsOf(outline);
  const fit = (list: readonly OutlinePoint[]) => fitPoints(list, bounds, width, height, flipY);
  return {
    outline: fit(outline),
    leftEdge: edges ? fit(leftEdge) : [],
    rightEdge: edges ? fit(rightEdge) : [],
    traces: traces.map(fit),
  };
}

export function pointAtFraction(points: readonly OutlinePoint[], f: number): OutlinePoint {
  if (points.length === 0) return { x: 0, y: 0 };
  const n = points.length;
  return points[Math.max(0, Math.min(Math.floor(f * (n - 1)), n - 1))];
}

const lengthsOf = new WeakMap<readonly OutlinePoint[], Float64Array>();

// The point a fraction f of the way along the path by its length, between its points: the place
// a lap fraction stands for on a drawn lap, whose points are not evenly spaced.
export function pointAlong(points: readonly OutlinePoint[], f: number): OutlinePoint {
  const n = points.length;
  if (n === 0) return { x: 0, y: 0 };
  if (n === 1) return points[0];
  let sums = lengthsOf.get(points);
  if (!sums) {
    sums = new Float64Array(n);
    for (let i = 1; i < n; i++) sums[i] = sums[i - 1] + Math.hypot(points[i].x - points[i - 1].x, points[i].y - points[i - 1].y);
    lengthsOf.set(points, sums);
  }
  const target = Math.max(0, Math.min(1, f)) * sums[n - 1];
  let lo = 1;
  let hi = n - 1;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (sums[mid] < target) lo = mid + 1;
    else hi = mid;
  }
  const span = sums[lo] - sums[lo - 1];
  const t = span > 0 ? (target - sums[lo - 1]) / span : 0;
  const a = points[lo - 1];
  const b = points[lo];
  return { x: a.x + (b.x - a.x) * t, y: a.y + (b.y - a.y) * t };
}

export function rangeSlice(points: readonly OutlinePoint[], range: readonly [number, number] | null | undefined): OutlinePoint[] {
  if (!range || points.length < 2) return [];
  const n = points.length;
  const a = Math.min(range[0], range[1]);
  const b = Math.max(range[0], range[1]);
  const clamp = (i: number) => Math.max(0, Math.min(n - 1, i));
  return points.slice(clamp(Math.floor(a * (n - 1))), clamp(Math.ceil(b * (n - 1))) + 1);
}

export function rangeKey(range: readonly [number, number] | null | undefined): string | null {
  return range ? `${range[0].toFixed(5)}:${range[1].toFixed(5)}` : null;
}

// The transform that centres the slice's bounding box (each side at least 16 view units) at 80 %
// of the view, the scale kept within 1 and 24.
export function zoomToSlice(slice: readonly OutlinePoint[], width: number, height: number): { x: number; y: number; scale: number } | null {
  const b = boundsOf(slice);
  if (!b || slice.length < 2) return null;
  const bw = Math.max(16, b.maxX - b.minX);
  const bh = Math.max(16, b.maxY - b.minY);
  const scale = Math.max(1, Math.min(24, Math.min((width * 0.8) / bw, (height * 0.8) / bh)));
  const cx = (b.minX + b.maxX) / 2;
  const cy = (b.minY + b.maxY) / 2;
  return { x: width / 2 - cx * scale, y: height / 2 - cy * scale, scale };
}

export function markerUnit(zoom: number): number {
  return 1 / Math.max(1, zoom);
}

export function traceWidth(zoom: number): number {
  return 1.5 / Math.max(1, zoom ** 0.7);
}

// The points of a line as drawn: each point closer than `tolerance` to the last kept one is left
// out (the first and last points always stay). A 90 s lap at 60 Hz is 5,400 points on a map a
// few hundred pixels wide, many to a pixel; every repaint under a moving marker strokes the whole
// path, so the drawn line keeps only what can be seen.
export function visiblePoints(points: readonly OutlinePoint[], tolerance: number): readonly OutlinePoint[] {
  if (points.length <= 2 || !(tolerance > 0)) return points;
  const out: OutlinePoint[] = [points[0]];
  const t2 = tolerance * tolerance;
  let last = points[0];
  for (let i = 1; i < points.length - 1; i++) {
    const p = points[i];
    if ((p.x - last.x) ** 2 + (p.y - last.y) ** 2 >= t2) {
      out.push(p);
      last = p;
    }
  }
  out.push(points[points.length - 1]);
  return out;
}

// The tolerance for a zoom: about half a screen pixel, in steps of a power of two, so that the
// lines are thinned anew only when the zoom doubles or halves.
export function drawTolerance(zoom: number): number {
  return 0.5 / 2 ** Math.max(0, Math.floor(Math.log2(Math.max(1, zoom))));
}

// The path text of a fitted line at a tolerance, kept with the line: the lines that did not change
// are not thinned and written out again.
const drawn = new WeakMap<readonly OutlinePoint[], { tolerance: number; d: string | null }>();

export function thinnedPath(points: readonly OutlinePoint[], tolerance: number): string | null {
  const known = drawn.get(points);
  if (known?.tolerance === tolerance) return known.d;
  const d = polylinePath(visiblePoints(points, tolerance));
  drawn.set(points, { tolerance, d });
  return d;
}

export function polylinePath(points: readonly OutlinePoint[]): string | null {
  if (points.length < 2) return null;
  let d = `M${points[0].x.toFixed(2)},${points[0].y.toFixed(2)}`;
  for (let i = 1; i < points.length; i++) d += `L${points[i].x.toFixed(2)},${points[i].y.toFixed(2)}`;
  return d;
}

export function surfacePath(left: readonly OutlinePoint[], right: readonly OutlinePoint[]): string | null {
  if (left.length === 0 || right.length === 0) return null;
  const ring = [...left, ...right.slice().reverse()];
  const d = polylinePath(ring);
  return d ? `${d}Z` : null;
}

export function nearestIndex(points: readonly OutlinePoint[], x: number, y: number): number | null {
  let best: number | null = null;
  let bestD = Infinity;
  points.forEach((p, i) => {
    const d = (p.x - x) ** 2 + (p.y - y) ** 2;
    if (d < bestD) {
      bestD = d;
      best = i;
    }
  });
  return best;
}

const MINI_W = 160;
const MINI_H = 120;
// One wheel notch (about 100 px of scroll) zooms by about a quarter, however the engine splits it.
const WHEEL_RATE = 0.0025;
export const MIN_SCALE = 0.6;
export const MAX_SCALE = 18;

// The mini map keeps the drawing's proportions within its 160 x 120 box.
export function miniMapSize(width: number, height: number): { width: number; height: number } {
  if (!(width > 0) || !(height > 0)) return { width: MINI_W, height: MINI_H };
  const k = Math.min(MINI_W / width, MINI_H / height);
  return { width: Math.max(24, Math.round(width * k)), height: Math.max(24, Math.round(height * k)) };
}

// The scale after a wheel event of deltaY in the given mode (pixels, lines, pages).
export function wheelScale(scale: number, deltaY: number, deltaMode: number): number {
  const px = deltaY * (deltaMode === 1 ? 33 : deltaMode === 2 ? 400 : 1);
  const factor = Math.min(1.4, Math.max(1 / 1.4, Math.exp(-px * WHEEL_RATE)));
  return Math.min(MAX_SCALE, Math.max(MIN_SCALE, scale * factor));
}
