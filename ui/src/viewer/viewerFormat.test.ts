import { describe, expect, it } from "vitest";
import { distanceHeading, distanceTick, exceedsDrag, releaseAction, tooltipValue } from "./charts/chartFormat";
import type { LapTime } from "../lib/types";
import { fuelText, lapFuelCl, tireLife } from "./summaryFormat";

describe("chart texts", () => {
  it.each([
    [999.6, "1000 m", "1000 m"],
    [1000, "1 km", "1.0 km"],
    [1250, "1.25 km", "1.3 km"],
    [2345, "2.345 km", "2.3 km"],
    [12.2, "12 m", "12 m"],
  ])("%d m: heading %s, tick %s", (m, heading, tick) => {
    expect(distanceHeading(m)).toBe(heading);
    expect(distanceTick(m)).toBe(tick);
  });

  it("tooltip values: tooltip formatter, then value formatter, then the locale's number", () => {
    const v = (n: number) => `v${n}`;
    const t = (n: number) => `t${n}`;
    expect(tooltipValue(3, t, v)).toBe("t3");
    expect(tooltipValue("4", undefined, v)).toBe("v4");
    expect(tooltipValue(12345.6)).toBe("12,345.6");
    expect(tooltipValue(null)).toBe("-");
    expect(tooltipValue("ABS")).toBe("ABS");
  });

  it.each([
    ["a release 8 m on is a click", 1200, 1208, { kind: "pin" }],
    ["15 m on zooms", 1200, 1215, { kind: "zoom", range: [1200, 1215] }],
    ["backwards zooms in order", 1500, 900, { kind: "zoom", range: [900, 1500] }],
  ])("%s", (_n, start, end, action) => {
    expect(releaseAction(start, end, exceedsDrag(start, end))).toEqual(action);
  });
});

describe("summary texts", () => {
  it.each([
    [64, "75% left", "#22c55e"],
    [179, "30% left", "#ef4444"],
    [120, "53% left", "#eab308"],
    [300, "0% left", "#ef4444"],
  ])("wear %i leaves %s", (wear, text, color) => {
    expect(tireLife(wear)).toMatchObject({ text, color });
  });

  it.each([
    [0, "-"],
    [245, "2.45 L"],
    [null, "-"],
  ])("fuel %j reads %s", (cl, text) => {
    expect(fuelText(cl)).toBe(text);
  });

  it("takes a lap's fuel from the lap records, as History does, over the short slow-rate figure", () => {
    const lap = (lapNumber: number, fuelAtStart: number | null, fuelUsed?: number) =>
      ({ lapNumber, fuelAtStart, metadata: fuelUsed === undefined ? null : JSON.stringify({ fuelUsed }) }) as LapTime;
    const records = [lap(3, 44.4, 2.8), lap(1, 50.0, 0.6), lap(2, 47.2), lap(4, null, 2.8)];
    expect([1, 2, 3, 4, 5].map((n) => lapFuelCl({ lap: n, fuelUsedCl: 262 }, records))).toEqual([280, 280, 280, 280, 262]);
  });
});
