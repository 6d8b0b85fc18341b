// One update check and what it leaves in the checker's state; the hook around it is UpdateChecker.
import { compareVersions, fetchLatestUpdate, type UpdateInfo, type UpdateOutcome } from "../lib/updates";

export type CheckSource = "auto" | "manual";

export interface CheckerState {
  checking: boolean;
  update: UpdateInfo | null;
  error: string | null;
  dismissed: boolean;
  statusMessage: string | null;
}

export const INITIAL_CHECKER_STATE: CheckerState = {
  checking: false,
  update: null,
  error: null,
  dismissed: false,
  statusMessage: null,
};

export interface CheckDeps {
  currentVersion: () => Promise<string>;
  fetchLatest: (version: string) => Promise<UpdateOutcome>;
  track: (event: string, props: Record<string, unknown>) => void;
  skippedVersion: () => string | null;
}

export const SKIPPED_VERSION_KEY = "pf-dismissed-update-version";

export function defaultCheckDeps(
  currentVersion: () => Promise<string>,
  track: CheckDeps["track"],
): CheckDeps {
  return {
    currentVersion,
    fetchLatest: (v) => fetchLatestUpdate(v),
    track,
    skippedVersion: () => {
      try {
        return window.localStorage.getItem(SKIPPED_VERSION_KEY);
      } catch {
        return null;
      }
    },
  };
}

// The state after one check, and whether an update is offered.
export async function runUpdateCheck(
  source: CheckSource,
  deps: CheckDeps,
): Promise<{ state: Omit<CheckerState, "dismissed">; dismissed?: boolean; offered: boolean }> {
  try {
    const current = await deps.currentVersion();
    const outcome = await deps.fetchLatest(current);
    if (!outcome.update && outcome.error) {
      deps.track("update_check_failed", { source, error: outcome.error, endpoint: null });
      return { state: { checking: false, update: null, error: outcome.error, statusMessage: null }, offered: false };
    }
    const update = outcome.update;
    const available = !!update && (update.required || compareVersions(update.version, current) > 0);
    deps.track("update_check_completed", {
      source,
      current_version: current,
      latest_version: update?.version ?? null,
      minimum_supported_version: update?.minimumSupportedVersion ?? null,
      required: update?.required ?? false,
      endpoint: outcome.endpoint ?? null,
      update_available: available,
    });
    if (update && available) {
      const dismissed = source === "auto" && !update.required && deps.skippedVersion() === update.version;
      return { state: { checking: false, update, error: null, statusMessage: null }, dismissed, offered: true };
    }
    const statusMessage = update
      ? `You're already on the latest version (${current}).`
      : "No published update found.";
    return { state: { checking: false, update: null, error: null, statusMessage }, offered: false };
  } catch (e) {
    const error = e instanceof Error ? e.message : "Failed to check for updates";
    deps.track("update_check_failed", { source, error });
    return { state: { checking: false, update: null, error, statusMessage: null }, offered: false };
  }
}
