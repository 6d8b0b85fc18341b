// The comparison page's rules: which sessions may join the anchored comparison, how a slot ranks
// its laps, which laps may be picked, the base lap and visible order, pinning and focus.
import type { LapTime } from "../lib/types";
import { lapFacts, sessionDateLabel } from "./lapFacts";
import type { ComparisonRow } from "./alignment";

export interface CompareSession {
  id: string;
  sim?: string | null;
  trackName?: string | null;
  trackConfig?: string | null;
  trackInternalId?: string | null;
  trackLength?: number | null;
  carName?: string | null;
  startedAt?: string | null;
}

export interface SelectedLap {
  sessionId: string;
  lapNumber: number;
  lapTime: number | null;
  metadata: string | null;
  trackName: string | null;
  trackConfig: string | null;
  carName: string | null;
  label: string;
}

export const MAX_LAPS = 4;
export const MAX_SLOTS = 4;
export const LAP_PALETTE = ["#ff5d73", "#6aa4ff", "#8f62ff", "#ff9748", "#2ce08f"];
export const LISTED_LAPS = 16;

export function lapLabel(carName: string | null | undefined, trackName: string | null | undefined, lapNumber: number): string {
  return `${carName || trackName || ""} · L${lapNumber}`;
}

// Laps from more than one session carry their session's date, every one of them, so that two laps
// of one car and number never read alike and no lap reads differently from its neighbours.
// "Car · L3" becomes "Car (14 Dec 2026, 16:05) · L3".
export function datedLabels(laps: readonly { label: string; sessionId: string; startedAt: string | null | undefined }[]): string[] {
  const sessions = new Set(laps.map((l) => l.sessionId));
  if (sessions.size < 2) return laps.map((l) => l.label);
  return laps.map((l) => {
    const date = sessionDateLabel(l.startedAt ?? null);
    const m = /^(.*) · (L\d+)$/.exec(l.label);
    return m ? `${m[1]} (${date}) · ${m[2]}` : `${l.label} (${date})`;
  });
}

export function anchorSession(
  sessions: readonly CompareSession[],
  selected: readonly SelectedLap[],
  slots: readonly (string | null)[],
): CompareSession | null {
  for (const lap of selected) {
    const s = sessions.find((x) => x.id === lap.sessionId);
    if (s) return s;
  }
  for (const id of slots) {
    const s = id ? sessions.find((x) => x.id === id) : undefined;
    if (s) return s;
  }
  return null;
}

export function isCompatible(anchor: CompareSession | null, s: CompareSession): boolean {
  if (!anchor) return true;
  return s.sim === anchor.sim && s.trackName === anchor.trackName && (s.trackConfig ?? "").trim() === (anchor.trackConfig ?? "").trim();
}

export function matchesSearch(s: CompareSession, search: string): boolean {
  const q = search.trim().toLowerCase();
  if (!q) return true;
  const text = [s.trackName, s.trackConfig, s.carName, s.sim, s.startedAt ? sessionDateLabel(s.startedAt) : null]
    .filter((v): v is string => typeof v === "string" && v !== "")
    .join(" ")
    .toLowerCase();
  return text.includes(q);
}

export function trackLengthOf(anchor: CompareSession | null): number {
  return anchor?.trackLength && anchor.trackLength > 0 ? anchor.trackLength : 1000;
}

export function isComparable(lap: Partial<LapTime> | null | undefined): boolean {
  const f = lapFacts(lap);
  return f.isValid && !f.isOutLap && !f.isPitLap;
}

function rank(lap: Partial<LapTime>): number {
  if (isComparable(lap)) return 0;
  return lapFacts(lap).isValid ? 1 : 2;
}

export interface RankedLap {
  lap: LapTime;
  rank: number;
}

// Timed laps: comparable first, then other valid, then invalid; each by time.
export function rankLaps(laps: readonly LapTime[]): RankedLap[] {
  return laps
    .filter((l) => typeof l.lapTime === "number")
    .map((lap) => ({ lap, rank: rank(lap) }))
    .sort((a, b) => a.rank - b.rank || (a.lap.lapTime as number) - (b.lap.lapTime as number));
}

export function lapStatus(lap: Partial<LapTime>): string {
  const f = lapFacts(lap);
  if (f.isOutLap) return "Out lap";
  if (f.isPitLap) return "Pit lap";
  return f.isValid ? "Valid" : "Invalid";
}

export function sameLap(a: { sessionId: string; lapNumber: number }, b: { sessionId: string; lapNumber: number }): boolean {
  return a.sessionId === b.sessionId && a.lapNumber === b.lapNumber;
}

// A selected lap is dropped; a comparable one joins while fewer than four are selected.
export function toggleLap(selected: readonly SelectedLap[], lap: SelectedLap, comparable: boolean): SelectedLap[] {
  if (selected.some((s) => sameLap(s, lap))) return selected.filter((s) => !sameLap(s, lap));
  if (selected.length >= MAX_LAPS || !comparable) return selected.slice();
  return [...selected, lap];
}

export function pickBase(lapIds: readonly string[], hidden: ReadonlySet<string>, base: string | null): string | null {
  if (base !== null && lapIds.includes(base) && !hidden.has(base)) return base;
  return lapIds.find((id) => !hidden.has(id)) ?? null;
}

export function visibleOrder<T>(laps: readonly T[], hidden: ReadonlySet<string>, base: string | null, idOf: (lap: T) => string): T[] {
  const shown = laps.filter((l) => !hidden.has(idOf(l)));
  return [...shown.filter((l) => idOf(l) === base), ...shown.filter((l) => idOf(l) !== base)];
}

export const PIN_TOLERANCE = 0.0005;

export function togglePin(pinned: number | null, pct: number | null): number | null {
  if (pct === null) return null;
  if (pinned !== null && Math.abs(pinned - pct) <= PIN_TOLERANCE) return null;
  return pct;
}

export function focusRows(rows: readonly ComparisonRow[], focus: readonly [number, number] | null): readonly ComparisonRow[] {
  if (!focus) return rows;
  const lo = Math.min(focus[0], focus[1]);
  const hi = Math.max(focus[0], focus[1]);
  return rows.filter((r) => r.distance >= lo && r.distance <= hi);
}

export function rangeLabel(range: readonly [number, number]): string {
  return `${Math.round(range[0])} m - ${Math.round(range[1])} m`;
}

export function deltaLabel(lapTime: number | null, reference: number | null): string | null {
  if (lapTime === null || reference === null) return null;
  const d = lapTime - reference;
  if (d === 0) return null;
  return `${d > 0 ? "+" : ""}${d.toFixed(3)}s`;
}

// A line sampled at a lap fraction with linear interpolation between its neighbouring points.
export function lineAtFraction(points: readonly { x: number; y: number }[], f: number): { x: number; y: number } | null {
  if (points.length === 0) return null;
  const at = f * (points.length - 1);
  const lo = Math.max(0, Math.min(points.length - 1, Math.floor(at)));
  const hi = Math.min(points.length - 1, lo + 1);
  const t = at - lo;
  return { x: points[lo].x + (points[hi].x - points[lo].x) * t, y: points[lo].y + (points[hi].y - points[lo].y) * t };
}
