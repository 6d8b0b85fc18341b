import { describe, expect, it } from "vitest";
import type { LapTime } from "../lib/types";
import {
  datedLabels,
  anchorSession,
  deltaLabel,
  focusRows,
  isCompatible,
  lineAtFraction,
  matchesSearch,
  pickBase,
  rankLaps,
  toggleLap,
  togglePin,
  trackLengthOf,
  visibleOrder,
  type SelectedLap,
} from "./compare";
import type { ComparisonRow } from "./alignment";

const s = (id: string, over: object = {}) => ({ id, sim: "lmu", trackName: "Ring", trackConfig: "GP", carName: "Car", ...over });
const lap = (lapNumber: number, lapTime: number | null, over: Partial<LapTime> = {}) =>
  ({ lapNumber, lapTime, isValid: true, isOutLap: false, pitted: false, incidentCount: 0, ...over }) as LapTime;
const pick = (sessionId: string, lapNumber: number): SelectedLap => ({
  sessionId, lapNumber, lapTime: 90, metadata: null, trackName: "Ring", trackConfig: null, carName: "Car", label: `Car · L${lapNumber}`,
});

describe("anchored sessions", () => {
  const sessions = [s("a"), s("b", { trackConfig: " GP " }), s("c", { trackConfig: "Short" }), s("d", { sim: "ac" })];
  it("keeps the same sim, track and trimmed layout once anchored", () => {
    const anchor = anchorSession(sessions, [], ["a"]);
    expect(sessions.filter((x) => isCompatible(anchor, x)).map((x) => x.id)).toEqual(["a", "b"]);
    expect(anchorSession(sessions, [pick("c", 3)], ["a"])?.id).toBe("c");
    expect(anchorSession(sessions, [], [null])).toBeNull();
    expect(sessions.every((x) => isCompatible(null, x))).toBe(true);
    expect(trackLengthOf(null)).toBe(1000);
  });

  it("searches track, layout, car and sim in any case", () => {
    expect(matchesSearch(s("a"), "  ring gp ")).toBe(true);
    expect(matchesSearch(s("a"), "LMU")).toBe(true);
    expect(matchesSearch(s("a"), "porsche")).toBe(false);
  });
});

describe("laps", () => {
  it("ranks comparable laps first, then other valid, then invalid, each by time", () => {
    const ranked = rankLaps([lap(1, 95, { isOutLap: true }), lap(2, 88, { isValid: false }), lap(3, 91, { incidentCount: 2 }), lap(4, 90), lap(5, null)]);
    expect(ranked.map((r) => [r.lap.lapNumber, r.rank])).toEqual([[4, 0], [3, 0], [1, 1], [2, 2]]);
  });

  it("refuses a fifth lap and a lap that is not comparable; deselects a chosen one", () => {
    const four = [1, 2, 3, 4].map((n) => pick("a", n));
    expect(toggleLap(four, pick("a", 5), true)).toEqual(four);
    expect(toggleLap([], pick("a", 5), false)).toEqual([]);
    expect(toggleLap(four, pick("a", 2), true).map((l) => l.lapNumber)).toEqual([1, 3, 4]);
  });

  it("moves the base to the first visible lap when the base is hidden", () => {
    const ids = ["x", "y", "z"];
    expect(pickBase(ids, new Set(["x"]), "x")).toBe("y");
    expect(pickBase(ids, new Set(ids), "x")).toBeNull();
    expect(visibleOrder(ids.map((lapId) => ({ lapId })), new Set(["y"]), "z", (l) => l.lapId).map((l) => l.lapId)).toEqual(["z", "x"]);
  });

  it.each([
    [null, 0.5, 0.5],
    [0.5, 0.5004, null],
    [0.5, 0.6, 0.6],
    [0.5, null, null],
  ])("pin %j clicked at %j gives %j", (pinned, at, result) => {
    expect(togglePin(pinned, at)).toBe(result);
  });

  it("focuses rows by distance, ends included, either order", () => {
    const rows = [0, 300, 500, 800, 900].map((distance) => ({ distance, trackPct: distance / 1000 }) as ComparisonRow);
    expect(focusRows(rows, [800, 300]).map((r) => r.distance)).toEqual([300, 500, 800]);
    expect(deltaLabel(91.5, 90)).toBe("+1.500s");
    expect(deltaLabel(90, 90)).toBeNull();
    expect(lineAtFraction([{ x: 0, y: 0 }, { x: 10, y: 0 }, { x: 10, y: 10 }], 0.75)).toEqual({ x: 10, y: 5 });
  });
});

describe("lap labels", () => {
  const at = "2026-12-17T10:05:00Z";
  const other = "2026-12-18T11:30:00Z";
  it("dates every lap once laps come from two sessions, and none while they come from one", () => {
    const one = [
      { label: "Kestrel K9 LMH · L2", sessionId: "a", startedAt: at },
      { label: "Kestrel K9 LMH · L3", sessionId: "a", startedAt: at },
    ];
    expect(datedLabels(one)).toEqual(["Kestrel K9 LMH · L2", "Kestrel K9 LMH · L3"]);
    const two = [...one, { label: "Kestrel K9 LMH · L5", sessionId: "b", startedAt: other }];
    const labels = datedLabels(two);
    // The second lap of the first session is dated like the others.
    expect(labels.every((l) => /\(\d{2} Dec 2026, \d{2}:\d{2}\) · L\d$/.test(l))).toBe(true);
    expect(new Set(labels).size).toBe(3);
  });
});
