import { describe, expect, it } from "vitest";
import { runUpdateCheck, type CheckDeps } from "../main/updateCheck";
import { compareVersions, fetchLatestUpdate } from "./updates";

describe("compareVersions", () => {
  it.each([
    ["v1.2.10", "1.2.9", 1],
    ["1.2", "1.2.0", 0],
    ["1.3.0-beta.2", "1.3.0-beta.10", -1],
    ["1.3.0-rc", "1.3.0", -1],
    ["1.3.0", "1.3.0-rc", 1],
    ["1.3.0-rc-2", "1.3.0-rc-5", 0],
    [" V2.0.0 ", "1.9.9", 1],
    ["1.x.3", "1.0.3", 0],
  ])("%s vs %s", (a, b, sign) => expect(Math.sign(compareVersions(a, b))).toBe(sign));
});

type Reply = number | { status?: number; body: unknown } | Error;

function fetcher(replies: Reply[], seen: string[] = []) {
  return async (url: string) => {
    seen.push(url);
    const r = replies.shift();
    if (r instanceof Error) throw r;
    if (typeof r === "number") return new Response(null, { status: r });
    return new Response(JSON.stringify(r!.body), { status: r!.status ?? 200 });
  };
}

const EP = ["https://cloud.test/api/update/latest?version=old", "https://cloud.test/api/update/latest"];

describe("fetchLatestUpdate", () => {
  it.each<[string, Reply[], { version?: string; required?: boolean; error: string | null }]>([
    ["both 204", [204, 204], { error: null }],
    ["500 then 204", [500, 204], { error: "https://cloud.test returned 500" }],
    ["no version twice", [{ body: {} }, { body: { version: "" } }], { error: "https://cloud.test returned an invalid update payload" }],
    ["unreachable then an update", [new TypeError("Load failed"), { body: { version: "1.0.0", required: "true" } }], { version: "1.0.0", required: false, error: null }],
    ["required", [{ body: { version: "0.1.0", required: true, minimum_supported_version: "0.1.0" } }], { version: "0.1.0", required: true, error: null }],
  ])("%s", async (_name, replies, want) => {
    const seen: string[] = [];
    const out = await fetchLatestUpdate("0.2.43", EP, fetcher(replies, seen), () => 1234);
    expect(out.error).toBe(want.error);
    expect(out.update?.version).toBe(want.version);
    if (want.required !== undefined) expect(out.update?.required).toBe(want.required);
    expect(new URL(seen[0]).searchParams.get("version")).toBe("0.2.43");
    expect(new URL(seen[0]).searchParams.get("t")).toBe("1234");
  });
});

describe("requests per check", () => {
  it.each<[string, Reply]>([
    ["no update", 204],
    ["an update", { body: { version: "9.0.0" } }],
    ["a server error", 500],
    ["no connection", new TypeError("Load failed")],
  ])("%s: the site is asked once", async (_name, reply) => {
    const seen: string[] = [];
    await fetchLatestUpdate("0.2.43", undefined, fetcher([reply, reply], seen));
    expect(seen).toHaveLength(1);
    expect(new URL(seen[0]).pathname).toBe("/api/update/latest");
  });
});

function deps(reply: Awaited<ReturnType<CheckDeps["fetchLatest"]>>, skipped: string | null = null) {
  const events: Array<[string, Record<string, unknown>]> = [];
  const d: CheckDeps = {
    currentVersion: async () => "0.2.43",
    fetchLatest: async () => reply,
    track: (e, p) => events.push([e, p]),
    skippedVersion: () => skipped,
  };
  return { d, events };
}

describe("one update check", () => {
  it("offers nothing when every endpoint answered 204", async () => {
    const { d, events } = deps({ update: null, endpoint: null, error: null });
    const out = await runUpdateCheck("manual", d);
    expect(out.offered).toBe(false);
    expect(out.state.statusMessage).toBe("No published update found.");
    expect(events).toEqual([["update_check_completed", expect.objectContaining({ latest_version: null, update_available: false, endpoint: null })]]);
  });

  it("says the current version is the latest", async () => {
    const { d } = deps({ update: { version: "0.2.43", required: false }, endpoint: "e", error: null });
    const out = await runUpdateCheck("manual", d);
    expect(out.state.statusMessage).toBe("You're already on the latest version (0.2.43).");
  });

  it("offers an older required version even when it was skipped as optional", async () => {
    const { d } = deps({ update: { version: "0.1.0", required: true }, endpoint: "e", error: null }, "0.1.0");
    const out = await runUpdateCheck("auto", d);
    expect(out.offered).toBe(true);
    expect(out.dismissed).toBe(false);
  });

  it("hides exactly the skipped version in automatic mode only", async () => {
    const skipped = deps({ update: { version: "0.3.0", required: false }, endpoint: "e", error: null }, "0.3.0");
    expect((await runUpdateCheck("auto", skipped.d)).dismissed).toBe(true);
    expect((await runUpdateCheck("manual", skipped.d)).dismissed).toBe(false);
    const later = deps({ update: { version: "0.3.1", required: false }, endpoint: "e", error: null }, "0.3.0");
    expect((await runUpdateCheck("auto", later.d)).dismissed).toBe(false);
  });

  it("reports a failed check with its error", async () => {
    const { d, events } = deps({ update: null, endpoint: null, error: "https://cloud.test returned 500" });
    const out = await runUpdateCheck("auto", d);
    expect(out.state.error).toBe("https://cloud.test returned 500");
    expect(events).toEqual([["update_check_failed", { source: "auto", error: "https://cloud.test returned 500", endpoint: null }]]);
    const broken = deps({ update: null, endpoint: null, error: null });
    broken.d.currentVersion = () => Promise.reject("no shell");
    const failed = await runUpdateCheck("manual", broken.d);
    expect(failed.state.error).toBe("Failed to check for updates");
    expect(broken.events).toEqual([["update_check_failed", { source: "manual", error: "Failed to check for updates" }]]);
  });
});
