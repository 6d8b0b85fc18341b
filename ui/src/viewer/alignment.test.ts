import { describe, expect, it } from "vitest";
import { normalizeLap, toChartSample, type StoredSample } from "../lib/telemetry";
import { buildComparison, buildComparisonRows, sampleAtTrackPct, signedLineDistance, smoothPath, tableRange, withColumns, type ComparisonTable } from "./alignment";
import { focusRows } from "./compare";

function sample(over: Partial<StoredSample>): StoredSample {
  return {
    sessionTime: 0, trackPct: 0, lap: 1, replayFrame: 0, throttle: 0, brake: 0, clutch: 0, steering: 0, gear: 3,
    speedKmh: 100, rpm: 5000, fuelDl: 300, worldX: 0, worldY: 0, latG: 0, lonG: 0, tireTempAvg: 40, flags: 1,
    ...over,
  };
}

// A lap of n samples along the x axis (direction of travel +x), starting at start seconds, worldY offset y.
function straightLap(n: number, start: number, y = 0, slower = 0): StoredSample[] {
  return Array.from({ length: n }, (_, i) => {
    const pct = i / n;
    return sample({ trackPct: pct, sessionTime: start + pct * (90 + slower), worldX: pct * 1000, worldY: y, throttle: 255 });
  });
}

describe("sampleAtTrackPct", () => {
  const a = sample({ trackPct: 0.25, sessionTime: 10, speedKmh: 100, rpm: 5000, gear: 3, flags: 1, steering: -3 });
  const b = sample({ trackPct: 0.5, sessionTime: 11, speedKmh: 110, rpm: 5001, gear: 4, flags: 9, steering: -2 });
  it.each([
    ["nothing for an empty series", [], 0.5, undefined],
    ["the first sample with its own fraction below the first", [a, b], 0.05, a],
    ["the last sample's values beyond the last", [a, b], 0.9, { ...b, trackPct: 0.9 }],
  ])("%s", (_n, series, pct, expected) => {
    expect(sampleAtTrackPct(series, pct)).toEqual(expected);
  });

  it("interpolates, rounds halves up and switches gear and flags at the midpoint", () => {
    const mid = sampleAtTrackPct([a, b], 0.375)!;
    expect(mid.trackPct).toBe(0.375);
    expect(mid.sessionTime).toBeCloseTo(10.5);
    expect(mid.speedKmh).toBeCloseTo(105);
    expect(mid.steering).toBe(-2); // -2.5 rounds towards positive infinity
    expect(mid.rpm).toBe(5001);
    expect([mid.gear, mid.flags]).toEqual([4, 9]);
    const before = sampleAtTrackPct([a, b], 0.374)!;
    expect([before.gear, before.flags]).toEqual([3, 1]);
  });

  it("returns the later of two samples with the same fraction", () => {
    const c = { ...b, trackPct: 0.25 };
    expect(sampleAtTrackPct([a, c], 0.3)).toBe(c);
  });
});

describe("smoothPath and signedLineDistance", () => {
  it("averages two neighbours on each side, fewer at the ends; short series unchanged", () => {
    const xs = [0, 10, 20, 30, 100];
    const path = smoothPath(xs.map((x, i) => sample({ trackPct: i / 5, worldX: x })));
    expect(path.map((p) => p.worldX)).toEqual([10, 15, 32, 40, 50]);
    const short = xs.slice(0, 4).map((x) => sample({ worldX: x }));
    expect(smoothPath(short)).toEqual(short);
  });

  const base = straightLap(100, 0);
  it.each([
    ["right of travel is positive", -1.5, 1.5],
    ["left of travel is negative", 1.5, -1.5],
  ])("%s", (_n, y, expected) => {
    expect(signedLineDistance(base, { worldX: 505, worldY: y }, 0.505)).toBeCloseTo(expected);
  });

  it("skips zero-length segments and needs two points", () => {
    const twin = [sample({ trackPct: 0, worldX: 0 }), sample({ trackPct: 0.5, worldX: 0 }), sample({ trackPct: 1, worldX: 10 })];
    expect(signedLineDistance(twin, { worldX: 5, worldY: 2 }, 0.5)).toBeCloseTo(-2);
    expect(signedLineDistance(twin.slice(0, 2), { worldX: 5, worldY: 2 }, 0.5)).toBeNull();
    expect(signedLineDistance(twin.slice(0, 1), { worldX: 5, worldY: 2 }, 0.5)).toBeNull();
  });
});

describe("buildComparisonRows", () => {
  it.each([
    [[1200, 3500], 2000],
    [[300], 500],
    [[2500], 2000],
    [[800, 600], 800],
  ])("laps of %j samples give %i rows on fractions x/count", (sizes, count) => {
    const rows = buildComparisonRows(sizes.map((n, i) => ({ lapId: `l${i}`, samples: straightLap(n, 0) })), 4000);
    expect(rows.length).toBe(count);
    expect(rows[1].trackPct).toBe(1 / count);
    expect(rows[count - 1].trackPct).toBe((count - 1) / count);
    expect(rows[count - 1].distance).toBeCloseTo(((count - 1) / count) * 4000);
  });

  it("gives no rows for no laps; a single lap has delta and line 0", () => {
    expect(buildComparisonRows([], 1000)).toEqual([]);
    const rows = buildComparisonRows([{ lapId: "a", samples: straightLap(600, 50) }], 1000);
    expect(rows.every((r) => r.delta_a === 0 && r.line_a === 0)).toBe(true);
    expect(rows[10].throttle_a).toBe(100);
    expect(rows[10].absActive_a).toBeNull();
  });

  it("delta is the time behind the base whatever the start time; line follows the side", () => {
    const rows = buildComparisonRows(
      [{ lapId: "base", samples: straightLap(600, 100) }, { lapId: "b", samples: straightLap(600, 7, -1.5, 0.4) }],
      1000,
    );
    const half = rows[300];
    expect(half.trackPct).toBe(0.5);
    expect(half.delta_b).toBeCloseTo(0.2, 3);
    expect(half.line_b).toBeCloseTo(1.5);
  });

  it("a base lap that normalisation rejects leaves others' delta and line none but their channels filled", () => {
    const rows = buildComparisonRows([{ lapId: "bad", samples: straightLap(5, 0) }, { lapId: "b", samples: straightLap(600, 0) }], 1000);
    expect(rows.length).toBe(600);
    expect(rows[100].speed_bad).toBeNull();
    expect(rows[100].delta_b).toBeNull();
    expect(rows[100].line_b).toBeNull();
    expect(rows[100].speed_b).toBe(100);
  });
});

describe("comparison rows against the samples they come from", () => {
  // Uneven fractions, a repeated fraction, flags and gears that change, fractional rpm: every
  // channel of every row is the lap's sample at that row's fraction, as the charts read it.
  const lap = (n: number, start: number, y: number) =>
    Array.from({ length: n }, (_, i) =>
      sample({
        trackPct: i % 7 === 3 ? (i - 1) / n : (i + (i % 3) * 0.2) / n,
        sessionTime: start + i * 0.1 + (i % 5) * 0.003,
        worldX: (i / n) * 1000,
        worldY: y + Math.sin(i) * 0.2,
        speedKmh: 100 + (i % 11) * 3.7,
        throttle: (i * 37) % 256,
        brake: (i * 13) % 256,
        rpm: 5000 + i * 1.3,
        gear: 1 + (i % 6),
        flags: (i % 4 === 0 ? 8 : 0) | (i % 6 === 0 ? 16 : 0),
      }),
    );
  it("gives each lap's channels, delta and line at every row", () => {
    const laps = [
      { lapId: "a-1", samples: lap(620, 0, 0) },
      { lapId: "b-2", samples: lap(580, 50, 2) },
    ];
    const rows = buildComparisonRows(laps, 1000);
    const [base, other] = laps.map((l) => normalizeLap(l.samples));
    expect(rows.length).toBe(Math.max(500, base.length, other.length));
    for (const row of rows.filter((_, i) => i % 7 === 0)) {
      const b = sampleAtTrackPct(base, row.trackPct)!;
      const s = sampleAtTrackPct(other, row.trackPct)!;
      const c = toChartSample(s);
      expect(row["speed_b-2"]).toBe(c.speedKph);
      expect(row["throttle_b-2"]).toBe(Math.round(c.throttle * 100));
      expect(row["brake_b-2"]).toBe(Math.round(c.brake * 100));
      expect([row["gear_b-2"], row["rpm_b-2"]]).toEqual([c.gear, c.rpm]);
      expect([row["absActive_b-2"], row["tcActive_b-2"]]).toEqual([c.absActive ? 5 : null, c.tcActive ? 10 : null]);
      expect(row["delta_b-2"]).toBeCloseTo(s.sessionTime - other[0].sessionTime - (b.sessionTime - base[0].sessionTime), 9);
      expect(row["line_b-2"]).toBeCloseTo(signedLineDistance(smoothPath(base), s, row.trackPct)!, 9);
      expect([row["delta_a-1"], row["line_a-1"], row["speed_a-1"]]).toEqual([0, 0, b.speedKmh]);
    }
  });
});

describe("a comparison built again as laps join and leave", () => {
  // A lap that weaves about its line and runs at its own pace, so that every channel, delta and line
  // differs from lap to lap.
  const weaving = (n: number, start: number, y: number, slower: number) =>
    straightLap(n, start, y, slower).map((s, i) => ({ ...s, worldY: y + Math.sin(i / 9) * 0.8, speedKmh: 100 + ((i * 7) % 40), flags: i % 5 === 0 ? 9 : 1 }));
  // The same laps as new lists, so that nothing computed for the originals can be reused.
  const fresh = (laps: { lapId: string; samples: StoredSample[] }[], trackLength: number) =>
    buildComparison(laps.map((l) => ({ lapId: l.lapId, samples: l.samples.map((s) => ({ ...s })) })), trackLength);
  const expectSame = (table: ComparisonTable, expected: ComparisonTable) => {
    expect(table.length).toBe(expected.length);
    expect([...table.keys()].sort()).toEqual([...expected.keys()].sort());
    expect(table.distance).toEqual(expected.distance);
    for (const key of expected.keys()) expect(table.column(key), key).toEqual(expected.column(key));
  };
  const a = { lapId: "s-1", samples: weaving(620, 0, 0, 0) };
  const b = { lapId: "s-2", samples: weaving(640, 200, 1.5, 0.7) };
  const c = { lapId: "s-3", samples: weaving(610, 400, -1, -0.4) };

  it("a lap joining is the only one measured, and the comparison is the one built from scratch", () => {
    const two = buildComparison([a, b], 1000);
    const three = buildComparison([a, b, c], 1000);
    for (const key of two.keys()) expect(three.column(key), key).toBe(two.column(key));
    expectSame(three, fresh([a, b, c], 1000));
  });

  it("a new base, a finer grid or a new track length measures the laps again", () => {
    const before = buildComparison([a, b], 1000);
    const rebased = buildComparison([b, a], 1000);
    expectSame(rebased, fresh([b, a], 1000));
    expect(rebased.column("delta_s-2")!.every((v) => v === 0)).toBe(true);
    expect(rebased.column("delta_s-1")).not.toEqual(before.column("delta_s-1"));

    const long = { lapId: "s-9", samples: weaving(900, 600, 0.5, 0.2) };
    const finer = buildComparison([a, b, long], 1000);
    expect(finer.length).toBe(900);
    expectSame(finer, fresh([a, b, long], 1000));
    expectSame(buildComparison([a, b], 2500), fresh([a, b], 2500));
  });

  it("a range and added columns read as the rows they come from", () => {
    const table = buildComparison([a, b], 1000);
    const rows = buildComparisonRows([a, b], 1000);
    const range = tableRange(table, 412.5, 700);
    const kept = focusRows(rows, [700, 412.5]);
    expect(range.length).toBe(kept.length);
    expect(Array.from({ length: range.length }, (_, i) => range.row(i))).toEqual(kept);
    expect(range.column("speed_s-2")).toEqual(kept.map((r) => r["speed_s-2"]));
    expect(range.row(range.length)).toBeUndefined();
    expect(tableRange(table, -1, 2000)).toBe(table);

    const centre = table.trackPct.map((p) => p * 10);
    const more = withColumns(table, new Map([["centerX", centre]]));
    expect(more.row(40)).toEqual({ ...rows[40], centerX: centre[40] });
    expect(tableRange(more, 412.5, 700).column("centerX")).toEqual(kept.map((r) => r.trackPct * 10));
    expect(table.column("centerX")).toBeUndefined();
  });
});
