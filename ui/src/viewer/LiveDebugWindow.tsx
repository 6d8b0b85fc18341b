// The live track-map debug window: polls the recording's preview 600 ms after each answer and
// draws the raw car path, the centre line and edges rebuilt per sample, and the vehicle, with
// zoom, pan, a lap filter, pause and a hover panel for any sample.
import { useCallback, useEffect, useRef, useState } from "react";
import { errorText, invokeCommand } from "../lib/bridge";
import { hoverLines, liveTransform, nearestRawPoint, perSampleTrack, vehicleCenter, wheelZoom, type LiveTransform, type RawPoint } from "./liveDebug";
import { mapPoints, type TrackMap } from "./viewerTypes";
import "./viewer.css";

export interface LivePreview {
  map: TrackMap | null;
  carPath: [number, number][];
  rawPoints: RawPoint[];
  sampleCount: number;
  sessionId: string | null;
  trackName: string | null;
  debugInfo: string | null;
  availableLaps: number[];
  currentLap: number | null;
}

const POLL_GAP_MS = 600;
type P = { x: number; y: number };

function stroke(ctx: CanvasRenderingContext2D, pts: readonly P[], t: LiveTransform) {
  ctx.beginPath();
  pts.forEach((p, i) => {
    const c = t.toCanvas(p.x, p.y);
    if (i === 0) ctx.moveTo(c.x, c.y);
    else ctx.lineTo(c.x, c.y);
  });
  ctx.stroke();
}

export function drawPreview(canvas: HTMLCanvasElement, reply: LivePreview | null, zoom: number, pan: P): LiveTransform | null {
  const d = window.devicePixelRatio || 1;
  canvas.width = Math.max(1, Math.round(canvas.clientWidth * d));
  canvas.height = Math.max(1, Math.round(canvas.clientHeight * d));
  const ctx = canvas.getContext("2d");
  if (!ctx) return null;
  ctx.fillStyle = "#111";
  ctx.fillRect(0, 0, canvas.width, canvas.height);
  const center = mapPoints(reply?.map?.centerLine);
  if (!reply || (reply.carPath.length === 0 && !reply.map)) {
    ctx.fillStyle = "#666";
    ctx.font = `${14 * d}px monospace`;
    ctx.fillText("Waiting for live data...", 20 * d, 30 * d);
    return null;
  }
  const bounds: P[] = reply.carPath.map(([x, y]) => ({ x, y }));
  if (reply.map) bounds.push(...center, ...mapPoints(reply.map.leftEdge), ...mapPoints(reply.map.rightEdge));
  const t = liveTransform(bounds, canvas.width, canvas.height, d, zoom, pan);
  if (!t) return null;
  const track = perSampleTrack(reply.rawPoints);
  if (track && track.center.length > 2) {
    ctx.beginPath();
    [...track.left, ...track.right.slice().reverse()].forEach((p, i) => {
      const c = t.toCanvas(p.x, p.y);
      if (i === 0) ctx.moveTo(c.x, c.y);
      else ctx.lineTo(c.x, c.y);
    });
    ctx.closePath();
    ctx.fillStyle = "rgba(255,255,255,0.07)";
    ctx.fill();
    ctx.globalAlpha = 0.7;
    ctx.lineWidth = 0.8 * d;
    ctx.strokeStyle = "#00e5ff";
    stroke(ctx, track.left, t);
    ctx.strokeStyle = "#76ff03";
    stroke(ctx, track.right, t);
    ctx.globalAlpha = 0.9;
    ctx.lineWidth = d;
    ctx.strokeStyle = "#00ff90";
    stroke(ctx, track.center, t);
    ctx.globalAlpha = 1;
  }
  if (reply.carPath.length > 1) {
    ctx.globalAlpha = 0.4;
    ctx.lineWidth = 0.5 * d;
    ctx.strokeStyle = "#f44";
    stroke(
      ctx,
      reply.carPath.map(([x, y]) => ({ x, y })),
      t,
    );
    ctx.globalAlpha = 1;
  }
  const raw = reply.rawPoints;
  if (raw.length > 0) {
    const last = raw[raw.length - 1];
    const c = t.toCanvas(last[0], last[1]);
    ctx.fillStyle = "#fff";
    ctx.beginPath();
    ctx.arc(c.x, c.y, 4 * d, 0, Math.PI * 2);
    ctx.fill();
    const v = vehicleCenter(raw);
    if (v) {
      const vc = t.toCanvas(v.x, v.y);
      ctx.fillStyle = "#ff0";
      ctx.beginPath();
      ctx.arc(vc.x, vc.y, 3 * d, 0, Math.PI * 2);
      ctx.fill();
    }
  }
  ctx.fillStyle = "#888";
  ctx.font = `${11 * d}px monospace`;
  ctx.fillText(`${reply.sampleCount} samples`, 8 * d, canvas.height - 8 * d);
  return t;
}

function lapButtonStyle(active: boolean, live: boolean, dim: boolean) {
  return {
    background: active ? (live ? "#0a0" : "#36f") : "#333",
    border: active ? (live ? "1px solid #0f0" : "1px solid #69f") : "1px solid #555",
    color: active ? "#fff" : "#aaa",
    opacity: dim ? 0.5 : 1,
  };
}

export function LiveDebugWindow() {
  const [reply, setReply] = useState<LivePreview | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [paused, setPaused] = useState(false);
  const [filter, setFilter] = useState<"live" | number>("live");
  const [zoom, setZoom] = useState(1);
  const [pan, setPan] = useState<P>({ x: 0, y: 0 });
  const [hover, setHover] = useState<{ x: number; y: number; index: number } | null>(null);
  const canvas = useRef<HTMLCanvasElement | null>(null);
  const transform = useRef<LiveTransform | null>(null);
  const dragStart = useRef<{ x: number; y: number; pan: P } | null>(null);

  // One loop per filter while not paused; a stopped loop drops its last answer.
  useEffect(() => {
    if (paused) return;
    let running = true;
    let timer: number | undefined;
    const poll = async () => {
      try {
        const next = await invokeCommand<LivePreview>("get_live_track_map_preview", { lapFilter: filter === "live" ? null : [filter] });
        if (!running) return;
        setReply(next);
        setError(null);
      } catch (e) {
        if (!running) return;
        setError(errorText(e));
      }
      if (running) timer = window.setTimeout(poll, POLL_GAP_MS);
    };
    void poll();
    return () => {
      running = false;
      window.clearTimeout(timer);
    };
  }, [paused, filter]);

  const redraw = useCallback(() => {
    if (canvas.current) transform.current = drawPreview(canvas.current, reply, zoom, pan);
  }, [reply, zoom, pan]);
  useEffect(() => {
    redraw();
    window.addEventListener("resize", redraw);
    return () => window.removeEventListener("resize", redraw);
  }, [redraw]);

  // The wheel must be able to cancel the page's scroll, which React's passive listener cannot.
  useEffect(() => {
    const el = canvas.current;
    if (!el) return;
    const onWheel = (e: WheelEvent) => {
      e.preventDefault();
      setZoom((z) => wheelZoom(z, e.deltaY));
    };
    el.addEventListener("wheel", onWheel, { passive: false });
    return () => el.removeEventListener("wheel", onWheel);
  }, []);

  const d = () => window.devicePixelRatio || 1;
  const onMouseMove = (e: React.MouseEvent<HTMLCanvasElement>) => {
    const rect = e.currentTarget.getBoundingClientRect();
    const px = e.clientX - rect.left;
    const py = e.clientY - rect.top;
    if (dragStart.current) {
      const s = dragStart.current;
      setPan({ x: s.pan.x + (e.clientX - s.x) * d(), y: s.pan.y + (e.clientY - s.y) * d() });
      setHover(null);
      return;
    }
    const raw = reply?.rawPoints ?? [];
    if (raw.length === 0 || !transform.current) return;
    const world = transform.current.toWorld(px * d(), py * d());
    const i = nearestRawPoint(raw, world);
    setHover(i === null ? null : { x: px, y: py, index: i });
  };

  const laps = reply?.availableLaps ?? [];
  const mapCount = reply?.map ? mapPoints(reply.map.centerLine).length : null;
  const lines = hover && reply && reply.rawPoints[hover.index] ? hoverLines(reply.rawPoints, hover.index) : null;

  return (
    <div className="ld" data-testid="live-debug">
      <div className="ld-header">
        <span style={{ color: filter === "live" ? "#0f0" : "#888", fontWeight: 700 }}>LIVE</span>
        <span data-testid="live-track">{reply?.trackName ?? "No session"}</span>
        <span data-testid="live-samples">Samples: {reply?.sampleCount ?? 0}</span>
        <span data-testid="live-map">Map: {mapCount === null ? "none" : `${mapCount} pts`}</span>
        {reply?.debugInfo ? (
          <span style={{ color: "#fa0", fontSize: 10 }} data-testid="live-debug-info">
            {reply.debugInfo}
          </span>
        ) : null}
        <span data-testid="live-zoom">Zoom: {zoom.toFixed(1)}x</span>
        {laps.length > 0 ? (
          <span className="ld-laps">
            Lap:
            <button type="button" data-testid="live-lap-live" style={lapButtonStyle(filter === "live", true, false)} onClick={() => setFilter("live")}>
              Live{reply?.currentLap != null ? ` (${reply.currentLap})` : ""}
            </button>
            {laps.map((n) => (
              <button
                type="button"
                key={n}
                data-testid="live-lap"
                data-lap={n}
                style={lapButtonStyle(filter === n, false, filter === "live" && reply?.currentLap === n)}
                onClick={() => setFilter(n)}
              >
                {n}
              </button>
            ))}
          </span>
        ) : null}
        <button
          type="button"
          data-testid="live-reset"
          onClick={() => {
            setZoom(1);
            setPan({ x: 0, y: 0 });
          }}
        >
          Reset
        </button>
        <span className="vw-grow" />
        <button
          type="button"
          data-testid="live-pause"
          style={{ background: paused ? "#0a0" : "#a00", color: "#fff", border: "none" }}
          onClick={() => setPaused((p) => !p)}
        >
          {paused ? "Resume" : "Pause"}
        </button>
      </div>
      {error ? (
        <div className="ld-error" style={{ color: "#f66" }} data-testid="live-error">
          {error}
        </div>
      ) : null}
      <div className="ld-canvas-box">
        <canvas
          ref={canvas}
          className="ld-canvas"
          data-testid="live-canvas"
          onMouseDown={(e) => (dragStart.current = { x: e.clientX, y: e.clientY, pan })}
          onMouseUp={() => (dragStart.current = null)}
          onMouseLeave={() => {
            dragStart.current = null;
            setHover(null);
          }}
          onMouseMove={onMouseMove}
        />
        {lines && hover ? (
          <pre className="ld-hover" data-testid="live-hover" style={{ left: hover.x + 14, top: hover.y - 10 }}>
            {lines.head.join("\n")}
            {"\n"}
            <span style={{ color: "#00ff90" }}>Center</span>
            {lines.center}
            {"\n"}
            <span style={{ color: "#00e5ff" }}>Left</span>
            {lines.left}
            {"\n"}
            <span style={{ color: "#76ff03" }}>Right</span>
            {lines.right}
          </pre>
        ) : null}
      </div>
      <div className="ld-legend">
        <span><span style={{ color: "#00ff90" }}>---</span> center</span>
        <span><span style={{ color: "#00e5ff" }}>---</span> left</span>
        <span><span style={{ color: "#76ff03" }}>---</span> right</span>
        <span><span style={{ color: "#f44" }}>---</span> car path</span>
        <span><span style={{ color: "#fff" }}>●</span> vehicle</span>
        <span><span style={{ color: "#ff0" }}>●</span> center pos</span>
      </div>
    </div>
  );
}
