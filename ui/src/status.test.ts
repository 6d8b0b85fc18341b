import { describe, expect, it } from "vitest";
import { describeStatus } from "./status";

describe("describeStatus", () => {
  it.each([
    [null, "Unknown"],
    [{ state: "idle" }, "Idle"],
    [{ state: "recording", simulator: "leMansUltimate", trackName: "Spa" }, "Recording — leMansUltimate · Spa"],
    [{ state: "somethingNew" }, "somethingNew"],
  ])("%j -> %s", (input, expected) => {
    expect(describeStatus(input as never)).toBe(expected);
  });
});
