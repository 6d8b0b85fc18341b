import { AlertTriangle, Film } from "lucide-react";
import { useEffect, useState } from "react";
import { invokeCommand, listenEvent } from "../lib/bridge";
import type { RecorderState, RecorderStatus, SyncStatus } from "../lib/types";
import { SyncBadge } from "./SyncBadge";

const STATES: Record<RecorderState, { label: string; colour: string; pulse: boolean }> = {
  idle: { label: "Waiting for Sim", colour: "grey", pulse: false },
  connecting: { label: "Connecting...", colour: "amber", pulse: true },
  waitingForSession: { label: "Sim Connected", colour: "amber", pulse: true },
  recording: { label: "Recording", colour: "green", pulse: true },
  error: { label: "Error", colour: "red", pulse: false },
};

function Detail({ label, value, sub, valueClass }: { label: string; value: string | number; sub?: string | null; valueClass?: string }) {
  return (
    <>
      <span className="sc-label">{label}</span>
      <span data-testid={`status-${label.toLowerCase()}`}>
        <span className={valueClass}>{value}</span>
        {sub ? <span className="sc-sub">{sub}</span> : null}
      </span>
    </>
  );
}

export function StatusCard({ status }: { status: RecorderStatus }) {
  const [sync, setSync] = useState<SyncStatus | null>(null);

  useEffect(() => {
    let gone = false;
    invokeCommand<SyncStatus>("get_sync_status")
      .then((s) => !gone && setSync(s))
      .catch(() => {});
    const stop = listenEvent<SyncStatus>("sync-status-changed", (e) => setSync(e.payload));
    return () => {
      gone = true;
      stop.then((f) => f());
    };
  }, []);

  const look = STATES[status.state] ?? STATES.idle;
  const recording = status.state === "recording";
  return (
    <section className="sc" data-testid="status-card" data-state={status.state}>
      {status.isReplay ? (
        <div
          className={`sc-banner ${status.recordReplays ? "sc-banner--purple" : "sc-banner--amber"}`}
          data-testid="replay-banner"
        >
          <Film size={13} />
          {status.recordReplays ? "Replay Mode — recording replay" : "Replay Mode — recording is paused"}
        </div>
      ) : null}
      {status.warnings.length > 0 ? (
        <div className="sc-banner sc-banner--amber" data-testid="warning-banner">
          <AlertTriangle size={13} />
          {status.warnings[0]}
        </div>
      ) : null}
      <div className="sc-line">
        <span className={`sc-dot bg-${look.colour}${look.pulse ? " sc-dot--pulse" : ""}`} data-testid="status-dot" />
        <span className={`c-${look.colour}`} data-testid="status-label">
          {look.label}
        </span>
        {status.simName ? (
          <span className="sc-sim" data-testid="status-sim">
            {status.simName}
          </span>
        ) : null}
        <span className="sc-spacer" />
        {sync ? <SyncBadge status={sync} recording={recording} /> : null}
      </div>
      {recording ? (
        <div className="sc-details" data-testid="recording-details">
          <Detail
            label="Track"
            value={status.trackName ?? "—"}
            sub={status.trackInternalId && status.trackInternalId !== status.trackName ? status.trackInternalId : null}
          />
          <Detail
            label="Car"
            value={status.carName ?? "—"}
            sub={status.carInternalId && status.carInternalId !== status.carName ? status.carInternalId : null}
          />
          <Detail label="Lap" value={status.currentLap} valueClass="mono" />
          <Detail label="Saved" value={status.lapsRecorded} valueClass="mono c-green" />
        </div>
      ) : null}
      {status.state === "idle" ? (
        <div className="sc-supported">Supported: Le Mans Ultimate · Assetto Corsa · rFactor 2</div>
      ) : null}
    </section>
  );
}
