// The History tab's sync state: the cool-down store kept in local storage, the cool-down test and
// the lap selection.
import type { SessionWithSync } from "../lib/types";

export const SYNC_COOLDOWNS_KEY = "pacefold.syncCooldowns";
export const syncCooldownMs = 7_200_000;

export type SyncCooldowns = Record<string, number>;

export function readCooldowns(storage: Storage): SyncCooldowns {
  try {
    const value: unknown = JSON.parse(storage.getItem(SYNC_COOLDOWNS_KEY) ?? "null");
    if (!value || typeof value !== "object" || Array.isArray(value)) return {};
    return Object.fromEntries(Object.entries(value).filter(([, v]) => typeof v === "number" && Number.isFinite(v)));
  } catch {
    return {};
  }
}

export function writeCooldowns(storage: Storage, cooldowns: SyncCooldowns) {
  try {
    storage.setItem(SYNC_COOLDOWNS_KEY, JSON.stringify(cooldowns));
  } catch {
    // a full or unavailable store only loses the cool-downs
  }
}

export function isSyncCoolingDown(s: SessionWithSync, cooldowns: SyncCooldowns, now: number): boolean {
  const seen = cooldowns[s.id];
  return !!s.endedAt && s.isFullySynced && !!seen && now - seen < syncCooldownMs;
}

export function toggleLap(selected: number[], lap: number): number[] {
  return selected.includes(lap) ? selected.filter((n) => n !== lap) : [...selected, lap].sort((a, b) => a - b);
}

export function failureText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}
