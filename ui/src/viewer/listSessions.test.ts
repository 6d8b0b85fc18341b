import { describe, expect, it } from "vitest";
import { listSessions, sessionsToReadLaps } from "./AnalyzeViewer";
import type { FetchJson } from "./localApi";

// A stand-in of the API's list route: with hide_empty it leaves out the sessions without a timed
// lap that is not an out-lap, as the store's filter does.
function api(records: { id: string; source: string; lapsOk: boolean }[]) {
  const asked: string[] = [];
  const fetchJson = (async (path: string) => {
    asked.push(path);
    const hide = new URL(path, "http://x").searchParams.get("hide_empty") === "true";
    return records.filter((r) => !hide || r.lapsOk).map(({ id, source }) => ({ id, source }));
  }) as FetchJson;
  return { fetchJson, asked };
}

describe("listSessions", () => {
  const records = [
    { id: "rec-empty", source: "lumen", lapsOk: false },
    { id: "motec", source: "import", lapsOk: false },
    { id: "rec", source: "lumen", lapsOk: true },
  ];

  it("lists an imported session whose one lap is stored as an out-lap with the filter on, in the list's order", async () => {
    const { fetchJson, asked } = api(records);
    expect((await listSessions(fetchJson, true)).map((s) => s.id)).toEqual(["motec", "rec"]);
    expect(asked).toContain("/api/sessions?limit=200&hide_empty=true");
  });

  it("asks once, unfiltered, with the filter off", async () => {
    const { fetchJson, asked } = api(records);
    expect((await listSessions(fetchJson, false)).map((s) => s.id)).toEqual(["rec-empty", "motec", "rec"]);
    expect(asked).toEqual(["/api/sessions?limit=200"]);
  });
});

describe("sessionsToReadLaps", () => {
  const list = [
    { id: "recording", source: "lumen", endedAt: null },
    { id: "import", source: "import", endedAt: null },
    { id: "unclosed", source: "lumen", endedAt: null },
    { id: "ended", source: "lumen", endedAt: "2026-12-17T10:00:00Z" },
    { id: "new", source: "lumen", endedAt: "2026-12-17T09:00:00Z" },
  ];
  it("reads again only the session under way and one that has ended since, besides those never read", () => {
    const readAt = new Map<string, string | null>([
      ["recording", null],
      ["import", null],
      ["unclosed", null],
      ["ended", null],
    ]);
    expect(sessionsToReadLaps(list, readAt).map((s) => s.id)).toEqual(["recording", "ended", "new"]);
    readAt.set("ended", "2026-12-17T10:00:00Z").set("new", "2026-12-17T09:00:00Z");
    expect(sessionsToReadLaps(list, readAt).map((s) => s.id)).toEqual(["recording"]);
  });
});
