import { describe, expect, it } from "vitest";
import { fitMap, fitPoints, mapPadding, miniMapSize, pointAlong, pointAtFraction, rangeSlice, traceWidth, markerUnit, wheelScale, zoomToSlice, boundsOf, drawTolerance, visiblePoints, thinnedPath, polylinePath } from "./trackMapGeometry";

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

describe("markers, wheel and mini map", () => {
  it("places a fraction along a drawn lap by its length, not by its point count", () => {
    // A slow stretch drawn with many points near the start, then one long straight.
    const lap = [...Array.from({ length: 9 }, (_, i) => ({ x: i, y: 0 })), { x: 100, y: 0 }];
    expect(pointAlong(lap, 0.5)).toEqual({ x: 50, y: 0 });
    expect(pointAlong(lap, 0)).toEqual({ x: 0, y: 0 });
    expect(pointAlong(lap, 1)).toEqual({ x: 100, y: 0 });
    expect(pointAlong([], 0.3)).toEqual({ x: 0, y: 0 });
  });

  it.each([
    ["one notch in from 2x", 2, -100, 0, 2 * Math.exp(0.25)],
    ["a notch out from 2x", 2, 100, 0, 2 * Math.exp(-0.25)],
    ["a burst never beyond 1.4x per event", 2, -5000, 0, 2.8],
    ["three lines in", 2, -3, 1, 2 * Math.min(1.4, Math.exp(0.2475))],
    ["at most 18x", 17, -100, 0, 18],
    ["at least 0.6x", 0.65, 100, 0, 0.6],
  ])("wheel: %s", (_what, scale, deltaY, mode, next) => expect(wheelScale(scale, deltaY, mode)).toBeCloseTo(next, 9));

  it.each([
    [1100, 350, 160, 51],
    [400, 300, 160, 120],
    [300, 600, 60, 120],
  ])("mini map of a %i x %i map is %i x %i", (w, h, mw, mh) => expect(miniMapSize(w, h)).toEqual({ width: mw, height: mh }));
});

describe("visiblePoints", () => {
  // A lap of 5,400 points round a circle 300 px across: many to a pixel.
  const lap = Array.from({ length: 5400 }, (_, i) => ({ x: 150 + 150 * Math.cos((2 * Math.PI * i) / 5400), y: 150 + 150 * Math.sin((2 * Math.PI * i) / 5400) }));

  it("keeps a point about every half pixel, the ends always, and no kept step shorter than that", () => {
    const kept = visiblePoints(lap, drawTolerance(1));
    expect(kept[0]).toBe(lap[0]);
    expect(kept[kept.length - 1]).toBe(lap[lap.length - 1]);
    expect(kept.length).toBeLessThan(lap.length / 2);
    for (let i = 1; i < kept.length - 1; i++) expect(Math.hypot(kept[i].x - kept[i - 1].x, kept[i].y - kept[i - 1].y)).toBeGreaterThanOrEqual(0.5);
    // Every left-out point lies within the tolerance of the line kept.
    const worst = Math.max(...lap.map((p) => Math.min(...kept.map((k) => Math.hypot(k.x - p.x, k.y - p.y)))));
    expect(worst).toBeLessThan(0.5);
  });

  it("keeps more when zoomed in, in steps of a doubling", () => {
    expect(drawTolerance(1)).toBe(0.5);
    expect(drawTolerance(3)).toBe(0.25);
    expect(drawTolerance(18)).toBe(0.5 / 16);
    expect(visiblePoints(lap, drawTolerance(18)).length).toBeGreaterThan(visiblePoints(lap, drawTolerance(1)).length);
  });
});

describe("fits and paths kept between drawings", () => {
  it("keeps a list's fit while bounds, size and flip hold, and fits again when one changes", () => {
    const b = boundsOf(square);
    const first = fitPoints(square, b, 400, 300, false);
    expect(fitPoints(square, { ...b! }, 400, 300, false)).toBe(first);
    for (const [bounds, w, h, flip] of [
      [{ ...b!, maxX: 200 }, 400, 300, false],
      [b, 500, 300, false],
      [b, 400, 301, false],
      [b, 400, 300, true],
    ] as const) {
      expect(fitPoints(square, bounds, w, h, flip)).toEqual(fitPoints([...square], bounds, w, h, flip));
      expect(fitPoints(square, bounds, w, h, flip)).not.toEqual(first);
    }
    expect(fitPoints(square, b, 400, 300, false)).toEqual(first);
  });
  it("writes a line's path anew for a new tolerance", () => {
    const line = Array.from({ length: 50 }, (_, i) => ({ x: i * 0.3, y: 0 }));
    for (const t of [0.5, 0.25, 0.5, 4]) expect(thinnedPath(line, t)).toBe(polylinePath(visiblePoints(line, t)));
  });
});
