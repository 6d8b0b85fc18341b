// The viewer's first page: the recorded sessions with simulator and type filters.
import { BarChart3, Calendar, Car, ChevronRight, Flag, MapPin, RefreshCw, Timer } from "lucide-react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { memo, useLayoutEffect, useMemo, useRef, useState } from "react";
import { Button } from "../components/ui/Button";
import { formatLapTime, simDisplayName } from "../lib/format";
import type { LapTime } from "../lib/types";
import { lapFacts, sessionTypeLabel } from "./lapFacts";
import type { SessionRecord } from "./viewerTypes";

export interface LocalSessionsPageProps {
  sessions: SessionRecord[];
  sessionsLoading: boolean;
  lapsById?: ReadonlyMap<string, LapTime[]>;
  onRefresh: () => void;
  onOpenSession: (id: string) => void;
  onOpenCompare: (id: string | null) => void;
}

const TYPE_TINT: Record<string, string> = {
  practice: "blue",
  qualify: "amber",
  race: "red",
  test: "grey",
  hotlap: "purple",
  time_trial: "green",
};

function distinct(values: (string | null | undefined)[]): string[] {
  return [...new Set(values.filter((v): v is string => typeof v === "string" && v !== ""))].sort();
}

export function bestListedLap(laps: readonly LapTime[]): number | null {
  let best: number | null = null;
  for (const lap of laps) {
    const f = lapFacts(lap);
    if (lap.isValid === false || f.isPitLap || !f.lapTime) continue;
    if (best === null || f.lapTime < best) best = f.lapTime;
  }
  return best;
}

const monthDay = new Intl.DateTimeFormat("en-US", { month: "short", day: "numeric" });

export function startLabel(startedAt: string | null | undefined): string {
  if (!startedAt) return "Unknown time";
  const d = new Date(startedAt);
  if (Number.isNaN(d.getTime())) return "Unknown time";
  const hh = String(d.getHours()).padStart(2, "0");
  const mm = String(d.getMinutes()).padStart(2, "0");
  return `${monthDay.format(d)}, ${hh}:${mm}`;
}

export function LocalSessionsPage({ sessions, sessionsLoading, lapsById, onRefresh, onOpenSession, onOpenCompare }: LocalSessionsPageProps) {
  const [sim, setSim] = useState("all");
  const [type, setType] = useState("all");
  const sims = useMemo(() => distinct(sessions.map((s) => s.sim)), [sessions]);
  const types = useMemo(() => distinct(sessions.map((s) => s.sessionType)), [sessions]);
  const shown = sessions.filter((s) => (sim === "all" || s.sim === sim) && (type === "all" || s.sessionType === type));

  return (
    <div className="vw-page" data-testid="sessions-page">
      <div className="vw-heading">
        <BarChart3 size={22} className="vw-primary" />
        <div>
          <h1 className="vw-title">Telemetry</h1>
          <p className="vw-muted">Analyze your driving data across sessions, compare laps, and track your progress.</p>
        </div>
      </div>
      <div className="vw-toolbar">
        <select aria-label="Simulator" data-testid="filter-sim" value={sim} onChange={(e) => setSim(e.target.value)}>
          <option value="all">All Sims</option>
          {sims.map((v) => (
            <option key={v} value={v}>
              {simDisplayName(v)}
            </option>
          ))}
        </select>
        <select aria-label="Session type" data-testid="filter-type" value={type} onChange={(e) => setType(e.target.value)}>
          <option value="all">All Types</option>
          {types.map((v) => (
            <option key={v} value={v}>
              {sessionTypeLabel(v)}
            </option>
          ))}
        </select>
        {sim !== "all" || type !== "all" ? (
          <Button
            size="sm"
            variant="ghost"
            data-testid="filter-clear"
            onClick={() => {
              setSim("all");
              setType("all");
            }}
          >
            Clear
          </Button>
        ) : null}
        <span className="vw-grow" />
        <Button size="sm" variant="outline" data-testid="sessions-refresh" onClick={onRefresh}>
          <RefreshCw size={12} /> Refresh
        </Button>
        <Button size="sm" variant="outline" data-testid="sessions-new-compare" onClick={() => onOpenCompare(null)}>
          New Compare
        </Button>
      </div>
      {sessionsLoading && sessions.length === 0 ? (
        <div className="vw-rows">
          {[0, 1, 2, 3, 4].map((i) => (
            <div key={i} className="vw-pulse" style={{ height: 96 }} />
          ))}
        </div>
      ) : shown.length === 0 ? (
        <div className="vw-card vw-empty" data-testid="sessions-empty">
          <Flag size={22} />
          <strong>No sessions yet</strong>
          <span className="vw-muted">Record some telemetry from your sim to see it here.</span>
        </div>
      ) : (
        <>
          <SessionRows shown={shown} lapsById={lapsById} onOpenSession={onOpenSession} />
          <div className="vw-muted vw-small" data-testid="sessions-count">
            Showing {shown.length} of {sessions.length} sessions
          </div>
        </>
      )}
    </div>
  );
}

const ROW_GAP = 8;

// Only the rows in and near the window are in the page: scrolling the list of 200 sessions lays out
// and paints a dozen cards, not all of them.
// The element the page scrolls in: the nearest ancestor that scrolls (the body, as the page's
// styles have it), else the document's.
function scrollParent(el: HTMLElement): HTMLElement {
  for (let p = el.parentElement; p; p = p.parentElement) {
    const overflow = getComputedStyle(p).overflowY;
    if (overflow === "auto" || overflow === "scroll") return p;
  }
  return (document.scrollingElement as HTMLElement | null) ?? document.documentElement;
}

function SessionRows({ shown, lapsById, onOpenSession }: { shown: SessionRecord[]; lapsById?: ReadonlyMap<string, LapTime[]>; onOpenSession: (id: string) => void }) {
  const listRef = useRef<HTMLDivElement | null>(null);
  const [scroller, setScroller] = useState<{ el: HTMLElement; margin: number } | null>(null);
  useLayoutEffect(() => {
    const el = listRef.current;
    if (!el) return;
    const parent = scrollParent(el);
    const top = el.getBoundingClientRect().top;
    const margin = parent === document.scrollingElement || parent === document.documentElement ? top + window.scrollY : top - parent.getBoundingClientRect().top + parent.scrollTop;
    setScroller({ el: parent, margin });
  }, []);
  const rows = useVirtualizer({
    getScrollElement: () => scroller?.el ?? null,
    count: shown.length,
    estimateSize: () => 64 + ROW_GAP,
    overscan: 6,
    scrollMargin: scroller?.margin ?? 0,
    getItemKey: (i) => shown[i].id,
  });
  return (
    <div ref={listRef} className="vw-rows vw-rows--virtual" style={{ height: rows.getTotalSize() }}>
      {rows.getVirtualItems().map((item) => {
        const s = shown[item.index];
        return (
          <div key={item.key} data-index={item.index} ref={rows.measureElement} className="vw-row-slot" style={{ transform: `translateY(${item.start - rows.options.scrollMargin}px)` }}>
            <SessionRow s={s} laps={s.laps ?? lapsById?.get(s.id) ?? NO_LAPS} onOpenSession={onOpenSession} />
          </div>
        );
      })}
    </div>
  );
}

const NO_LAPS: readonly LapTime[] = [];

// The list is drawn again at every scroll step (the window of rows moves): a row whose session and
// laps are unchanged is not.
const SessionRow = memo(function SessionRow({ s, laps, onOpenSession }: { s: SessionRecord; laps: readonly LapTime[]; onOpenSession: (id: string) => void }) {
  return (
    <button type="button" className="vw-card vw-row" data-testid="session-row" data-session-id={s.id} onClick={() => onOpenSession(s.id)}>
      <div className="vw-row-type">
        <span className={`vw-badge vw-tint-${TYPE_TINT[s.sessionType ?? ""] ?? "none"}`}>{s.sessionType || "unknown"}</span>
        <span className="vw-tiny vw-muted">{s.sim ? simDisplayName(s.sim) : ""}</span>
      </div>
      <div className="vw-row-track vw-min0">
        <div className="vw-ellipsis">
          <MapPin size={12} /> <span data-testid="row-track">{s.trackName}</span>
          {s.trackConfig ? <span className="vw-muted vw-small"> ({s.trackConfig})</span> : null}
        </div>
        {s.trackInternalId && s.trackInternalId !== s.trackName ? <div className="vw-tiny vw-faint mono">{s.trackInternalId}</div> : null}
      </div>
      {s.carName ? (
        <div className="vw-row-car vw-min0">
          <div className="vw-ellipsis">
            <Car size={12} /> {s.carName}
          </div>
          {s.carInternalId && s.carInternalId !== s.carName ? <div className="vw-tiny vw-faint mono">{s.carInternalId}</div> : null}
        </div>
      ) : (
        <div className="vw-row-car" />
      )}
      <div className="vw-row-col">
        <span className="vw-muted vw-small">
          <Timer size={11} /> Laps
        </span>
        <span className="mono" data-testid="row-laps">{laps.length}</span>
      </div>
      <div className="vw-row-col">
        <span className="vw-muted vw-small">Best</span>
        <span className="mono vw-primary" data-testid="row-best">{formatLapTime(bestListedLap(laps))}</span>
      </div>
      <div className="vw-row-col">
        <Calendar size={11} className="vw-muted" />
        <span className="mono vw-small">{startLabel(s.startedAt)}</span>
      </div>
      <ChevronRight size={16} className="vw-muted" />
    </button>
  );
});
