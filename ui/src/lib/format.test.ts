import { describe, expect, it } from "vitest";
import { formatLapTime, formatLiveTime, formatSectorTime, formatThousandths, isFlippedMapSim, simDisplayName } from "./format";
import { chooseRoot } from "./root";

describe("time texts", () => {
  it.each([
    [null, "--:--.---"],
    [undefined, "--:--.---"],
    [0, "--:--.---"],
    [-3, "--:--.---"],
    [Number.NaN, "--:--.---"],
    [59.5, "0:59.500"],
    [83.456, "1:23.456"],
    [119.9996, "2:00.000"],
    [59.9996, "1:00.000"],
    [0.0004, "0:00.000"],
    [3599.9999, "60:00.000"],
  ])("formatLapTime(%s) = %s", (v, text) => expect(formatLapTime(v)).toBe(text));

  it.each([
    [59.123, "59.123"],
    [65.2, "1:05.200"],
    [83.456, "1:23.456"],
    [59.9996, "1:00.000"],
    [119.9996, "2:00.000"],
  ])("formatLiveTime(%s) = %s", (v, text) => expect(formatLiveTime(v)).toBe(text));

  it.each([
    [-1, "--.---"],
    [0, "--.---"],
    [null, "--.---"],
    [23.4567, "23.457"],
    [29.9996, "30.000"],
  ])("formatSectorTime(%s) = %s", (v, text) => expect(formatSectorTime(v)).toBe(text));

  it.each([
    [0.0004, "0.000"],
    [-0.0004, "0.000"],
    [-0.25, "-0.250"],
    [1.2345, "1.235"],
  ])("formatThousandths(%s) = %s", (v, text) => expect(formatThousandths(v)).toBe(text));
});

describe("simulator names", () => {
  it.each([
    ["lmu", "le_mans_ultimate", "Le Mans Ultimate"],
    ["ac", "assetto_corsa", "Assetto Corsa"],
    ["acevo", "assetto_corsa_evo", "Assetto Corsa EVO"],
    ["acc", "assetto_corsa_competizione", "ACC"],
    ["iracing", "i_racing", "iRacing"],
    ["rf2", "r_factor2", "rFactor 2"],
    ["ams2", "automobilista2", "AMS2"],
    ["dr2", "dirt_rally_2", "Dirt Rally 2.0"],
    ["r3e", "race_room", "RaceRoom"],
    ["fh6", "forza_horizon_6", "Forza Horizon 6"],
  ])("%s and %s read %s", (short, snake, display) => {
    expect(simDisplayName(short)).toBe(display);
    expect(simDisplayName(snake)).toBe(display);
  });

  it("shows an unknown code unchanged and flips only the rFactor family's maps", () => {
    expect(simDisplayName("gt7")).toBe("gt7");
    expect(["lmu", "le_mans_ultimate", "rf2", "r_factor2"].every(isFlippedMapSim)).toBe(true);
    expect([null, undefined, "", "ac", "LMU"].some(isFlippedMapSim)).toBe(false);
  });
});

describe("root choice", () => {
  it.each([
    ["viewer-abc", "?session=other", { kind: "viewer", sessionId: "abc" }],
    ["viewer", "?session=xyz", { kind: "viewer", sessionId: "xyz" }],
    ["viewer", "", { kind: "viewer", sessionId: null }],
    ["main", "?window=viewer", { kind: "viewer", sessionId: null }],
    ["live-debug", "?window=viewer", { kind: "live-debug" }],
    ["main", "", { kind: "main" }],
    ["viewer2", "", { kind: "main" }],
    [null, "", { kind: "main" }],
  ])("label %s with query %s", (label, search, choice) => expect(chooseRoot(label, search)).toEqual(choice));
});
