// The user's preferences: every control saves its one key at once through the back end, which
// answers with the whole saved set; the controls show only what the back end saved.
import * as Switch from "@radix-ui/react-switch";
import { AlertTriangle, CheckCircle2, Folder, Loader2, Upload, X } from "lucide-react";
import { useCallback, useEffect, useState } from "react";
import { Button } from "../components/ui/Button";
import { errorText, getAppVersion, invokeCommand, listenEvent } from "../lib/bridge";
import { DEFAULT_PREFERENCES, type MotecImportResult, type Preferences } from "../lib/types";
import { UpdateCheckControl } from "../main/UpdateChecker";
import { fh6PortToSend, portFieldNumber, portNote as portNoteFor } from "./settingsRules";

type PreferenceKey = keyof Preferences;
type ImportStatus = "idle" | "loading" | "success" | "error";

function openDialog(options: Record<string, unknown>): Promise<string | null> {
  return invokeCommand<string | null>("plugin:dialog|open", { options });
}

interface ToggleRowProps {
  id: string;
  title: string;
  description: string;
  checked: boolean;
  onToggle: () => void;
  stateWord?: boolean;
}

function PreferenceToggleRow({ id, title, description, checked, onToggle, stateWord }: ToggleRowProps) {
  return (
    <div className="set-row" data-testid={`row-${id}`}>
      <div className="set-row-text">
        <div className="set-row-title">{title}</div>
        <div className="set-row-desc">{description}</div>
      </div>
      {stateWord ? (
        <span className={checked ? "set-state set-state--on" : "set-state"} data-testid={`state-${id}`}>
          {checked ? "On" : "Off"}
        </span>
      ) : null}
      <Switch.Root className="set-switch" checked={checked} onCheckedChange={onToggle} aria-label={title} data-testid={`toggle-${id}`}>
        <Switch.Thumb className="set-switch-knob" />
      </Switch.Root>
    </div>
  );
}

export function SettingsTab({ isAdmin }: { isAdmin: boolean }) {
  const [preferences, setPreferences] = useState<Preferences>(DEFAULT_PREFERENCES);
  const [loading, setLoading] = useState(true);
  const [appVersion, setAppVersion] = useState("");
  const [detectedFolder, setDetectedFolder] = useState<string | null>(null);
  const [replayWarningOpen, setReplayWarningOpen] = useState(false);
  const [importStatus, setImportStatus] = useState<ImportStatus>("idle");
  const [importResult, setImportResult] = useState<MotecImportResult | null>(null);
  const [importError, setImportError] = useState("");
  // What the port field holds while it is edited (a partly typed "-" has no number yet); null
  // shows the copy's number.
  const [portText, setPortText] = useState<string | null>(null);
  const [portNote, setPortNote] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    const reload = () =>
      invokeCommand<Preferences>("get_preferences")
        .then((p) => live && setPreferences(p))
        .catch(() => {});
    reload().finally(() => live && setLoading(false));
    getAppVersion()
      .then((v) => live && setAppVersion(v))
      .catch(() => {});
    invokeCommand<string | null>("get_detected_ac_dir")
      .then((d) => live && setDetectedFolder(d ?? null))
      .catch(() => {});
    // The recorder switches replay recording off when a session ends.
    const ended = listenEvent<string>("session-ended", () => void reload());
    return () => {
      live = false;
      ended.then((stop) => stop());
    };
  }, []);

  const setPreference = useCallback((key: PreferenceKey, value: unknown) => {
    invokeCommand<Preferences>("set_preference", { key, value })
      .then(setPreferences)
      .catch((e) => console.error("Failed to save preference:", e));
  }, []);

  const chooseAcFolder = () => {
    openDialog({ directory: true, multiple: false, title: "Select Assetto Corsa Install Folder" })
      .then((path) => {
        if (!path) return;
        return invokeCommand<Preferences>("set_ac_install_dir", { path }).then(setPreferences);
      })
      .catch((e) => console.error("Failed to set AC install dir:", e));
  };

  const clearAcFolder = () => {
    invokeCommand<Preferences>("set_ac_install_dir", { path: "" })
      .then((saved) => {
        setPreferences(saved);
        // The detected folder was read while the override stood (the back end answers with it
        // then): read it again now that the override is gone.
        return invokeCommand<string | null>("get_detected_ac_dir").then((d) => setDetectedFolder(d ?? null));
      })
      .catch((e) => console.error("Failed to clear AC install dir:", e));
  };

  const importMotec = async () => {
    setImportStatus("loading");
    setImportResult(null);
    setImportError("");
    try {
      const ldPath = await openDialog({
        multiple: false,
        title: "Select MoTeC .ld file",
        filters: [{ name: "MoTeC Log", extensions: ["ld"] }],
      });
      if (!ldPath) {
        setImportStatus("idle");
        return;
      }
      const result = await invokeCommand<MotecImportResult>("import_motec", { ldPath, ldxPath: null });
      setImportResult(result);
      setImportStatus("success");
    } catch (e) {
      console.error("MoTeC import failed:", e);
      setImportError(errorText(e));
      setImportStatus("error");
    }
  };

  if (loading) return <div className="placeholder">Loading settings...</div>;

  const p = preferences;
  const flip = (key: PreferenceKey) => () => setPreference(key, !p[key]);
  return (
    <div className="set" data-testid="settings-tab">
      <div className="set-box" role="radiogroup" aria-label="When closing the window">
        <div className="set-box-label">When closing the window</div>
        <label className="set-radio">
          <input
            type="radio"
            name="closeBehavior"
            checked={p.closeBehavior === "tray"}
            onChange={() => setPreference("closeBehavior", "tray")}
            data-testid="close-tray"
          />
          Minimize to system tray (keep recording)
        </label>
        <label className="set-radio">
          <input
            type="radio"
            name="closeBehavior"
            checked={p.closeBehavior === "quit"}
            onChange={() => setPreference("closeBehavior", "quit")}
            data-testid="close-quit"
          />
          Quit the application
        </label>
      </div>

      <div className="set-box set-rows">
        <PreferenceToggleRow
          id="autoUpload"
          title="Auto-sync laps"
          description="Automatically sync completed laps to the cloud"
          checked={p.autoUpload}
          onToggle={flip("autoUpload")}
        />
        <PreferenceToggleRow
          id="autostart"
          title={navigator.userAgent.includes("Windows") ? "Start with Windows" : "Start at login"}
          description="Launch minimized to tray on system startup, make it easy to record"
          checked={p.autostart}
          onToggle={flip("autostart")}
        />
        <PreferenceToggleRow
          id="hideEmptySessions"
          title="Hide empty sessions"
          description="Hide sessions with no completed laps (for example sessions of only out-laps, or exits from the pit box)"
          checked={p.hideEmptySessions}
          onToggle={flip("hideEmptySessions")}
        />
        <PreferenceToggleRow
          id="localApiEnabled"
          title="Local integration API"
          description={`Allow apps on this computer to read telemetry at http://127.0.0.1:${p.viewerPort}`}
          checked={p.localApiEnabled}
          onToggle={flip("localApiEnabled")}
        />
        {isAdmin ? (
          <PreferenceToggleRow
            id="experimentalSimAutoDetect"
            title="Auto-detect test sims"
            description="Automatically record iRacing, Assetto Corsa EVO, and Forza Horizon 6 while their adapters are being validated"
            checked={p.experimentalSimAutoDetect}
            onToggle={flip("experimentalSimAutoDetect")}
          />
        ) : null}
        <PreferenceToggleRow
          id="recordReplays"
          title="Record replays"
          description="Record telemetry during replay. Auto-disables after session ends."
          checked={p.recordReplays}
          stateWord
          onToggle={() => (p.recordReplays ? setPreference("recordReplays", false) : setReplayWarningOpen(true))}
        />
      </div>

      {replayWarningOpen ? (
        <div className="set-warning" data-testid="replay-warning">
          <div className="set-warning-title">
            <AlertTriangle size={14} />
            Replay recording is experimental
          </div>
          <ul>
            <li>Avoid changing car or camera position during a replay</li>
            <li>Best results when recording a single continuous lap</li>
            <li>Data may be incomplete or inaccurate compared to live sessions</li>
          </ul>
          <div className="row-actions">
            <Button
              size="sm"
              className="set-warning-go"
              data-testid="replay-enable"
              onClick={() => {
                setPreference("recordReplays", true);
                setReplayWarningOpen(false);
              }}
            >
              Enable anyway
            </Button>
            <Button size="sm" variant="outline" data-testid="replay-cancel" onClick={() => setReplayWarningOpen(false)}>
              Cancel
            </Button>
          </div>
        </div>
      ) : null}

      <div className="set-box">
        <div className="set-box-label">Simulator Settings</div>
        <div className="set-line">Assetto Corsa install directory — required for car &amp; track name resolution</div>
        <div className="set-folder">
          <div className="set-folder-path" data-testid="ac-folder">
            {p.acInstallDir ? p.acInstallDir : <i className="set-dim">Auto-detect (may fail on some systems)</i>}
          </div>
          {p.acInstallDir ? (
            <Button size="icon" variant="outline" className="set-clear" title="Clear override" onClick={clearAcFolder} data-testid="ac-clear">
              <X size={12} />
            </Button>
          ) : null}
          <Button size="sm" variant="outline" onClick={chooseAcFolder} data-testid="ac-browse">
            <Folder size={12} />
            Browse
          </Button>
        </div>
        {p.acInstallDir ? null : detectedFolder ? (
          <div className="set-detected" data-testid="ac-detected">
            Auto-detected: <span className="mono">{detectedFolder}</span>
          </div>
        ) : (
          <div className="set-detected set-caution" data-testid="ac-detected">
            ⚠ Could not auto-detect AC install path. Set manually above.
          </div>
        )}
        <div className="set-divider" />
        <label className="set-line" htmlFor="fh6-port">
          Forza Horizon 6 Data Out UDP port
        </label>
        <input
          id="fh6-port"
          className="set-number"
          type="number"
          min={1}
          max={65535}
          value={portText ?? (Number.isFinite(p.fh6DataOutPort) ? String(p.fh6DataOutPort) : "")}
          onChange={(e) => {
            const shown = portFieldNumber(e.target.value);
            setPortText(e.target.value);
            setPreferences((old) => ({ ...old, fh6DataOutPort: shown }));
          }}
          onBlur={() => {
            // A refused value stays in the field as typed, with the reason; a saved one shows as
            // saved, with a word when it is not what was typed.
            const typed = p.fh6DataOutPort;
            const sent = fh6PortToSend(typed);
            invokeCommand<Preferences>("set_preference", { key: "fh6DataOutPort", value: sent })
              .then((saved) => {
                setPreferences(saved);
                setPortText(null);
                setPortNote(portNoteFor(typed, { saved: saved.fh6DataOutPort }));
              })
              .catch((e) => {
                console.error("Failed to save preference:", e);
                const error = errorText(e);
                setPortNote(error);
                // The copy holds the refused number; the stored file says which port is in effect.
                invokeCommand<Preferences>("get_preferences")
                  .then((stored) => setPortNote(portNoteFor(typed, { error, kept: stored.fh6DataOutPort })))
                  .catch(() => {});
              });
          }}
          data-testid="fh6-port"
        />
        {portNote ? (
          <div className="set-hint set-hint--error" data-testid="fh6-port-note">
            {portNote}
          </div>
        ) : null}
        <div className="set-hint">Set FH6 Data Out to 127.0.0.1 and this port. Restart Pacefold after changing it.</div>
      </div>

      <div className="set-box">
        <div className="set-box-label">Experimental</div>
        <div className="set-line">Import telemetry from MoTeC .ld/.ldx files (Assetto Corsa)</div>
        <div>
          <Button size="sm" variant="outline" disabled={importStatus === "loading"} onClick={() => void importMotec()} data-testid="motec-import">
            {importStatus === "loading" ? <Loader2 size={12} className="spin" /> : <Upload size={12} />}
            {importStatus === "loading" ? "Importing..." : "Import from MoTeC"}
          </Button>
        </div>
        {importStatus === "success" && importResult ? (
          <div className="set-result set-result--ok" data-testid="motec-success">
            <div className="set-result-title">
              <CheckCircle2 size={13} />
              Import successful
            </div>
            <div data-testid="motec-car-track">
              {importResult.car} @ {importResult.track}
            </div>
            <div data-testid="motec-counts">
              {importResult.lapCount} laps — {importResult.totalSamples.toLocaleString()} samples at {importResult.sampleRate}Hz
            </div>
          </div>
        ) : null}
        {importStatus === "error" ? (
          <div className="set-result set-result--error" data-testid="motec-error">
            {importError || "Import failed"}
          </div>
        ) : null}
      </div>

      <footer className="set-footer">
        <span data-testid="settings-version">
          Pacefold {appVersion ? `v ${appVersion}` : ""} — Preferences saved automatically
        </span>
        <UpdateCheckControl />
      </footer>
    </div>
  );
}
