import { describe, expect, it } from "vitest";
import { defaultAnalysisLap, isCleanLap, lapFacts, parseMetadata, sectorBreakdown, sessionDateLabel, sessionTypeLabel } from "./lapFacts";

describe("lap facts", () => {
  it("reads a lap's facts; no lap gives the neutral facts", () => {
    const pit = lapFacts({ isValid: true, pitted: true, lapTime: 95.2, incidentCount: 0 });
    expect(pit).toEqual({ isValid: true, isOutLap: false, isPitLap: true, incidentCount: 0, lapTime: 95.2, missedFrames: 0 });
    expect(isCleanLap(pit)).toBe(false);
    expect(lapFacts(null)).toEqual({ isValid: false, isOutLap: false, isPitLap: false, incidentCount: 0, lapTime: null, missedFrames: 0 });
  });

  it.each([
    ["a lap with holes", '{"missedFrames":7}', 7],
    ["a whole lap", '{"missedFrames":0}', 0],
    ["a row from before the count", '{"incidentDelta":0}', 0],
    ["an unusable count", '{"missedFrames":"many"}', 0],
    ["a negative count", '{"missedFrames":-3}', 0],
    ["no metadata", null, 0],
  ])("missed frames: %s", (_name, metadata, expected) => {
    expect(lapFacts({ lapNumber: 2, lapTime: 90.1, metadata }).missedFrames).toBe(expected);
  });

  const laps = [
    { lapNumber: 1, lapTime: null, isValid: true },
    { lapNumber: 2, lapTime: 92.1, isValid: true, isOutLap: true },
    { lapNumber: 3, lapTime: 90.4, isValid: true, incidentCount: 1 },
    { lapNumber: 4, lapTime: 91.0, isValid: true },
  ];
  it.each([
    ["fastest clean lap", laps, 4],
    ["fastest timed lap when none is clean", laps.slice(0, 3), 3],
    ["first lap when none is timed", [{ lapNumber: 7, lapTime: null }, { lapNumber: 8, lapTime: null }], 7],
    ["the first of two equal clean laps", [{ lapNumber: 5, lapTime: 90, isValid: true }, { lapNumber: 6, lapTime: 90, isValid: true }], 5],
    ["none for no laps", [], null],
  ])("default analysis lap: %s", (_name, list, expected) => {
    expect(defaultAnalysisLap(list)).toBe(expected);
  });
});

describe("metadata and sectors", () => {
  it.each([
    [null, {}],
    ["", {}],
    ["not json", {}],
    ["[1,2]", {}],
    ['{"a":1}', { a: 1 }],
  ])("parseMetadata(%j)", (text, expected) => {
    expect(parseMetadata(text)).toEqual(expected);
  });

  it("keeps objects with a finite time, numbering by position", () => {
    const text = JSON.stringify({
      sectorBreakdown: [{ time: 30.1 }, null, { index: 3, time: true }, { index: 4, time: 29.5, cumulativeTime: 59.6 }],
    });
    expect(sectorBreakdown(text)).toEqual([
      { index: 1, time: 30.1, cumulativeTime: null },
      { index: 4, time: 29.5, cumulativeTime: 59.6 },
    ]);
  });

  it.each([null, "{{", '{"sectorBreakdown":{}}'])("no sectors from %j", (text) => {
    expect(sectorBreakdown(text)).toEqual([]);
  });
});

describe("session labels", () => {
  it.each([
    ["time_trial", "Time Trial"],
    ["race", "Race"],
    ["offline_testing", "Offline Testing"],
    ["", "Unknown session"],
    [null, "Unknown session"],
  ])("type %j gives %j", (type, label) => {
    expect(sessionTypeLabel(type)).toBe(label);
  });

  it("dates in British form in local time; unusable texts give Unknown time", () => {
    const when = new Date(2026, 11, 14, 16, 5);
    expect(sessionDateLabel(when.toISOString())).toBe("14 Dec 2026, 16:05");
    expect(sessionDateLabel("yesterday-ish")).toBe("Unknown time");
    expect(sessionDateLabel(null)).toBe("Unknown time");
  });
});
