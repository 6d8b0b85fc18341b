// Texts and colours of the per-lap summary panels.
import { fuelUsed } from "../history/historyFormat";
import type { LapTime } from "../lib/types";

export interface Stat {
  avg: number;
  min: number;
  max: number;
}

export interface SummaryLap {
  lap: number;
  fuelUsedCl?: number | null;
  tireTemps?: Stat[] | null;
  tireTempsInner?: Stat[] | null;
  tireTempsMiddle?: Stat[] | null;
  tireTempsOuter?: Stat[] | null;
  tirePressures?: Stat[] | null;
  tireWearEnd?: number[] | null;
  brakeTemps?: Stat[] | null;
  suspensionTravel?: Stat[] | null;
  rideHeightFront?: Stat | null;
  rideHeightRear?: Stat | null;
}

export const WHEELS = ["FL", "FR", "RL", "RR"] as const;

export function fuelText(fuelUsedCl: number | null | undefined): string {
  return typeof fuelUsedCl === "number" && fuelUsedCl > 0 ? `${(fuelUsedCl / 100).toFixed(2)} L` : "-";
}

// The fuel a lap used in centilitres, as History shows it: from the lap records (the fuel at the
// start of this lap and the next, else the recorder's figure), which see the whole lap; the
// slow-rate summary, read about once a second, ends before the line and reads short.
export function lapFuelCl(summary: SummaryLap, laps: readonly LapTime[]): number | null | undefined {
  const ordered = [...laps].sort((a, b) => a.lapNumber - b.lapNumber);
  const i = ordered.findIndex((l) => l.lapNumber === summary.lap);
  const litres = i >= 0 ? fuelUsed(ordered, i) : null;
  return litres !== null && Number.isFinite(litres) ? Math.round(litres * 100) : summary.fuelUsedCl;
}

export function tireLife(wearEnd: number): { left: number; text: string; color: string } {
  const left = Math.max(0, 100 - (wearEnd / 255) * 100);
  const color = left > 60 ? "#22c55e" : left > 30 ? "#eab308" : "#ef4444";
  return { left, text: `${left.toFixed(0)}% left`, color };
}

export function rangeText(s: Stat, decimals: number): string {
  return `${s.min.toFixed(decimals)}-${s.max.toFixed(decimals)}`;
}

export function hasWear(lap: SummaryLap): boolean {
  return Array.isArray(lap.tireWearEnd) && lap.tireWearEnd.some((w) => w > 0);
}

export function hasBrakes(laps: readonly SummaryLap[]): boolean {
  return laps.some((l) => (l.brakeTemps?.[0]?.avg ?? 0) > 0);
}
