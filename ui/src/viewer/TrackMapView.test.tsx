import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import type { OutlinePoint } from "../lib/telemetry";
import { TrackMapView, type LapTrace } from "./TrackMapView";

// A circle of n points whose first half is drawn with many more points than its second, as a slow
// corner is; radius r, so a lap trace can run outside the outline.
function unevenCircle(r: number, dense: number, sparse: number): OutlinePoint[] {
  const pts: OutlinePoint[] = [];
  for (let i = 0; i < dense; i++) pts.push({ x: r * Math.cos((Math.PI * i) / dense), y: r * Math.sin((Math.PI * i) / dense) });
  for (let i = 0; i <= sparse; i++) pts.push({ x: r * Math.cos(Math.PI + (Math.PI * i) / sparse), y: r * Math.sin(Math.PI + (Math.PI * i) / sparse) });
  return pts;
}

function circleAt(html: string, testId: string): { x: number; y: number }[] {
  const out: { x: number; y: number }[] = [];
  const re = new RegExp(`data-testid="${testId}"[^>]*?>\\s*<circle[^>]*?cx="([-\\d.e]+)"[^>]*?cy="([-\\d.e]+)"|<circle(?=[^>]*data-testid="${testId}")[^>]*?cx="([-\\d.e]+)"[^>]*?cy="([-\\d.e]+)"`, "g");
  for (const m of html.matchAll(re)) out.push({ x: Number(m[1] ?? m[3]), y: Number(m[2] ?? m[4]) });
  return out;
}

describe("track map markers", () => {
  const outline = unevenCircle(100, 40, 40);
  const traces: LapTrace[] = [
    { points: unevenCircle(108, 120, 10), color: "#f00" },
    { points: unevenCircle(94, 10, 120), color: "#0f0" },
  ];

  it.each([0, 0.1, 0.3, 0.5, 0.77, 1])("at fraction %d the car and marker 1 stand on one point of lap 1", (pct) => {
    const html = renderToStaticMarkup(
      <TrackMapView
        outline={outline}
        lapTraces={traces}
        carPosition={pct}
        otherPositions={traces.map((t, i) => ({ trackPct: pct, color: t.color, label: String(i + 1) }))}
      />,
    );
    const [car] = circleAt(html, "track-map-car");
    const markers = circleAt(html, "track-map-marker");
    expect(car).toBeDefined();
    expect(markers).toHaveLength(2);
    expect(Math.hypot(markers[0].x - car.x, markers[0].y - car.y)).toBeLessThan(0.01);
  });

  it("puts lap 2's marker on lap 2, apart from the car on lap 1", () => {
    const html = renderToStaticMarkup(
      <TrackMapView outline={outline} lapTraces={traces} carPosition={0.25} otherPositions={traces.map((t) => ({ trackPct: 0.25, color: t.color }))} />,
    );
    const [car] = circleAt(html, "track-map-car");
    const markers = circleAt(html, "track-map-marker");
    expect(Math.hypot(markers[1].x - car.x, markers[1].y - car.y)).toBeGreaterThan(1);
  });
});
