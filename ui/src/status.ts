export interface RecorderStatus {
  state: string;
  simulator?: string | null;
  trackName?: string | null;
  carName?: string | null;
  lapsCompleted?: number | null;
  currentLap?: number | null;
}

const LABELS: Record<string, string> = {
  idle: "Idle",
  connecting: "Connecting",
  waitingForSession: "Waiting for session",
  recording: "Recording",
  error: "Error",
};

export function describeStatus(s: RecorderStatus | null): string {
  if (!s) return "Unknown";
  const label = LABELS[s.state] ?? s.state;
  const where = [s.simulator, s.trackName, s.carName].filter(Boolean).join(" · ");
  return where ? `${label} — ${where}` : label;
}
