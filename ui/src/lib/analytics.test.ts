// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { distinctId, identifyUser, initAnalytics, resetAnalytics, resetAnalyticsForTests, trackEvent, type AnalyticsClient } from "./analytics";

afterEach(() => {
  resetAnalyticsForTests();
  window.localStorage.clear();
  delete window.__PACEFOLD__;
});

function recorder() {
  const calls: unknown[][] = [];
  const client: AnalyticsClient = {
    capture: (e, p) => calls.push(["capture", e, p]),
    identify: (id, p) => calls.push(["identify", id, p]),
    register: (p) => calls.push(["register", p]),
    reset: () => calls.push(["reset"]),
  };
  return { calls, factory: async () => client };
}

describe("usage events", () => {
  it("creates no client and sends nothing without a project key", async () => {
    expect(await initAnalytics()).toBeNull();
    trackEvent("lap_completed");
    identifyUser("u1", { name: "A" });
    resetAnalytics();
  });

  it("drops what comes before the client and merges the super properties after", async () => {
    const { calls, factory } = recorder();
    trackEvent("lap_completed");
    identifyUser("early", {});
    window.__PACEFOLD__ = {
      label: "main",
      invoke: (cmd) => Promise.resolve(cmd === "plugin:app|version" ? "0.2.43" : "Pacefold"),
      listen: () => () => {},
    };
    await initAnalytics(factory);
    resetAnalytics();
    trackEvent("recording_stopped", { laps: 3, platform: "mine" });
    const id = window.localStorage.getItem("posthog_distinct_id");
    expect(id).toMatch(/^[0-9a-z]+-[0-9a-z]+-[0-9a-f]+$/);
    const props = { app_name: "Pacefold", app_version: "0.2.43", platform: "desktop" };
    expect(calls).toEqual([
      ["identify", id, undefined],
      ["register", props],
      ["capture", "app_opened", props],
      ["reset"],
      ["capture", "recording_stopped", { ...props, laps: 3, platform: "mine" }],
    ]);
  });

  it("keeps one id per profile, and a fresh unstored one without storage", () => {
    const first = distinctId();
    expect(distinctId()).toBe(first);
    const broken = { getItem: () => { throw new Error("denied"); } } as unknown as Storage;
    const a = distinctId(broken);
    expect(a.split("-")).toHaveLength(2);
    expect(distinctId(null)).not.toBe(a);
  });
});
