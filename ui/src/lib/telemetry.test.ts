import { describe, expect, it } from "vitest";
import { buildOutline, lapCoverageScore, lapPath, normalizeLap, storedFromApiSample, toChartSample, type StoredSample } from "./telemetry";

type S = { sessionTime: number; trackPct: number; worldX: number; worldY: number; tag?: number };

// n samples evenly over [from, to) of the lap, 1/60 s apart, on a circle of radius 100.
function lap(n: number, from = 0, to = 1, t0 = 10): S[] {
  return Array.from({ length: n }, (_, i) => {
    let pct = from + ((to - from) * i) / n;
    pct -= Math.floor(pct);
    const a = pct * 2 * Math.PI;
    return { sessionTime: t0 + i / 60, trackPct: pct, worldX: 100 * Math.cos(a), worldY: 100 * Math.sin(a), tag: i };
  });
}

const times = (rows: S[]) => rows.map((r) => r.sessionTime);
const nonDecreasing = (xs: number[]) => xs.every((x, i) => i === 0 || x >= xs[i - 1]);

describe("normalizeLap", () => {
  it.each([
    ["fewer than 3 usable samples", [...lap(2), { sessionTime: NaN, trackPct: 0.5, worldX: 1, worldY: 1 }]],
    ["less than 0.85 of the track", lap(200, 0, 0.8)],
    ["fewer than 24 samples after thinning", lap(23)],
  ])("is empty for %s", (_name, rows) => expect(normalizeLap(rows as S[])).toEqual([]));

  it("turns decreasing session times into a clock from 0", () => {
    const rows = lap(100).map((r, i) => ({ ...r, sessionTime: 50 - i / 60 }));
    const out = normalizeLap(rows);
    expect(out).toHaveLength(100);
    expect(out[0].sessionTime).toBe(0);
    expect(out[99].sessionTime).toBeCloseTo(99 / 60, 9);
    expect(nonDecreasing(times(out))).toBe(true);
  });

  it("rotates a lap that started before the line to begin after it, with time never decreasing", () => {
    // 0.6 .. 1.0 and on through the line to 0.5
    const rows = lap(180, 0.6, 1.5);
    const out = normalizeLap(rows);
    expect(out.length).toBeGreaterThan(150);
    expect(out[0].tag).toBe(rows.findIndex((r, i) => i > 0 && rows[i - 1].trackPct - r.trackPct > 0.5));
    expect(out[0].trackPct).toBe(0);
    expect(out[out.length - 1].trackPct).toBe(1);
    expect(nonDecreasing(times(out))).toBe(true);
  });

  it("replaces a backwards time step by the step before it, or 0.016 s at the start", () => {
    const rows = lap(60);
    rows[1].sessionTime = rows[0].sessionTime - 1; // first step negative: 0.016
    rows[30].sessionTime = rows[29].sessionTime - 5; // later step negative: previous step
    const out = normalizeLap(rows);
    expect(out[1].sessionTime).toBeCloseTo(0.016, 9);
    const step29 = out[29].sessionTime - out[28].sessionTime;
    expect(out[30].sessionTime - out[29].sessionTime).toBeCloseTo(step29, 9);
  });

  it("thins samples closer than the spacing threshold to the last kept one", () => {
    const rows = lap(100);
    const dup = { ...rows[50], trackPct: rows[50].trackPct + 1e-6, tag: 999 };
    const out = normalizeLap([...rows.slice(0, 51), dup, ...rows.slice(51)]);
    expect(out).toHaveLength(100);
    expect(out.some((r) => r.tag === 50)).toBe(true);
    expect(out.some((r) => r.tag === 999)).toBe(false);
  });

  // A 4,000 m lap at 60 Hz: 250 km/h everywhere except a hairpin at 400..540 m driven at 61..100 km/h.
  function lapWithHairpin(): (S & { speed: number })[] {
    const length = 4000;
    const speedAt = (m: number) => {
      if (m < 340 || m > 600) return 250;
      if (m < 400) return 250 - ((m - 340) / 60) * 150;
      if (m > 540) return 100 + ((m - 540) / 60) * 150;
      return 61 + Math.abs(m - 470) * (39 / 70);
    };
    const rows: (S & { speed: number })[] = [];
    for (let m = 0, i = 0; m < length; i++) {
      const speed = speedAt(m);
      const pct = m / length;
      rows.push({ sessionTime: i / 60, trackPct: pct, worldX: Math.cos(pct * 6.28), worldY: Math.sin(pct * 6.28), tag: i, speed });
      m += speed / 3.6 / 60;
    }
    return rows;
  }

  it("keeps a slow corner's samples at the lap's spacing, its minimum speed included", () => {
    const rows = lapWithHairpin();
    const out = normalizeLap(rows);
    const metres = out.map((r) => r.trackPct * 4000);
    // The spacing far from the corner is about 1.16 m (250 km/h at 60 Hz); no stretch may lose its samples.
    const widest = Math.max(...metres.slice(1).map((m, i) => m - metres[i]));
    expect(widest).toBeLessThan(1.5);
    const inCorner = out.filter((_r, i) => metres[i] >= 404 && metres[i] <= 537);
    expect(inCorner.length).toBeGreaterThan(150);
    expect(Math.min(...inCorner.map((r) => r.speed))).toBeLessThan(62);
  });

  it("sorts a sample that stepped back on the track into place", () => {
    const rows = lap(100);
    rows[50] = { ...rows[50], trackPct: rows[45].trackPct + 0.004 };
    const out = normalizeLap(rows);
    expect(out.map((r) => r.tag).slice(44, 49)).toEqual([44, 45, 50, 46, 47]);
    expect(nonDecreasing(out.map((r) => r.trackPct))).toBe(true);
  });

  it("keeps the order of equal fractions when sorting", () => {
    const rows = lap(100);
    const twin = { ...rows[40], tag: 500 };
    const out = normalizeLap([...rows, twin].sort((a, b) => a.sessionTime - b.sessionTime));
    // The twin stays after sample 40, so thinning (distance 0 < threshold) drops the twin.
    expect(out.find((r) => r.tag === 40)).toBeDefined();
    expect(out.find((r) => r.tag === 500)).toBeUndefined();
  });
});

describe("paths and outlines", () => {
  it("ignores the world origin in the path and the score but not in the normalised lap", () => {
    const rows = lap(100);
    rows[10] = { ...rows[10], worldX: 0, worldY: 0 };
    expect(normalizeLap(rows)).toHaveLength(100);
    expect(lapPath(rows)).toHaveLength(99);
    expect(lapCoverageScore(rows)).toBe(99 * 1000 + 99);
  });

  it("scores -1 and draws nothing for an unusable lap", () => {
    expect(lapCoverageScore(lap(10))).toBe(-1);
    expect(lapPath(lap(10))).toEqual([]);
    expect(buildOutline([lap(10)])).toEqual([]);
    expect(buildOutline([])).toEqual([]);
  });

  it("builds the outline from the first of equally scored laps", () => {
    const a = lap(400);
    const b = lap(400).map((r) => ({ ...r, worldX: r.worldX + 1000 }));
    expect(lapCoverageScore(a)).toBe(lapCoverageScore(b));
    const outline = buildOutline([a, b]);
    expect(outline).toHaveLength(400);
    expect(outline.every((p) => p.x < 500)).toBe(true);
    const better = lap(450).map((r) => ({ ...r, worldX: r.worldX + 1000 }));
    expect(buildOutline([a, better]).every((p) => p.x > 500)).toBe(true);
  });

  it("fills empty bins between their filled neighbours and needs enough filled bins", () => {
    const sparse = lap(100); // 100 samples into 360 bins: 100 filled, above max(24, 64)
    const outline = buildOutline([sparse]);
    expect(outline).toHaveLength(360);
    for (const p of outline) expect(Math.hypot(p.x, p.y)).toBeGreaterThan(95);
    expect(buildOutline([lap(50)])).toEqual([]); // 50 filled bins < floor(360 * 0.18)
  });
});

describe("sample units", () => {
  it("rebuilds the stored form from the viewer API's display units and converts it back", () => {
    const stored = storedFromApiSample({ track_pct: 0.25, throttle: 0.5, brake: 1, steering: -0.25, latG: 1.23, lonG: -0.5, flags: 1 | 2 | 8 | 16 }, 7);
    expect(stored).toMatchObject({ sessionTime: 0, trackPct: 0.25, lap: 7, throttle: 128, brake: 255, steering: -32, latG: 12, lonG: -5, tireTempAvg: 30, clutch: 0, replayFrame: 0 });
    const chart = toChartSample({ ...stored, fuelDl: 455, tireTempAvg: 40 } as StoredSample);
    expect(chart).toMatchObject({ brake: 1, speedKph: 0, fuelLiters: 45.5, latG: 1.2, tireTempAvg: 90, onTrack: true, inPits: true, absActive: true, tcActive: true });
    expect(toChartSample({ ...stored, flags: 4 }).onTrack).toBe(false);
  });
});
