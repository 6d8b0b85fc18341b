// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { chartTooltipHtml, lapSeriesName, tooltipPlacement, type TooltipRowFormatter, type TooltipSeries } from "./ChartTooltip";

type Row = Record<string, unknown>;

const rowsOf = (html: string) => {
  const el = document.createElement("div");
  el.innerHTML = html;
  return {
    head: el.querySelector(".ldc-tip-head")?.textContent,
    rows: [...el.querySelectorAll(".ldc-tip-row")].map((r) => [r.querySelector(".ldc-tip-name")?.textContent, r.querySelector(".ldc-tip-note")?.textContent ?? null, r.querySelector(".ldc-tip-val")?.textContent]),
  };
};

describe("ChartTooltip", () => {
  const series: TooltipSeries[] = [
    { key: "speed_a", name: "Kestrel · L3", color: "#f00", lapId: "a" },
    { key: "speed_b", name: "Kestrel (Dec 14, 16:05) · L3", color: "#0f0", lapId: "b" },
    { key: "absActive_a", name: "ABS", color: "#fa0" },
  ];

  it("gives the caller's formatter each series' value, name, series and the hovered row; rows without a value or content are left out", () => {
    const seen: unknown[] = [];
    const format: TooltipRowFormatter<Row> = (value, name, s, row) => {
      seen.push([value, name, s.key, row.distance]);
      return s.lapId ? { name: `<${name}>`, value: `${value} km/h`, note: row.absActive_a != null && s.lapId === "a" ? "ABS" : null } : null;
    };
    const html = chartTooltipHtml("445 m", series, { distance: 445, speed_a: 61, speed_b: null, absActive_a: 5 }, format);
    expect(rowsOf(html)).toEqual({ head: "445 m", rows: [["<Kestrel · L3>", "ABS", "61 km/h"]] });
    expect(seen).toEqual([
      [61, "Kestrel · L3", "speed_a", 445],
      [5, "ABS", "absActive_a", 445],
    ]);
  });

  // The box never crosses the plot area's right edge, nor its chart's left edge (the y axis's room).
  it.each([
    ["near the left edge: to the right, up to the right edge", 100, 1000, 60, { left: 124, right: null, maxWidth: 876 }],
    ["at the right edge: to the left, up to the chart's left edge", 995, 1000, 60, { left: null, right: 29, maxWidth: 1031 }],
    ["in a narrow plot, right of centre", 200, 300, 60, { left: null, right: 124, maxWidth: 236 }],
    ["with no room at all", 0, 10, 0, { left: 24, right: null, maxWidth: 0 }],
  ])("places the box %s", (_what, pointer, area, axis, place) => {
    const got = tooltipPlacement(pointer, area, axis);
    expect(got).toEqual(place);
    const rightEdge = got.left !== null ? got.left + got.maxWidth : area - got.right!;
    const leftEdge = got.left !== null ? got.left : area - got.right! - got.maxWidth;
    expect(rightEdge).toBeLessThanOrEqual(Math.max(area, pointer + 24));
    expect(leftEdge).toBeGreaterThanOrEqual(-axis);
  });

  it.each([
    ["Kestrel K9 LMH · L3", 3, "Kestrel K9 LMH · L3"],
    ["My fast lap", 3, "My fast lap · L3"],
    ["Kestrel · L13", 3, "Kestrel · L13 · L3"],
  ])("names lap %s (%i) once", (label, n, name) => expect(lapSeriesName(label, n)).toBe(name));
});
