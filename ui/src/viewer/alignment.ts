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

type Channel = (typeof CHANNELS)[number];
type Column = (number | null)[];
type LapColumns = Record<Channel, Column>;

// A comparison as columns: one per lap and channel, keyed as the rows are ("speed_<lapId>"), over
// one grid of lap fractions. The charts read the columns as they are; a row is put together only
// when one is asked for (a tooltip).
export interface ComparisonTable {
  readonly length: number;
  readonly trackPct: readonly number[];
  readonly distance: readonly number[];
  column(key: string): readonly (number | null)[] | undefined;
  keys(): readonly string[];
  row(index: number): ComparisonRow | undefined;
}

class Table implements ComparisonTable {
  constructor(
    readonly trackPct: readonly number[],
    readonly distance: readonly number[],
    private readonly columns: ReadonlyMap<string, readonly (number | null)[]>,
  ) {}
  get length() {
    return this.trackPct.length;
  }
  column(key: string) {
    return this.columns.get(key);
  }
  keys() {
    return [...this.columns.keys()];
  }
  row(index: number): ComparisonRow | undefined {
    if (!(index >= 0 && index < this.length)) return undefined;
    const row = { trackPct: this.trackPct[index], distance: this.distance[index] } as ComparisonRow;
    for (const [key, values] of this.columns) row[key] = values[index];
    return row;
  }
}

// A lap is normalised once however often the comparison around it changes, and a base lap's line
// is read once for every lap measured against it.
const normalisedLaps = new WeakMap<readonly StoredSample[], StoredSample[]>();
function normalised(samples: readonly StoredSample[]): StoredSample[] {
  let lap = normalisedLaps.get(samples);
  if (!lap) {
    lap = normalizeLap(samples);
    normalisedLaps.set(samples, lap);
  }
  return lap;
}
const basePaths = new WeakMap<readonly StoredSample[], LinePath>();
function basePathOf(base: readonly StoredSample[]): LinePath {
  let path = basePaths.get(base);
  if (!path) {
    path = linePath(smoothPath(base));
    basePaths.set(base, path);
  }
  return path;
}

// Each lap's columns against the base it was measured from, for the grid they were made on: a lap
// joining the comparison is the only one computed, unless it changes the grid or the base.
const lapColumnCache = new WeakMap<readonly StoredSample[], WeakMap<readonly StoredSample[], { count: number; columns: LapColumns }>>();

function lapColumns(series: readonly StoredSample[], base: readonly StoredSample[], count: number): LapColumns {
  let byBase = lapColumnCache.get(series);
  if (!byBase) {
    byBase = new WeakMap();
    lapColumnCache.set(series, byBase);
  }
  const known = byBase.get(base);
  if (known && known.count === count) return known.columns;
  const columns = computeLapColumns(series, base, count);
  byBase.set(base, { count, columns });
  return columns;
}

function computeLapColumns(series: readonly StoredSample[], base: readonly StoredSample[], count: number): LapColumns {
  const columns = Object.fromEntries(CHANNELS.map((c) => [c, new Array<number | null>(count)])) as LapColumns;
  if (series.length === 0) {
    for (const c of CHANNELS) columns[c].fill(null);
    return columns;
  }
  const isBase = series === base;
  const basePath = !isBase && base.length > 0 ? basePathOf(base) : null;
  const baseStart = base.length > 0 ? base[0].sessionTime : 0;
  const start = series[0].sessionTime;
  const at: Between = { prev: series[0], next: series[0], s: 0, same: false };
  const baseAt: Between = { prev: series[0], next: series[0], s: 0, same: false };
  const { speed, throttle, brake, gear, rpm, delta, line, worldX, worldY, absActive, tcActive } = columns;
  for (let x = 0; x < count; x++) {
    const pct = x / count;
    betweenAt(series, pct, at);
    const near = nearest(at);
    const flags = near.flags;
    speed[x] = unrounded(at, "speedKmh");
    throttle[x] = Math.round((rounded(at, "throttle") / 255) * 100);
    brake[x] = Math.round((rounded(at, "brake") / 255) * 100);
    gear[x] = near.gear;
    rpm[x] = rounded(at, "rpm");
    const wx = unrounded(at, "worldX");
    const wy = unrounded(at, "worldY");
    worldX[x] = wx;
    worldY[x] = wy;
    absActive[x] = (flags & 8) !== 0 ? 5 : null;
    tcActive[x] = (flags & 16) !== 0 ? 10 : null;
    if (isBase) {
      delta[x] = 0;
      line[x] = 0;
    } else if (basePath) {
      betweenAt(base, pct, baseAt);
      delta[x] = unrounded(at, "sessionTime") - start - (unrounded(baseAt, "sessionTime") - baseStart);
      line[x] = lineDistanceOn(basePath, wx, wy, pct);
    } else {
      delta[x] = null;
      line[x] = null;
    }
  }
  return columns;
}

// The laps on one grid, the first being the base.
export function buildComparison(laps: readonly ComparisonLap[], trackLength: number): ComparisonTable {
  if (laps.length === 0) return new Table([], [], new Map());
  const series = laps.map((l) => normalised(l.samples));
  const base = series[0];
  const largest = series.reduce((m, s) => Math.max(m, s.length), 0);
  const count = Math.min(2000, Math.max(500, largest));
  const trackPct = new Array<number>(count);
  const distance = new Array<number>(count);
  for (let x = 0; x < count; x++) {
    trackPct[x] = x / count;
    distance[x] = trackPct[x] * trackLength;
  }
  const columns = new Map<string, Column>();
  laps.forEach((l, i) => {
    const lap = lapColumns(series[i], base, count);
    for (const c of CHANNELS) columns.set(`${c}_${l.lapId}`, lap[c]);
  });
  return new Table(trackPct, distance, columns);
}

// The same comparison with more columns of the same length (lines of the track's map).
export function withColumns(table: ComparisonTable, extra: ReadonlyMap<string, readonly (number | null)[]>): ComparisonTable {
  if (extra.size === 0) return table;
  const columns = new Map(table.keys().map((key) => [key, table.column(key)!]));
  for (const [key, values] of extra) columns.set(key, values);
  return new Table(table.trackPct, table.distance, columns);
}

// The rows from lo to hi metres, both included.
export function tableRange(table: ComparisonTable, lo: number, hi: number): ComparisonTable {
  let from = 0;
  while (from < table.length && !(table.distance[from] >= lo)) from++;
  let to = from;
  while (to < table.length && table.distance[to] <= hi) to++;
  if (from === 0 && to === table.length) return table;
  return new SlicedTable(table, from, to);
}

// A range of another table; its columns are cut when first read.
class SlicedTable implements ComparisonTable {
  readonly trackPct: readonly number[];
  readonly distance: readonly number[];
  private readonly cut = new Map<string, readonly (number | null)[] | undefined>();
  constructor(
    private readonly whole: ComparisonTable,
    private readonly from: number,
    private readonly to: number,
  ) {
    this.trackPct = whole.trackPct.slice(from, to);
    this.distance = whole.distance.slice(from, to);
  }
  get length() {
    return this.to - this.from;
  }
  keys() {
    return this.whole.keys();
  }
  column(key: string) {
    if (!this.cut.has(key)) this.cut.set(key, this.whole.column(key)?.slice(this.from, this.to));
    return this.cut.get(key);
  }
  row(index: number) {
    return index >= 0 && index < this.length ? this.whole.row(this.from + index) : undefined;
  }
}

export function buildComparisonRows(laps: readonly ComparisonLap[], trackLength: number): ComparisonRow[] {
  const table = buildComparison(laps, trackLength);
  return Array.from({ length: table.length }, (_, i) => table.row(i)!);
}
