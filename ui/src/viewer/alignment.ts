// Puts several laps on one lap-fraction axis: each normalised lap is interpolated at a common grid,
// and every grid point becomes one chart row with each lap's channels, its time delta to the base
// (first) lap and the lateral distance of its line from the base lap's line.
import { normalizeLap, type StoredSample } from "../lib/telemetry";

export interface ComparisonLap {
  lapId: string;
  samples: readonly StoredSample[];
}

export type ComparisonRow = { trackPct: number; distance: number } & Record<string, number | null>;

const CHANNELS = ["speed", "throttle", "brake", "gear", "rpm", "delta", "line", "worldX", "worldY", "absActive", "tcActive"] as const;

// First index whose trackPct is not below pct; the last index when all are below.
function firstNotBelow(series: readonly { trackPct: number }[], pct: number): number {
  let lo = 0;
  let hi = series.length - 1;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (series[mid].trackPct < pct) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

const UNROUNDED = ["sessionTime", "speedKmh", "worldX", "worldY", "latG", "lonG"] as const;
const ROUNDED = ["replayFrame", "throttle", "brake", "clutch", "steering", "rpm", "fuelDl", "tireTempAvg"] as const;

export function sampleAtTrackPct(series: readonly StoredSample[], pct: number): StoredSample | undefined {
  if (series.length === 0) return undefined;
  const n = firstNotBelow(series, pct);
  const next = series[n];
  const prev = series[Math.max(0, n - 1)];
  if (prev.trackPct === next.trackPct) return next;
  const s = Math.min(1, Math.max(0, (pct - prev.trackPct) / (next.trackPct - prev.trackPct)));
  const out: StoredSample = { ...next, trackPct: pct };
  for (const k of UNROUNDED) out[k] = prev[k] + (next[k] - prev[k]) * s;
  // Math.round sends halves towards positive infinity, as the stored integers expect.
  for (const k of ROUNDED) out[k] = Math.round(prev[k] + (next[k] - prev[k]) * s);
  const near = s < 0.5 ? prev : next;
  out.gear = near.gear;
  out.flags = near.flags;
  return out;
}

export function smoothPath(series: readonly StoredSample[]): StoredSample[] {
  if (series.length <= 4) return series.slice();
  return series.map((sample, i) => {
    let x = 0;
    let y = 0;
    let count = 0;
    for (let j = Math.max(0, i - 2); j <= Math.min(series.length - 1, i + 2); j++) {
      x += series[j].worldX;
      y += series[j].worldY;
      count++;
    }
    return { ...sample, worldX: x / count, worldY: y / count };
  });
}

// Positive to the right of the base lap's direction of travel, with the world y axis up.
export function signedLineDistance(path: readonly StoredSample[], sample: { worldX: number; worldY: number }, pct: number): number | null {
  return lineDistanceOn(linePath(path), sample.worldX, sample.worldY, pct);
}

// A base line read once for the thousands of distances measured from it: positions, fractions
// and each segment's squared length and length in flat arrays.
interface LinePath {
  x: Float64Array;
  y: Float64Array;
  pct: Float64Array;
  len2: Float64Array;
  len: Float64Array;
}

function linePath(path: readonly StoredSample[]): LinePath {
  const n = path.length;
  const line: LinePath = { x: new Float64Array(n), y: new Float64Array(n), pct: new Float64Array(n), len2: new Float64Array(n), len: new Float64Array(n) };
  for (let i = 0; i < n; i++) {
    line.x[i] = path[i].worldX;
    line.y[i] = path[i].worldY;
    line.pct[i] = path[i].trackPct;
  }
  for (let i = 0; i + 1 < n; i++) {
    const dx = line.x[i + 1] - line.x[i];
    const dy = line.y[i + 1] - line.y[i];
    line.len2[i] = dx * dx + dy * dy;
    line.len[i] = Math.sqrt(line.len2[i]);
  }
  return line;
}

function lineDistanceOn(path: LinePath, sx: number, sy: number, pct: number): number | null {
  const count = path.x.length;
  if (count < 2) return null;
  let lo = 0;
  let hi = count - 1;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (path.pct[mid] < pct) lo = mid + 1;
    else hi = mid;
  }
  const w = Math.max(3, Math.floor(count * 0.03));
  let best: number | null = null;
  for (let u = Math.max(0, lo - w); u < Math.min(count - 1, lo + w); u++) {
    const len2 = path.len2[u];
    if (len2 === 0) continue;
    const ax = path.x[u];
    const ay = path.y[u];
    const dx = path.x[u + 1] - ax;
    const dy = path.y[u + 1] - ay;
    const t = Math.min(1, Math.max(0, ((sx - ax) * dx + (sy - ay) * dy) / len2));
    const fx = ax + dx * t;
    const fy = ay + dy * t;
    const d = ((sx - fx) * dy - (sy - fy) * dx) / path.len[u];
    if (best === null || Math.abs(d) < Math.abs(best)) best = d;
  }
  return best;
}

// A lap's place at one lap fraction: the samples either side and how far between them.
interface Between {
  prev: StoredSample;
  next: StoredSample;
  s: number;
  // Both at one fraction: the later sample as it is.
  same: boolean;
}

function betweenAt(series: readonly StoredSample[], pct: number, out: Between): void {
  const n = firstNotBelow(series, pct);
  out.next = series[n];
  out.prev = series[Math.max(0, n - 1)];
  out.same = out.prev.trackPct === out.next.trackPct;
  out.s = out.same ? 1 : Math.min(1, Math.max(0, (pct - out.prev.trackPct) / (out.next.trackPct - out.prev.trackPct)));
}

// The same arithmetic as sampleAtTrackPct followed by toChartSample, without the two objects per
// lap and row: a comparison of four laps builds 8,000 of them.
const unrounded = (b: Between, k: "sessionTime" | "speedKmh" | "worldX" | "worldY") => (b.same ? b.next[k] : b.prev[k] + (b.next[k] - b.prev[k]) * b.s);
const rounded = (b: Between, k: "throttle" | "brake" | "rpm") => (b.same ? b.next[k] : Math.round(b.prev[k] + (b.next[k] - b.prev[k]) * b.s));
const nearest = (b: Between) => (b.s < 0.5 ? b.prev : b.next);

export function buildComparisonRows(laps: readonly ComparisonLap[], trackLength: number): ComparisonRow[] {
  if (laps.length === 0) return [];
  const normalised = laps.map((l) => normalizeLap(l.samples));
  const base = normalised[0];
  const basePath = linePath(smoothPath(base));
  const baseStart = base.length > 0 ? base[0].sessionTime : 0;
  const largest = normalised.reduce((m, s) => Math.max(m, s.length), 0);
  const count = Math.min(2000, Math.max(500, largest));
  // The row keys of each lap, made once rather than once a row.
  const keys = laps.map((l) => Object.fromEntries(CHANNELS.map((c) => [c, `${c}_${l.lapId}`])) as Record<(typeof CHANNELS)[number], string>);
  const at: Between = { prev: base[0], next: base[0], s: 0, same: false };
  const baseAt: Between = { prev: base[0], next: base[0], s: 0, same: false };
  const rows: ComparisonRow[] = new Array(count);
  for (let x = 0; x < count; x++) {
    const pct = x / count;
    const row = { trackPct: pct, distance: pct * trackLength } as ComparisonRow;
    if (base.length > 0) betweenAt(base, pct, baseAt);
    for (let i = 0; i < laps.length; i++) {
      const k = keys[i];
      const series = normalised[i];
      if (series.length === 0) {
        for (const c of CHANNELS) row[k[c]] = null;
        continue;
      }
      betweenAt(series, pct, at);
      const flags = nearest(at).flags;
      row[k.speed] = unrounded(at, "speedKmh");
      row[k.throttle] = Math.round((rounded(at, "throttle") / 255) * 100);
      row[k.brake] = Math.round((rounded(at, "brake") / 255) * 100);
      row[k.gear] = nearest(at).gear;
      row[k.rpm] = rounded(at, "rpm");
      const wx = unrounded(at, "worldX");
      const wy = unrounded(at, "worldY");
      row[k.worldX] = wx;
      row[k.worldY] = wy;
      row[k.absActive] = (flags & 8) !== 0 ? 5 : null;
      row[k.tcActive] = (flags & 16) !== 0 ? 10 : null;
      if (i === 0) {
        row[k.delta] = 0;
        row[k.line] = 0;
      } else if (base.length > 0) {
        row[k.delta] = unrounded(at, "sessionTime") - series[0].sessionTime - (unrounded(baseAt, "sessionTime") - baseStart);
        row[k.line] = lineDistanceOn(basePath, wx, wy, pct);
      } else {
        row[k.delta] = null;
        row[k.line] = null;
      }
    }
    rows[x] = row;
  }
  return rows;
}
