import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { DEFAULT_STATUS, type RecorderStatus, type SyncStatus } from "../lib/types";
import { StatusCard } from "./StatusCard";
import { SyncBadge } from "./SyncBadge";

const text = (html: string) => html.replace(/<[^>]+>/g, "|").replace(/\|+/g, "|");

function card(change: Partial<RecorderStatus>) {
  return text(renderToStaticMarkup(<StatusCard status={{ ...DEFAULT_STATUS, ...change }} />));
}

describe("status card", () => {
  it.each<[Partial<RecorderStatus>, string[], string[]]>([
    [{}, ["|Waiting for Sim|", "Supported: Le Mans Ultimate · Assetto Corsa · rFactor 2"], ["Replay", "Track"]],
    [{ state: "connecting", simName: "Le Mans Ultimate" }, ["|Connecting...|Le Mans Ultimate|"], ["Supported"]],
    [{ state: "waitingForSession" }, ["|Sim Connected|"], ["Track"]],
    [{ state: "error" }, ["|Error|"], []],
    [{ isReplay: true }, ["Replay Mode — recording is paused"], ["recording replay"]],
    [{ isReplay: true, recordReplays: true }, ["Replay Mode — recording replay"], ["paused"]],
    [{ warnings: ["first", "second", "third"] }, ["|first|"], ["second", "third"]],
    [
      { state: "recording", trackName: "Spa", trackInternalId: "Spa", carName: "P1", carInternalId: "P1_HYP.veh", currentLap: 4, lapsRecorded: 3 },
      ["|Track|Spa|Car|P1|P1_HYP.veh|Lap|4|Saved|3|"],
      ["Supported"],
    ],
    [{ state: "recording" }, ["|Track|—|Car|—|"], []],
  ])("%j", (change, shown, absent) => {
    const html = card(change);
    for (const s of shown) expect(html).toContain(s);
    for (const s of absent) expect(html).not.toContain(s);
  });

  it("pulses only while connecting, connected or recording", () => {
    const pulses = (state: RecorderStatus["state"]) =>
      renderToStaticMarkup(<StatusCard status={{ ...DEFAULT_STATUS, state }} />).includes("sc-dot--pulse");
    expect(["idle", "connecting", "waitingForSession", "recording", "error"].map((s) => pulses(s as never))).toEqual([false, true, true, true, false]);
  });
});

describe("sync badge", () => {
  it.each<[SyncStatus, boolean, string]>([
    [{ state: "syncing", queueSize: 3 }, false, "|Syncing (3)|"],
    [{ state: "syncing", queueSize: 0 }, false, "|Syncing|"],
    [{ state: "error", queueSize: 0, lastError: "401" }, false, "|Sync error|"],
    [{ state: "offline", queueSize: 2 }, true, "|Offline|"],
    [{ state: "idle", queueSize: 0 }, true, "|Synced|"],
    [{ state: "idle", queueSize: 0 }, false, ""],
    [{ state: "idle", queueSize: 1 }, true, ""],
    // Owed laps are named whatever else the badge says; an idle worker that owes laps is not synced.
    [{ state: "idle", queueSize: 0, owedLaps: 3, owedSessions: ["s"] }, true, "|3 laps waiting to upload|"],
    [{ state: "idle", queueSize: 0, owedLaps: 1, owedSessions: ["s"] }, false, "|1 lap waiting to upload|"],
    [{ state: "error", queueSize: 0, lastError: "401", owedLaps: 2 }, false, "|Sync error · 2 laps waiting to upload|"],
    [{ state: "offline", queueSize: 1, owedLaps: 4 }, true, "|Offline · 4 laps waiting to upload|"],
  ])("%j recording=%s", (status, recording, want) => {
    const html = renderToStaticMarkup(<SyncBadge status={status} recording={recording} />);
    expect(text(html)).toBe(want);
    if (status.lastError) expect(html).toContain('title="401"');
  });
});
