// Lap samples in the stored units of the recorder, their display form, lap normalisation onto the
// lap fraction 0..1, and track outlines built from laps.

export interface StoredSample {
  sessionTime: number;
  trackPct: number;
  lap: number;
  replayFrame: number;
  throttle: number;
  brake: number;
  clutch: number;
  steering: number;
  gear: number;
  speedKmh: number;
  rpm: number;
  fuelDl: number;
  worldX: number;
  worldY: number;
  latG: number;
  lonG: number;
  tireTempAvg: number;
  flags: number;
}

export interface ChartSample {
  sessionTime: number;
  trackPct: number;
  lap: number;
  gear: number;
  rpm: number;
  worldX: number;
  worldY: number;
  throttle: number;
  brake: number;
  clutch: number;
  steering: number;
  speedKph: number;
  fuelLiters: number;
  latG: number;
  lonG: number;
  tireTempAvg: number;
  onTrack: boolean;
  inPits: boolean;
  absActive: boolean;
  tcActive: boolean;
}

export interface OutlinePoint {
  x: number;
  y: number;
}

type Loose = Record<string, unknown>;

function num(v: unknown, fallback: number): number {
  return typeof v === "number" && !Number.isNaN(v) ? v : fallback;
}

// The local viewer API sends lap samples in display units; this rebuilds the stored form.
export function storedFromApiSample(s: Loose, requestedLap: number): StoredSample {
  return {
    sessionTime: num(s.sessionTime, 0),
    trackPct: num(s.trackPct, num(s.track_pct, 0)),
    lap: num(s.lap, requestedLap),
    replayFrame: 0,
    throttle: Math.round(num(s.throttle, 0) * 255),
    brake: Math.round(num(s.brake, 0) * 255),
    clutch: 0,
    steering: Math.round(num(s.steering, 0) * 127),
    gear: num(s.gear, 0),
    speedKmh: num(s.speedKmh, 0),
    rpm: num(s.rpm, 0),
    fuelDl: num(s.fuelDl, 0),
    worldX: num(s.worldX, 0),
    worldY: num(s.worldY, 0),
    latG: Math.round(num(s.latG, 0) * 10),
    lonG: Math.round(num(s.lonG, 0) * 10),
    tireTempAvg: num(s.tireTempAvg, 30),
    flags: num(s.flags, 0),
  };
}

export function toChartSample(s: StoredSample): ChartSample {
  return {
    sessionTime: s.sessionTime,
    trackPct: s.trackPct,
    lap: s.lap,
    gear: s.gear,
    rpm: s.rpm,
    worldX: s.worldX,
    worldY: s.worldY,
    throttle: s.throttle / 255,
    brake: s.brake / 255,
    clutch: s.clutch / 255,
    steering: s.steering / 127,
    speedKph: s.speedKmh,
    fuelLiters: s.fuelDl / 10,
    latG: s.latG / 10,
    lonG: s.lonG / 10,
    tireTempAvg: s.tireTempAvg + 50,
    onTrack: (s.flags & 1) !== 0,
    inPits: (s.flags & 2) !== 0,
    absActive: (s.flags & 8) !== 0,
    tcActive: (s.flags & 16) !== 0,
  };
}

interface Timed {
  sessionTime: number;
  trackPct: number;
}

const FALLBACK_STEP = 0.016;

// Orders one lap's samples by lap fraction 0..1 with a clean running time; empty when the lap is
// too short, covers too little of the track or is too sparse.
export function normalizeLap<T extends Timed>(samples: readonly T[]): T[] {
  let rows = samples.filter((s) => Number.isFinite(s.sessionTime) && Number.isFinite(s.trackPct));
  const n = rows.length;
  if (n < 3) return [];

  // Time runs forward from the first sample, whichever way the recording counted.
  let decreases = 0;
  let increases = 0;
  for (let i = 1; i < n; i++) {
    const d = rows[i].sessionTime - rows[i - 1].sessionTime;
    if (d < 0) decreases++;
    else if (d > 0) increases++;
  }
  const t0 = rows[0].sessionTime;
  let times = rows.map((s) => (decreases > increases ? t0 - s.sessionTime : s.sessionTime - t0));

  // Begin at the line when the recording started before it.
  for (let k = 1; k < n; k++) {
    if (rows[k - 1].trackPct - rows[k].trackPct > 0.5) {
      rows = rows.slice(k).concat(rows.slice(0, k));
      times = times.slice(k).concat(times.slice(0, k));
      break;
    }
  }

  const running = new Array<number>(n);
  running[0] = 0;
  for (let i = 1; i < n; i++) {
    let step = times[i] - times[i - 1];
    if (step < 0) {
      step = i >= 2 ? times[i - 1] - times[i - 2] : FALLBACK_STEP;
      if (!(step > 0)) step = FALLBACK_STEP;
    }
    running[i] = running[i - 1] + step;
  }

  const unwrapped = new Array<number>(n);
  let offset = 0;
  let previous = rows[0].trackPct;
  for (let i = 0; i < n; i++) {
    if (rows[i].trackPct + offset < previous - 0.5) offset += 1;
    unwrapped[i] = rows[i].trackPct + offset;
    previous = unwrapped[i];
  }
  const first = unwrapped[0];
  const span = unwrapped[n - 1] - first;
  if (!(span >= 0.85)) return [];

  const indexed = rows.map((s, i) => ({
    sample: { ...s, sessionTime: running[i], trackPct: (unwrapped[i] - first) / span } as T,
    i,
  }));
  indexed.sort((a, b) => a.sample.trackPct - b.sample.trackPct || a.i - b.i);
  const sorted = indexed.map((e) => e.sample);

  const gaps: number[] = [];
  const head = Math.min(sorted.length, 200);
  for (let i = 1; i < head; i++) {
    const d = sorted[i].trackPct - sorted[i - 1].trackPct;
    if (d > 0) gaps.push(d);
  }
  gaps.sort((a, b) => a - b);
  const median = gaps.length > 0 ? gaps[Math.floor(gaps.length / 2)] : 0.0004;
  const threshold = Math.min(0.0005, median / 2);

  const kept: T[] = [];
  for (const s of sorted) {
    const last = kept.length - 1;
    if (last >= 0 && Math.abs(kept[last].trackPct - s.trackPct) < threshold) kept[last] = s;
    else kept.push(s);
  }
  return kept.length >= 24 ? kept : [];
}

interface Positioned extends Timed {
  worldX: number;
  worldY: number;
}

function placed<T extends Positioned>(samples: readonly T[]): T[] {
  return samples.filter(
    (s) => Number.isFinite(s.worldX) && Number.isFinite(s.worldY) && !(s.worldX === 0 && s.worldY === 0),
  );
}

function binOf(pct: number, bins: number): number {
  return Math.min(bins - 1, Math.max(0, Math.floor(pct * bins)));
}

export function lapPath<T extends Positioned>(samples: readonly T[]): OutlinePoint[] {
  const kept = placed(normalizeLap(samples));
  if (kept.length < 24) return [];
  return kept.map((s) => ({ x: s.worldX, y: s.worldY }));
}

export function lapCoverageScore<T extends Positioned>(samples: readonly T[], bins = 500): number {
  const kept = placed(normalizeLap(samples));
  if (kept.length === 0) return -1;
  const b = Math.min(bins, 360);
  const seen = new Set<number>();
  for (const s of kept) seen.add(binOf(s.trackPct, b));
  return seen.size * 1000 + kept.length;
}

// The closed outline of a track from the lap that covers it best.
export function buildOutline<T extends Positioned>(laps: readonly (readonly T[])[], bins = 500): OutlinePoint[] {
  let best: readonly T[] | null = null;
  let bestScore = -Infinity;
  for (const lap of laps) {
    const score = lapCoverageScore(lap, bins);
    if (score > bestScore) {
      best = lap;
      bestScore = score;
    }
  }
  if (best === null) return [];
  const kept = placed(normalizeLap(best));
  if (kept.length === 0) return [];

  const B = Math.min(bins, Math.max(360, kept.length));
  const sumX = new Float64Array(B);
  const sumY = new Float64Array(B);
  const count = new Uint32Array(B);
  for (const s of kept) {
    const b = binOf(s.trackPct, B);
    sumX[b] += s.worldX;
    sumY[b] += s.worldY;
    count[b]++;
  }
  let filled = 0;
  for (let b = 0; b < B; b++) if (count[b] > 0) filled++;
  if (kept.length < 24 || filled < Math.max(24, Math.floor(B * 0.18))) return [];

  const points: OutlinePoint[] = new Array(B);
  for (let b = 0; b < B; b++) {
    if (count[b] > 0) points[b] = { x: sumX[b] / count[b], y: sumY[b] / count[b] };
  }
  for (let b = 0; b < B; b++) {
    if (count[b] > 0) continue;
    let before = b;
    let back = 0;
    do {
      before = (before - 1 + B) % B;
      back++;
    } while (count[before] === 0);
    let after = b;
    let ahead = 0;
    do {
      after = (after + 1) % B;
      ahead++;
    } while (count[after] === 0);
    const p = points[before];
    const q = points[after];
    if (before === after) {
      points[b] = { x: p.x, y: p.y };
    } else {
      const f = back / (back + ahead);
      points[b] = { x: p.x + (q.x - p.x) * f, y: p.y + (q.y - p.y) * f };
    }
  }
  if (B <= 4) return points;
  const smoothed: OutlinePoint[] = new Array(B);
  for (let b = 0; b < B; b++) {
    let x = 0;
    let y = 0;
    for (let d = -2; d <= 2; d++) {
      const p = points[(b + d + B) % B];
      x += p.x;
      y += p.y;
    }
    smoothed[b] = { x: x / 5, y: y / 5 };
  }
  return smoothed;
}
