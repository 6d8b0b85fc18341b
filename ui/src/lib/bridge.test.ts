// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { currentWindowLabel, errorText, invokeCommand, listenEvent, openExternalUrl } from "./bridge";

afterEach(() => {
  delete window.__PACEFOLD__;
});

describe("bridge", () => {
  it("rejects outside Pacefold", async () => {
    await expect(invokeCommand("get_recorder_status")).rejects.toThrow("Not running inside Pacefold");
    expect(currentWindowLabel()).toBeNull();
    const stop = await listenEvent("recorder-status", () => {});
    expect(stop).toBeTypeOf("function");
  });

  it("goes through the native page script, sends named arguments and hands handlers {payload}", async () => {
    const calls: Array<[string, unknown]> = [];
    let handler: ((e: { event: string; payload: unknown }) => void) | undefined;
    window.__PACEFOLD__ = {
      label: "main",
      invoke: (cmd, args) => {
        calls.push([cmd, args]);
        return cmd === "get_session_laps" ? Promise.reject("Store not initialized") : Promise.resolve({ state: "idle" });
      },
      listen: (_event, h) => {
        handler = h;
        return () => {
          handler = undefined;
        };
      },
    };
    await expect(invokeCommand("get_recorder_status")).resolves.toEqual({ state: "idle" });
    const failure = await invokeCommand("get_session_laps", { sessionId: "s1" }).catch((e) => e);
    expect(errorText(failure)).toBe("Store not initialized");
    await openExternalUrl("https://example.test/app");
    expect(calls).toEqual([
      ["get_recorder_status", {}],
      ["get_session_laps", { sessionId: "s1" }],
      ["plugin:opener|open_url", { url: "https://example.test/app" }],
    ]);
    const seen: unknown[] = [];
    const stop = await listenEvent("lap-completed", (e) => seen.push(e.payload));
    handler?.({ event: "lap-completed", payload: 7 });
    stop();
    expect(handler).toBeUndefined();
    expect(seen).toEqual([7]);
    expect(currentWindowLabel()).toBe("main");
  });
});
