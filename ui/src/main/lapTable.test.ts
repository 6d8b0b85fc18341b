import { describe, expect, it } from "vitest";
import type { LapTime } from "../lib/types";
import { hasSectors, lapRows } from "./lapTable";

function lap(n: number, time: number | null, extra: Partial<LapTime> = {}): LapTime {
  return {
    id: `l${n}`, sessionId: "s", lapNumber: n, lapTime: time, sector1: null, sector2: null, sector3: null,
    isValid: true, position: null, classPosition: null, fuelAtStart: null, tireCompound: null, pitted: false,
    isOutLap: false, incidentCount: 0, flags: null, replayFrameStart: null, replayFrameEnd: null, completedAt: null,
    metadata: null, ...extra,
  };
}

describe("live lap rows", () => {
  it("marks the earliest fastest valid lap and shows deltas against it", () => {
    const rows = lapRows([lap(1, 92.5), lap(2, 90.1), lap(3, 90.1), lap(4, 89.0, { isValid: false }), lap(5, null)]);
    expect(rows.map((r) => r.isBest)).toEqual([false, true, false, false, false]);
    expect(rows.map((r) => r.delta.text)).toEqual(["+2.400", "—", "0.000", "-1.100", "0.000"]);
    expect(rows.map((r) => r.delta.tone)).toEqual(["slower", "dim", "even", "even", "even"]);
    expect(rows.map((r) => r.time)).toEqual(["1:32.500", "1:30.100", "1:30.100", "1:29.000", "—"]);
  });

  it("has no best lap when every timed lap is invalid or pitted", () => {
    const rows = lapRows([lap(1, 91, { isValid: false }), lap(2, 95, { pitted: true })]);
    expect(rows.some((r) => r.isBest)).toBe(false);
    expect(rows.map((r) => r.delta.text)).toEqual(["0.000", "0.000"]);
  });

  it("gives badges and the status column", () => {
    const rows = lapRows([
      lap(1, 95, { pitted: true, isValid: false }),
      lap(2, 91, { metadata: '{"incidentDelta":2}', isOutLap: true }),
      lap(3, 92, { isValid: false, metadata: "{not json" }),
      lap(4, 93, { metadata: '{"outLap":true}' }),
    ]);
    expect(rows.map((r) => r.badges)).toEqual([["pit"], ["out", { incidents: 2 }], ["invalid"], ["out"]]);
    expect(rows.map((r) => r.status)).toEqual(["pit", "valid", "invalid", "valid"]);
  });

  it("shows sector columns only when some lap has a first sector", () => {
    expect(hasSectors([lap(1, 90), lap(2, 91, { sector2: 30 })])).toBe(false);
    const laps = [lap(1, 90, { sector1: 29.9996, sector2: 30.1, sector3: null })];
    expect(hasSectors(laps)).toBe(true);
    expect(lapRows(laps)[0].sectors).toEqual(["30.000", "30.100", "—"]);
  });
});
