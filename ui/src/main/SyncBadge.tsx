import { AlertCircle, Cloud, CloudOff, Loader2 } from "lucide-react";
import { owedLapsText } from "../history/historyFormat";
import type { SyncStatus } from "../lib/types";

export function SyncBadge({ status, recording }: { status: SyncStatus; recording: boolean }) {
  const owed = status.owedLaps ?? 0;
  const owedText = owed > 0 ? ` · ${owedLapsText(owed)}` : "";
  if (status.state === "syncing") {
    return (
      <span className="sync-badge sync-badge--syncing" data-testid="sync-badge">
        <Loader2 size={12} className="spin" />
        Syncing{status.queueSize > 0 ? ` (${status.queueSize})` : ""}
      </span>
    );
  }
  if (status.state === "error") {
    return (
      <span className="sync-badge sync-badge--error" data-testid="sync-badge" title={status.lastError ?? undefined}>
        <AlertCircle size={12} />
        Sync error{owedText}
      </span>
    );
  }
  if (status.state === "offline") {
    return (
      <span className="sync-badge sync-badge--offline" data-testid="sync-badge">
        <CloudOff size={12} />
        Offline{owedText}
      </span>
    );
  }
  if (owed > 0) {
    return (
      <span className="sync-badge sync-badge--offline" data-testid="sync-badge" title="Retried while the app runs">
        <CloudOff size={12} />
        {owedLapsText(owed)}
      </span>
    );
  }
  if (status.state === "idle" && status.queueSize === 0 && recording) {
    return (
      <span className="sync-badge sync-badge--synced" data-testid="sync-badge">
        <Cloud size={12} />
        Synced
      </span>
    );
  }
  return null;
}
