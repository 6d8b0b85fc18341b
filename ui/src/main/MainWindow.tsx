import { Activity, Clock, ExternalLink, MonitorUp, Settings, Terminal, User } from "lucide-react";
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { useSignInState } from "../auth/signInState";
import { Toaster } from "../components/Toaster";
import { Button } from "../components/ui/Button";
import { identifyUser, resetAnalytics, trackEvent } from "../lib/analytics";
import { invokeCommand, listenEvent, type Unlisten } from "../lib/bridge";
import { openLink } from "../lib/openLink";
import { cloudUrl } from "../lib/config";
import { DEFAULT_STATUS, type LapTime, type Preferences, type RecorderStatus, type SessionWithSync } from "../lib/types";
import { ThemeProvider } from "../theme/ThemeProvider";
import { HistoryTab } from "../history/HistoryTab";
import { AccountTab } from "../auth/AccountTab";
import { SignInScreen } from "../auth/SignInScreen";
import { SettingsTab } from "../settings/SettingsTab";
import { isAdminRole } from "../settings/settingsRules";
import { ConsoleView } from "./ConsoleView";
import { LiveTab } from "./LiveTab";
import { StatusCard } from "./StatusCard";
import { UpdateNotice } from "./UpdateChecker";
import { useConsoleLog } from "./useConsoleLog";

export type TabId = "live" | "history" | "account" | "settings" | "console";

const STATUS_POLL_MS = 2000;

function reportWarnings(status: RecorderStatus) {
  for (const w of status.warnings ?? []) console.warn("Sim warning:", w);
}

// Which tabs the bar offers: signed out only Account and Settings.
export function visibleTabs(signedOut: boolean, consoleVisible: boolean): TabId[] {
  const tabs: TabId[] = signedOut ? ["account", "settings"] : ["live", "history", "account", "settings"];
  if (consoleVisible) tabs.push("console");
  return tabs;
}

const TAB_LOOK: Record<TabId, { label: string; icon: ReactNode }> = {
  live: { label: "Live", icon: <Activity size={13} /> },
  history: { label: "History", icon: <Clock size={13} /> },
  account: { label: "Account", icon: <User size={13} /> },
  settings: { label: "Settings", icon: <Settings size={13} /> },
  console: { label: "Console", icon: <Terminal size={13} /> },
};

function isEditable(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  return target.tagName === "INPUT" || target.tagName === "TEXTAREA" || target.isContentEditable;
}

function MainWindowContent() {
  const [status, setStatus] = useState<RecorderStatus>(DEFAULT_STATUS);
  const [laps, setLaps] = useState<LapTime[]>([]);
  const [sessions, setSessions] = useState<SessionWithSync[]>([]);
  const [activeTab, setActiveTab] = useState<TabId>("live");
  const [consoleVisible, setConsoleVisible] = useState(false);
  const lastSeenState = useRef<string>("idle");
  const signIn = useSignInState();
  const consoleLog = useConsoleLog(consoleVisible);
  const signedOut = !signIn.isLoading && !signIn.user;
  const sessionId = status.sessionId;

  // Answers the new list, or null when the refresh failed and the old list stays.
  const refreshSessions = useCallback(
    () =>
      invokeCommand<SessionWithSync[]>("list_recorded_sessions", { limit: 20 })
        .then((list) => {
          setSessions(list);
          return list;
        })
        .catch(() => null),
    [],
  );

  useEffect(() => {
    invokeCommand("load_vehicle_lookup").catch(() => {});
    let stopped = false;
    const poll = () => {
      invokeCommand<RecorderStatus>("get_recorder_status")
        .then((s) => {
          if (stopped) return;
          setStatus(s);
          reportWarnings(s);
        })
        .catch(() => {});
    };
    poll();
    const timer = window.setInterval(poll, STATUS_POLL_MS);
    return () => {
      stopped = true;
      window.clearInterval(timer);
    };
  }, []);

  useEffect(() => {
    if (!sessionId) return;
    invokeCommand<LapTime[]>("get_session_laps", { sessionId })
      .then(setLaps)
      .catch(() => {});
  }, [sessionId]);

  useEffect(() => {
    const subscriptions: Promise<Unlisten>[] = [
      listenEvent<RecorderStatus>("recorder-status", ({ payload }) => {
        if (payload.state !== lastSeenState.current) {
          if (payload.state === "recording") {
            trackEvent("recording_started", { sim: payload.simName, track: payload.trackName, car: payload.carName });
          } else if (lastSeenState.current === "recording") {
            trackEvent("recording_stopped", { laps: payload.lapsRecorded });
          }
          lastSeenState.current = payload.state;
        }
        setStatus(payload);
        reportWarnings(payload);
      }),
      listenEvent<number>("lap-completed", () => {
        trackEvent("lap_completed");
        if (sessionId) {
          invokeCommand<LapTime[]>("get_session_laps", { sessionId })
            .then(setLaps)
            .catch(() => {});
        }
      }),
      listenEvent<string>("session-ended", () => {
        trackEvent("session_ended");
        setLaps([]);
        refreshSessions();
      }),
      listenEvent("sync-session-complete", () => {
        trackEvent("session_synced");
        refreshSessions();
      }),
      listenEvent<{ sessionId: unknown; grid: unknown; incidents: unknown }>("lmu-session-result", ({ payload }) => {
        invokeCommand<Preferences>("get_preferences")
          .then((prefs) => {
            const id = payload.sessionId;
            if (!prefs.autoUpload || typeof id !== "string" || id === "") return;
            return invokeCommand("upload_lmu_results_to_cloud", {
              localSessionId: id,
              grid: payload.grid,
              incidents: payload.incidents,
            }).then(() => console.log("LMU Session uploaded to cloud!"));
          })
          .catch((e) => console.error("Failed to automatically upload LMU session data:", e));
      }),
    ];
    return () => {
      for (const s of subscriptions) s.then((stop) => stop());
    };
  }, [sessionId, refreshSessions]);

  useEffect(() => {
    if (activeTab === "history") refreshSessions();
  }, [activeTab, refreshSessions]);

  useEffect(() => {
    if (signIn.user) identifyUser(signIn.user.id, { name: signIn.user.name });
    else if (!signIn.isLoading) resetAnalytics();
  }, [signIn.user, signIn.isLoading]);

  useEffect(() => {
    if (!consoleVisible && activeTab === "console") setActiveTab("live");
    else if (signedOut && activeTab !== "account" && activeTab !== "settings") setActiveTab("account");
  }, [consoleVisible, activeTab, signedOut]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!(e.ctrlKey && e.shiftKey && (e.key === "d" || e.key === "D"))) return;
      if (isEditable(e.target)) return;
      e.preventDefault();
      setConsoleVisible((v) => !v);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  const tabs = visibleTabs(signedOut, consoleVisible);
  const isAdmin = isAdminRole(signIn.user?.role);

  let content: ReactNode;
  if (signedOut && activeTab !== "settings") {
    content = <SignInScreen signIn={signIn} onOpenSettings={() => setActiveTab("settings")} />;
  } else if (activeTab === "live") {
    content = <LiveTab laps={laps} isRecording={status.state === "recording"} />;
  } else if (activeTab === "history") {
    content = <HistoryTab sessions={sessions} onRefresh={refreshSessions} isAuthenticated={!!signIn.user} refreshSession={signIn.refreshSession} />;
  } else if (activeTab === "settings") {
    content = <SettingsTab isAdmin={isAdmin} />;
  } else if (activeTab === "console") {
    content = <ConsoleView entries={consoleLog.entries} clearLogs={consoleLog.clearLogs} />;
  } else {
    content = <AccountTab signIn={signIn} />;
  }

  return (
    <div className="mw" data-testid="main-window">
      <Toaster position="bottom-right" theme="dark" />
      <UpdateNotice />
      <header className="mw-header">
        <img src="/pacefold-logo-only.png" alt="Pacefold" />
        <span className="mw-title">Pacefold</span>
        <Button
          variant="outline"
          size="sm"
          title="Open the local telemetry analysis window"
          onClick={() => invokeCommand("open_local_viewer", { sessionId: null }).catch((e) => console.error(e))}
        >
          <MonitorUp size={12} />
          Open Local
        </Button>
        <Button
          variant="outline"
          size="sm"
          title="Open the Pacefold web app"
          onClick={() => void openLink(cloudUrl("/app"))}
        >
          <ExternalLink size={12} />
          Open Pacefold
        </Button>
      </header>
      <StatusCard status={status} />
      <nav className="mw-tabs" role="tablist" data-testid="tab-bar">
        {tabs.map((id) => (
          <button
            key={id}
            role="tab"
            className="mw-tab"
            aria-selected={activeTab === id}
            data-testid={`tab-${id}`}
            onClick={() => setActiveTab(id)}
          >
            {TAB_LOOK[id].icon}
            {TAB_LOOK[id].label}
            {id === "account" && !signIn.user ? <span className="mw-dot" data-testid="account-dot" /> : null}
          </button>
        ))}
      </nav>
      <main className="mw-content" data-testid="tab-content">
        {content}
      </main>
    </div>
  );
}

export function MainWindow() {
  return (
    <ThemeProvider>
      <MainWindowContent />
    </ThemeProvider>
  );
}
