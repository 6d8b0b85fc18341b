// Up to four comparable laps from up to four sessions of one sim, track and layout, aligned on one
// distance axis: the map with each lap's line, line distance and time delta against a base lap,
// and the speed, pedal, gear and rpm channels. A range dragged on a chart focuses every chart and
// zooms the map onto it.
import { ArrowLeft, Eye, EyeOff, Plus, X } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { Group, Panel, Separator } from "react-resizable-panels";
import { Button } from "../components/ui/Button";
import { errorText } from "../lib/bridge";
import { formatLapTime, isFlippedMapSim } from "../lib/format";
import { buildOutline, lapPath, type StoredSample } from "../lib/telemetry";
import type { LapTime } from "../lib/types";
import { buildComparison, tableRange, withColumns, type ComparisonRow, type ComparisonTable } from "./alignment";
import { tooltipValue } from "./charts/chartFormat";
import type { TooltipRowFormatter } from "./charts/ChartTooltip";
import { createHoverStore, type HoverStore } from "./charts/hoverStore";
import { LapDistanceChart, type ExtraLine } from "./charts/LapDistanceChart";
import {
  LAP_PALETTE,
  LISTED_LAPS,
  MAX_LAPS,
  MAX_SLOTS,
  anchorSession,
  datedLabels,
  deltaLabel,
  isComparable,
  isCompatible,
  lapLabel,
  lapStatus,
  lineAtFraction,
  matchesSearch,
  pickBase,
  rangeLabel,
  rankLaps,
  sameLap,
  toggleLap,
  togglePin,
  trackLengthOf,
  visibleOrder,
  type SelectedLap,
} from "./compare";
import { lapFacts, parseMetadata, sectorBreakdown, sessionDateLabel } from "./lapFacts";
import { readLapSamples } from "./LocalSessionDetailPage";
import { apiErrorText, apiPaths, isNotFound, type FetchJson } from "./localApi";
import { loadTrackMap } from "./trackMapLoad";
import { TrackMapView, type PositionSource, type TrackMapViewProps } from "./TrackMapView";
import { useMeasuredSize } from "./useMeasuredSize";
import { mapPoints, type SessionDetail, type SessionRecord, type TrackMap } from "./viewerTypes";

export interface LocalComparePageProps {
  sessions: SessionRecord[];
  fetchJson: FetchJson;
  initialSessionId: string | null;
  onBack: () => void;
  onOpenSession: (id: string) => void;
}

interface LoadedLap {
  lapNumber: number;
  label: string;
  color: string;
  sessionId: string;
  samples: StoredSample[];
}

export interface AnalysisLap {
  info: {
    lapId: string;
    lapNumber: number;
    lapTime: number | null;
    isValid: boolean;
    isOutLap: boolean;
    incidentCount: number;
    label: string;
    carName: string | null;
    startedAt: string | null;
    metadata: string | null;
    sector1: number | null;
    sector2: number | null;
    sector3: number | null;
  };
  color: string;
  samples: StoredSample[];
}

const lapIdOf = (sessionId: string, lapNumber: number) => `${sessionId}-${lapNumber}`;

// One selected lap's telemetry as it arrived: its samples, or the API's error text.
type LapTelemetry = { samples: StoredSample[] } | { error: string };
const sessionTitle = (s: SessionRecord) => `${s.trackName ?? ""}${s.trackConfig ? ` (${s.trackConfig})` : ""}`;

const sign = (v: number) => (v > 0 ? "+" : "");
// Rounded before the sign is chosen: 0.0004 s reads 0.000 s, not +0.000 s.
const signedFixed = (v: number, decimals: number, unit: string) => {
  const f = 10 ** decimals;
  const r = Math.round(v * f) / f || 0;
  return `${sign(r)}${r.toFixed(decimals)}${unit}`;
};
// The map with the car at the hovered or pinned place: its markers follow the store on their own,
// so that a move draws the map again nowhere else.
function HoverTrackMap({ store, colors, ...rest }: { store: HoverStore; colors: readonly string[] } & Omit<TrackMapViewProps, "carPosition" | "otherPositions" | "positionSource" | "markerColors">) {
  const source = useMemo<PositionSource>(() => ({ get: () => store.get().pct, subscribe: (l) => store.subscribe(l) }), [store]);
  return <TrackMapView {...rest} positionSource={source} markerColors={colors} />;
}

const fmt = {
  // Rounded first, so that -0.001 m reads 0.00 m rather than -0.00 m.
  line: (v: number) => `${(Math.round(v * 100) / 100 || 0).toFixed(2)} m`,
  deltaTick: (v: number) => signedFixed(v, 2, " s"),
  deltaTip: (v: number) => signedFixed(v, 3, " s"),
  round: (v: number) => `${Math.round(v)}`,
  speedTip: (v: number) => `${v.toFixed(1)} km/h`,
  pct: (v: number) => `${Math.round(v)} %`,
  gearTip: (v: number) => `Gear ${Math.round(v)}`,
  rpmTip: (v: number) => `${Math.round(v)} rpm`,
  worldTick: (v: number) => `${v.toFixed(1)} m`,
  worldTip: (v: number) => `${v.toFixed(2)} m`,
};

const worldExtras = (axis: "X" | "Y"): ExtraLine[] => [
  { dataKey: `center${axis}`, color: "#ffffff", label: "Center", dashed: true },
  { dataKey: `leftEdge${axis}`, color: "#4ade80", label: "Left Edge", dashed: true },
  { dataKey: `rightEdge${axis}`, color: "#fb923c", label: "Right Edge", dashed: true },
];
const WORLD_X_EXTRAS = worldExtras("X");
const WORLD_Y_EXTRAS = worldExtras("Y");
const PERCENT: [number, number] = [0, 100];
const GEARS: [number, "auto"] = [0, "auto"];
const xOf = (t: ComparisonTable): [number, number] | undefined => (t.length > 0 ? [t.distance[0], t.distance[t.length - 1]] : undefined);

export function LocalComparePage({ sessions, fetchJson, initialSessionId, onBack, onOpenSession }: LocalComparePageProps) {
  const [slots, setSlots] = useState<(string | null)[]>([initialSessionId]);
  const [details, setDetails] = useState<ReadonlyMap<string, SessionDetail>>(new Map());
  const [selected, setSelected] = useState<SelectedLap[]>([]);
  const [telemetry, setTelemetry] = useState<ReadonlyMap<string, LapTelemetry>>(new Map());
  const [notices, setNotices] = useState<string[]>([]);
  const [overrides, setOverrides] = useState<ReadonlyMap<string, { label: string; color: string }>>(new Map());
  const [hidden, setHidden] = useState<ReadonlySet<string>>(new Set());
  const [base, setBase] = useState<string | null>(null);
  // The pointer's place lives outside React state: a move redraws the charts' marks and the map's
  // markers, never the page.
  const hoverStore = useMemo(() => createHoverStore(), []);
  const hoverPct = useRef<number | null>(null);
  const setHoverPct = useCallback((pct: number | null) => {
    hoverPct.current = pct;
  }, []);
  const [pinnedPct, setPinnedPct] = useState<number | null>(null);
  const [focus, setFocus] = useState<[number, number] | null>(null);
  const [newSelection, setNewSelection] = useState<[number, number] | null>(null);
  const [search, setSearch] = useState("");
  const [showSelection, setShowSelection] = useState(true);
  const [trackMap, setTrackMap] = useState<TrackMap | null>(null);
  const [alignDebug, setAlignDebug] = useState(false);
  const [mapBox, mapSize] = useMeasuredSize<HTMLDivElement>({ width: 640, height: 320 });

  // A new initial session starts the comparison over from it alone.
  const firstInitial = useRef(true);
  useEffect(() => {
    if (firstInitial.current) {
      firstInitial.current = false;
      return;
    }
    setSlots([initialSessionId]);
    setSelected([]);
    setTelemetry(new Map());
    setHoverPct(null);
    setPinnedPct(null);
    setFocus(null);
    setNewSelection(null);
    setHidden(new Set());
    setBase(null);
    setOverrides(new Map());
  }, [initialSessionId]);

  const anchor = useMemo(() => anchorSession(sessions, selected, slots), [sessions, selected, slots]);
  const compatible = useMemo(() => sessions.filter((s) => isCompatible(anchor, s) && matchesSearch(s, search)), [sessions, anchor, search]);
  const trackLength = trackLengthOf(anchor);

  // Session details of the slots, fetched together and merged once all have arrived.
  const detailsRef = useRef(details);
  detailsRef.current = details;
  const slotKey = [...new Set(slots.filter((s): s is string => !!s))].join("\n");
  useEffect(() => {
    const missing = slotKey.split("\n").filter((id) => id && !detailsRef.current.has(id));
    if (missing.length === 0) return;
    let live = true;
    Promise.all(missing.map((id) => fetchJson<SessionDetail>(apiPaths.session(id)).then((d) => [id, d] as const)))
      .then((replies) => {
        if (!live) return;
        setDetails((prev) => {
          const next = new Map(prev);
          for (const [id, d] of replies) next.set(id, d);
          return next;
        });
      })
      .catch((e) => console.error("[LocalComparePage] Failed to load session detail", errorText(e)));
    return () => {
      live = false;
    };
  }, [slotKey, fetchJson]);

  // A slot's session that left the list is asked for once more; when it is gone (deleted), its
  // slot and its laps leave the comparison.
  useEffect(() => {
    const listed = new Set(sessions.map((s) => s.id));
    const absent = slotKey.split("\n").filter((id) => id && !listed.has(id));
    if (absent.length === 0) return;
    let live = true;
    for (const id of absent) {
      fetchJson(apiPaths.session(id)).catch((e) => {
        if (!live || !isNotFound(e)) return;
        const gone = detailsRef.current.get(id)?.session;
        const lapsGone = selectedRef.current.filter((l) => l.sessionId === id).length;
        const what = gone ? `${sessionTitle(gone) || "A session"}${gone.carName ? ` · ${gone.carName}` : ""} (${sessionDateLabel(gone.startedAt ?? null)})` : "A session";
        setNotices((prev) => [
          ...prev,
          `${what} was deleted and left the comparison${lapsGone > 0 ? ` with its ${lapsGone} lap${lapsGone === 1 ? "" : "s"}` : ""}.`,
        ]);
        setSelected((prev) => (prev.some((l) => l.sessionId === id) ? prev.filter((l) => l.sessionId !== id) : prev));
        setSlots((prev) => prev.map((v) => (v === id ? null : v)));
        setDetails((prev) => {
          if (!prev.has(id)) return prev;
          const next = new Map(prev);
          next.delete(id);
          return next;
        });
      });
    }
    return () => {
      live = false;
    };
  }, [sessions, slotKey, fetchJson]);

  // Telemetry of the selected laps, each read and decoded once: adding a lap reads only that lap,
  // and a lap that cannot be read says why without taking the others with it. A lap that leaves the
  // selection is forgotten, so picking it again reads it anew.
  const selectedRef = useRef(selected);
  selectedRef.current = selected;
  const pending = useRef(new Set<string>());
  // A new fetch function (the port known anew) reads every lap again.
  useEffect(() => {
    pending.current = new Set();
    setTelemetry(new Map());
  }, [fetchJson]);
  useEffect(() => {
    const wanted = new Set(selected.map((l) => lapIdOf(l.sessionId, l.lapNumber)));
    setTelemetry((prev) => {
      if ([...prev.keys()].every((k) => wanted.has(k))) return prev;
      return new Map([...prev].filter(([k]) => wanted.has(k)));
    });
    for (const k of [...pending.current]) if (!wanted.has(k)) pending.current.delete(k);
    for (const lap of selected) {
      const id = lapIdOf(lap.sessionId, lap.lapNumber);
      if (pending.current.has(id)) continue;
      pending.current.add(id);
      performance.mark(`pf-lap-fetch:${id}`);
      readLapSamples(fetchJson, lap.sessionId, lap.lapNumber).then(
        (samples) => {
          if (!pending.current.has(id)) return;
          performance.mark(`pf-lap-decoded:${id}`);
          const sorted = samples.sort((a, b) => a.trackPct - b.trackPct);
          setTelemetry((prev) => new Map(prev).set(id, { samples: sorted }));
        },
        (e) => {
          console.error("[LocalComparePage] Failed to load telemetry", errorText(e));
          if (!pending.current.has(id)) return;
          setTelemetry((prev) => new Map(prev).set(id, { error: apiErrorText(e) }));
        },
      );
    }
  }, [selected, fetchJson]);

  // Laps in the selection's order, each keeping its entry (and so its rows) while it stays.
  const loadedCache = useRef(new Map<string, LoadedLap>());
  const loaded = useMemo<LoadedLap[]>(() => {
    const next = new Map<string, LoadedLap>();
    const out: LoadedLap[] = [];
    selected.forEach((lap, i) => {
      const id = lapIdOf(lap.sessionId, lap.lapNumber);
      const t = telemetry.get(id);
      if (!t || !("samples" in t) || t.samples.length === 0) return;
      const color = LAP_PALETTE[i % LAP_PALETTE.length];
      const old = loadedCache.current.get(id);
      const entry = old && old.samples === t.samples && old.color === color && old.label === lap.label ? old : { lapNumber: lap.lapNumber, label: lap.label, color, sessionId: lap.sessionId, samples: t.samples };
      next.set(id, entry);
      out.push(entry);
    });
    loadedCache.current = next;
    return out;
  }, [selected, telemetry]);
  const telemetryLoading = selected.some((l) => !telemetry.has(lapIdOf(l.sessionId, l.lapNumber)));
  const lapErrors = useMemo(
    () =>
      selected.flatMap((l) => {
        const t = telemetry.get(lapIdOf(l.sessionId, l.lapNumber));
        return t && "error" in t ? [{ lap: l, text: t.error }] : [];
      }),
    [selected, telemetry],
  );

  // Each lap keeps the label and colour it entered with, or the driver's own, while it stays; a
  // lap picked again starts anew. Worked out in the render that adds the lap, so that adding one
  // draws the page once.
  const entryLooks = useRef(new Map<string, { label: string; color: string }>());
  const looks = useMemo(() => {
    const next = new Map<string, { label: string; color: string }>();
    for (const l of loaded) {
      const id = lapIdOf(l.sessionId, l.lapNumber);
      next.set(id, overrides.get(id) ?? entryLooks.current.get(id) ?? { label: l.label, color: l.color });
    }
    entryLooks.current = next;
    return next;
  }, [loaded, overrides]);
  useEffect(() => {
    const kept = new Set(loaded.map((l) => lapIdOf(l.sessionId, l.lapNumber)));
    if ([...overrides.keys()].every((id) => kept.has(id))) return;
    setOverrides((prev) => new Map([...prev].filter(([id]) => kept.has(id))));
  }, [loaded, overrides]);

  const labels = useMemo(
    () => datedLabels(loaded.map((l) => ({ label: l.label, sessionId: l.sessionId, startedAt: details.get(l.sessionId)?.session.startedAt }))),
    [loaded, details],
  );
  const analysisLaps = useMemo<AnalysisLap[]>(
    () =>
      loaded.map((l, i) => {
        const id = lapIdOf(l.sessionId, l.lapNumber);
        const detail = details.get(l.sessionId);
        const row = detail?.laps.find((x) => x.lapNumber === l.lapNumber);
        const sel = selected.find((s) => sameLap(s, l));
        const facts = lapFacts(row);
        const o = looks.get(id);
        return {
          info: {
            lapId: id,
            lapNumber: l.lapNumber,
            lapTime: sel?.lapTime ?? null,
            isValid: facts.isValid,
            isOutLap: facts.isOutLap,
            incidentCount: facts.incidentCount,
            label: o && o.label !== l.label ? o.label : labels[i],
            carName: sel?.carName ?? detail?.session.carName ?? null,
            startedAt: detail?.session.startedAt ?? null,
            metadata: row?.metadata ?? sel?.metadata ?? null,
            sector1: row?.sector1 ?? null,
            sector2: row?.sector2 ?? null,
            sector3: row?.sector3 ?? null,
          },
          color: o?.color ?? l.color,
          samples: l.samples,
        };
      }),
    [loaded, details, selected, looks, labels],
  );

  const lapIds = useMemo(() => analysisLaps.map((l) => l.info.lapId), [analysisLaps]);
  useEffect(() => {
    setHidden((prev) => {
      const kept = [...prev].filter((id) => lapIds.includes(id));
      return kept.length === prev.size ? prev : new Set(kept);
    });
  }, [lapIds]);
  const baseId = pickBase(lapIds, hidden, base);
  useEffect(() => {
    if (baseId !== base) setBase(baseId);
  }, [baseId, base]);

  const visible = useMemo(() => visibleOrder(analysisLaps, hidden, baseId, (l) => l.info.lapId), [analysisLaps, hidden, baseId]);
  // Rows depend on the laps and their order, never on labels or colours.
  const rowKey = visible.map((l) => l.info.lapId).join("|");
  const rowLaps = useRef<{ key: string; laps: AnalysisLap[] }>({ key: "", laps: [] });
  if (rowLaps.current.key !== rowKey) rowLaps.current = { key: rowKey, laps: visible };
  const rowSource = rowLaps.current.laps;
  const rows = useMemo(
    () => buildComparison(rowSource.map((l) => ({ lapId: l.info.lapId, samples: l.samples })), trackLength),
    [rowSource, trackLength],
  );

  const mapCenter = useMemo(() => mapPoints(trackMap?.centerLine), [trackMap]);
  const mapLeft = useMemo(() => mapPoints(trackMap?.leftEdge), [trackMap]);
  const mapRight = useMemo(() => mapPoints(trackMap?.rightEdge), [trackMap]);

  const debugRows = useMemo<ComparisonTable>(() => {
    if (!alignDebug || mapCenter.length === 0) return rows;
    const extra = new Map<string, (number | null)[]>();
    const add = (line: typeof mapCenter, name: string) => {
      const xs: (number | null)[] = [];
      const ys: (number | null)[] = [];
      for (const pct of rows.trackPct) {
        const p = lineAtFraction(line, pct);
        xs.push(p?.x ?? null);
        ys.push(p?.y ?? null);
      }
      extra.set(`${name}X`, xs).set(`${name}Y`, ys);
    };
    add(mapCenter, "center");
    if (mapLeft.length > 0) add(mapLeft, "leftEdge");
    if (mapRight.length > 0) add(mapRight, "rightEdge");
    return withColumns(rows, extra);
  }, [rows, alignDebug, mapCenter, mapLeft, mapRight]);
  const focused = useMemo(
    () => (focus ? tableRange(debugRows, Math.min(focus[0], focus[1]), Math.max(focus[0], focus[1])) : debugRows),
    [debugRows, focus],
  );

  // The map of the anchor session, reloaded when its record changes.
  const anchorRef = useRef<SessionRecord | null>(null);
  useEffect(() => {
    const previous = anchorRef.current;
    anchorRef.current = anchor;
    if (!anchor) {
      setTrackMap(null);
      return;
    }
    let live = true;
    void loadTrackMap(anchor, " (compare)").then((map) => {
      if (!live) return;
      if (map) setTrackMap(map);
      else if (previous?.id !== anchor.id) setTrackMap(null);
    });
    return () => {
      live = false;
    };
  }, [anchor]);

  // Lines and outline follow the laps themselves, not their labels or colours.
  const tracePoints = useMemo(() => rowSource.map((l) => lapPath(l.samples)), [rowSource]);
  const traces = useMemo(() => visible.map((l, i) => ({ points: tracePoints[i] ?? [], color: l.color })), [visible, tracePoints]);
  const outline = useMemo(() => (mapCenter.length > 0 ? [] : buildOutline(rowSource.map((l) => l.samples))), [rowSource, mapCenter]);

  const trackLengthRef = useRef(trackLength);
  trackLengthRef.current = trackLength;
  const pinnedRef = useRef(pinnedPct);
  pinnedRef.current = pinnedPct;
  const onHoverWhileFree = useCallback(
    (pct: number | null) => {
      if (pinnedRef.current !== null) return;
      setHoverPct(pct);
      hoverStore.set(pct, trackLengthRef.current);
    },
    [hoverStore, setHoverPct],
  );
  // A pin holds the place; unpinned, the place is the pointer's again.
  useEffect(() => {
    hoverStore.set(pinnedPct ?? hoverPct.current, trackLength);
  }, [pinnedPct, trackLength, hoverStore]);
  const onTogglePin = useCallback((pct: number | null) => setPinnedPct((p) => togglePin(p, pct)), []);
  const onZoom = useCallback((range: [number, number]) => setNewSelection(range), []);

  const chartSignature = visible.map((l) => `${l.info.lapId}\u0000${l.info.label}\u0000${l.info.lapNumber}\u0000${l.color}`).join("\u0001");
  const visibleRef = useRef(visible);
  visibleRef.current = visible;
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const chartLaps = useMemo(() => visibleRef.current.map((l) => ({ info: l.info, color: l.color })), [chartSignature]);
  const brakeExtras = useMemo<ExtraLine[]>(
    () =>
      chartLaps.flatMap((l) => [
        { dataKey: `absActive_${l.info.lapId}`, color: "#f59e0b", label: "ABS", dashed: false },
        { dataKey: `tcActive_${l.info.lapId}`, color: "#06b6d4", label: "TC", dashed: true },
      ]),
    [chartLaps],
  );
  const brakeNote = useCallback((lapId: string, row: ComparisonRow) => {
    const notes = [row[`absActive_${lapId}`] != null ? "ABS" : null, row[`tcActive_${lapId}`] != null ? "TC" : null].filter(Boolean);
    return notes.length > 0 ? notes.join(" · ") : null;
  }, []);
  // The ABS and TC marks are told as notes on their lap's row, not as rows of their own.
  const brakeRow = useCallback<TooltipRowFormatter<ComparisonRow>>(
    (value, name, series, row) => (series.lapId ? { name, value: tooltipValue(value, fmt.pct), note: brakeNote(series.lapId, row) } : null),
    [brakeNote],
  );

  const colorKey = visible.map((l) => l.color).join(",");
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const visibleColors = useMemo(() => visible.map((l) => l.color), [colorKey]);

  const common = {
    laps: chartLaps,
    hoverStore,
    isPinned: pinnedPct !== null,
    onHover: onHoverWhileFree,
    onTogglePin,
    onZoom,
  };
  // The charts' props keep their identity while the rows do, so that a page render that changes
  // nothing drawn leaves the charts alone.
  const focusedDomain = useMemo(() => xOf(focused), [focused]);
  const deltaDomain = useMemo(() => xOf(debugRows), [debugRows]);
  const reference = visible[0]?.info.lapTime ?? null;
  const baseLap = analysisLaps.find((l) => l.info.lapId === baseId);
  const hasSectors = analysisLaps.some((l) => sectorBreakdown(l.info.metadata).length > 0 || l.info.sector1 !== null || l.info.sector2 !== null || l.info.sector3 !== null);

  const toggle = (lap: LapTime, session: SessionRecord) => {
    const pick: SelectedLap = {
      sessionId: session.id,
      lapNumber: lap.lapNumber,
      lapTime: lap.lapTime,
      metadata: lap.metadata,
      trackName: session.trackName ?? null,
      trackConfig: session.trackConfig ?? null,
      carName: session.carName ?? null,
      label: lapLabel(session.carName, session.trackName, lap.lapNumber),
    };
    setSelected((prev) => toggleLap(prev, pick, isComparable(lap)));
  };

  const slotSession = (id: string | null): SessionRecord | null =>
    (id && (sessions.find((s) => s.id === id) ?? details.get(id)?.session)) || null;

  return (
    <div className="vw-page cmp" data-testid="compare-page">
      <div className="vw-detail-head">
        <Button variant="ghost" size="icon" aria-label="Back" data-testid="compare-back" onClick={onBack}>
          <ArrowLeft size={16} />
        </Button>
        <div>
          <h1 className="vw-title" data-testid="compare-title">{anchor ? sessionTitle(anchor) : "Analyze Compare"}</h1>
          <div className="vw-muted">{anchor?.carName ?? "Select a session to begin comparing laps"}</div>
        </div>
      </div>

      {notices.length > 0 ? (
        <div className="cmp-notice" role="status" data-testid="compare-notice">
          {notices.map((n, i) => (
            <div key={i}>{n}</div>
          ))}
          <Button size="sm" variant="ghost" aria-label="Dismiss" onClick={() => setNotices([])}>
            <X size={12} />
          </Button>
        </div>
      ) : null}

      <section className="vw-card" data-testid="compare-slots">
        <div className="cmp-slots-head">
          <strong>Session Slots</strong>
          <span className="vw-badge" data-testid="compare-selected-count">{selected.length}/4 laps selected</span>
          <span className="vw-grow" />
          <Button size="sm" variant="ghost" data-testid="compare-toggle-selection" onClick={() => setShowSelection((v) => !v)}>
            {showSelection ? "Hide Selection" : "Show Selection"}
          </Button>
          {showSelection ? (
            <Button size="sm" variant="outline" data-testid="compare-add-slot" disabled={slots.length >= MAX_SLOTS} onClick={() => setSlots((s) => (s.length < MAX_SLOTS ? [...s, null] : s))}>
              <Plus size={12} /> Add Session
            </Button>
          ) : null}
        </div>
        {showSelection ? (
          <>
            <p className="vw-muted vw-small">
              Pick sessions first, then choose the clean lap to compare from each one. Once a track is anchored, the other slots stay locked to the same sim and exact layout.
              {anchor ? (
                <>
                  {" "}
                  Compare locked to {sessionTitle(anchor)} on {anchor.sim}.
                </>
              ) : null}
            </p>
            <div className="cmp-search">
              <input
                type="search"
                data-testid="compare-search"
                placeholder="Search compatible sessions by track, car, sim, or date"
                value={search}
                onChange={(e) => setSearch(e.target.value)}
              />
              <span className="vw-muted vw-small" data-testid="compare-compatible-count">
                {compatible.length} compatible session{compatible.length === 1 ? "" : "s"} available
              </span>
            </div>
            <div className="cmp-slot-grid">
              {slots.map((id, i) => {
                const session = slotSession(id);
                const detail = id ? details.get(id) : undefined;
                const ranked = detail ? rankLaps(detail.laps) : [];
                const mine = selected.filter((l) => l.sessionId === id);
                const firstBest = ranked.find((r) => r.rank === 0);
                return (
                  <div key={i} className="cmp-slot" data-testid="compare-slot" data-slot={i}>
                    <div className="cmp-slot-head">
                      <strong>Slot {i + 1}</strong>
                      {slots.length > 1 ? (
                        <Button
                          size="icon"
                          variant="ghost"
                          aria-label="Remove slot"
                          onClick={() => {
                            setSelected((prev) => prev.filter((l) => l.sessionId !== id));
                            setSlots((prev) => prev.filter((_, j) => j !== i));
                          }}
                        >
                          <X size={12} />
                        </Button>
                      ) : null}
                    </div>
                    <select
                      data-testid="compare-slot-session"
                      value={id ?? ""}
                      onChange={(e) => {
                        const next = e.target.value || null;
                        setSelected((prev) => prev.filter((l) => l.sessionId !== id));
                        setSlots((prev) => prev.map((v, j) => (j === i ? next : v)));
                      }}
                    >
                      <option value="">{compatible.length === 0 ? "No sessions match the current search." : "Choose a session"}</option>
                      {id && !compatible.some((s) => s.id === id) && session ? <option value={id}>{sessionTitle(session)}</option> : null}
                      {compatible.map((s) => (
                        <option key={s.id} value={s.id}>
                          {sessionTitle(s)} — {s.carName || "Unknown car"} · {sessionDateLabel(s.startedAt)}
                        </option>
                      ))}
                    </select>
                    {session ? (
                      <div className="vw-muted vw-small">
                        {session.carName || "Unknown car"} · {sessionDateLabel(session.startedAt)} ·{" "}
                        <button type="button" className="vw-link" onClick={() => onOpenSession(session.id)}>
                          Open session detail
                        </button>
                      </div>
                    ) : null}
                    {id && !detail ? (
                      <div className="vw-muted">Loading laps for this session...</div>
                    ) : detail && session ? (
                      <>
                        <div className="cmp-slot-tools">
                          <span className="vw-muted vw-small">{mine.length > 0 ? `${mine.length} selected from this session` : "Choose a lap below"}</span>
                          <span className="vw-grow" />
                          <Button
                            size="sm"
                            variant="outline"
                            data-testid="compare-best-valid"
                            onClick={() => {
                              if (firstBest && !selected.some((s) => s.sessionId === session.id && s.lapNumber === firstBest.lap.lapNumber)) toggle(firstBest.lap, session);
                            }}
                          >
                            Best Valid Lap
                          </Button>
                          {mine.length > 0 ? (
                            <Button size="sm" variant="ghost" onClick={() => setSelected((prev) => prev.filter((l) => l.sessionId !== session.id))}>
                              Clear
                            </Button>
                          ) : null}
                        </div>
                        <table className="vw-table cmp-laps">
                          <tbody>
                            {ranked.slice(0, LISTED_LAPS).map(({ lap, rank }) => {
                              const at = selected.findIndex((s) => s.sessionId === session.id && s.lapNumber === lap.lapNumber);
                              const color = at >= 0 ? LAP_PALETTE[at % LAP_PALETTE.length] : undefined;
                              const enabled = at >= 0 || (rank === 0 && selected.length < MAX_LAPS);
                              return (
                                <tr key={lap.lapNumber} data-testid="compare-lap-row" data-lap={lap.lapNumber} data-selected={at >= 0}>
                                  <td className="mono">
                                    {color ? <span className="cmp-dot" style={{ background: color }} /> : null}L{lap.lapNumber}
                                  </td>
                                  <td className="mono">{formatLapTime(lap.lapTime)}</td>
                                  <td>{lapStatus(lap)}</td>
                                  <td>{firstBest && firstBest.lap === lap ? <span className="vw-badge">Best</span> : null}</td>
                                  <td>
                                    <Button
                                      size="sm"
                                      variant={at >= 0 ? "default" : "outline"}
                                      style={color ? { background: color } : undefined}
                                      data-testid="compare-lap-toggle"
                                      disabled={!enabled}
                                      onClick={() => toggle(lap, session)}
                                    >
                                      {at >= 0 ? "Selected" : "Compare"}
                                    </Button>
                                  </td>
                                </tr>
                              );
                            })}
                          </tbody>
                        </table>
                        {ranked.length > LISTED_LAPS ? (
                          <p className="vw-muted vw-small">Showing the top 16 ranked laps first so valid comparison laps stay easy to scan.</p>
                        ) : null}
                      </>
                    ) : null}
                  </div>
                );
              })}
            </div>
          </>
        ) : (
          <p className="vw-muted">
            Selection panel hidden. {selected.length} lap{selected.length === 1 ? "" : "s"} currently loaded.{" "}
            <Button size="sm" variant="ghost" onClick={() => setShowSelection(true)}>
              Show Selection
            </Button>
          </p>
        )}
      </section>

      {newSelection || focus ? (
        <div className="cmp-focus" data-testid="compare-focus-bar">
          {focus ? (
            <span>
              Current Focus <strong className="mono" data-testid="compare-focus">{rangeLabel(focus)}</strong>
            </span>
          ) : null}
          {newSelection ? (
            <span>
              New Selection <strong className="mono" data-testid="compare-new-selection">{rangeLabel(newSelection)}</strong>
            </span>
          ) : null}
          <span className="vw-muted vw-small vw-grow">
            {newSelection && focus
              ? "Drag another range to replace the current focus, then apply it."
              : newSelection
                ? "Drag a range on any chart, then apply it to focus all traces."
                : "Focused charts are cropped to this distance range. Delta stays full-lap with the focused range highlighted."}
          </span>
          {newSelection ? (
            <>
              <Button size="sm" variant="ghost" onClick={() => setNewSelection(null)}>
                Discard New Selection
              </Button>
              <Button
                size="sm"
                data-testid="compare-apply-focus"
                onClick={() => {
                  setFocus(newSelection);
                  setNewSelection(null);
                }}
              >
                {focus ? "Apply New Focus" : "Apply Focus"}
              </Button>
            </>
          ) : null}
          {focus ? (
            <Button size="sm" variant="outline" data-testid="compare-clear-focus" onClick={() => setFocus(null)}>
              Clear Current Focus
            </Button>
          ) : null}
        </div>
      ) : null}

      <Group orientation="horizontal" className="cmp-workspace" data-testid="compare-workspace">
        <Panel defaultSize="20%" minSize="16%" className="cmp-col">
          <section className="vw-card" data-testid="compare-laps">
            <div className="vw-card-title">Laps</div>
            {lapErrors.map(({ lap, text }) => (
              <div key={lapIdOf(lap.sessionId, lap.lapNumber)} className="cmp-lap" role="alert" data-testid="compare-lap-error" data-lap-id={lapIdOf(lap.sessionId, lap.lapNumber)}>
                <strong className="vw-small">{lap.label}</strong>
                <span className="vw-error-text">{text}</span>
              </div>
            ))}
            {analysisLaps.length === 0 ? (
              lapErrors.length === 0 ? <p className="vw-muted">Pick valid laps from the session selector to build the local compare workspace.</p> : null
            ) : (
              analysisLaps.map((l) => {
                const isHidden = hidden.has(l.info.lapId);
                const isBase = l.info.lapId === baseId;
                const meta = parseMetadata(l.info.metadata);
                const delta = deltaLabel(l.info.lapTime, reference);
                return (
                  <div key={l.info.lapId} className={`cmp-lap${isHidden ? " cmp-lap--hidden" : ""}`} data-testid="compare-analysis-lap" data-lap-id={l.info.lapId}>
                    <div className="cmp-lap-head">
                      <button
                        type="button"
                        className="cmp-swatch"
                        style={{ background: l.color }}
                        aria-label={isHidden ? "Show lap in analysis" : "Hide lap from analysis"}
                        data-testid="compare-lap-visibility"
                        onClick={() =>
                          setHidden((prev) => {
                            const next = new Set(prev);
                            if (next.has(l.info.lapId)) next.delete(l.info.lapId);
                            else next.add(l.info.lapId);
                            return next;
                          })
                        }
                      >
                        {isHidden ? <EyeOff size={10} /> : <Eye size={10} />}
                      </button>
                      <input
                        type="color"
                        aria-label="Lap colour"
                        value={l.color}
                        onChange={(e) => setOverrides((prev) => new Map(prev).set(l.info.lapId, { label: l.info.label, color: e.target.value }))}
                      />
                      <input
                        className="cmp-label"
                        aria-label="Lap label"
                        value={l.info.label}
                        onChange={(e) => setOverrides((prev) => new Map(prev).set(l.info.lapId, { label: e.target.value, color: l.color }))}
                      />
                    </div>
                    <div className="cmp-lap-time">
                      <span className="mono">{formatLapTime(l.info.lapTime)}</span>
                      {isBase ? <span className="vw-badge">Base</span> : null}
                      {delta ? <span className="mono vw-muted" data-testid="compare-lap-delta">{delta}</span> : null}
                    </div>
                    <div className="vw-muted vw-small">
                      {l.info.label}
                      {/* The car once: the default label already starts with it. */}
                      {l.info.carName && !l.info.label.includes(l.info.carName) ? ` · ${l.info.carName}` : ""}
                    </div>
                    <div className="vw-muted vw-small">
                      {sessionDateLabel(l.info.startedAt)} · {l.info.carName ?? anchor?.carName ?? "Unknown car"}
                    </div>
                    <div className="cmp-tags">
                      {l.info.isOutLap ? <span className="vw-badge">Out lap</span> : null}
                      {typeof meta.setupName === "string" ? <span className="vw-badge">{meta.setupName}</span> : null}
                      {meta.startedMidLap ? (
                        <span className="vw-badge">
                          Started mid-lap{typeof meta.startTrackPct === "number" ? ` at ${(meta.startTrackPct * 100).toFixed(1)}%` : ""}
                        </span>
                      ) : null}
                    </div>
                    {isHidden ? <div className="vw-muted vw-small">Hidden from current view</div> : null}
                    <Button size="sm" variant={isBase ? "secondary" : "outline"} disabled={isHidden} data-testid="compare-use-base" onClick={() => setBase(l.info.lapId)}>
                      {isBase ? "Base Lap" : "Use As Base"}
                    </Button>
                  </div>
                );
              })
            )}
          </section>
          <section className="vw-card" data-testid="compare-sectors">
            <div className="vw-card-title">Sectors</div>
            {!hasSectors ? (
              <p className="vw-muted">Sector data is missing in the selected local laps.</p>
            ) : (
              visible.map((l) => {
                const breakdown = sectorBreakdown(l.info.metadata);
                const entries: [string, number | null][] =
                  breakdown.length > 0
                    ? breakdown.map((e) => [`S${e.index}`, e.time])
                    : l.info.sector1 !== null || l.info.sector2 !== null || l.info.sector3 !== null
                      ? [["S1", l.info.sector1], ["S2", l.info.sector2], ["S3", l.info.sector3]]
                      : [];
                return (
                  <div key={l.info.lapId} className="cmp-sector">
                    <span className="cmp-dot" style={{ background: l.color }} /> {l.info.label}
                    <div className="cmp-sector-list mono">
                      {entries.map(([name, t]) => (
                        <span key={name}>
                          {name} {t === null ? "-" : `${t.toFixed(3)}s`}
                        </span>
                      ))}
                    </div>
                  </div>
                );
              })
            )}
          </section>
        </Panel>
        <Separator className="cmp-sep" />
        <Panel defaultSize="50%" minSize="30%" className="cmp-col">
          <Group orientation="vertical" className="cmp-middle">
            <Panel defaultSize="56%" minSize="36%">
              <section className="vw-card cmp-map-card" data-testid="compare-map">
                <div className="vw-card-title">Track Map</div>
                <div className="vw-muted vw-small">
                  {trackMap ? "Using native local track map." : "Using reconstructed telemetry outline from the selected local laps."}
                </div>
                <div className="cmp-map-box" ref={mapBox}>
                  {telemetryLoading ? (
                    <div className="vw-muted">Loading telemetry traces...</div>
                  ) : mapCenter.length > 0 || outline.length >= 10 ? (
                    <HoverTrackMap
                      store={hoverStore}
                      colors={visibleColors}
                      outline={mapCenter.length > 0 ? mapCenter : outline}
                      leftEdge={mapCenter.length > 0 ? mapLeft : undefined}
                      rightEdge={mapCenter.length > 0 ? mapRight : undefined}
                      lapTraces={traces}
                      zoomTrackPct={focus ? [focus[0] / trackLength, focus[1] / trackLength] : null}
                      devMode={alignDebug}
                      width={mapSize.width}
                      height={mapSize.height}
                      flipY={isFlippedMapSim(anchor?.sim)}
                    />
                  ) : (
                    <div className="vw-muted">Pick one or more valid laps from compatible sessions to start comparing telemetry.</div>
                  )}
                </div>
              </section>
            </Panel>
            <Separator className="cmp-sep cmp-sep--h" />
            <Panel defaultSize="22%" minSize="16%">
              <LapDistanceChart
                {...common}
                title="Line Distance"
                unit="m"
                data={focused}
                dataKeyPrefix="line"
                xDomain={focusedDomain}
                highlightArea={newSelection}
                valueFormatter={fmt.line}
                minSpan={0.5}
                zeroLine
              />
            </Panel>
            <Separator className="cmp-sep cmp-sep--h" />
            <Panel defaultSize="22%" minSize="16%">
              <LapDistanceChart
                {...common}
                title={`Time Delta vs ${baseLap?.info.label ?? "Base Lap"}`}
                unit="s"
                data={debugRows}
                dataKeyPrefix="delta"
                xDomain={deltaDomain}
                highlightArea={newSelection ?? focus}
                valueFormatter={fmt.deltaTick}
                tooltipValueFormatter={fmt.deltaTip}
                minSpan={0.1}
                zeroLine
              />
            </Panel>
          </Group>
        </Panel>
        <Separator className="cmp-sep" />
        <Panel defaultSize="30%" minSize="20%" className="cmp-col">
          <div className="vw-card-title">Analysis Channels</div>
          <LapDistanceChart {...common} title="Speed" unit="km/h" data={focused} dataKeyPrefix="speed" xDomain={focusedDomain} highlightArea={newSelection} valueFormatter={fmt.round} tooltipValueFormatter={fmt.speedTip} />
          <LapDistanceChart {...common} title="Throttle" unit="%" data={focused} dataKeyPrefix="throttle" xDomain={focusedDomain} highlightArea={newSelection} domain={PERCENT} valueFormatter={fmt.pct} />
          <LapDistanceChart
            {...common}
            title="Brake"
            unit="%"
            data={focused}
            dataKeyPrefix="brake"
            xDomain={focusedDomain}
            highlightArea={newSelection}
            domain={PERCENT}
            valueFormatter={fmt.pct}
            extraLines={brakeExtras}
            tooltipRowFormatter={brakeRow}
          />
          <LapDistanceChart {...common} title="Gear" unit="gear" data={focused} dataKeyPrefix="gear" xDomain={focusedDomain} highlightArea={newSelection} domain={GEARS} valueFormatter={fmt.round} tooltipValueFormatter={fmt.gearTip} />
          <LapDistanceChart {...common} title="RPM" unit="rpm" data={focused} dataKeyPrefix="rpm" xDomain={focusedDomain} highlightArea={newSelection} valueFormatter={fmt.round} tooltipValueFormatter={fmt.rpmTip} />
        </Panel>
      </Group>

      <div className="cmp-debug">
        <Button size="sm" variant="ghost" data-testid="compare-align-debug" onClick={() => setAlignDebug((v) => !v)}>
          {alignDebug ? "▾ Hide" : "▸ Show"} Track Alignment Debug
        </Button>
        {alignDebug ? (
          <section className="vw-card">
            <p className="vw-muted vw-small">Raw world coordinates vs AI spline center line (white dashed) and edges (green/orange dashed).</p>
            <LapDistanceChart {...common} title="World X (metres)" unit="m" data={focused} dataKeyPrefix="worldX" xDomain={focusedDomain} highlightArea={newSelection} valueFormatter={fmt.worldTick} tooltipValueFormatter={fmt.worldTip} extraLines={WORLD_X_EXTRAS} />
            <LapDistanceChart {...common} title="World Y (metres)" unit="m" data={focused} dataKeyPrefix="worldY" xDomain={focusedDomain} highlightArea={newSelection} valueFormatter={fmt.worldTick} tooltipValueFormatter={fmt.worldTip} extraLines={WORLD_Y_EXTRAS} />
          </section>
        ) : null}
      </div>
    </div>
  );
}
