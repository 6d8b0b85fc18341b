import { describe, expect, it } from "vitest";
import { fitMap, fitPoints, mapPadding, pointAtFraction, rangeSlice, traceWidth, markerUnit, zoomToSlice, boundsOf } from "./trackMapGeometry";

const square = [
  { x: 0, y: 0 },
  { x: 100, y: 0 },
  { x: 100, y: 100 },
  { x: 0, y: 100 },
];

describe("fitting the map", () => {
  it("fits a square into 400 x 300 with pad 12, centred horizontally", () => {
    expect(mapPadding(400, 300)).toBe(12);
    const fitted = fitPoints(square, boundsOf(square), 400, 300, false);
    expect(fitted[0]).toEqual({ x: 62, y: 12 });
    expect(fitted[2]).toEqual({ x: 338, y: 288 });
    expect(mapPadding(2000, 2000)).toBe(32);
  });

  it("draws the top of the world at the top only with flipY", () => {
    const top = { x: 50, y: 100 };
    const b = boundsOf(square);
    expect(fitPoints([top], b, 400, 300, true)[0].y).toBe(12);
    expect(fitPoints([top], b, 400, 300, false)[0].y).toBe(288);
  });

  it("needs both edges for a shared bounds with edges; a trace widens the bounds", () => {
    const trace = [{ x: 0, y: 0 }, { x: 200, y: 0 }];
    const oneEdge = fitMap(square, square, [], [], 400, 300, false);
    expect(oneEdge.leftEdge).toEqual([]);
    const withTrace = fitMap(square, [], [], [trace], 400, 300, false);
    expect(withTrace.traces[0][1].x).toBe(388);
  });
});

describe("fractions, ranges and zoom", () => {
  const line = Array.from({ length: 401 }, (_, i) => ({ x: i, y: 0 }));
  it("highlights points 100 to 200 for [0.25, 0.5] on 401 points", () => {
    const slice = rangeSlice(line, [0.25, 0.5]);
    expect([slice[0].x, slice[slice.length - 1].x, slice.length]).toEqual([100, 200, 101]);
    expect(rangeSlice(line.slice(0, 1), [0, 1])).toEqual([]);
    expect(rangeSlice(line, null)).toEqual([]);
  });

  it("takes the point at floor(f * (n - 1)) without interpolation", () => {
    expect(pointAtFraction(line, 1)).toEqual({ x: 400, y: 0 });
    expect(pointAtFraction(line, 0.5012)).toEqual({ x: 200, y: 0 });
    expect(pointAtFraction([], 0.5)).toEqual({ x: 0, y: 0 });
  });

  it.each([
    ["a tiny slice counts as 16 x 16", [{ x: 100, y: 100 }, { x: 101, y: 100 }], 400, 300, 15],
    ["a large view reaches the cap", [{ x: 100, y: 100 }, { x: 101, y: 100 }], 500, 500, 24],
    ["the whole lap stays at 1", [{ x: 0, y: 0 }, { x: 400, y: 300 }], 400, 300, 1],
  ])("%s", (_n, slice, w, h, scale) => {
    expect(zoomToSlice(slice, w, h)?.scale).toBe(scale);
  });

  it("keeps markers the same size on screen and thins traces", () => {
    expect(markerUnit(4)).toBe(0.25);
    expect(traceWidth(4)).toBeCloseTo(0.57, 2);
    expect(traceWidth(0.6)).toBe(1.5);
  });
});
