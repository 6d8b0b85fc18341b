// The local analysis window: reads the API port once from the preferences, polls the recorded
// sessions every 8 s and moves between the sessions list and a session's laps.
import { useCallback, useEffect, useMemo, useState } from "react";
import { errorText, invokeCommand } from "../lib/bridge";
import { formatLapTime, simDisplayName } from "../lib/format";
import type { LapTime } from "../lib/types";
import { defaultAnalysisLap, isCleanLap, lapFacts, sessionDateLabel, sessionTypeLabel } from "./lapFacts";
import { apiPaths, makeFetchJson, type FetchJson } from "./localApi";

export interface SessionRecord {
  id: string;
  sim?: string;
  sessionType?: string | null;
  trackName?: string | null;
  trackConfig?: string | null;
  carName?: string | null;
  startedAt?: string | null;
}

const POLL_MS = 8000;

export function AnalyzeViewer({ sessionId }: { sessionId: string | null }) {
  const [port, setPort] = useState<number | null>(null);
  const [hideEmpty, setHideEmpty] = useState(true);
  const [sessions, setSessions] = useState<SessionRecord[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [selected, setSelected] = useState<string | null>(sessionId);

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

  const loadSessions = useCallback(async () => {
    if (port === null) return;
    setLoading(true);
    try {
      const list = await fetchJson<SessionRecord[]>(apiPaths.sessions(hideEmpty));
      setSessions(Array.isArray(list) ? list : []);
      setError(null);
    } catch (e) {
      setError(`Unable to load local sessions: ${errorText(e)}`);
    } finally {
      setLoading(false);
    }
  }, [port, hideEmpty, fetchJson]);

  useEffect(() => {
    if (port === null) return;
    void loadSessions();
    const timer = window.setInterval(() => void loadSessions(), POLL_MS);
    return () => window.clearInterval(timer);
  }, [port, loadSessions]);

  return (
    <div className="viewer" data-testid="analyze-viewer">
      <header className="viewer-header">
        {selected ? (
          <button type="button" onClick={() => setSelected(null)}>
            Sessions
          </button>
        ) : null}
        <strong>Local analysis</strong>
        <button type="button" onClick={() => void loadSessions()}>
          Refresh
        </button>
      </header>
      {error ? (
        <div className="banner err" data-testid="viewer-error">
          {error}
        </div>
      ) : null}
      {selected ? (
        <SessionLaps sessionId={selected} fetchJson={fetchJson} />
      ) : (
        <SessionsList sessions={sessions} loading={loading} onOpen={setSelected} />
      )}
    </div>
  );
}

function SessionsList({ sessions, loading, onOpen }: { sessions: SessionRecord[]; loading: boolean; onOpen: (id: string) => void }) {
  if (sessions.length === 0) return <div className="placeholder">{loading ? "Loading sessions..." : "No local sessions"}</div>;
  return (
    <ul className="viewer-sessions" data-testid="viewer-sessions">
      {sessions.map((s) => (
        <li key={s.id}>
          <button type="button" data-session-id={s.id} onClick={() => onOpen(s.id)}>
            <strong>{s.trackName || "Unknown track"}</strong>
            {s.trackConfig ? ` ${s.trackConfig}` : ""} · {s.carName || "Unknown car"} · {s.sim ? simDisplayName(s.sim) : ""} ·{" "}
            {sessionTypeLabel(s.sessionType)} · {sessionDateLabel(s.startedAt)}
          </button>
        </li>
      ))}
    </ul>
  );
}

// The session's laps; nothing here depends on a lap file, so a session whose telemetry cannot be
// read still shows.
function SessionLaps({ sessionId, fetchJson }: { sessionId: string; fetchJson: FetchJson }) {
  const [laps, setLaps] = useState<LapTime[] | null>(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    let live = true;
    fetchJson<{ laps: LapTime[] }>(apiPaths.session(sessionId))
      .then((r) => live && (setLaps(r.laps ?? []), setFailed(false)))
      .catch(() => live && setFailed(true));
    return () => {
      live = false;
    };
  }, [sessionId, fetchJson]);
  if (failed) return <div className="placeholder">Session not found</div>;
  if (!laps) return <div className="placeholder">Loading session...</div>;
  const best = defaultAnalysisLap(laps);
  return (
    <table className="viewer-laps" data-testid="viewer-laps">
      <tbody>
        {laps.map((lap) => {
          const facts = lapFacts(lap);
          return (
            <tr key={lap.lapNumber} className={lap.lapNumber === best ? "best" : undefined}>
              <td>{lap.lapNumber}</td>
              <td>{formatLapTime(facts.lapTime)}</td>
              <td>{isCleanLap(facts) ? "Clean" : facts.isPitLap ? "Pit" : facts.isOutLap ? "Out" : !facts.isValid ? "Invalid" : `${facts.incidentCount} inc.`}</td>
            </tr>
          );
        })}
      </tbody>
    </table>
  );
}
