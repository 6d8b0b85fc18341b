// Loads a session's track map: the native map first, then the one rebuilt from its telemetry.
import { errorText, invokeCommand } from "../lib/bridge";
import { mapPoints, type SessionRecord, type TrackMap } from "./viewerTypes";

// Resolves with the map, or null when neither command gave one; failures are only logged. The
// suffix tells the comparison's log lines from the detail's.
export async function loadTrackMap(session: SessionRecord, suffix = ""): Promise<TrackMap | null> {
  const request = {
    sim: session.sim ?? "",
    trackName: session.trackName ?? "",
    trackInternalId: session.trackInternalId ?? null,
    trackConfig: session.trackConfig ?? null,
  };
  console.log(`[TrackMap] Loading native map${suffix}:`, request);
  let native: TrackMap;
  try {
    native = await invokeCommand<TrackMap>("get_native_track_map", request);
  } catch (e) {
    console.error(`[TrackMap] Native map failed${suffix}:`, errorText(e));
    return null;
  }
  const nativePoints = mapPoints(native?.centerLine).length;
  console.log(`[TrackMap] Native map result${suffix}:`, native?.source, `centerLine=${nativePoints}pts`);
  if (nativePoints > 0) return native;
  try {
    const width = await invokeCommand<TrackMap>("get_track_map_from_telemetry", {
      sessionId: session.id,
      trackLength: session.trackLength ?? 0,
    });
    const count = mapPoints(width?.centerLine).length;
    if (count > 0) {
      console.log(`[TrackMap] Width-based map loaded${suffix}:`, count, "pts");
      return width;
    }
  } catch (e) {
    console.debug(`[TrackMap] Telemetry width map not available${suffix}:`, errorText(e));
  }
  return null;
}
