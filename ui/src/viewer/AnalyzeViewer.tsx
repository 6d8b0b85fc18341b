// The local analysis window: reads the API port once from the preferences, polls the recorded
// sessions every 8 s, and moves between the sessions list, a session's detail and the comparison.
import { AlertCircle, PlugZap } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { Button } from "../components/ui/Button";
import { errorText, invokeCommand, listenEvent } from "../lib/bridge";
import type { LapTime } from "../lib/types";
import { LocalComparePage } from "./LocalComparePage";
import { LocalSessionDetailPage } from "./LocalSessionDetailPage";
import { LocalSessionsPage } from "./LocalSessionsPage";
import { apiPaths, makeFetchJson, type FetchJson } from "./localApi";
import type { SessionRecord } from "./viewerTypes";
import "./viewer.css";

export type { SessionRecord } from "./viewerTypes";

type Page = { page: "sessions" } | { page: "session"; sessionId: string } | { page: "compare" };

const POLL_MS = 8000;
const LAP_READS_AT_ONCE = 4;
// After the API is switched on here, the first list is read again at this pace until it answers.
const ENABLE_RETRY_MS = 250;
const ENABLE_RETRIES = 20;

type Prefs = { viewerPort?: number; hideEmptySessions?: boolean | null; localApiEnabled?: boolean | null };

// The sessions of a fresh list whose laps are read, given the end time each session had when its
// laps were last read. Only one session can be under way, the newest without an end that the
// recorder made: its laps are read at every poll. Any other session without an end (an import, a
// session the program did not get to close) is read once, and an ended one again only once it
// ended, or the list would read hundreds of sessions' laps every few seconds.
export function sessionsToReadLaps(list: readonly SessionRecord[], readAt: ReadonlyMap<string, string | null>): SessionRecord[] {
  const live = list.find((s) => !s.endedAt && s.source !== "import");
  return list.filter((s) => !readAt.has(s.id) || s === live || readAt.get(s.id) !== (s.endedAt ?? null));
}

// The sessions to list. The API's filter of empty sessions counts an out-lap as no lap, and a
// session imported from MoTeC stores its one lap as an out-lap when the log starts slow: with the
// filter on, the imported sessions of the unfiltered list are listed as well, in its order.
export async function listSessions(fetchJson: FetchJson, hideEmpty: boolean): Promise<SessionRecord[]> {
  const asList = (v: unknown) => (Array.isArray(v) ? (v as SessionRecord[]) : []);
  if (!hideEmpty) return asList(await fetchJson(apiPaths.sessions(false)));
  const [filtered, all] = await Promise.all([fetchJson(apiPaths.sessions(true)).then(asList), fetchJson(apiPaths.sessions(false)).then(asList)]);
  const kept = new Set(filtered.map((s) => s.id));
  return all.filter((s) => kept.has(s.id) || s.source === "import");
}

export function AnalyzeViewer({ initialSessionId }: { initialSessionId: string | null }) {
  const [port, setPort] = useState<number | null>(null);
  const [hideEmpty, setHideEmpty] = useState(true);
  const [sessions, setSessions] = useState<SessionRecord[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [page, setPage] = useState<Page>(initialSessionId ? { page: "session", sessionId: initialSessionId } : { page: "sessions" });
  const [remembered, setRemembered] = useState<string | null>(initialSessionId);
  const [compareCounter, setCompareCounter] = useState(0);
  const [lapsById, setLapsById] = useState<ReadonlyMap<string, LapTime[]>>(new Map());
  // The local API is off by default; while it is, no load can succeed and the viewer says so.
  const [apiOff, setApiOff] = useState(false);
  const [enabling, setEnabling] = useState(false);
  const [enableError, setEnableError] = useState<string | null>(null);
  const pageRef = useRef(page);
  pageRef.current = page;

  const applyPrefs = useCallback((p: Prefs) => {
    setPort(typeof p.viewerPort === "number" ? p.viewerPort : null);
    setHideEmpty(p.hideEmptySessions ?? true);
    setApiOff(p.localApiEnabled === false);
  }, []);

  useEffect(() => {
    invokeCommand<Prefs>("get_preferences")
      .then(applyPrefs)
      .catch((e) => {
        console.error("[AnalyzeViewer] Failed to read preferences", e);
        setError("Unable to read local viewer preferences");
      });
  }, [applyPrefs]);

  // A new reader when the API is switched on, so that an open page loads again.
  const fetchJson = useMemo(() => makeFetchJson(port), [port, apiOff]);

  // The list reply carries no laps: each listed session's laps are read once (again while it is
  // still being recorded), a few at a time.
  // The end time each session had when its laps were read: a session that ends is read again.
  const lapsEnded = useRef(new Map<string, string | null>());
  const readLaps = useCallback(
    async (list: SessionRecord[]) => {
      const wanted = sessionsToReadLaps(list, lapsEnded.current);
      for (let i = 0; i < wanted.length; i += LAP_READS_AT_ONCE) {
        const batch = wanted.slice(i, i + LAP_READS_AT_ONCE);
        const replies = await Promise.all(
          batch.map((s) =>
            fetchJson<LapTime[]>(apiPaths.laps(s.id)).then(
              (laps) => {
                lapsEnded.current.set(s.id, s.endedAt ?? null);
                return [s.id, laps] as const;
              },
              () => null,
            ),
          ),
        );
        setLapsById((prev) => {
          const next = new Map(prev);
          for (const r of replies) if (r && Array.isArray(r[1])) next.set(r[0], r[1]);
          return next;
        });
      }
    },
    [fetchJson],
  );

  const loadSessions = useCallback(async (): Promise<boolean> => {
    if (port === null || apiOff) return false;
    setLoading(true);
    try {
      const sessionsNow = await listSessions(fetchJson, hideEmpty);
      setSessions(sessionsNow);
      setError(null);
      const current = pageRef.current;
      if (current.page === "session" && !sessionsNow.some((s) => s.id === current.sessionId)) setPage({ page: "sessions" });
      void readLaps(sessionsNow);
      return true;
    } catch (e) {
      console.error("[AnalyzeViewer] Failed to load sessions", e);
      setError(`Unable to load local sessions: ${errorText(e)}`);
      return false;
    } finally {
      setLoading(false);
    }
  }, [port, apiOff, hideEmpty, fetchJson, readLaps]);

  // Set when the API was just switched on: the next loads retry quickly until the list arrives.
  const justEnabled = useRef(false);
  useEffect(() => {
    if (port === null || apiOff) return;
    let cancelled = false;
    let retry = 0;
    const first = async () => {
      const ok = await loadSessions();
      if (!ok && justEnabled.current && !cancelled && retry++ < ENABLE_RETRIES) {
        window.setTimeout(() => void first(), ENABLE_RETRY_MS);
        return;
      }
      justEnabled.current = false;
    };
    void first();
    const timer = window.setInterval(() => void loadSessions(), POLL_MS);
    return () => {
      cancelled = true;
      window.clearInterval(timer);
    };
  }, [port, apiOff, loadSessions]);

  // A session deleted or synced elsewhere shows at once rather than at the next poll.
  const loadRef = useRef(loadSessions);
  loadRef.current = loadSessions;
  useEffect(() => {
    let stop: (() => void) | null = null;
    let gone = false;
    void listenEvent<string>("sync-session-complete", () => void loadRef.current()).then((u) => {
      if (gone) u();
      else stop = u;
    });
    return () => {
      gone = true;
      stop?.();
    };
  }, []);

  const enableApi = useCallback(async () => {
    setEnabling(true);
    setEnableError(null);
    try {
      const prefs = await invokeCommand<Prefs>("set_preference", { key: "localApiEnabled", value: true });
      justEnabled.current = true;
      setError(null);
      applyPrefs(prefs);
    } catch (e) {
      console.error("[AnalyzeViewer] Failed to turn on the local API", e);
      setEnableError(`Could not turn on the local API: ${errorText(e)}`);
    } finally {
      setEnabling(false);
    }
  }, [applyPrefs]);

  const openCompare = useCallback((id: string | null) => {
    setRemembered(id);
    setCompareCounter((c) => c + 1);
    setPage({ page: "compare" });
  }, []);

  const backFromCompare = useCallback(() => {
    if (remembered) setPage({ page: "session", sessionId: remembered });
    else if (initialSessionId && sessions.some((s) => s.id === initialSessionId)) setPage({ page: "session", sessionId: initialSessionId });
    else setPage({ page: "sessions" });
  }, [remembered, initialSessionId, sessions]);

  const toSessions = () => setPage({ page: "sessions" });
  const detailDisabled = page.page !== "session" && !remembered;
  const look = (p: Page["page"]) => (page.page === p ? "secondary" : "ghost");

  return (
    <div className="vw" data-testid="analyze-viewer" data-page={page.page}>
      <header className="vw-header">
        <button type="button" className="vw-brand" data-testid="viewer-brand" onClick={toSessions}>
          <span>
            Pace<span className="vw-primary">fold</span>
          </span>
          <span> Local Viewer - </span>
          <span className="vw-muted">Still in testing, using web is recommended</span>
        </button>
        <span className="vw-grow" />
        <Button size="sm" variant={look("sessions")} data-testid="nav-sessions" onClick={toSessions}>
          Sessions
        </Button>
        <Button
          size="sm"
          variant={look("session")}
          data-testid="nav-detail"
          disabled={detailDisabled}
          onClick={() => {
            if (page.page !== "session" && remembered) setPage({ page: "session", sessionId: remembered });
          }}
        >
          Detail
        </Button>
        <Button
          size="sm"
          variant={look("compare")}
          data-testid="nav-compare"
          onClick={() => openCompare(page.page === "session" ? page.sessionId : remembered)}
        >
          Compare
        </Button>
      </header>
      {apiOff ? (
        <div className="vw-card vw-api-off" data-testid="viewer-api-off">
          <PlugZap size={18} className="vw-primary" />
          <div className="vw-grow">
            <strong>The local API is off</strong>
            <div className="vw-muted vw-small">
              The viewer reads your recorded sessions through Pacefold's local API, which is switched off in Settings.
            </div>
            {enableError ? (
              <div className="vw-red vw-small" data-testid="viewer-api-enable-error">
                {enableError}
              </div>
            ) : null}
          </div>
          <Button size="sm" data-testid="viewer-api-enable" disabled={enabling} onClick={() => void enableApi()}>
            {enabling ? "Turning on…" : "Turn on local API"}
          </Button>
        </div>
      ) : null}
      {error ? (
        <div className="vw-banner" data-testid="viewer-error">
          <AlertCircle size={16} />
          <div className="vw-grow">
            <strong>Local viewer error</strong>
            <div data-testid="viewer-error-text">{error}</div>
          </div>
          <Button size="sm" variant="outline" data-testid="viewer-retry" onClick={() => void loadSessions()}>
            Retry
          </Button>
        </div>
      ) : null}
      <main className={page.page === "compare" ? "vw-content vw-content--wide" : "vw-content"}>
        {page.page === "sessions" && apiOff ? null : page.page === "sessions" ? (
          <LocalSessionsPage
            sessions={sessions}
            sessionsLoading={loading}
            lapsById={lapsById}
            onRefresh={() => void loadSessions()}
            onOpenSession={(id) => setPage({ page: "session", sessionId: id })}
            onOpenCompare={openCompare}
          />
        ) : page.page === "session" ? (
          <LocalSessionDetailPage
            key={page.sessionId}
            sessionId={page.sessionId}
            fetchJson={fetchJson}
            onBack={toSessions}
            onOpenCompare={openCompare}
          />
        ) : (
          <LocalComparePage
            key={compareCounter}
            sessions={sessions}
            fetchJson={fetchJson}
            initialSessionId={remembered}
            onBack={backFromCompare}
            onOpenSession={(id) => setPage({ page: "session", sessionId: id })}
          />
        )}
      </main>
    </div>
  );
}
