// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import type { SessionWithSync } from "../lib/types";
import { isSyncCoolingDown, readCooldowns, SYNC_COOLDOWNS_KEY, syncCooldownMs, toggleLap, writeCooldowns } from "./syncControls";

const finished: SessionWithSync = {
  id: "a",
  sim: "assetto_corsa",
  trackName: null,
  carName: null,
  startedAt: "2026-12-14T10:00:00Z",
  endedAt: "2026-12-14T11:00:00Z",
  createdAt: "2026-12-14T10:00:00Z",
  cloudId: "c",
  totalLaps: 3,
  unsyncedLaps: 0,
  isFullySynced: true,
};

describe("sync cool-down", () => {
  const now = 1_000_000_000_000;
  it.each([
    ["seen 1h59m ago", finished, now - syncCooldownMs + 60_000, true],
    ["seen 2h ago", finished, now - syncCooldownMs, false],
    ["still recording", { ...finished, endedAt: null }, now, false],
    ["not fully synced", { ...finished, isFullySynced: false }, now, false],
    ["never seen", finished, 0, false],
  ])("%s", (_, s, seen, want) => expect(isSyncCoolingDown(s, seen ? { a: seen } : {}, now)).toBe(want));

  it.each([[null], ["not json"], ["null"], ["[1]"], ['{"a":"x","b":5}']])("reads %j without failing", (text) => {
    localStorage.clear();
    if (text != null) localStorage.setItem(SYNC_COOLDOWNS_KEY, text);
    const got = readCooldowns(localStorage);
    expect(got).toEqual(text === '{"a":"x","b":5}' ? { b: 5 } : {});
    writeCooldowns(localStorage, { ...got, c: 7 });
    expect(readCooldowns(localStorage).c).toBe(7);
  });
});

describe("lap selection", () => {
  it("toggles and keeps ascending order", () => {
    expect(toggleLap(toggleLap([], 5), 2)).toEqual([2, 5]);
    expect(toggleLap([2, 5], 5)).toEqual([2]);
  });
});
