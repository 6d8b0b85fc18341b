// The session detail's per-lap summaries from the extended telemetry: fuel, tyre temperatures,
// pressures and life, brake temperatures and suspension travel.
import type { ReactNode } from "react";
import type { LapTime } from "../lib/types";
import { WHEELS, fuelText, hasBrakes, hasWear, lapFuelCl, rangeText, tireLife, type Stat, type SummaryLap } from "./summaryFormat";

function Panel({ title, testId, children }: { title: string; testId: string; children: ReactNode }) {
  return (
    <section className="vw-card" data-testid={testId}>
      <h3 className="vw-card-title">{title}</h3>
      {children}
    </section>
  );
}

function WheelGrid({ lap, cell }: { lap: number; cell: (wheel: number) => ReactNode }) {
  return (
    <div className="vw-wheel-lap">
      <div className="vw-wheel-lap-title">Lap {lap}</div>
      <div className="vw-wheels">
        {WHEELS.map((w, i) => (
          <div key={w} className="vw-wheel" data-testid="summary-wheel" data-wheel={i}>
            <span className="vw-wheel-name">{w}</span>
            {cell(i)}
          </div>
        ))}
      </div>
    </div>
  );
}

function StatCell({ s, decimals, unit }: { s: Stat | undefined; decimals: number; unit: string }) {
  if (!s) return <span>-</span>;
  return (
    <>
      <span className="mono">
        {s.avg.toFixed(decimals)}
        {unit}
      </span>
      <span className="vw-muted mono">{rangeText(s, decimals)}</span>
    </>
  );
}

export function SummaryPanels({ laps, lapRecords = [] }: { laps: readonly SummaryLap[]; lapRecords?: readonly LapTime[] }) {
  if (laps.length === 0) return null;
  const pressureLaps = laps.filter((l) => Array.isArray(l.tirePressures));
  const wearLaps = laps.filter(hasWear);
  const suspensionLaps = laps.filter((l) => Array.isArray(l.suspensionTravel));
  return (
    <div className="vw-summaries" data-testid="summary-panels">
      <Panel title="Fuel per Lap" testId="summary-fuel">
        <div className="vw-chips">
          {laps.map((l) => (
            <div key={l.lap} className="vw-chip" data-testid="summary-fuel-lap" data-lap={l.lap}>
              <span className="vw-muted">L{l.lap}</span>
              <span className="mono" data-testid="summary-fuel-value">
                {fuelText(lapFuelCl(l, lapRecords))}
              </span>
            </div>
          ))}
        </div>
      </Panel>
      <Panel title="Tire Temperatures per Lap" testId="summary-tire-temps">
        {laps.map((l) => {
          const zones = l.tireTempsInner && l.tireTempsMiddle && l.tireTempsOuter;
          return (
            <WheelGrid
              key={l.lap}
              lap={l.lap}
              cell={(i) => {
                const s = l.tireTemps?.[i];
                return (
                  <>
                    {s ? (
                      <span className="mono">
                        {s.avg.toFixed(0)}°C ({s.min.toFixed(0)}-{s.max.toFixed(0)})
                      </span>
                    ) : (
                      <span>-</span>
                    )}
                    {/* Each wheel's zones sit in its own cell, under its own average. */}
                    {zones ? (
                      <span className="mono vw-muted vw-wheel-zones" data-testid="summary-tire-zones" data-lap={l.lap} data-wheel={i}>
                        <span title="Inner">I:{l.tireTempsInner?.[i]?.avg.toFixed(0)}</span>{" "}
                        <span title="Middle">M:{l.tireTempsMiddle?.[i]?.avg.toFixed(0)}</span>{" "}
                        <span title="Outer">O:{l.tireTempsOuter?.[i]?.avg.toFixed(0)}</span>
                      </span>
                    ) : null}
                  </>
                );
              }}
            />
          );
        })}
      </Panel>
      {pressureLaps.length > 0 ? (
        <Panel title="Tire Pressures per Lap" testId="summary-pressures">
          {pressureLaps.map((l) => (
            <WheelGrid key={l.lap} lap={l.lap} cell={(i) => <StatCell s={l.tirePressures?.[i]} decimals={1} unit=" kPa" />} />
          ))}
        </Panel>
      ) : null}
      {wearLaps.length > 0 ? (
        <Panel title="Tire Life per Lap" testId="summary-tire-life">
          {wearLaps.map((l) => (
            <WheelGrid
              key={l.lap}
              lap={l.lap}
              cell={(i) => {
                const life = tireLife(l.tireWearEnd?.[i] ?? 0);
                return (
                  <>
                    <span className="vw-bar">
                      <span style={{ width: `${life.left}%`, background: life.color }} />
                    </span>
                    <span className="mono" data-testid="summary-tire-life-value" data-lap={l.lap} data-wheel={i}>
                      {life.text}
                    </span>
                  </>
                );
              }}
            />
          ))}
        </Panel>
      ) : null}
      {hasBrakes(laps) ? (
        <Panel title="Brake Temperatures per Lap" testId="summary-brakes">
          {laps.map((l) => (
            <WheelGrid key={l.lap} lap={l.lap} cell={(i) => <StatCell s={l.brakeTemps?.[i]} decimals={0} unit="°C" />} />
          ))}
        </Panel>
      ) : null}
      {suspensionLaps.length > 0 ? (
        <Panel title="Suspension Travel per Lap" testId="summary-suspension">
          {suspensionLaps.map((l) => (
            <div key={l.lap}>
              <WheelGrid lap={l.lap} cell={(i) => <StatCell s={l.suspensionTravel?.[i]} decimals={1} unit=" mm" />} />
              <div className="vw-zones mono vw-muted">
                {l.rideHeightFront ? <span>Front RH: {l.rideHeightFront.avg.toFixed(1)} mm</span> : null}
                {l.rideHeightRear ? <span>Rear RH: {l.rideHeightRear.avg.toFixed(1)} mm</span> : null}
              </div>
            </div>
          ))}
        </Panel>
      ) : null}
    </div>
  );
}
