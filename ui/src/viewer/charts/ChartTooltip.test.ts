// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { chartTooltipHtml, lapSeriesName, tooltipLeft, type TooltipRowFormatter, type TooltipSeries } from "./ChartTooltip";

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

  it.each([
    ["room on the right", 100, 150, 1000, 124],
    ["no room on the right", 900, 150, 1000, 726],
    ["no room on either side", 100, 150, 200, 0],
  ])("places the box with %s", (_what, pointer, box, area, left) => expect(tooltipLeft(pointer, box, area)).toBe(left));

  it.each([
    ["Kestrel K9 LMH · L3", 3, "Kestrel K9 LMH · L3"],
    ["My fast lap", 3, "My fast lap · L3"],
    ["Kestrel · L13", 3, "Kestrel · L13 · L3"],
  ])("names lap %s (%i) once", (label, n, name) => expect(lapSeriesName(label, n)).toBe(name));
});
