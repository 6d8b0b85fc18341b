// What the session detail derives from its records: the best lap, conditions, vehicle setup, the
// player's positions through the session and the final standings with their gap texts.
import { formatLapTime } from "../lib/format";
import type { LapTime } from "../lib/types";
import { lapFacts, parseMetadata } from "./lapFacts";

export interface ExtendedSample {
  airTemp?: number | null;
  trackTemp?: number | null;
  humidity?: number | null;
  windSpeed?: number | null;
  windDir?: number | null;
  brakeBias?: number | null;
  absLevel?: number | null;
  tcLevel?: number | null;
  energyMode?: number | null;
  tirePressures?: number[] | null;
}

export interface StandingsDriver {
  carIdx: number;
  name?: string | null;
  carClass?: string | null;
  isPlayer?: boolean;
}

export interface StandingsEntry {
  carIdx: number;
  position: number;
  lapsCompleted: number;
  gapToLeaderMs: number;
}

export interface Standings {
  drivers: StandingsDriver[];
  snapshots: { sessionTime?: number | null; entries: StandingsEntry[] }[];
}

export interface Conditions {
  airTemp: number | null;
  trackTemp: number | null;
  humidity: number | null;
  windSpeed: number | null;
  windDir: number | null;
  weather: string | null;
  timeOfDay: string | null;
}

type Lap = Pick<LapTime, "lapTime"> & Partial<LapTime>;

function numberOrNull(v: unknown): number | null {
  return typeof v === "number" && Number.isFinite(v) ? v : null;
}

function textOrNull(v: unknown): string | null {
  return typeof v === "string" ? v : null;
}

function fastestValid(laps: readonly Lap[], outLaps: boolean): number | null {
  let best: number | null = null;
  for (const lap of laps) {
    const f = lapFacts(lap);
    if (!f.isValid || f.isPitLap || (f.isOutLap && !outLaps) || f.lapTime === null || f.lapTime <= 0) continue;
    if (best === null || f.lapTime < best) best = f.lapTime;
  }
  return best;
}

// Out laps never count, except in an imported log: its first lap is called an out lap only
// because the log starts slowly, and a log of that one lap would otherwise have no best at all.
export function bestLapTime(laps: readonly Lap[], source?: string | null): number | null {
  const best = fastestValid(laps, false);
  return best === null && source === "import" ? fastestValid(laps, true) : best;
}

const KMH_PER_MS = 3.6;

// The session's metadata keeps the simulator's wind in m/s; the extended samples keep km/h.
export function sessionConditions(metadata: string | null | undefined, extended: readonly ExtendedSample[]): Conditions | null {
  const meta = parseMetadata(metadata);
  if ("airTemp" in meta || "trackTemp" in meta) {
    const wind = numberOrNull(meta.windSpeed);
    return {
      airTemp: numberOrNull(meta.airTemp),
      trackTemp: numberOrNull(meta.trackTemp),
      humidity: numberOrNull(meta.humidity),
      windSpeed: wind === null ? null : wind * KMH_PER_MS,
      windDir: numberOrNull(meta.windDir),
      weather: textOrNull(meta.weather),
      timeOfDay: textOrNull(meta.timeOfDay),
    };
  }
  const first = extended[0];
  if (!first) return null;
  return {
    airTemp: numberOrNull(first.airTemp),
    trackTemp: numberOrNull(first.trackTemp),
    humidity: numberOrNull(first.humidity),
    windSpeed: numberOrNull(first.windSpeed),
    windDir: numberOrNull(first.windDir),
    weather: null,
    timeOfDay: null,
  };
}

// The rows of the Conditions card, as label and text, in the card's order.
export function conditionRows(c: Conditions | null): [string, string][] {
  if (!c) return [];
  const rows: [string, string][] = [];
  if (c.weather) rows.push(["Weather", c.weather]);
  if (c.timeOfDay) rows.push(["In-Game Time", c.timeOfDay]);
  if (c.airTemp !== null) rows.push(["Air", `${c.airTemp.toFixed(1)}°C`]);
  if (c.trackTemp !== null) rows.push(["Track", `${c.trackTemp.toFixed(1)}°C`]);
  if (c.humidity !== null && c.humidity > 0) rows.push(["Humidity", `${c.humidity.toFixed(0)}%`]);
  if (c.windSpeed !== null && (c.windSpeed > 0 || c.windDir !== null)) {
    rows.push(["Wind", `${c.windSpeed.toFixed(0)} km/h · ${(c.windDir ?? 0).toFixed(0)}°`]);
  }
  return rows;
}

export interface VehicleSetup {
  brakeBias: number | null;
  abs: number | null;
  tc: number | null;
  energyMode: number | null;
  tirePressures: number[] | null;
}

export function vehicleSetup(extended: readonly ExtendedSample[]): VehicleSetup | null {
  const first = extended[0];
  if (!first) return null;
  const positive = (v: number | null | undefined) => (typeof v === "number" && v > 0 ? v : null);
  const pressures = Array.isArray(first.tirePressures) && first.tirePressures.some((p) => p > 0) ? first.tirePressures : null;
  return {
    brakeBias: numberOrNull(first.brakeBias),
    abs: positive(first.absLevel),
    tc: positive(first.tcLevel),
    energyMode: positive(first.energyMode),
    tirePressures: pressures,
  };
}

// An energy mode alone does not make a setup worth a card.
export function showsSetup(setup: VehicleSetup | null): setup is VehicleSetup {
  return setup !== null && (setup.brakeBias !== null || setup.abs !== null || setup.tc !== null || setup.tirePressures !== null);
}

export interface PositionHistory {
  grid: number;
  finish: number;
  fieldSize: number;
  points: { lap: number; position: number }[];
}

export function positionHistory(standings: Standings | null): PositionHistory | null {
  if (!standings) return null;
  const player = standings.drivers.find((d) => d.isPlayer === true);
  if (!player) return null;
  const points: { lap: number; position: number }[] = [];
  let mark = -1;
  for (const snap of standings.snapshots) {
    const entry = snap.entries.find((e) => e.carIdx === player.carIdx);
    if (!entry || entry.position === 0) continue;
    if (entry.lapsCompleted > mark) {
      mark = entry.lapsCompleted;
      points.push({ lap: entry.lapsCompleted, position: entry.position });
    }
  }
  if (points.length === 0) return null;
  const first = standings.snapshots[0];
  const start = first?.entries.find((e) => e.carIdx === player.carIdx);
  return {
    grid: start && start.position !== 0 ? start.position : points[0].position,
    finish: points[points.length - 1].position,
    fieldSize: first?.entries.length ?? 0,
    points,
  };
}

export interface StandingsRow {
  entry: StandingsEntry;
  driver: StandingsDriver | null;
  grid: number | null;
}

function lapsIn(snapshot: { entries: StandingsEntry[] }): number {
  return snapshot.entries.reduce((sum, e) => sum + Math.max(0, e.lapsCompleted), 0);
}

// The final order: the last snapshot with the most laps driven. After the flag a game may show
// its results screen with every car back on 0 laps and a fresh order, which is no standing.
export function finalSnapshot(standings: Standings): { entries: StandingsEntry[] } {
  let best = standings.snapshots[standings.snapshots.length - 1];
  let most = -1;
  for (const snap of standings.snapshots) {
    const laps = lapsIn(snap);
    if (laps >= most) {
      most = laps;
      best = snap;
    }
  }
  return best;
}

export function standingsRows(standings: Standings | null): StandingsRow[] {
  if (!standings || standings.snapshots.length === 0) return [];
  const first = standings.snapshots[0].entries;
  const last = finalSnapshot(standings).entries;
  const rows = last.map((entry) => ({
    entry,
    driver: standings.drivers.find((d) => d.carIdx === entry.carIdx) ?? null,
    grid: first.find((e) => e.carIdx === entry.carIdx)?.position ?? null,
  }));
  return rows.sort((a, b) => a.entry.position - b.entry.position || (a.driver?.name ?? "").localeCompare(b.driver?.name ?? ""));
}

export function positionChangeText(grid: number | null, position: number): string {
  if (grid === null || !(grid > 0)) return "-";
  const d = grid - position;
  return d > 0 ? `+${d}` : String(d);
}

export function gapText(position: number, gapMs: number): string {
  if (position <= 1) return "Leader";
  if (gapMs < 0) {
    const laps = Math.abs(Math.round(gapMs / 1000));
    return `+${laps} Lap${laps === 1 ? "" : "s"}`;
  }
  if (gapMs === 0) return "-";
  return `+${formatLapTime(gapMs / 1000)}`;
}

export function changeBadge(grid: number, finish: number): { text: string; lost: boolean } {
  const c = grid - finish;
  if (c === 0) return { text: "No change", lost: false };
  return c > 0 ? { text: `+${c} gained`, lost: false } : { text: `${-c} lost`, lost: true };
}
