// Puts several laps on one lap-fraction axis: each normalised lap is interpolated at a common grid,
// and every grid point becomes one chart row with each lap's channels, its time delta to the base
// (first) lap and the lateral distance of its line from the base lap's line.
import { normalizeLap, toChartSample, type StoredSample } from "../lib/telemetry";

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
  if (path.length < 2) return null;
  const n = firstNotBelow(path, pct);
  const w = Math.max(3, Math.floor(path.length * 0.03));
  let best: number | null = null;
  for (let u = Math.max(0, n - w); u < Math.min(path.length - 1, n + w); u++) {
    const a = path[u];
    const dx = path[u + 1].worldX - a.worldX;
    const dy = path[u + 1].worldY - a.worldY;
    const len2 = dx * dx + dy * dy;
    if (len2 === 0) continue;
    const t = Math.min(1, Math.max(0, ((sample.worldX - a.worldX) * dx + (sample.worldY - a.worldY) * dy) / len2));
    const fx = a.worldX + dx * t;
    const fy = a.worldY + dy * t;
    const d = ((sample.worldX - fx) * dy - (sample.worldY - fy) * dx) / Math.sqrt(len2);
    if (best === null || Math.abs(d) < Math.abs(best)) best = d;
  }
  return best;
}

function emptyKeys(row: ComparisonRow, id: string): void {
  for (const c of CHANNELS) row[`${c}_${id}`] = null;
}

export function buildComparisonRows(laps: readonly ComparisonLap[], trackLength: number): ComparisonRow[] {
  if (laps.length === 0) return [];
  const normalised = laps.map((l) => normalizeLap(l.samples));
  const base = normalised[0];
  const basePath = smoothPath(base);
  const baseStart = base.length > 0 ? base[0].sessionTime : 0;
  const largest = normalised.reduce((m, s) => Math.max(m, s.length), 0);
  const count = Math.min(2000, Math.max(500, largest));
  const rows: ComparisonRow[] = new Array(count);
  for (let x = 0; x < count; x++) {
    const pct = x / count;
    const row = { trackPct: pct, distance: pct * trackLength } as ComparisonRow;
    const baseSample = sampleAtTrackPct(base, pct);
    laps.forEach((lap, i) => {
      const id = lap.lapId;
      const series = normalised[i];
      const sample = sampleAtTrackPct(series, pct);
      if (!sample) return emptyKeys(row, id);
      const chart = toChartSample(sample);
      row[`speed_${id}`] = chart.speedKph;
      row[`throttle_${id}`] = Math.round(chart.throttle * 100);
      row[`brake_${id}`] = Math.round(chart.brake * 100);
      row[`gear_${id}`] = chart.gear;
      row[`rpm_${id}`] = chart.rpm;
      row[`worldX_${id}`] = chart.worldX;
      row[`worldY_${id}`] = chart.worldY;
      row[`absActive_${id}`] = chart.absActive ? 5 : null;
      row[`tcActive_${id}`] = chart.tcActive ? 10 : null;
      if (i === 0) {
        row[`delta_${id}`] = 0;
        row[`line_${id}`] = 0;
      } else if (baseSample) {
        row[`delta_${id}`] = sample.sessionTime - series[0].sessionTime - (baseSample.sessionTime - baseStart);
        row[`line_${id}`] = signedLineDistance(basePath, sample, pct);
      } else {
        row[`delta_${id}`] = null;
        row[`line_${id}`] = null;
      }
    });
    rows[x] = row;
  }
  return rows;
}
