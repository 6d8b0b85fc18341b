// The History list for the scroll benchmark, run inside the application's own web engine: the tab
// itself (virtualised) and, as the reference, the same rows all rendered at once.
import { flushSync } from "react-dom";
import { createRoot, type Root } from "react-dom/client";
import { HistoryTab, SessionRow, type SyncView } from "../src/history/HistoryTab";
import type { SessionWithSync } from "../src/lib/types";

declare global {
  interface Window {
    pfHistoryBench?: { mount: (kind: "virtual" | "plain", host: HTMLElement, count: number) => () => void };
  }
}

const SIMS = ["le_mans_ultimate", "assetto_corsa", "rfactor2", "iracing"];
const TRACKS = ["Circuit de la Sarthe", "Spa-Francorchamps", "Monza", "Pacefold Ring", "Nürburgring"];

function sessions(count: number): SessionWithSync[] {
  const start = Date.parse("2026-12-01T12:00:00Z");
  return Array.from({ length: count }, (_, i) => {
    const began = new Date(start - i * 3_600_000).toISOString();
    const totalLaps = 1 + (i % 30);
    const synced = i % 3 === 0;
    return {
      id: `bench-${i.toString().padStart(6, "0")}`,
      sim: SIMS[i % SIMS.length],
      trackName: TRACKS[i % TRACKS.length],
      trackConfig: i % 2 ? "GP" : null,
      trackLength: 5000,
      carName: `Car ${i % 40}`,
      carInternalId: `car_${i % 40}`,
      sessionType: i % 4 ? "practice" : "race",
      startedAt: began,
      endedAt: new Date(Date.parse(began) + 1_800_000).toISOString(),
      createdAt: began,
      cloudId: synced ? `cs${i.toString().padStart(14, "0")}` : null,
      totalLaps,
      unsyncedLaps: synced ? 0 : totalLaps,
      isFullySynced: synced,
    };
  });
}

function plainList(list: SessionWithSync[]) {
  const sync: SyncView = {
    pendingSessionId: null,
    owedSessions: [],
    sessionErrors: {},
    isAuthenticated: true,
    coolingDown: () => false,
    onSync: () => {},
  };
  return (
    <div className="hist">
      <div className="hist-scroll" data-testid="history-list">
        {list.map((s) => (
          <SessionRow
            key={s.id}
            session={s}
            sync={sync}
            deletingSessionId={null}
            isAuthenticated
            onOpenSession={() => {}}
            onDeleteLocal={() => {}}
            onDeleteEverywhere={() => {}}
          />
        ))}
      </div>
    </div>
  );
}

window.pfHistoryBench = {
  mount(kind, host, count) {
    const list = sessions(count);
    const root: Root = createRoot(host);
    flushSync(() =>
      root.render(
        kind === "virtual" ? (
          <HistoryTab sessions={list} onRefresh={async () => list} isAuthenticated refreshSession={async () => ({ ok: true })} />
        ) : (
          plainList(list)
        ),
      ),
    );
    return () => root.unmount();
  },
};
