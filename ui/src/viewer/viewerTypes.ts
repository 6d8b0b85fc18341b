// Records the viewer reads from the local API and the track-map commands.
import type { LapTime } from "../lib/types";
import type { OutlinePoint } from "../lib/telemetry";

export interface SessionRecord {
  id: string;
  sim?: string | null;
  sessionType?: string | null;
  trackName?: string | null;
  trackConfig?: string | null;
  trackInternalId?: string | null;
  trackLength?: number | null;
  carName?: string | null;
  carInternalId?: string | null;
  startedAt?: string | null;
  endedAt?: string | null;
  metadata?: string | null;
  source?: string | null;
  laps?: LapTime[];
}

export interface SessionDetail {
  session: SessionRecord;
  laps: LapTime[];
}

export interface TrackMap {
  centerLine: (OutlinePoint | null)[];
  leftEdge: (OutlinePoint | null)[];
  rightEdge: (OutlinePoint | null)[];
  trackLength: number | null;
  source: string;
}

// A map's point lists without the points the back end could not write as numbers.
export function mapPoints(list: readonly (OutlinePoint | null)[] | null | undefined): OutlinePoint[] {
  if (!Array.isArray(list)) return [];
  return list.filter((p): p is OutlinePoint => p !== null && Number.isFinite(p.x) && Number.isFinite(p.y));
}
