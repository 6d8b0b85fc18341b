import { useCallback, useEffect, useRef, useState } from "react";
import { trackEvent } from "../lib/analytics";
import { getAppVersion, openExternalUrl } from "../lib/bridge";
import { cloudUrl } from "../lib/config";
import { DOWNLOAD_PAGE_PATH } from "../lib/updates";
import { Button } from "../components/ui/Button";
import {
  defaultCheckDeps,
  INITIAL_CHECKER_STATE,
  runUpdateCheck,
  SKIPPED_VERSION_KEY,
  type CheckSource,
  type CheckerState,
} from "./updateCheck";

const AUTO_CHECK_DELAY_MS = 3000;

export interface UpdateChecker extends CheckerState {
  checkForUpdates: () => Promise<boolean>;
  openDownloadPage: () => void;
  dismissVersion: () => void;
}

export function useUpdateChecker(mode: CheckSource): UpdateChecker {
  const [state, setState] = useState<CheckerState>(INITIAL_CHECKER_STATE);
  const alive = useRef(true);

  const checkForUpdates = useCallback(async () => {
    setState((s) => ({ ...s, checking: true, error: null, statusMessage: null }));
    const result = await runUpdateCheck(mode, defaultCheckDeps(getAppVersion, trackEvent));
    if (alive.current) {
      setState((s) => ({ ...s, ...result.state, dismissed: result.dismissed ?? s.dismissed }));
    }
    return result.offered;
  }, [mode]);

  useEffect(() => {
    alive.current = true;
    if (mode !== "auto") return () => void (alive.current = false);
    const timer = window.setTimeout(() => void checkForUpdates(), AUTO_CHECK_DELAY_MS);
    return () => {
      alive.current = false;
      window.clearTimeout(timer);
    };
  }, [mode, checkForUpdates]);

  const openDownloadPage = useCallback(() => {
    trackEvent("update_download_opened", { source: mode, latest_version: state.update?.version ?? null });
    openExternalUrl(cloudUrl(DOWNLOAD_PAGE_PATH)).catch((e) => console.error("[UpdateNotice]", e));
  }, [mode, state.update]);

  const dismissVersion = useCallback(() => {
    if (state.update) {
      try {
        window.localStorage.setItem(SKIPPED_VERSION_KEY, state.update.version);
      } catch {
        // the skip holds for this page only
      }
      trackEvent("update_version_dismissed", { version: state.update.version });
    }
    setState((s) => ({ ...s, dismissed: true }));
  }, [state.update]);

  return { ...state, checkForUpdates, openDownloadPage, dismissVersion };
}

// Covers the main window while a newer or required version is offered. It only links to the
// download page; nothing is downloaded or installed from here.
export function UpdateNotice() {
  const checker = useUpdateChecker("auto");
  const update = checker.update;
  if (!update || checker.dismissed) return null;
  return (
    <div className="upd-layer" data-testid="update-notice">
      <div className="upd-card" role="dialog" aria-modal="true">
        <h2>{update.required ? "Update Required" : "Update Available"}</h2>
        <p>
          Version <b>{update.version}</b> is available.
          {update.required
            ? " This version is required to keep using Pacefold."
            : " Download the latest version from our website."}
        </p>
        <div className="upd-actions">
          {update.required ? null : (
            <Button variant="outline" size="sm" onClick={checker.dismissVersion}>
              Skip This Version
            </Button>
          )}
          <Button size="sm" className="pf-btn--blue" onClick={checker.openDownloadPage}>
            Download
          </Button>
        </div>
      </div>
    </div>
  );
}

// The Settings footer's check on demand: it never hides a skipped version and offers no skip.
export function UpdateCheckControl() {
  const checker = useUpdateChecker("manual");
  if (checker.update) {
    return (
      <div className="upd-control" data-testid="update-check-control">
        <span className="upd-control-note">v{checker.update.version} available</span>
        <Button size="sm" className="pf-btn--blue" onClick={checker.openDownloadPage}>
          Download
        </Button>
      </div>
    );
  }
  return (
    <div className="upd-control" data-testid="update-check-control">
      <Button size="sm" variant="outline" disabled={checker.checking} onClick={() => void checker.checkForUpdates()}>
        {checker.checking ? "Checking…" : "Check for Updates"}
      </Button>
      {checker.error ? (
        <span className="upd-control-error">{checker.error}</span>
      ) : checker.statusMessage ? (
        <span className="upd-control-note">{checker.statusMessage}</span>
      ) : null}
    </div>
  );
}
