import { BarChart3, Cloud, Radio } from "lucide-react";
import type { LapTime } from "../lib/types";
import { hasSectors, lapRows, type LapRow } from "./lapTable";

export function WelcomeCard() {
  return (
    <div className="welcome" data-testid="welcome-card">
      <img src="/pacefold-logo-only.png" alt="" />
      <h2>Welcome to Pacefold</h2>
      <p>Launch your sim to start recording telemetry automatically.</p>
      <div className="welcome-tiles">
        <div className="welcome-tile">
          <Radio size={16} />
          <strong>Auto-Record</strong>
          <span>Detects your sim and starts recording</span>
        </div>
        <div className="welcome-tile">
          <Cloud size={16} />
          <strong>Cloud Sync</strong>
          <span>Sync sessions so they stay available everywhere</span>
        </div>
        <div className="welcome-tile">
          <BarChart3 size={16} />
          <strong>Lap Analysis</strong>
          <span>Compare times, splits &amp; delta</span>
        </div>
      </div>
      <div className="welcome-pill">
        <i className="pulse" />
        Scanning for simulators
      </div>
    </div>
  );
}

function Badges({ row }: { row: LapRow }) {
  if (row.badges.length === 0) return null;
  return (
    <div className="badges">
      {row.badges.map((b) =>
        b === "out" ? (
          <span key="out" className="badge badge--out">Out</span>
        ) : b === "pit" ? (
          <span key="pit" className="badge badge--pit">Pit</span>
        ) : b === "invalid" ? (
          <span key="inv" className="badge badge--invalid">Invalid</span>
        ) : (
          <span key="inc" className="badge badge--inc">{`${b.incidents}x`}</span>
        ),
      )}
    </div>
  );
}

export function LiveLapTable({ laps, waiting }: { laps: readonly LapTime[]; waiting: boolean }) {
  const sectors = hasSectors(laps);
  const rows = lapRows(laps);
  return (
    <table className="laps" data-testid="lap-table">
      <thead>
        <tr>
          <th>#</th>
          <th>Time</th>
          <th>Delta</th>
          {sectors ? (
            <>
              <th>S1</th>
              <th>S2</th>
              <th>S3</th>
            </>
          ) : null}
          <th className="status-col" />
        </tr>
      </thead>
      <tbody>
        {waiting ? (
          <tr>
            <td colSpan={sectors ? 7 : 4}>
              <div className="waiting-lap" data-testid="waiting-first-lap">
                <i className="pulse" />
                Waiting for first lap to complete...
              </div>
            </td>
          </tr>
        ) : null}
        {rows.map((row) => (
          <tr
            key={row.lap.id}
            className={`lap${row.isBest ? " lap--best" : ""}${row.lap.pitted ? " lap--pitted" : ""}`}
            data-testid="lap-row"
            data-best={row.isBest ? "true" : "false"}
            data-status={row.status}
          >
            <td className="mono">
              {row.lap.lapNumber}
              <Badges row={row} />
            </td>
            <td className={`mono${row.isBest ? " best-time" : ""}`}>{row.time}</td>
            <td className={`mono ${row.delta.tone === "dim" ? "dim" : row.delta.tone === "slower" ? "c-red" : "c-grey"}`}>
              {row.delta.text}
            </td>
            {sectors ? row.sectors.map((s, i) => <td key={i} className="mono">{s}</td>) : null}
            <td className="status-col">
              {row.status === "pit" ? (
                <span className="c-amber">PIT</span>
              ) : (
                <span className={row.status === "valid" ? "c-green" : "c-red"}>●</span>
              )}
            </td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

export function LiveTab({ laps, isRecording }: { laps: readonly LapTime[]; isRecording: boolean }) {
  if (!isRecording && laps.length === 0) return <WelcomeCard />;
  return <LiveLapTable laps={laps} waiting={isRecording && laps.length === 0} />;
}
