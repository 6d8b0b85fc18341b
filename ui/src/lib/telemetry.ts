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

// A normalised lap as indices into the recorded samples with their new time and fraction, so
// that scoring and outlines need not copy samples.
interface NormalizedIndex {
  source: Int32Array;
  time: Float64Array;
  pct: Float64Array;
}

function rotate<A extends Int32Array | Float64Array>(a: A, k: number): A {
  const out = new (a.constructor as new (n: number) => A)(a.length);
  out.set(a.subarray(k), 0);
  out.set(a.subarray(0, k), a.length - k);
  return out;
}

// A lap's samples are read once and never changed afterwards, so the normalisation of one list is
// kept with it: the rows, the lap's line on the map and the outline each normalise the same laps,
// and a lap added to a comparison must not make the others be normalised again.
const normalized = new WeakMap<readonly Timed[], NormalizedIndex | null>();

function normalizeIndex(samples: readonly Timed[]): NormalizedIndex | null {
  if (normalized.has(samples)) return normalized.get(samples)!;
  const result = computeNormalizedIndex(samples);
  normalized.set(samples, result);
  return result;
}

function computeNormalizedIndex(samples: readonly Timed[]): NormalizedIndex | null {
  let idx = new Int32Array(samples.length);
  let n = 0;
  for (let i = 0; i < samples.length; i++) {
    if (Number.isFinite(samples[i].sessionTime) && Number.isFinite(samples[i].trackPct)) idx[n++] = i;
  }
  if (n < 3) return null;
  idx = idx.slice(0, n);
  const rawTime = new Float64Array(n);
  const rawPct = new Float64Array(n);
  for (let i = 0; i < n; i++) {
    rawTime[i] = samples[idx[i]].sessionTime;
    rawPct[i] = samples[idx[i]].trackPct;
  }

  // Time runs forward from the first sample, whichever way the recording counted.
  let decreases = 0;
  let increases = 0;
  for (let i = 1; i < n; i++) {
    const d = rawTime[i] - rawTime[i - 1];
    if (d < 0) decreases++;
    else if (d > 0) increases++;
  }
  const t0 = rawTime[0];
  let times = new Float64Array(n);
  for (let i = 0; i < n; i++) times[i] = decreases > increases ? t0 - rawTime[i] : rawTime[i] - t0;
  let pcts = rawPct;

  // Begin at the line when the recording started before it.
  for (let k = 1; k < n; k++) {
    if (pcts[k - 1] - pcts[k] > 0.5) {
      idx = rotate(idx, k);
      times = rotate(times, k);
      pcts = rotate(pcts, k);
      break;
    }
  }

  const running = new Float64Array(n);
  for (let i = 1; i < n; i++) {
    let step = times[i] - times[i - 1];
    if (step < 0) {
      step = i >= 2 ? times[i - 1] - times[i - 2] : FALLBACK_STEP;
      if (!(step > 0)) step = FALLBACK_STEP;
    }
    running[i] = running[i - 1] + step;
  }

  const fraction = new Float64Array(n);
  let offset = 0;
  let previous = pcts[0];
  for (let i = 0; i < n; i++) {
    if (pcts[i] + offset < previous - 0.5) offset += 1;
    fraction[i] = pcts[i] + offset;
    previous = fraction[i];
  }
  const first = fraction[0];
  const span = fraction[n - 1] - first;
  if (!(span >= 0.85)) return null;
  let sorted = true;
  for (let i = 0; i < n; i++) {
    fraction[i] = (fraction[i] - first) / span;
    if (i > 0 && fraction[i] < fraction[i - 1]) sorted = false;
  }

  // Stable order by fraction; a lap recorded in order is already sorted.
  const order = new Int32Array(n);
  for (let i = 0; i < n; i++) order[i] = i;
  if (!sorted) {
    const sortedOrder = Array.from(order).sort((a, b) => fraction[a] - fraction[b] || a - b);
    order.set(sortedOrder);
  }

  const gaps: number[] = [];
  const head = Math.min(n, 200);
  for (let i = 1; i < head; i++) {
    const d = fraction[order[i]] - fraction[order[i - 1]];
    if (d > 0) gaps.push(d);
  }
  gaps.sort((a, b) => a - b);
  const median = gaps.length > 0 ? gaps[Math.floor(gaps.length / 2)] : 0.0004;
  const threshold = Math.min(0.0005, median / 2);

  // Measured from the last kept sample, so that a run of close samples (a slow corner) keeps one
  // sample per threshold of track rather than collapsing into a single point.
  const kept = new Int32Array(n);
  let count = 0;
  for (let j = 0; j < n; j++) {
    const i = order[j];
    if (count > 0 && fraction[i] - fraction[kept[count - 1]] < threshold) continue;
    kept[count++] = i;
  }
  if (count < 24) return null;
  const source = new Int32Array(count);
  const time = new Float64Array(count);
  const pct = new Float64Array(count);
  for (let j = 0; j < count; j++) {
    source[j] = idx[kept[j]];
    time[j] = running[kept[j]];
    pct[j] = fraction[kept[j]];
  }
  return { source, time, pct };
}

// Orders one lap's samples by lap fraction 0..1 with a clean running time; empty when the lap is
// too short, covers too little of the track or is too sparse.
export function normalizeLap<T extends Timed>(samples: readonly T[]): T[] {
  const lap = normalizeIndex(samples);
  if (!lap) return [];
  const out = new Array<T>(lap.source.length);
  for (let i = 0; i < out.length; i++) out[i] = { ...samples[lap.source[i]], sessionTime: lap.time[i], trackPct: lap.pct[i] };
  return out;
}

interface Positioned extends Timed {
  worldX: number;
  worldY: number;
}

function isPlaced(s: Positioned): boolean {
  return Number.isFinite(s.worldX) && Number.isFinite(s.worldY) && !(s.worldX === 0 && s.worldY === 0);
}

// The normalised lap's samples that have a world position: their indices and fractions.
function placedIndex(samples: readonly Positioned[]): { source: number[]; pct: number[] } {
  const lap = normalizeIndex(samples);
  const source: number[] = [];
  const pct: number[] = [];
  if (!lap) return { source, pct };
  for (let i = 0; i < lap.source.length; i++) {
    if (isPlaced(samples[lap.source[i]])) {
      source.push(lap.source[i]);
      pct.push(lap.pct[i]);
    }
  }
  return { source, pct };
}

function binOf(pct: number, bins: number): number {
  return Math.min(bins - 1, Math.max(0, Math.floor(pct * bins)));
}

// A lap's line is drawn again whenever a lap joins or leaves the comparison: read once per list.
const paths = new WeakMap<readonly Positioned[], OutlinePoint[]>();

export function lapPath<T extends Positioned>(samples: readonly T[]): OutlinePoint[] {
  const known = paths.get(samples);
  if (known) return known;
  const { source } = placedIndex(samples);
  const path = source.length < 24 ? [] : source.map((k) => ({ x: samples[k].worldX, y: samples[k].worldY }));
  paths.set(samples, path);
  return path;
}

function coverageScore(pct: readonly number[], bins: number): number {
  if (pct.length === 0) return -1;
  const b = Math.min(bins, 360);
  const seen = new Uint8Array(b);
  let distinct = 0;
  for (const p of pct) {
    const bin = binOf(p, b);
    if (!seen[bin]) {
      seen[bin] = 1;
      distinct++;
    }
  }
  return distinct * 1000 + pct.length;
}

export function lapCoverageScore<T extends Positioned>(samples: readonly T[], bins = 500): number {
  return coverageScore(placedIndex(samples).pct, bins);
}

// The closed outline of a track from the lap that covers it best.
export function buildOutline<T extends Positioned>(laps: readonly (readonly T[])[], bins = 500): OutlinePoint[] {
  // Each lap is normalised once: its score and, for the best, its outline come from the same pass.
  let best: { lap: readonly T[]; source: number[]; pct: number[] } | null = null;
  let bestScore = -Infinity;
  for (const lap of laps) {
    const placed = placedIndex(lap);
    const score = coverageScore(placed.pct, bins);
    if (score > bestScore) {
      best = { lap, ...placed };
      bestScore = score;
    }
  }
  if (best === null || best.source.length === 0) return [];
  const kept = best.source.map((k, i) => ({ worldX: best.lap[k].worldX, worldY: best.lap[k].worldY, trackPct: best.pct[i] }));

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
