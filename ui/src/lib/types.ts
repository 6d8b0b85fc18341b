// Records the back end sends (commands and events).

export type RecorderState = "idle" | "connecting" | "waitingForSession" | "recording" | "error";

export interface RecorderStatus {
  state: RecorderState;
  simName: string | null;
  sessionId: string | null;
  trackName: string | null;
  trackInternalId: string | null;
  carName: string | null;
  carInternalId: string | null;
  currentLap: number;
  lapsRecorded: number;
  samplesBuffered: number;
  warnings: string[];
  acInstallDir: string | null;
  isReplay: boolean;
  recordReplays: boolean;
}

export const DEFAULT_STATUS: RecorderStatus = {
  state: "idle",
  simName: null,
  sessionId: null,
  trackName: null,
  trackInternalId: null,
  carName: null,
  carInternalId: null,
  currentLap: 0,
  lapsRecorded: 0,
  samplesBuffered: 0,
  warnings: [],
  acInstallDir: null,
  isReplay: false,
  recordReplays: false,
};

export interface LapTime {
  id: string;
  sessionId: string;
  lapNumber: number;
  lapTime: number | null;
  sector1: number | null;
  sector2: number | null;
  sector3: number | null;
  isValid: boolean;
  position: number | null;
  classPosition: number | null;
  fuelAtStart: number | null;
  tireCompound: string | null;
  pitted: boolean;
  isOutLap: boolean;
  incidentCount: number;
  flags: string | null;
  replayFrameStart: number | null;
  replayFrameEnd: number | null;
  completedAt: string | null;
  metadata: string | null;
}

export interface SessionWithSync {
  id: string;
  sim: string;
  trackName: string | null;
  carName: string | null;
  startedAt: string;
  endedAt: string | null;
  createdAt: string;
  cloudId: string | null;
  totalLaps: number;
  unsyncedLaps: number;
  isFullySynced: boolean;
  [key: string]: unknown;
}

export interface SyncStatus {
  state: string;
  queueSize: number;
  lastError?: string | null;
  // Present while uploads are owed: given up for now, retried while the app runs.
  owedLaps?: number;
  owedSessions?: string[];
  [key: string]: unknown;
}

export interface Preferences {
  closeBehavior: string;
  autoUpload: boolean;
  autostart: boolean;
  viewerPort: number;
  acInstallDir: string | null;
  hideEmptySessions: boolean;
  recordReplays: boolean;
  localApiEnabled: boolean;
  experimentalSimAutoDetect: boolean;
  fh6DataOutPort: number;
}

// The back end's defaults, shown until the saved preferences arrive.
export const DEFAULT_PREFERENCES: Preferences = {
  closeBehavior: "tray",
  autoUpload: true,
  autostart: true,
  viewerPort: 4061,
  acInstallDir: null,
  hideEmptySessions: true,
  recordReplays: false,
  localApiEnabled: false,
  experimentalSimAutoDetect: false,
  fh6DataOutPort: 5300,
};

// import_motec's answer.
export interface MotecImportResult {
  sessionId: string;
  driver: string;
  car: string;
  track: string;
  trackConfig: string | null;
  sessionType: string;
  lapCount: number;
  totalSamples: number;
  sampleRate: number;
  laps: Array<{ lapNumber: number; lapTime: number | null; isValid: boolean; fuelAtStart: number | null }>;
}
