// @vitest-environment jsdom
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import type { OutlinePoint } from "../lib/telemetry";
import { TrackMapView, type LapTrace, type PositionSource } from "./TrackMapView";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

function circle(r: number, n: number): OutlinePoint[] {
  return Array.from({ length: n + 1 }, (_, i) => ({ x: r * Math.cos((2 * Math.PI * i) / n), y: r * Math.sin((2 * Math.PI * i) / n) }));
}

function source(start: number | null): PositionSource & { set(v: number | null): void } {
  let at = start;
  const listeners = new Set<() => void>();
  return {
    get: () => at,
    set(v) {
      at = v;
      for (const l of [...listeners]) l();
    },
    subscribe(l) {
      listeners.add(l);
      return () => listeners.delete(l);
    },
  };
}

const nextFrame = () => act(() => new Promise<void>((resolve) => requestAnimationFrame(() => resolve())));

const centres = (root: ParentNode, testId: string) =>
  [...root.querySelectorAll(`[data-testid="${testId}"]`)].map((el) => {
    const c = el.tagName === "circle" ? el : el.querySelector("circle")!;
    return { x: Number(c.getAttribute("cx")), y: Number(c.getAttribute("cy")) };
  });

describe("track map markers following a moving place", () => {
  const outline = circle(100, 80);
  const traces: LapTrace[] = [
    { points: circle(104, 200), color: "#f00" },
    { points: circle(96, 60), color: "#0f0" },
  ];
  const colors = traces.map((t) => t.color);
  let host: HTMLDivElement | null = null;
  afterEach(() => host?.remove());

  it("stand where markers given as props stand, move with the place, leave with it and leave the lines alone", async () => {
    const place = source(null);
    host = document.createElement("div");
    document.body.appendChild(host);
    const root = createRoot(host);
    await act(async () => root.render(<TrackMapView outline={outline} lapTraces={traces} positionSource={place} markerColors={colors} />));
    expect(host.querySelector('[data-testid="track-map-car"]')).toBeNull();
    expect(host.querySelectorAll('[data-testid="track-map-marker"]')).toHaveLength(0);
    const line = host.querySelector('[data-testid="track-map-trace"]');
    expect(line).not.toBeNull();

    for (const pct of [0.1, 0.37, 0.8]) {
      place.set(pct);
      await nextFrame();
      const still = document.createElement("div");
      const stillRoot = createRoot(still);
      await act(async () =>
        stillRoot.render(
          <TrackMapView outline={outline} lapTraces={traces} carPosition={pct} otherPositions={colors.map((color, i) => ({ trackPct: pct, color, label: String(i + 1) }))} />,
        ),
      );
      expect(centres(host, "track-map-car")).toEqual(centres(still, "track-map-car"));
      expect(centres(host, "track-map-marker")).toEqual(centres(still, "track-map-marker"));
      expect([...host.querySelectorAll('[data-testid="track-map-marker"] text')].map((t) => t.textContent)).toEqual(["1", "2"]);
      await act(async () => stillRoot.unmount());
    }
    // The lines are the ones first drawn: a move redraws the markers only.
    expect(host.querySelector('[data-testid="track-map-trace"]')).toBe(line);

    place.set(null);
    await nextFrame();
    expect(host.querySelector('[data-testid="track-map-car"]')).toBeNull();
    expect(host.querySelectorAll('[data-testid="track-map-marker"]')).toHaveLength(0);
    await act(async () => root.unmount());
  });
});
