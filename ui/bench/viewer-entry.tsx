// The viewer's pages as one script for the page benchmark, mounted in the application's own web
// engine against an in-memory stand-in of the local API.
import { createElement } from "react";
import { flushSync } from "react-dom";
import { createRoot, type Root } from "react-dom/client";
import "../src/lib/safeLocale";
import { buildComparisonRows } from "../src/viewer/alignment";
import { drawPreview, type LivePreview } from "../src/viewer/LiveDebugWindow";
import { LocalComparePage } from "../src/viewer/LocalComparePage";
import { LocalSessionDetailPage } from "../src/viewer/LocalSessionDetailPage";
import type { FetchJson } from "../src/viewer/localApi";
import { normalizeLap } from "../src/lib/telemetry";
import "../src/styles/index.css";

const SESSION = "bench-session";

// One lap round an ellipse, as the API sends it (pedals as fractions).
function apiLap(n: number, lap: number, slower: number) {
  return Array.from({ length: n }, (_, i) => {
    const pct = i / n;
    const a = pct * 2 * Math.PI;
    return {
      sessionTime: 100 * lap + pct * (90 + slower), trackPct: pct, lap, throttle: (i % 300) / 300, brake: i % 500 < 40 ? 0.8 : 0,
      steering: Math.sin(a), gear: 2 + Math.floor(((i % 400) / 400) * 5), speedKmh: 120 + 80 * Math.sin(a * 3), rpm: 6000 + 3000 * Math.sin(a * 5),
      worldX: 600 * Math.cos(a) + slower, worldY: 350 * Math.sin(a), latG: 0.5, lonG: 0.1, pathLateral: 0, trackEdge: 5, fuelDl: 400, tireTempAvg: 40,
      flags: i % 500 < 40 ? 9 : 1,
    };
  });
}

function standIn(lapCount: number, samples: number): FetchJson {
  const laps = Array.from({ length: lapCount }, (_, i) => ({
    id: `l${i + 1}`, sessionId: SESSION, lapNumber: i + 1, lapTime: 90 + i * 0.1, sector1: 30, sector2: 30, sector3: 30 + i * 0.1,
    isValid: true, pitted: false, isOutLap: false, incidentCount: 0, metadata: null, tireCompound: "M",
  }));
  const session = { id: SESSION, sim: "le_mans_ultimate", sessionType: "practice", trackName: "Bench Ring", trackConfig: null, trackLength: 4000, carName: "Bench Car", startedAt: new Date().toISOString(), metadata: null };
  const telemetry = new Map(laps.map((l) => [l.lapNumber, { samples: apiLap(samples, l.lapNumber, l.lapNumber * 0.2) }]));
  return (async (path: string) => {
    const m = path.match(/\/laps\/(\d+)\/telemetry$/);
    if (m) return telemetry.get(Number(m[1]));
    if (path.endsWith("/extended")) return { samples: [] };
    if (path.endsWith("/extended/summary")) return { laps: [] };
    if (path.endsWith("/standings")) return { drivers: [], snapshots: [] };
    return { session, laps };
  }) as FetchJson;
}

let root: Root | null = null;
function mount(el: ReturnType<typeof createElement>) {
  const host = document.createElement("div");
  host.style.width = "1800px";
  document.body.innerHTML = "";
  document.body.appendChild(host);
  root?.unmount();
  root = createRoot(host);
  root.render(el);
}

const frame = () => new Promise((r) => requestAnimationFrame(r));
async function until(check: () => boolean, limit = 30000): Promise<void> {
  const end = performance.now() + limit;
  while (!check()) {
    if (performance.now() > end) throw new Error("timed out");
    await frame();
  }
}
const count = (sel: string) => document.querySelectorAll(sel).length;

declare global {
  interface Window {
    pfViewerBench?: Record<string, (...args: never[]) => unknown>;
  }
}

window.pfViewerBench = {
  // Session detail with one lap of that many samples, to its map drawn.
  async openSession(samples: number) {
    const t0 = performance.now();
    mount(createElement(LocalSessionDetailPage, { sessionId: SESSION, fetchJson: standIn(1, samples), onBack: () => {}, onOpenCompare: () => {} }));
    await until(() => count('[data-testid="track-map-outline"]') > 0);
    return performance.now() - t0;
  },
  // The compare page with lapCount laps: from choosing the last lap to every chart and trace drawn.
  async compare(lapCount: number, samples: number) {
    const fetchJson = standIn(lapCount, samples);
    mount(createElement(LocalComparePage, { sessions: [], fetchJson, initialSessionId: SESSION, onBack: () => {}, onOpenSession: () => {} }));
    await until(() => count('[data-testid="compare-lap-toggle"]') >= lapCount);
    const toggles = () => [...document.querySelectorAll<HTMLButtonElement>('[data-testid="compare-lap-toggle"]')];
    for (let i = 0; i < lapCount - 1; i++) {
      toggles()[i].click();
      await until(() => count('[data-testid="compare-analysis-lap"]') === i + 1);
    }
    await until(() => count('[data-testid="track-map-trace"]') === lapCount - 1);
    const t0 = performance.now();
    toggles()[lapCount - 1].click();
    await until(() => count('[data-testid="track-map-trace"]') === lapCount && count('[data-testid^="chart-"] canvas') >= 7);
    return performance.now() - t0;
  },
  // One hover step on the speed chart with every chart following, averaged over moves.
  hover(moves: number) {
    const over = document.querySelector<HTMLElement>('[data-testid="chart-speed"] .u-over');
    if (!over) throw new Error("no chart");
    const r = over.getBoundingClientRect();
    const t0 = performance.now();
    for (let i = 0; i < moves; i++) {
      const x = r.left + 5 + ((i * 37) % Math.max(1, r.width - 10));
      flushSync(() => over.dispatchEvent(new MouseEvent("mousemove", { clientX: x, clientY: r.top + r.height / 2, bubbles: true })));
    }
    return (performance.now() - t0) / moves;
  },
  // What rebuilding the rows would cost: the alignment of the same laps.
  rowsRebuild(lapCount: number, samples: number) {
    const laps = Array.from({ length: lapCount }, (_, i) => ({
      lapId: `x${i}`,
      samples: apiLap(samples, i + 1, i).map((s) => ({ ...s, replayFrame: 0, clutch: 0, throttle: Math.round(s.throttle * 255), brake: Math.round(s.brake * 255), steering: 0, latG: 5, lonG: 1 })),
    }));
    const t0 = performance.now();
    buildComparisonRows(laps, 4000);
    return performance.now() - t0;
  },
  // Copying and sorting the same samples by lap fraction, the reference of the load figures.
  reference(lapCount: number, samples: number) {
    const laps = Array.from({ length: lapCount }, (_, i) => apiLap(samples, i + 1, i));
    const t0 = performance.now();
    for (const lap of laps) normalizeLap(lap.map((s) => ({ ...s })).sort((a, b) => a.trackPct - b.trackPct));
    return performance.now() - t0;
  },
  // A live-debug drawing of that many points (fastest of batches of 10), and a bare polyline of as many.
  liveDraw(points: number) {
    const canvas = document.createElement("canvas");
    canvas.style.width = "1200px";
    canvas.style.height = "800px";
    document.body.appendChild(canvas);
    const raw = Array.from({ length: points }, (_, i) => {
      const a = (i / points) * 2 * Math.PI;
      return [600 * Math.cos(a), 350 * Math.sin(a), 0.5, i % 10 === 0 ? 0 : 5, i / points, 50, 500] as [number, number, number, number, number, number, number];
    });
    const reply: LivePreview = {
      map: null, carPath: raw.map(([x, y]) => [x, y] as [number, number]), rawPoints: raw, sampleCount: points, sessionId: "s",
      trackName: "Bench", debugInfo: null, availableLaps: [1], currentLap: 1,
    };
    const fastest = (fn: () => void) => {
      let best = Infinity;
      for (let r = 0; r < 15; r++) {
        const t0 = performance.now();
        for (let b = 0; b < 10; b++) fn();
        best = Math.min(best, (performance.now() - t0) / 10);
      }
      return best;
    };
    const draw = fastest(() => drawPreview(canvas, reply, 1, { x: 0, y: 0 }));
    const ctx = canvas.getContext("2d")!;
    const bare = fastest(() => {
      ctx.clearRect(0, 0, canvas.width, canvas.height);
      ctx.beginPath();
      raw.forEach(([x, y], i) => (i === 0 ? ctx.moveTo(600 + x, 400 + y) : ctx.lineTo(600 + x, 400 + y)));
      ctx.stroke();
    });
    canvas.remove();
    return { draw, bare };
  },
};
