import { describe, expect, it } from "vitest";
import { apiPaths, makeFetchJson } from "./localApi";

function replying(status: number, body: string, statusText = ""): { calls: string[]; impl: typeof fetch } {
  const calls: string[] = [];
  const impl = (async (url: string) => {
    calls.push(url);
    return new Response(body, { status, statusText });
  }) as unknown as typeof fetch;
  return { calls, impl };
}

describe("fetchJson", () => {
  it("reads the loopback port and parses the reply", async () => {
    const api = replying(200, '[{"id":"a"}]');
    await expect(makeFetchJson(4061, api.impl)("/api/sessions")).resolves.toEqual([{ id: "a" }]);
    expect(api.calls).toEqual(["http://127.0.0.1:4061/api/sessions"]);
  });

  it.each([
    ["the body text", 500, '{"error":"Not found"}', "", '{"error":"Not found"}'],
    ["status and reason when the body is empty", 503, "", "Service Unavailable", "503 Service Unavailable"],
  ])("a failing reply fails with %s", async (_n, status, body, statusText, message) => {
    await expect(makeFetchJson(4061, replying(status, body, statusText).impl)("/x")).rejects.toThrow(message);
  });

  it("fails without a port and sends nothing", async () => {
    const api = replying(200, "[]");
    await expect(makeFetchJson(null, api.impl)("/api/sessions")).rejects.toThrow("Viewer API port not initialized yet");
    expect(api.calls).toEqual([]);
  });
});

describe("API paths", () => {
  it.each([
    [apiPaths.session("a/b?c#d"), "/api/sessions/a%2Fb%3Fc%23d"],
    [apiPaths.lapTelemetry("id 1", 3), "/api/sessions/id%201/laps/3/telemetry"],
    [apiPaths.standings("x%y"), "/api/sessions/x%25y/standings"],
    [apiPaths.extendedSummary("s"), "/api/sessions/s/extended/summary"],
    [apiPaths.sessions(true), "/api/sessions?limit=200&hide_empty=true"],
    [apiPaths.sessions(false), "/api/sessions?limit=200"],
  ])("%s", (path, expected) => {
    expect(path).toBe(expected);
  });
});
