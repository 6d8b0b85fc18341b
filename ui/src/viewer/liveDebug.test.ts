import { describe, expect, it } from "vitest";
import { hoverLines, liveTransform, nearestRawPoint, perSampleTrack, vehicleCenter, wheelZoom, type RawPoint } from "./liveDebug";

// Samples along +x every 10 m with the given lateral offset and edge distance.
function straight(n: number, lateral = 0, edge = 5): RawPoint[] {
  return Array.from({ length: n }, (_, i) => [i * 10, 0, lateral, edge, i / n, lateral * 100, edge * 100]);
}

describe("live debug geometry", () => {
  it("draws a per-sample track from 21 raw points, not from 20", () => {
    expect(perSampleTrack(straight(20))).toBeNull();
    const track = perSampleTrack(straight(21, 1, 0))!;
    // Direction +x: the normal points to +y; a zero edge is drawn 6 m either side.
    expect(track.center[10]).toEqual({ x: 100, y: 1 });
    expect(track.left[10].y).toBeCloseTo(-5);
    expect(track.right[10].y).toBeCloseTo(7);
  });

  it("shows left and right on the centre in the hover panel for a zero edge", () => {
    const raw = straight(30, 1.5, 0);
    const lines = hoverLines(raw, 4);
    expect(lines.center).toBe(": (40.0, 1.5)");
    expect(lines.left).toBe(lines.center);
    expect(lines.right).toBe(lines.center);
    expect(lines.head[0]).toBe("Pos: (40.00, 0.00)  TrackPct: 13.33%");
    expect(lines.head[1]).toBe("PathLat: 1.5000m (raw 150)  TrackEdge: 0.0000m (raw 0)");
  });

  it("maps world to canvas and back, world y up, and finds a point within 100 m only", () => {
    const raw = straight(30);
    const t = liveTransform(raw.map(([x, y]) => ({ x, y })), 800, 600, 1, 1, { x: 0, y: 0 })!;
    const c = t.toCanvas(290, 0);
    expect(c.x).toBeCloseTo(760);
    expect(t.toCanvas(0, 10).y).toBeLessThan(t.toCanvas(0, 0).y);
    const w = t.toWorld(c.x, c.y);
    expect(w.x).toBeCloseTo(290);
    expect(nearestRawPoint(raw, { x: 101, y: 50 })).toBe(10);
    expect(nearestRawPoint(raw, { x: 100, y: 101 })).toBeNull();
  });

  it("places the centre position off the last step; zooms 1.15 per notch within 0.1 and 50", () => {
    expect(vehicleCenter(straight(3, 2))).toEqual({ x: 20, y: 2 });
    expect(vehicleCenter(straight(2, 2))).toBeNull();
    const z = [1, 2, 3].reduce((acc) => wheelZoom(acc, -100), 1);
    expect(z.toFixed(1)).toBe("1.5");
    expect(wheelZoom(50, -1)).toBe(50);
    expect(wheelZoom(0.1, 1)).toBe(0.1);
  });
});
