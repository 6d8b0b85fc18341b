// What each row of the live lap table shows: best lap, deltas and badges.
import { formatLiveTime, formatThousandths } from "../lib/format";
import type { LapTime } from "../lib/types";

export interface LapRow {
  lap: LapTime;
  isBest: boolean;
  time: string;
  delta: { text: string; tone: "dim" | "slower" | "even" };
  sectors: [string, string, string];
  badges: Array<"out" | "pit" | "invalid" | { incidents: number }>;
  status: "pit" | "valid" | "invalid";
}

function metadataOf(lap: LapTime): Record<string, unknown> | null {
  if (!lap.metadata) return null;
  try {
    const parsed = JSON.parse(lap.metadata) as unknown;
    return parsed && typeof parsed === "object" ? (parsed as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

export function bestLapIndex(laps: readonly LapTime[]): number {
  let best = -1;
  laps.forEach((lap, i) => {
    if (!lap.isValid || lap.pitted || lap.lapTime == null) return;
    if (best < 0 || lap.lapTime < (laps[best].lapTime as number)) best = i;
  });
  return best;
}

export function hasSectors(laps: readonly LapTime[]): boolean {
  return laps.some((lap) => lap.sector1 != null);
}

const sector = (v: number | null) => (v == null ? "—" : formatThousandths(v));

export function lapRows(laps: readonly LapTime[]): LapRow[] {
  const best = bestLapIndex(laps);
  const bestTime = best >= 0 ? laps[best].lapTime : null;
  return laps.map((lap, i) => {
    const meta = metadataOf(lap);
    const incidents = typeof meta?.incidentDelta === "number" ? meta.incidentDelta : 0;
    const badges: LapRow["badges"] = [];
    // The recorder marks out laps on the record; laps of other programs may carry the metadata key.
    if (lap.isOutLap || meta?.outLap === true) badges.push("out");
    if (lap.pitted) badges.push("pit");
    if (incidents > 0) badges.push({ incidents });
    if (!lap.isValid && !lap.pitted) badges.push("invalid");
    let delta: LapRow["delta"];
    if (i === best) {
      delta = { text: "—", tone: "dim" };
    } else {
      const d = lap.lapTime != null && bestTime != null ? lap.lapTime - bestTime : 0;
      const text = formatThousandths(d);
      delta = Math.round(d * 1000) > 0 ? { text: `+${text}`, tone: "slower" } : { text, tone: "even" };
    }
    return {
      lap,
      isBest: i === best,
      time: lap.lapTime == null ? "—" : formatLiveTime(lap.lapTime),
      delta,
      sectors: [sector(lap.sector1), sector(lap.sector2), sector(lap.sector3)],
      badges,
      status: lap.pitted ? "pit" : lap.isValid ? "valid" : "invalid",
    };
  });
}
