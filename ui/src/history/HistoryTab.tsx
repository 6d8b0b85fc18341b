// The History tab: the newest recorded sessions with their cloud state, a text filter, one
// session's laps, and deletion locally or everywhere.
import { useVirtualizer } from "@tanstack/react-virtual";
import {
  AlertCircle,
  BarChart3,
  CheckSquare,
  CheckCircle2,
  ChevronLeft,
  ChevronRight,
  Cloud,
  CloudOff,
  Flag,
  Folder,
  FolderOpen,
  Gauge,
  Loader2,
  MoreHorizontal,
  RefreshCw,
  Search,
  Square,
  Timer,
  Trash2,
  X,
} from "lucide-react";
import { cloneElement, memo, useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent as ReactKeyboardEvent, type PointerEvent as ReactPointerEvent, type ReactElement, type ReactNode } from "react";
import { toast } from "sonner";
import { Button } from "../components/ui/Button";
import { DropdownMenu, DropdownMenuContent, DropdownMenuItem, DropdownMenuTrigger } from "../components/ui/DropdownMenu";
import { errorText, invokeCommand, listenEvent } from "../lib/bridge";
import { openLink } from "../lib/openLink";
import { cloudUrl } from "../lib/config";
import type { LapTime, SessionWithSync, SyncStatus } from "../lib/types";
import {
  bestLapIndex,
  cloudBadgeText,
  cloudCellText,
  driverName,
  filterSessions,
  formatLapSeconds,
  formatSessionDate,
  formatSessionDuration,
  fuelUsed,
  lapStateText,
  owedLapsText,
  parseMetadata,
  trackTitle,
} from "./historyFormat";
import { failureText, isSyncCoolingDown, readCooldowns, toggleLap, writeCooldowns, type SyncCooldowns } from "./syncControls";

// The list refresh answers with the new list, or null when it failed and the old one stays.
export type RefreshSessions = () => Promise<SessionWithSync[] | null>;

export interface SessionCheck {
  ok: boolean;
  error?: string | null;
}

export interface HistoryTabProps {
  sessions: SessionWithSync[];
  onRefresh: RefreshSessions;
  isAuthenticated: boolean;
  refreshSession: () => Promise<SessionCheck>;
}

// What the sync buttons of a session need to know.
export interface SyncView {
  pendingSessionId: string | null;
  // Sessions whose upload the worker owes and retries on its own.
  owedSessions: readonly string[];
  sessionErrors: Record<string, string>;
  isAuthenticated: boolean;
  coolingDown: (s: SessionWithSync) => boolean;
  onSync: (id: string) => void;
}

function syncTitle(v: SyncView, s: SessionWithSync, ready: string): string {
  if (!v.isAuthenticated) return "Sign in to sync";
  if (v.coolingDown(s)) return "This finished session was fully synced recently";
  return ready;
}

function canSync(v: SyncView, s: SessionWithSync): boolean {
  return v.isAuthenticated && v.pendingSessionId !== s.id && !v.coolingDown(s);
}

function str(v: unknown): string | null {
  return typeof v === "string" && v !== "" ? v : null;
}

function openLocal(sessionId: string) {
  invokeCommand("open_local_viewer", { sessionId }).catch((e) => console.error("open_local_viewer failed:", e));
}

function openPacefold() {
  void openLink(cloudUrl("/app/analyze"));
}

function AnalysisItems({ sessionId }: { sessionId: string }) {
  return (
    <>
      <DropdownMenuItem data-testid="open-local" onSelect={() => openLocal(sessionId)}>
        <BarChart3 size={14} /> Open local analysis
      </DropdownMenuItem>
      <DropdownMenuItem data-testid="open-pacefold" onSelect={openPacefold}>
        <Folder size={14} /> Open in Pacefold
      </DropdownMenuItem>
    </>
  );
}

function Internal({ id, shown }: { id: unknown; shown: unknown }) {
  const v = str(id);
  return v && v !== shown ? <span className="mono hist-internal">{v}</span> : null;
}

export interface RowProps {
  session: SessionWithSync;
  sync: SyncView;
  deletingSessionId: string | null;
  isAuthenticated: boolean;
  onOpenSession: (id: string) => void;
  onDeleteLocal: (id: string) => void;
  onDeleteEverywhere: (id: string) => void;
}

function StatusLine({ s, sync }: { s: SessionWithSync; sync: SyncView }) {
  if (sync.pendingSessionId === s.id) {
    return (
      <span className="hist-badge" data-testid="row-queued">
        <Loader2 size={12} className="spin" /> Queued for sync...
      </span>
    );
  }
  const error = sync.sessionErrors[s.id];
  if (sync.owedSessions.includes(s.id) && s.unsyncedLaps > 0) {
    return (
      <span className="hist-badge c-grey" data-testid="row-owed" title={error ?? "Retried while the app runs"}>
        <CloudOff size={12} /> {owedLapsText(s.unsyncedLaps)}
      </span>
    );
  }
  if (error !== undefined) {
    return (
      <span className="hist-badge c-red hist-error" data-testid="row-sync-error" title={error}>
        <AlertCircle size={12} /> {error}
      </span>
    );
  }
  return (
    <span className={`hist-badge ${s.isFullySynced ? "c-green" : "c-grey"}`} data-testid="row-cloud">
      {s.isFullySynced ? <CheckCircle2 size={12} /> : <Cloud size={12} />} {cloudBadgeText(s)}
    </span>
  );
}

// One session of the list (also rendered without the virtualiser by the scroll benchmark).
// A row's menu is built when first asked for: two menus per row made every row that scrolled
// into view cost several times its own drawing.
function RowMenu({ trigger, children }: { trigger: ReactElement<{ onPointerDown?: (e: ReactPointerEvent) => void; onKeyDown?: (e: ReactKeyboardEvent) => void }>; children: ReactNode }) {
  const [armed, setArmed] = useState(false);
  if (!armed) {
    return cloneElement(trigger, {
      onPointerDown: (e: ReactPointerEvent) => {
        if (e.button === 0) setArmed(true);
      },
      onKeyDown: (e: ReactKeyboardEvent) => {
        if (e.key === "Enter" || e.key === " " || e.key === "ArrowDown") {
          e.preventDefault();
          setArmed(true);
        }
      },
    });
  }
  return (
    <DropdownMenu defaultOpen>
      <DropdownMenuTrigger asChild>{trigger}</DropdownMenuTrigger>
      <DropdownMenuContent align="end">{children}</DropdownMenuContent>
    </DropdownMenu>
  );
}

// Rows that scroll into view are drawn once; rows already shown are not drawn again at each step.
export const SessionRow = memo(function SessionRow({ session: s, sync, deletingSessionId, isAuthenticated, onOpenSession, onDeleteLocal, onDeleteEverywhere }: RowProps) {
  const deleting = deletingSessionId === s.id;
  const pending = sync.pendingSessionId === s.id;
  return (
    <div className="hist-row" data-testid="history-row" data-session-id={s.id}>
      <div className="hist-line">
        <div className="hist-col">
          <strong data-testid="row-track">{trackTitle(s)}</strong>
          <Internal id={s.trackInternalId} shown={s.trackName} />
          <span>{s.carName ?? "—"}</span>
          <Internal id={s.carInternalId} shown={s.carName} />
        </div>
        {str(s.sessionType) ? <span className="hist-tag">{String(s.sessionType).toUpperCase()}</span> : null}
      </div>
      <div className="hist-line hist-sub">
        <span>{formatSessionDate(s.startedAt)}</span>
        <span data-testid="row-sim">
          {s.sim} · {formatSessionDuration(s.startedAt, s.endedAt, typeof s.source === "string" ? s.source : null)}
        </span>
      </div>
      <div className="hist-line">
        <StatusLine s={s} sync={sync} />
        <div className="row-actions">
          <Button size="sm" variant="ghost" title="Open this session and inspect its laps" data-testid="row-detail" onClick={() => onOpenSession(s.id)}>
            Detail <ChevronRight size={14} />
          </Button>
          <RowMenu
            trigger={
              <Button size="sm" variant="ghost" title="Open analysis options">
                <BarChart3 size={14} /> Open Analysis <MoreHorizontal size={12} />
              </Button>
            }
          >
            <AnalysisItems sessionId={s.id} />
          </RowMenu>
          <Button
            size="sm"
            variant="ghost"
            data-testid="row-sync"
            className={pending ? "hist-wait" : undefined}
            disabled={!canSync(sync, s)}
            title={syncTitle(sync, s, "Create the cloud session if needed and sync unsynced laps")}
            onClick={() => sync.onSync(s.id)}
          >
            <Cloud size={14} /> Sync
          </Button>
          <RowMenu
            trigger={
              <Button size="sm" variant="ghost" disabled={deleting || pending} data-testid="row-delete">
                {deleting ? <Loader2 size={14} className="spin" /> : <Trash2 size={14} />} {deleting ? "Deleting…" : "Delete"}{" "}
                <MoreHorizontal size={12} />
              </Button>
            }
          >
              <DropdownMenuItem data-testid="delete-local" disabled={deleting} onSelect={() => onDeleteLocal(s.id)}>
                Delete local only
              </DropdownMenuItem>
              <DropdownMenuItem
                data-testid="delete-everywhere"
                variant="destructive"
                disabled={!isAuthenticated || !s.cloudId || deleting}
                onSelect={() => onDeleteEverywhere(s.id)}
              >
                Delete local and cloud
              </DropdownMenuItem>
          </RowMenu>
        </div>
      </div>
    </div>
  );
});

function SessionList(props: Omit<RowProps, "session"> & { sessions: SessionWithSync[] }) {
  const scrollRef = useRef<HTMLDivElement>(null);
  const list = useVirtualizer({
    count: props.sessions.length,
    getScrollElement: () => scrollRef.current,
    estimateSize: () => 120,
    overscan: 5,
    getItemKey: (i) => props.sessions[i].id,
  });
  return (
    <div className="hist-scroll" ref={scrollRef} data-testid="history-list">
      <div style={{ height: list.getTotalSize(), position: "relative" }}>
        {list.getVirtualItems().map((item) => (
          <div
            key={item.key}
            data-index={item.index}
            ref={list.measureElement}
            style={{ position: "absolute", top: 0, left: 0, right: 0, transform: `translateY(${item.start}px)` }}
          >
            <SessionRow {...props} session={props.sessions[item.index]} />
          </div>
        ))}
      </div>
    </div>
  );
}

interface DetailProps {
  session: SessionWithSync;
  sync: SyncView;
  laps: LapTime[];
  lapsLoading: boolean;
  unsyncedLapNumbers: number[];
  queuedLapNumbers: number[];
  selectedLapNumbers: number[];
  setSelectedLapNumbers: (n: number[]) => void;
  onSyncSelected: () => void;
  onBack: () => void;
  onRefresh: () => void;
}

function HistoryDetail(props: DetailProps) {
  const { session: s, sync, laps, lapsLoading, unsyncedLapNumbers, selectedLapNumbers, setSelectedLapNumbers, onBack, onRefresh } = props;
  const best = bestLapIndex(laps);
  const driver = driverName(s, laps);
  const unsynced = new Set(unsyncedLapNumbers);
  const queued = new Set(props.queuedLapNumbers);
  const selected = new Set(selectedLapNumbers);
  const pending = sync.pendingSessionId === s.id;
  const carLine = [s.carName ?? "Unknown car", str(s.trackConfig), driver].filter(Boolean).join(" · ");
  return (
    <div className="hist-detail" data-testid="history-detail">
      <div className="hist-line">
        <Button size="sm" variant="ghost" data-testid="detail-back" onClick={onBack}>
          <ChevronLeft size={14} /> Back to sessions
        </Button>
        <Button size="sm" variant="outline" onClick={onRefresh}>
          <RefreshCw size={14} /> Refresh
        </Button>
      </div>
      <div className="hist-row">
        <div className="hist-line">
          <div className="hist-col">
            <strong data-testid="detail-track">{trackTitle(s)}</strong>
            <Internal id={s.trackInternalId} shown={s.trackName} />
            <span data-testid="detail-car">{carLine}</span>
            <Internal id={s.carInternalId} shown={s.carName} />
          </div>
          {str(s.sessionType) ? <span className="hist-tag">{String(s.sessionType).toUpperCase()}</span> : null}
        </div>
        <div className="hist-cells">
          <div>
            <span className="sc-label">Started</span>
            {formatSessionDate(s.startedAt)}
          </div>
          <div>
            <span className="sc-label">Duration</span>
            {formatSessionDuration(s.startedAt, s.endedAt, typeof s.source === "string" ? s.source : null)}
          </div>
          <div>
            <span className="sc-label">Laps</span>
            <span data-testid="detail-laps">{s.totalLaps}</span>
          </div>
          <div>
            <span className="sc-label">Cloud</span>
            {cloudCellText(s)}
          </div>
        </div>
        <div className="row-actions">
          <DropdownMenu>
            <DropdownMenuTrigger asChild>
              <Button size="sm" variant="outline">
                <BarChart3 size={14} /> Open analysis
              </Button>
            </DropdownMenuTrigger>
            <DropdownMenuContent align="start">
              <AnalysisItems sessionId={s.id} />
            </DropdownMenuContent>
          </DropdownMenu>
          <Button
            size="sm"
            variant="outline"
            data-testid="detail-sync"
            className={pending ? "hist-wait" : undefined}
            disabled={!canSync(sync, s)}
            title={syncTitle(sync, s, "Sync the whole session and all unsynced laps")}
            onClick={() => sync.onSync(s.id)}
          >
            {pending ? <Loader2 size={14} className="spin" /> : <Cloud size={14} />} Sync session
          </Button>
          <Button
            size="sm"
            variant="outline"
            data-testid="detail-sync-selected"
            disabled={!sync.isAuthenticated || pending || selectedLapNumbers.length === 0}
            title="Sync only the selected laps"
            onClick={props.onSyncSelected}
          >
            <CheckSquare size={14} /> Sync selected laps
          </Button>
        </div>
      </div>
      <div className="hist-row">
        <div className="hist-line">
          <div className="hist-col">
            <strong>Laps in session</strong>
            <span className="note">Lap is the analysis unit. Session stays as the container.</span>
          </div>
          <div className="row-actions">
            <Button size="sm" variant="ghost" data-testid="select-unsynced" disabled={unsyncedLapNumbers.length === 0} onClick={() => setSelectedLapNumbers([...unsyncedLapNumbers])}>
              Select unsynced
            </Button>
            <Button size="sm" variant="ghost" data-testid="select-clear" disabled={selectedLapNumbers.length === 0} onClick={() => setSelectedLapNumbers([])}>
              Clear
            </Button>
          {best >= 0 ? (
            <span className="c-green mono" data-testid="detail-best">
              Best {formatLapSeconds(laps[best].lapTime)}
            </span>
          ) : null}
          </div>
        </div>
        {lapsLoading ? (
          <span>
            <Loader2 size={14} className="spin" /> Loading laps...
          </span>
        ) : laps.length === 0 ? (
          <span data-testid="detail-no-laps">No laps recorded for this session yet.</span>
        ) : (
          <table className="hist-laps" data-testid="detail-lap-table">
            <thead>
              <tr>
                {["Sync", "Lap", "Time", "S1", "S2", "S3", "Fuel", "Flags", "State"].map((h) => (
                  <th key={h}>{h}</th>
                ))}
              </tr>
            </thead>
            <tbody>
              {laps.map((lap, i) => {
                const meta = parseMetadata(lap.metadata);
                const fuel = fuelUsed(laps, i);
                const incidents = typeof meta?.incidentDelta === "number" ? meta.incidentDelta : 0;
                const isQueued = queued.has(lap.lapNumber);
                const ready = unsynced.has(lap.lapNumber) && !isQueued;
                const isSelected = selected.has(lap.lapNumber);
                const stateClass = !lap.isValid && !lap.pitted ? "c-red" : ready || isQueued ? "c-amber" : "c-green";
                return (
                  <tr key={lap.id} className={i === best ? "hist-best" : undefined} data-testid="lap-row">
                    <td>
                      {isQueued ? (
                        <Loader2 size={14} className="spin" />
                      ) : ready ? (
                        <button
                          type="button"
                          className="hist-toggle"
                          data-testid="lap-toggle"
                          data-selected={isSelected}
                          title={isSelected ? "Deselect lap" : "Select lap for sync"}
                          onClick={() => setSelectedLapNumbers(toggleLap(selectedLapNumbers, lap.lapNumber))}
                        >
                          {isSelected ? <CheckSquare size={14} className="c-green" /> : <Square size={14} />}
                        </button>
                      ) : (
                        <CheckCircle2 size={14} className="c-green" />
                      )}
                    </td>
                    <td>
                      L{lap.lapNumber} {i === best ? <Timer size={12} className="c-green" /> : null}
                      {meta?.outLap === true ? <span className="hist-out">Out</span> : null}
                      <div className="note">{lap.completedAt ? formatSessionDate(lap.completedAt) : "In session"}</div>
                    </td>
                    <td className={`mono ${i === best ? "c-green" : ""}`} data-testid="lap-time">
                      {formatLapSeconds(lap.lapTime)}
                    </td>
                    <td className="mono">{formatLapSeconds(lap.sector1)}</td>
                    <td className="mono">{formatLapSeconds(lap.sector2)}</td>
                    <td className="mono">{formatLapSeconds(lap.sector3)}</td>
                    <td className="mono">{fuel == null ? "—" : `${fuel.toFixed(2)} L`}</td>
                    <td>
                      {incidents !== 0 ? <Flag size={12} className="c-red" /> : null}
                      {incidents}{" "}
                      {lap.position != null ? (
                        <>
                          <Gauge size={12} /> {lap.position}
                        </>
                      ) : (
                        "—"
                      )}
                    </td>
                    <td className={stateClass} data-testid="lap-state">
                      {isQueued ? lapStateText(lap, true).replace("Ready to sync", "Queued for sync") : lapStateText(lap, ready)}
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        )}
      </div>
    </div>
  );
}

export function HistoryTab({ sessions, onRefresh, isAuthenticated, refreshSession }: HistoryTabProps) {
  const [searchText, setSearchText] = useState("");
  const [openSessionId, setOpenSessionId] = useState<string | null>(null);
  const [laps, setLaps] = useState<LapTime[]>([]);
  const [lapsLoading, setLapsLoading] = useState(false);
  const [unsyncedLapNumbers, setUnsyncedLapNumbers] = useState<number[]>([]);
  const [deletingSessionId, setDeletingSessionId] = useState<string | null>(null);
  const [pendingSessionId, setPendingSessionId] = useState<string | null>(null);
  const [owedSessions, setOwedSessions] = useState<string[]>([]);
  const [sessionErrors, setSessionErrors] = useState<Record<string, string>>({});
  const [selectedLapNumbers, setSelectedLapNumbers] = useState<number[]>([]);
  // Laps sent by "Sync selected laps" that the worker has not finished with yet.
  const [queuedLapNumbers, setQueuedLapNumbers] = useState<number[]>([]);
  const [cooldowns, setCooldowns] = useState<SyncCooldowns>(() => readCooldowns(window.localStorage));
  const openToken = useRef(0);
  const openIdRef = useRef<string | null>(null);
  const refreshRef = useRef(onRefresh);
  refreshRef.current = onRefresh;

  useEffect(() => writeCooldowns(window.localStorage, cooldowns), [cooldowns]);

  const setError = (id: string, text: string) => setSessionErrors((e) => ({ ...e, [id]: text }));
  const dropError = (id: string) =>
    setSessionErrors((e) => {
      const { [id]: _gone, ...rest } = e;
      return rest;
    });

  // The open session's unsynced laps read again once the worker has finished its job.
  const rereadMarkers = useCallback((sessionId: string) => {
    if (openIdRef.current !== sessionId) return;
    const token = openToken.current;
    invokeCommand<number[]>("get_unsynced_lap_numbers", { sessionId })
      .then((n) => {
        if (token !== openToken.current) return;
        setUnsyncedLapNumbers(n);
        setSelectedLapNumbers(n);
      })
      .catch(() => {})
      .finally(() => {
        if (token === openToken.current) setQueuedLapNumbers([]);
      });
  }, []);

  useEffect(() => {
    const stops: Array<Promise<() => void>> = [
      listenEvent<string>("sync-session-complete", (e) => {
        setPendingSessionId(null);
        setCooldowns((c) => ({ ...c, [e.payload]: Date.now() }));
        rereadMarkers(e.payload);
        void refreshRef.current();
      }),
      listenEvent<SyncStatus>("sync-status-changed", (e) => {
        if (e.payload?.state === "error") setPendingSessionId(null);
        setOwedSessions(e.payload?.owedSessions ?? []);
      }),
      listenEvent<{ sessionId: string; error: string }>("sync-session-error", (e) => {
        const { sessionId, error } = e.payload;
        setPendingSessionId((p) => (p === sessionId ? null : p));
        setError(sessionId, String(error));
        rereadMarkers(sessionId);
      }),
    ];
    invokeCommand<SyncStatus>("get_sync_status")
      .then((status) => setOwedSessions(status?.owedSessions ?? []))
      .catch(() => {});
    return () => stops.forEach((p) => p.then((stop) => stop()).catch(() => {}));
  }, [rereadMarkers]);

  const closeDetail = useCallback(() => {
    openToken.current++;
    openIdRef.current = null;
    setOpenSessionId(null);
    setLaps([]);
    setUnsyncedLapNumbers([]);
    setSelectedLapNumbers([]);
    setQueuedLapNumbers([]);
    setLapsLoading(false);
  }, []);

  // A refresh that no longer lists the open session returns to the list.
  useEffect(() => {
    if (openSessionId && !sessions.some((s) => s.id === openSessionId)) closeDetail();
  }, [sessions, openSessionId, closeDetail]);

  const openSession = useCallback((sessionId: string) => {
    const token = ++openToken.current;
    openIdRef.current = sessionId;
    setOpenSessionId(sessionId);
    setQueuedLapNumbers([]);
    setLapsLoading(true);
    Promise.all([
      invokeCommand<LapTime[]>("get_session_laps", { sessionId }),
      invokeCommand<number[]>("get_unsynced_lap_numbers", { sessionId }),
    ])
      .then(([l, n]) => {
        if (token !== openToken.current) return;
        setLaps(l);
        setUnsyncedLapNumbers(n);
        setSelectedLapNumbers(n);
      })
      .catch(() => {
        if (token !== openToken.current) return;
        setLaps([]);
        setUnsyncedLapNumbers([]);
        setSelectedLapNumbers([]);
      })
      .finally(() => {
        if (token === openToken.current) setLapsLoading(false);
      });
  }, []);

  const checkSignIn = useCallback(async () => {
    const check = await refreshSession();
    if (check?.ok !== true) throw new Error(check?.error || "Session validation failed");
  }, [refreshSession]);

  const syncSession = useCallback(
    async (sessionId: string) => {
      setPendingSessionId(sessionId);
      dropError(sessionId);
      try {
        await checkSignIn();
        await invokeCommand("sync_session_to_cloud", { sessionId });
      } catch (e) {
        setPendingSessionId((p) => (p === sessionId ? null : p));
        setError(sessionId, failureText(e));
      }
    },
    [checkSignIn],
  );

  const syncSelected = useCallback(async () => {
    const sessionId = openIdRef.current;
    if (!sessionId || selectedLapNumbers.length === 0) return;
    const lapNumbers = [...selectedLapNumbers];
    setPendingSessionId(sessionId);
    dropError(sessionId);
    try {
      await checkSignIn();
      await invokeCommand("sync_selected_laps_to_cloud", { sessionId, lapNumbers });
      if (openIdRef.current !== sessionId) return;
      // Queued, not yet synced: the markers are read again when the worker reports back.
      setQueuedLapNumbers(lapNumbers);
      setSelectedLapNumbers(unsyncedLapNumbers.filter((n) => !lapNumbers.includes(n)));
    } catch (e) {
      setPendingSessionId((p) => (p === sessionId ? null : p));
      setError(sessionId, failureText(e));
    }
  }, [checkSignIn, selectedLapNumbers, unsyncedLapNumbers]);

  const now = Date.now();
  const sync: SyncView = {
    pendingSessionId,
    owedSessions,
    sessionErrors,
    isAuthenticated,
    coolingDown: (s) => isSyncCoolingDown(s, cooldowns, now),
    onSync: (id) => void syncSession(id),
  };

  const deleteLocal = useCallback(
    async (sessionId: string) => {
      if (!window.confirm("Delete this local session and its telemetry files?")) return;
      setDeletingSessionId(sessionId);
      try {
        await invokeCommand("delete_session_local", { sessionId });
        toast.success("Session deleted locally");
        void onRefresh();
      } catch (e) {
        toast.error(`Failed to delete session: ${errorText(e)}`);
      } finally {
        setDeletingSessionId(null);
      }
    },
    [onRefresh],
  );

  const deleteEverywhere = useCallback(
    async (sessionId: string) => {
      if (!window.confirm("Delete this session locally and from the cloud?")) return;
      setDeletingSessionId(sessionId);
      let failure: string | null = null;
      try {
        await invokeCommand("delete_session_everywhere", { sessionId });
        toast.success("Session deleted locally and from cloud");
      } catch (e) {
        failure = errorText(e);
      }
      setDeletingSessionId(null);
      const listed = await onRefresh();
      if (failure == null) return;
      // "removed locally" only when the refreshed list shows the session really gone.
      const removed = listed != null && !listed.some((s) => s.id === sessionId);
      if (failure.includes("CLOUD_NOT_FOUND") && removed) toast.warning("Cloud session was already deleted — removed locally");
      else toast.error(`Failed to delete session: ${failure}`);
    },
    [onRefresh],
  );

  const shown = useMemo(() => filterSessions(sessions, searchText), [sessions, searchText]);
  const refresh = () => void onRefresh();
  const open = openSessionId ? sessions.find((s) => s.id === openSessionId) : undefined;

  if (open) {
    return (
      <HistoryDetail
        session={open}
        sync={sync}
        queuedLapNumbers={queuedLapNumbers}
        selectedLapNumbers={selectedLapNumbers}
        setSelectedLapNumbers={setSelectedLapNumbers}
        onSyncSelected={() => void syncSelected()}
        laps={laps}
        lapsLoading={lapsLoading}
        unsyncedLapNumbers={unsyncedLapNumbers}
        onBack={closeDetail}
        onRefresh={refresh}
      />
    );
  }
  if (sessions.length === 0) {
    return (
      <div className="center-card" data-testid="history-empty">
        <FolderOpen size={28} />
        <span>No sessions recorded</span>
        <Button size="sm" variant="outline" onClick={refresh}>
          <RefreshCw size={14} /> Refresh
        </Button>
      </div>
    );
  }
  return (
    <div className="hist" data-testid="history-tab">
      <div className="hist-search">
        <label className="hist-field">
          <Search size={14} />
          <input
            data-testid="history-search"
            placeholder="Search track, car, sim..."
            value={searchText}
            onChange={(e) => setSearchText(e.target.value)}
          />
          {searchText ? (
            <button type="button" aria-label="Clear search" data-testid="history-search-clear" onClick={() => setSearchText("")}>
              <X size={12} />
            </button>
          ) : null}
        </label>
        <Button size="sm" variant="outline" data-testid="history-refresh" onClick={refresh}>
          <RefreshCw size={14} /> Refresh
        </Button>
      </div>
      {searchText ? (
        <span className="note" data-testid="history-count">
          {shown.length} of {sessions.length} sessions
        </span>
      ) : null}
      <SessionList
        sessions={shown}
        sync={sync}
        deletingSessionId={deletingSessionId}
        isAuthenticated={isAuthenticated}
        onOpenSession={openSession}
        onDeleteLocal={(id) => void deleteLocal(id)}
        onDeleteEverywhere={(id) => void deleteEverywhere(id)}
      />
    </div>
  );
}

