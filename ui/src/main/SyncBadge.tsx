import { AlertCircle, Cloud, CloudOff, Loader2 } from "lucide-react";
import type { SyncStatus } from "../lib/types";

export function SyncBadge({ status, recording }: { status: SyncStatus; recording: boolean }) {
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
        Sync error
      </span>
    );
  }
  if (status.state === "offline") {
    return (
      <span className="sync-badge sync-badge--offline" data-testid="sync-badge">
        <CloudOff size={12} />
        Offline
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
