// How every viewer page judges a lap and labels a session: metadata text, lap facts, the lap
// analysed by default, the stored sector breakdown, and session type and date texts. None of these
// fails: unusable input gives a neutral result.
import type { LapTime } from "../lib/types";

export type LapRecord = Partial<
  Pick<LapTime, "lapNumber" | "lapTime" | "isValid" | "pitted" | "isOutLap" | "incidentCount" | "metadata">
>;

export interface LapFacts {
  isValid: boolean;
  isOutLap: boolean;
  isPitLap: boolean;
  incidentCount: number;
  lapTime: number | null;
  // Game frames the capture missed inside the lap (holes in its traces); 0 when whole.
  missedFrames: number;
}

export interface SectorEntry {
  index: number;
  time: number;
  cumulativeTime: number | null;
}

type JsonObject = Record<string, unknown>;

function isObject(v: unknown): v is JsonObject {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

function finite(v: unknown): v is number {
  return typeof v === "number" && Number.isFinite(v);
}

export function parseMetadata(text: string | null | undefined): JsonObject {
  if (!text) return {};
  try {
    const parsed: unknown = JSON.parse(text);
    return isObject(parsed) ? parsed : {};
  } catch {
    return {};
  }
}

export function lapFacts(lap: LapRecord | null | undefined): LapFacts {
  return {
    isValid: lap?.isValid === true,
    isOutLap: lap?.isOutLap === true,
    isPitLap: lap?.pitted === true,
    incidentCount: typeof lap?.incidentCount === "number" ? lap.incidentCount : 0,
    lapTime: typeof lap?.lapTime === "number" ? lap.lapTime : null,
    missedFrames: missedFrames(lap?.metadata),
  };
}

function missedFrames(text: string | null | undefined): number {
  const n = parseMetadata(text).missedFrames;
  return finite(n) && n > 0 ? Math.floor(n) : 0;
}

export function isCleanLap(facts: LapFacts): boolean {
  return facts.isValid && !facts.isOutLap && !facts.isPitLap && facts.incidentCount === 0;
}

function fastest(laps: readonly LapRecord[]): LapRecord | undefined {
  let best: LapRecord | undefined;
  for (const lap of laps) if (!best || (lap.lapTime as number) < (best.lapTime as number)) best = lap;
  return best;
}

export function defaultAnalysisLap(laps: readonly LapRecord[]): number | null {
  const timed = laps.filter((l) => typeof l.lapTime === "number");
  if (timed.length === 0) return laps.length > 0 ? (laps[0].lapNumber ?? null) : null;
  const clean = timed.filter((l) => isCleanLap(lapFacts(l)));
  return fastest(clean.length > 0 ? clean : timed)?.lapNumber ?? null;
}

export function sectorBreakdown(text: string | null | undefined): SectorEntry[] {
  const list = parseMetadata(text).sectorBreakdown;
  if (!Array.isArray(list)) return [];
  const out: SectorEntry[] = [];
  list.forEach((item: unknown, p) => {
    if (!isObject(item) || !finite(item.time)) return;
    out.push({
      index: finite(item.index) ? item.index : p + 1,
      time: item.time,
      cumulativeTime: finite(item.cumulativeTime) ? item.cumulativeTime : null,
    });
  });
  return out;
}

export function sessionTypeLabel(type: string | null | undefined): string {
  if (!type) return "Unknown session";
  return type
    .split("_")
    .map((part) => part.charAt(0).toUpperCase() + part.slice(1))
    .join(" ");
}

const dateFormat = new Intl.DateTimeFormat("en-GB", {
  day: "2-digit",
  month: "short",
  year: "numeric",
  hour: "2-digit",
  minute: "2-digit",
  hour12: false,
});

export function sessionDateLabel(text: string | null | undefined): string {
  if (!text) return "Unknown time";
  const when = new Date(text);
  if (Number.isNaN(when.getTime())) return "Unknown time";
  return dateFormat.format(when);
}
