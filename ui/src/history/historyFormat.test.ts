import { describe, expect, it } from "vitest";
import type { LapTime, SessionWithSync } from "../lib/types";
import {
  bestLapIndex,
  cloudBadgeText,
  driverName,
  filterSessions,
  formatLapSeconds,
  formatSessionDate,
  formatSessionDuration,
  fuelUsed,
  lapStateText,
  parseMetadata,
} from "./historyFormat";

function session(over: Partial<SessionWithSync>): SessionWithSync {
  return {
    id: "s",
    sim: "le_mans_ultimate",
    trackName: "Spa",
    carName: "Porsche 963",
    startedAt: "2026-12-14T16:21:00Z",
    endedAt: null,
    createdAt: "2026-12-14T16:21:00Z",
    cloudId: null,
    totalLaps: 12,
    unsyncedLaps: 12,
    isFullySynced: false,
    ...over,
  };
}

function lap(over: Partial<LapTime>): LapTime {
  return {
    id: "l",
    sessionId: "s",
    lapNumber: 1,
    lapTime: 100,
    sector1: null,
    sector2: null,
    sector3: null,
    isValid: true,
    position: null,
    classPosition: null,
    fuelAtStart: null,
    tireCompound: null,
    pitted: false,
    isOutLap: false,
    incidentCount: 0,
    flags: null,
    replayFrameStart: null,
    replayFrameEnd: null,
    completedAt: null,
    metadata: null,
    ...over,
  };
}

describe("history texts", () => {
  it.each([
    [null, "—"],
    [undefined, "—"],
    [0, "0.000"],
    [9.5, "9.500"],
    [65, "1:05.000"],
    [83.456, "1:23.456"],
    [59.9996, "1:00.000"],
  ])("formatLapSeconds(%s) = %s", (v, t) => expect(formatLapSeconds(v)).toBe(t));

  it.each([
    [null, "In progress"],
    ["2026-12-14T10:45:00Z", "45m"],
    ["2026-12-14T10:59:59Z", "59m"],
    ["2026-12-14T11:00:00Z", "1h 0m"],
    ["2026-12-14T12:05:00Z", "2h 5m"],
  ])("duration to %s = %s", (end, t) => expect(formatSessionDuration("2026-12-14T10:00:00Z", end)).toBe(t));

  it("says an imported log without an end time is imported, not in progress", () => {
    expect(formatSessionDuration("2026-12-14T10:00:00Z", null, "import")).toBe("Imported");
    expect(formatSessionDuration("2026-12-14T10:00:00Z", null, "recorder")).toBe("In progress");
  });

  it("dates carry month, day, hour and minute, no year or seconds", () => {
    const t = formatSessionDate(new Date(2026, 11, 14, 16, 21, 7).toISOString(), "en-US");
    expect(t).toMatch(/^Dec 14, 04:21\s?PM$/);
  });

  it.each([
    [session({ cloudId: "c", unsyncedLaps: 0 }), "Synced"],
    [session({ cloudId: "c", unsyncedLaps: 3 }), "3/12 unsynced"],
    [session({ unsyncedLaps: 0 }), "Local only"],
  ])("cloud badge %#", (s, t) => expect(cloudBadgeText(s)).toBe(t));

  it.each([
    [lap({}), true, "Ready to sync · Valid"],
    [lap({ isValid: false }), false, "Synced · Invalid"],
    [lap({ pitted: true, isValid: false }), true, "Ready to sync · Pit lap"],
  ])("lap state %#", (l, unsynced, t) => expect(lapStateText(l, unsynced)).toBe(t));
});

describe("history search", () => {
  const list = [
    session({ id: "a" }),
    session({ id: "b", sim: "assetto_corsa", trackName: "monza", trackDisplayName: "Monza", carName: null }),
    session({ id: "c", sim: "i_racing", trackName: "x", carInternalId: "dallara ir18", sessionType: "race" }),
  ];
  const ids = (q: string) => filterSessions(list, q).map((s) => s.id);

  it.each([
    ["   ", ["a", "b", "c"]],
    ["LE_MANS", ["a"]],
    ["lmu", []],
    ["MONZA", ["b"]],
    [" ir18", ["c"]],
    [" monza", []],
    ["RACE", ["c"]],
  ])("search %j", (q, want) => expect(ids(q)).toEqual(want));
});

describe("lap values", () => {
  it("best lap skips invalid and pit laps and keeps the earlier of equal times", () => {
    const laps = [
      lap({ lapTime: 80, isValid: false }),
      lap({ lapTime: 81, pitted: true }),
      lap({ lapTime: 90 }),
      lap({ lapTime: 90 }),
      lap({ lapTime: null }),
    ];
    expect(bestLapIndex(laps)).toBe(2);
    expect(bestLapIndex([lap({ isValid: false })])).toBe(-1);
  });

  it("fuel used comes from the next lap's start, else the metadata", () => {
    const laps = [
      lap({ fuelAtStart: 50 }),
      lap({ fuelAtStart: 47.5, metadata: '{"fuelUsed":2.25}' }),
      lap({ fuelAtStart: 60 }),
      lap({ metadata: "not json" }),
    ];
    expect(fuelUsed(laps, 0)).toBeCloseTo(2.5);
    expect(fuelUsed(laps, 1)).toBeCloseTo(-12.5);
    expect(fuelUsed(laps, 3)).toBeNull();
    expect(fuelUsed([laps[1]], 0)).toBe(2.25);
  });

  it("driver name from the session, else the first lap that has one; broken metadata is none", () => {
    const laps = [lap({ metadata: "{" }), lap({ metadata: '{"driverName":""}' }), lap({ metadata: '{"driverName":"Ana"}' })];
    expect(driverName(session({ metadata: '{"driverName":"Bo"}' }), laps)).toBe("Bo");
    expect(driverName(session({ metadata: "[1]" }), laps)).toBe("Ana");
    expect(driverName(session({}), [])).toBeNull();
    expect(parseMetadata("")).toBeNull();
  });
});
