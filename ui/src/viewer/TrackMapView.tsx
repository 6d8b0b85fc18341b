// A track drawn as a vector image fitted into a fixed box: outline, edges, lap traces, markers and
// a highlighted range, inside a zoom-and-pan surface with buttons and a mini map. In developer mode
// the pointer inspects outline points.
import { Minus, Plus, RotateCcw } from "lucide-react";
import { memo, useCallback, useEffect, useMemo, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import { MiniMap, TransformComponent, TransformWrapper, type ReactZoomPanPinchRef } from "react-zoom-pan-pinch";
import type { OutlinePoint } from "../lib/telemetry";
import {
  fitMap,
  markerUnit,
  nearestIndex,
  miniMapSize,
  MAX_SCALE,
  MIN_SCALE,
  pointAlong,
  drawTolerance,
  polylinePath,
  rangeKey,
  rangeSlice,
  surfacePath,
  thinnedPath,
  visiblePoints,
  traceWidth,
  wheelScale,
  zoomToSlice,
} from "./trackMapGeometry";

export interface LapTrace {
  points: OutlinePoint[];
  color: string;
}

export interface OtherPosition {
  trackPct: number;
  color: string;
  label?: string;
}

// A place on the lap (a fraction of it) that changes often, told to whoever listens.
export interface PositionSource {
  get(): number | null;
  subscribe(listener: () => void): () => void;
}

export interface TrackMapViewProps {
  outline: OutlinePoint[];
  leftEdge?: OutlinePoint[];
  rightEdge?: OutlinePoint[];
  lapTraces?: LapTrace[];
  carPosition?: number | null;
  otherPositions?: OtherPosition[];
  // When given, the car and one numbered marker per colour stand at the source's place, followed by
  // the markers alone: the map is not drawn again when the place moves. It stands in for
  // carPosition and otherPositions.
  positionSource?: PositionSource;
  markerColors?: readonly string[];
  zoomTrackPct?: [number, number] | null;
  devMode?: boolean;
  width?: number;
  height?: number;
  flipY?: boolean;
}

const MUTED = "hsl(var(--muted-foreground))";
export function TrackMapView({
  outline,
  leftEdge = [],
  rightEdge = [],
  lapTraces = [],
  carPosition = null,
  otherPositions = [],
  positionSource,
  markerColors = [],
  zoomTrackPct = null,
  devMode = false,
  width = 400,
  height = 300,
  flipY = false,
}: TrackMapViewProps) {
  const zoomRef = useRef<ReactZoomPanPinchRef | null>(null);
  const [scale, setScale] = useState(1);
  const [inspected, setInspected] = useState<number | null>(null);
  const appliedKey = useRef<string | null>(null);
  const frame = useRef<number | null>(null);
  const pendingPointer = useRef<{ x: number; y: number } | null>(null);
  const svgRef = useRef<SVGSVGElement | null>(null);

  const traceLists = useMemo(() => lapTraces.map((t) => t.points), [lapTraces]);
  const fitted = useMemo(
    () => fitMap(outline, leftEdge, rightEdge, traceLists, width, height, flipY),
    [outline, leftEdge, rightEdge, traceLists, width, height, flipY],
  );
  const slice = useMemo(() => rangeSlice(fitted.outline, zoomTrackPct), [fitted.outline, zoomTrackPct]);
  const key = rangeKey(zoomTrackPct);

  // A new size recentres at scale 1 shortly after it settles.
  useEffect(() => {
    const timer = window.setTimeout(() => zoomRef.current?.centerView(1, 0), 50);
    return () => window.clearTimeout(timer);
  }, [width, height]);

  useEffect(() => {
    if (key === null) {
      if (appliedKey.current !== null) zoomRef.current?.resetTransform(0);
      appliedKey.current = null;
      return;
    }
    if (key === appliedKey.current) return;
    const target = zoomToSlice(slice, width, height);
    if (!target) return;
    appliedKey.current = key;
    zoomRef.current?.setTransform(target.x, target.y, target.scale, 200);
  }, [key, slice, width, height]);

  // Without a zoom range a change of the drawing returns the view to its first placement.
  useEffect(() => {
    if (appliedKey.current === null) zoomRef.current?.resetTransform(0);
  }, [width, height, fitted]);

  useEffect(
    () => () => {
      if (frame.current !== null) cancelAnimationFrame(frame.current);
    },
    [],
  );

  const inspect = useCallback(
    (e: ReactPointerEvent<SVGSVGElement>) => {
      if (!devMode || !svgRef.current) return;
      const rect = svgRef.current.getBoundingClientRect();
      pendingPointer.current = {
        x: ((e.clientX - rect.left) / rect.width) * width,
        y: ((e.clientY - rect.top) / rect.height) * height,
      };
      if (frame.current !== null) return;
      frame.current = requestAnimationFrame(() => {
        frame.current = null;
        const p = pendingPointer.current;
        if (p) setInspected(nearestIndex(fitted.outline, p.x, p.y));
      });
    },
    [devMode, width, height, fitted.outline],
  );

  const mini = useMemo(() => miniMapSize(width, height), [width, height]);
  const boxRef = useRef<HTMLDivElement | null>(null);
  // The wheel zooms about the pointer in proportion to the scroll, not by a fixed step per event.
  useEffect(() => {
    const box = boxRef.current;
    if (!box) return;
    const onWheel = (e: WheelEvent) => {
      const z = zoomRef.current;
      const wrapper = z?.instance.wrapperComponent;
      if (!z || !wrapper || e.deltaY === 0) return;
      e.preventDefault();
      const { scale: s, positionX: x, positionY: y } = z.instance.state;
      const next = wheelScale(s, e.deltaY, e.deltaMode);
      if (next === s) return;
      const r = wrapper.getBoundingClientRect();
      const mx = e.clientX - r.left;
      const my = e.clientY - r.top;
      z.setTransform(mx - ((mx - x) * next) / s, my - ((my - y) * next) / s, next, 0);
    };
    box.addEventListener("wheel", onWheel, { passive: false });
    return () => box.removeEventListener("wheel", onWheel);
  }, [outline.length >= 10]);
  const miniState = useRef<{ down: boolean; frame: number | null; at: { x: number; y: number } | null }>({ down: false, frame: null, at: null });
  const centreOnMini = useCallback(() => {
    miniState.current.frame = null;
    const z = zoomRef.current;
    const at = miniState.current.at;
    if (!z || !at) return;
    const s = z.instance.state.scale;
    const wrapper = z.instance.wrapperComponent;
    const vw = wrapper?.clientWidth ?? width;
    const vh = wrapper?.clientHeight ?? height;
    z.setTransform(-(at.x * width * s - vw / 2), -(at.y * height * s - vh / 2), s, 150);
  }, [width, height]);
  const miniPointer = (e: ReactPointerEvent<HTMLDivElement>, phase: "down" | "move" | "up") => {
    if (phase === "up") {
      miniState.current.down = false;
      return;
    }
    if (phase === "down") {
      e.currentTarget.setPointerCapture(e.pointerId);
      miniState.current.down = true;
    } else if (!miniState.current.down) return;
    const rect = e.currentTarget.getBoundingClientRect();
    miniState.current.at = { x: (e.clientX - rect.left) / rect.width, y: (e.clientY - rect.top) / rect.height };
    if (phase === "down") centreOnMini();
    else if (miniState.current.frame === null) miniState.current.frame = requestAnimationFrame(centreOnMini);
  };

  // Path texts and the static layers are built once per drawing, so a moving marker redraws only itself.
  const tolerance = drawTolerance(scale);
  // The fitted edges keep their identity while the bounds hold, and with it the surface.
  const surface = useMemo(
    () => surfacePath(visiblePoints(fitted.leftEdge, tolerance), visiblePoints(fitted.rightEdge, tolerance)) ?? undefined,
    [fitted.leftEdge, fitted.rightEdge, tolerance],
  );
  const paths = useMemo(
    () => ({
      surface,
      left: thinnedPath(fitted.leftEdge, tolerance) ?? undefined,
      right: thinnedPath(fitted.rightEdge, tolerance) ?? undefined,
      centre: thinnedPath(fitted.outline, tolerance),
      slice: polylinePath(visiblePoints(slice, tolerance)),
      traces: fitted.traces.map((t) => thinnedPath(t, tolerance)),
    }),
    [fitted, slice, tolerance, surface],
  );
  const edges = fitted.leftEdge.length > 0 && fitted.rightEdge.length > 0;
  const drawing = useMemo(
    () => (
      <>
        {edges ? (
          <>
            <path d={paths.surface} fill={MUTED} fillOpacity={0.15} stroke="none" />
            <path d={paths.left} fill="none" stroke={MUTED} strokeOpacity={0.4} strokeWidth={1.15} strokeLinejoin="round" />
            <path d={paths.right} fill="none" stroke={MUTED} strokeOpacity={0.4} strokeWidth={1.15} strokeLinejoin="round" />
          </>
        ) : null}
        {paths.centre ? (
          <path
            d={paths.centre}
            data-testid="track-map-outline"
            fill="none"
            stroke={MUTED}
            strokeOpacity={0.4}
            strokeWidth={edges ? 1.2 : 2.4}
            strokeLinecap="round"
            strokeLinejoin="round"
          />
        ) : null}
        {paths.slice && slice.length >= 2 ? (
          <path
            d={paths.slice}
            data-testid="track-map-range"
            fill="none"
            stroke="rgba(100, 160, 255, 0.35)"
            strokeWidth={3.1}
            strokeLinecap="round"
            strokeLinejoin="round"
          />
        ) : null}
      </>
    ),
    [paths, edges, slice.length],
  );
  const tw = traceWidth(scale);
  const traceLayer = useMemo(
    () =>
      paths.traces.map((d, i) =>
        d ? (
          <path
            key={i}
            d={d}
            data-testid="track-map-trace"
            fill="none"
            stroke={lapTraces[i]?.color}
            strokeWidth={tw}
            strokeOpacity={0.7}
            strokeLinecap="round"
            strokeLinejoin="round"
          />
        ) : null,
      ),
    [paths, lapTraces, tw],
  );
  const miniDrawing = useMemo(
    () => (
      <svg width={width} height={height} viewBox={`0 0 ${width} ${height}`}>
        {paths.centre ? <path d={paths.centre} fill="none" stroke="#fff" strokeWidth={2} strokeOpacity={0.7} /> : null}
        {paths.traces.map((d, i) => (d ? <path key={i} d={d} fill="none" stroke={lapTraces[i]?.color} strokeWidth={2} strokeOpacity={0.8} /> : null))}
      </svg>
    ),
    [paths, lapTraces, width, height],
  );

  if (outline.length < 10) {
    return (
      <div className="tm-empty" style={{ width, height }} data-testid="track-map-empty">
        No track map available
      </div>
    );
  }

  const mu = markerUnit(scale);
  const firstTrace = fitted.traces[0] ?? [];
  const crosshair = devMode || firstTrace.length >= 2;

  return (
    <div className="tm" ref={boxRef} style={{ width, height }} data-testid="track-map" data-zoom={scale.toFixed(3)}>
      <TransformWrapper
        ref={zoomRef}
        initialScale={1}
        minScale={MIN_SCALE}
        maxScale={MAX_SCALE}
        limitToBounds
        centerOnInit
        centerZoomedOut
        disablePadding
        wheel={{ disabled: true }}
        panning={{ velocityDisabled: true }}
        doubleClick={{ disabled: true }}
        onTransform={(_ref, state) => setScale(state.scale)}
      >
        <TransformComponent wrapperStyle={{ width, height }}>
          <svg
            ref={svgRef}
            width={width}
            height={height}
            viewBox={`0 0 ${width} ${height}`}
            style={{ cursor: crosshair ? "crosshair" : undefined, display: "block" }}
            onPointerMove={inspect}
            onPointerLeave={() => setInspected(null)}
          >
            {drawing}
            {traceLayer}
            {positionSource ? (
              <FollowingMarkers source={positionSource} colors={markerColors} fitted={fitted} mu={mu} />
            ) : (
              <Markers fitted={fitted} mu={mu} carPosition={carPosition} otherPositions={otherPositions} />
            )}
            {devMode && inspected !== null ? (
              <Inspection index={inspected} outline={outline} leftEdge={leftEdge} rightEdge={rightEdge} fitted={fitted} />
            ) : null}
          </svg>
        </TransformComponent>
        <div className="tm-buttons">
          <button type="button" aria-label="Zoom out" data-testid="track-map-zoom-out" onClick={() => zoomRef.current?.zoomOut()}>
            <Minus size={12} />
          </button>
          <button type="button" aria-label="Zoom in" data-testid="track-map-zoom-in" onClick={() => zoomRef.current?.zoomIn()}>
            <Plus size={12} />
          </button>
          <button type="button" aria-label="Reset view" data-testid="track-map-reset" onClick={() => zoomRef.current?.resetTransform()}>
            <RotateCcw size={12} />
          </button>
        </div>
        <div
          className="tm-mini"
          data-testid="track-map-minimap"
          // Only a zoomed map needs it; at full view it would cover the map's lower left.
          style={{ width: mini.width, height: mini.height, visibility: scale > 1.01 ? "visible" : "hidden" }}
          onPointerDown={(e) => miniPointer(e, "down")}
          onPointerMove={(e) => miniPointer(e, "move")}
          onPointerUp={(e) => miniPointer(e, "up")}
          onPointerCancel={(e) => miniPointer(e, "up")}
        >
          <MiniMap width={mini.width} height={mini.height} panning={false} borderColor="rgba(255,255,255,0.3)">
            {miniDrawing}
          </MiniMap>
        </div>
      </TransformWrapper>
      {devMode && inspected === null ? (
        <div className="tm-dev">
          <div>DEV MODE</div>
          <div>Hover track to inspect</div>
          <div>Center: {outline.length} pts</div>
          {leftEdge.length > 0 ? <div>Left Edge: {leftEdge.length} pts</div> : null}
          {rightEdge.length > 0 ? <div>Right Edge: {rightEdge.length} pts</div> : null}
        </div>
      ) : null}
    </div>
  );
}

type Fitted = ReturnType<typeof fitMap>;

// The car and each lap's numbered marker stand on the drawn lap they belong to (the car on the
// first), measured along it, so that marker 1 and the car meet at one distance.
const Markers = memo(function Markers({
  fitted,
  mu,
  carPosition,
  otherPositions,
}: {
  fitted: Fitted;
  mu: number;
  carPosition: number | null;
  otherPositions: readonly OtherPosition[];
}) {
  const pathFor = (i: number) => (fitted.traces[i]?.length >= 2 ? fitted.traces[i] : fitted.outline);
  const car = carPosition !== null && fitted.outline.length > 0 ? pointAlong(pathFor(0), carPosition) : null;
  return (
    <>
      {otherPositions.map((o, i) => {
        const p = pointAlong(pathFor(i), o.trackPct);
        return (
          <g key={i} data-testid="track-map-marker">
            <circle cx={p.x} cy={p.y} r={2.9 * mu} fill={o.color} fillOpacity={0.8} />
            {o.label ? (
              <text x={p.x} y={p.y - 6.5 * mu} fontSize={6.4 * mu} fontWeight={500} fill={o.color} textAnchor="middle">
                {o.label}
              </text>
            ) : null}
          </g>
        );
      })}
      {car ? (
        <circle
          data-testid="track-map-car"
          cx={car.x}
          cy={car.y}
          r={3.2 * mu}
          fill="hsl(var(--primary))"
          stroke="hsl(var(--primary-foreground))"
          strokeWidth={1.1 * mu}
        />
      ) : null}
    </>
  );
});

// The markers at a source's place, drawn again at most once a frame however fast the place moves.
// They are rendered after the frame is drawn, not inside it: the frame that answers a move then
// carries only the charts' marks, and the map's markers follow in the next one.
function FollowingMarkers({ source, colors, fitted, mu }: { source: PositionSource; colors: readonly string[]; fitted: Fitted; mu: number }) {
  const [pct, setPct] = useState<number | null>(() => source.get());
  useEffect(() => {
    let frame = 0;
    const stop = source.subscribe(() => {
      if (frame) return;
      frame = requestAnimationFrame(() => {
        frame = 0;
        setPct(source.get());
      });
    });
    setPct(source.get());
    return () => {
      stop();
      cancelAnimationFrame(frame);
    };
  }, [source]);
  const others = useMemo(() => (pct === null ? [] : colors.map((color, i) => ({ trackPct: pct, color, label: String(i + 1) }))), [pct, colors]);
  return <Markers fitted={fitted} mu={mu} carPosition={pct} otherPositions={others} />;
}

function Inspection({
  index,
  outline,
  leftEdge,
  rightEdge,
  fitted,
}: {
  index: number;
  outline: OutlinePoint[];
  leftEdge: OutlinePoint[];
  rightEdge: OutlinePoint[];
  fitted: Fitted;
}) {
  const p = fitted.outline[index];
  if (!p) return null;
  const world = outline[index];
  const l = leftEdge[index];
  const r = rightEdge[index];
  const fl = fitted.leftEdge[index];
  const fr = fitted.rightEdge[index];
  const pair = (q: OutlinePoint | undefined) => (q ? `${q.x.toFixed(2)}, ${q.y.toFixed(2)}` : "—");
  const pct = outline.length > 1 ? `${((index / (outline.length - 1)) * 100).toFixed(1)}%` : "";
  const widthText = l && r ? Math.hypot(l.x - r.x, l.y - r.y).toFixed(2) : "—";
  const lines: [string, string, boolean][] = [
    [`[${index}] ${pct}`, "#facc15", true],
    [`X: ${world ? world.x.toFixed(2) : "—"}`, "#fff", false],
    [`Y: ${world ? world.y.toFixed(2) : "—"}`, "#fff", false],
    [`Left: ${pair(l)}`, "#4ade80", false],
    [`Right: ${pair(r)}`, "#fb923c", false],
    [`Width: ${widthText}`, "#facc15", false],
  ];
  return (
    <g pointerEvents="none" data-testid="track-map-inspect">
      {fl ? (
        <>
          <line x1={p.x} y1={p.y} x2={fl.x} y2={fl.y} stroke="#4ade80" strokeDasharray="2" strokeWidth={0.8} />
          <circle cx={fl.x} cy={fl.y} r={1} fill="#4ade80" stroke="#000" strokeWidth={0.8} />
        </>
      ) : null}
      {fr ? (
        <>
          <line x1={p.x} y1={p.y} x2={fr.x} y2={fr.y} stroke="#fb923c" strokeDasharray="2" strokeWidth={0.8} />
          <circle cx={fr.x} cy={fr.y} r={1} fill="#fb923c" stroke="#000" strokeWidth={0.8} />
        </>
      ) : null}
      <rect x={p.x + 6} y={p.y - 31} width={55} height={41} rx={2} fill="rgba(0,0,0,0.88)" />
      {lines.map(([text, color, bold], i) => (
        <text key={i} x={p.x + 8} y={p.y - 26 + i * 6.5} fontSize={5} fontFamily="var(--font-mono)" fill={color} fontWeight={bold ? 700 : 400}>
          {text}
        </text>
      ))}
    </g>
  );
}
