import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import type { SessionWithSync } from "../lib/types";
import { SessionRow, type SyncView } from "./HistoryTab";

const session: SessionWithSync = {
  id: "s1",
  sim: "lmu",
  trackName: "Spa",
  carName: "P1",
  startedAt: "2024-05-01T12:00:00Z",
  endedAt: "2024-05-01T12:30:00Z",
  createdAt: "2024-05-01T12:00:00Z",
  cloudId: null,
  totalLaps: 5,
  unsyncedLaps: 3,
  isFullySynced: false,
};

function badge(change: Partial<SyncView>, s: Partial<SessionWithSync> = {}) {
  const sync: SyncView = {
    pendingSessionId: null,
    owedSessions: [],
    sessionErrors: {},
    isAuthenticated: true,
    coolingDown: () => false,
    onSync: () => {},
    ...change,
  };
  const html = renderToStaticMarkup(
    <SessionRow
      session={{ ...session, ...s }}
      sync={sync}
      deletingSessionId={null}
      isAuthenticated
      onOpenSession={() => {}}
      onDeleteLocal={() => {}}
      onDeleteEverywhere={() => {}}
    />,
  );
  const m = html.match(/data-testid="(row-(?:cloud|owed|sync-error|queued))"[^>]*>(.*?)<\/span>/);
  return m ? `${m[1]}: ${m[2].replace(/<[^>]+>/g, "").trim()}` : "";
}

describe("session row cloud badge", () => {
  it.each<[string, Partial<SyncView>, Partial<SessionWithSync>, string]>([
    ["never bound", {}, {}, "row-cloud: Local only"],
    ["owed, never bound", { owedSessions: ["s1"] }, {}, "row-owed: 3 laps waiting to upload"],
    ["owed with an error", { owedSessions: ["s1"], sessionErrors: { s1: "HTTP error" } }, { cloudId: "c" }, "row-owed: 3 laps waiting to upload"],
    ["another session owed", { owedSessions: ["s2"] }, { cloudId: "c" }, "row-cloud: 3/5 unsynced"],
    ["owed but nothing left", { owedSessions: ["s1"] }, { cloudId: "c", unsyncedLaps: 0, isFullySynced: true }, "row-cloud: Synced"],
  ])("%s", (_name, sync, s, want) => {
    expect(badge(sync, s)).toBe(want);
  });
});
