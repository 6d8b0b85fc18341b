// One recorded session: header, key figures, positions and standings, setup, per-lap summaries,
// the track map and the lap times. A lap file that cannot be read costs the outline, and its error
// is said where the outline would have been; the rest of the session still shows.
import { ArrowLeft, BarChart3, Car, Check, MapPin, X } from "lucide-react";
import { useEffect, useMemo, useState } from "react";
import { Button } from "../components/ui/Button";
import { errorText } from "../lib/bridge";
import { formatLapTime, formatSectorTime, isFlippedMapSim, simDisplayName } from "../lib/format";
import { buildOutline, storedFromApiSample, type StoredSample } from "../lib/telemetry";
import { defaultAnalysisLap, lapFacts, sessionDateLabel } from "./lapFacts";
import { apiErrorText, apiPaths, type FetchJson } from "./localApi";
import {
  bestLapTime,
  changeBadge,
  conditionRows,
  gapText,
  positionChangeText,
  positionHistory,
  sessionConditions,
  showsSetup,
  standingsRows,
  vehicleSetup,
  type ExtendedSample,
  type Standings,
} from "./sessionDetail";
import { SummaryPanels } from "./SummaryPanels";
import type { SummaryLap } from "./summaryFormat";
import { loadTrackMap } from "./trackMapLoad";
import { TrackMapView } from "./TrackMapView";
import { useMeasuredSize } from "./useMeasuredSize";
import { mapPoints, type SessionDetail, type TrackMap } from "./viewerTypes";

export interface LocalSessionDetailPageProps {
  sessionId: string;
  fetchJson: FetchJson;
  onBack: () => void;
  onOpenCompare: (sessionId: string) => void;
}

export async function readLapSamples(fetchJson: FetchJson, sessionId: string, lap: number): Promise<StoredSample[]> {
  const reply = await fetchJson<{ samples?: Record<string, unknown>[] }>(apiPaths.lapTelemetry(sessionId, lap));
  const samples = Array.isArray(reply?.samples) ? reply.samples : [];
  return samples.map((s) => storedFromApiSample(s, lap));
}

export function LocalSessionDetailPage({ sessionId, fetchJson, onBack, onOpenCompare }: LocalSessionDetailPageProps) {
  const [detail, setDetail] = useState<SessionDetail | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [outlineSamples, setOutlineSamples] = useState<StoredSample[]>([]);
  const [outlineError, setOutlineError] = useState<{ lap: number; text: string } | null>(null);
  const [trackMap, setTrackMap] = useState<TrackMap | null>(null);
  const [extended, setExtended] = useState<ExtendedSample[] | null>(null);
  const [summaryLaps, setSummaryLaps] = useState<SummaryLap[]>([]);
  const [standings, setStandings] = useState<Standings | null>(null);
  const [mapBox, mapSize] = useMeasuredSize<HTMLDivElement>({ width: 500, height: 350 });

  useEffect(() => {
    let live = true;
    setLoading(true);
    (async () => {
      try {
        const reply = await fetchJson<SessionDetail>(apiPaths.session(sessionId));
        if (!live) return;
        setDetail(reply);
        setError(null);
        fetchJson<{ samples?: ExtendedSample[] }>(apiPaths.extended(sessionId))
          .then((r) => live && setExtended(Array.isArray(r?.samples) ? r.samples : []))
          .catch(() => {});
        fetchJson<{ laps?: SummaryLap[] }>(apiPaths.extendedSummary(sessionId))
          .then((r) => live && setSummaryLaps(Array.isArray(r?.laps) ? r.laps : []))
          .catch(() => {});
        fetchJson<Standings>(apiPaths.standings(sessionId))
          .then((r) => {
            if (live && Array.isArray(r?.snapshots) && r.snapshots.length > 0) setStandings({ drivers: r.drivers ?? [], snapshots: r.snapshots });
          })
          .catch(() => {});
        const lap = defaultAnalysisLap(reply.laps ?? []);
        setOutlineError(null);
        if (lap === null) {
          setOutlineSamples([]);
          return;
        }
        try {
          const samples = await readLapSamples(fetchJson, sessionId, lap);
          if (live) setOutlineSamples(samples);
        } catch (e) {
          console.warn("[AnalyzeViewer] Outline lap unreadable", errorText(e));
          if (!live) return;
          setOutlineSamples([]);
          setOutlineError({ lap, text: apiErrorText(e) });
        }
      } catch (e) {
        if (!live) return;
        setError(apiErrorText(e));
        setDetail(null);
        setOutlineSamples([]);
      } finally {
        if (live) setLoading(false);
      }
    })();
    return () => {
      live = false;
    };
  }, [sessionId, fetchJson]);

  useEffect(() => {
    if (!detail) return;
    let live = true;
    void loadTrackMap(detail.session).then((map) => live && setTrackMap(map));
    return () => {
      live = false;
    };
  }, [detail]);

  const laps = useMemo(() => detail?.laps ?? [], [detail]);
  const best = useMemo(() => bestLapTime(laps, detail?.session.source), [laps, detail]);
  const outline = useMemo(() => buildOutline([outlineSamples]), [outlineSamples]);
  const conditions = useMemo(() => conditionRows(sessionConditions(detail?.session.metadata, extended ?? [])), [detail, extended]);
  const setup = useMemo(() => vehicleSetup(extended ?? []), [extended]);
  const history = useMemo(() => positionHistory(standings), [standings]);
  const rows = useMemo(() => standingsRows(standings), [standings]);
  const mapCenter = useMemo(() => mapPoints(trackMap?.centerLine), [trackMap]);
  const mapLeft = useMemo(() => mapPoints(trackMap?.leftEdge), [trackMap]);
  const mapRight = useMemo(() => mapPoints(trackMap?.rightEdge), [trackMap]);

  if (loading && !detail) {
    return (
      <div className="vw-page" data-testid="detail-loading">
        <div className="vw-pulse" style={{ height: 32, width: 240 }} />
        <div className="vw-pulse" style={{ height: 256 }} />
        <div className="vw-pulse" style={{ height: 384 }} />
      </div>
    );
  }
  if (!detail) {
    return (
      <div className="vw-page vw-notfound" data-testid="detail-not-found">
        <h2>Session not found</h2>
        {error ? <p className="vw-muted" data-testid="detail-error">{error}</p> : null}
        <Button variant="outline" size="sm" onClick={onBack}>
          Back to sessions
        </Button>
      </div>
    );
  }

  const s = detail.session;
  const hasMap = mapCenter.length > 0;
  return (
    <div className="vw-page" data-testid="session-detail" data-session-id={s.id}>
      <div className="vw-detail-head">
        <Button variant="ghost" size="icon" aria-label="Back" data-testid="detail-back" onClick={onBack}>
          <ArrowLeft size={16} />
        </Button>
        <div className="vw-grow vw-min0">
          <h1 className="vw-title vw-ellipsis" data-testid="detail-title">
            <MapPin size={16} /> {s.trackName}
            {s.trackConfig ? <span className="vw-muted"> ({s.trackConfig})</span> : null}
          </h1>
          <div className="vw-subline vw-muted">
            {s.carName ? (
              <span>
                <Car size={12} /> {s.carName}
              </span>
            ) : null}
            <span className="vw-badge">{s.sim ? simDisplayName(s.sim) : ""}</span>
            <span className="vw-badge">{s.sessionType}</span>
            <span>{sessionDateLabel(s.startedAt)}</span>
          </div>
        </div>
        <Button size="sm" variant="outline" data-testid="detail-open-compare" onClick={() => onOpenCompare(s.id)}>
          <BarChart3 size={14} /> Open Compare
        </Button>
      </div>

      <div className="vw-figures">
        <section className="vw-card">
          <div className="vw-card-title">Best Lap</div>
          <div className="vw-figure mono vw-primary" data-testid="detail-best">
            {formatLapTime(best)}
          </div>
        </section>
        <section className="vw-card">
          <div className="vw-card-title">Total Laps</div>
          <div className="vw-figure mono" data-testid="detail-lap-count">
            {laps.length}
          </div>
        </section>
        <section className="vw-card" data-testid="detail-conditions">
          <div className="vw-card-title">Conditions</div>
          {conditions.length === 0 ? (
            <div className="vw-muted">No data</div>
          ) : (
            <dl className="vw-pairs">
              {conditions.map(([k, v]) => (
                <div key={k} data-testid="detail-condition" data-name={k}>
                  <dt>{k}</dt>
                  <dd className="mono">{v}</dd>
                </div>
              ))}
            </dl>
          )}
        </section>
      </div>

      {history ? (
        <section className="vw-card" data-testid="detail-drivers">
          <div className="vw-card-title">Drivers</div>
          <div className="vw-positions">
            <div>
              <div className="vw-muted">Grid</div>
              <div className="vw-figure mono">P{history.grid}</div>
            </div>
            <span>→</span>
            <div>
              <div className="vw-muted">Finish</div>
              <div className="vw-figure mono" data-testid="detail-finish">
                P{history.finish}
              </div>
            </div>
            {(() => {
              const b = changeBadge(history.grid, history.finish);
              return <span className={`vw-badge${b.lost ? " vw-badge--bad" : ""}`} data-testid="detail-position-change">{b.text}</span>;
            })()}
            <span className="vw-grow" />
            <span className="vw-muted">{history.fieldSize} drivers</span>
          </div>
          <div className="vw-muted">Position per Lap</div>
          <div className="vw-chips">
            {history.points.map((p, i) => {
              const before = i === 0 ? history.grid : history.points[i - 1].position;
              const tone = p.position < before ? " vw-chip--up" : p.position > before ? " vw-chip--down" : "";
              return (
                <div key={p.lap} className={`vw-chip${tone}`}>
                  <span className="vw-muted">L{p.lap}</span>
                  <span className="mono">P{p.position}</span>
                </div>
              );
            })}
          </div>
        </section>
      ) : null}

      {rows.length > 0 ? (
        <section className="vw-card" data-testid="detail-standings">
          <div className="vw-card-title">
            Participants &amp; Standings <span className="vw-badge">{rows.length} drivers</span>
          </div>
          <table className="vw-table">
            <thead>
              <tr>
                <th>Pos</th>
                <th>+/-</th>
                <th>Driver</th>
                <th>Car</th>
                <th>Laps</th>
                <th>Gap</th>
              </tr>
            </thead>
            <tbody>
              {rows.map((r) => (
                <tr key={r.entry.carIdx} data-testid="standings-row" data-player={r.driver?.isPlayer === true}>
                  <td className="mono">{r.entry.position}</td>
                  <td className="mono">{positionChangeText(r.grid, r.entry.position)}</td>
                  <td>{r.driver?.name ?? `Car ${r.entry.carIdx}`}</td>
                  <td>{r.driver?.carClass ?? "?"}</td>
                  <td className="mono">{r.entry.lapsCompleted}</td>
                  <td className="mono">{gapText(r.entry.position, r.entry.gapToLeaderMs)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </section>
      ) : null}

      {showsSetup(setup) ? (
        <section className="vw-card" data-testid="detail-setup">
          <div className="vw-card-title">Vehicle Setup</div>
          <dl className="vw-pairs">
            {setup.brakeBias !== null ? (
              <div>
                <dt>Brake Bias</dt>
                <dd className="mono">{setup.brakeBias.toFixed(1)}%</dd>
              </div>
            ) : null}
            {setup.abs !== null ? (
              <div>
                <dt>ABS</dt>
                <dd className="mono">{setup.abs}</dd>
              </div>
            ) : null}
            {setup.tc !== null ? (
              <div>
                <dt>TC</dt>
                <dd className="mono">{setup.tc}</dd>
              </div>
            ) : null}
            {setup.energyMode !== null ? (
              <div>
                <dt>Energy Mode</dt>
                <dd className="mono">{setup.energyMode}</dd>
              </div>
            ) : null}
          </dl>
          {setup.tirePressures ? (
            <div>
              <div className="vw-muted">Tire Pressure (kPa)</div>
              <div className="vw-wheels mono">
                {["FL ", "FR ", "RL ", "RR "].map((w, i) => (
                  <span key={w}>
                    {w}
                    {((setup.tirePressures?.[i] ?? 0) / 10).toFixed(1)}
                  </span>
                ))}
              </div>
            </div>
          ) : null}
        </section>
      ) : null}

      <SummaryPanels laps={summaryLaps} lapRecords={laps} />

      {hasMap || outline.length >= 10 || outlineError ? (
        <section className="vw-card" data-testid="detail-map">
          <div className="vw-card-title">Track Map</div>
          {outlineError ? (
            <p className="vw-error-text" role="alert" data-testid="detail-lap-error">
              Lap {outlineError.lap}: {outlineError.text}
            </p>
          ) : null}
          {hasMap || outline.length >= 10 ? (
            <div className="vw-map-box" ref={mapBox}>
              <TrackMapView
                outline={hasMap ? mapCenter : outline}
                leftEdge={hasMap ? mapLeft : undefined}
                rightEdge={hasMap ? mapRight : undefined}
                width={mapSize.width}
                height={mapSize.height}
                flipY={isFlippedMapSim(s.sim)}
              />
            </div>
          ) : null}
        </section>
      ) : null}

      <section className="vw-card" data-testid="detail-laps">
        <div className="vw-card-title">Lap Times</div>
        <table className="vw-table">
          <thead>
            <tr>
              <th>Lap</th>
              <th>Time</th>
              <th>S1</th>
              <th>S2</th>
              <th>S3</th>
              <th>Tire</th>
              <th>Valid</th>
            </tr>
          </thead>
          <tbody>
            {laps.map((lap) => {
              const f = lapFacts(lap);
              const isBest = best !== null && f.lapTime === best;
              return (
                <tr key={lap.lapNumber} className={isBest ? "vw-best" : undefined} data-testid="detail-lap-row" data-lap={lap.lapNumber}>
                  <td className="mono">
                    {lap.lapNumber}
                    {f.isPitLap ? <small className="vw-tag">PIT</small> : null}
                    {f.isOutLap ? <small className="vw-tag vw-sky">OUT</small> : null}
                    {f.missedFrames > 0 ? (
                      <small className="vw-tag vw-red" data-testid="detail-lap-missed" title="Frames the capture missed in this lap: its traces have holes there">
                        {f.missedFrames} MISSED
                      </small>
                    ) : null}
                  </td>
                  <td className="mono" data-testid="detail-lap-time">
                    <span className={isBest ? "vw-primary" : undefined}>{formatLapTime(f.lapTime)}</span>
                    {isBest ? <small className="vw-tag vw-primary">BEST</small> : f.isOutLap ? <small className="vw-tag">EXCLUDED</small> : null}
                  </td>
                  <td className="mono">{formatSectorTime(lap.sector1)}</td>
                  <td className="mono">{formatSectorTime(lap.sector2)}</td>
                  <td className="mono">{formatSectorTime(lap.sector3)}</td>
                  <td>{lap.tireCompound ?? "-"}</td>
                  <td>{f.isValid ? <Check size={14} className="vw-primary" aria-label="valid" /> : <X size={14} className="vw-red" aria-label="invalid" />}</td>
                </tr>
              );
            })}
          </tbody>
        </table>
      </section>
    </div>
  );
}
