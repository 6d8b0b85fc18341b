// One telemetry channel over the distance along the lap, for several laps, drawn on a canvas. All
// charts share one cursor sync key, so hovering one shows the cursor and tooltip of every chart at
// the same distance; a click pins, a drag beyond 10 m reports a distance range. Hover and pin only
// move overlays: the rows are never rebuilt here.
import { memo, useEffect, useLayoutEffect, useMemo, useRef } from "react";
import uPlot from "uplot";
import "uplot/dist/uPlot.min.css";
import type { ComparisonRow, ComparisonTable } from "../alignment";
import { ChartContainer, useChart, type ChartConfig } from "./ChartContainer";
import { distanceHeading, distanceTick, exceedsDrag, releaseAction, tooltipValue } from "./chartFormat";
import type { HoverStore } from "./hoverStore";
import { updateSeries } from "./seriesUpdate";
import { chartTooltipHtml, lapSeriesName, tooltipPlacement, type TooltipRowFormatter, type TooltipSeries } from "./ChartTooltip";

export interface AnalysisLapRef {
  info: { lapId: string; label: string; lapNumber: number };
  color: string;
}

export interface ExtraLine {
  dataKey: string;
  color: string;
  label: string;
  dashed: boolean;
}

type Bound = number | "auto";

export interface LapDistanceChartProps {
  title: string;
  unit?: string;
  data: ComparisonTable;
  laps: readonly AnalysisLapRef[];
  dataKeyPrefix: string;
  hoverDistance?: number | null;
  // Followed without a render when given; it then stands in for hoverDistance.
  hoverStore?: HoverStore;
  isPinned?: boolean;
  onHover: (pct: number | null) => void;
  onTogglePin?: (pct: number | null) => void;
  onZoom?: (range: [number, number]) => void;
  xDomain?: [number, number];
  highlightArea?: [number, number] | null;
  domain?: [Bound, Bound];
  valueFormatter?: (v: number) => string;
  tooltipValueFormatter?: (v: number) => string;
  tooltipNoteFormatter?: (lapId: string, row: ComparisonRow) => string | null;
  // What each tooltip row says; by default the series' name, the formatted value and the note.
  tooltipRowFormatter?: TooltipRowFormatter<ComparisonRow>;
  zeroLine?: boolean;
  // The y axis spans at least -minSpan to +minSpan, so that noise about 0 reads as a flat line
  // instead of being stretched over the chart's height.
  minSpan?: number;
  extraLines?: readonly ExtraLine[];
  testId?: string;
}

export const SYNC_KEY = "desktop-analysis-workspace";
const HEIGHT = 140;
const MUTED = "hsl(217 4% 45%)";
const BORDER = "hsl(217 12% 12.7%)";

export const LapDistanceChart = memo(function LapDistanceChart(props: LapDistanceChartProps) {
  const config = useMemo(() => {
    const c: ChartConfig = {};
    for (const lap of props.laps) c[`${props.dataKeyPrefix}_${lap.info.lapId}`] = { label: lapSeriesName(lap.info.label, lap.info.lapNumber), color: lap.color };
    return c;
  }, [props.laps, props.dataKeyPrefix]);
  return (
    <div className="ldc" data-testid={props.testId ?? `chart-${props.dataKeyPrefix}`}>
      <div className="ldc-title">
        <span>{props.title}</span>
        {props.unit ? <span className="ldc-unit">{props.unit}</span> : null}
      </div>
      <ChartContainer config={config}>
        <ChartCanvas {...props} />
      </ChartContainer>
    </div>
  );
});

interface SeriesKey {
  key: string;
  extra?: ExtraLine;
  lap?: AnalysisLapRef;
}

const splinePath = uPlot.paths.spline!();
const linearPath = uPlot.paths.linear!();
// A monotone curve where the rows are sparser than the pixels; where there are more rows than
// pixels (a whole lap of 2,000 rows on a few hundred), the straight path gives the same picture and
// keeps each pixel column's lowest and highest value, at a fraction of the curve's cost.
const lapLinePath: uPlot.Series.PathBuilder = (u, si, i0, i1) => (i1 - i0 > u.bbox.width / 2 ? linearPath : splinePath)(u, si, i0, i1);

const seriesId = (k: SeriesKey) => `${k.key}:${k.extra?.color ?? k.lap?.color}`;

function seriesOptions({ extra, lap }: SeriesKey): uPlot.Series {
  return {
    stroke: extra ? extra.color : lap!.color,
    width: extra ? 0.7 : 0.82,
    dash: extra?.dashed ? [4, 3] : undefined,
    spanGaps: true,
    points: { show: false },
    paths: lapLinePath,
  };
}

interface Live {
  props: LapDistanceChartProps;
  keys: SeriesKey[];
  showTooltip?: (u: uPlot) => void;
  drag: { start: number | null; end: number | null; dragged: boolean };
}

function ChartCanvas(props: LapDistanceChartProps) {
  const { config } = useChart();
  const host = useRef<HTMLDivElement | null>(null);
  const plot = useRef<uPlot | null>(null);
  const overlays = useRef<{ hover: HTMLDivElement; highlight: HTMLDivElement; drag: HTMLDivElement; tip: HTMLDivElement } | null>(null);
  const live = useRef<Live>({ props, keys: [], drag: { start: null, end: null, dragged: false } });
  const pointerInside = useRef(false);
  const frame = useRef<HTMLElement | null>(null);
  // The plot area's size and offset, read once after each resize: read at each move or frame, after
  // the marks were moved, they would have the page laid out again before it is drawn.
  const overBox = useRef<{ width: number; height: number; left: number } | null>(null);
  live.current.props = props;

  const { data, laps, dataKeyPrefix, extraLines } = props;
  const store = props.hoverStore;
  // Series order: extra lines under the laps.
  const keys = useMemo<SeriesKey[]>(
    () => [...(extraLines ?? []).map((l) => ({ key: l.dataKey, extra: l })), ...laps.map((l) => ({ key: `${dataKeyPrefix}_${l.info.lapId}`, lap: l }))],
    [extraLines, laps, dataKeyPrefix],
  );
  // The table's own columns, shared by every chart that draws them; a key without a column has no
  // values.
  const aligned = useMemo<uPlot.AlignedData>(() => {
    let none: null[] | null = null;
    const ys = keys.map(({ key }) => data.column(key) ?? (none ??= new Array<null>(data.length).fill(null)));
    return [data.distance, ...ys] as uPlot.AlignedData;
  }, [data, keys]);
  live.current.keys = keys;
  const seriesSignature = keys.map(seriesId).join("|");
  // The plot is made anew only when its scales change; a lap added or removed is a series added to
  // or removed from the plot there is, so that the other laps are not drawn from scratch again.
  const structure = `${props.domain?.join(",")}|${store ? "store" : "sync"}`;
  const drawnSignature = useRef("");
  const drawnSeries = useRef<string[]>([]);
  const drawnData = useRef<uPlot.AlignedData | null>(null);
  const domainKey = `${props.xDomain?.[0]}|${props.xDomain?.[1]}`;
  const drawnDomain = useRef(domainKey);

  useEffect(() => {
    const el = host.current;
    if (!el) return;
    frame.current = el.closest<HTMLElement>(".ldc");
    const domain = live.current.props.domain;
    const yRange: uPlot.Range.Function = (_u, min, max) => {
      let lo = domain && domain[0] !== "auto" ? domain[0] : min;
      let hi = domain && domain[1] !== "auto" ? domain[1] : max;
      const span = live.current.props.minSpan;
      if (span !== undefined && span > 0) {
        lo = Math.min(lo ?? 0, -span);
        hi = Math.max(hi ?? 0, span);
      }
      if (lo === hi || lo === null || hi === null) return [(lo ?? 0) - 1, (hi ?? 0) + 1];
      return [lo, hi];
    };
    const opts: uPlot.Options = {
      width: Math.max(100, el.clientWidth),
      height: HEIGHT,
      legend: { show: false },
      pxAlign: false,
      scales: {
        x: {
          time: false,
          range: (_u, min, max) => {
            const d = live.current.props.xDomain;
            return d ? [d[0], d[1]] : [min, max];
          },
        },
        y: { range: yRange },
      },
      axes: [
        {
          stroke: MUTED,
          font: "10px Inter, sans-serif",
          grid: { show: false },
          ticks: { show: false },
          values: (_u, splits) => splits.map((v) => distanceTick(v)),
          size: 22,
        },
        {
          stroke: MUTED,
          font: "10px Inter, sans-serif",
          size: 60,
          grid: { show: true, stroke: MUTED, width: 0.5, dash: [3, 3] },
          ticks: { show: false },
          values: (_u, splits) => splits.map((v) => (live.current.props.valueFormatter ? live.current.props.valueFormatter(v) : String(v))),
        },
      ],
      // The library's cursor follows the pointer in this chart alone (its dots and the tooltip); the
      // hover line of every chart follows the page's hover store. Keeping the charts in step through
      // the library as well would move a cursor, its dots and a line in every chart at each move,
      // and the page would repaint most of its area each time.
      cursor: {
        sync: store ? undefined : { key: SYNC_KEY, setSeries: false },
        drag: { x: false, y: false, setScale: false },
        y: false,
        x: !store,
        points: {
          size: (_u, si) => (live.current.keys[si - 1]?.lap ? (live.current.props.isPinned ? 8 : 6) : 0),
          fill: (_u, si) => live.current.keys[si - 1]?.lap?.color ?? "transparent",
          stroke: (_u, si) => live.current.keys[si - 1]?.lap?.color ?? "transparent",
        },
      },
      series: [{}, ...live.current.keys.map(seriesOptions)],
      hooks: {
        draw: [
          (u) => {
            // How many laps the canvas holds as drawn, for whoever waits for a lap to show.
            const ks = live.current.keys;
            if (frame.current) frame.current.dataset.drawnLaps = String(ks.filter((k, i) => k.lap && u.data[i + 1]?.some((v) => v != null)).length);
            if (!live.current.props.zeroLine) return;
            const y = u.valToPos(0, "y", true);
            if (y < u.bbox.top || y > u.bbox.top + u.bbox.height) return;
            const ctx = u.ctx;
            ctx.save();
            ctx.strokeStyle = BORDER;
            ctx.lineWidth = 1;
            ctx.beginPath();
            ctx.moveTo(u.bbox.left, y);
            ctx.lineTo(u.bbox.left + u.bbox.width, y);
            ctx.stroke();
            ctx.restore();
          },
        ],
        setCursor: [(u) => live.current.showTooltip?.(u)],
        setSize: [
          () => {
            overBox.current = null;
          },
        ],
        setScale: [
          (u, key) => {
            // The drawn value range, for whoever reads the chart from outside (tests, tools).
            if (key === "y" && frame.current) {
              frame.current.dataset.yMin = String(u.scales.y.min);
              frame.current.dataset.yMax = String(u.scales.y.max);
            }
            placeOverlays();
          },
        ],
      },
    };
    const u = new uPlot(opts, aligned, el);
    plot.current = u;
    drawnSignature.current = seriesSignature;
    drawnSeries.current = live.current.keys.map(seriesId);
    drawnData.current = aligned;

    const mk = (cls: string) => {
      const d = document.createElement("div");
      d.className = cls;
      u.over.appendChild(d);
      return d;
    };
    overlays.current = { highlight: mk("ldc-highlight"), drag: mk("ldc-drag"), hover: mk("ldc-hover"), tip: mk("ldc-tip") };

    const hovered = (): { distance: number; pct: number } | null => {
      const idx = u.cursor.idx;
      if (idx === null || idx === undefined) return null;
      const table = live.current.props.data;
      if (!(idx >= 0 && idx < table.length)) return null;
      const x = u.data[0][idx];
      return { distance: typeof x === "number" ? x : table.distance[idx], pct: table.trackPct[idx] };
    };
    const drag = live.current.drag;
    const down = () => {
      const h = hovered();
      if (h) {
        drag.start = h.distance;
        drag.end = h.distance;
        drag.dragged = false;
      }
    };
    const enter = () => {
      pointerInside.current = true;
    };
    const move = () => {
      pointerInside.current = true;
      const h = hovered();
      live.current.props.onHover(h ? h.pct : null);
      if (drag.start !== null && h) {
        drag.end = h.distance;
        if (exceedsDrag(drag.start, drag.end)) drag.dragged = true;
        placeOverlays();
      }
    };
    const up = () => {
      const action = releaseAction(drag.start, drag.end, drag.dragged);
      const p = live.current.props;
      if (action.kind === "zoom") p.onZoom?.(action.range);
      else if (action.kind === "pin") p.onTogglePin?.(hovered()?.pct ?? null);
      drag.start = drag.end = null;
      drag.dragged = false;
      placeOverlays();
    };
    const leave = () => {
      pointerInside.current = false;
      overlays.current?.tip && (overlays.current.tip.style.display = "none");
      live.current.props.onHover(null);
      drag.start = drag.end = null;
      drag.dragged = false;
      placeOverlays();
    };
    const noSelect = (e: Event) => e.preventDefault();
    u.over.addEventListener("mouseenter", enter);
    u.over.addEventListener("mousedown", down);
    u.over.addEventListener("mousemove", move);
    u.over.addEventListener("mouseup", up);
    u.over.addEventListener("mouseleave", leave);
    u.over.addEventListener("dragstart", noSelect);
    u.over.addEventListener("selectstart", noSelect);
    placeOverlays();

    const resize = new ResizeObserver(() => {
      const w = el.clientWidth;
      if (w > 0 && w !== u.width) u.setSize({ width: w, height: HEIGHT });
    });
    resize.observe(el);
    return () => {
      resize.disconnect();
      u.destroy();
      plot.current = null;
      overlays.current = null;
      overBox.current = null;
    };
    // The plot is rebuilt only when its series change; data and marks are applied below.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [structure]);

  // Series and data follow the props before the page is painted, so that a lap's trace shows in
  // the same frame as the rest of the page's change.
  useLayoutEffect(() => {
    const u = plot.current;
    if (!u || drawnSignature.current === seriesSignature) return;
    u.batch(() => {
      if (!updateSeries(u, drawnSeries.current, keys.map(seriesId), (j) => seriesOptions(keys[j]))) {
        for (let i = u.series.length - 1; i >= 1; i--) u.delSeries(i);
        for (const k of keys) u.addSeries(seriesOptions(k));
      }
      u.setData(aligned, true);
    });
    drawnSignature.current = seriesSignature;
    drawnSeries.current = keys.map(seriesId);
    drawnData.current = aligned;
    // The x range is read from the live props when the data is set: that draw showed the domain
    // too, and the first lap's new domain must not draw every lap a second time.
    drawnDomain.current = domainKey;
    placeOverlays();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [seriesSignature, keys]);

  useLayoutEffect(() => {
    const u = plot.current;
    if (!u || (drawnData.current === aligned && drawnDomain.current === domainKey)) return;
    drawnData.current = aligned;
    drawnDomain.current = domainKey;
    u.setData(aligned, true);
    placeOverlays();
  }, [aligned, domainKey]);

  useEffect(() => {
    placeOverlays();
  }, [props.hoverDistance, props.isPinned, props.highlightArea?.[0], props.highlightArea?.[1]]);

  useEffect(() => {
    if (!store) return;
    placeOverlays();
    // However many moves a frame brings, the line moves once, in the frame about to be drawn.
    let frameId = 0;
    const stop = store.subscribe(() => {
      if (!frameId)
        frameId = requestAnimationFrame(() => {
          frameId = 0;
          placeHover();
        });
    });
    return () => {
      stop();
      cancelAnimationFrame(frameId);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [store]);

  function areaOf(u: uPlot): { width: number; height: number; left: number } {
    if (overBox.current) return overBox.current;
    const box = { width: u.over.clientWidth || u.bbox.width, height: u.over.clientHeight || HEIGHT, left: u.over.offsetLeft };
    // A plot not laid out yet (hidden) is measured again next time.
    if (u.over.clientWidth > 0) overBox.current = box;
    return box;
  }

  function xPos(u: uPlot, v: number): number {
    return u.valToPos(v, "x");
  }

  function placeSpan(el: HTMLDivElement, u: uPlot, a: number | null | undefined, b: number | null | undefined) {
    if (a === null || a === undefined || b === null || b === undefined) {
      el.style.display = "none";
      return;
    }
    const x1 = Math.max(0, Math.min(xPos(u, a), xPos(u, b)));
    const x2 = Math.min(areaOf(u).width, Math.max(xPos(u, a), xPos(u, b)));
    if (!(x2 > x1)) {
      el.style.display = "none";
      return;
    }
    el.style.display = "block";
    el.style.left = `${x1}px`;
    el.style.width = `${x2 - x1}px`;
  }

  function placeOverlays() {
    const u = plot.current;
    const o = overlays.current;
    if (!u || !o) return;
    const p = live.current.props;
    placeSpan(o.highlight, u, p.highlightArea?.[0], p.highlightArea?.[1]);
    const d = live.current.drag;
    placeSpan(o.drag, u, d.start, d.start !== null && d.end !== null ? d.end : null);
    placeHover();
  }

  function placeHover() {
    const u = plot.current;
    const o = overlays.current;
    if (!u || !o) return;
    const p = live.current.props;
    const at = p.hoverStore ? p.hoverStore.get().distance : p.hoverDistance;
    if (at === null || at === undefined) {
      o.hover.style.display = "none";
    } else {
      const x = xPos(u, at);
      o.hover.style.display = x >= 0 && x <= areaOf(u).width ? "block" : "none";
      o.hover.style.transform = `translateX(${x}px)`;
      o.hover.style.opacity = p.isPinned ? "1" : "0.6";
    }
  }

  // One tooltip on the page: the chart under the pointer shows it, inside its own box; the charts
  // kept in step show only their cursor.
  live.current.showTooltip = showTooltip;
  function showTooltip(u: uPlot) {
    const o = overlays.current;
    if (!o) return;
    const idx = u.cursor.idx;
    const p = live.current.props;
    const row = idx === null || idx === undefined ? undefined : p.data.row(idx);
    if (!pointerInside.current || !row || u.cursor.left === undefined || u.cursor.left < 0) {
      if (o.tip.style.display !== "none") o.tip.style.display = "none";
      return;
    }
    const series: TooltipSeries[] = keys.map(({ key, extra, lap }) => ({
      key,
      // Extra lines carry their own label ("ABS", "Center"), never the raw key.
      name: lap ? lapSeriesName(lap.info.label, lap.info.lapNumber) : extra!.label || extra!.dataKey,
      color: config[key]?.color ?? extra?.color ?? "#888",
      lapId: lap?.info.lapId,
    }));
    const format: TooltipRowFormatter<ComparisonRow> =
      p.tooltipRowFormatter ??
      ((value, name, s, r) => ({
        name,
        value: tooltipValue(value, p.tooltipValueFormatter, p.valueFormatter),
        note: s.lapId ? p.tooltipNoteFormatter?.(s.lapId, r) : null,
      }));
    const tip = o.tip;
    // The box takes the side of the pointer with more room and never more than that room, so it
    // needs no measuring: its names wrap instead of running past the chart's edge.
    const area = areaOf(u);
    const place = tooltipPlacement(u.cursor.left, area.width, area.left);
    tip.innerHTML = chartTooltipHtml(distanceHeading(row.distance), series, row, format);
    tip.style.left = place.left === null ? "auto" : `${place.left}px`;
    tip.style.right = place.right === null ? "auto" : `${place.right}px`;
    tip.style.maxWidth = `${place.maxWidth}px`;
    tip.style.minWidth = `${Math.min(150, place.maxWidth)}px`;
    tip.style.maxHeight = `${Math.max(40, area.height - 6)}px`;
    tip.style.display = "block";
  }

  return <div ref={host} className="ldc-plot" style={{ cursor: "crosshair", userSelect: "none" }} />;
}
