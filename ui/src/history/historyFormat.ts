// Texts and derived values of the History tab: dates, durations, lap times, the search filter,
// the best lap, fuel used and the driver's name.
import type { LapTime, SessionWithSync } from "../lib/types";

const DATE_FORMAT: Intl.DateTimeFormatOptions = { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" };

// One formatter per locale: making one per row costs more than the row's drawing.
const dateFormats = new Map<string | undefined, Intl.DateTimeFormat>();

export function formatSessionDate(timestamp: string, locale?: string): string {
  let format = dateFormats.get(locale);
  if (!format) {
    format = new Intl.DateTimeFormat(locale, DATE_FORMAT);
    dateFormats.set(locale, format);
  }
  const when = new Date(timestamp);
  return Number.isNaN(when.getTime()) ? "Invalid Date" : format.format(when);
}

// An imported log has no end time of its own (its session is never "in progress").
export function formatSessionDuration(startedAt: string, endedAt: string | null | undefined, source?: string | null): string {
  if (!endedAt) return source === "import" ? "Imported" : "In progress";
  const minutes = Math.floor((new Date(endedAt).getTime() - new Date(startedAt).getTime()) / 60000);
  if (minutes < 60) return `${minutes}m`;
  return `${Math.floor(minutes / 60)}h ${minutes % 60}m`;
}

// Unlike the lap table's form, 0 is a time here (0.000) and only a missing value reads "—".
export function formatLapSeconds(seconds: number | null | undefined): string {
  if (seconds == null || !Number.isFinite(seconds)) return "—";
  const ms = Math.round(seconds * 1000);
  const minutes = Math.floor(ms / 60000);
  const rest = ((ms - minutes * 60000) / 1000).toFixed(3);
  return minutes > 0 ? `${minutes}:${rest.padStart(6, "0")}` : rest;
}

export type Metadata = Record<string, unknown>;

// Missing, empty or broken metadata counts as none.
export function parseMetadata(text: unknown): Metadata | null {
  if (typeof text !== "string" || text.trim() === "") return null;
  try {
    const value: unknown = JSON.parse(text);
    return value && typeof value === "object" && !Array.isArray(value) ? (value as Metadata) : null;
  } catch {
    return null;
  }
}

function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

export function trackTitle(s: SessionWithSync): string {
  return text(s.trackDisplayName) || text(s.trackName);
}

export function filterSessions(sessions: SessionWithSync[], searchText: string): SessionWithSync[] {
  if (searchText.trim() === "") return sessions;
  const q = searchText.toLowerCase();
  return sessions.filter((s) =>
    [trackTitle(s), text(s.trackInternalId), text(s.carName), text(s.carInternalId), text(s.sim), text(s.sessionType)].some(
      (v) => v.toLowerCase().includes(q),
    ),
  );
}

// Of equal fastest times the earlier lap wins; invalid and pit laps never count.
export function bestLapIndex(laps: LapTime[]): number {
  let best = -1;
  laps.forEach((lap, i) => {
    if (!lap.isValid || lap.pitted || lap.lapTime == null) return;
    if (best < 0 || lap.lapTime < (laps[best].lapTime as number)) best = i;
  });
  return best;
}

export function fuelUsed(laps: LapTime[], i: number): number | null {
  const lap = laps[i];
  const next = laps[i + 1];
  if (next && lap.fuelAtStart != null && next.fuelAtStart != null) return lap.fuelAtStart - next.fuelAtStart;
  const fromMeta = parseMetadata(lap.metadata)?.fuelUsed;
  return typeof fromMeta === "number" && Number.isFinite(fromMeta) ? fromMeta : null;
}

export function driverName(session: SessionWithSync, laps: LapTime[]): string | null {
  const own = parseMetadata(session.metadata)?.driverName;
  if (typeof own === "string" && own !== "") return own;
  for (const lap of laps) {
    const name = parseMetadata(lap.metadata)?.driverName;
    if (typeof name === "string" && name !== "") return name;
  }
  return null;
}

export function cloudBadgeText(s: SessionWithSync): string {
  if (!s.cloudId) return "Local only";
  return s.unsyncedLaps === 0 ? "Synced" : `${s.unsyncedLaps}/${s.totalLaps} unsynced`;
}

export function owedLapsText(n: number): string {
  return `${n} ${n === 1 ? "lap" : "laps"} waiting to upload`;
}

export function cloudCellText(s: SessionWithSync): string {
  if (s.isFullySynced) return "Fully synced";
  return s.cloudId ? `${s.unsyncedLaps} unsynced laps` : "Local only";
}

export function lapStateText(lap: LapTime, unsynced: boolean): string {
  const kind = lap.pitted ? "Pit lap" : lap.isValid ? "Valid" : "Invalid";
  return `${unsynced ? "Ready to sync · " : "Synced · "}${kind}`;
}
