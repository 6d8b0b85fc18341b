// The local analysis window: reads the API port once from the preferences, polls the recorded
// sessions every 8 s, and moves between the sessions list, a session's detail and the comparison.
import { AlertCircle } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { Button } from "../components/ui/Button";
import { errorText, invokeCommand } from "../lib/bridge";
import type { LapTime } from "../lib/types";
import { LocalComparePage } from "./LocalComparePage";
import { LocalSessionDetailPage } from "./LocalSessionDetailPage";
import { LocalSessionsPage } from "./LocalSessionsPage";
import { apiPaths, makeFetchJson } from "./localApi";
import type { SessionRecord } from "./viewerTypes";
import "./viewer.css";

export type { SessionRecord } from "./viewerTypes";

type Page = { page: "sessions" } | { page: "session"; sessionId: string } | { page: "compare" };

const POLL_MS = 8000;
const LAP_READS_AT_ONCE = 4;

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
  const pageRef = useRef(page);
  pageRef.current = page;

  useEffect(() => {
    invokeCommand<{ viewerPort?: number; hideEmptySessions?: boolean | null }>("get_preferences")
      .then((p) => {
        setPort(typeof p.viewerPort === "number" ? p.viewerPort : null);
        setHideEmpty(p.hideEmptySessions ?? true);
      })
      .catch((e) => {
        console.error("[AnalyzeViewer] Failed to read preferences", e);
        setError("Unable to read local viewer preferences");
      });
  }, []);

  const fetchJson = useMemo(() => makeFetchJson(port), [port]);

  // The list reply carries no laps: each listed session's laps are read once (again while it is
  // still being recorded), a few at a time.
  // The end time each session had when its laps were read: a session that ends is read again.
  const lapsEnded = useRef(new Map<string, string | null>());
  const readLaps = useCallback(
    async (list: SessionRecord[]) => {
      const wanted = list.filter((s) => {
        const ended = s.endedAt ?? null;
        return !ended || lapsEnded.current.get(s.id) !== ended;
      });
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

  const loadSessions = useCallback(async () => {
    if (port === null) return;
    setLoading(true);
    try {
      const list = await fetchJson<SessionRecord[]>(apiPaths.sessions(hideEmpty));
      const sessionsNow = Array.isArray(list) ? list : [];
      setSessions(sessionsNow);
      setError(null);
      const current = pageRef.current;
      if (current.page === "session" && !sessionsNow.some((s) => s.id === current.sessionId)) setPage({ page: "sessions" });
      void readLaps(sessionsNow);
    } catch (e) {
      console.error("[AnalyzeViewer] Failed to load sessions", e);
      setError(`Unable to load local sessions: ${errorText(e)}`);
    } finally {
      setLoading(false);
    }
  }, [port, hideEmpty, fetchJson, readLaps]);

  useEffect(() => {
    if (port === null) return;
    void loadSessions();
    const timer = window.setInterval(() => void loadSessions(), POLL_MS);
    return () => window.clearInterval(timer);
  }, [port, loadSessions]);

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
        {page.page === "sessions" ? (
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
