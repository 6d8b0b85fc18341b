import { afterEach, describe, expect, it } from "vitest";
import { invoke, listen, windowLabel } from "./bridge";

afterEach(() => {
  delete window.__PACEFOLD__;
});

describe("bridge", () => {
  it("rejects outside Pacefold", async () => {
    await expect(invoke("get_recorder_status")).rejects.toThrow("Not running inside Pacefold");
    expect(windowLabel()).toBeNull();
  });

  it("goes through the native page script and hands listeners the payload", async () => {
    const calls: Array<[string, unknown]> = [];
    let handler: ((e: { event: string; payload: unknown }) => void) | undefined;
    window.__PACEFOLD__ = {
      label: "main",
      invoke: (cmd, args) => {
        calls.push([cmd, args]);
        return Promise.resolve({ state: "idle" });
      },
      listen: (_event, h) => {
        handler = h;
        return () => {
          handler = undefined;
        };
      },
    };
    await expect(invoke("get_recorder_status")).resolves.toEqual({ state: "idle" });
    expect(calls).toEqual([["get_recorder_status", {}]]);
    const seen: unknown[] = [];
    const stop = listen("recorder-status-changed", (p) => seen.push(p));
    handler?.({ event: "recorder-status-changed", payload: 7 });
    stop();
    expect(handler).toBeUndefined();
    expect(seen).toEqual([7]);
    expect(windowLabel()).toBe("main");
  });
});
